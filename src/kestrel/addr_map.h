// A hash map keyed by address, for the lookups made once per instruction or call (function
// and block starts, import slots, data addresses). Open addressing with linear probing over
// a power-of-two table kept at most half full; keys are mixed by a multiplication so that
// aligned addresses spread over the table. Values live in one dense array in insertion
// order; slots hold the key and the value's position, so a lookup touches one slot and,
// when found, one value. Nothing is ever erased.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "velk/util/large_alloc.h"

namespace kestrel {

template <typename V>
class AddrMap {
 public:
  size_t size() const noexcept { return values_.size(); }
  bool empty() const noexcept { return values_.empty(); }

  const V* find(uint64_t key) const noexcept {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = home(key); ; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (s.pos == 0) return nullptr;
      if (s.key == key) return &values_[s.pos - 1].second;
    }
  }
  V* find(uint64_t key) noexcept { return const_cast<V*>(std::as_const(*this).find(key)); }
  bool contains(uint64_t key) const noexcept { return find(key) != nullptr; }

  // The value of the key, default-constructed and inserted when absent; whether it was.
  std::pair<V*, bool> try_emplace(uint64_t key) {
    if ((values_.size() + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    size_t i = home(key);
    for (; slots_[i].pos != 0; i = (i + 1) & mask)
      if (slots_[i].key == key) return {&values_[slots_[i].pos - 1].second, false};
    values_.emplace_back(key, V{});
    slots_[i] = Slot{key, static_cast<uint32_t>(values_.size())};
    return {&values_.back().second, true};
  }
  // Inserts the value unless the key is present (then the present value stays).
  bool emplace(uint64_t key, V value) {
    auto [v, added] = try_emplace(key);
    if (added) *v = std::move(value);
    return added;
  }
  V& operator[](uint64_t key) { return *try_emplace(key).first; }

  void reserve(size_t n) {
    values_.reserve(n);
    const size_t want = std::bit_ceil(std::max<size_t>(16, n * 2));
    if (want > slots_.size()) rehash(want);
  }
  // Empties the map; the vectors keep their storage for what comes next.
  void clear() noexcept {
    values_.clear();
    slots_.clear();
  }

  // (key, value) pairs in insertion order.
  auto begin() const noexcept { return values_.begin(); }
  auto end() const noexcept { return values_.end(); }

 private:
  struct Slot {
    uint64_t key = 0;
    uint32_t pos = 0;  // position in values_ + 1; 0 is an empty slot
  };

  size_t home(uint64_t key) const noexcept {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
  }
  void grow() { rehash(slots_.empty() ? 16 : slots_.size() * 2); }
  void rehash(size_t n) {
    slots_.assign(n, Slot{});
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(n));
    const size_t mask = n - 1;
    for (uint32_t p = 0; p < values_.size(); ++p) {
      size_t i = home(values_[p].first);
      while (slots_[i].pos != 0) i = (i + 1) & mask;
      slots_[i] = Slot{values_[p].first, p + 1};
    }
  }

  velk::util::LargeVector<Slot> slots_;
  velk::util::LargeVector<std::pair<uint64_t, V>> values_;
  unsigned shift_ = 64;
};

}  // namespace kestrel
