// The velk-scan command: velk over directories and corpora (velk/scan/scan.h).
#include <string>
#include <vector>

#include <malloc.h>

#include "velk/scan/scan.h"

int main(int argc, char** argv) {
  // As velk: two heap arenas, the main thread's and one for the search's threads.
  mallopt(M_ARENA_MAX, 2);
  return velk::scan::scan_main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
