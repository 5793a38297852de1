// A reader of ELF files (32- and 64-bit, either byte order) over the bytes of the whole
// file: the header, sections with their names, segments, symbol tables, the dynamic
// segment (its entries, the dynamic symbols it locates and its relocation tables) and
// relocation sections.
//
// Construction parses the header and both header tables (O(sections + segments)); symbol
// tables, dynamic entries and relocations are decoded on demand. Relocations are decoded
// one at a time by index so that a large table costs no allocation. Every count taken from
// the file has a named cap, and every read goes through the bounded reader: a malformed
// header raises ELFError, a damaged table yields what could be read before the damage.
//
// Every string_view and span handed out points into the bytes given at construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/exceptions.h"
#include "velk/util/reader.h"

namespace velk::formats {

using ELFReader = util::BasicReader<ELFError>;

// Caps on counts taken from the file: the one place that names them for every reader of
// ELF files (this reader, the small reader of OS detection and ELF file features, and the
// engine's loader).

// Section headers: e_shnum is 16 bits, but the extended count in section 0 is 32; no
// linker emits more than a few hundred thousand sections (one per function at most).
inline constexpr size_t MAX_ELF_SECTIONS = 1u << 20;
// Program headers: e_phnum is 16 bits with the same extension; real files have a dozen.
inline constexpr size_t MAX_ELF_SEGMENTS = 65536;
// Symbols decoded from one table (16 or 24 bytes each, so this is also at least 64 MiB of
// table); beyond it the table is cut.
inline constexpr size_t MAX_ELF_SYMBOLS = 1u << 22;
// Entries read from one dynamic segment (real ones hold a few dozen).
inline constexpr size_t MAX_DYNAMIC_ENTRIES = 65536;
// Relocations in one table.
inline constexpr size_t MAX_ELF_RELOCATIONS = 1u << 24;
// Longest symbol or section name we read.
inline constexpr size_t MAX_ELF_NAME_LENGTH = 1u << 16;

// What the engine loads and analyses, which costs more per entry than reading:
// Program headers: Linux refuses a program-header table larger than 64 KiB (1,170 headers
// of a 64-bit file, 2,048 of a 32-bit one), so no runnable file has more.
inline constexpr size_t MAX_ELF_PROGRAM_TABLE_BYTES = 65536;
// Section headers whose symbol tables, init arrays and names are analysed; a file with
// more is analysed without its sections (thousands of symbol or init-array sections over
// the same bytes would multiply the work).
inline constexpr size_t MAX_ELF_SECTIONS_ANALYSED = 4096;
// Relocations applied or read over the whole file (a large library has a few hundred
// thousand).
inline constexpr size_t MAX_ELF_RELOCATIONS_APPLIED = 1u << 22;

// Section types.
inline constexpr uint32_t SHT_NULL = 0;
inline constexpr uint32_t SHT_PROGBITS = 1;
inline constexpr uint32_t SHT_SYMTAB = 2;
inline constexpr uint32_t SHT_STRTAB = 3;
inline constexpr uint32_t SHT_RELA = 4;
inline constexpr uint32_t SHT_HASH = 5;
inline constexpr uint32_t SHT_DYNAMIC = 6;
inline constexpr uint32_t SHT_NOTE = 7;
inline constexpr uint32_t SHT_NOBITS = 8;
inline constexpr uint32_t SHT_REL = 9;
inline constexpr uint32_t SHT_DYNSYM = 11;
inline constexpr uint32_t SHT_GNU_verneed = 0x6ffffffe;
// Section flags.
inline constexpr uint64_t SHF_ALLOC = 0x2;
inline constexpr uint64_t SHF_EXECINSTR = 0x4;

// Segment types.
inline constexpr uint32_t PT_NULL = 0;
inline constexpr uint32_t PT_LOAD = 1;
inline constexpr uint32_t PT_DYNAMIC = 2;
inline constexpr uint32_t PT_INTERP = 3;
inline constexpr uint32_t PT_NOTE = 4;

// Dynamic tags.
inline constexpr int64_t DT_NULL = 0;
inline constexpr int64_t DT_NEEDED = 1;
inline constexpr int64_t DT_PLTRELSZ = 2;
inline constexpr int64_t DT_HASH = 4;
inline constexpr int64_t DT_STRTAB = 5;
inline constexpr int64_t DT_SYMTAB = 6;
inline constexpr int64_t DT_RELA = 7;
inline constexpr int64_t DT_RELASZ = 8;
inline constexpr int64_t DT_RELAENT = 9;
inline constexpr int64_t DT_STRSZ = 10;
inline constexpr int64_t DT_SYMENT = 11;
inline constexpr int64_t DT_REL = 17;
inline constexpr int64_t DT_RELSZ = 18;
inline constexpr int64_t DT_RELENT = 19;
inline constexpr int64_t DT_PLTREL = 20;
inline constexpr int64_t DT_JMPREL = 23;
inline constexpr int64_t DT_GNU_HASH = 0x6ffffef5;

// Symbol types (low nibble of st_info).
inline constexpr uint8_t STT_NOTYPE = 0;
inline constexpr uint8_t STT_OBJECT = 1;
inline constexpr uint8_t STT_FUNC = 2;
inline constexpr uint8_t STT_SECTION = 3;
inline constexpr uint8_t STT_FILE = 4;
inline constexpr uint8_t STT_GNU_IFUNC = 10;
inline constexpr uint16_t SHN_UNDEF = 0;
inline constexpr uint16_t SHN_ABS = 0xfff1;  // an absolute value, not moved with the image

// Object file types.
inline constexpr uint16_t ET_EXEC = 2;
inline constexpr uint16_t ET_DYN = 3;  // shared object or position-independent program

// Machines used by callers.
inline constexpr uint16_t EM_386 = 3;
inline constexpr uint16_t EM_ARM = 40;
inline constexpr uint16_t EM_X86_64 = 62;
inline constexpr uint16_t EM_AARCH64 = 183;

struct ElfHeader {
  bool is_64 = false;
  bool little_endian = true;
  uint8_t osabi = 0;
  uint8_t abi_version = 0;
  uint16_t type = 0;
  uint16_t machine = 0;
  uint32_t version = 0;
  uint64_t entry = 0;
  uint64_t phoff = 0;
  uint64_t shoff = 0;
  uint32_t flags = 0;
  uint16_t ehsize = 0;
  uint16_t phentsize = 0;
  uint32_t phnum = 0;  // after the PN_XNUM extension
  uint16_t shentsize = 0;
  uint32_t shnum = 0;     // after the extension through section 0
  uint32_t shstrndx = 0;  // after the extension through section 0
};

struct ElfSection {
  size_t index = 0;
  std::string_view name;  // empty when nameless or unreadable
  uint32_t name_offset = 0;
  uint32_t type = 0;
  uint64_t flags = 0;
  uint64_t addr = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t link = 0;
  uint32_t info = 0;
  uint64_t addralign = 0;
  uint64_t entsize = 0;
  // File content (empty for SHT_NOBITS or when [offset, offset + size) leaves the file).
  std::span<const uint8_t> content;
  bool is_null() const { return type == SHT_NULL; }
};

struct ElfSegment {
  size_t index = 0;
  uint32_t type = 0;
  uint32_t flags = 0;
  uint64_t offset = 0;
  uint64_t vaddr = 0;
  uint64_t paddr = 0;
  uint64_t filesz = 0;
  uint64_t memsz = 0;
  uint64_t align = 0;
  // File content (filesz bytes), empty when it leaves the file.
  std::span<const uint8_t> content;
};

struct ElfSymbol {
  std::string_view name;
  uint32_t name_offset = 0;
  uint64_t value = 0;
  uint64_t size = 0;
  uint8_t info = 0;
  uint8_t other = 0;
  uint16_t shndx = 0;
  uint8_t type() const { return info & 0xf; }
  uint8_t binding() const { return info >> 4; }
};

struct DynamicEntry {
  int64_t tag = 0;
  uint64_t value = 0;
};

struct ElfRelocation {
  uint64_t offset = 0;
  uint64_t info = 0;
  int64_t addend = 0;  // 0 for REL entries
  uint32_t symbol = 0;
  uint32_t type = 0;
};

// A relocation table located by a section or by the dynamic segment.
class ElfRelocationTable {
 public:
  ElfRelocationTable() = default;
  ElfRelocationTable(std::span<const uint8_t> file, uint64_t offset, uint64_t size, uint64_t entsize, bool is_rela,
                     bool is_64, bool little_endian);
  bool is_rela() const { return is_rela_; }
  uint64_t file_offset() const { return offset_; }
  // floor(size / entry size), capped at MAX_ELF_RELOCATIONS; 0 for an entry size of 0.
  size_t count() const { return count_; }
  // Decodes relocation i; nullopt when its bytes leave the file.
  std::optional<ElfRelocation> get(size_t i) const;

 private:
  std::span<const uint8_t> file_;
  uint64_t offset_ = 0;
  uint64_t entsize_ = 0;
  size_t count_ = 0;
  bool is_rela_ = false;
  bool is_64_ = false;
  bool le_ = true;
};

class ElfFile {
 public:
  // Parses the header, the section and program header tables and the section names.
  // Throws ELFError for a file without the ELF magic, with an unknown class or byte
  // order, or whose header is truncated. Damaged tables give warnings.
  explicit ElfFile(std::span<const uint8_t> data);

  std::span<const uint8_t> data() const { return data_; }
  const ElfHeader& header() const { return hdr_; }
  bool is_64() const { return hdr_.is_64; }
  bool little_endian() const { return hdr_.little_endian; }
  const std::vector<ElfSection>& sections() const { return sections_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }
  const std::vector<std::string>& warnings() const { return warnings_; }
  // The first section with this name.
  const ElfSection* section_by_name(std::string_view name) const;

  // "x86", "x64", "ARM", "AArch64", "MIPS", ... or "<unknown>".
  std::string_view arch_name() const;

  // --- symbols ---
  // Symbols of a SHT_SYMTAB or SHT_DYNSYM section (names from the section its link names),
  // in table order; none for an entry size of 0.
  std::vector<ElfSymbol> symbols(const ElfSection& table) const;

  // --- addresses ---
  // File offset of a virtual address through the PT_LOAD segments (nullopt when no
  // segment's file content covers it); the offset is always inside the file.
  std::optional<uint64_t> vaddr_to_offset(uint64_t vaddr) const;

  // --- dynamic segment ---
  // Entries of a PT_DYNAMIC segment up to the first DT_NULL.
  std::vector<DynamicEntry> dynamic_entries(const ElfSegment& dynamic) const;
  // Whether the segment's dynamic table has a DT_SYMTAB.
  bool has_dynamic_symtab(const ElfSegment& dynamic) const;
  // The dynamic symbols located by DT_SYMTAB/DT_STRTAB, in table order; their count comes
  // from DT_HASH or DT_GNU_HASH, or from the .dynsym section at the table's address when
  // that holds more.
  std::vector<ElfSymbol> dynamic_symbols(const ElfSegment& dynamic) const;
  // The relocation tables located by DT_RELA, DT_REL and DT_JMPREL, in that order.
  std::vector<ElfRelocationTable> dynamic_relocation_tables(const ElfSegment& dynamic) const;
  // The table of a SHT_REL or SHT_RELA section.
  ElfRelocationTable relocation_table(const ElfSection& section) const;

  // Reads an unsigned value of the file's byte order.
  uint64_t read_word(size_t offset, size_t width) const;

 private:
  std::optional<size_t> count_dynamic_symbols(const std::vector<DynamicEntry>& dyn, uint64_t symtab_addr) const;
  std::optional<size_t> count_from_hash(const std::vector<DynamicEntry>& dyn) const;
  std::vector<ElfSymbol> decode_symbols(std::span<const uint8_t> table, uint64_t entsize,
                                        std::span<const uint8_t> strtab, size_t limit) const;
  void warn(std::string text);

  std::span<const uint8_t> data_;
  ELFReader reader_;
  ElfHeader hdr_;
  std::vector<ElfSection> sections_;
  std::vector<ElfSegment> segments_;
  std::vector<std::string> warnings_;
};

}  // namespace velk::formats
