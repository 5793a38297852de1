// General ELF reader: sections, segments, symbol tables, the dynamic segment and its
// relocations on the gcc-built fixtures, plus hand-made headers for byte order, extended
// counts, truncation and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "velk/formats/elf.h"

namespace {

using namespace velk::formats;
using Bytes = std::vector<uint8_t>;

// Reads the whole fixture from the elf directory under VELK_TEST_DATA. A missing file only records
// a failure through EXPECT_TRUE and returns an empty buffer, so the caller's parse decides what
// happens next.
Bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(VELK_TEST_DATA) + "/elf/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes v at byte offset at, least significant byte first, or most significant first when big is
// set. The buffer is grown with zeros if it is too short. For example, put<uint16_t>(b, 18, 8,
// true) stores 0x00 at 18 and 0x08 at 19.
template <typename T>
void put(Bytes& b, size_t at, T v, bool big = false) {
  if (b.size() < at + sizeof(T)) b.resize(at + sizeof(T));
  for (size_t i = 0; i < sizeof(T); ++i) {
    // shift selects which byte of v goes at position i. For a 4-byte value in big order, i = 0
    // takes bits 24..31 and i = 3 takes bits 0..7.
    const size_t shift = 8 * (big ? sizeof(T) - 1 - i : i);
    b[at + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> shift);
  }
}

// Linear search that returns the first symbol with exactly this name, or nullptr. The pointer
// points into syms and is valid only while syms lives.
const ElfSymbol* find_symbol(const std::vector<ElfSymbol>& syms, std::string_view name) {
  for (const auto& s : syms)
    if (s.name == name) return &s;
  return nullptr;
}

TEST(ElfFixtures, HeadersSectionsAndSegments) {
  // Each case lists only sections and segment types that must appear, so extra ones in a fixture
  // do not fail the test.
  struct Case {
    const char* file;
    bool is_64;
    uint16_t machine;
    const char* arch;
    std::vector<const char*> sections;  // must be present
    std::vector<uint32_t> segment_types;  // must be present
  };
  const std::vector<Case> cases = {
      {"hello_dyn", true, EM_X86_64, "x64", {".interp", ".dynsym", ".dynstr", ".text", ".dynamic", ".symtab"}, {PT_LOAD, PT_DYNAMIC, PT_INTERP, PT_NOTE}},
      {"hello_static", true, EM_X86_64, "x64", {".text", ".data", ".comment"}, {PT_LOAD, PT_NOTE}},
      {"libfixture.so", true, EM_X86_64, "x64", {".dynsym", ".text", ".dynamic"}, {PT_LOAD, PT_DYNAMIC}},
      {"tiny_i386", false, EM_386, "x86", {".text"}, {PT_LOAD}},
      {"os_glibc_hurd_i386", false, EM_386, "x86", {".dynsym", ".gnu.version_r"}, {PT_LOAD, PT_DYNAMIC, PT_INTERP}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes b = read_fixture(c.file);
    const ElfFile elf(b);
    EXPECT_EQ(elf.is_64(), c.is_64);
    EXPECT_TRUE(elf.little_endian());
    EXPECT_EQ(elf.header().machine, c.machine);
    EXPECT_EQ(elf.arch_name(), c.arch);
    EXPECT_TRUE(elf.warnings().empty());
    ASSERT_FALSE(elf.sections().empty());
    // Section 0 of an ELF section table is the reserved null entry, so the reader must keep it and
    // give it an empty name.
    EXPECT_TRUE(elf.sections()[0].is_null());
    EXPECT_EQ(elf.sections()[0].name, "");
    for (const char* name : c.sections) EXPECT_NE(elf.section_by_name(name), nullptr) << name;
    for (uint32_t type : c.segment_types)
      EXPECT_TRUE(std::any_of(elf.segments().begin(), elf.segments().end(), [&](const auto& p) { return p.type == type; })) << type;
    // Content spans stay inside the file and match the recorded sizes.
    for (const auto& s : elf.sections())
      if (s.type != SHT_NOBITS) EXPECT_EQ(s.content.size(), s.size) << s.name;
    // Allocated sections map back to their file offset through the loaded segments.
    if (const auto* text = elf.section_by_name(".text")) EXPECT_EQ(elf.vaddr_to_offset(text->addr), text->offset);
  }
}

TEST(ElfFixtures, SymbolTablesOfASharedObject) {
  const Bytes b = read_fixture("libfixture.so");
  const ElfFile elf(b);
  const auto* dynsym = elf.section_by_name(".dynsym");
  ASSERT_NE(dynsym, nullptr);
  // Symbols come back in table order, so the checks below look them up by name rather than by
  // index.
  const auto syms = elf.symbols(*dynsym);
  struct Want {
    const char* name;
    uint8_t type;
    bool defined;
  };
  for (const Want& w : std::vector<Want>{{"fixture_add", STT_FUNC, true},
                                         {"fixture_say", STT_FUNC, true},
                                         {"fixture_counter", STT_OBJECT, true},
                                         {"fixture_fast", STT_GNU_IFUNC, true},
                                         {"puts", STT_FUNC, false}}) {
    const ElfSymbol* s = find_symbol(syms, w.name);
    ASSERT_NE(s, nullptr) << w.name;
    EXPECT_EQ(s->type(), w.type) << w.name;
    // Defined symbols carry a real section index and a nonzero value. The imported puts has
    // SHN_UNDEF and value 0, so both checks flip together.
    EXPECT_EQ(s->shndx != SHN_UNDEF, w.defined) << w.name;
    EXPECT_EQ(s->value != 0, w.defined) << w.name;
  }
  // Local functions are only in the full symbol table.
  EXPECT_EQ(find_symbol(syms, "resolve_fixture_fast"), nullptr);
  const auto* symtab = elf.section_by_name(".symtab");
  ASSERT_NE(symtab, nullptr);
  EXPECT_NE(find_symbol(elf.symbols(*symtab), "resolve_fixture_fast"), nullptr);
}

// The dynamic segment locates the same symbols as the .dynsym section (counted through
// DT_GNU_HASH), and its relocation tables name the imported functions.
TEST(ElfFixtures, DynamicSegmentSymbolsAndRelocations) {
  // hello_stripped has no .symtab but keeps .dynsym and a dynamic segment, so it still fits this
  // test.
  for (const char* file : {"hello_dyn", "libfixture.so", "hello_stripped", "os_glibc_hurd_i386"}) {
    SCOPED_TRACE(file);
    const Bytes b = read_fixture(file);
    const ElfFile elf(b);
    const auto* dynsym = elf.section_by_name(".dynsym");
    ASSERT_NE(dynsym, nullptr);
    const auto from_section = elf.symbols(*dynsym);
    const ElfSegment* dynamic = nullptr;
    // If a file had more than one PT_DYNAMIC entry, the last one found would be used.
    for (const auto& p : elf.segments())
      if (p.type == PT_DYNAMIC) dynamic = &p;
    ASSERT_NE(dynamic, nullptr);
    EXPECT_TRUE(elf.has_dynamic_symtab(*dynamic));
    const auto from_segment = elf.dynamic_symbols(*dynamic);
    // Equal sizes plus matching names and values at each index mean both paths list the same
    // symbols in the same order.
    ASSERT_EQ(from_segment.size(), from_section.size());
    for (size_t i = 0; i < from_segment.size(); ++i) {
      EXPECT_EQ(from_segment[i].name, from_section[i].name);
      EXPECT_EQ(from_segment[i].value, from_section[i].value);
    }
    const auto tables = elf.dynamic_relocation_tables(*dynamic);
    ASSERT_FALSE(tables.empty());
    std::vector<std::string_view> named;
    for (const auto& t : tables) {
      // Rela entries are expected for the 64-bit fixtures and Rel entries for the 32-bit i386 one.
      EXPECT_EQ(t.is_rela(), elf.is_64());
      for (size_t i = 0; i < t.count(); ++i) {
        const auto r = t.get(i);
        ASSERT_TRUE(r.has_value());
        // Symbol index 0 is the null symbol, so it is skipped. The bound check keeps an index past
        // the table from reading out of range.
        if (r->symbol && r->symbol < from_segment.size()) named.push_back(from_segment[r->symbol].name);
      }
    }
    // Each fixture imports a different function through its relocations; hello_dyn and
    // hello_stripped both call printf.
    const char* expected = std::string_view(file) == "libfixture.so" ? "puts"
                           : std::string_view(file) == "os_glibc_hurd_i386" ? "fake_entry"
                                                                              : "printf";
    EXPECT_NE(std::find(named.begin(), named.end(), expected), named.end());
  }
}

TEST(ElfFixtures, RelocationSectionsMatchTheDynamicTables) {
  const Bytes b = read_fixture("hello_dyn");
  const ElfFile elf(b);
  const auto* rela_plt = elf.section_by_name(".rela.plt");
  ASSERT_NE(rela_plt, nullptr);
  const auto table = elf.relocation_table(*rela_plt);
  // An Elf64_Rela entry is 24 bytes (offset, info, addend), so the count is the section size
  // divided by 24.
  EXPECT_EQ(table.count(), rela_plt->size / 24);
  // Index count is one past the last entry and must return no value rather than read beyond the
  // table.
  EXPECT_FALSE(table.get(table.count()).has_value());
  const auto first = table.get(0);
  ASSERT_TRUE(first.has_value());
  // PLT relocations patch slots of the global offset table.
  const ElfSection* holder = nullptr;
  for (const auto& s : elf.sections())
    if (s.addr && first->offset >= s.addr && first->offset < s.addr + s.size) holder = &s;
  ASSERT_NE(holder, nullptr);
  EXPECT_TRUE(holder->name.starts_with(".got")) << holder->name;
}

// ----------------------------------------------------------------------------------------
// Hand-made headers

// A 64-bit little-endian header with no tables.
Bytes header64() {
  // 64 bytes is the size of a 64-bit ELF header. Every field not set below stays zero, including
  // all table offsets and counts.
  Bytes b(64, 0);
  b[0] = 0x7f;
  b[1] = 'E';
  b[2] = 'L';
  b[3] = 'F';
  // Identification bytes: class 2 is 64-bit, data 1 is little-endian, and 1 is the current ELF
  // version.
  b[4] = 2;
  b[5] = 1;
  b[6] = 1;
  // e_type 2 marks an executable, followed by e_machine. Offsets 52, 54 and 58 hold the header
  // size and the program and section header entry sizes: 64, 56 and 64 for 64-bit.
  put<uint16_t>(b, 16, 2);
  put<uint16_t>(b, 18, EM_X86_64);
  put<uint16_t>(b, 52, 64);
  put<uint16_t>(b, 54, 56);
  put<uint16_t>(b, 58, 64);
  return b;
}

TEST(ElfHeaders, MalformedHeadersRaiseElfError) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  // full is used only for the 60-byte cut, which is four bytes short of a complete 64-bit header.
  const Bytes full = header64();
  // Builds a valid header with one byte replaced, so each case breaks a single field.
  auto patched = [](size_t at, uint8_t v) {
    Bytes b = header64();
    b[at] = v;
    return b;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "missing ELF magic"},
      {"PE", Bytes{'M', 'Z', 0x90, 0, 3, 0}, "missing ELF magic"},
      {"class 3", patched(4, 3), "invalid ELF class 0x03"},
      {"encoding 3", patched(5, 3), "invalid ELF data encoding 0x03"},
      {"magic only", Bytes{0x7f, 'E', 'L', 'F'}, "ELF header truncated"},
      {"64-bit header cut", Bytes(full.begin(), full.begin() + 60), "ELF header truncated"},
  };
  for (const auto& c : cases) {
    // The constructor must throw; reaching ADD_FAILURE means a malformed header was accepted. Only
    // ELFError is caught, so any other exception type also fails the test.
    try {
      ElfFile elf(c.bytes);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const velk::ELFError& e) {
      // Messages are matched as substrings, so more detail may surround the expected text.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(ElfHeaders, BigEndian32Bit) {
  Bytes b(52, 0);
  // Class 1 is 32-bit and data 2 is big-endian, so every multi-byte field below is written with
  // big set.
  const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 2, 1};
  std::memcpy(b.data(), ident, sizeof(ident));
  put<uint16_t>(b, 16, 2, true);
  put<uint16_t>(b, 18, 8, true);  // MIPS
  // e_entry. The 52-byte buffer is the full 32-bit header, and the program header written next
  // grows it to 84 bytes.
  put<uint32_t>(b, 24, 0x00400120, true);
  // One program header right after the header.
  put<uint32_t>(b, 28, 52, true);
  // e_phentsize 32 is the size of one 32-bit program header; e_phnum at 44 then declares one
  // entry.
  put<uint16_t>(b, 42, 32, true);
  put<uint16_t>(b, 44, 1, true);
  put<uint32_t>(b, 52, PT_LOAD, true);
  put<uint32_t>(b, 56, 0, true);           // offset
  put<uint32_t>(b, 60, 0x00400000, true);  // vaddr
  // filesz 84 covers the whole file from offset 0, while memsz 0x1000 extends the segment only in
  // memory.
  put<uint32_t>(b, 68, 84, true);          // filesz
  put<uint32_t>(b, 72, 0x1000, true);      // memsz
  put<uint32_t>(b, 76, 5, true);           // flags
  put<uint32_t>(b, 80, 0x1000, true);      // align
  const ElfFile elf(b);
  EXPECT_FALSE(elf.little_endian());
  EXPECT_FALSE(elf.is_64());
  EXPECT_EQ(elf.arch_name(), "MIPS");
  EXPECT_EQ(elf.header().entry, 0x00400120u);
  ASSERT_EQ(elf.segments().size(), 1u);
  EXPECT_EQ(elf.segments()[0].vaddr, 0x00400000u);
  EXPECT_EQ(elf.segments()[0].flags, 5u);
  EXPECT_EQ(elf.segments()[0].content.size(), 84u);
  // Inside the segment, the offset is the vaddr minus 0x00400000 plus segment offset 0, so
  // 0x00400010 maps to 0x10.
  EXPECT_EQ(elf.vaddr_to_offset(0x00400010), 0x10u);
  EXPECT_EQ(elf.vaddr_to_offset(0x00400060), std::nullopt);  // in memory, not in the file
}

// Section count and name-table index taken from section 0 (e_shnum 0, e_shstrndx 0xffff).
TEST(ElfHeaders, ExtendedSectionCounts) {
  Bytes b = header64();
  const size_t shoff = 64;
  // e_shoff at 40 places the section table right after the header. e_shnum at 60 is 0 and
  // e_shstrndx at 62 is SHN_XINDEX, so the reader must take both from section 0.
  put<uint64_t>(b, 40, shoff);
  put<uint16_t>(b, 60, 0);
  put<uint16_t>(b, 62, 0xffff);
  // Three 64-byte section headers, all zero so far. Section 0 stays a null entry apart from its
  // size and link fields.
  b.resize(shoff + 3 * 64);
  put<uint64_t>(b, shoff + 32, 3);  // section 0: sh_size = count
  put<uint32_t>(b, shoff + 40, 2);  // sh_link = name table
  // The explicit length 17 keeps the embedded NULs. ".text" starts at index 1 and ".shstrtab" at
  // index 7, which are the sh_name values written below.
  const std::string names("\0.text\0.shstrtab\0", 17);
  const size_t names_at = b.size();
  b.insert(b.end(), names.begin(), names.end());
  // Section 1 gets only sh_name 1 and type PROGBITS; its offset and size stay zero.
  put<uint32_t>(b, shoff + 64, 1);
  put<uint32_t>(b, shoff + 64 + 4, SHT_PROGBITS);
  put<uint32_t>(b, shoff + 128, 7);
  put<uint32_t>(b, shoff + 128 + 4, SHT_STRTAB);
  // sh_offset and sh_size of section 2 point at the appended names, which start at byte 256, after
  // the header and three section headers.
  put<uint64_t>(b, shoff + 128 + 24, names_at);
  put<uint64_t>(b, shoff + 128 + 32, names.size());
  const ElfFile elf(b);
  EXPECT_EQ(elf.header().shnum, 3u);
  EXPECT_EQ(elf.header().shstrndx, 2u);
  ASSERT_EQ(elf.sections().size(), 3u);
  EXPECT_EQ(elf.sections()[1].name, ".text");
  EXPECT_EQ(elf.sections()[2].name, ".shstrtab");
}

TEST(ElfHeaders, DamagedTablesGiveWarnings) {
  struct Case {
    const char* name;
    // patch is a captureless lambda converted to a function pointer. sections enables an
    // upper-bound check on the section count; SIZE_MAX turns that check off.
    void (*patch)(Bytes&);
    size_t sections;
    const char* warning;
  };
  const std::vector<Case> cases = {
      {"section table cut", [](Bytes& b) { b.resize(b.size() - 100); }, 0, "section header table truncated"},
      {"entry size too small", [](Bytes& b) { put<uint16_t>(b, 58, 40); }, 0, "section header entry size 40 is too small"},
      {"name index out of range", [](Bytes& b) { put<uint16_t>(b, 62, 999); }, SIZE_MAX, "section name table index 999"},
      {"program entry size too small", [](Bytes& b) { put<uint16_t>(b, 54, 8); }, SIZE_MAX, "program header entry size 8"},
  };
  const Bytes full = read_fixture("os_none");
  // The unpatched parse gives the section count that no damaged copy may exceed.
  const size_t full_sections = ElfFile(full).sections().size();
  for (const auto& c : cases) {
    Bytes b = full;
    c.patch(b);
    const ElfFile elf(b);
    // A damaged section table may lose sections but must not add any.
    if (c.sections != SIZE_MAX) EXPECT_LE(elf.sections().size(), full_sections) << c.name;
    ASSERT_FALSE(elf.warnings().empty()) << c.name;
    // Only the first warning is checked, so each patch must cause the first problem the reader
    // reports.
    EXPECT_NE(elf.warnings()[0].find(c.warning), std::string::npos) << c.name << ": " << elf.warnings()[0];
  }
}

TEST(ElfRelocations, EntriesLeavingTheFileAreNotDecoded) {
  // A 90-byte file whose table starts at byte 48 and spans 48 bytes of 24-byte entries. That gives
  // two entries, and the second runs past the end.
  Bytes file(90, 0);
  put<uint64_t>(file, 48, 0x1234);
  // r_info packs symbol 7 in the upper 32 bits and type 6 in the lower 32, as in 64-bit ELF.
  put<uint64_t>(file, 56, (uint64_t(7) << 32) | 6);
  put<int64_t>(file, 64, -8);
  const ElfRelocationTable t(file, 48, 48, 24, true, true, true);
  EXPECT_EQ(t.count(), 2u);
  const auto r = t.get(0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->offset, 0x1234u);
  EXPECT_EQ(r->symbol, 7u);
  EXPECT_EQ(r->type, 6u);
  EXPECT_EQ(r->addend, -8);
  EXPECT_FALSE(t.get(1).has_value());  // bytes 72..96 are not all in the file
  // An entry size of 0 must give zero entries rather than a division by zero.
  const ElfRelocationTable zero(file, 0, 90, 0, false, false, true);
  EXPECT_EQ(zero.count(), 0u);
  // A size of UINT64_MAX with 8-byte entries would mean about 2.3e18 entries, so the count is
  // capped at MAX_ELF_RELOCATIONS. The test also expects the last capped entry to fall outside the
  // 90-byte file.
  const ElfRelocationTable huge(file, 0, UINT64_MAX, 8, false, false, true);
  EXPECT_EQ(huge.count(), MAX_ELF_RELOCATIONS);
  EXPECT_FALSE(huge.get(MAX_ELF_RELOCATIONS - 1).has_value());
}

}  // namespace

namespace {

// Without section headers the count comes from the GNU hash table's chains alone.
TEST(ElfFixtures, DynamicSymbolsWithoutSectionHeaders) {
  Bytes b = read_fixture("libfixture.so");
  // The expected count comes from .dynsym of the unpatched file, parsed in its own scope before
  // the patches below.
  const size_t expected = [&] {
    const ElfFile elf(b);
    return elf.symbols(*elf.section_by_name(".dynsym")).size();
  }();
  // Zeroing e_shnum and e_shoff removes the section table, leaving the dynamic segment as the only
  // source of symbols.
  put<uint16_t>(b, 60, 0);  // e_shnum
  put<uint64_t>(b, 40, 0);  // e_shoff
  const ElfFile elf(b);
  ASSERT_TRUE(elf.sections().empty());
  // If the patched file had no PT_DYNAMIC segment, this loop would check nothing.
  for (const auto& p : elf.segments()) {
    if (p.type != PT_DYNAMIC) continue;
    const auto syms = elf.dynamic_symbols(p);
    EXPECT_EQ(syms.size(), expected);
    EXPECT_NE(find_symbol(syms, "fixture_add"), nullptr);
  }
}

}  // namespace
