// kestrel-dump: loads a program into a kestrel workspace, analyses it and prints what was
// found, one item a line, for scripts (the accuracy measurement) and for eyes.
//   kestrel-dump [-v] [--format auto|pe|elf|sc32|sc64] [--no-pointers] [--no-gaps]
//                [--link-addresses] [--functions|--blocks|--xrefs|--summary] FILE
// --no-pointers and --no-gaps turn off the discovery of starts from code pointers and in
// the gaps between known code, to see what each adds. --link-addresses prints function,
// block and reference addresses as the file links them (a position-independent ELF image
// is loaded at another base), to compare them with the file's symbols.
#include <cstdio>
#include <cstring>
#include <string>

#include "kestrel/kestrel.h"

int main(int argc, char** argv) {
  std::string format = "auto", what = "--functions", path;
  bool verbose = false;  // -v: the engine's log on stderr
  bool link_addresses = false;
  kestrel::AnalysisOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--format" && i + 1 < argc) format = argv[++i];
    else if (a == "-v") verbose = true;
    else if (a == "--no-pointers") options.pointer_discovery = false;
    else if (a == "--no-gaps") options.prologue_discovery = false;
    else if (a == "--link-addresses") link_addresses = true;
    else if (a.rfind("--", 0) == 0) what = a;
    else path = a;
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: kestrel-dump [--format auto|pe|elf|sc32|sc64] "
                         "[--no-pointers] [--no-gaps] [--link-addresses] [--functions|--blocks|--xrefs|--loader|--summary] FILE\n");
    return 2;
  }
  kestrel::InputKind kind = kestrel::InputKind::AUTO;
  if (format == "pe") kind = kestrel::InputKind::PE;
  else if (format == "elf") kind = kestrel::InputKind::ELF;
  else if (format == "sc32") kind = kestrel::InputKind::SC32;
  else if (format == "sc64") kind = kestrel::InputKind::SC64;
  try {
    auto ws = kestrel::load_file(path, kind);
    if (verbose)
      ws->set_log_hook([](int, const std::string& m) { std::fprintf(stderr, "%s\n", m.c_str()); });
    ws->analyze(options);
    const uint64_t bias = link_addresses ? ws->file().load_bias : 0;
    auto at = [bias](uint64_t a) { return static_cast<unsigned long long>(a - bias); };
    if (what == "--functions") {
      for (const auto& f : ws->functions())
        std::printf("0x%llx %s%s%s\n", at(f.entry), f.name.c_str(),
                    f.is_thunk() ? " thunk" : "", (f.flags & kestrel::FUNC_NORETURN) ? " noreturn" : "");
    } else if (what == "--blocks") {
      for (const auto& f : ws->functions()) {
        std::printf("function 0x%llx\n", at(f.entry));
        for (const auto* b : ws->blocks(f))
          std::printf("  block 0x%llx size %u insns %u\n", at(b->start), b->size,
                      b->insn_count);
      }
    } else if (what == "--loader") {
      // What the loader recorded: maps, segments, imports, exports, forwarders, symbols.
      auto hex = [](uint64_t v) { return static_cast<unsigned long long>(v); };
      std::printf("entry 0x%llx base 0x%llx bias 0x%llx bits %u got 0x%llx\n", hex(ws->file().entry_point),
                  hex(ws->image_base()), hex(ws->file().load_bias), ws->file().bits, hex(ws->file().got_base));
      for (const auto& m : ws->memory().maps())
        std::printf("map 0x%llx size 0x%llx perms %u loaded 0x%zx %s\n", hex(m.start), hex(m.size), m.perms,
                    m.bytes.size(), m.name.c_str());
      for (const auto& s : ws->memory().segments())
        std::printf("segment 0x%llx size 0x%llx %s\n", hex(s.start), hex(s.size), s.name.c_str());
      for (const auto& s : ws->file().sections)
        std::printf("section %s type %u addr 0x%llx size 0x%llx\n", s.name.c_str(), s.type, hex(s.address),
                    hex(s.size));
      for (const auto& i : ws->imports())
        std::printf("import 0x%llx %s%s\n", hex(i.slot), i.name.c_str(), i.delay_load ? " delay" : "");
      for (const auto& e : ws->exports())
        std::printf("export 0x%llx %s ord %u\n", hex(e.address), e.name.c_str(), e.ordinal);
      for (const auto& f : ws->file().forwarded_exports)
        std::printf("forwarded 0x%llx %s -> %s\n", hex(f.rva), f.name.c_str(), f.forwarder.c_str());
      for (const auto& s : ws->symbols())
        std::printf("symbol 0x%llx size 0x%llx info %u %s\n", hex(s.address), hex(s.size), s.info,
                    s.name.c_str());
      // Memory contents: a checksum of every map's loaded bytes (relocations applied).
      for (const auto& m : ws->memory().maps()) {
        uint64_t h = 1469598103934665603ull;
        for (uint8_t b : m.bytes) h = (h ^ b) * 1099511628211ull;
        std::printf("bytes 0x%llx %016llx\n", hex(m.start), hex(h));
      }
    } else if (what == "--xrefs") {
      for (const auto& x : ws->all_xrefs())
        std::printf("0x%llx -> 0x%llx type %d flags 0x%x\n", at(x.from), at(x.to), static_cast<int>(x.type), x.flags);
    } else {
      size_t blocks = 0;
      for (const auto& f : ws->functions()) blocks += f.block_count;
      std::printf("format %s arch %s base 0x%llx functions %zu blocks %zu imports %zu exports %zu xrefs %zu\n",
                  std::string(kestrel::format_name(ws->format())).c_str(),
                  std::string(kestrel::arch_name(ws->arch())).c_str(),
                  static_cast<unsigned long long>(ws->image_base()), ws->functions().size(), blocks,
                  ws->imports().size(), ws->exports().size(), ws->all_xrefs().size());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kestrel-dump: %s\n", e.what());
    return 1;
  }
  return 0;
}
