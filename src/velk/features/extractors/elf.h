// Operating-system and architecture detection for ELF files.
//
// No single field of an ELF file names its operating system, so eleven independent
// guesses look at the OS/ABI byte, ABI-tag notes in segments and sections, the compiler
// identification in .comment, the interpreter path, the glibc symbol versions needed, the
// libraries needed, symbol names, Go build information and Go runtime source paths, and
// strings of the Linux vDSO. detect_elf_os combines them by a fixed precedence.
//
// The module has its own small reader of ELF headers (header, program and section headers,
// notes, the dynamic section, symbol-version needs and symbol tables), independent of the
// general reader in velk/formats/elf.h; the code-analysis backend reuses its symbol-table
// decoder SymTab. Malformed input raises CorruptElfFile from the reader; detect_elf_os
// contains every failure (a failing guess is only absent), detect_elf_arch does not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/formats/elf.h"

#include "velk/exceptions.h"
#include "velk/util/reader.h"

namespace velk::features::extractors::elf {

// Operating systems an ELF file can be told to belong to.
enum class OS : uint8_t {
  HPUX,
  NETBSD,
  LINUX,
  HURD,
  _86OPEN,
  SOLARIS,
  AIX,
  IRIX,
  FREEBSD,
  TRU64,
  MODESTO,
  OPENBSD,
  OPENVMS,
  NSK,
  AROS,
  FENIXOS,
  CLOUD,
  SYLLABLE,
  NACL,
  ANDROID,
  DRAGONFLYBSD,
  ILLUMOS,
  ZOS,
  UNIX,
};

// The OS feature value of each member ("hpux", ..., "dragonfly BSD", "z/os", "unix").
std::string_view to_string(OS os);

// EI_OSABI byte to OS (1 HP-UX ... 17 CloudABI); 0 (System V) and others give none.
std::optional<OS> osabi_os(uint8_t osabi);
// OS word of a GNU ABI-tag note to OS (0 Linux ... 6 NaCl).
std::optional<OS> gnu_abi_tag_os(uint32_t os_word);
// e_machine to the machine's name ("i386", "amd64", "aarch64", "ARM", "MIPS", ...).
std::optional<std::string_view> machine_name(uint16_t e_machine);

// Caps on counts read by the small reader.
// Version-need entries walked (each names one shared object; real files need a handful).
inline constexpr size_t MAX_VERNEED_ENTRIES = 4096;
// Version names read over all entries (a file needs at most a few dozen).
inline constexpr size_t MAX_VERNAUX_ENTRIES = 65536;
// Dynamic entries read over all dynamic segments, and symbols decoded from one table by
// SymTab: formats::MAX_DYNAMIC_ENTRIES and formats::MAX_ELF_SYMBOLS.
using formats::MAX_DYNAMIC_ENTRIES;
inline constexpr size_t MAX_SYMTAB_SYMBOLS = formats::MAX_ELF_SYMBOLS;
// Longest Go build-information slice (module information is a few KiB).
inline constexpr size_t MAX_GO_SLICE = 16u << 20;

using Reader = util::BasicReader<CorruptElfFile>;

struct Phdr {
  uint32_t type = 0;
  uint64_t offset = 0;
  uint64_t vaddr = 0;
  uint64_t paddr = 0;
  uint64_t filesz = 0;
  std::span<const uint8_t> buf;  // filesz bytes of file content
  uint32_t flags = 0;
  uint64_t memsz = 0;
};

struct Shdr {
  uint32_t name = 0;  // offset into the section-name table
  uint32_t type = 0;
  uint64_t flags = 0;
  uint64_t addr = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
  uint64_t entsize = 0;
  std::span<const uint8_t> buf;  // size bytes of file content
};

struct ABITag {
  OS os;
  uint32_t kmajor = 0;
  uint32_t kminor = 0;
  uint32_t kpatch = 0;
};

struct Symbol {
  uint32_t name_offset = 0;
  uint64_t value = 0;
  uint64_t size = 0;
  uint8_t info = 0;
  uint8_t other = 0;
  uint16_t shndx = 0;
};

class ELF {
 public:
  // Parses the header and both header tables. Throws CorruptElfFile ("missing magic
  // header", "invalid ei_class: 0x03", "not an ELF file: invalid ei_data: 0x..").
  explicit ELF(std::span<const uint8_t> data);

  std::span<const uint8_t> data() const { return data_; }
  bool is_64() const { return bitness_ == 64; }
  int bitness() const { return bitness_; }
  bool little_endian() const { return little_endian_; }
  uint8_t osabi_byte() const { return osabi_; }
  uint16_t machine() const { return machine_; }

  std::optional<OS> ei_osabi() const { return osabi_os(osabi_); }
  std::optional<std::string_view> e_machine() const { return machine_name(machine_); }
  // Headers whose content can be read in full, in table order.
  std::vector<Phdr> program_headers() const;
  // Whether the program-header table runs past the end of the file (or its entries are
  // too small to hold a header): it is then read as empty, and no loader can map the file.
  bool program_header_table_cut() const { return phdr_table_cut_; }
  std::vector<Shdr> section_headers() const;
  // The section header at index e_shstrndx (none when out of range or unreadable).
  std::optional<Shdr> shstrtab() const;
  // A section's name from the section-name table ("" when it has none).
  std::string_view section_name(const Shdr& shdr) const;
  // The interpreter path (first PT_INTERP content up to NUL), none without one. Throws
  // when it is not UTF-8.
  std::optional<std::string> linker() const;
  // Shared object -> version names required from it (GNU version needs).
  std::map<std::string, std::set<std::string>> versions_needed() const;
  // (tag, value) of every PT_DYNAMIC segment, each up to its DT_NULL.
  std::vector<std::pair<uint64_t, uint64_t>> dynamic_entries() const;
  // The dynamic string table's bytes.
  std::optional<std::span<const uint8_t>> strtab() const;
  // DT_NEEDED names (undecodable ones are skipped with a warning).
  std::vector<std::string> needed() const;
  // (symbol table, its string table) for the first SHT_SYMTAB section.
  std::optional<std::pair<Shdr, Shdr>> symtab() const;

  // Reads a word of the file's byte order from a buffer (throws past its end).
  uint64_t word(std::span<const uint8_t> buf, size_t offset, size_t width) const;

 private:
  const Shdr* section_at(size_t index) const;

  std::span<const uint8_t> data_;
  int bitness_ = 32;
  bool little_endian_ = true;
  uint8_t osabi_ = 0;
  uint16_t machine_ = 0;
  // Every header of both tables; the *_ok flags tell whether its content was readable.
  std::vector<Phdr> phdrs_;
  std::vector<bool> phdr_ok_;
  bool phdr_table_cut_ = false;
  std::vector<Shdr> shdrs_;
  std::vector<bool> shdr_ok_;
  uint32_t shstrndx_ = 0;
};

// The first note of a note segment or section (its 12-byte header must be there), and its
// ABI tag: owner "GNU", a descriptor of at least 16 bytes whose OS word GNU_ABI_TAG knows.
struct Note {
  std::string name;
  uint32_t type = 0;
  uint64_t descsz = 0;            // as recorded
  std::span<const uint8_t> desc;  // the descriptor's bytes, cut at the end of the buffer
};
Note parse_first_note(const ELF& elf, std::span<const uint8_t> buf);
std::optional<ABITag> abi_tag(const ELF& elf, const Note& note);

// Decoder of a symbol table section with its string table.
class SymTab {
 public:
  // Throws CorruptElfFile("malformed symbol's table") when an entry leaves the content.
  SymTab(bool little_endian, int bitness, const Shdr& symtab, const Shdr& strtab);
  const std::vector<Symbol>& get_symbols() const { return symbols_; }
  // The symbol's name: the string table's bytes from its name offset to the next NUL,
  // as UTF-8. Throws CorruptElfFile("symbol name not found") without a NUL.
  std::string_view get_name(const Symbol& symbol) const;

 private:
  std::vector<Symbol> symbols_;
  std::span<const uint8_t> strtab_;
};

// The eleven guesses; each returns an OS or none, and may throw.
std::optional<OS> guess_os_from_osabi(const ELF& elf);
std::optional<OS> guess_os_from_ph_notes(const ELF& elf);
std::optional<OS> guess_os_from_sh_notes(const ELF& elf);
std::optional<OS> guess_os_from_ident_directive(const ELF& elf);
std::optional<OS> guess_os_from_linker(const ELF& elf);
std::optional<OS> guess_os_from_abi_versions_needed(const ELF& elf);
std::optional<OS> guess_os_from_needed_dependencies(const ELF& elf);
std::optional<OS> guess_os_from_symtab(const ELF& elf);
std::optional<OS> guess_os_from_go_buildinfo(const ELF& elf);
std::optional<OS> guess_os_from_go_source(const ELF& elf);
std::optional<OS> guess_os_from_vdso_strings(const ELF& elf);

// The OS value text of the whole file, or "unknown". Never throws for malformed input.
std::string detect_elf_os(std::span<const uint8_t> data);
// The machine name of the header, or "unknown" for an unlisted machine. A malformed
// header throws CorruptElfFile.
std::string detect_elf_arch(std::span<const uint8_t> data);

}  // namespace velk::features::extractors::elf
