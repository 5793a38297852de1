// The velk command: everything happens in velk::main.
//
// The heap keeps glibc's arena per thread: the capability search allocates on every core,
// and one shared arena made its threads queue for the heap's lock. The analysis's large
// arrays are mapped apart from the heap, so the arenas cost little resident memory.
#include <string>
#include <vector>

#include "velk/main.h"

int main(int argc, char** argv) {
  return velk::main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
