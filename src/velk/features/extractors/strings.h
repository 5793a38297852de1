// Printable strings in a byte buffer: runs of ASCII characters (tab and 0x20-0x7E), and
// runs of the same characters as UTF-16 little-endian units (character, 0x00). Runs are
// taken whole, never stripped, joined or deduplicated, and reported in buffer order with
// the offset of their first byte. A buffer that holds nothing but one typical fill byte
// (REPEATS) is not scanned at all.
//
// Both scans are single passes with a byte-class table; the sink variants allocate nothing
// per string (the text handed to the sink is valid only during the call).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/util/sink.h"

namespace velk::features::extractors::strings {

// The characters of a string: 0x20-0x7E and tab.
inline constexpr std::string_view ASCII_BYTE =
    "\t !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";
// Fill bytes of buffers that hold no strings.
inline constexpr std::array<uint8_t, 4> REPEATS = {0x41, 0x00, 0xFE, 0xFF};
// Slice length of the fill test.
inline constexpr size_t SLICE_SIZE = 4096;
inline constexpr size_t DEFAULT_MIN_LENGTH = 4;

constexpr bool is_ascii_byte(uint8_t b) noexcept { return b == 0x09 || (b >= 0x20 && b <= 0x7E); }

// One string found in a buffer.
struct String {
  std::string s;
  uint64_t offset = 0;  // of the first byte within the searched buffer
  friend bool operator==(const String&, const String&) = default;
};
std::ostream& operator<<(std::ostream& os, const String& s);

// Receives each string's text (valid during the call only) and offset.
using StringSink = util::Sink<std::string_view, uint64_t>;

// Whether every byte of the buffer equals `value` (true for an empty buffer). Compares one
// slice at a time and stops at the first slice that differs.
bool buf_filled_with(std::span<const uint8_t> buf, uint8_t value);

// Runs of at least `min_length` ASCII_BYTE characters (a min_length below 1 counts as 1).
// The sink variants answer false when the sink asked to stop.
bool extract_ascii_strings(std::span<const uint8_t> buf, size_t min_length, StringSink out);
std::vector<String> extract_ascii_strings(std::span<const uint8_t> buf, size_t min_length = DEFAULT_MIN_LENGTH);

// Runs of at least `min_length` UTF-16LE units whose low byte is an ASCII_BYTE character
// and whose high byte is 0, at even or odd offsets, decoded to text.
bool extract_unicode_strings(std::span<const uint8_t> buf, size_t min_length, StringSink out);
std::vector<String> extract_unicode_strings(std::span<const uint8_t> buf,
                                            size_t min_length = DEFAULT_MIN_LENGTH);

inline std::span<const uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace velk::features::extractors::strings
