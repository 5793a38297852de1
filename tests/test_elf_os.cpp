// ELF operating-system detection: each guess on the fixture that carries its hint, the
// precedence between guesses, failures contained inside one guess, malformed headers and
// the small reader's records (notes, version needs, needed libraries, symbols).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "velk/features/extractors/elf.h"
#include "velk/formats/elf.h"
#include "velk/log.h"

namespace {

using namespace velk::features::extractors::elf;
using Bytes = std::vector<uint8_t>;

// Reads a whole fixture from the elf folder under VELK_TEST_DATA. If the file cannot be opened, a
// failure is recorded and an empty vector is returned.
Bytes read_fixture(const std::string& name) {
  std::ifstream in(std::string(VELK_TEST_DATA) + "/elf/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Captures log records while alive.
struct LogCapture {
  // A static buffer, because the sink is a capture-free lambda that reaches the lines through this
  // function. Constructing a LogCapture clears the buffer, so one should be alive at a time.
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  LogCapture() {
    lines().clear();
    velk::log::set_sink([](const velk::log::Record& r) {
      lines().push_back(std::string(velk::log::level_name(r.level)) + " " + std::string(r.message));
    });
  }
  // Detaches the sink when the capture ends, so later records are not collected.
  ~LogCapture() { velk::log::set_sink(nullptr); }
  // Substring match against each captured "LEVEL message" line.
  bool has(std::string_view needle) const {
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
};

using GuessFn = std::optional<OS> (*)(const ELF&);

struct FixtureCase {
  const char* file;
  const char* os;     // detect_elf_os
  // When set, that guess alone must give the same OS, which shows which hint the fixture carries.
  GuessFn guess;      // the guess that must give it (nullptr: none needed)
  const char* arch;   // detect_elf_arch
};

class ElfOsFixtures : public testing::TestWithParam<FixtureCase> {};

TEST_P(ElfOsFixtures, DetectsOsAndArch) {
  const auto& c = GetParam();
  const Bytes b = read_fixture(c.file);
  // detect_elf_os and detect_elf_arch work on raw bytes and return names as strings, with
  // "unknown" when nothing is found.
  EXPECT_EQ(detect_elf_os(b), c.os);
  EXPECT_EQ(detect_elf_arch(b), c.arch);
  if (c.guess) {
    // The guesses take a parsed ELF and return an optional OS. to_string turns the OS into the
    // same spelling detect_elf_os uses.
    const ELF elf(b);
    const auto g = c.guess(elf);
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(to_string(*g), c.os);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ElfOsFixtures,
    testing::Values(
        FixtureCase{"hello_dyn", "linux", guess_os_from_sh_notes, "amd64"},
        FixtureCase{"hello_static", "linux", guess_os_from_ident_directive, "amd64"},
        FixtureCase{"hello_stripped", "linux", guess_os_from_abi_versions_needed, "amd64"},
        FixtureCase{"libfixture.so", "linux", guess_os_from_abi_versions_needed, "amd64"},
        FixtureCase{"tiny_i386", "unknown", nullptr, "i386"},
        FixtureCase{"os_osabi_freebsd", "freebsd", guess_os_from_osabi, "amd64"},
        FixtureCase{"os_abitag_freebsd", "freebsd", guess_os_from_ph_notes, "amd64"},
        FixtureCase{"os_note_openbsd", "openbsd", guess_os_from_ph_notes, "amd64"},
        FixtureCase{"os_note_android", "android", guess_os_from_ph_notes, "amd64"},
        FixtureCase{"os_shnote_netbsd", "netbsd", guess_os_from_sh_notes, "amd64"},
        FixtureCase{"os_second_note", "unknown", nullptr, "amd64"},
        FixtureCase{"os_ident_alpine", "linux", guess_os_from_ident_directive, "amd64"},
        FixtureCase{"os_ident_android_needed", "android", guess_os_from_needed_dependencies, "amd64"},
        FixtureCase{"os_linker", "linux", guess_os_from_linker, "amd64"},
        FixtureCase{"os_glibc_amd64", "linux", guess_os_from_abi_versions_needed, "amd64"},
        FixtureCase{"os_glibc_hurd_i386", "hurd", guess_os_from_abi_versions_needed, "i386"},
        FixtureCase{"os_needed_hurd", "hurd", guess_os_from_needed_dependencies, "amd64"},
        FixtureCase{"os_symtab_linux", "linux", guess_os_from_symtab, "amd64"},
        FixtureCase{"os_go_inline_linux", "linux", guess_os_from_go_buildinfo, "amd64"},
        FixtureCase{"os_go_inline_windows", "unknown", nullptr, "amd64"},
        FixtureCase{"os_go_pointer_freebsd", "freebsd", guess_os_from_go_buildinfo, "amd64"},
        FixtureCase{"os_go_source_netbsd", "netbsd", guess_os_from_go_source, "amd64"},
        FixtureCase{"os_go_rt0_openbsd", "openbsd", guess_os_from_go_source, "amd64"},
        FixtureCase{"os_vdso", "linux", guess_os_from_vdso_strings, "amd64"},
        FixtureCase{"os_none", "unknown", nullptr, "amd64"}),
    [](const testing::TestParamInfo<FixtureCase>& info) {
      // Names used as test suffixes keep letters and digits only; other characters become '_', so
      // "libfixture.so" becomes "libfixture_so".
      std::string n = info.param.file;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Every guess on a file without hints gives nothing.
TEST(ElfOsGuesses, NoHintsNoGuess) {
  // os_none carries no hint for any guess, so all eleven guesses listed must return nullopt.
  const Bytes b = read_fixture("os_none");
  const ELF elf(b);
  for (GuessFn g : {guess_os_from_osabi, guess_os_from_ph_notes, guess_os_from_sh_notes, guess_os_from_ident_directive,
                    guess_os_from_linker, guess_os_from_abi_versions_needed, guess_os_from_needed_dependencies,
                    guess_os_from_symtab, guess_os_from_go_buildinfo, guess_os_from_go_source, guess_os_from_vdso_strings})
    EXPECT_FALSE(g(elf).has_value());
}

// The OS word of a GNU ABI tag decides; an unknown word gives no tag (and so no guess).
TEST(ElfOsGuesses, GnuAbiTagWords) {
  // The note name "GNU\0" is 4 bytes, so the word after it is the descriptor's OS word. Writing 0
  // there makes detection say "linux", and so on down the table.
  const Bytes base = read_fixture("os_abitag_freebsd");
  // Find the descriptor's OS word: the note's name "GNU\0" followed by the word 3.
  const uint8_t pattern[] = {'G', 'N', 'U', 0, 3, 0, 0, 0};
  auto it = std::search(base.begin(), base.end(), std::begin(pattern), std::end(pattern));
  ASSERT_NE(it, base.end());
  const size_t word = (it - base.begin()) + 4;
  struct Case {
    uint32_t os_word;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{{0, "linux"}, {1, "hurd"}, {2, "solaris"}, {4, "netbsd"}, {5, "syllable"}, {6, "nacl"}, {7, "unknown"}}) {
    Bytes b = base;
    std::memcpy(&b[word], &c.os_word, 4);
    EXPECT_EQ(detect_elf_os(b), c.expected) << c.os_word;
    const ELF elf(b);
    // The word 7 is not mapped, so no tag is found: the guess returns nullopt and detection falls
    // back to "unknown".
    EXPECT_EQ(guess_os_from_ph_notes(elf).has_value(), c.os_word != 7);
  }
}

// An owner note needs no descriptor: one whose recorded size runs past its segment still
// names the system; an ABI tag whose descriptor is cut short makes the guess fail.
TEST(ElfOsGuesses, NotesCutAtTheEndOfTheirSegment) {
  {
    Bytes b = read_fixture("os_note_openbsd");
    // The note header holds namesz 8, descsz 4 and type 1, then the name starting with 'O'.
    const uint8_t header[] = {8, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 'O'};
    auto it = std::search(b.begin(), b.end(), std::begin(header), std::end(header));
    ASSERT_NE(it, b.end());
    *(it + 5) = 0x10;  // descsz 0x1004
    // Even with descsz 0x1004 running past the segment, the name alone still gives "openbsd".
    EXPECT_EQ(detect_elf_os(b), "openbsd");
  }
  {
    Bytes b = read_fixture("os_abitag_freebsd");
    // The ABI tag note header holds namesz 4, descsz 16 and type 1, then "GNU".
    const uint8_t header[] = {4, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 'G', 'N', 'U', 0};
    auto it = std::search(b.begin(), b.end(), std::begin(header), std::end(header));
    ASSERT_NE(it, b.end());
    *it = 12;  // namesz 12: the descriptor starts 8 bytes before the end of the note
    // With a 12-byte name, the descriptor begins 8 bytes later, so only 8 of its 16 bytes fit
    // before the segment ends. parse_first_note returns those 8.
    const ELF elf(b);
    bool cut = false;
    // Type 4 is PT_NOTE, the program header of a note segment.
    for (const auto& p : elf.program_headers())
      if (p.type == 4) cut = parse_first_note(elf, p.buf).desc.size() == 8;
    EXPECT_TRUE(cut);
    LogCapture log;
    // The short descriptor makes this guess fail, the failure is logged, and no other hint
    // remains.
    EXPECT_EQ(detect_elf_os(b), "unknown");
    EXPECT_TRUE(log.has("Error guessing OS from program header notes"));
  }
}

TEST(ElfOsGuesses, OsAbiBytes) {
  Bytes b = read_fixture("os_none");
  struct Case {
    uint8_t osabi;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{{0, "unknown"}, {1, "hpux"}, {2, "netbsd"}, {3, "linux"}, {5, "86open"}, {6, "solaris"},
                                         {9, "freebsd"}, {12, "openbsd"}, {17, "cloud"}, {18, "unknown"}, {97, "unknown"}}) {
    // Byte 7 of e_ident is the OS ABI byte. Both 0 and unlisted values give "unknown".
    b[7] = c.osabi;
    EXPECT_EQ(detect_elf_os(b), c.expected) << int(c.osabi);
  }
}

// Precedence: the OS ABI byte outranks notes; needed libraries outrank the compiler
// identification; a GLIBC need with an interpreter is linux on amd64.
TEST(ElfOsGuesses, Precedence) {
  {
    const Bytes b = read_fixture("os_osabi_freebsd");
    const ELF elf(b);
    // The section notes of this fixture say linux, but the OS ABI byte decides.
    EXPECT_EQ(guess_os_from_sh_notes(elf), OS::LINUX);
    EXPECT_EQ(detect_elf_os(b), "freebsd");
  }
  {
    const Bytes b = read_fixture("os_ident_android_needed");
    const ELF elf(b);
    // The compiler identification says linux, but the needed libraries decide for android.
    EXPECT_EQ(guess_os_from_ident_directive(elf), OS::LINUX);
    EXPECT_EQ(detect_elf_os(b), "android");
  }
  {
    const Bytes b = read_fixture("os_glibc_amd64");
    const ELF elf(b);
    // The interpreter "/lib/ld.so" gives no guess. Detection still reaches "linux" from the GLIBC
    // version need on amd64.
    EXPECT_EQ(guess_os_from_linker(elf), std::nullopt);
    EXPECT_EQ(elf.linker(), "/lib/ld.so");
    EXPECT_EQ(detect_elf_os(b), "linux");
  }
}

TEST(ElfOsGuesses, GoBuildInfoWithBadPointerSizeFailsAlone) {
  Bytes b = read_fixture("os_go_inline_linux");
  const std::string text(" Go buildinf:");
  Bytes magic{0xff};
  magic.insert(magic.end(), text.begin(), text.end());
  // The magic is 0xff plus 13 characters, so offset 14 is the first byte after it, the pointer
  // size. It is set to 5 below.
  auto it = std::search(b.begin(), b.end(), magic.begin(), magic.end());
  ASSERT_NE(it, b.end());
  *(it + 14) = 5;
  LogCapture log;
  // Only this guess fails and warns, with the bad size in the message. The fixture has no other
  // hint, so the result is "unknown".
  EXPECT_EQ(detect_elf_os(b), "unknown");
  EXPECT_TRUE(log.has("WARNING Error guessing OS from Go buildinfo: unexpected Go pointer size: 5"));
}

// A broken symbol table makes only that guess fail; the others still answer.
TEST(ElfOsGuesses, FailureInOneGuessLeavesTheOthers) {
  Bytes b = read_fixture("hello_dyn");
  // The section header table is read with a separate, full ELF reader to find .symtab's header.
  const velk::formats::ElfFile file(b);
  const auto* symtab = file.section_by_name(".symtab");
  ASSERT_NE(symtab, nullptr);
  // sh_entsize of .symtab := 1, so entries overlap and the last ones run off the table.
  const size_t entsize_field = file.header().shoff + symtab->index * file.header().shentsize + 56;
  // 56 is the offset of sh_entsize inside a 64-bit section header. An entry size of 1 makes the
  // table fail to parse.
  const uint64_t one = 1;
  std::memcpy(&b[entsize_field], &one, 8);
  LogCapture log;
  // The symbol table guess fails and is logged, while another guess still gives "linux".
  EXPECT_EQ(detect_elf_os(b), "linux");
  EXPECT_TRUE(log.has("Error guessing OS from symbol table: malformed symbol's table"));
  const ELF elf(b);
  // On this fixture the vdso guess gives nothing, while the section notes guess answers linux.
  EXPECT_EQ(guess_os_from_vdso_strings(elf), std::nullopt);
  EXPECT_EQ(guess_os_from_sh_notes(elf), OS::LINUX);
}

TEST(ElfOsGuesses, VdsoNeedsBothSymbolAndVersion) {
  Bytes b = read_fixture("os_vdso");
  const std::string version = "LINUX_2.6";
  auto it = std::search(b.begin(), b.end(), version.begin(), version.end());
  ASSERT_NE(it, b.end());
  *it = 'X';
  // With the version string changed, the matching symbol alone is not enough, so the result is
  // "unknown".
  EXPECT_EQ(detect_elf_os(b), "unknown");
}

// ----------------------------------------------------------------------------------------
// Malformed headers

TEST(ElfOsHeaders, ErrorsOfTheSmallReader) {
  // For each bad input, detect_elf_arch throws CorruptElfFile whose message starts with the
  // expected text. detect_elf_os instead logs a warning and returns "unknown".
  const Bytes good = read_fixture("os_none");
  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
  };
  auto patched = [&](size_t at, uint8_t v) {
    Bytes b = good;
    // Copies the good file and changes one byte: offset 4 is the class byte and offset 5 is the
    // data-encoding byte.
    b[at] = v;
    return b;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "missing magic header"},
      {"PE", Bytes{'M', 'Z', 0, 0, 0, 0}, "missing magic header"},
      {"class 3", patched(4, 3), "invalid ei_class: 0x03"},
      {"class 0", patched(4, 0), "invalid ei_class: 0x00"},
      {"data 0", patched(5, 0), "not an ELF file: invalid ei_data: 0x00"},
      {"data 0x2a", patched(5, 0x2a), "not an ELF file: invalid ei_data: 0x2a"},
      {"magic only", Bytes{0x7f, 'E', 'L', 'F'}, "invalid ei_class: 0x00"},
      {"header cut", Bytes(good.begin(), good.begin() + 40), "read past end"},
  };
  for (const auto& c : cases) {
    try {
      detect_elf_arch(c.bytes);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const velk::CorruptElfFile& e) {
      // find returning 0 means the message starts with the expected text.
      EXPECT_EQ(std::string(e.what()).find(c.message), 0u) << c.name << ": " << e.what();
    }
    LogCapture log;
    EXPECT_EQ(detect_elf_os(c.bytes), "unknown") << c.name;
    EXPECT_TRUE(log.has("WARNING Error parsing ELF file: ")) << c.name;
  }
}

TEST(ElfOsHeaders, UnlistedMachineIsUnknown) {
  Bytes b = read_fixture("os_none");
  // e_machine sits at offsets 18 and 19, stored little-endian, so these bytes form 0x1234, which
  // is not in the table.
  b[18] = 0x34;  // 0x1234
  b[19] = 0x12;
  EXPECT_EQ(detect_elf_arch(b), "unknown");
  b[18] = 183;
  b[19] = 0;
  EXPECT_EQ(detect_elf_arch(b), "aarch64");
}

TEST(ElfOsHeaders, TruncatedTablesAreWarnedAndDropped) {
  const Bytes full = read_fixture("hello_dyn");
  {
    // Header only: both tables are beyond the end.
    const Bytes b(full.begin(), full.begin() + 64);
    // 64 bytes is exactly the 64-bit header. The tables it points to are dropped with a warning
    // instead of an exception.
    LogCapture log;
    const ELF elf(b);
    EXPECT_TRUE(elf.program_headers().empty());
    EXPECT_TRUE(elf.section_headers().empty());
    EXPECT_TRUE(log.has("failed to read program headers"));
    EXPECT_EQ(detect_elf_os(b), "unknown");
  }
  {
    // Program headers intact, segment contents cut: those headers are left out.
    LogCapture log;
    const ELF whole(full);
    // Cut at 0x1000, program headers whose segment data ends past the cut are left out, so each
    // kept one fits inside the buffer.
    const Bytes b(full.begin(), full.begin() + 0x1000);
    const ELF elf(b);
    EXPECT_LT(elf.program_headers().size(), whole.program_headers().size());
    for (const auto& p : elf.program_headers()) EXPECT_LE(p.offset + p.filesz, b.size());
    EXPECT_TRUE(elf.section_headers().empty());
  }
}

// ----------------------------------------------------------------------------------------
// Records of the small reader

TEST(ElfOsReader, DynamicRecords) {
  {
    // A 32-bit fixture with one version need: libc.so.6 with GLIBC_2.0. The needed list and the
    // interpreter path come from the same file.
    const Bytes b = read_fixture("os_glibc_hurd_i386");
    const ELF elf(b);
    EXPECT_EQ(elf.bitness(), 32);
    EXPECT_EQ(elf.e_machine(), "i386");
    const auto needs = elf.versions_needed();
    ASSERT_EQ(needs.size(), 1u);
    EXPECT_EQ(needs.begin()->first, "libc.so.6");
    EXPECT_EQ(needs.begin()->second, (std::set<std::string>{"GLIBC_2.0"}));
    EXPECT_EQ(elf.needed(), (std::vector<std::string>{"libc.so.6"}));
    EXPECT_EQ(elf.linker(), "/lib/ld.so");
  }
  {
    const Bytes b = read_fixture("hello_dyn");
    const ELF elf(b);
    EXPECT_EQ(elf.linker(), "/lib64/ld-linux-x86-64.so.2");
    const auto needs = elf.versions_needed();
    // versions_needed maps each library name to the set of version names it requires.
    ASSERT_TRUE(needs.count("libc.so.6"));
    EXPECT_TRUE(needs.at("libc.so.6").count("GLIBC_2.2.5"));
    EXPECT_EQ(elf.needed(), (std::vector<std::string>{"libc.so.6"}));
    ASSERT_TRUE(elf.shstrtab().has_value());
    auto strtab = elf.strtab();
    ASSERT_TRUE(strtab.has_value());
    EXPECT_NE(std::string(strtab->begin(), strtab->end()).find("printf"), std::string::npos);
  }
  {
    // A file without dynamic data yields empty lists and no string table or interpreter.
    const Bytes b = read_fixture("os_none");
    const ELF elf(b);
    EXPECT_TRUE(elf.versions_needed().empty());
    EXPECT_TRUE(elf.needed().empty());
    EXPECT_FALSE(elf.strtab().has_value());
    EXPECT_FALSE(elf.linker().has_value());
  }
}

TEST(ElfOsReader, SymTabDecodesNamesAndRejectsMalformedTables) {
  const Bytes b = read_fixture("os_symtab_linux");
  const ELF elf(b);
  // symtab returns the symbol table section paired with its string table section.
  const auto tables = elf.symtab();
  ASSERT_TRUE(tables.has_value());
  const SymTab symtab(elf.little_endian(), elf.bitness(), tables->first, tables->second);
  bool found = false;
  for (const auto& s : symtab.get_symbols())
    if (symtab.get_name(s) == "linux_syscall_entry") {
      found = true;
      // The low nibble of st_info is the symbol type, and 2 is STT_FUNC.
      EXPECT_EQ(s.info & 0xf, 2);  // function
      EXPECT_NE(s.value, 0u);
    }
  EXPECT_TRUE(found);

  // A name offset whose string has no NUL before the table ends.
  Shdr strtab = tables->second;
  Symbol past;
  // The name offset is set to the last byte of the string table. That byte becomes 'x', so no NUL
  // follows and get_name throws.
  past.name_offset = static_cast<uint32_t>(strtab.buf.size() - 1);
  Bytes no_nul(strtab.buf.begin(), strtab.buf.end());
  no_nul.back() = 'x';
  strtab.buf = no_nul;
  const SymTab cut(elf.little_endian(), elf.bitness(), tables->first, strtab);
  try {
    (void)cut.get_name(past);
    ADD_FAILURE() << "no error";
  } catch (const velk::CorruptElfFile& e) {
    EXPECT_STREQ(e.what(), "symbol name not found");
  }
  // Entry size smaller than a symbol: the last entries leave the table.
  Shdr bad = tables->first;
  // An entry size of 8 is smaller than one symbol, so the constructor throws when the last entries
  // would leave the table.
  bad.entsize = 8;
  try {
    SymTab t(elf.little_endian(), elf.bitness(), bad, tables->second);
    ADD_FAILURE() << "no error";
  } catch (const velk::CorruptElfFile& e) {
    EXPECT_STREQ(e.what(), "malformed symbol's table");
  }
  // Entry size 0: no symbols.
  bad.entsize = 0;
  // An entry size of 0 gives no symbols instead of an error.
  EXPECT_TRUE(SymTab(elf.little_endian(), elf.bitness(), bad, tables->second).get_symbols().empty());
}

TEST(ElfOsReader, FirstNoteOnly) {
  const Bytes b = read_fixture("os_second_note");
  const ELF elf(b);
  int notes = 0;
  for (const auto& s : elf.section_headers()) {
    // Type 7 is SHT_NOTE. Only the first note of each note section is parsed.
    if (s.type != 7) continue;
    ++notes;
    const Note n = parse_first_note(elf, s.buf);
    EXPECT_EQ(n.name, "GNU");
    EXPECT_EQ(n.type, 3u);
    EXPECT_EQ(n.desc.size(), 8u);
    // abi_tag finds nothing in this GNU note of type 3, and the later note is never read, so the
    // fixture's OS is "unknown".
    EXPECT_FALSE(abi_tag(elf, n).has_value());
  }
  EXPECT_EQ(notes, 1);
}

TEST(ElfOsReader, OsValues) {
  EXPECT_EQ(to_string(OS::DRAGONFLYBSD), "dragonfly BSD");
  EXPECT_EQ(to_string(OS::ZOS), "z/os");
  EXPECT_EQ(to_string(OS::_86OPEN), "86open");
  // OS ABI 0 maps to no OS, and machine number 101 is not in the table.
  EXPECT_EQ(osabi_os(0), std::nullopt);
  EXPECT_EQ(gnu_abi_tag_os(6), OS::NACL);
  EXPECT_EQ(machine_name(243), "riscv");
  EXPECT_EQ(machine_name(101), std::nullopt);
}

}  // namespace
