// Fuzz target for the general ELF reader: arbitrary bytes either give an ELFError or a file
// whose sections, segments, symbols, dynamic entries and relocations stay inside the input
// and within their caps.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "velk/formats/elf.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool inside(std::span<const uint8_t> data, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return n == 0 || (b >= data.data() && b + n <= data.data() + data.size());
}

// Relocations decoded per table; enough to reach the end of any table a small input holds.
constexpr size_t RELOCATIONS_CHECKED = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace velk::formats;
  const std::span<const uint8_t> data(bytes, size);
  try {
    const ElfFile elf(data);
    check(elf.sections().size() <= MAX_ELF_SECTIONS);
    check(elf.segments().size() <= MAX_ELF_SEGMENTS);
    (void)elf.arch_name();
    for (const auto& s : elf.sections()) {
      check(inside(data, s.content.data(), s.content.size()));
      check(inside(data, s.name.data(), s.name.size()));
      if (s.type == SHT_SYMTAB || s.type == SHT_DYNSYM) {
        for (const auto& sym : elf.symbols(s)) check(inside(data, sym.name.data(), sym.name.size()));
      }
      if (s.type == SHT_REL || s.type == SHT_RELA) {
        const auto t = elf.relocation_table(s);
        for (size_t i = 0; i < t.count() && i < RELOCATIONS_CHECKED; ++i) (void)t.get(i);
      }
    }
    for (const auto& p : elf.segments()) {
      check(inside(data, p.content.data(), p.content.size()));
      if (auto off = elf.vaddr_to_offset(p.vaddr)) check(*off < size);
      if (p.type != PT_DYNAMIC) continue;
      check(elf.dynamic_entries(p).size() <= MAX_DYNAMIC_ENTRIES);
      (void)elf.has_dynamic_symtab(p);
      const auto syms = elf.dynamic_symbols(p);
      check(syms.size() <= MAX_ELF_SYMBOLS);
      for (const auto& sym : syms) check(inside(data, sym.name.data(), sym.name.size()));
      for (const auto& t : elf.dynamic_relocation_tables(p)) {
        check(t.count() <= MAX_ELF_RELOCATIONS);
        for (size_t i = 0; i < t.count() && i < RELOCATIONS_CHECKED; ++i) (void)t.get(i);
      }
    }
  } catch (const velk::ELFError&) {
  }
  return 0;
}
