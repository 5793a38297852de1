/*
 * Parses an in-memory ELF image. The constructor checks the identification bytes and decodes the
 * header in the file's class and byte order. It then resolves counts held in section 0 and reads
 * both header tables into segments_ and sections_, giving each entry the span of file bytes it
 * covers. Later queries work from those vectors and hdr_: vaddr_to_offset maps addresses through
 * PT_LOAD segments, and the dynamic-segment methods find their tables from dynamic_entries through
 * it. Symbol tables all decode in decode_symbols, and relocation tables decode one entry per get.
 * Damaged tables add capped warnings instead of throwing.
 */
#include "velk/formats/elf.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace velk::formats {

namespace {

// Fixed sizes of the file header, section header, program header and symbol entry for each class;
// entries are stepped by the header's entsize but only these many bytes of each are decoded.
constexpr size_t EHDR32_SIZE = 52;
constexpr size_t EHDR64_SIZE = 64;
constexpr size_t SHDR32_SIZE = 40;
constexpr size_t SHDR64_SIZE = 64;
constexpr size_t PHDR32_SIZE = 32;
constexpr size_t PHDR64_SIZE = 56;
constexpr size_t SYM32_SIZE = 16;
constexpr size_t SYM64_SIZE = 24;
// Escape values: a header field holding one of these has its real value in section 0's fields.
constexpr uint16_t PN_XNUM = 0xffff;
constexpr uint16_t SHN_XINDEX = 0xffff;
// Warnings past this many are dropped by warn without a note.
constexpr size_t MAX_WARNINGS = 64;

// Maps the header's encoding flag (byte 5 equal to 1 means little endian) to the order passed to
// every multibyte read.
std::endian byte_order(bool little_endian) { return little_endian ? std::endian::little : std::endian::big; }

// The name at `off` in a string table; empty when the offset leaves the table.
std::string_view cstr(std::span<const uint8_t> table, uint64_t off) {
  // Tested before any read so that an offset past the table gives an empty name; cstring_at then
  // limits the name to MAX_ELF_NAME_LENGTH bytes.
  if (off >= table.size()) return {};
  return ELFReader(table).cstring_at(static_cast<size_t>(off), MAX_ELF_NAME_LENGTH);
}

// Offset of entry i of a table at `base` with entries of `entsize` bytes; nullopt when it
// overflows.
std::optional<uint64_t> entry_at(uint64_t base, uint64_t i, uint64_t entsize) {
  // Both the product and the sum are checked: i = 2^62 with entsize 8 overflows the product and
  // gives nullopt, which the header loops treat as a truncated table.
  const auto into = util::checked_mul(i, entsize);
  return into ? util::checked_add(base, *into) : std::nullopt;
}

}  // namespace

// Bounds come from reader_; the byte order is the one the constructor takes from byte 5, so this
// is meaningful only after hdr_.little_endian is set.
uint64_t ElfFile::read_word(size_t offset, size_t width) const {
  return reader_.uint_at(offset, width, byte_order(hdr_.little_endian));
}

// Caps memory for files with thousands of damaged entries.
void ElfFile::warn(std::string text) {
  if (warnings_.size() < MAX_WARNINGS) warnings_.push_back(std::move(text));
}

ElfFile::ElfFile(std::span<const uint8_t> data) : data_(data), reader_(data) {
  // Class (byte 4) and encoding (byte 5) are read before any wider field because they choose every
  // later offset and the byte order of every read.
  if (data.size() < 4 || std::memcmp(data.data(), "\x7f" "ELF", 4) != 0) throw ELFError("missing ELF magic");
  if (data.size() < 6) throw ELFError("ELF header truncated");
  const uint8_t cls = data[4], enc = data[5];
  if (cls != 1 && cls != 2) throw ELFError(fmt::format("invalid ELF class 0x{:02x}", cls));
  if (enc != 1 && enc != 2) throw ELFError(fmt::format("invalid ELF data encoding 0x{:02x}", enc));
  hdr_.is_64 = cls == 2;
  hdr_.little_endian = enc == 1;
  // Only the fixed header size for the class must be present; the ehsize field is read but not
  // compared with it.
  if (data.size() < (hdr_.is_64 ? EHDR64_SIZE : EHDR32_SIZE)) throw ELFError("ELF header truncated");
  hdr_.osabi = data[7];
  hdr_.abi_version = data[8];
  // w reads in the file's byte order at offsets from the start of the file.
  auto w = [&](size_t off, size_t width) { return read_word(off, width); };
  hdr_.type = static_cast<uint16_t>(w(16, 2));
  hdr_.machine = static_cast<uint16_t>(w(18, 2));
  hdr_.version = static_cast<uint32_t>(w(20, 4));
  // The 64-bit layout widens entry, phoff and shoff to 8 bytes, which moves phoff, shoff and flags
  // 4, 8 and 12 bytes later than in the 32-bit layout.
  if (hdr_.is_64) {
    hdr_.entry = w(24, 8);
    hdr_.phoff = w(32, 8);
    hdr_.shoff = w(40, 8);
    hdr_.flags = static_cast<uint32_t>(w(48, 4));
    hdr_.ehsize = static_cast<uint16_t>(w(52, 2));
    hdr_.phentsize = static_cast<uint16_t>(w(54, 2));
    hdr_.phnum = static_cast<uint16_t>(w(56, 2));
    hdr_.shentsize = static_cast<uint16_t>(w(58, 2));
    hdr_.shnum = static_cast<uint16_t>(w(60, 2));
    hdr_.shstrndx = static_cast<uint16_t>(w(62, 2));
  } else {
    hdr_.entry = w(24, 4);
    hdr_.phoff = w(28, 4);
    hdr_.shoff = w(32, 4);
    hdr_.flags = static_cast<uint32_t>(w(36, 4));
    hdr_.ehsize = static_cast<uint16_t>(w(40, 2));
    hdr_.phentsize = static_cast<uint16_t>(w(42, 2));
    hdr_.phnum = static_cast<uint16_t>(w(44, 2));
    hdr_.shentsize = static_cast<uint16_t>(w(46, 2));
    hdr_.shnum = static_cast<uint16_t>(w(48, 2));
    hdr_.shstrndx = static_cast<uint16_t>(w(50, 2));
  }
  // Minimum entry sizes for this class; a header entsize below them disables the matching table
  // below.
  const size_t shsz = hdr_.is_64 ? SHDR64_SIZE : SHDR32_SIZE;
  const size_t phsz = hdr_.is_64 ? PHDR64_SIZE : PHDR32_SIZE;

  // Counts too large for the header fields live in section 0.
  if (hdr_.shoff != 0 && hdr_.shentsize >= shsz && reader_.contains(hdr_.shoff, shsz) &&
      (hdr_.shnum == 0 || hdr_.shstrndx == SHN_XINDEX || hdr_.phnum == PN_XNUM)) {
    // Section 0's sh_size, sh_link and sh_info replace shnum, shstrndx and phnum when those hold
    // 0, SHN_XINDEX or PN_XNUM; this runs only when section 0 lies wholly in the file.
    const size_t s0 = hdr_.shoff;
    const uint64_t size0 = hdr_.is_64 ? w(s0 + 32, 8) : w(s0 + 20, 4);
    const uint32_t link0 = static_cast<uint32_t>(w(s0 + (hdr_.is_64 ? 40 : 24), 4));
    const uint32_t info0 = static_cast<uint32_t>(w(s0 + (hdr_.is_64 ? 44 : 28), 4));
    // sh_size is 64 bits in ELF64, so it is clamped to fit hdr_.shnum; MAX_ELF_SECTIONS cuts it
    // further below.
    if (hdr_.shnum == 0) hdr_.shnum = static_cast<uint32_t>(std::min<uint64_t>(size0, UINT32_MAX));
    if (hdr_.shstrndx == SHN_XINDEX) hdr_.shstrndx = link0;
    if (hdr_.phnum == PN_XNUM) hdr_.phnum = info0;
  }

  // Program headers.
  if (hdr_.phoff != 0 && hdr_.phnum != 0) {
    // The declared count is clamped first, then set to 0 when entries are shorter than the phsz
    // bytes read from each.
    size_t n = hdr_.phnum;
    if (n > MAX_ELF_SEGMENTS) {
      warn(fmt::format("{} program headers declared, only {} read", n, MAX_ELF_SEGMENTS));
      n = MAX_ELF_SEGMENTS;
    }
    if (hdr_.phentsize < phsz) {
      warn(fmt::format("program header entry size {} is too small", hdr_.phentsize));
      n = 0;
    }
    // Reservation is also bounded by what the data could hold: 65,536 declared headers in a
    // 1,024-byte 64-bit file reserve at most 1024 / 56 + 1 = 19 slots.
    segments_.reserve(std::min<size_t>(n, data_.size() / phsz + 1));
    for (size_t i = 0; i < n; ++i) {
      // An entry that overflows or leaves the file ends the loop; entries already pushed stay, so
      // a truncated table yields its readable prefix.
      const auto entry = entry_at(hdr_.phoff, i, hdr_.phentsize);
      if (!entry || !reader_.contains(*entry, phsz)) {
        warn(fmt::format("program header table truncated after {} of {} entries", i, n));
        break;
      }
      const uint64_t at = *entry;
      ElfSegment p;
      // index is the position in the table, kept even though later entries may be missing.
      p.index = i;
      p.type = static_cast<uint32_t>(w(at, 4));
      // The 64-bit entry puts p_flags right after p_type; the 32-bit one has it near the end, so
      // the two branches differ in order, not just width.
      if (hdr_.is_64) {
        p.flags = static_cast<uint32_t>(w(at + 4, 4));
        p.offset = w(at + 8, 8);
        p.vaddr = w(at + 16, 8);
        p.paddr = w(at + 24, 8);
        p.filesz = w(at + 32, 8);
        p.memsz = w(at + 40, 8);
        p.align = w(at + 48, 8);
      } else {
        p.offset = w(at + 4, 4);
        p.vaddr = w(at + 8, 4);
        p.paddr = w(at + 12, 4);
        p.filesz = w(at + 16, 4);
        p.memsz = w(at + 20, 4);
        p.flags = static_cast<uint32_t>(w(at + 24, 4));
        p.align = w(at + 28, 4);
      }
      // content stays empty unless [offset, offset + filesz) is wholly in the file;
      // vaddr_to_offset relies on that to refuse addresses with no file bytes.
      if (reader_.contains(p.offset, p.filesz)) p.content = data_.subspan(p.offset, p.filesz);
      segments_.push_back(p);
    }
  }

  // Section headers.
  if (hdr_.shoff != 0 && hdr_.shnum != 0) {
    // Same clamping as for program headers: the MAX_ELF_SECTIONS cap first, then no entries when
    // shentsize is below shsz.
    size_t n = hdr_.shnum;
    if (n > MAX_ELF_SECTIONS) {
      warn(fmt::format("{} section headers declared, only {} read", n, MAX_ELF_SECTIONS));
      n = MAX_ELF_SECTIONS;
    }
    if (hdr_.shentsize < shsz) {
      warn(fmt::format("section header entry size {} is too small", hdr_.shentsize));
      n = 0;
    }
    sections_.reserve(std::min<size_t>(n, data_.size() / shsz + 1));
    for (size_t i = 0; i < n; ++i) {
      // As for program headers, the first header outside the file ends the table with a warning.
      const auto entry = entry_at(hdr_.shoff, i, hdr_.shentsize);
      if (!entry || !reader_.contains(*entry, shsz)) {
        warn(fmt::format("section header table truncated after {} of {} entries", i, n));
        break;
      }
      const uint64_t at = *entry;
      ElfSection s;
      s.index = i;
      s.name_offset = static_cast<uint32_t>(w(at, 4));
      s.type = static_cast<uint32_t>(w(at + 4, 4));
      if (hdr_.is_64) {
        s.flags = w(at + 8, 8);
        s.addr = w(at + 16, 8);
        s.offset = w(at + 24, 8);
        s.size = w(at + 32, 8);
        s.link = static_cast<uint32_t>(w(at + 40, 4));
        s.info = static_cast<uint32_t>(w(at + 44, 4));
        s.addralign = w(at + 48, 8);
        s.entsize = w(at + 56, 8);
      } else {
        s.flags = w(at + 8, 4);
        s.addr = w(at + 12, 4);
        s.offset = w(at + 16, 4);
        s.size = w(at + 20, 4);
        s.link = static_cast<uint32_t>(w(at + 24, 4));
        s.info = static_cast<uint32_t>(w(at + 28, 4));
        s.addralign = w(at + 32, 4);
        s.entsize = w(at + 36, 4);
      }
      // SHT_NOBITS sections occupy no file bytes, so their offset and size give no content even
      // when that range lies in the file.
      if (s.type != SHT_NOBITS && reader_.contains(s.offset, s.size)) s.content = data_.subspan(s.offset, s.size);
      sections_.push_back(s);
    }
    // Names are resolved only after every header is read because the name table may come after
    // sections it names; an index past what was read leaves all names empty, and index 0 does so
    // without a warning.
    if (hdr_.shstrndx < sections_.size()) {
      const auto names = sections_[hdr_.shstrndx].content;
      for (auto& s : sections_) s.name = cstr(names, s.name_offset);
    } else if (hdr_.shstrndx != 0) {
      warn(fmt::format("section name table index {} is out of range", hdr_.shstrndx));
    }
  }
}

// Linear scan in table order, so with duplicate names the lowest index wins; a nameless section
// matches an empty name.
const ElfSection* ElfFile::section_by_name(std::string_view name) const {
  for (const auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

// Only the listed e_machine values have names; every other value gives "<unknown>".
std::string_view ElfFile::arch_name() const {
  switch (hdr_.machine) {
    case 2: return "SPARC";
    case 3: return "x86";
    case 4: return "Motorola 68000";
    case 8: return "MIPS";
    case 20: return "PowerPC";
    case 21: return "PowerPC64";
    case 22: return "IBM S/390";
    case 40: return "ARM";
    case 42: return "SuperH";
    case 43: return "SPARC64";
    case 50: return "IA-64";
    case 62: return "x64";
    case 183: return "AArch64";
    case 243: return "RISC-V";
    case 258: return "LoongArch";
    default: return "<unknown>";
  }
}

// The count is the least of the entries that fit the table, limit and MAX_ELF_SYMBOLS; a 100-byte
// 64-bit table with entsize 24 gives 4 symbols. Entry i is read at i * entsize and needs need
// bytes; the first that does not fit ends the loop.
std::vector<ElfSymbol> ElfFile::decode_symbols(std::span<const uint8_t> table, uint64_t entsize,
                                               std::span<const uint8_t> strtab, size_t limit) const {
  std::vector<ElfSymbol> out;
  const size_t need = hdr_.is_64 ? SYM64_SIZE : SYM32_SIZE;
  // Guards the division below.
  if (entsize == 0) return out;
  size_t n = std::min<uint64_t>(table.size() / entsize, limit);
  n = std::min(n, MAX_ELF_SYMBOLS);
  out.reserve(n);
  const ELFReader t(table);
  const std::endian order = byte_order(hdr_.little_endian);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t at = uint64_t(i) * entsize;  // below the table's size: no overflow
    if (!t.contains(at, need)) break;
    ElfSymbol s;
    s.name_offset = static_cast<uint32_t>(t.uint_at(at, 4, order));
    // The 64-bit entry puts info, other and shndx before value and size; the 32-bit one puts them
    // after.
    if (hdr_.is_64) {
      s.info = t.u8_at(at + 4);
      s.other = t.u8_at(at + 5);
      s.shndx = static_cast<uint16_t>(t.uint_at(at + 6, 2, order));
      s.value = t.uint_at(at + 8, 8, order);
      s.size = t.uint_at(at + 16, 8, order);
    } else {
      s.value = t.uint_at(at + 4, 4, order);
      s.size = t.uint_at(at + 8, 4, order);
      s.info = t.u8_at(at + 12);
      s.other = t.u8_at(at + 13);
      s.shndx = static_cast<uint16_t>(t.uint_at(at + 14, 2, order));
    }
    // A short or empty strtab leaves the name empty without dropping the symbol.
    s.name = cstr(strtab, s.name_offset);
    out.push_back(s);
  }
  return out;
}

// The string table is the section named by link; a link past the section list gives nameless
// symbols. A limit of SIZE_MAX leaves the count to the table's size and MAX_ELF_SYMBOLS.
std::vector<ElfSymbol> ElfFile::symbols(const ElfSection& table) const {
  std::span<const uint8_t> strtab;
  if (table.link < sections_.size()) strtab = sections_[table.link].content;
  return decode_symbols(table.content, table.entsize, strtab, SIZE_MAX);
}

// The first matching PT_LOAD in program-header order wins when segments overlap. A segment with
// vaddr 0x400000, offset 0x1000 and 0x2000 content bytes maps 0x400010 to 0x1010; 0x402000 is
// outside because the range is half-open.
std::optional<uint64_t> ElfFile::vaddr_to_offset(uint64_t vaddr) const {
  for (const auto& p : segments_) {
    if (p.type != PT_LOAD) continue;
    // Only bytes the file really holds: a segment whose content leaves the file maps none.
    if (vaddr >= p.vaddr && vaddr - p.vaddr < p.content.size()) return p.offset + (vaddr - p.vaddr);
  }
  return std::nullopt;
}

// Entries are pairs of class-width words; the loop stops at a pair that does not fit, at DT_NULL,
// which is not stored, or after MAX_DYNAMIC_ENTRIES entries.
std::vector<DynamicEntry> ElfFile::dynamic_entries(const ElfSegment& dynamic) const {
  std::vector<DynamicEntry> out;
  const size_t width = hdr_.is_64 ? 8 : 4;
  const ELFReader c(dynamic.content);
  const std::endian order = byte_order(hdr_.little_endian);
  for (size_t at = 0; c.contains(at, 2 * width); at += 2 * width) {
    if (out.size() >= MAX_DYNAMIC_ENTRIES) break;
    DynamicEntry e;
    const uint64_t raw = c.uint_at(at, width, order);
    // In a 32-bit file the tag is sign-extended, so a tag word 0xffffffff becomes -1, not
    // 4294967295.
    e.tag = hdr_.is_64 ? static_cast<int64_t>(raw) : static_cast<int64_t>(static_cast<int32_t>(raw));
    e.value = c.uint_at(at + width, width, order);
    if (e.tag == DT_NULL) break;
    out.push_back(e);
  }
  return out;
}

namespace {
// The first occurrence wins when a tag repeats; an absent tag gives nullopt.
std::optional<uint64_t> first_tag(const std::vector<DynamicEntry>& dyn, int64_t tag) {
  for (const auto& e : dyn)
    if (e.tag == tag) return e.value;
  return std::nullopt;
}
}  // namespace

// Decodes the whole dynamic table just to test for DT_SYMTAB.
bool ElfFile::has_dynamic_symtab(const ElfSegment& dynamic) const {
  return first_tag(dynamic_entries(dynamic), DT_SYMTAB).has_value();
}

std::optional<size_t> ElfFile::count_dynamic_symbols(const std::vector<DynamicEntry>& dyn, uint64_t symtab_addr) const {
  // The hash tables give the count without section headers; but a GNU hash table only
  // covers the symbols from symoffset on, and with no hashed symbol at all it can only say
  // symoffset, which linkers set low. A .dynsym section at the same address that holds
  // more entries is trusted then.
  const auto from_hash = count_from_hash(dyn);
  // Only the first SHT_DYNSYM at the same address with a nonzero entsize is used; the entsize
  // check guards the division.
  std::optional<size_t> from_section;
  for (const auto& s : sections_)
    if (s.type == SHT_DYNSYM && s.addr == symtab_addr && s.entsize) {
      from_section = s.size / s.entsize;
      break;
    }
  // With both counts the larger wins: a hash count of 3 and a section of 40 entries give 40.
  if (from_hash && from_section) return std::max(*from_hash, *from_section);
  return from_hash ? from_hash : from_section;
}

// DT_HASH is tried first: its second word, nchain, is the symbol count. A DT_HASH that is absent
// or unmapped falls through to DT_GNU_HASH, whose header is nbuckets, symoffset, the bloom word
// count and a shift word. The bloom words of class width, the buckets and then the chains indexed
// from symoffset follow.
std::optional<size_t> ElfFile::count_from_hash(const std::vector<DynamicEntry>& dyn) const {
  if (auto hash = first_tag(dyn, DT_HASH)) {
    if (auto off = vaddr_to_offset(*hash); off && reader_.contains(*off, 8)) return read_word(*off + 4, 4);
  }
  if (auto gnu = first_tag(dyn, DT_GNU_HASH)) {
    auto off = vaddr_to_offset(*gnu);
    if (off && reader_.contains(*off, 16)) {
      const uint64_t nbuckets = read_word(*off, 4);
      const uint64_t symoffset = read_word(*off + 4, 4);
      const uint64_t bloom = read_word(*off + 8, 4);
      const uint64_t buckets_at = *off + 16 + bloom * (hdr_.is_64 ? 8 : 4);
      // The whole bucket array must lie in the file; nbuckets is a 32-bit value, so nbuckets * 4
      // cannot overflow 64 bits.
      if (reader_.contains(buckets_at, nbuckets * 4)) {
        uint64_t last = 0;
        // The highest bucket value starts the last chain, whose end marker falls on the highest
        // hashed symbol.
        for (uint64_t b = 0; b < nbuckets; ++b) last = std::max(last, read_word(buckets_at + b * 4, 4));
        // No bucket at or above symoffset means no hashed symbol, so the count is symoffset
        // itself.
        if (last < symoffset) return symoffset;
        const uint64_t chains_at = buckets_at + nbuckets * 4;
        // Walk the last chain to its end marker (low bit set), bounded by the cap.
        for (uint64_t idx = last; idx - last < MAX_ELF_SYMBOLS; ++idx) {
          // Chain entry idx sits (idx - symoffset) * 4 bytes past chains_at: with symoffset 5 and
          // last 9, the word 16 bytes in is read, and an end marker there gives a count of 10.
          const uint64_t at = chains_at + (idx - symoffset) * 4;
          if (!reader_.contains(at, 4)) return std::nullopt;
          if (read_word(at, 4) & 1) return idx + 1;
        }
        // A chain of MAX_ELF_SYMBOLS entries without an end marker gives no count.
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// Without DT_SYMTAB, without a PT_LOAD covering its address, or without a count from either
// source, the result is empty.
std::vector<ElfSymbol> ElfFile::dynamic_symbols(const ElfSegment& dynamic) const {
  const auto dyn = dynamic_entries(dynamic);
  const auto symtab = first_tag(dyn, DT_SYMTAB);
  if (!symtab) return {};
  const auto sym_off = vaddr_to_offset(*symtab);
  if (!sym_off) return {};
  std::span<const uint8_t> strtab;
  if (auto str = first_tag(dyn, DT_STRTAB)) {
    // The string table runs for DT_STRSZ bytes, or to the end of the file when there is no
    // DT_STRSZ, and never past the file; an unmapped DT_STRTAB leaves every name empty.
    if (auto off = vaddr_to_offset(*str); off && *off < data_.size()) {
      const uint64_t size = std::min<uint64_t>(first_tag(dyn, DT_STRSZ).value_or(data_.size() - *off), data_.size() - *off);
      strtab = data_.subspan(*off, size);
    }
  }
  // Without DT_SYMENT the class's symbol size is used.
  const uint64_t entsize = first_tag(dyn, DT_SYMENT).value_or(hdr_.is_64 ? SYM64_SIZE : SYM32_SIZE);
  const auto count = count_dynamic_symbols(dyn, *symtab);
  // An entsize larger than the file could hold no entry.
  if (!count || entsize == 0 || entsize > data_.size()) return {};
  // The count is bounded by what the file could hold before multiplying, so the product cannot
  // overflow; the table is then cut at the file's end, which sym_off lies before.
  const uint64_t bytes = std::min<uint64_t>(*count, data_.size() / entsize + 1) * entsize;
  const auto table = data_.subspan(*sym_off, std::min<uint64_t>(bytes, data_.size() - *sym_off));
  // Passing *count as limit keeps decoding to the counted entries even when the span holds more
  // bytes.
  return decode_symbols(table, entsize, strtab, *count);
}

// Each table needs its address tag, its size tag and a mapped address; a table missing any of
// these is skipped without a warning.
std::vector<ElfRelocationTable> ElfFile::dynamic_relocation_tables(const ElfSegment& dynamic) const {
  std::vector<ElfRelocationTable> out;
  const auto dyn = dynamic_entries(dynamic);
  auto add = [&](std::optional<uint64_t> addr, std::optional<uint64_t> size, uint64_t entsize, bool rela) {
    if (!addr || !size) return;
    auto off = vaddr_to_offset(*addr);
    if (!off) return;
    // The table keeps the whole file and an offset, so bounds are checked entry by entry in get,
    // not here.
    out.emplace_back(data_, *off, *size, entsize, rela, hdr_.is_64, hdr_.little_endian);
  };
  const uint64_t rel_default = hdr_.is_64 ? 16 : 8, rela_default = hdr_.is_64 ? 24 : 12;
  add(first_tag(dyn, DT_RELA), first_tag(dyn, DT_RELASZ), first_tag(dyn, DT_RELAENT).value_or(rela_default), true);
  add(first_tag(dyn, DT_REL), first_tag(dyn, DT_RELSZ), first_tag(dyn, DT_RELENT).value_or(rel_default), false);
  // Without DT_PLTREL, RELA is assumed, and any value other than DT_RELA means REL; the PLT
  // table's entry size is always the class default for that kind.
  const bool plt_rela = first_tag(dyn, DT_PLTREL).value_or(DT_RELA) == uint64_t(DT_RELA);
  add(first_tag(dyn, DT_JMPREL), first_tag(dyn, DT_PLTRELSZ), plt_rela ? rela_default : rel_default, plt_rela);
  return out;
}

// The section's offset and size are used as stored; entries outside the file fail later in get.
ElfRelocationTable ElfFile::relocation_table(const ElfSection& section) const {
  return ElfRelocationTable(data_, section.offset, section.size, section.entsize, section.type == SHT_RELA,
                            hdr_.is_64, hdr_.little_endian);
}

ElfRelocationTable::ElfRelocationTable(std::span<const uint8_t> file, uint64_t offset, uint64_t size, uint64_t entsize,
                                       bool is_rela, bool is_64, bool little_endian)
    : file_(file), offset_(offset), entsize_(entsize), is_rela_(is_rela), is_64_(is_64), le_(little_endian) {
  count_ = entsize ? static_cast<size_t>(std::min<uint64_t>(size / entsize, MAX_ELF_RELOCATIONS)) : 0;
}

// Entries are entsize apart, but only two or three class-width words are read from each, so bytes
// past them are skipped.
std::optional<ElfRelocation> ElfRelocationTable::get(size_t i) const {
  if (i >= count_) return std::nullopt;
  const size_t width = is_64_ ? 8 : 4;
  const size_t need = width * (is_rela_ ? 3 : 2);
  const uint64_t at = offset_ + uint64_t(i) * entsize_;
  const ELFReader f(file_);
  // at < offset_ catches wrap-around of offset_ + i * entsize.
  if (at < offset_ || !f.contains(at, need)) return std::nullopt;
  const std::endian order = byte_order(le_);
  ElfRelocation r;
  r.offset = f.uint_at(at, width, order);
  r.info = f.uint_at(at + width, width, order);
  if (is_rela_) {
    const uint64_t a = f.uint_at(at + 2 * width, width, order);
    // A 32-bit addend is sign-extended, so 0xfffffffc reads as -4.
    r.addend = is_64_ ? static_cast<int64_t>(a) : static_cast<int64_t>(static_cast<int32_t>(a));
  }
  // The 64-bit r_info splits into high and low 32 bits; the 32-bit one into the high 24 bits and
  // low 8, so 32-bit info 0x00000507 gives symbol 5 and type 7.
  if (is_64_) {
    r.symbol = static_cast<uint32_t>(r.info >> 32);
    r.type = static_cast<uint32_t>(r.info & 0xffffffff);
  } else {
    r.symbol = static_cast<uint32_t>(r.info >> 8);
    r.type = static_cast<uint32_t>(r.info & 0xff);
  }
  return r;
}

}  // namespace velk::formats
