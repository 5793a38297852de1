// Memory maps and the string heuristics of the workspace.
#include "kestrel/memory.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

namespace kestrel {

std::string_view arch_name(Arch arch) { return arch == Arch::AMD64 ? "amd64" : "i386"; }
std::string_view format_name(Format format) {
  switch (format) {
    case Format::PE: return "pe";
    case Format::ELF: return "elf";
    default: return "raw";
  }
}

namespace {

// Keeps a map's size from reaching past the last address (so that end() never wraps) and
// its bytes within its size.
void clamp_map(MemoryMap& map) {
  if (map.size > ~map.start) map.size = ~map.start;
  if (map.bytes.size() > map.size) map.bytes.shrink(static_cast<size_t>(map.size));
}

// Cuts `map` to the longest run from its start that its neighbours leave free. Existing
// maps are disjoint and sorted, so only two matter: the one starting at or before the map's
// start (ending at `before_end`) may cover its start, and the first one after its start
// (starting at `next_start`) may cut its tail. False when nothing is left.
bool cut_to_free_run(MemoryMap& map, std::optional<Addr> before_end, std::optional<Addr> next_start) {
  if (before_end && *before_end > map.start) {
    const uint64_t cut = *before_end - map.start;
    if (cut >= map.size) return false;
    map.start += cut;
    map.size -= cut;
    map.bytes.drop_front(cut >= map.bytes.size() ? map.bytes.size() : static_cast<size_t>(cut));
  }
  if (next_start && *next_start < map.end()) {
    map.size = *next_start - map.start;
    if (map.bytes.size() > map.size) map.bytes.shrink(static_cast<size_t>(map.size));
  }
  return map.size != 0;
}

}  // namespace

void Memory::count_map(const MemoryMap& map) {
  if (maps_.size() >= MAX_MAPS) throw CorruptFile("too many memory maps");
  if (map.size > MAX_MAPPED_SIZE || total_ + map.size > MAX_MAPPED_SIZE)
    throw CorruptFile("mapped size too large");
  total_ += map.size;
}

bool Memory::add_map(MemoryMap map) {
  if (map.size == 0) return false;
  clamp_map(map);
  const auto next = std::upper_bound(maps_.begin(), maps_.end(), map.start,
                                     [](Addr v, const MemoryMap& m) { return v < m.start; });
  const std::optional<Addr> before_end = next != maps_.begin() ? std::optional(std::prev(next)->end()) : std::nullopt;
  const std::optional<Addr> next_start = next != maps_.end() ? std::optional(next->start) : std::nullopt;
  if (!cut_to_free_run(map, before_end, next_start)) return false;
  count_map(map);
  maps_.insert(next, std::move(map));
  last_.set(0);
  return true;
}

std::vector<bool> Memory::add_maps(std::vector<MemoryMap> maps) {
  // The maps taken so far (start -> end), existing and new, for the neighbour lookups.
  std::map<Addr, Addr> taken;
  for (const MemoryMap& m : maps_) taken.emplace_hint(taken.end(), m.start, m.end());
  std::vector<bool> kept(maps.size(), false);
  for (size_t i = 0; i < maps.size(); ++i) {
    MemoryMap& map = maps[i];
    if (map.size == 0) continue;
    clamp_map(map);
    const auto next = taken.upper_bound(map.start);
    const std::optional<Addr> before_end = next != taken.begin() ? std::optional(std::prev(next)->second) : std::nullopt;
    const std::optional<Addr> next_start = next != taken.end() ? std::optional(next->first) : std::nullopt;
    if (!cut_to_free_run(map, before_end, next_start)) continue;
    count_map(map);
    taken.emplace(map.start, map.end());
    maps_.push_back(std::move(map));
    kept[i] = true;
  }
  std::sort(maps_.begin(), maps_.end(), [](const MemoryMap& a, const MemoryMap& b) { return a.start < b.start; });
  last_.set(0);
  return kept;
}

void Memory::add_segment(Segment seg) {
  if (segments_.size() >= MAX_MAPS) return;
  auto pos = std::upper_bound(segments_.begin(), segments_.end(), seg.start,
                              [](Addr a, const Segment& s) { return a < s.start; });
  segments_.insert(pos, std::move(seg));
}

void Memory::add_segments(std::vector<Segment> segs) {
  for (Segment& s : segs) {
    if (segments_.size() >= MAX_MAPS) break;
    segments_.push_back(std::move(s));
  }
  // Stable: segments of one start stay in the order they were added, as add_segment keeps them.
  std::stable_sort(segments_.begin(), segments_.end(), [](const Segment& a, const Segment& b) { return a.start < b.start; });
}

const MemoryMap* Memory::map_at(Addr a) const {
  if (maps_.empty()) return nullptr;
  if (const size_t last = last_.get(); last < maps_.size() && maps_[last].contains(a)) return &maps_[last];
  auto it = std::upper_bound(maps_.begin(), maps_.end(), a,
                             [](Addr v, const MemoryMap& m) { return v < m.start; });
  if (it == maps_.begin()) return nullptr;
  --it;
  if (!it->contains(a)) return nullptr;
  last_.set(static_cast<size_t>(it - maps_.begin()));
  return &*it;
}

const Segment* Memory::segment_at(Addr a) const {
  // Segments may nest or overlap (ELF sections inside a load segment): take the last
  // one starting at or before a that contains it.
  auto it = std::upper_bound(segments_.begin(), segments_.end(), a,
                             [](Addr v, const Segment& s) { return v < s.start; });
  while (it != segments_.begin()) {
    --it;
    if (a - it->start < it->size) return &*it;
    if (a - it->start > (1ull << 32)) break;  // far behind: stop scanning
  }
  return nullptr;
}

bool Memory::read(Addr a, void* out, size_t n) const {
  const MemoryMap* m = map_at(a);
  if (!m) return false;
  uint64_t off = a - m->start;
  if (n > m->size - off) return false;
  auto* dst = static_cast<uint8_t*>(out);
  size_t have = off < m->bytes.size() ? std::min<size_t>(n, m->bytes.size() - off) : 0;
  if (have) std::memcpy(dst, m->bytes.data() + off, have);
  if (have < n) std::memset(dst + have, 0, n - have);
  return true;
}

std::optional<uint8_t> Memory::read_u8(Addr a) const {
  uint8_t v;
  if (!read(a, &v, 1)) return std::nullopt;
  return v;
}
std::optional<uint32_t> Memory::read_u32(Addr a) const {
  uint32_t v;
  if (!read(a, &v, 4)) return std::nullopt;
  return v;
}
std::optional<uint64_t> Memory::read_u64(Addr a) const {
  uint64_t v;
  if (!read(a, &v, 8)) return std::nullopt;
  return v;
}
std::optional<uint64_t> Memory::read_pointer(Addr a, unsigned ptr_size) const {
  if (ptr_size == 8) return read_u64(a);
  auto v = read_u32(a);
  if (!v) return std::nullopt;
  return *v;
}

std::vector<uint8_t> Memory::read_upto(Addr a, size_t n) const {
  const MemoryMap* m = map_at(a);
  if (!m) return {};
  uint64_t avail = m->size - (a - m->start);
  std::vector<uint8_t> out(static_cast<size_t>(std::min<uint64_t>(n, avail)));
  read(a, out.data(), out.size());
  return out;
}

std::span<const uint8_t> Memory::view(Addr a) const {
  const MemoryMap* m = map_at(a);
  if (!m) return {};
  uint64_t off = a - m->start;
  if (off >= m->bytes.size()) return {};
  return std::span<const uint8_t>(m->bytes).subspan(static_cast<size_t>(off));
}

// String heuristics.
//
// ASCII: a run of at least MIN_ASCII printable bytes (0x20..0x7E plus tab, CR, LF) that
// ends in a NUL byte. Requiring the terminator keeps random printable bytes in code or
// tables from passing as text; requiring a minimum length keeps short byte patterns
// (a pointer whose low bytes happen to be printable) out. The reported length excludes
// the NUL.
//
// UTF-16: a run of at least MIN_UTF16 code units ending in a NUL unit, where every unit
// is a printable character: either an ASCII-range unit as above (high byte zero), or a
// unit in the Latin-1 supplement and the general BMP letter ranges (0x00A0..0xD7FF,
// 0xE000..0xFFFD) whose two bytes are not both printable ASCII (that is ASCII text read
// in pairs), as long as at least half of the units are ASCII-range. The ASCII share
// rule stops arbitrary 16-bit data (tables of small integers are already excluded by
// printability) from passing as text in scripts we cannot tell apart from noise.
namespace {
constexpr size_t MIN_ASCII = 4;
constexpr size_t MIN_UTF16 = 4;
inline bool printable(uint8_t c) { return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

size_t Memory::ascii_string_length(Addr a) const {
  auto v = view(a);
  if (v.empty()) return 0;
  size_t limit = std::min(v.size(), MAX_STRING_LEN);
  size_t n = 0;
  while (n < limit && printable(v[n])) ++n;
  if (n < MIN_ASCII) return 0;
  // The NUL terminator must be there (a string reaching the end of the loaded bytes
  // is terminated by the zero fill when the map is larger than its bytes).
  if (n < v.size()) return v[n] == 0 && n < limit ? n : 0;
  const MemoryMap* m = map_at(a);
  return (m && m->bytes.size() < m->size) ? n : 0;
}

size_t Memory::utf16_string_length(Addr a) const {
  auto v = view(a);
  if (v.size() < 2) return 0;
  size_t limit = std::min(v.size(), MAX_STRING_LEN) & ~size_t(1);
  size_t units = 0, ascii = 0;
  size_t i = 0;
  for (; i + 1 < limit; i += 2) {
    uint16_t u = static_cast<uint16_t>(v[i] | (v[i + 1] << 8));
    if (u == 0) break;
    if (u < 0x80) {
      if (!printable(static_cast<uint8_t>(u))) return 0;
      ++ascii;
    } else if (!((u >= 0xA0 && u < 0xD800) || (u >= 0xE000 && u <= 0xFFFD)) ||
               (printable(v[i]) && printable(v[i + 1]))) {
      return 0;  // not a character, or two ASCII characters read as one unit
    }
    ++units;
  }
  if (units < MIN_UTF16 || ascii * 2 < units) return 0;
  if (i + 1 >= limit) {
    const MemoryMap* m = map_at(a);
    if (!(m && m->bytes.size() < m->size && i + 1 >= v.size())) return 0;
  }
  return units * 2;
}

}  // namespace kestrel
