// velk-pat: writes FLIRT .pat lines for the functions of COFF object files and static
// archives (i386 and AMD64). Relocated bytes become wildcards; public function symbols
// and static functions (":0000@") name the modules. Lines whose bytes occur under two
// different names are dropped, exact duplicates are written once.
//
//   velk-pat [-o OUT.pat | -o OUT.pat.gz] [--max-tail N] INPUT.a|INPUT.o ...
//
// --max-tail N writes at most N tail bytes per line (default: all). Without -o the lines
// go to standard output. A ".gz" output is gzip-compressed.
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "kestrel/flirt.h"
#include "kestrel/loader.h"

int main(int argc, char** argv) {
  std::string output;
  std::vector<std::string> inputs;
  kestrel::flirt::PatOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "-o" || a == "--output") && i + 1 < argc) {
      output = argv[++i];
    } else if (a == "--max-tail" && i + 1 < argc) {
      options.max_tail = static_cast<uint32_t>(std::stoul(argv[++i]));
    } else if (a == "-h" || a == "--help") {
      std::cout << "usage: velk-pat [-o OUT.pat[.gz]] [--max-tail N] INPUT.a|INPUT.o ...\n";
      return 0;
    } else {
      inputs.push_back(a);
    }
  }
  if (inputs.empty()) {
    std::cerr << "velk-pat: no input files (see --help)\n";
    return 2;
  }
  std::vector<kestrel::flirt::PatLine> lines;
  for (const auto& path : inputs) {
    try {
      const std::vector<uint8_t> bytes = kestrel::read_file(path);
      auto more = kestrel::flirt::pat_from_file(bytes, options);
      std::move(more.begin(), more.end(), std::back_inserter(lines));
    } catch (const velk::Error& e) {
      std::cerr << "velk-pat: " << path << ": " << e.what() << "\n";
      return 1;
    }
  }
  std::string text = kestrel::flirt::finish_pat(std::move(lines));
  if (output.empty()) {
    std::cout << text;
    return 0;
  }
  if (output.size() > 3 && output.compare(output.size() - 3, 3, ".gz") == 0) {
    gzFile f = gzopen(output.c_str(), "wb9");
    if (!f || gzwrite(f, text.data(), static_cast<unsigned>(text.size())) != static_cast<int>(text.size()) ||
        gzclose(f) != Z_OK) {
      std::cerr << "velk-pat: cannot write " << output << "\n";
      return 1;
    }
    return 0;
  }
  std::ofstream out(output, std::ios::binary);
  out << text;
  if (!out) {
    std::cerr << "velk-pat: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
