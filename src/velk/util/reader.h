// The one bounded reader every binary format goes through: a byte span with a cursor,
// little- and big-endian reads (also in a byte order chosen at run time), checked
// arithmetic on offsets and sizes, and C strings with a maximum length. Every read past the
// end throws velk::ParseError (or the subclass the caller names through the template
// parameter), never reads out of bounds.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "velk/exceptions.h"

namespace velk::util {

// Checked arithmetic: nullopt on overflow.
template <typename T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <typename T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Same, but throwing Err with a message naming what overflowed.
template <typename Err = ParseError, typename T>
T add_or_throw(T a, T b, const char* what = "offset") {
  T r;
  if (__builtin_add_overflow(a, b, &r)) throw Err(std::string("arithmetic overflow in ") + what);
  return r;
}
template <typename Err = ParseError, typename T>
T mul_or_throw(T a, T b, const char* what = "size") {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) throw Err(std::string("arithmetic overflow in ") + what);
  return r;
}

template <typename Err = ParseError>
class BasicReader {
 public:
  BasicReader() = default;
  explicit BasicReader(std::span<const uint8_t> data) : data_(data) {}
  BasicReader(const void* data, size_t size)
      : data_(static_cast<const uint8_t*>(data), size) {}
  explicit BasicReader(std::string_view data)
      : data_(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}

  size_t size() const { return data_.size(); }
  size_t offset() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ >= data_.size(); }
  std::span<const uint8_t> data() const { return data_; }

  void seek(size_t offset) {
    if (offset > data_.size()) fail("seek past end", offset, 0);
    pos_ = offset;
  }
  void skip(size_t n) { seek(end_of(pos_, n)); }

  // True when [offset, offset + n) lies inside the data (overflow-safe).
  bool contains(size_t offset, size_t n) const {
    return offset <= data_.size() && n <= data_.size() - offset;
  }

  // A sub-reader over [offset, offset + n).
  BasicReader sub(size_t offset, size_t n) const {
    require(offset, n);
    return BasicReader(data_.subspan(offset, n));
  }
  // A sub-reader over [offset, end), or over at most n bytes from offset when fewer remain.
  BasicReader sub_clamped(size_t offset, size_t n) const {
    if (offset > data_.size()) fail("offset past end", offset, n);
    return BasicReader(data_.subspan(offset, std::min(n, data_.size() - offset)));
  }

  std::span<const uint8_t> bytes_at(size_t offset, size_t n) const {
    require(offset, n);
    return data_.subspan(offset, n);
  }
  std::span<const uint8_t> bytes(size_t n) {
    auto b = bytes_at(pos_, n);
    pos_ += n;
    return b;
  }

  // Fixed-width integer reads at an absolute offset (no cursor movement) ...
  template <typename T>
  T le_at(size_t offset) const {
    static_assert(std::is_integral_v<T>);
    require(offset, sizeof(T));
    T v;
    std::memcpy(&v, data_.data() + offset, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) v = byteswap(v);
    return v;
  }
  template <typename T>
  T be_at(size_t offset) const {
    static_assert(std::is_integral_v<T>);
    require(offset, sizeof(T));
    T v;
    std::memcpy(&v, data_.data() + offset, sizeof(T));
    if constexpr (std::endian::native == std::endian::little) v = byteswap(v);
    return v;
  }
  // ... and at the cursor, advancing it.
  template <typename T>
  T le() {
    T v = le_at<T>(pos_);
    pos_ += sizeof(T);
    return v;
  }
  template <typename T>
  T be() {
    T v = be_at<T>(pos_);
    pos_ += sizeof(T);
    return v;
  }
  // Unsigned LEB128 of at most ten bytes, the tenth holding only the top bit; a longer or
  // larger value throws. Values of one and two bytes, the common ones, are decoded without
  // a loop or a branch on their length.
  uint64_t uleb128() {
    if (data_.size() - pos_ >= 2) [[likely]] {
      const uint32_t b0 = data_[pos_], b1 = data_[pos_ + 1];
      if (!(b0 & b1 & 0x80)) {
        const bool one = b0 < 0x80;
        const uint64_t two = (b0 & 0x7Fu) | b1 << 7;
        pos_ += one ? 1 : 2;
        return one ? b0 : two;
      }
    }
    return uleb128_long();
  }

  // An unsigned integer of `width` bytes (1, 2, 4 or 8) at an absolute offset, in the
  // given byte order: for formats whose byte order is known only once their header is read.
  uint64_t uint_at(size_t offset, size_t width, std::endian order) const {
    const bool little = order == std::endian::little;
    switch (width) {
      case 1:
        return le_at<uint8_t>(offset);
      case 2:
        return little ? le_at<uint16_t>(offset) : be_at<uint16_t>(offset);
      case 4:
        return little ? le_at<uint32_t>(offset) : be_at<uint32_t>(offset);
      case 8:
        return little ? le_at<uint64_t>(offset) : be_at<uint64_t>(offset);
      default:
        fail("unsupported integer width", offset, width);
    }
  }

  // Copies [offset, offset + out.size()) into `out`, with zeros for the part beyond the end
  // of the data (what a loader that maps a file sees there); answers how many bytes came
  // from the data.
  size_t copy_at(size_t offset, std::span<uint8_t> out) const {
    const size_t n = offset < data_.size() ? std::min(out.size(), data_.size() - offset) : 0;
    if (n) std::memcpy(out.data(), data_.data() + offset, n);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(n), out.end(), uint8_t{0});
    return n;
  }

  uint8_t u8() { return le<uint8_t>(); }
  uint16_t u16() { return le<uint16_t>(); }
  uint32_t u32() { return le<uint32_t>(); }
  uint64_t u64() { return le<uint64_t>(); }
  uint8_t u8_at(size_t o) const { return le_at<uint8_t>(o); }
  uint16_t u16_at(size_t o) const { return le_at<uint16_t>(o); }
  uint32_t u32_at(size_t o) const { return le_at<uint32_t>(o); }
  uint64_t u64_at(size_t o) const { return le_at<uint64_t>(o); }

  // Trivially copyable structure at an offset (little-endian host assumed by callers that
  // use it for on-disk headers; all our targets are little-endian).
  template <typename T>
  T read_struct_at(size_t offset) const {
    static_assert(std::is_trivially_copyable_v<T>);
    require(offset, sizeof(T));
    T v;
    std::memcpy(&v, data_.data() + offset, sizeof(T));
    return v;
  }

  // NUL-terminated string starting at offset, at most max_len bytes long. Without a NUL
  // within max_len bytes (or before the end of data) the string is cut there.
  std::string_view cstring_at(size_t offset, size_t max_len) const {
    if (offset > data_.size()) fail("string offset past end", offset, 0);
    size_t avail = std::min(max_len, data_.size() - offset);
    const auto* start = reinterpret_cast<const char*>(data_.data() + offset);
    const void* nul = std::memchr(start, 0, avail);
    size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - start) : avail;
    return {start, len};
  }
  // Same, but a missing NUL within max_len is an error.
  std::string_view cstring_at_strict(size_t offset, size_t max_len) const {
    auto s = cstring_at(offset, max_len);
    if (offset + s.size() >= data_.size() || data_[offset + s.size()] != 0)
      fail("unterminated string", offset, max_len);
    return s;
  }

  std::string_view string_at(size_t offset, size_t n) const {
    auto b = bytes_at(offset, n);
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }

  [[noreturn]] static void fail(const char* what, size_t offset, size_t n) {
    throw Err(std::string(what) + " (offset " + std::to_string(offset) + ", length " +
              std::to_string(n) + ")");
  }

 private:
  template <typename T>
  static T byteswap(T v) {
    if constexpr (sizeof(T) == 1) return v;
    else if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(v)));
    else if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(v)));
    else return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(v)));
  }
  [[gnu::noinline]] uint64_t uleb128_long() {
    uint64_t v = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      const size_t at = pos_;
      const uint8_t b = u8();
      if (shift == 63 && b > 1) fail("LEB128 value out of range", at, 1);
      v |= uint64_t{b & 0x7Fu} << shift;
      if (!(b & 0x80)) return v;
    }
    fail("LEB128 value out of range", pos_, 0);
  }
  void require(size_t offset, size_t n) const {
    if (!contains(offset, n)) fail("read past end of data", offset, n);
  }
  size_t end_of(size_t offset, size_t n) const {
    if (!contains(offset, n)) fail("read past end of data", offset, n);
    return offset + n;
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

using Reader = BasicReader<ParseError>;

}  // namespace velk::util
