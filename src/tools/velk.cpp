// The velk command: everything happens in velk::main.
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "velk/main.h"

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // One heap for every thread. The run's threads take turns more than they overlap (the
  // analysis runs beside the rule loading, then hands its workspace over), and a heap per
  // thread would keep what one thread freed away from the others: a tenth more resident
  // memory at the peak.
  mallopt(M_ARENA_MAX, 1);
#endif
  return velk::main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
