// The velk command: everything happens in velk::main.
#include <string>
#include <vector>

#include <malloc.h>

#include "velk/main.h"

int main(int argc, char** argv) {
  // Two heap arenas: the main thread's and one for the others. The capability search
  // allocates on two cores, and one arena for all made its threads queue for the heap's
  // lock; an arena per thread keeps what one thread freed away from the others, which
  // costs resident memory. The analysis's large arrays are mapped apart from the heap.
  mallopt(M_ARENA_MAX, 2);
  return velk::main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
