/*
 * Parses a PE image from its file bytes and models how the loader maps it. The constructor reads
 * the DOS, file and optional headers and derives effective alignments and whether the image maps
 * flat. parse_sections then gives each section a mapped range and a file-backed part, which
 * build_lookup flattens into sorted disjoint intervals. land resolves an RVA to a file offset with
 * a run of file bytes and a run of zeros; read_image and every RVA accessor rest on it. The
 * directory parsers read only through those accessors, so they see the image as mapped, and each
 * returns its own warnings, capped by Warnings.
 */
#include "velk/formats/pe.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

namespace velk::formats {

namespace {

// Section alignments below this page size make the image either flat or aligned to the file
// alignment.
constexpr uint32_t PAGE_SIZE = 0x1000;
// The loader rounds PointerToRawData down to this (the smallest legal file alignment).
constexpr uint32_t RAW_POINTER_GRANULARITY = 0x200;
// On-disk sizes of the structures below; each is copied whole into a local zeroed buffer before
// its fields are read.
constexpr size_t DOS_HEADER_SIZE = 0x40;
constexpr size_t FILE_HEADER_SIZE = 20;
constexpr size_t SECTION_HEADER_SIZE = 40;
// The largest optional header we read (PE32+ with 16 data directories).
constexpr size_t MAX_OPTIONAL_HEADER = 112 + 16 * 8;
constexpr size_t IMPORT_DESCRIPTOR_SIZE = 20;
constexpr size_t DELAY_DESCRIPTOR_SIZE = 32;
constexpr size_t EXPORT_DIRECTORY_SIZE = 40;
constexpr size_t CLR_HEADER_SIZE = 72;

// An alignment of 0 returns v unchanged; align_down(0x1234, 0x200) gives 0x1200.
constexpr uint32_t align_down(uint32_t v, uint32_t a) { return a ? v - v % a : v; }
// Aligns up, saturating at 2^32 - 1 instead of wrapping.
constexpr uint64_t align_up64(uint64_t v, uint32_t a) { return a ? (v + a - 1) / a * a : v; }

// 0 is not a power of two here.
bool is_power_of_two(uint32_t v) { return v && !(v & (v - 1)); }

// An empty span counts as all zero.
bool all_zero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

// Collects warnings up to MAX_WARNINGS, then one note that more were dropped.
struct Warnings {
  // Refers to the caller's vector, which must outlive this object.
  std::vector<std::string>& out;
  // The note is pushed when the size is exactly MAX_WARNINGS; after that the size exceeds it and
  // every later text is dropped.
  void operator()(std::string text) {
    if (out.size() < MAX_WARNINGS) out.push_back(std::move(text));
    else if (out.size() == MAX_WARNINGS) out.push_back("further warnings dropped");
  }
};

}  // namespace

// Values not listed give nullopt, so callers can tell an unlisted machine from
// IMAGE_FILE_MACHINE_UNKNOWN (0).
std::optional<std::string_view> machine_name(uint16_t machine) {
  switch (machine) {
    case 0x0: return "IMAGE_FILE_MACHINE_UNKNOWN";
    case 0x14c: return "IMAGE_FILE_MACHINE_I386";
    case 0x162: return "IMAGE_FILE_MACHINE_R3000";
    case 0x166: return "IMAGE_FILE_MACHINE_R4000";
    case 0x168: return "IMAGE_FILE_MACHINE_R10000";
    case 0x169: return "IMAGE_FILE_MACHINE_WCEMIPSV2";
    case 0x184: return "IMAGE_FILE_MACHINE_ALPHA";
    case 0x1a2: return "IMAGE_FILE_MACHINE_SH3";
    case 0x1a3: return "IMAGE_FILE_MACHINE_SH3DSP";
    case 0x1a4: return "IMAGE_FILE_MACHINE_SH3E";
    case 0x1a6: return "IMAGE_FILE_MACHINE_SH4";
    case 0x1a8: return "IMAGE_FILE_MACHINE_SH5";
    case 0x1c0: return "IMAGE_FILE_MACHINE_ARM";
    case 0x1c2: return "IMAGE_FILE_MACHINE_THUMB";
    case 0x1c4: return "IMAGE_FILE_MACHINE_ARMNT";
    case 0x1d3: return "IMAGE_FILE_MACHINE_AM33";
    case 0x1f0: return "IMAGE_FILE_MACHINE_POWERPC";
    case 0x1f1: return "IMAGE_FILE_MACHINE_POWERPCFP";
    case 0x200: return "IMAGE_FILE_MACHINE_IA64";
    case 0x266: return "IMAGE_FILE_MACHINE_MIPS16";
    case 0x284: return "IMAGE_FILE_MACHINE_ALPHA64";
    case 0x366: return "IMAGE_FILE_MACHINE_MIPSFPU";
    case 0x466: return "IMAGE_FILE_MACHINE_MIPSFPU16";
    case 0x520: return "IMAGE_FILE_MACHINE_TRICORE";
    case 0xcef: return "IMAGE_FILE_MACHINE_CEF";
    case 0xebc: return "IMAGE_FILE_MACHINE_EBC";
    case 0x5032: return "IMAGE_FILE_MACHINE_RISCV32";
    case 0x5064: return "IMAGE_FILE_MACHINE_RISCV64";
    case 0x5128: return "IMAGE_FILE_MACHINE_RISCV128";
    case 0x6232: return "IMAGE_FILE_MACHINE_LOONGARCH32";
    case 0x6264: return "IMAGE_FILE_MACHINE_LOONGARCH64";
    case 0x8664: return "IMAGE_FILE_MACHINE_AMD64";
    case 0x9041: return "IMAGE_FILE_MACHINE_M32R";
    case 0xa641: return "IMAGE_FILE_MACHINE_ARM64EC";
    case 0xaa64: return "IMAGE_FILE_MACHINE_ARM64";
    case 0xc0ee: return "IMAGE_FILE_MACHINE_CEE";
    default: return std::nullopt;
  }
}

// A full 8-byte name has no terminator, so the name runs to the first NUL or all 8 bytes: ".text"
// followed by three NULs gives ".text".
std::string_view Section::name() const {
  const auto* p = reinterpret_cast<const char*>(raw_name.data());
  const void* nul = std::memchr(p, 0, raw_name.size());
  return {p, nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : raw_name.size()};
}

void PE::add_warning(std::string text) { Warnings{warnings_}(std::move(text)); }

PE::PE(std::span<const uint8_t> data) : data_(data), reader_(data) {
  // The "MZ" test comes first, so input that is not PE fails with that message before any size
  // check.
  if (data.size() < 2 || data[0] != 'M' || data[1] != 'Z') throw PEFormatError("DOS header magic \"MZ\" not found");
  if (data.size() < DOS_HEADER_SIZE) throw PEFormatError("file too small for a DOS header");
  dos_.e_magic = reader_.u16_at(0);
  dos_.e_lfanew = reader_.u32_at(0x3c);
  // Widened to 64 bits so that nt + 4 cannot wrap for a large e_lfanew.
  const uint64_t nt = dos_.e_lfanew;
  if (nt + 4 > data.size())
    throw PEFormatError(fmt::format("e_lfanew 0x{:x} points outside the file", dos_.e_lfanew));
  if (reader_.u32_at(nt) != 0x00004550) throw PEFormatError(fmt::format("NT headers signature \"PE\\0\\0\" not found at 0x{:x}", nt));
  if (nt + 4 + FILE_HEADER_SIZE > data.size()) throw PEFormatError("file header truncated");
  const size_t fh = nt + 4;
  file_.machine = reader_.u16_at(fh);
  file_.number_of_sections = reader_.u16_at(fh + 2);
  file_.time_date_stamp = reader_.u32_at(fh + 4);
  file_.pointer_to_symbol_table = reader_.u32_at(fh + 8);
  file_.number_of_symbols = reader_.u32_at(fh + 12);
  file_.size_of_optional_header = reader_.u16_at(fh + 16);
  file_.characteristics = reader_.u16_at(fh + 18);

  // The optional header may run past the end of a tiny file; the loader sees zeros there.
  const size_t oh = fh + FILE_HEADER_SIZE;
  // The optional header is copied into a zeroed buffer of MAX_OPTIONAL_HEADER bytes, so any field
  // past the file's end reads as 0; copy_at's result counts the bytes that came from the file.
  std::array<uint8_t, MAX_OPTIONAL_HEADER> o{};
  const PEReader ro(o);
  const size_t avail = reader_.copy_at(oh, o);
  // At least the 2-byte magic must be in the file.
  if (avail < 2) throw PEFormatError("optional header truncated");
  opt_.magic = ro.u16_at(0);
  const bool plus = opt_.magic == OPTIONAL_HEADER_MAGIC_PE32_PLUS;
  if (opt_.magic != OPTIONAL_HEADER_MAGIC_PE32 && !plus)
    throw PEFormatError(fmt::format("unknown optional header magic 0x{:x}", opt_.magic));
  opt_.major_linker_version = o[2];
  opt_.minor_linker_version = o[3];
  opt_.size_of_code = ro.u32_at(4);
  opt_.address_of_entry_point = ro.u32_at(16);
  opt_.base_of_code = ro.u32_at(20);
  // PE32+ holds a 64-bit ImageBase at 24; PE32 holds BaseOfData at 24 and a 32-bit ImageBase at
  // 28.
  opt_.image_base = plus ? ro.u64_at(24) : ro.u32_at(28);
  opt_.section_alignment = ro.u32_at(32);
  opt_.file_alignment = ro.u32_at(36);
  opt_.major_operating_system_version = ro.u16_at(40);
  opt_.minor_operating_system_version = ro.u16_at(42);
  opt_.major_subsystem_version = ro.u16_at(48);
  opt_.minor_subsystem_version = ro.u16_at(50);
  opt_.size_of_image = ro.u32_at(56);
  opt_.size_of_headers = ro.u32_at(60);
  opt_.checksum = ro.u32_at(64);
  opt_.subsystem = ro.u16_at(68);
  opt_.dll_characteristics = ro.u16_at(70);
  opt_.size_of_stack_reserve = plus ? ro.u64_at(72) : ro.u32_at(72);
  // PE32+ widens the stack and heap reserve and commit fields to 8 bytes each, which puts heap
  // reserve at 88 instead of 80.
  opt_.size_of_heap_reserve = plus ? ro.u64_at(88) : ro.u32_at(80);
  // The PE32+ header is 16 bytes longer before the directories, so the count sits at 108 and the
  // directories start at 112, against 92 and 96 for PE32.
  opt_.number_of_rva_and_sizes = ro.u32_at(plus ? 108 : 92);
  // The loader reads at most 16 directories, whatever the count says.
  const size_t dirs = std::min<size_t>(opt_.number_of_rva_and_sizes, IMAGE_NUMBEROF_DIRECTORY_ENTRIES);
  const size_t dir_base = plus ? 112 : 96;
  // Directories past the declared count keep their default values.
  for (size_t i = 0; i < dirs; ++i) {
    opt_.data_directories[i].virtual_address = ro.u32_at(dir_base + 8 * i);
    opt_.data_directories[i].size = ro.u32_at(dir_base + 8 * i + 4);
  }

  // Effective alignments. A section alignment below the page size must equal the file
  // alignment, and the loader then maps the file as it is.
  uint32_t fa = opt_.file_alignment;
  uint32_t sa = opt_.section_alignment;
  // A zero file alignment falls back to 0x200 without a warning; a nonzero value that is not a
  // power of two keeps its value and warns.
  if (!is_power_of_two(fa)) {
    if (fa) add_warning(fmt::format("file alignment 0x{:x} is not a power of two", fa));
    fa = fa ? fa : RAW_POINTER_GRANULARITY;
  }
  // Below a page, flat_ is set only when the raw section alignment is nonzero and equals the raw
  // file alignment, and the effective section alignment becomes fa either way: 0x200 and 0x200 map
  // flat at 0x200, while 0x200 with a file alignment of 0x400 is not flat and uses 0x400.
  if (sa < PAGE_SIZE) {
    flat_ = sa != 0 && sa == opt_.file_alignment;
    sa = fa;
  } else if (!is_power_of_two(sa)) {
    add_warning(fmt::format("section alignment 0x{:x} is not a power of two", sa));
  }
  file_alignment_ = fa;
  section_alignment_ = sa;

  // The section table starts after the optional header's declared size, not after the bytes read
  // above.
  parse_sections(oh + file_.size_of_optional_header);
}

void PE::parse_sections(size_t table_offset) {
  size_t count = file_.number_of_sections;
  if (count > MAX_SECTIONS) {
    add_warning(fmt::format("{} sections declared, only the first {} read", count, MAX_SECTIONS));
    count = MAX_SECTIONS;
  }
  // count is already capped, so this reservation is bounded.
  sections_.reserve(count);
  bool warned_short = false;
  for (size_t i = 0; i < count; ++i) {
    // The loader maps the headers from the file and sees zeros past its end, so a table
    // that runs past the end of the file is read as zeros there (an all-zero header maps
    // nothing).
    const uint64_t at = uint64_t(table_offset) + i * SECTION_HEADER_SIZE;
    std::array<uint8_t, SECTION_HEADER_SIZE> h{};
    const PEReader rh(h);
    // Copying into the zeroed buffer turns missing bytes into zeros instead of failing.
    reader_.copy_at(at, h);
    // Warns once, at the first header not wholly in the file.
    if (!warned_short && !reader_.contains(at, SECTION_HEADER_SIZE)) {
      add_warning(fmt::format("section table runs past the end of the file after {} of {} headers; the rest "
                              "read as zeros", i, count));
      warned_short = true;
    }
    Section s;
    std::memcpy(s.raw_name.data(), h.data(), 8);
    s.virtual_size = rh.u32_at(8);
    s.virtual_address = rh.u32_at(12);
    s.size_of_raw_data = rh.u32_at(16);
    s.pointer_to_raw_data = rh.u32_at(20);
    s.characteristics = rh.u32_at(36);
    s.index = i;

    // A zero VirtualSize falls back to SizeOfRawData as the size to map.
    const uint32_t vsize = s.virtual_size ? s.virtual_size : s.size_of_raw_data;
    // A flat image maps each section at its VirtualAddress and takes its file bytes from the same
    // offset, ignoring PointerToRawData; map_size is clamped so map_rva + map_size stays within 32
    // bits.
    if (flat_) {
      s.map_rva = s.virtual_address;
      s.map_size = static_cast<uint32_t>(std::min<uint64_t>(align_up64(vsize, section_alignment_), UINT32_MAX - s.map_rva));
      s.raw_offset = s.virtual_address;
      // The file-backed part is the aligned raw size, at most map_size and at most the bytes left
      // in the file from raw_offset.
      const uint64_t raw = std::min<uint64_t>(s.map_size, s.size_of_raw_data ? align_up64(s.size_of_raw_data, file_alignment_) : 0);
      s.raw_size = s.raw_offset < data_.size() ? static_cast<uint32_t>(std::min<uint64_t>(raw, data_.size() - s.raw_offset)) : 0;
    } else {
      // Otherwise the mapping starts at VirtualAddress rounded down and covers through the
      // rounded-up end: VA 0x1100, vsize 0x300 and alignment 0x1000 give map_rva 0x1000 and
      // map_size 0x1000.
      s.map_rva = align_down(s.virtual_address, section_alignment_);
      const uint64_t span = align_up64(uint64_t(s.virtual_address - s.map_rva) + vsize, section_alignment_);
      s.map_size = static_cast<uint32_t>(std::min<uint64_t>(span, uint64_t(UINT32_MAX) - s.map_rva));
      // With a file alignment of at least 0x200 the raw pointer is rounded down to 0x200, so 0x3ff
      // becomes 0x200.
      s.raw_offset = file_alignment_ >= RAW_POINTER_GRANULARITY ? align_down(s.pointer_to_raw_data, RAW_POINTER_GRANULARITY)
                                                                : s.pointer_to_raw_data;
      uint64_t raw = s.size_of_raw_data ? align_up64(s.size_of_raw_data, file_alignment_) : 0;
      raw = std::min<uint64_t>(raw, s.map_size);
      // A zero PointerToRawData, or a rounded pointer past the file, leaves no file bytes, so the
      // whole range reads as zeros.
      if (s.pointer_to_raw_data == 0 || s.raw_offset >= data_.size()) raw = 0;
      else raw = std::min<uint64_t>(raw, data_.size() - s.raw_offset);
      s.raw_size = static_cast<uint32_t>(raw);
    }
    sections_.push_back(s);
  }

  // build_lookup must run first, because headers_map_size reads lookup_.front().
  build_lookup();
  header_map_ = headers_map_size();
}

// Flattens the sections' mapped ranges into disjoint intervals, each won by the section
// that comes first in the table among those covering it, so that a lookup is one binary
// search even when sections overlap.
void PE::build_lookup() {
  struct Event {
    uint64_t at;
    bool open;
    uint32_t index;
  };
  std::vector<Event> events;
  events.reserve(2 * sections_.size());
  for (size_t i = 0; i < sections_.size(); ++i) {
    const auto& s = sections_[i];
    // Sections that map nothing add no events and so own no interval.
    if (s.map_size == 0) continue;
    events.push_back({s.map_rva, true, static_cast<uint32_t>(i)});
    events.push_back({uint64_t(s.map_rva) + s.map_size, false, static_cast<uint32_t>(i)});
  }
  // Only positions are compared, and all events at one position are applied before the next
  // interval is emitted, so their order among themselves does not matter.
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
  // Ordered, so *begin() is the lowest table index among the sections covering the current
  // position.
  std::set<uint32_t> active;
  bool overlap = false;
  for (size_t e = 0; e < events.size();) {
    const uint64_t at = events[e].at;
    for (; e < events.size() && events[e].at == at; ++e) {
      if (events[e].open) active.insert(events[e].index);
      else active.erase(events[e].index);
    }
    // No interval is emitted over a gap or after the last event.
    if (active.empty() || e == events.size()) continue;
    overlap |= active.size() > 1;
    const uint64_t next = events[e].at;
    const uint32_t winner = *active.begin();
    // Adjacent intervals with the same winner merge: sections 0 at [0x1000,0x3000) and 1 at
    // [0x2000,0x4000) give [0x1000,0x3000) to 0 and [0x3000,0x4000) to 1, with an overlap warning.
    if (!lookup_.empty() && lookup_.back().end == at && lookup_.back().index == winner) lookup_.back().end = next;
    else lookup_.push_back({at, next, winner});
  }
  if (overlap) add_warning("sections overlap in the image");
}

// upper_bound finds the first interval starting after rva; only the one before it can hold rva,
// and only if rva is below its end.
const Section* PE::find_section(uint32_t rva) const {
  auto it = std::upper_bound(lookup_.begin(), lookup_.end(), uint64_t(rva),
                             [](uint64_t v, const Interval& i) { return v < i.start; });
  if (it == lookup_.begin()) return nullptr;
  --it;
  return rva < it->end ? &sections_[it->index] : nullptr;
}

const Section* PE::section_for_rva(uint32_t rva) const { return find_section(rva); }

// A name of the form "/digits" is an offset into the COFF string table, so "/4" names the string 4
// bytes into it. Any other form, a missing table, or an offset outside the file returns the raw
// field.
std::string_view PE::section_name(const Section& section) const {
  const std::string_view field = section.name();
  if (field.size() < 2 || field[0] != '/') return field;
  uint64_t offset = 0;
  for (char c : field.substr(1)) {
    if (c < '0' || c > '9') return field;
    offset = offset * 10 + static_cast<uint64_t>(c - '0');  // at most 7 digits: no overflow
  }
  // The string table starts right after the symbol table's 18-byte entries.
  const uint64_t table = uint64_t(file_.pointer_to_symbol_table) + uint64_t(file_.number_of_symbols) * 18;
  if (file_.pointer_to_symbol_table == 0 || !reader_.contains(table, 4)) return field;
  const uint64_t at = table + offset;
  // Offsets below 4 would land in the table's leading size word.
  if (offset < 4 || !reader_.contains(at, 1)) return field;
  return reader_.cstring_at(static_cast<size_t>(at), MAX_NAME_LENGTH);
}


// SizeOfHeaders 0 counts as 1, so the headers still map one alignment unit; 0x400 with alignment
// 0x1000 gives 0x1000, cut to the first interval's start when that is lower.
uint32_t PE::headers_map_size() const {
  // The headers occupy SizeOfHeaders bytes rounded up to the section alignment, and never
  // reach into the first section.
  uint64_t size = align_up64(std::max<uint64_t>(opt_.size_of_headers, 1), section_alignment_);
  if (!lookup_.empty()) size = std::min<uint64_t>(size, lookup_.front().start);
  return static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
}

// A Landing tells where rva's bytes come from: file_run bytes from offset, then zero_run zeros,
// both counted to the end of the region holding rva. A flat image maps the file one to one up to
// the larger of SizeOfImage and the file size.
std::optional<PE::Landing> PE::land(uint32_t rva) const {
  const auto size = data_.size();
  if (flat_) {
    const uint64_t image_end = std::max<uint64_t>(opt_.size_of_image, size);
    if (rva >= image_end) return std::nullopt;
    Landing l;
    l.offset = rva;
    // A file of 0x800 bytes with SizeOfImage 0x2000 and rva 0x700 gives 0x100 file bytes, then
    // 0x1800 zeros.
    l.file_run = rva < size ? size - rva : 0;
    l.zero_run = image_end - rva - l.file_run;
    return l;
  }
  // Sections come before the headers, so an address in both resolves to the section.
  if (const Section* s = find_section(rva)) {
    const uint64_t into = rva - s->map_rva;
    Landing l;
    // Below raw_size, the bytes come from the file and the rest of the mapping follows as zeros;
    // past it, only zeros remain: map_size 0x1000, raw_size 0x600 and into 0x700 give no file
    // bytes and 0x900 zeros.
    if (into < s->raw_size) {
      l.offset = s->raw_offset + into;
      l.file_run = s->raw_size - into;
      l.zero_run = s->map_size - s->raw_size;
    } else {
      l.zero_run = s->map_size - into;
    }
    return l;
  }
  // Headers: [0, headers map size); the file backs the first SizeOfHeaders bytes.
  const uint32_t header_map = header_map_;
  if (rva >= header_map) return std::nullopt;
  const uint64_t backed = std::min<uint64_t>({opt_.size_of_headers, size, header_map});
  Landing l;
  if (rva < backed) {
    l.offset = rva;
    l.file_run = backed - rva;
    l.zero_run = header_map - backed;
  } else {
    l.zero_run = header_map - rva;
  }
  return l;
}

// An address that maps only to zeros has no file offset.
std::optional<uint64_t> PE::rva_to_offset(uint32_t rva) const {
  auto l = land(rva);
  if (!l || l->file_run == 0) return std::nullopt;
  return l->offset;
}

// Maps an offset back to an RVA: a flat image maps it to itself; otherwise the first section in
// table order whose file-backed range holds it wins, then the file-backed headers.
std::optional<uint32_t> PE::offset_to_rva(uint64_t offset) const {
  if (offset >= data_.size()) return std::nullopt;
  if (flat_) return static_cast<uint32_t>(offset);
  for (const auto& s : sections_)
    if (offset >= s.raw_offset && offset - s.raw_offset < s.raw_size)
      return static_cast<uint32_t>(s.map_rva + (offset - s.raw_offset));
  const uint64_t backed = std::min<uint64_t>({opt_.size_of_headers, data_.size(), headers_map_size()});
  if (offset < backed) return static_cast<uint32_t>(offset);
  return std::nullopt;
}

bool PE::is_mapped(uint32_t rva) const { return land(rva).has_value(); }

// Fills out region by region: each step copies the file run, then the zeros, and moves on. It
// fails at the first unmapped address or at a step that does not advance, and out may then be
// partly written.
bool PE::read_image(uint32_t rva, std::span<uint8_t> out) const {
  uint64_t pos = rva;
  size_t done = 0;
  while (done < out.size()) {
    // Stops once the position passes the 32-bit address space.
    if (pos > UINT32_MAX) return false;
    auto l = land(static_cast<uint32_t>(pos));
    if (!l) return false;
    const size_t want = out.size() - done;
    const size_t from_file = static_cast<size_t>(std::min<uint64_t>(want, l->file_run));
    if (from_file) std::memcpy(out.data() + done, data_.data() + l->offset, from_file);
    done += from_file;
    const size_t zeros = static_cast<size_t>(std::min<uint64_t>(out.size() - done, l->zero_run));
    std::memset(out.data() + done, 0, zeros);
    done += zeros;
    // A landing with both runs empty would otherwise loop forever.
    if (from_file + zeros == 0) return false;
    pos += from_file + zeros;
  }
  return true;
}

// All n bytes must be file-backed within one region; mapped zeros do not count.
std::optional<std::span<const uint8_t>> PE::bytes_at_rva(uint32_t rva, size_t n) const {
  auto l = land(rva);
  if (!l || l->file_run < n) return std::nullopt;
  return data_.subspan(l->offset, n);
}

// Returns up to n file bytes, cut at the end of the file run; empty when rva is unmapped or maps
// only to zeros.
std::span<const uint8_t> PE::bytes_at_rva_upto(uint32_t rva, size_t n) const {
  auto l = land(rva);
  if (!l || l->file_run == 0) return {};
  return data_.subspan(l->offset, static_cast<size_t>(std::min<uint64_t>(n, l->file_run)));
}

// An address mapped only to zeros reads as an empty string, matching the zero byte there, while an
// unmapped one gives nullopt; the string is cut at the end of the file run.
std::optional<std::string_view> PE::cstring_at_rva(uint32_t rva, size_t max_len) const {
  auto l = land(rva);
  if (!l) return std::nullopt;
  if (l->file_run == 0) return std::string_view{};
  return reader_.cstring_at(l->offset, std::min<uint64_t>(max_len, l->file_run));
}

// One headers region, then each section that maps anything, in table order.
std::vector<MappedRegion> PE::mapped_regions() const {
  std::vector<MappedRegion> out;
  out.reserve(sections_.size() + 1);
  MappedRegion h;
  h.is_headers = true;
  h.rva = 0;
  h.virtual_size = flat_ ? static_cast<uint32_t>(std::min<uint64_t>(align_up64(std::max<uint64_t>(opt_.size_of_headers, 1), section_alignment_), UINT32_MAX))
                         : headers_map_size();
  // A flat image's headers end at the lowest start of any section that maps something.
  if (flat_ && !sections_.empty()) {
    uint32_t first = UINT32_MAX;
    for (const auto& s : sections_)
      if (s.map_size) first = std::min(first, s.map_rva);  // a section that maps nothing ends nothing
    h.virtual_size = std::min(h.virtual_size, first);
  }
  // The headers' file bytes are at most SizeOfHeaders, the file and the region's size.
  h.raw = data_.first(static_cast<size_t>(std::min<uint64_t>({opt_.size_of_headers, data_.size(), h.virtual_size})));
  // An image with a section alignment below the page size is mapped as one view that
  // can be read, written and executed, headers included (code may live there).
  h.characteristics = flat_ ? (IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE | IMAGE_SCN_MEM_EXECUTE) : IMAGE_SCN_MEM_READ;
  // A header region of size 0 is left out.
  if (h.virtual_size) out.push_back(h);
  for (const auto& s : sections_) {
    if (s.map_size == 0) continue;
    MappedRegion r;
    r.name = s.name();
    r.rva = s.map_rva;
    r.virtual_size = s.map_size;
    // A section without file bytes gets an empty span at offset 0, which keeps the subspan in
    // range.
    r.raw = data_.subspan(s.raw_size ? s.raw_offset : 0, s.raw_size);
    r.characteristics = s.characteristics;
    out.push_back(r);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Imports

namespace {

// Reads the thunk tables of one descriptor. `lookup` is the table the names come from,
// `iat` the address table whose slots are the imports' addresses; `va_bias` is subtracted
// from name pointers (old delay-load descriptors hold virtual addresses).
void read_thunks(const PE& pe, ImportDescriptor& desc, uint32_t lookup, uint32_t iat, uint64_t va_bias,
                 size_t& total, Warnings& warn) {
  // Thunks are 8 bytes in PE32+ and 4 in PE32, and the top bit marks an import by ordinal.
  const bool plus = pe.is_pe32_plus();
  const size_t ts = plus ? 8 : 4;
  const uint64_t ordinal_flag = plus ? (uint64_t(1) << 63) : 0x80000000u;
  std::array<uint8_t, 8> buf{};
  const PEReader rbuf(buf);
  // The loop ends at a zero thunk, at either cap, or at the first unreadable thunk.
  for (size_t j = 0;; ++j) {
    if (j >= MAX_THUNKS_PER_DLL) {
      warn(fmt::format("imports of {}: more than {} thunks, rest ignored", desc.dll, MAX_THUNKS_PER_DLL));
      break;
    }
    // total is shared by every descriptor of one imports or delay_imports call.
    if (total >= MAX_IMPORTS_TOTAL) {
      warn(fmt::format("more than {} imports, rest ignored", MAX_IMPORTS_TOTAL));
      break;
    }
    const uint64_t at = uint64_t(lookup) + j * ts;
    if (at > UINT32_MAX || !pe.read_image(static_cast<uint32_t>(at), std::span(buf.data(), ts))) {
      warn(fmt::format("imports of {}: thunk table at 0x{:x} leaves the image", desc.dll, lookup));
      break;
    }
    const uint64_t thunk = plus ? rbuf.u64_at(0) : rbuf.u32_at(0);
    if (thunk == 0) break;
    ImportEntry e;
    e.thunk = thunk;
    // The address-table slot at the same index j gives the import's address: image base plus the
    // slot RVA. bound is read from the slot only when it is mapped.
    const uint64_t slot = uint64_t(iat) + j * ts;
    e.slot_rva = static_cast<uint32_t>(slot);
    e.address = pe.image_base() + slot;
    if (slot <= UINT32_MAX && pe.read_image(static_cast<uint32_t>(slot), std::span(buf.data(), ts)))
      e.bound = plus ? rbuf.u64_at(0) : rbuf.u32_at(0);
    if (thunk & ordinal_flag) {
      e.by_ordinal = true;
      // Only the low 16 bits are the ordinal.
      e.ordinal = static_cast<uint16_t>(thunk & 0xffff);
    } else {
      // A name thunk holds the RVA of a hint/name entry (a virtual address in old
      // delay-load descriptors); it must fit in 31 bits.
      const uint64_t hint_name = va_bias && thunk >= va_bias ? thunk - va_bias : thunk;
      if ((hint_name >> 31) != 0) {
        warn(fmt::format("imports of {}: thunk 0x{:x} is neither an ordinal nor a name", desc.dll, thunk));
        continue;
      }
      const uint32_t hn = static_cast<uint32_t>(hint_name);
      std::array<uint8_t, 2> hint{};
      const PEReader rhint(hint);
      // A hint/name entry is a 2-byte hint followed by the name; when either is unmapped the thunk
      // is skipped with a warning and not counted in total.
      auto name = pe.cstring_at_rva(hn + 2);
      if (!name || !pe.read_image(hn, hint)) {
        warn(fmt::format("imports of {}: name at 0x{:x} is not mapped", desc.dll, hn));
        continue;
      }
      e.hint = rhint.u16_at(0);
      e.name = *name;
    }
    desc.imports.push_back(e);
    ++total;
  }
}

}  // namespace

// Descriptors are read until an all-zero one; a descriptor whose DLL name is unmapped is dropped,
// but the walk goes on to the next.
WithWarnings<std::vector<ImportDescriptor>> PE::imports() const {
  WithWarnings<std::vector<ImportDescriptor>> result;
  Warnings warn{result.warnings};
  const uint32_t base = directory(IMAGE_DIRECTORY_ENTRY_IMPORT).virtual_address;
  if (base == 0) return result;
  size_t total = 0;
  std::array<uint8_t, IMPORT_DESCRIPTOR_SIZE> d{};
  const PEReader rd(d);
  for (size_t i = 0;; ++i) {
    if (i >= MAX_IMPORT_DESCRIPTORS) {
      warn(fmt::format("more than {} import descriptors, rest ignored", MAX_IMPORT_DESCRIPTORS));
      break;
    }
    const uint64_t at = uint64_t(base) + i * IMPORT_DESCRIPTOR_SIZE;
    if (at > UINT32_MAX || !read_image(static_cast<uint32_t>(at), d)) {
      warn(fmt::format("import descriptor {} at 0x{:x} is not mapped", i, at));
      break;
    }
    if (all_zero(d)) break;
    ImportDescriptor desc;
    desc.original_first_thunk = rd.u32_at(0);
    desc.time_date_stamp = rd.u32_at(4);
    desc.forwarder_chain = rd.u32_at(8);
    desc.name_rva = rd.u32_at(12);
    desc.first_thunk = rd.u32_at(16);
    auto dll = cstring_at_rva(desc.name_rva);
    if (!dll) {
      warn(fmt::format("import descriptor {}: DLL name at 0x{:x} is not mapped", i, desc.name_rva));
      continue;
    }
    desc.dll = *dll;
    // Names come from the lookup table when there is a usable one; bound images have
    // addresses, not names, in the address table.
    uint32_t lookup = desc.original_first_thunk;
    // Falls back to the address table when OriginalFirstThunk is 0 or unmapped; first_thunk is
    // passed as the address table in both cases.
    if (lookup == 0 || !is_mapped(lookup)) lookup = desc.first_thunk;
    if (lookup != 0) read_thunks(*this, desc, lookup, desc.first_thunk, 0, total, warn);
    result.value.push_back(std::move(desc));
  }
  return result;
}

WithWarnings<std::vector<ImportDescriptor>> PE::delay_imports() const {
  WithWarnings<std::vector<ImportDescriptor>> result;
  Warnings warn{result.warnings};
  const uint32_t base = directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT).virtual_address;
  if (base == 0) return result;
  size_t total = 0;
  std::array<uint8_t, DELAY_DESCRIPTOR_SIZE> d{};
  const PEReader rd(d);
  for (size_t i = 0;; ++i) {
    if (i >= MAX_IMPORT_DESCRIPTORS) {
      warn(fmt::format("more than {} delay-load descriptors, rest ignored", MAX_IMPORT_DESCRIPTORS));
      break;
    }
    const uint64_t at = uint64_t(base) + i * DELAY_DESCRIPTOR_SIZE;
    if (at > UINT32_MAX || !read_image(static_cast<uint32_t>(at), d)) {
      warn(fmt::format("delay-load descriptor {} at 0x{:x} is not mapped", i, at));
      break;
    }
    if (all_zero(d)) break;
    ImportDescriptor desc;
    desc.delay_load = true;
    desc.attributes = rd.u32_at(0);
    // Attribute bit 0 clear: an old-style descriptor whose fields are virtual addresses.
    const uint64_t bias = (desc.attributes & 1) ? 0 : image_base();
    // Zero stays zero; with an image base of 0x10000000 a field 0x10003000 becomes 0x3000, and a
    // value below the base is kept as an RVA.
    auto rva_of = [&](uint32_t v) -> uint32_t {
      if (v == 0) return 0;
      return bias && v >= bias ? static_cast<uint32_t>(v - bias) : v;
    };
    desc.name_rva = rva_of(rd.u32_at(4));
    desc.module_handle_rva = rva_of(rd.u32_at(8));
    desc.first_thunk = rva_of(rd.u32_at(12));
    desc.original_first_thunk = rva_of(rd.u32_at(16));
    desc.time_date_stamp = rd.u32_at(28);
    auto dll = cstring_at_rva(desc.name_rva);
    if (!dll) {
      warn(fmt::format("delay-load descriptor {}: DLL name at 0x{:x} is not mapped", i, desc.name_rva));
      continue;
    }
    desc.dll = *dll;
    uint32_t lookup = desc.original_first_thunk;
    if (lookup == 0 || !is_mapped(lookup)) lookup = desc.first_thunk;
    if (lookup != 0) read_thunks(*this, desc, lookup, desc.first_thunk, bias, total, warn);
    result.value.push_back(std::move(desc));
  }
  return result;
}

// Each descriptor is 8 bytes: a time stamp, the module name's offset from the directory start, and
// a count of 8-byte forwarder references that follow it. Descriptors and references both count
// toward MAX_BOUND_IMPORTS.
WithWarnings<std::vector<BoundImport>> PE::bound_imports() const {
  WithWarnings<std::vector<BoundImport>> result;
  Warnings warn{result.warnings};
  const auto& dir = directory(IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT);
  if (dir.virtual_address == 0) return result;
  const uint32_t base = dir.virtual_address;
  auto name_at = [&](uint16_t off) -> std::string_view {
    // An unmapped name gives an empty view rather than a warning.
    auto s = cstring_at_rva(base + off);
    return s ? *s : std::string_view{};
  };
  std::array<uint8_t, 8> e{};
  const PEReader re(e);
  uint64_t pos = base;
  size_t entries = 0;
  while (true) {
    if (entries >= MAX_BOUND_IMPORTS) {
      warn(fmt::format("more than {} bound imports, rest ignored", MAX_BOUND_IMPORTS));
      break;
    }
    if (pos > UINT32_MAX || !read_image(static_cast<uint32_t>(pos), e)) {
      warn(fmt::format("bound import descriptor at 0x{:x} is not mapped", pos));
      break;
    }
    if (all_zero(e)) break;
    BoundImport b;
    b.time_date_stamp = re.u32_at(0);
    b.module = name_at(re.u16_at(4));
    const uint16_t refs = re.u16_at(6);
    pos += 8;
    ++entries;
    // pos advances 8 bytes per reference read, so the next descriptor is read after them; a
    // reference that fails ends this list, and the outer loop then tries the same position.
    for (uint16_t r = 0; r < refs && entries < MAX_BOUND_IMPORTS; ++r, ++entries, pos += 8) {
      if (pos > UINT32_MAX || !read_image(static_cast<uint32_t>(pos), e)) break;
      b.forwarder_refs.push_back({re.u32_at(0), name_at(re.u16_at(4))});
    }
    result.value.push_back(std::move(b));
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Exports

namespace {
// Reads `count` little-endian words of `width` bytes at an RVA; stops early (with a
// warning) at the first unmapped one.
template <typename T>
std::vector<T> read_array(const PE& pe, uint32_t rva, size_t count, const char* what, Warnings& warn) {
  // Tries the whole array in one read_image; on failure it reads element by element to keep the
  // mapped prefix, because read_image reports no count of what it read.
  std::vector<T> out(count);
  if (count == 0) return out;
  // end may be exactly 2^32, in which case the last byte sits at RVA 0xffffffff.
  const uint64_t end = uint64_t(rva) + count * sizeof(T);
  if (end <= uint64_t(UINT32_MAX) + 1 &&
      pe.read_image(rva, std::span(reinterpret_cast<uint8_t*>(out.data()), count * sizeof(T))))
    return out;
  // Partly unmapped: keep the readable prefix.
  size_t n = 0;
  std::array<uint8_t, sizeof(T)> b{};
  while (n < count && uint64_t(rva) + n * sizeof(T) <= UINT32_MAX &&
         pe.read_image(static_cast<uint32_t>(rva + n * sizeof(T)), b)) {
    std::memcpy(&out[n], b.data(), sizeof(T));
    ++n;
  }
  warn(fmt::format("export {} at 0x{:x}: only {} of {} entries are mapped", what, rva, n, count));
  out.resize(n);
  return out;
}
}  // namespace

WithWarnings<std::optional<ExportDirectory>> PE::exports() const {
  WithWarnings<std::optional<ExportDirectory>> result;
  Warnings warn{result.warnings};
  const auto& dir = directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
  if (dir.virtual_address == 0) return result;
  std::array<uint8_t, EXPORT_DIRECTORY_SIZE> d{};
  const PEReader rd(d);
  if (!read_image(dir.virtual_address, d)) {
    warn(fmt::format("export directory at 0x{:x} is not mapped", dir.virtual_address));
    return result;
  }
  ExportDirectory ed;
  ed.characteristics = rd.u32_at(0);
  ed.time_date_stamp = rd.u32_at(4);
  ed.major_version = rd.u16_at(8);
  ed.minor_version = rd.u16_at(10);
  ed.name_rva = rd.u32_at(12);
  ed.base = rd.u32_at(16);
  ed.number_of_functions = rd.u32_at(20);
  ed.number_of_names = rd.u32_at(24);
  ed.address_of_functions = rd.u32_at(28);
  ed.address_of_names = rd.u32_at(32);
  ed.address_of_name_ordinals = rd.u32_at(36);
  // An unmapped module name leaves ed.name empty without a warning.
  if (auto n = cstring_at_rva(ed.name_rva)) ed.name = *n;

  size_t nf = ed.number_of_functions, nn = ed.number_of_names;
  if (nf > MAX_EXPORTS) {
    warn(fmt::format("{} exported functions declared, only {} read", nf, MAX_EXPORTS));
    nf = MAX_EXPORTS;
  }
  if (nn > MAX_EXPORTS) {
    warn(fmt::format("{} export names declared, only {} read", nn, MAX_EXPORTS));
    nn = MAX_EXPORTS;
  }
  const auto functions = read_array<uint32_t>(*this, ed.address_of_functions, nf, "address table", warn);
  std::vector<uint32_t> names;
  std::vector<uint16_t> ordinals;
  // Name and ordinal tables are read only when names are declared; either may come back shorter,
  // and only the shorter length pairs names with ordinals.
  if (nn) {
    names = read_array<uint32_t>(*this, ed.address_of_names, nn, "name table", warn);
    ordinals = read_array<uint16_t>(*this, ed.address_of_name_ordinals, nn, "ordinal table", warn);
  }
  // A function address inside the export directory's own range is a forwarder string, not code.
  const uint64_t fwd_lo = dir.virtual_address, fwd_hi = uint64_t(dir.virtual_address) + dir.size;
  auto make = [&](uint32_t index) {
    ExportSymbol s;
    // The ordinal is Base plus the function index, so Base 1 and index 0 give ordinal 1.
    s.ordinal = ed.base + index;
    s.address = functions[index];
    if (s.address >= fwd_lo && s.address < fwd_hi) {
      if (auto f = cstring_at_rva(s.address)) s.forwarder = *f;
    }
    return s;
  };
  std::vector<bool> named(functions.size(), false);
  const size_t named_count = std::min(names.size(), ordinals.size());
  ed.symbols.reserve(std::min(named_count + functions.size(), MAX_EXPORTS));
  bool full = false;
  // Once full, room warns once and returns false for every later call.
  auto room = [&] {
    if (ed.symbols.size() < MAX_EXPORTS) return true;
    if (!full) warn(fmt::format("more than {} exported symbols, rest ignored", MAX_EXPORTS));
    full = true;
    return false;
  };
  // Named exports come first, in name-table order; a name whose ordinal lies past the function
  // table or whose string is unmapped is skipped, and its function is left unmarked.
  for (size_t j = 0; j < named_count && room(); ++j) {
    const uint16_t index = ordinals[j];
    if (index >= functions.size()) {
      warn(fmt::format("export name {} refers to function index {} beyond the table", j, index));
      continue;
    }
    ExportSymbol s = make(index);
    auto name = cstring_at_rva(names[j]);
    if (!name) {
      warn(fmt::format("export name {} at 0x{:x} is not mapped", j, names[j]));
      continue;
    }
    s.name = *name;
    named[index] = true;
    ed.symbols.push_back(s);
  }
  // Then each function no name reached, in index order, skipping empty slots with address 0.
  for (size_t i = 0; i < functions.size(); ++i) {
    if (named[i] || functions[i] == 0) continue;
    if (!room()) break;
    ed.symbols.push_back(make(static_cast<uint32_t>(i)));
  }
  result.value = std::move(ed);
  return result;
}

// ---------------------------------------------------------------------------------------
// TLS callbacks and the exception directory's function table

WithWarnings<std::vector<uint64_t>> PE::tls_callbacks() const {
  WithWarnings<std::vector<uint64_t>> result;
  Warnings warn{result.warnings};
  const uint32_t dir = directory(IMAGE_DIRECTORY_ENTRY_TLS).virtual_address;
  if (dir == 0) return result;
  const bool plus = is_pe32_plus();
  const size_t ps = plus ? 8 : 4;
  std::array<uint8_t, 8> buf{};
  const PEReader rbuf(buf);
  // Reads one pointer of the image's width through read_image, reusing buf; AddressOfCallBacks is
  // at dir + 24 in PE32+ and dir + 12 in PE32.
  auto pointer_at = [&](uint64_t rva) -> std::optional<uint64_t> {
    if (rva > UINT32_MAX || !read_image(static_cast<uint32_t>(rva), std::span(buf.data(), ps))) return std::nullopt;
    return plus ? rbuf.u64_at(0) : rbuf.u32_at(0);
  };
  // AddressOfCallBacks follows the raw-data start and end and the index address.
  auto array = pointer_at(uint64_t(dir) + 3 * ps);
  if (!array) {
    warn(fmt::format("TLS directory at 0x{:x} is not mapped", dir));
    return result;
  }
  if (*array == 0) return result;
  // The array address is a virtual address and becomes an RVA by subtracting the image base; the
  // callbacks are returned as virtual addresses, as read.
  if (*array < image_base()) {
    warn(fmt::format("TLS callback array 0x{:x} lies below the image base", *array));
    return result;
  }
  const uint64_t rva = *array - image_base();
  for (size_t i = 0;; ++i) {
    if (i >= MAX_TLS_CALLBACKS) {
      warn(fmt::format("more than {} TLS callbacks, rest ignored", MAX_TLS_CALLBACKS));
      break;
    }
    auto cb = pointer_at(rva + i * ps);
    if (!cb) {
      warn(fmt::format("TLS callback array at 0x{:x} leaves the image", rva));
      break;
    }
    // A null pointer ends the array.
    if (*cb == 0) break;
    result.value.push_back(*cb);
  }
  return result;
}

// Read only for PE32+. Each entry is three 32-bit words kept in file order, and the count is the
// directory size over 12, so a size of 0x30 gives 4 entries; an all-zero entry ends the table
// early.
WithWarnings<std::vector<RuntimeFunction>> PE::runtime_functions() const {
  WithWarnings<std::vector<RuntimeFunction>> result;
  Warnings warn{result.warnings};
  const auto& dir = directory(IMAGE_DIRECTORY_ENTRY_EXCEPTION);
  if (dir.virtual_address == 0 || !is_pe32_plus()) return result;
  size_t n = dir.size / 12;
  if (n > MAX_RUNTIME_FUNCTIONS) {
    warn(fmt::format("{} function table entries declared, only {} read", n, MAX_RUNTIME_FUNCTIONS));
    n = MAX_RUNTIME_FUNCTIONS;
  }
  std::array<uint8_t, 12> e{};
  const PEReader re(e);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t at = uint64_t(dir.virtual_address) + 12 * i;
    if (at > UINT32_MAX || !read_image(static_cast<uint32_t>(at), e)) {
      warn(fmt::format("function table entry {} at 0x{:x} is not mapped", i, at));
      break;
    }
    if (all_zero(e)) break;
    result.value.push_back({re.u32_at(0), re.u32_at(4), re.u32_at(8)});
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Relocations

WithWarnings<std::vector<Relocation>> PE::relocations() const {
  WithWarnings<std::vector<Relocation>> result;
  Warnings warn{result.warnings};
  const auto& dir = directory(IMAGE_DIRECTORY_ENTRY_BASERELOC);
  if (dir.virtual_address == 0 || dir.size == 0) return result;
  const uint64_t end = uint64_t(dir.virtual_address) + dir.size;
  uint64_t pos = dir.virtual_address;
  std::vector<uint8_t> block;
  std::array<uint8_t, 8> h{};
  const PEReader rh(h);
  // Blocks are read while a full 8-byte header fits before end; each has a page RVA and a size
  // that includes this header.
  for (size_t blocks = 0; pos + 8 <= end; ++blocks) {
    if (blocks >= MAX_RELOCATION_BLOCKS) {
      warn(fmt::format("more than {} relocation blocks, rest ignored", MAX_RELOCATION_BLOCKS));
      break;
    }
    if (pos > UINT32_MAX || !read_image(static_cast<uint32_t>(pos), h)) {
      warn(fmt::format("relocation block at 0x{:x} is not mapped", pos));
      break;
    }
    const uint32_t page = rh.u32_at(0);
    const uint32_t size = rh.u32_at(4);
    if (size < 8) {
      // Size 0 ends the table in some linkers' padding; anything else below 8 is broken
      // and would not advance.
      if (size != 0 || page != 0) warn(fmt::format("relocation block at 0x{:x} has size {}", pos, size));
      break;
    }
    if (size > MAX_RELOCATION_BLOCK_SIZE) {
      warn(fmt::format("relocation block at 0x{:x} has size {}, more than a page can need", pos, size));
      break;
    }
    // A block longer than what is left of the directory is cut to it, and an odd body drops its
    // last byte: size 0x0d gives a 4-byte body of two entries.
    uint64_t body = std::min<uint64_t>(size, end - pos) - 8;
    body &= ~uint64_t(1);
    block.resize(body);
    if (body && !read_image(static_cast<uint32_t>(pos + 8), block)) {
      warn(fmt::format("relocation block at 0x{:x} is not mapped", pos));
      break;
    }
    const PEReader rblock(block);
    for (size_t k = 0; k < body; k += 2) {
      if (result.value.size() >= MAX_RELOCATIONS) {
        warn(fmt::format("more than {} relocations, rest ignored", MAX_RELOCATIONS));
        return result;
      }
      const uint16_t e = rblock.u16_at(k);
      // Each 16-bit entry holds a type in the top 4 bits and an offset within the page in the low
      // 12, so 0xa010 is type 10 at page + 0x10.
      const uint8_t type = static_cast<uint8_t>(e >> 12);
      if (type == 0) continue;  // IMAGE_REL_BASED_ABSOLUTE: padding
      result.value.push_back({page + (e & 0xfffu), type});
    }
    // Advances by the declared size even when the body was cut, so the loop condition then ends
    // the walk.
    pos += size;
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Resources

namespace {
// Depth-first walk of the resource tree: path holds the IDs from the root to the current entry and
// is copied into each leaf, visited holds directory offsets already entered, and entries counts
// entries over all directories.
struct ResourceWalk {
  const PE& pe;
  uint32_t root;
  Warnings& warn;
  std::vector<ResourceEntry>& out;
  std::unordered_set<uint32_t> visited;
  size_t entries = 0;
  std::vector<ResourceId> path;

  bool read(uint64_t rva, std::span<uint8_t> b) {
    return rva <= UINT32_MAX && pe.read_image(static_cast<uint32_t>(rva), b);
  }

  // A directory is a 16-byte header with its named and ID entry counts at 12 and 14, followed by
  // that many 8-byte entries.
  void walk(uint32_t offset, size_t depth) {
    std::array<uint8_t, 16> d{};
    const PEReader rd(d);
    if (!read(uint64_t(root) + offset, d)) {
      warn(fmt::format("resource directory at +0x{:x} is not mapped", offset));
      return;
    }
    const size_t count = size_t(rd.u16_at(12)) + rd.u16_at(14);
    for (size_t i = 0; i < count; ++i) {
      if (entries >= MAX_RESOURCE_ENTRIES) {
        // entries moves one past the cap, so this warning is given once.
        if (entries++ == MAX_RESOURCE_ENTRIES) warn(fmt::format("more than {} resource entries, rest ignored", MAX_RESOURCE_ENTRIES));
        return;
      }
      ++entries;
      std::array<uint8_t, 8> e{};
      const PEReader re(e);
      if (!read(uint64_t(root) + offset + 16 + 8 * i, e)) {
        warn(fmt::format("resource entry {} of directory +0x{:x} is not mapped", i, offset));
        return;
      }
      const uint32_t name = re.u32_at(0);
      const uint32_t target = re.u32_at(4);
      ResourceId id;
      // With the high bit set, the name is a root offset to a length-prefixed UTF-16 string; a
      // failed read leaves it empty but still marked as a name.
      if (name & 0x80000000u) {
        id.is_name = true;
        const uint64_t at = uint64_t(root) + (name & 0x7fffffffu);
        std::array<uint8_t, 2> len{};
        const PEReader rlen(len);
        if (read(at, len)) {
          std::vector<uint8_t> units(size_t(rlen.u16_at(0)) * 2);
          if (read(at + 2, units)) {
            const PEReader runits(units);
            id.name.resize(units.size() / 2);
            for (size_t k = 0; k < id.name.size(); ++k) id.name[k] = static_cast<char16_t>(runits.u16_at(2 * k));
          }
        }
      } else {
        id.id = name;
      }
      path.push_back(std::move(id));
      // With the high bit set, the target is a subdirectory at that root offset; otherwise it is a
      // 16-byte data entry whose first word is an RVA, not a root offset.
      if (target & 0x80000000u) {
        const uint32_t sub = target & 0x7fffffffu;
        if (depth + 1 >= MAX_RESOURCE_DEPTH) {
          warn(fmt::format("resource tree deeper than {} levels", MAX_RESOURCE_DEPTH));
        } else if (!visited.insert(sub).second) {
          warn(fmt::format("resource directory +0x{:x} is reached twice (cycle)", sub));
        } else {
          walk(sub, depth + 1);
        }
      } else {
        std::array<uint8_t, 16> leaf{};
        const PEReader rleaf(leaf);
        if (read(uint64_t(root) + target, leaf)) {
          ResourceEntry r;
          r.path = path;
          r.data_rva = rleaf.u32_at(0);
          r.size = rleaf.u32_at(4);
          r.code_page = rleaf.u32_at(8);
          // data stays empty unless all size bytes are file-backed in one region.
          if (auto b = pe.bytes_at_rva(r.data_rva, r.size)) r.data = *b;
          out.push_back(std::move(r));
        } else {
          warn(fmt::format("resource data entry at +0x{:x} is not mapped", target));
        }
      }
      // Popped on every path that pushed, so each sibling starts from the same prefix.
      path.pop_back();
    }
  }
};
}  // namespace

WithWarnings<std::vector<ResourceEntry>> PE::resources() const {
  WithWarnings<std::vector<ResourceEntry>> result;
  Warnings warn{result.warnings};
  const uint32_t root = directory(IMAGE_DIRECTORY_ENTRY_RESOURCE).virtual_address;
  if (root == 0) return result;
  // Aggregate order: pe, root, warn, out, visited, entries, path.
  ResourceWalk w{*this, root, warn, result.value, {}, 0, {}};
  w.visited.insert(0);
  w.walk(0, 0);
  return result;
}

// Returns nullopt when the directory is absent or its 72 bytes cannot all be read through the
// image; fields come from fixed offsets, and bytes 40 to 47 are not read.
std::optional<ClrHeader> PE::clr_header() const {
  const auto& dir = directory(IMAGE_DIRECTORY_ENTRY_COM_DESCRIPTOR);
  if (dir.virtual_address == 0) return std::nullopt;
  std::array<uint8_t, CLR_HEADER_SIZE> h{};
  const PEReader rh(h);
  if (!read_image(dir.virtual_address, h)) return std::nullopt;
  ClrHeader c;
  c.rva = dir.virtual_address;
  c.size = dir.size;
  c.cb = rh.u32_at(0);
  c.major_runtime_version = rh.u16_at(4);
  c.minor_runtime_version = rh.u16_at(6);
  c.metadata = {rh.u32_at(8), rh.u32_at(12)};
  c.flags = rh.u32_at(16);
  c.entry_point_token = rh.u32_at(20);
  c.resources = {rh.u32_at(24), rh.u32_at(28)};
  c.strong_name_signature = {rh.u32_at(32), rh.u32_at(36)};
  c.vtable_fixups = {rh.u32_at(48), rh.u32_at(52)};
  return c;
}

// Used bytes end at the farthest end of any section's raw data, taken from the raw
// PointerToRawData and SizeOfRawData rather than the rounded values land uses, and start from
// SizeOfHeaders; everything after that is overlay, and there is none when it reaches the file's
// end.
std::optional<uint64_t> PE::overlay_offset() const {
  uint64_t end = std::min<uint64_t>(opt_.size_of_headers, data_.size());
  for (const auto& s : sections_) {
    if (s.pointer_to_raw_data == 0 || s.size_of_raw_data == 0) continue;
    end = std::max<uint64_t>(end, uint64_t(s.pointer_to_raw_data) + s.size_of_raw_data);
  }
  if (end >= data_.size()) return std::nullopt;
  return end;
}

std::span<const uint8_t> PE::overlay() const {
  auto at = overlay_offset();
  // Empty when there is no overlay.
  return at ? data_.subspan(*at) : std::span<const uint8_t>{};
}

}  // namespace velk::formats
