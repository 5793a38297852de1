// Raw-byte helpers on arbitrary input: string scans, the embedded-PE search and the format,
// architecture and OS guesses. Checks, besides not crashing: every string is a run of
// ASCII_BYTE characters (UTF-16: character, 0x00 units) of at least the minimum length at
// the offset given, in increasing and non-overlapping order; every carved header really
// has "MZ" and a "PE" at its e_lfanew under its key, in the documented order; at most one
// format.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "velk/exceptions.h"
#include "velk/features/extractors/common.h"
#include "velk/features/extractors/helpers.h"
#include "velk/features/extractors/strings.h"

namespace {

using namespace velk::features::extractors;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_strings(std::span<const uint8_t> buf, size_t min_length) {
  uint64_t next_free = 0;
  strings::extract_ascii_strings(buf, min_length, [&](std::string_view s, uint64_t off) {
    check(s.size() >= std::max<size_t>(min_length, 1));
    check(off >= next_free && off + s.size() <= buf.size());
    for (size_t i = 0; i < s.size(); ++i)
      check(buf[off + i] == static_cast<uint8_t>(s[i]) && strings::is_ascii_byte(buf[off + i]));
    // Greedy: the run cannot be extended on either side.
    check(off == 0 || !strings::is_ascii_byte(buf[off - 1]));
    check(off + s.size() == buf.size() || !strings::is_ascii_byte(buf[off + s.size()]));
    next_free = off + s.size();
  });
  next_free = 0;
  strings::extract_unicode_strings(buf, min_length, [&](std::string_view s, uint64_t off) {
    check(s.size() >= std::max<size_t>(min_length, 1));
    check(off >= next_free && off + 2 * s.size() <= buf.size());
    for (size_t i = 0; i < s.size(); ++i)
      check(buf[off + 2 * i] == static_cast<uint8_t>(s[i]) && strings::is_ascii_byte(buf[off + 2 * i]) &&
            buf[off + 2 * i + 1] == 0);
    next_free = off + 2 * s.size();
  });
}

void check_carve(std::span<const uint8_t> buf, uint64_t start) {
  int last_key = 256;
  uint64_t last_offset = 0;
  carve_pe(buf, start, [&](const CarvedPe& c) {
    check(c.offset >= start && c.offset + 0x40 <= buf.size());
    check(c.key < last_key || (c.key == last_key && c.offset > last_offset));
    const uint8_t k = c.key;
    check((buf[c.offset] ^ k) == 'M' && (buf[c.offset + 1] ^ k) == 'Z');
    uint32_t lfanew = 0;
    for (int i = 0; i < 4; ++i) lfanew |= uint32_t{static_cast<uint8_t>(buf[c.offset + 0x3C + i] ^ k)} << (8 * i);
    const uint64_t pe = c.offset + lfanew;
    check(pe + 2 <= buf.size() && (buf[pe] ^ k) == 'P' && (buf[pe + 1] ^ k) == 'E');
    last_key = c.key;
    last_offset = c.offset;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> buf(data, size);
  check_strings(buf, 4);
  if (size > 0) check_strings(buf, data[0] % 9);
  check_carve(buf, 0);
  check_carve(buf, 1);

  size_t n = 0;
  extract_file_strings(buf, [&](const velk::Feature&, const velk::Address&) { return ++n < 1000; });

  check(extract_format(buf.first(std::min<size_t>(size, 256))).size() <= 1);
  try {
    check(extract_arch(buf).size() <= 1);
  } catch (const velk::Error&) {
    // malformed headers, or a header parser that is not in this build
  }
  try {
    check(extract_os(buf, "linux").size() <= 2);
  } catch (const velk::Error&) {
  }
  return 0;
}
