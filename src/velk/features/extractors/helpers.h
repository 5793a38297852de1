// Small pieces several backends share: the names under which an imported or called API is
// reported, forwarded-export names, number and byte helpers, and the search for PE
// headers embedded in a buffer (plain or encoded with a single-byte XOR key).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/util/sink.h"

namespace velk::features::extractors {

// Each byte XOR the key.
std::vector<uint8_t> xor_static(std::span<const uint8_t> data, uint8_t key);

// A symbol of at least two characters ending in "A" or "W" (CreateFileA).
bool is_aw_function(std::string_view symbol) noexcept;
// A symbol that names an ordinal: non-empty and starting with "#".
bool is_ordinal(std::string_view symbol) noexcept;

// Up to four names kept in one buffer (at most one allocation).
class SymbolNames {
 public:
  size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  std::string_view operator[](size_t i) const noexcept {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(buf_).substr(begin, ends_[i] - begin);
  }
  std::vector<std::string> to_vector() const;

  class const_iterator {
   public:
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    const_iterator(const SymbolNames* names, size_t i) : names_(names), i_(i) {}
    std::string_view operator*() const { return (*names_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      auto old = *this;
      ++i_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.i_ == b.i_; }

   private:
    const SymbolNames* names_ = nullptr;
    size_t i_ = 0;
  };
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, count_}; }

  // Appends a name made of the parts, joined.
  void add(std::string_view a, std::string_view b = {}, std::string_view c = {});

 private:
  std::string buf_;
  std::array<uint32_t, 4> ends_{};
  uint8_t count_ = 0;
};

// The names of an API or import, in this order:
//   module.symbol          when include_dll is set or the symbol is an ordinal;
//   symbol                 unless it is an ordinal;
//   module.symbol-minus-A/W   for an A/W function when include_dll is set;
//   symbol-minus-A/W       for an A/W function.
// The module name is lower-cased and loses one trailing ".dll", then ".drv", then ".so".
// kernel32.dll, CreateFileA, on: kernel32.CreateFileA, CreateFileA, kernel32.CreateFile,
// CreateFile. Imports use include_dll on, APIs off.
SymbolNames generate_symbols(std::string_view dll, std::string_view symbol, bool include_dll = false);

// A PE forwarder "MODULE.Symbol": the module part (before the last ".") lower-cased, the
// symbol kept: NTDLL.RtlAllocateHeap gives ntdll.RtlAllocateHeap; without "." the result
// is "." and the text.
std::string reformat_forwarded_export_name(std::string_view forwarded_name);

// True when every byte is zero (also for an empty buffer).
bool all_zeros(std::span<const uint8_t> data) noexcept;

// `value` read as a signed number of `bits` bits (1 to 64; ValueError otherwise): value -
// 2^bits when the sign bit is set. (0xFFFFFFF8, 32) gives -8. Bits above `bits` are
// expected to be clear.
int64_t twos_complement(uint64_t value, int bits);

// One embedded PE header found by carve_pe: the offset of its "MZ" and the XOR key it is
// encoded with (0: plain).
struct CarvedPe {
  uint64_t offset = 0;
  uint8_t key = 0;
  friend bool operator==(const CarvedPe&, const CarvedPe&) = default;
};
std::ostream& operator<<(std::ostream& os, const CarvedPe& c);

using CarvedPeSink = util::Sink<const CarvedPe&>;

// Every place at or after `start` where an "MZ" header begins, XOR-encoded with some key
// k, whose e_lfanew (the 4 bytes at +0x3C, decoded with k, little-endian) points to "PE"
// encoded with k. No other header field is checked. Results come key by key from the
// highest key down to 0, and by increasing offset within one key. One pass over the buffer
// (each position can start the "MZ" of one key only), then the hits are replayed in that
// order; memory grows with the number of hits only. The sink variant answers false when
// the sink asked to stop.
bool carve_pe(std::span<const uint8_t> buf, uint64_t start, CarvedPeSink out);
std::vector<CarvedPe> carve_pe(std::span<const uint8_t> buf, uint64_t start = 0);

}  // namespace velk::features::extractors
