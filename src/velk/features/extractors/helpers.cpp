#include "velk/features/extractors/helpers.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ostream>

#include "velk/exceptions.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velk::features::extractors {

std::vector<uint8_t> xor_static(std::span<const uint8_t> data, uint8_t key) {
  std::vector<uint8_t> out(data.begin(), data.end());
  for (auto& b : out) b ^= key;
  return out;
}

bool is_aw_function(std::string_view symbol) noexcept {
  return symbol.size() >= 2 && (symbol.back() == 'A' || symbol.back() == 'W');
}

bool is_ordinal(std::string_view symbol) noexcept { return !symbol.empty() && symbol.front() == '#'; }

// ---------------------------------------------------------------------------------------
// Symbol names

std::vector<std::string> SymbolNames::to_vector() const {
  std::vector<std::string> v;
  v.reserve(count_);
  for (auto name : *this) v.emplace_back(name);
  return v;
}

void SymbolNames::add(std::string_view a, std::string_view b, std::string_view c) {
  if (count_ == ends_.size()) throw RuntimeError("SymbolNames holds four names at most");
  buf_.append(a).append(b).append(c);
  ends_[count_++] = static_cast<uint32_t>(buf_.size());
}

SymbolNames generate_symbols(std::string_view dll, std::string_view symbol, bool include_dll) {
  // Module names are ASCII in practice; other bytes are kept as they are.
  char module_buf[256];
  std::string module_heap;
  char* module = module_buf;
  if (dll.size() > sizeof(module_buf)) {
    module_heap.resize(dll.size());
    module = module_heap.data();
  }
  for (size_t i = 0; i < dll.size(); ++i) {
    const char c = dll[i];
    module[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view m(module, dll.size());
  if (m.ends_with(".dll")) m.remove_suffix(4);
  if (m.ends_with(".drv")) m.remove_suffix(4);
  if (m.ends_with(".so")) m.remove_suffix(3);

  SymbolNames names;
  const bool ordinal = is_ordinal(symbol);
  if (include_dll || ordinal) names.add(m, ".", symbol);
  if (!ordinal) {
    names.add(symbol);
    if (is_aw_function(symbol)) {
      const std::string_view base = symbol.substr(0, symbol.size() - 1);
      if (include_dll) names.add(m, ".", base);
      names.add(base);
    }
  }
  return names;
}

std::string reformat_forwarded_export_name(std::string_view forwarded_name) {
  const size_t dot = forwarded_name.rfind('.');
  std::string_view module = dot == std::string_view::npos ? std::string_view{} : forwarded_name.substr(0, dot);
  std::string_view symbol = dot == std::string_view::npos ? forwarded_name : forwarded_name.substr(dot + 1);
  std::string out;
  out.reserve(forwarded_name.size() + 1);
  for (char c : module) out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  out.push_back('.');
  out.append(symbol);
  return out;
}

bool all_zeros(std::span<const uint8_t> data) noexcept {
  return std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; });
}

int64_t twos_complement(uint64_t value, int bits) {
  if (bits < 1 || bits > 64) throw ValueError(fmt::format("invalid bit count: {}", bits));
  const uint64_t sign = uint64_t{1} << (bits - 1);
  if ((value & sign) == 0) return static_cast<int64_t>(value);
  // value - 2^bits, computed modulo 2^64 (2^64 itself is 0).
  const uint64_t modulus = bits == 64 ? 0 : (uint64_t{1} << bits);
  return static_cast<int64_t>(value - modulus);
}

// ---------------------------------------------------------------------------------------
// Embedded PE headers

std::ostream& operator<<(std::ostream& os, const CarvedPe& c) {
  return os << "(0x" << std::hex << c.offset << ", 0x" << static_cast<unsigned>(c.key) << std::dec << ")";
}

namespace {

// "M" ^ k followed by "Z" ^ k: the XOR of the two bytes is the same for every key, so a
// position starts the "MZ" of at most one key, k = byte ^ 'M'.
constexpr uint8_t MZ_XOR = 'M' ^ 'Z';
// e_lfanew: the offset of the "PE" signature, a 32-bit field at 0x3C of the DOS header.
constexpr size_t E_LFANEW_OFFSET = 0x3C;
constexpr size_t DOS_HEADER_MIN = E_LFANEW_OFFSET + 4;

inline void check_candidate(const uint8_t* p, size_t n, size_t i, std::array<std::vector<uint64_t>, 256>& hits) {
  const uint8_t key = p[i] ^ 'M';
  const uint32_t k4 = uint32_t{key} * 0x01010101u;
  // Little-endian whatever the host order.
  const uint8_t* b = p + i + E_LFANEW_OFFSET;
  const uint32_t e_lfanew = (uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24)) ^ k4;
  // i < n and e_lfanew < 2^32: no overflow in 64 bits.
  const uint64_t pe = uint64_t{i} + e_lfanew;
  if (pe + 2 > n) return;
  if (p[pe] == ('P' ^ key) && p[pe + 1] == ('E' ^ key)) hits[key].push_back(i);
}

}  // namespace

bool carve_pe(std::span<const uint8_t> buf, uint64_t start, CarvedPeSink out) {
  const size_t n = buf.size();
  // A header needs its e_lfanew inside the buffer; later candidates cannot have it either.
  if (n < DOS_HEADER_MIN || start > n - DOS_HEADER_MIN) return true;
  const uint8_t* p = buf.data();
  const size_t end = n - DOS_HEADER_MIN + 1;  // candidates are [start, end)

  std::array<std::vector<uint64_t>, 256> hits;
  size_t i = static_cast<size_t>(start);
#if defined(__SSE2__)
  // i + 16 < end + 16 <= n: both loads stay inside the buffer.
  const __m128i mz = _mm_set1_epi8(static_cast<char>(MZ_XOR));
  for (; i + 16 <= end; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_xor_si128(a, b), mz)));
    while (m != 0) {
      check_candidate(p, n, i + static_cast<size_t>(__builtin_ctz(m)), hits);
      m &= m - 1;
    }
  }
#endif
  for (; i < end; ++i)
    if ((p[i] ^ p[i + 1]) == MZ_XOR) check_candidate(p, n, i, hits);

  for (int key = 255; key >= 0; --key)
    for (uint64_t off : hits[key])
      if (!out(CarvedPe{off, static_cast<uint8_t>(key)})) return false;
  return true;
}

std::vector<CarvedPe> carve_pe(std::span<const uint8_t> buf, uint64_t start) {
  std::vector<CarvedPe> found;
  carve_pe(buf, start, [&](const CarvedPe& c) { found.push_back(c); });
  return found;
}

}  // namespace velk::features::extractors
