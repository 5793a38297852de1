// The programs the engine benchmarks measure: the largest C++ fixture of the accuracy
// table, and a system library of several megabytes when the machine has one.
#pragma once

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

// Benchmarks are built without the tests' definitions: the fixtures lie beside this file.
#ifndef VELK_TEST_DATA
#define VELK_TEST_DATA (std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/../tests/data")
#endif

namespace bench {

struct Program {
  std::string name, path;
};

inline std::vector<Program> kestrel_programs() {
  std::vector<Program> out{{"cpp_mingw_O2_pe64", std::string(VELK_TEST_DATA) + "/kestrel/gt/cpp_mingw_O2_pe64.bin"}};
  for (const char* lib : {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6"}) {
    if (std::ifstream(lib)) {
      out.push_back({std::strrchr(lib, '/') + 1, lib});
      break;
    }
  }
  return out;
}

}  // namespace bench
