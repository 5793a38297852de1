#include "velk/features/extractors/strings.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velk::features::extractors::strings {

namespace {

constexpr std::array<bool, 256> PRINTABLE = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = is_ascii_byte(static_cast<uint8_t>(b));
  return t;
}();

size_t clamp_min_length(size_t n) { return n < 1 ? 1 : n; }

bool is_repeat_byte(uint8_t b) { return std::find(REPEATS.begin(), REPEATS.end(), b) != REPEATS.end(); }

// A buffer of nothing but one fill byte holds no strings and is not scanned.
bool skip_buffer(std::span<const uint8_t> buf) {
  return buf.empty() || (is_repeat_byte(buf[0]) && buf_filled_with(buf, buf[0]));
}

#if defined(__SSE2__)
// Bit j set when byte j of the 16 is an ASCII_BYTE character.
inline unsigned printable_mask(__m128i v) {
  // Signed compares: 0x80-0xFF are negative, so "> 0x1F and < 0x7F" is exactly 0x20-0x7E.
  const __m128i gt = _mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F));
  const __m128i lt = _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F));
  const __m128i tab = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x09));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_and_si128(gt, lt), tab)));
}
inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

// Bit j set when p[base + j] is a character; bits at or past n are clear.
inline uint64_t block_mask(const uint8_t* p, size_t base, size_t n) {
#if defined(__SSE2__)
  if (base + 64 <= n) {
    const uint64_t m0 = printable_mask(load16(p + base));
    const uint64_t m1 = printable_mask(load16(p + base + 16));
    const uint64_t m2 = printable_mask(load16(p + base + 32));
    const uint64_t m3 = printable_mask(load16(p + base + 48));
    return m0 | (m1 << 16) | (m2 << 32) | (m3 << 48);
  }
#endif
  uint64_t m = 0;
  const size_t count = std::min<size_t>(64, n - base);
  for (size_t j = 0; j < count; ++j) m |= uint64_t{PRINTABLE[p[base + j]]} << j;
  return m;
}

inline bool unit_at(const uint8_t* p, size_t i, size_t n) { return i + 1 < n && PRINTABLE[p[i]] && p[i + 1] == 0; }

// First i' >= i where a UTF-16 unit (character, 0x00) starts, or n.
inline size_t find_unit(const uint8_t* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  while (i + 17 <= n) {
    const unsigned chars = printable_mask(load16(p + i));
    const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p + i + 1), zero)));
    const unsigned m = chars & zeros;
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
    i += 16;
  }
#endif
  while (i < n && !unit_at(p, i, n)) ++i;
  return i;
}

// End of the run of units starting at `start` (the first position, same parity, without a
// unit).
inline size_t end_of_units(const uint8_t* p, size_t i, size_t n) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  while (i + 17 <= n) {
    const unsigned chars = printable_mask(load16(p + i));
    const unsigned zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p + i + 1), zero)));
    // Units start at the even positions of this window.
    const unsigned missing = ~(chars & zeros) & 0x5555u;
    if (missing != 0) return i + static_cast<size_t>(__builtin_ctz(missing));
    i += 16;
  }
#endif
  while (unit_at(p, i, n)) i += 2;
  return i;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const String& s) { return os << "String(\"" << s.s << "\", " << s.offset << ")"; }

bool buf_filled_with(std::span<const uint8_t> buf, uint8_t value) {
  std::array<uint8_t, SLICE_SIZE> run;
  run.fill(value);
  for (size_t off = 0; off < buf.size(); off += SLICE_SIZE) {
    const size_t n = std::min(SLICE_SIZE, buf.size() - off);
    if (std::memcmp(buf.data() + off, run.data(), n) != 0) return false;
  }
  return true;
}

bool extract_ascii_strings(std::span<const uint8_t> buf, size_t min_length, StringSink out) {
  if (skip_buffer(buf)) return true;
  min_length = clamp_min_length(min_length);
  const uint8_t* p = buf.data();
  const size_t n = buf.size();
  // The buffer is classified 64 bytes at a time into a bit mask (bit j: byte j is a
  // character); runs are then found from the mask's transitions, so the cost follows the
  // number of runs rather than the number of bytes. A run may span blocks.
  bool in_run = false;
  size_t run_start = 0;
  for (size_t base = 0; base < n; base += 64) {
    const uint64_t m = block_mask(p, base, n);
    unsigned pos = 0;
    while (pos < 64) {
      if (!in_run) {
        const uint64_t rest = m >> pos;
        if (rest == 0) break;
        pos += static_cast<unsigned>(__builtin_ctzll(rest));
        run_start = base + pos;
        in_run = true;
      } else {
        const uint64_t rest = ~m >> pos;
        if (rest == 0) break;
        pos += static_cast<unsigned>(__builtin_ctzll(rest));
        in_run = false;
        const size_t end = base + pos;
        if (end - run_start >= min_length &&
            !out(std::string_view(reinterpret_cast<const char*>(p + run_start), end - run_start), run_start))
          return false;
      }
    }
  }
  if (in_run && n - run_start >= min_length &&
      !out(std::string_view(reinterpret_cast<const char*>(p + run_start), n - run_start), run_start))
    return false;
  return true;
}

std::vector<String> extract_ascii_strings(std::span<const uint8_t> buf, size_t min_length) {
  std::vector<String> strings;
  extract_ascii_strings(buf, min_length, [&](std::string_view s, uint64_t off) { strings.push_back({std::string(s), off}); });
  return strings;
}

bool extract_unicode_strings(std::span<const uint8_t> buf, size_t min_length, StringSink out) {
  if (skip_buffer(buf)) return true;
  min_length = clamp_min_length(min_length);
  const uint8_t* p = buf.data();
  const size_t n = buf.size();
  std::string text;  // reused for every string
  size_t i = 0;
  while (i < n) {
    const size_t start = find_unit(p, i, n);
    if (start >= n) break;
    i = end_of_units(p, start + 2, n);
    // Runs at the other parity cannot overlap this one (their characters would be the
    // zero bytes of this run), so scanning resumes at its end.
    const size_t units = (i - start) / 2;
    if (units < min_length) continue;
    text.resize(units);
    for (size_t k = 0; k < units; ++k) text[k] = static_cast<char>(p[start + 2 * k]);
    if (!out(std::string_view(text), start)) return false;
  }
  return true;
}

std::vector<String> extract_unicode_strings(std::span<const uint8_t> buf, size_t min_length) {
  std::vector<String> strings;
  extract_unicode_strings(buf, min_length,
                          [&](std::string_view s, uint64_t off) { strings.push_back({std::string(s), off}); });
  return strings;
}

}  // namespace velk::features::extractors::strings
