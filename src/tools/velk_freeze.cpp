// The velk-freeze command: saves the features of an input to a frozen feature file.
// Everything happens in velk::freeze::main.
#include <string>
#include <vector>

#include "velk/main.h"

int main(int argc, char** argv) {
  return velk::freeze::main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
