// The velk command: everything happens in velk::main.
#include <string>
#include <vector>

#include "velk/main.h"

int main(int argc, char** argv) {
  return velk::main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
