/*
 * Parses an ELF image held in a byte span and guesses its operating system and architecture name.
 * ELF's constructor reads the identification bytes and file header, then decodes the program and
 * section header tables. It keeps every decoded header but flags those whose content lies outside
 * the file, and the accessors hand out only flagged-good ones. Readers for dynamic entries, string
 * tables, version needs, symbols and notes build on those accessors. Eleven guess functions each
 * inspect one kind of evidence and return an OS or nothing. detect_elf_os runs them all, catching
 * each one's exceptions, and takes the first answer in a fixed precedence, while detect_elf_arch
 * maps the machine field to a name.
 */
#include "velk/features/extractors/elf.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>

#include <fmt/format.h>

#include "velk/log.h"

namespace velk::features::extractors::elf {

namespace {

// Looks the logger up on the first call and keeps the reference in a function-local static for
// every later message from this file.
log::Logger& logger() {
  static log::Logger& l = log::get_logger("velk.features.extractors.elf");
  return l;
}

// Views the bytes as characters without copying, so the view is valid only while the span's
// storage lives.
std::string_view as_text(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// An empty needle counts as found, and a needle longer than the text is rejected before memmem is
// called.
bool contains(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (hay.size() < needle.size()) return false;
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// Returns the byte offset of the first match, or npos when the needle does not occur.
size_t find(std::string_view hay, std::string_view needle) {
  const void* p = ::memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

// Strict UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // The lead byte picks the sequence length and keeps its payload bits. A stray continuation
    // byte (10xxxxxx) or a byte of 0xf8 or more in lead position fails at once.
    if ((c & 0xe0) == 0xc0) len = 2, cp = c & 0x1f;
    else if ((c & 0xf0) == 0xe0) len = 3, cp = c & 0x0f;
    else if ((c & 0xf8) == 0xf0) len = 4, cp = c & 0x07;
    else return false;
    // A sequence cut short by the end of the text fails instead of reading past it.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3f);
    }
    // Each length has a smallest code point it may carry; C0 80 decodes to 0 with length 2 and is
    // refused as overlong.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    // F4 90 80 80 decodes to 0x110000 and fails the upper bound, and ED A0 80 decodes to 0xD800
    // and fails as a surrogate.
    if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// Throws CorruptElfFile naming `what` when the text is not strict UTF-8; otherwise it returns an
// owned copy.
std::string decode_utf8(std::string_view s, const char* what) {
  if (!valid_utf8(s)) throw CorruptElfFile(fmt::format("{} is not valid UTF-8", what));
  return std::string(s);
}

// Gives the text up to the first NUL, or the whole view when there is none.
std::string_view until_nul(std::string_view s) {
  auto nul = s.find('\0');
  return nul == std::string_view::npos ? s : s.substr(0, nul);
}

// Renders a guess for the debug log, with "None" standing for no answer.
std::string_view or_none(std::optional<OS> os) { return os ? to_string(*os) : std::string_view("None"); }

}  // namespace

// These are the strings detect_elf_os returns; DRAGONFLYBSD and ZOS come out with a space and a
// slash.
std::string_view to_string(OS os) {
  switch (os) {
    case OS::HPUX: return "hpux";
    case OS::NETBSD: return "netbsd";
    case OS::LINUX: return "linux";
    case OS::HURD: return "hurd";
    case OS::_86OPEN: return "86open";
    case OS::SOLARIS: return "solaris";
    case OS::AIX: return "aix";
    case OS::IRIX: return "irix";
    case OS::FREEBSD: return "freebsd";
    case OS::TRU64: return "tru64";
    case OS::MODESTO: return "modesto";
    case OS::OPENBSD: return "openbsd";
    case OS::OPENVMS: return "openvms";
    case OS::NSK: return "nsk";
    case OS::AROS: return "aros";
    case OS::FENIXOS: return "fenixos";
    case OS::CLOUD: return "cloud";
    case OS::SYLLABLE: return "syllable";
    case OS::NACL: return "nacl";
    case OS::ANDROID: return "android";
    case OS::DRAGONFLYBSD: return "dragonfly BSD";
    case OS::ILLUMOS: return "illumos";
    case OS::ZOS: return "z/os";
    case OS::UNIX: return "unix";
  }
  // Reached only for a value outside the enumerators listed above.
  return "unknown";
}

// Maps the header's OS/ABI byte. Values 1 to 17 index the table one below, so 3 gives table[2],
// LINUX; 0 and anything above 17 give no OS.
std::optional<OS> osabi_os(uint8_t osabi) {
  static constexpr std::array<OS, 17> table = {OS::HPUX,    OS::NETBSD,  OS::LINUX,   OS::HURD,    OS::_86OPEN, OS::SOLARIS,
                                               OS::AIX,     OS::IRIX,    OS::FREEBSD, OS::TRU64,   OS::MODESTO, OS::OPENBSD,
                                               OS::OPENVMS, OS::NSK,     OS::AROS,    OS::FENIXOS, OS::CLOUD};
  if (osabi >= 1 && osabi <= table.size()) return table[osabi - 1];
  return std::nullopt;
}

std::optional<OS> gnu_abi_tag_os(uint32_t os_word) {
  static constexpr std::array<OS, 7> table = {OS::LINUX, OS::HURD, OS::SOLARIS, OS::FREEBSD, OS::NETBSD, OS::SYLLABLE, OS::NACL};
  // Word 0 gives LINUX and 6 gives NACL; 7 and above give no OS.
  if (os_word < table.size()) return table[os_word];
  return std::nullopt;
}

// Codes not listed give no name, which detect_elf_arch reports as "unknown".
std::optional<std::string_view> machine_name(uint16_t m) {
  switch (m) {
    case 1: return "M32";
    case 2: return "SPARC";
    case 3: return "i386";
    case 4: return "68K";
    case 5: return "88K";
    case 6: return "486";
    case 7: return "860";
    case 8: return "MIPS";
    case 9: return "S370";
    case 10: return "MIPS_RS3_LE";
    case 11: return "RS6000";
    case 15: return "PA_RISC";
    case 16: return "nCUBE";
    case 17: return "VPP500";
    case 18: return "SPARC32PLUS";
    case 19: return "960";
    case 20: return "PPC";
    case 21: return "PPC64";
    case 22: return "S390";
    case 23: return "SPU";
    case 36: return "V800";
    case 37: return "FR20";
    case 38: return "RH32";
    case 39: return "RCE";
    case 40: return "ARM";
    case 41: return "ALPHA";
    case 42: return "SH";
    case 43: return "SPARCV9";
    case 44: return "TRICORE";
    case 45: return "ARC";
    case 46: return "H8_300";
    case 47: return "H8_300H";
    case 48: return "H8S";
    case 49: return "H8_500";
    case 50: return "IA_64";
    case 51: return "MIPS_X";
    case 52: return "COLDFIRE";
    case 53: return "68HC12";
    case 54: return "MMA";
    case 55: return "PCP";
    case 56: return "NCPU";
    case 57: return "NDR1";
    case 58: return "STARCORE";
    case 59: return "ME16";
    case 60: return "ST100";
    case 61: return "TINYJ";
    case 62: return "amd64";
    case 63: return "PDSP";
    case 64: return "PDP10";
    case 65: return "PDP11";
    case 66: return "FX66";
    case 67: return "ST9PLUS";
    case 68: return "ST7";
    case 69: return "68HC16";
    case 70: return "68HC11";
    case 71: return "68HC08";
    case 72: return "68HC05";
    case 73: return "SVX";
    case 74: return "ST19";
    case 75: return "VAX";
    case 76: return "CRIS";
    case 77: return "JAVELIN";
    case 78: return "FIREPATH";
    case 79: return "ZSP";
    case 80: return "MMIX";
    case 81: return "HUANY";
    case 82: return "PRISM";
    case 83: return "AVR";
    case 84: return "FR30";
    case 85: return "D10V";
    case 86: return "D30V";
    case 87: return "V850";
    case 88: return "M32R";
    case 89: return "MN10300";
    case 90: return "MN10200";
    case 91: return "PJ";
    case 92: return "OPENRISC";
    case 93: return "ARC_A5";
    case 94: return "XTENSA";
    case 95: return "VIDEOCORE";
    case 96: return "TMM_GPP";
    case 97: return "NS32K";
    case 98: return "TPC";
    case 99: return "SNP1K";
    case 100: return "ST200";
    case 183: return "aarch64";
    case 243: return "riscv";
    default: return std::nullopt;
  }
}

// ---------------------------------------------------------------------------------------
// The reader

uint64_t ELF::word(std::span<const uint8_t> buf, size_t offset, size_t width) const {
  // Decodes one field of `width` bytes at `offset` in the byte order the constructor chose. Any
  // width other than 1, 2 or 4 reads eight bytes.
  Reader r(buf);
  switch (width) {
    case 1: return r.u8_at(offset);
    case 2: return little_endian_ ? r.le_at<uint16_t>(offset) : r.be_at<uint16_t>(offset);
    case 4: return little_endian_ ? r.le_at<uint32_t>(offset) : r.be_at<uint32_t>(offset);
    default: return little_endian_ ? r.le_at<uint64_t>(offset) : r.be_at<uint64_t>(offset);
  }
}

// Reads the fixed header from at most the first 64 bytes, then the two header tables. A bad magic,
// class or data byte throws CorruptElfFile, while tables that do not fit the file are logged and
// left empty.
ELF::ELF(std::span<const uint8_t> data) : data_(data) {
  const auto head = data.first(std::min<size_t>(data.size(), 64));
  if (head.size() < 4 || std::memcmp(head.data(), "\x7f" "ELF", 4) != 0) throw CorruptElfFile("missing magic header");
  // A missing byte reads as 0, which fails the class check the same way an out-of-range value
  // does.
  const uint8_t ei_class = head.size() > 4 ? head[4] : 0;
  if (ei_class == 1) bitness_ = 32;
  else if (ei_class == 2) bitness_ = 64;
  else throw CorruptElfFile(fmt::format("invalid ei_class: 0x{:02x}", ei_class));
  const uint8_t ei_data = head.size() > 5 ? head[5] : 0;
  if (ei_data == 1) little_endian_ = true;
  else if (ei_data == 2) little_endian_ = false;
  else throw CorruptElfFile(fmt::format("not an ELF file: invalid ei_data: 0x{:02x}", ei_data));
  // Keeps the raw byte; a missing byte reads as 0.
  osabi_ = head.size() > 7 ? head[7] : 0;
  // This must come after little_endian_ is set, because word() reads in that byte order.
  machine_ = static_cast<uint16_t>(word(head, 18, 2));

  uint64_t phoff, shoff;
  uint16_t phentsize, phnum, shentsize, shnum;
  // The field offsets differ because the 64-bit header widens the entry point and both table
  // offsets to eight bytes, which shifts every field after them.
  if (bitness_ == 32) {
    phoff = word(head, 28, 4);
    shoff = word(head, 32, 4);
    phentsize = static_cast<uint16_t>(word(head, 42, 2));
    phnum = static_cast<uint16_t>(word(head, 44, 2));
    shentsize = static_cast<uint16_t>(word(head, 46, 2));
    shnum = static_cast<uint16_t>(word(head, 48, 2));
    shstrndx_ = static_cast<uint16_t>(word(head, 50, 2));
  } else {
    phoff = word(head, 32, 8);
    shoff = word(head, 40, 8);
    phentsize = static_cast<uint16_t>(word(head, 54, 2));
    phnum = static_cast<uint16_t>(word(head, 56, 2));
    shentsize = static_cast<uint16_t>(word(head, 58, 2));
    shnum = static_cast<uint16_t>(word(head, 60, 2));
    shstrndx_ = static_cast<uint16_t>(word(head, 62, 2));
  }
  const Reader file(data_);
  // The width is 4 for 32-bit files and 8 for 64-bit ones; the address-sized section-header fields
  // use it.
  const size_t width = bitness_ / 8;

  // Both counts are 16-bit fields, so neither table has more than 65535 entries.
  if (phnum) {
    // Computed in 64 bits so that 65535 entries of 65535 bytes each cannot overflow the product.
    const uint64_t table_size = uint64_t(phnum) * phentsize;
    // Smallest entry size that holds every field read below; a smaller declared phentsize refuses
    // the whole table.
    const size_t entry = bitness_ == 32 ? 32 : 56;
    if (!file.contains(phoff, table_size) || phentsize < entry) {
      VELK_WARNING(logger(), "failed to read program headers");
      // Records that the file declared program headers that could not be read; phdrs_ stays empty.
      phdr_table_cut_ = true;
    } else {
      const auto table = data_.subspan(phoff, table_size);
      phdrs_.reserve(phnum);
      for (size_t i = 0; i < phnum; ++i) {
        // Entries are stepped by the declared phentsize rather than the minimum size, so padding
        // at the end of each entry is skipped.
        const size_t at = i * phentsize;
        Phdr p;
        p.type = static_cast<uint32_t>(word(table, at, 4));
        if (bitness_ == 32) {
          p.offset = word(table, at + 4, 4);
          p.vaddr = word(table, at + 8, 4);
          p.paddr = word(table, at + 12, 4);
          p.filesz = word(table, at + 16, 4);
          p.memsz = word(table, at + 20, 4);
          p.flags = static_cast<uint32_t>(word(table, at + 24, 4));
        } else {
          // In 64-bit entries the flags follow the type directly, while in 32-bit entries they
          // come last.
          p.flags = static_cast<uint32_t>(word(table, at + 4, 4));
          p.offset = word(table, at + 8, 8);
          p.vaddr = word(table, at + 16, 8);
          p.paddr = word(table, at + 24, 8);
          p.filesz = word(table, at + 32, 8);
          p.memsz = word(table, at + 40, 8);
        }
        // A header whose content lies outside the file is still stored, with an empty buf and a
        // false flag. This keeps the indices in step with the file's table.
        const bool ok = file.contains(p.offset, p.filesz);
        if (ok) p.buf = data_.subspan(p.offset, p.filesz);
        else VELK_DEBUG(logger(), "failed to read program header content");
        // phdrs_ and phdr_ok_ grow together and keep equal length, which program_headers() relies
        // on when it indexes both.
        phdrs_.push_back(p);
        phdr_ok_.push_back(ok);
      }
    }
  }
  if (shnum) {
    const uint64_t table_size = uint64_t(shnum) * shentsize;
    // Minimum sizes for 32- and 64-bit section headers; as with program headers, anything smaller
    // refuses the whole table.
    const size_t entry = bitness_ == 32 ? 40 : 64;
    if (!file.contains(shoff, table_size) || shentsize < entry) {
      VELK_WARNING(logger(), "failed to read section headers");
    } else {
      const auto table = data_.subspan(shoff, table_size);
      shdrs_.reserve(shnum);
      for (size_t i = 0; i < shnum; ++i) {
        const size_t at = i * shentsize;
        Shdr s;
        s.name = static_cast<uint32_t>(word(table, at, 4));
        s.type = static_cast<uint32_t>(word(table, at + 4, 4));
        // Flags, address, offset and size are address-sized. With width 8 they sit at +8, +16, +24
        // and +32.
        s.flags = word(table, at + 8, width);
        s.addr = word(table, at + 8 + width, width);
        s.offset = word(table, at + 8 + 2 * width, width);
        s.size = word(table, at + 8 + 3 * width, width);
        s.link = static_cast<uint32_t>(word(table, at + 8 + 4 * width, 4));
        // Skips link and info (4 bytes each) and the address-sized alignment field, so for width 8
        // entsize sits at 8+32+8+8 = 56.
        s.entsize = word(table, at + 8 + 4 * width + 8 + width, width);
        // A section with unreadable content keeps its slot but is flagged bad, so link fields and
        // shstrndx_ still index the right entry.
        const bool ok = file.contains(s.offset, s.size);
        if (ok) s.buf = data_.subspan(s.offset, s.size);
        else VELK_DEBUG(logger(), "failed to read section header content");
        shdrs_.push_back(s);
        shdr_ok_.push_back(ok);
      }
    }
  }
}

// Copies only headers whose content was readable, so positions in the result can differ from the
// file's own table.
std::vector<Phdr> ELF::program_headers() const {
  std::vector<Phdr> out;
  out.reserve(phdrs_.size());
  for (size_t i = 0; i < phdrs_.size(); ++i)
    if (phdr_ok_[i]) out.push_back(phdrs_[i]);
  return out;
}

std::vector<Shdr> ELF::section_headers() const {
  std::vector<Shdr> out;
  out.reserve(shdrs_.size());
  for (size_t i = 0; i < shdrs_.size(); ++i)
    if (shdr_ok_[i]) out.push_back(shdrs_[i]);
  return out;
}

// The index counts in the file's own table. The result is null when the index is past the end or
// the section's content was unreadable.
const Shdr* ELF::section_at(size_t index) const {
  if (index >= shdrs_.size() || !shdr_ok_[index]) return nullptr;
  return &shdrs_[index];
}

std::optional<Shdr> ELF::shstrtab() const {
  if (const Shdr* s = section_at(shstrndx_)) return *s;
  return std::nullopt;
}

// Gives an empty view when the name table is missing or the offset is past its end. A name with no
// terminating NUL runs to the end of the table.
std::string_view ELF::section_name(const Shdr& shdr) const {
  const Shdr* names = section_at(shstrndx_);
  if (!names || shdr.name >= names->buf.size()) return {};
  return until_nul(as_text(names->buf.subspan(shdr.name)));
}

// Uses the first readable program header of type 3 (the interpreter path, per the error text).
// Throws CorruptElfFile when that text is not valid UTF-8.
std::optional<std::string> ELF::linker() const {
  for (const auto& p : program_headers())
    if (p.type == 3) return decode_utf8(until_nul(as_text(p.buf)), "interpreter path");
  return std::nullopt;
}

// Maps each needed file name to the version names asked of it. Entries naming the same file merge
// into one set, and a string offset past its table gives an empty name.
std::map<std::string, std::set<std::string>> ELF::versions_needed() const {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& s : section_headers()) {
    if (s.type != 0x6ffffffe) continue;
    // The section's link field names its string table; a missing or unreadable one throws instead
    // of yielding nameless entries.
    const Shdr* strings = section_at(s.link);
    if (!strings) throw CorruptElfFile("version needs: string table section is missing");
    auto str = [&](uint64_t off) -> std::string {
      if (off >= strings->buf.size()) return {};
      return std::string(until_nul(as_text(strings->buf.subspan(off))));
    };
    // `at` is the current entry's offset in the section. `names` counts version names across all
    // entries, so MAX_VERNAUX_ENTRIES bounds the whole section.
    uint64_t at = 0;
    size_t names = 0;
    // The entry count is capped by MAX_VERNEED_ENTRIES, so a chain of next offsets that loops back
    // on itself still ends.
    for (size_t entries = 0; entries < MAX_VERNEED_ENTRIES; ++entries) {
      if (at > s.buf.size()) throw CorruptElfFile("version needs: entry past the section");
      const uint64_t vn_version = word(s.buf, at, 2);
      // A version other than 1 ends the walk without error and keeps what was already read.
      if (vn_version != 1) break;
      const uint64_t vn_cnt = word(s.buf, at + 2, 2);
      const uint64_t vn_file = word(s.buf, at + 4, 4);
      const uint64_t vn_aux = word(s.buf, at + 8, 4);
      const uint64_t vn_next = word(s.buf, at + 12, 4);
      auto& versions = out[str(vn_file)];
      // vn_aux is relative to the entry, and each vna_next is relative to its own name record.
      // With vn_aux 16 and vna_next 16, names are read 16 and 32 bytes past the entry.
      uint64_t aux = at + vn_aux;
      for (uint64_t k = 0; k < vn_cnt; ++k) {
        if (++names > MAX_VERNAUX_ENTRIES) throw CorruptElfFile("version needs: too many version names");
        if (aux > s.buf.size()) throw CorruptElfFile("version needs: auxiliary entry past the section");
        // The name offset and the next link sit at +8 and +12 of each name record.
        const uint64_t vna_name = word(s.buf, aux + 8, 4);
        const uint64_t vna_next = word(s.buf, aux + 12, 4);
        versions.insert(str(vna_name));
        aux += vna_next;
      }
      // A next offset of 0 marks the last entry; otherwise it is added to the current entry's
      // offset.
      if (vn_next == 0) break;
      at += vn_next;
    }
    break;  // only the first version-needs section
  }
  return out;
}

// Collects (tag, value) pairs from every readable program header of type 2; each pair is two words
// of the file's word size.
std::vector<std::pair<uint64_t, uint64_t>> ELF::dynamic_entries() const {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  const size_t width = bitness_ / 8;
  for (const auto& p : program_headers()) {
    if (p.type != 2) continue;
    // Only whole pairs are read: with 8-byte words a 40-byte buffer yields pairs at 0 and 16, and
    // the last 8 bytes are ignored.
    for (size_t at = 0; at + 2 * width <= p.buf.size(); at += 2 * width) {
      // The total over all segments is capped at MAX_DYNAMIC_ENTRIES, and reaching the cap returns
      // at once.
      if (out.size() >= MAX_DYNAMIC_ENTRIES) return out;
      const uint64_t tag = word(p.buf, at, width);
      // A tag of 0 ends the current segment's list, but later segments of the same type are still
      // read.
      if (tag == 0) break;
      out.emplace_back(tag, word(p.buf, at + width, width));
    }
  }
  return out;
}

// Tag 5 gives the string table's address and tag 10 its size, and the first of each wins. The
// address is then turned into a file offset through a section that covers it.
std::optional<std::span<const uint8_t>> ELF::strtab() const {
  std::optional<uint64_t> addr, size;
  for (const auto& [tag, value] : dynamic_entries()) {
    if (tag == 5 && !addr) addr = value;
    if (tag == 10 && !size) size = value;
  }
  if (!addr || !size) return std::nullopt;
  for (const auto& s : section_headers()) {
    // Sections at address 0 are passed over, and the address must fall inside [addr, addr + size).
    if (s.addr == 0 || *addr < s.addr || *addr - s.addr >= s.size) continue;
    // For a section at address 0x400 and file offset 0x100, address 0x410 becomes offset 0x110.
    const uint64_t off = s.offset + (*addr - s.addr);
    // The first covering section decides: if the table does not fit in the file, no later section
    // is tried.
    if (!Reader(data_).contains(off, *size)) return std::nullopt;
    return data_.subspan(off, *size);
  }
  return std::nullopt;
}

std::vector<std::string> ELF::needed() const {
  std::vector<std::string> out;
  // Without a dynamic string table the list is empty.
  const auto table = strtab();
  if (!table) return out;
  for (const auto& [tag, value] : dynamic_entries()) {
    if (tag != 1) continue;
    // Each tag-1 value is an offset into the string table. An offset past its end gives an empty
    // name, which passes the check below and is still added.
    const std::string_view name = value < table->size() ? until_nul(as_text(table->subspan(value))) : std::string_view{};
    // A name that is not valid UTF-8 is logged and skipped, and the rest of the list is still
    // read.
    if (!valid_utf8(name)) {
      VELK_WARNING(logger(), "failed to read DT_NEEDED entry: {}", "name is not valid UTF-8");
      continue;
    }
    out.emplace_back(name);
  }
  return out;
}

// Returns the first readable section of type 2 together with the section its link names. Throws if
// that linked section is missing or unreadable.
std::optional<std::pair<Shdr, Shdr>> ELF::symtab() const {
  for (const auto& s : section_headers()) {
    if (s.type != 2) continue;
    const Shdr* strings = section_at(s.link);
    if (!strings) throw CorruptElfFile("symbol table: string table section is missing");
    return std::make_pair(s, *strings);
  }
  return std::nullopt;
}

// Reads only the first note in buf: a 12-byte header of name size, descriptor size and type, then
// the name and the descriptor.
Note parse_first_note(const ELF& elf, std::span<const uint8_t> buf) {
  Note n;
  const uint64_t namesz = elf.word(buf, 0, 4);
  const uint64_t descsz = elf.word(buf, 4, 4);
  n.type = static_cast<uint32_t>(elf.word(buf, 8, 4));
  // Keeps the declared size, which abi_tag checks; desc itself may be shorter after clipping.
  n.descsz = descsz;
  // Name and descriptor are cut at the end of the buffer rather than refused: an owner
  // note needs no descriptor, and an ABI tag reads its words only when they are there.
  auto clipped = [&](uint64_t at, uint64_t size) {
    if (at >= buf.size()) return std::span<const uint8_t>{};
    return buf.subspan(at, std::min<uint64_t>(size, buf.size() - at));
  };
  // The name stops at its first NUL, so "GNU\0" with namesz 4 reads as "GNU".
  n.name = std::string(until_nul(as_text(clipped(12, namesz))));
  // The descriptor starts at the next 4-byte boundary after the name: namesz 4 gives (12+4+3)&~3 =
  // 16, and namesz 5 gives 20.
  n.desc = clipped((12 + namesz + 3) & ~uint64_t(3), descsz);
  return n;
}

std::optional<ABITag> abi_tag(const ELF& elf, const Note& note) {
  // Needs the name "GNU" and a declared descriptor of at least 16 bytes: the OS word followed by
  // three more words, kept in order.
  if (note.name != "GNU" || note.descsz < 16) return std::nullopt;
  // An OS word outside the known range means no tag at all, even when the other words are present.
  auto os = gnu_abi_tag_os(static_cast<uint32_t>(elf.word(note.desc, 0, 4)));
  if (!os) return std::nullopt;
  return ABITag{*os, static_cast<uint32_t>(elf.word(note.desc, 4, 4)), static_cast<uint32_t>(elf.word(note.desc, 8, 4)),
                static_cast<uint32_t>(elf.word(note.desc, 12, 4))};
}

// Decodes every fixed-size entry of the symbol section up front; names are resolved later, on
// demand, from strtab_.
SymTab::SymTab(bool little_endian, int bitness, const Shdr& symtab, const Shdr& strtab) : strtab_(strtab.buf) {
  // An entry size of 0 leaves the table empty instead of dividing by zero.
  if (symtab.entsize == 0) return;
  // Any remainder is dropped: size 0x180 with entsize 24 gives 16 symbols.
  const uint64_t count = symtab.size / symtab.entsize;
  if (count > MAX_SYMTAB_SYMBOLS) throw CorruptElfFile("malformed symbol's table");
  const Reader r(symtab.buf);
  // Decodes the same way as ELF::word, but with the byte order passed in.
  auto w = [&](size_t off, size_t width) -> uint64_t {
    switch (width) {
      case 2: return little_endian ? r.le_at<uint16_t>(off) : r.be_at<uint16_t>(off);
      case 4: return little_endian ? r.le_at<uint32_t>(off) : r.be_at<uint32_t>(off);
      default: return little_endian ? r.le_at<uint64_t>(off) : r.be_at<uint64_t>(off);
    }
  };
  symbols_.reserve(count);
  try {
    for (uint64_t i = 0; i < count; ++i) {
      const size_t at = i * symtab.entsize;
      Symbol s;
      s.name_offset = static_cast<uint32_t>(w(at, 4));
      // 32-bit entries put value and size before info, other and the section index; 64-bit entries
      // put them after.
      if (bitness == 32) {
        s.value = w(at + 4, 4);
        s.size = w(at + 8, 4);
        s.info = r.u8_at(at + 12);
        s.other = r.u8_at(at + 13);
        s.shndx = static_cast<uint16_t>(w(at + 14, 2));
      } else {
        s.info = r.u8_at(at + 4);
        s.other = r.u8_at(at + 5);
        s.shndx = static_cast<uint16_t>(w(at + 6, 2));
        s.value = w(at + 8, 8);
        s.size = w(at + 16, 8);
      }
      symbols_.push_back(s);
    }
  } catch (const CorruptElfFile&) {
    // A read failure anywhere in the table is reported with one message, whichever symbol failed.
    throw CorruptElfFile("malformed symbol's table");
  }
}

// Stricter than section_name: the name must end with a NUL inside the table and be valid UTF-8, or
// CorruptElfFile is thrown.
std::string_view SymTab::get_name(const Symbol& symbol) const {
  if (symbol.name_offset < strtab_.size()) {
    const auto rest = as_text(strtab_.subspan(symbol.name_offset));
    const auto nul = rest.find('\0');
    if (nul != std::string_view::npos) {
      const auto name = rest.substr(0, nul);
      if (!valid_utf8(name)) throw CorruptElfFile("symbol name is not valid UTF-8");
      return name;
    }
  }
  throw CorruptElfFile("symbol name not found");
}

// ---------------------------------------------------------------------------------------
// The guesses

std::optional<OS> guess_os_from_osabi(const ELF& elf) { return elf.ei_osabi(); }

// Scans program-header notes of type 4 in file order and looks only at note type 1. The first
// recognised owner name decides, and a GNU note counts only when it yields an ABI tag.
std::optional<OS> guess_os_from_ph_notes(const ELF& elf) {
  for (const auto& p : elf.program_headers()) {
    if (p.type != 4) continue;
    const Note note = parse_first_note(elf, p.buf);
    if (note.type != 1) continue;
    if (note.name == "Linux") return OS::LINUX;
    if (note.name == "OpenBSD") return OS::OPENBSD;
    if (note.name == "NetBSD") return OS::NETBSD;
    if (note.name == "FreeBSD") return OS::FREEBSD;
    if (note.name == "Android") return OS::ANDROID;
    if (note.name == "GNU")
      if (auto tag = abi_tag(elf, note)) return tag->os;
  }
  return std::nullopt;
}

// Works like the program-header pass over sections of type 7, except that the note type is not
// checked and "Android" is not among the names.
std::optional<OS> guess_os_from_sh_notes(const ELF& elf) {
  for (const auto& s : elf.section_headers()) {
    if (s.type != 7) continue;
    const Note note = parse_first_note(elf, s.buf);
    if (note.name == "Linux") return OS::LINUX;
    if (note.name == "OpenBSD") return OS::OPENBSD;
    if (note.name == "NetBSD") return OS::NETBSD;
    if (note.name == "FreeBSD") return OS::FREEBSD;
    if (note.name == "GNU")
      if (auto tag = abi_tag(elf, note)) return tag->os;
  }
  return std::nullopt;
}

std::optional<OS> guess_os_from_ident_directive(const ELF& elf) {
  for (const auto& s : elf.section_headers()) {
    // Only a type-1 section named .comment is looked at, and its text must be valid UTF-8 and
    // contain "GCC:".
    if (s.type != 1 || elf.section_name(s) != ".comment") continue;
    const auto text = as_text(s.buf);
    if (!valid_utf8(text) || !contains(text, "GCC:")) continue;
    for (std::string_view vendor : {"Debian", "Ubuntu", "Red Hat", "Alpine"})
      if (contains(text, vendor)) return OS::LINUX;
    // The distribution names are tried first, so a comment naming both "Ubuntu" and "Android"
    // gives LINUX.
    if (contains(text, "Android")) return OS::ANDROID;
  }
  return std::nullopt;
}

std::optional<OS> guess_os_from_linker(const ELF& elf) {
  // elf.linker() throws when the path is not UTF-8, which ends this guess; otherwise any path
  // containing "ld-linux" means LINUX.
  const auto linker = elf.linker();
  if (linker && contains(*linker, "ld-linux")) return OS::LINUX;
  return std::nullopt;
}

std::optional<OS> guess_os_from_abi_versions_needed(const ELF& elf) {
  // Set by any version name starting with "GLIBC", in any needed file.
  bool glibc = false;
  for (const auto& [object, versions] : elf.versions_needed())
    for (const auto& v : versions)
      if (v.starts_with("GLIBC")) glibc = true;
  if (!glibc) return std::nullopt;
  // For any machine other than i386, including an unknown one, glibc alone gives LINUX; only i386
  // goes on to look at the interpreter.
  if (elf.e_machine() != std::optional<std::string_view>("i386")) return OS::LINUX;
  const auto linker = elf.linker();
  if (linker && contains(*linker, "ld-linux")) return OS::LINUX;
  // This is checked after "ld-linux", so a path holding both substrings gives LINUX, and a path
  // with neither falls through to LINUX.
  if (linker && contains(*linker, "/ld.so")) return OS::HURD;
  return OS::LINUX;
}

std::optional<OS> guess_os_from_needed_dependencies(const ELF& elf) {
  // The first needed name matching either pair of prefixes decides, in the order the dynamic
  // section lists them.
  for (const auto& name : elf.needed()) {
    if (name.starts_with("libmachuser.so") || name.starts_with("libhurduser.so")) return OS::HURD;
    if (name.starts_with("libandroid.so") || name.starts_with("liblog.so")) return OS::ANDROID;
  }
  return std::nullopt;
}

std::optional<OS> guess_os_from_symtab(const ELF& elf) {
  const auto tables = elf.symtab();
  if (!tables) return std::nullopt;
  // get_name below throws on an unterminated or non-UTF-8 name, which ends this guess before later
  // symbols are checked.
  const SymTab symtab(elf.little_endian(), elf.bitness(), tables->first, tables->second);
  for (const auto& symbol : symtab.get_symbols())
    if (contains(symtab.get_name(symbol), "linux")) return OS::LINUX;
  return std::nullopt;
}

namespace {

// A GOOS key and the OS it means; an empty OS marks a value that is known but is not an ELF
// system.
struct GoosKey {
  std::string_view key;
  std::optional<OS> os;
};
// GOOS values in the order they are tried; the last ones are known but not ELF systems.
constexpr std::array<GoosKey, 17> GOOS_KEYS = {{
    {"aix", OS::AIX},
    {"android", OS::ANDROID},
    {"dragonfly", OS::DRAGONFLYBSD},
    {"freebsd", OS::FREEBSD},
    {"hurd", OS::HURD},
    {"illumos", OS::ILLUMOS},
    {"linux", OS::LINUX},
    {"netbsd", OS::NETBSD},
    {"openbsd", OS::OPENBSD},
    {"solaris", OS::SOLARIS},
    {"zos", OS::ZOS},
    {"windows", std::nullopt},
    {"plan9", std::nullopt},
    {"ios", std::nullopt},
    {"darwin", std::nullopt},
    {"nacl", std::nullopt},
    {"js", std::nullopt},
}};

// The length is given explicitly so that all 14 bytes are kept, starting with the leading 0xff
// byte.
constexpr std::string_view GO_BUILDINFO_MAGIC("\xff Go buildinf:", 14);

// The first GOOS key whose "GOOS=<key>" occurs in the text decides; false when none does.
bool goos_in(std::string_view text, std::optional<OS>& result) {
  // The order of GOOS_KEYS settles ties. A match on a non-ELF key still ends the search, leaving
  // result empty while returning true.
  for (const auto& k : GOOS_KEYS) {
    std::string pattern = "GOOS=";
    pattern += k.key;
    if (contains(text, pattern)) {
      result = k.os;
      return true;
    }
  }
  return false;
}

// Bytes of the image at a virtual address through the first program header whose memory
// range holds it, zero-padded to memsz; at most `limit` bytes. None when no header does.
std::optional<std::string> read_at_address(const std::vector<Phdr>& phdrs, uint64_t addr, uint64_t limit) {
  // With vaddr 0x1000, memsz 0x300, 0x100 bytes in the file, addr 0x1080 and limit 0x200: into is
  // 0x80, n is 0x200, 0x80 bytes are copied and the rest stays zero.
  for (const auto& p : phdrs) {
    if (addr < p.vaddr || addr - p.vaddr >= p.memsz) continue;
    const uint64_t into = addr - p.vaddr;
    const uint64_t n = std::min(limit, p.memsz - into);
    // Bounds the allocation below, because memsz comes straight from the file.
    if (n > MAX_GO_SLICE) throw CorruptElfFile("Go build information slice too long");
    std::string out(static_cast<size_t>(n), '\0');
    // Memory past the file-backed bytes (memsz greater than filesz) reads as zeros.
    if (into < p.buf.size()) {
      const uint64_t from_file = std::min<uint64_t>(n, p.buf.size() - into);
      std::memcpy(out.data(), p.buf.data() + into, from_file);
    }
    return out;
  }
  return std::nullopt;
}

// A Go slice at an address: a (pointer, length) pair of the file's word size, then the
// length bytes at the pointer.
std::optional<std::string> read_go_slice(const ELF& elf, const std::vector<Phdr>& phdrs, uint64_t addr) {
  const size_t width = elf.bitness() / 8;
  // The slice header is decoded with the ELF file's word size and byte order, not the Go pointer
  // size from the buildinfo header.
  const auto header = read_at_address(phdrs, addr, 2 * width);
  if (!header) return std::nullopt;
  const auto bytes = std::span(reinterpret_cast<const uint8_t*>(header->data()), header->size());
  const uint64_t data = elf.word(bytes, 0, width);
  const uint64_t length = elf.word(bytes, width, width);
  // Checked before the second read, so a huge declared length is refused before any allocation.
  if (length > MAX_GO_SLICE) throw CorruptElfFile("Go build information slice too long");
  return read_at_address(phdrs, data, length);
}

}  // namespace

// Finds the buildinfo blob and checks its magic, pointer size and flags. It then reads GOOS either
// from the inline strings or from the module-information slice the blob points to.
std::optional<OS> guess_os_from_go_buildinfo(const ELF& elf) {
  std::span<const uint8_t> data;
  bool found = false;
  // A section named .go.buildinfo is preferred. Failing that, the first program header of type 1
  // whose flags have bit 1 set and bit 0 clear is used.
  for (const auto& s : elf.section_headers()) {
    if (elf.section_name(s) == ".go.buildinfo") {
      data = s.buf;
      found = true;
      break;
    }
  }
  const auto phdrs = elf.program_headers();
  if (!found) {
    for (const auto& p : phdrs) {
      if (p.type == 1 && (p.flags & 3) == 2) {
        data = p.buf;
        found = true;
        break;
      }
    }
  }
  if (!found) {
    VELK_DEBUG(logger(), "go buildinfo: no buildinfo section");
    return std::nullopt;
  }
  const auto text = as_text(data);
  // The magic may sit anywhere in the blob; the pointer-size and flag bytes follow it at +14 and
  // +15.
  const size_t magic = find(text, GO_BUILDINFO_MAGIC);
  if (magic == std::string_view::npos) return std::nullopt;
  const Reader r(data);
  const auto psize = static_cast<int8_t>(r.u8_at(magic + 14));
  const auto flags = static_cast<int8_t>(r.u8_at(magic + 15));
  if (psize != 4 && psize != 8) throw CorruptElfFile(fmt::format("unexpected Go pointer size: {}", psize));
  // Flag bit 0 selects big-endian Go pointers. Bit 1 means the strings are stored inline, and then
  // the whole blob is searched for "GOOS=" directly.
  const bool big_endian = flags & 1;
  const bool inline_strings = flags & 2;
  std::optional<OS> result;
  if (inline_strings) {
    goos_in(text, result);
    return result;
  }
  auto pointer = [&](size_t off) -> uint64_t {
    return psize == 4 ? (big_endian ? r.be_at<uint32_t>(off) : r.le_at<uint32_t>(off))
                      : (big_endian ? r.be_at<uint64_t>(off) : r.le_at<uint64_t>(off));
  };
  // The two pointers follow at +16 and +16+psize, read with Go's pointer size and byte order, so
  // psize 8 puts them at +16 and +24.
  const uint64_t version_addr = pointer(magic + 16);
  const uint64_t modinfo_addr = pointer(magic + 16 + psize);
  // The version is only logged, yet a non-UTF-8 version still throws and ends the guess.
  if (auto version = read_go_slice(elf, phdrs, version_addr))
    VELK_DEBUG(logger(), "go buildinfo: version: {}", decode_utf8(*version, "Go build version"));
  auto modinfo = read_go_slice(elf, phdrs, modinfo_addr);
  if (!modinfo) return std::nullopt;
  std::string info = decode_utf8(*modinfo, "Go module information");
  // At least 17 bytes are needed so the check below can index size - 17.
  if (info.size() < 17) throw CorruptElfFile("Go module information too short");
  // With a newline 17 bytes from the end, 16 bytes are dropped from each end: 50 bytes become the
  // 18 at offsets 16 to 33.
  if (info[info.size() - 17] == '\n') info = info.substr(16, info.size() - 32);
  goos_in(info, result);
  return result;
}

// Runs only when some section is named .note.go.buildid or .go.buildinfo. It then looks for Go
// runtime source paths in the segments and maps the start of the file name to an OS.
std::optional<OS> guess_os_from_go_source(const ELF& elf) {
  bool is_go = false;
  for (const auto& s : elf.section_headers()) {
    const auto name = elf.section_name(s);
    if (name == ".note.go.buildid" || name == ".go.buildinfo") is_go = true;
  }
  if (!is_go) return std::nullopt;

  struct Prefix {
    std::string_view prefix;
    OS os;
  };
  // Prefixes are tried in order and the first match wins, so "linux_arm64" gives LINUX and
  // "unix_nonlinux" gives UNIX.
  static constexpr std::array<Prefix, 13> OS_FILES = {{
      {"aix", OS::AIX},
      {"android", OS::ANDROID},
      {"dragonfly", OS::DRAGONFLYBSD},
      {"freebsd", OS::FREEBSD},
      {"freebsd2", OS::FREEBSD},
      {"freebsd_", OS::FREEBSD},
      {"illumos", OS::ILLUMOS},
      {"linux", OS::LINUX},
      {"netbsd", OS::NETBSD},
      {"only_solaris", OS::SOLARIS},
      {"openbsd", OS::OPENBSD},
      {"solaris", OS::SOLARIS},
      {"unix_nonlinux", OS::UNIX},
  }};
  static constexpr std::array<Prefix, 9> RT0_FILES = {{
      {"aix", OS::AIX},
      {"android", OS::ANDROID},
      {"dragonfly", OS::DRAGONFLYBSD},
      {"freebsd", OS::FREEBSD},
      {"illumos", OS::ILLUMOS},
      {"linux", OS::LINUX},
      {"netbsd", OS::NETBSD},
      {"openbsd", OS::OPENBSD},
      {"solaris", OS::SOLARIS},
  }};
  const auto phdrs = elf.program_headers();
  // Program headers are searched in order, and in each one only the first occurrence of the marker
  // is examined.
  auto pass = [&](std::string_view marker, std::string_view suffix, std::span<const Prefix> prefixes) -> std::optional<OS> {
    for (const auto& p : phdrs) {
      const auto text = as_text(p.buf);
      const size_t at = find(text, marker);
      if (at == std::string_view::npos) continue;
      // At most 32 bytes after the marker are taken and then cut at the first suffix, so
      // "/src/runtime/os_linux.go" leaves "linux".
      std::string_view stem = text.substr(at + marker.size(), 32);
      if (auto cut = stem.find(suffix); cut != std::string_view::npos) stem = stem.substr(0, cut);
      // A stem that is not valid UTF-8 throws and ends the whole guess, not just the search in
      // this segment.
      const std::string name = decode_utf8(stem, "Go source path");
      for (const auto& pre : prefixes)
        if (name.starts_with(pre.prefix)) return pre.os;
    }
    return std::nullopt;
  };
  // Runtime os_ files with a ".go" suffix are tried first, and rt0_ assembly files with ".s" are
  // the fallback.
  if (auto os = pass("/src/runtime/os_", ".go", OS_FILES)) return os;
  return pass("/src/runtime/rt0_", ".s", RT0_FILES);
}

namespace {
// One row of vDSO evidence: an architecture label used only in the log, a version string, and the
// symbol names exported under it.
struct VdsoStrings {
  std::string_view arch;
  std::string_view version;
  std::vector<std::string_view> symbols;
};
const std::vector<VdsoStrings>& vdso_table() {
  static const std::vector<VdsoStrings> table = {
      {"arm", "LINUX_2.6", {"__vdso_gettimeofday", "__vdso_clock_gettime"}},
      {"aarch64", "LINUX_2.6.39", {"__kernel_rt_sigreturn", "__kernel_gettimeofday", "__kernel_clock_gettime", "__kernel_clock_getres"}},
      {"mips", "LINUX_2.6", {"__kernel_gettimeofday", "__kernel_clock_gettime"}},
      {"ia64", "LINUX_2.5", {"__kernel_sigtramp", "__kernel_syscall_via_break", "__kernel_syscall_via_epc"}},
      {"ppc/32",
       "LINUX_2.6.15",
       {"__kernel_clock_getres", "__kernel_clock_gettime", "__kernel_datapage_offset", "__kernel_get_syscall_map",
        "__kernel_get_tbfreq", "__kernel_getcpu", "__kernel_gettimeofday", "__kernel_sigtramp_rt32", "__kernel_sigtramp32",
        "__kernel_sync_dicache", "__kernel_sync_dicache_p5"}},
      {"ppc/32", "LINUX_5.11", {"__kernel_clock_gettime64"}},
      {"ppc/64",
       "LINUX_2.6.15",
       {"__kernel_clock_getres", "__kernel_clock_gettime", "__kernel_datapage_offset", "__kernel_get_syscall_map",
        "__kernel_get_tbfreq", "__kernel_getcpu", "__kernel_gettimeofday", "__kernel_sigtramp_rt64", "__kernel_sync_dicache",
        "__kernel_sync_dicache_p5"}},
      {"riscv",
       "LINUX_4.15",
       {"__vdso_rt_sigreturn", "__vdso_gettimeofday", "__vdso_clock_gettime", "__vdso_clock_getres", "__vdso_getcpu",
        "__vdso_flush_icache"}},
      {"s390", "LINUX_2.6.29", {"__kernel_clock_getres", "__kernel_clock_gettime", "__kernel_gettimeofday"}},
      {"superh", "LINUX_2.6", {"__kernel_rt_sigreturn", "__kernel_sigreturn", "__kernel_vsyscall"}},
      {"i386", "LINUX_2.5", {"__kernel_sigreturn", "__kernel_rt_sigreturn", "__kernel_vsyscall"}},
      {"i386", "LINUX_2.6", {"__vdso_clock_gettime", "__vdso_gettimeofday", "__vdso_time"}},
      {"x86-64", "LINUX_2.6", {"__vdso_clock_gettime", "__vdso_getcpu", "__vdso_gettimeofday", "__vdso_time"}},
      {"x86/32", "LINUX_2.6", {"__vdso_clock_gettime", "__vdso_getcpu", "__vdso_gettimeofday", "__vdso_time"}},
  };
  return table;
}
}  // namespace

// A segment counts as LINUX when it holds some row's version string and one of that row's symbols;
// the first such hit decides.
std::optional<OS> guess_os_from_vdso_strings(const ELF& elf) {
  for (const auto& p : elf.program_headers()) {
    const auto text = as_text(p.buf);
    // Every version starts with "LINUX_": a segment without it is passed over in one scan.
    if (!contains(text, "LINUX_")) continue;
    for (const auto& row : vdso_table()) {
      if (!contains(text, row.version)) continue;
      for (auto symbol : row.symbols) {
        if (contains(text, symbol)) {
          VELK_DEBUG(logger(), "vdso string: {} {} {}", row.arch, row.version, symbol);
          return OS::LINUX;
        }
      }
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------

std::string detect_elf_os(std::span<const uint8_t> data) {
  std::optional<ELF> elf;
  try {
    // Any exception from construction is logged and reported as "unknown" instead of being thrown.
    elf.emplace(data);
  } catch (const std::exception& e) {
    VELK_WARNING(logger(), "Error parsing ELF file: {}", log::escape_markup(e.what()));
    return "unknown";
  }
  // One heuristic with its log formats and the result it produced. The result stays empty when the
  // heuristic finds nothing or throws.
  struct Guess {
    std::optional<OS> (*fn)(const ELF&);
    const char* debug;
    const char* failure;
    std::optional<OS> result;
  };
  // In the order they run; the answer is chosen by PRECEDENCE below.
  std::array<Guess, 11> guesses = {{
      {guess_os_from_osabi, "guess: osabi: {}", "Error guessing OS from OSABI: {}", {}},
      {guess_os_from_ph_notes, "guess: ph notes: {}", "Error guessing OS from program header notes: {}", {}},
      {guess_os_from_sh_notes, "guess: sh notes: {}", "Error guessing OS from section header notes: {}", {}},
      {guess_os_from_ident_directive, "guess: .ident: {}", "Error guessing OS from .ident directive: {}", {}},
      {guess_os_from_linker, "guess: linker: {}", "Error guessing OS from linker: {}", {}},
      {guess_os_from_abi_versions_needed, "guess: ABI versions needed: {}", "Error guessing OS from ABI versions needed: {}", {}},
      {guess_os_from_needed_dependencies, "guess: needed dependencies: {}", "Error guessing OS from needed dependencies: {}", {}},
      {guess_os_from_symtab, "guess: pertinent symbol name: {}", "Error guessing OS from symbol table: {}", {}},
      {guess_os_from_go_buildinfo, "guess: Go buildinfo: {}", "Error guessing OS from Go buildinfo: {}", {}},
      {guess_os_from_go_source, "guess: Go source: {}", "Error guessing OS from Go source path: {}", {}},
      {guess_os_from_vdso_strings, "guess: vdso strings: {}", "Error guessing OS from vdso strings: {}", {}},
  }};
  // Every heuristic runs, even after an earlier one has answered, so each result is logged. A
  // heuristic that throws leaves no result and does not stop the rest.
  for (auto& g : guesses) {
    try {
      g.result = g.fn(*elf);
      VELK_DEBUG(logger(), fmt::runtime(g.debug), or_none(g.result));
    } catch (const std::exception& e) {
      g.result.reset();
      VELK_WARNING(logger(), fmt::runtime(g.failure), log::escape_markup(e.what()));
    }
  }
  // osabi, ph notes, sh notes, linker, ABI versions, needed, symtab, Go buildinfo,
  // Go source, .ident, vdso.
  static constexpr std::array<size_t, 11> PRECEDENCE = {0, 1, 2, 4, 5, 6, 7, 8, 9, 3, 10};
  // The first non-empty result in precedence order wins. With indices 0, 1, 2, 4 and 5 empty, a
  // needed-library ANDROID at index 6 beats a .ident LINUX at index 3.
  for (size_t i : PRECEDENCE)
    if (guesses[i].result) return std::string(to_string(*guesses[i].result));
  return "unknown";
}

std::string detect_elf_arch(std::span<const uint8_t> data) {
  // Unlike detect_elf_os, this does not catch a parse failure: CorruptElfFile from the constructor
  // reaches the caller.
  const ELF elf(data);
  if (auto name = elf.e_machine()) return std::string(*name);
  return "unknown";
}

}  // namespace velk::features::extractors::elf
