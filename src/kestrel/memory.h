// The address space of a workspace: memory maps (each a range of virtual addresses with
// permissions and the bytes loaded into it; addresses past the loaded bytes read as zero,
// so huge virtual sizes cost nothing) and the segment names a loader gives to ranges.
// Lookups are binary searches over maps sorted by start, with the last hit cached.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrel/types.h"

namespace kestrel {

// The loaded bytes of a map: a read-only view, either of the input's bytes (whoever
// loaded them keeps them alive through the owner) or of storage of the map's own, which
// copies of the map share until one of them writes.
class MapBytes {
 public:
  MapBytes() = default;
  // A view of bytes that `owner` keeps alive.
  MapBytes(std::span<const uint8_t> view, std::shared_ptr<const void> owner)
      : view_(view), owner_(std::move(owner)) {}
  MapBytes& operator=(std::vector<uint8_t> bytes) {
    auto own = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    view_ = *own;
    own_ = own;
    owner_ = std::move(own);
    return *this;
  }
  template <typename It>
  void assign(It first, It last) { *this = std::vector<uint8_t>(first, last); }
  void assign(size_t n, uint8_t value) { *this = std::vector<uint8_t>(n, value); }

  size_t size() const noexcept { return view_.size(); }
  bool empty() const noexcept { return view_.empty(); }
  const uint8_t* data() const noexcept { return view_.data(); }
  uint8_t operator[](size_t i) const noexcept { return view_[i]; }
  auto begin() const noexcept { return view_.begin(); }
  auto end() const noexcept { return view_.end(); }
  std::span<const uint8_t> span() const noexcept { return view_; }
  operator std::span<const uint8_t>() const noexcept { return view_; }

  // Keeps the first n bytes (n at most size()).
  void shrink(size_t n) noexcept { view_ = view_.first(std::min(n, view_.size())); }
  // Drops the first n bytes (all of them when n is past the end).
  void drop_front(size_t n) noexcept { view_ = n >= view_.size() ? view_.last(0) : view_.subspan(n); }
  // The bytes for writing (relocations): copied into storage of the map's own first,
  // unless the map is already the only holder of such storage.
  std::span<uint8_t> writable() {
    if (!own_ || own_.use_count() > 2) *this = std::vector<uint8_t>(view_.begin(), view_.end());
    const size_t at = static_cast<size_t>(view_.data() - own_->data());
    return {own_->data() + at, view_.size()};
  }

 private:
  std::span<const uint8_t> view_;
  std::shared_ptr<const void> owner_;          // keeps view_ alive
  std::shared_ptr<std::vector<uint8_t>> own_;  // the storage when it is the map's own
};

struct MemoryMap {
  Addr start = 0;
  uint64_t size = 0;            // virtual size
  uint8_t perms = PERM_READ;    // Perm bits
  std::string name;             // loader's name for the map (section or segment)
  MapBytes bytes;               // at most `size` bytes; the rest reads as zero

  Addr end() const { return start + size; }
  bool contains(Addr a) const { return a >= start && a - start < size; }
  bool executable() const { return perms & PERM_EXEC; }
};

// A named range (PE section, ELF section) used for names; not necessarily a whole map.
struct Segment {
  Addr start = 0;
  uint64_t size = 0;
  std::string name;
};

class Memory {
 public:
  // Adds a map. Maps may not overlap an existing one (the overlap is cut from the new
  // map; a map cut to nothing is dropped). Throws CorruptFile past MAX_MAPS or
  // MAX_MAPPED_SIZE. Returns false when the map was dropped.
  // Costs O(log maps) to place the map, plus moving the maps after it.
  bool add_map(MemoryMap map);
  // Adds maps as add_map would one after the other (an earlier map wins an overlap), in
  // O(n log n) whatever their order: loaders of files with thousands of sections use it.
  // Returns, for each map, whether it was kept.
  std::vector<bool> add_maps(std::vector<MemoryMap> maps);
  void add_segment(Segment seg);
  // Adds segments as add_segment would one after the other, in O(n log n).
  void add_segments(std::vector<Segment> segs);

  const std::vector<MemoryMap>& maps() const { return maps_; }
  const std::vector<Segment>& segments() const { return segments_; }

  const MemoryMap* map_at(Addr a) const;
  const Segment* segment_at(Addr a) const;
  bool is_valid(Addr a) const { return map_at(a) != nullptr; }
  bool is_executable(Addr a) const {
    const MemoryMap* m = map_at(a);
    return m && m->executable();
  }

  // Reads n bytes at a, all inside one map. nullopt when the range leaves the map.
  bool read(Addr a, void* out, size_t n) const;
  std::optional<uint8_t> read_u8(Addr a) const;
  std::optional<uint32_t> read_u32(Addr a) const;
  std::optional<uint64_t> read_u64(Addr a) const;
  // Pointer-sized read (4 or 8 bytes).
  std::optional<uint64_t> read_pointer(Addr a, unsigned ptr_size) const;
  // Up to n bytes from a, cut at the end of the containing map. Empty outside memory.
  std::vector<uint8_t> read_upto(Addr a, size_t n) const;
  // A view of the loaded bytes at a (up to the end of the loaded bytes of the map; the
  // zero-filled tail is not part of the view). Empty when a is not in loaded bytes.
  std::span<const uint8_t> view(Addr a) const;

  // String heuristics; see memory.cpp for the rules.
  // Length in bytes of the ASCII string at a, NUL excluded; 0 when none.
  size_t ascii_string_length(Addr a) const;
  // Length in bytes of the UTF-16LE string at a, terminating NUL excluded; 0 when none.
  size_t utf16_string_length(Addr a) const;
  bool looks_like_ascii(Addr a) const { return ascii_string_length(a) > 0; }
  bool looks_like_utf16(Addr a) const { return utf16_string_length(a) > 0; }

  uint64_t total_size() const { return total_; }

 private:
  void count_map(const MemoryMap& map);

  std::vector<MemoryMap> maps_;
  std::vector<Segment> segments_;
  uint64_t total_ = 0;
  LookupHint last_;
};

}  // namespace kestrel
