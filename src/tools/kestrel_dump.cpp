// kestrel-dump: loads a program into a kestrel workspace, analyses it and prints what was
// found, one item a line, for scripts (the accuracy measurement) and for eyes.
//   kestrel-dump [--format auto|pe|elf|sc32|sc64] [--functions|--blocks|--xrefs|--summary] FILE
#include <cstdio>
#include <cstring>
#include <string>

#include "kestrel/kestrel.h"

int main(int argc, char** argv) {
  std::string format = "auto", what = "--functions", path;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--format" && i + 1 < argc) format = argv[++i];
    else if (a.rfind("--", 0) == 0) what = a;
    else path = a;
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: kestrel-dump [--format auto|pe|elf|sc32|sc64] "
                         "[--functions|--blocks|--xrefs|--summary] FILE\n");
    return 2;
  }
  kestrel::InputKind kind = kestrel::InputKind::AUTO;
  if (format == "pe") kind = kestrel::InputKind::PE;
  else if (format == "elf") kind = kestrel::InputKind::ELF;
  else if (format == "sc32") kind = kestrel::InputKind::SC32;
  else if (format == "sc64") kind = kestrel::InputKind::SC64;
  try {
    auto ws = kestrel::load_file(path, kind);
    ws->analyze();
    if (what == "--functions") {
      for (const auto& f : ws->functions())
        std::printf("0x%llx %s%s%s\n", static_cast<unsigned long long>(f.entry), f.name.c_str(),
                    f.is_thunk() ? " thunk" : "", (f.flags & kestrel::FUNC_NORETURN) ? " noreturn" : "");
    } else if (what == "--blocks") {
      for (const auto& f : ws->functions()) {
        std::printf("function 0x%llx\n", static_cast<unsigned long long>(f.entry));
        for (const auto* b : ws->blocks(f))
          std::printf("  block 0x%llx size %u insns %u\n", static_cast<unsigned long long>(b->start), b->size,
                      b->insn_count);
      }
    } else if (what == "--xrefs") {
      for (const auto& x : ws->all_xrefs())
        std::printf("0x%llx -> 0x%llx type %d flags 0x%x\n", static_cast<unsigned long long>(x.from),
                    static_cast<unsigned long long>(x.to), static_cast<int>(x.type), x.flags);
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
