/*
 * Implements feature values and their evaluation. Text is interned once per process into a
 * mutex-guarded pool, and a text feature stores the entry pointer, so text equality is pointer
 * equality and the stored hash is reused. Number features keep raw bits plus a representation tag,
 * and integral doubles compare and hash like integers. Regex patterns are compiled on first use
 * into a shared cache and matched with per-thread buffers; building a Regex feature compiles it at
 * once, so bad patterns fail at construction. A FeatureSet is an open-addressing table over an
 * entry list and answers exact lookups, while substring, regex, bytes and OS evaluation scan
 * per-kind position lists. Features convert to and from JSON.
 */
#include "velk/util/json_text.h"
#include "velk/features/common_json.h"
#include "velk/features/common.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <ostream>
#include <shared_mutex>

#include "velk/exceptions.h"
#include "velk/perf.h"

namespace velk {
using util::append_json_string;

namespace detail {

// Header of an interned string; the characters follow it, NUL-terminated.
struct InternEntry {
  // The text's full hash is stored so that growing the pool and Feature::hash never rehash the
  // bytes.
  uint64_t hash;
  uint32_t size;
  uint32_t pad;
  // The characters live in the same allocation, directly after the 16-byte header, as allocate
  // lays them out.
  const char* data() const noexcept { return reinterpret_cast<const char*>(this + 1); }
};

}  // namespace detail

namespace {

using detail::InternEntry;

// Spreads every input bit across the output; every hash in this file ends with this step.
inline uint64_t fmix64(uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Hashes the text 8 bytes at a time, then hashes the 0-to-7-byte tail zero-padded with its length
// in the top byte. The tail length keeps "a" apart from "a\0", and the seed also folds in the
// whole length. For example, 11 bytes give one full word and then a 3-byte tail.
uint64_t hash_bytes(const char* p, size_t n) noexcept {
  uint64_t h = 0x9e3779b97f4a7c15ULL ^ (n * 0xff51afd7ed558ccdULL);
  while (n >= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    h = (h ^ fmix64(v)) * 0x9fb21c651e98df25ULL;
    h = std::rotl(h, 29);
    p += 8;
    n -= 8;
  }
  uint64_t v = 0;
  std::memcpy(&v, p, n);
  h = (h ^ fmix64(v ^ (uint64_t{n} << 56))) * 0x9fb21c651e98df25ULL;
  return fmix64(h);
}

// The empty text is never interned, since it is the null entry, so empty InternedStrings and empty
// text features use this value to agree with what hashing the bytes gives.
const uint64_t EMPTY_HASH = hash_bytes("", 0);

// The process-wide intern pool: an open-addressing table of entries allocated from an arena
// that is never freed (every distinct text of a run is kept once). Threads take turns.
class InternPool {
 public:
  // Returns the single entry for the text and creates it on first sight. Empty text returns
  // nullptr. The hash is computed before the lock is taken, so threads only serialize on the
  // probe.
  const InternEntry* intern(std::string_view s) {
    if (s.empty()) return nullptr;
    const uint64_t h = hash_bytes(s.data(), s.size());
    std::lock_guard lock(mutex_);
    // The table grows before probing whenever this insert would push the load above one half, so
    // the probe loop always reaches an empty slot. The first call sees 0 slots and grows to 1024.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const InternEntry* e = slots_[i];
      if (!e) {
        e = allocate(s, h);
        slots_[i] = e;
        ++count_;
        return e;
      }
      // The hash and size are compared before the bytes, so most mismatches cost no memcmp.
      if (e->hash == h && e->size == s.size() && std::memcmp(e->data(), s.data(), s.size()) == 0) return e;
    }
  }

 private:
  // Rounds each block up to 8 bytes so the next header in a chunk stays 8-byte aligned; a
  // 5-character text needs 16 + 5 + 1 = 22 bytes, rounded to 24. Blocks over 16 KiB get their own
  // allocation. Smaller ones are carved from the current 64 KiB chunk, and a new chunk is opened
  // when the current one cannot hold the block, leaving its tail unused.
  const InternEntry* allocate(std::string_view s, uint64_t h) {
    size_t need = sizeof(InternEntry) + s.size() + 1;
    need = (need + 7) & ~size_t{7};
    char* mem;
    if (need > CHUNK / 4) {
      big_.push_back(std::make_unique<char[]>(need));
      mem = big_.back().get();
    } else {
      if (chunks_.empty() || used_ + need > CHUNK) {
        chunks_.push_back(std::make_unique<char[]>(CHUNK));
        used_ = 0;
      }
      mem = chunks_.back().get() + used_;
      used_ += need;
    }
    auto* e = new (mem) InternEntry{h, static_cast<uint32_t>(s.size()), 0};
    char* d = mem + sizeof(InternEntry);
    std::memcpy(d, s.data(), s.size());
    d[s.size()] = '\0';
    return e;
  }

  // Doubles the table (1024 on first use), so its size stays a power of two for the mask, and
  // reinserts the entries by their stored hash. Entries never move, so existing InternedStrings
  // stay valid.
  void grow() {
    util::LargeVector<const InternEntry*> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, nullptr);
    const size_t mask = slots_.size() - 1;
    for (const InternEntry* e : old) {
      if (!e) continue;
      size_t i = e->hash & mask;
      while (slots_[i]) i = (i + 1) & mask;
      slots_[i] = e;
    }
  }

  static constexpr size_t CHUNK = 64 * 1024;
  std::mutex mutex_;
  util::LargeVector<const InternEntry*> slots_;
  size_t count_ = 0;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<std::unique_ptr<char[]>> big_;
  size_t used_ = 0;
};

InternPool& pool() {
  static InternPool* p = new InternPool();  // never destroyed: features may outlive statics
  return *p;
}

// A text feature keeps its entry pointer in the 64-bit value field; these two functions convert
// between the pointer and the bits.
inline const InternEntry* entry_of(uint64_t v) noexcept { return reinterpret_cast<const InternEntry*>(v); }
inline uint64_t bits_of(const InternEntry* e) noexcept { return reinterpret_cast<uint64_t>(e); }

}  // namespace

// ---------------------------------------------------------------------------------------
// InternedString

InternedString::InternedString(std::string_view s) : entry_(pool().intern(s)) {}

// A null entry reads as empty text, so default and empty InternedStrings behave alike.
std::string_view InternedString::view() const noexcept {
  return entry_ ? std::string_view(entry_->data(), entry_->size) : std::string_view();
}
const char* InternedString::data() const noexcept { return entry_ ? entry_->data() : ""; }
size_t InternedString::size() const noexcept { return entry_ ? entry_->size : 0; }
size_t InternedString::hash() const noexcept { return entry_ ? entry_->hash : EMPTY_HASH; }

// The pool holds each text once, so equal entries mean equal text. Distinct entries are ordered
// bytewise by their texts.
std::strong_ordering operator<=>(InternedString a, InternedString b) noexcept {
  if (a == b) return std::strong_ordering::equal;
  int c = a.view().compare(b.view());
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// ---------------------------------------------------------------------------------------
// NumberValue

NumberValue::NumberValue(double v) noexcept : type_(Type::DOUBLE), bits_(std::bit_cast<uint64_t>(v)) {}

// UNSIGNED bits are read as uint64_t, NEGATIVE bits as a two's-complement int64_t, and DOUBLE bits
// as the double itself. Integers above 2^53 round in the conversion.
double NumberValue::as_double() const noexcept {
  switch (type_) {
    case Type::UNSIGNED:
      return static_cast<double>(bits_);
    case Type::NEGATIVE:
      return static_cast<double>(static_cast<int64_t>(bits_));
    case Type::DOUBLE:
      return std::bit_cast<double>(bits_);
  }
  return 0;
}

bool NumberValue::is_negative() const noexcept {
  // -0.0 < 0 is false, so negative zero does not count as negative.
  if (type_ == Type::DOUBLE) return std::bit_cast<double>(bits_) < 0;
  return type_ == Type::NEGATIVE;
}

// Checks lo <= value <= hi for each representation. A NEGATIVE value is below every hi, so only lo
// is tested. An UNSIGNED value needs the lo test only when lo is positive; for example,
// in_range(-1, 255) accepts 0 and rejects 300. Doubles are compared against the bounds converted
// to double, which rounds bounds beyond 2^53.
bool NumberValue::in_range(int64_t lo, uint64_t hi) const noexcept {
  switch (type_) {
    case Type::NEGATIVE:
      return static_cast<int64_t>(bits_) >= lo;
    case Type::UNSIGNED:
      return bits_ <= hi && (lo <= 0 || bits_ >= static_cast<uint64_t>(lo));
    case Type::DOUBLE: {
      double d = std::bit_cast<double>(bits_);
      return d >= static_cast<double>(lo) && d <= static_cast<double>(hi);
    }
  }
  return false;
}

namespace {

// The integer a double stands for, when it is integral and in the range of number values.
std::optional<NumberValue> integral_of(double d) noexcept {
  // NaN, the infinities and fractional values have no integer.
  if (!std::isfinite(d) || d != std::floor(d)) return std::nullopt;
  if (d >= 0) {
    // 2^64 and above do not fit uint64_t, and below -2^63 does not fit int64_t. -0.0 passes d >= 0
    // and becomes unsigned 0, matching 0.0 == -0.0.
    if (d >= 18446744073709551616.0) return std::nullopt;
    return NumberValue(static_cast<uint64_t>(d));
  }
  if (d < -9223372036854775808.0) return std::nullopt;
  return NumberValue(static_cast<int64_t>(d));
}

inline size_t hash_integer(NumberValue::Type t, uint64_t bits) noexcept {
  // The salt keeps NEGATIVE -1 (all bits set) from hashing like UNSIGNED 0xFFFFFFFFFFFFFFFF.
  return fmix64(bits ^ (t == NumberValue::Type::NEGATIVE ? 0x6a09e667f3bcc909ULL : 0));
}

}  // namespace

// Stays consistent with ==. An integral double hashes as the integer it equals, so 2.0 and 2
// collide. All NaNs share one hash because == treats them as equal. Any other double hashes its
// bits.
size_t NumberValue::hash() const noexcept {
  if (type_ != Type::DOUBLE) return hash_integer(type_, bits_);
  double d = std::bit_cast<double>(bits_);
  if (auto i = integral_of(d)) return hash_integer(i->type_, i->bits_);
  if (std::isnan(d)) return 0x7ff8;
  return fmix64(bits_ ^ 0xbb67ae8584caa73bULL);
}

// Two integers are equal only with the same type and bits. Two doubles compare by value, with NaN
// equal to NaN, unlike IEEE. In a mixed pair the double must be integral and convert to the
// integer's type and bits: 3.0 == 3, but 3.5 != 3.
bool operator==(const NumberValue& a, const NumberValue& b) noexcept {
  using T = NumberValue::Type;
  if (a.type_ != T::DOUBLE && b.type_ != T::DOUBLE) return a.type_ == b.type_ && a.bits_ == b.bits_;
  if (a.type_ == T::DOUBLE && b.type_ == T::DOUBLE) {
    double x = std::bit_cast<double>(a.bits_), y = std::bit_cast<double>(b.bits_);
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  const NumberValue& d = a.type_ == T::DOUBLE ? a : b;
  const NumberValue& i = a.type_ == T::DOUBLE ? b : a;
  auto di = integral_of(std::bit_cast<double>(d.bits_));
  return di && di->type_ == i.type_ && di->bits_ == i.bits_;
}

// Integers print in upper-case hex with a sign (255 gives "0xFF", -16 gives "-0x10"), and doubles
// print in decimal form through format_double.
std::string NumberValue::str() const {
  switch (type_) {
    case Type::UNSIGNED:
      return hex(bits_);
    case Type::NEGATIVE:
      return hex(static_cast<int64_t>(bits_));
    case Type::DOUBLE:
      return format_double(std::bit_cast<double>(bits_));
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Text helpers

std::string hex(uint64_t n) { return fmt::format("0x{:X}", n); }

std::string hex(int64_t n) {
  // The value is negated in unsigned arithmetic, so INT64_MIN works: 0 - 2^63 wraps to 2^63,
  // printed "-0x8000000000000000".
  if (n < 0) return fmt::format("-0x{:X}", 0 - static_cast<uint64_t>(n));
  return fmt::format("0x{:X}", static_cast<uint64_t>(n));
}

// Writes lower-case digit pairs with no separators; bytes 0A FF give "0aff".
std::string bytes_to_str(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(DIGITS[c >> 4]);
    out.push_back(DIGITS[c & 15]);
  }
  return out;
}

// Splits hex text into upper-case pairs joined by spaces: "0aff1" gives "0A FF 1", where an odd
// last digit stands alone. The digits are not validated.
std::string hex_string(std::string_view hex_text) {
  std::string out;
  out.reserve(hex_text.size() * 3 / 2 + 1);
  for (size_t i = 0; i < hex_text.size(); i += 2) {
    if (i) out.push_back(' ');
    for (size_t k = i; k < i + 2 && k < hex_text.size(); ++k)
      out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(hex_text[k]))));
  }
  return out;
}

namespace {

bool is_printable(utf8proc_int32_t cp) {
  // The plain space is the only separator shown as it is. Other space separators, line and
  // paragraph separators, controls, format characters, surrogates, private-use and unassigned code
  // points are escaped.
  if (cp == ' ') return true;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

void append_code_escape(std::string& out, uint32_t cp) {
  if (cp < 0x100)
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", cp);
  else if (cp < 0x10000)
    fmt::format_to(std::back_inserter(out), "\\u{:04x}", cp);
  else
    fmt::format_to(std::back_inserter(out), "\\U{:08x}", cp);
}

}  // namespace

// ASCII is handled byte by byte: backslash, quote, newline, carriage return and tab get short
// escapes, and other controls and DEL get \xNN. Other bytes are decoded as UTF-8. Printable code
// points keep their original bytes, and the rest are escaped by code point.
std::string escape_string(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '"':
          out += "\\\"";
          break;
        default:
          if (c < 0x20 || c == 0x7f)
            append_code_escape(out, c);
          else
            out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    utf8proc_int32_t cp;
    // utf8proc_iterate returns the sequence length, or a non-positive value for an invalid or
    // truncated sequence. In that case only the lead byte is escaped, and decoding resumes at the
    // next byte.
    utf8proc_ssize_t len = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
    if (len <= 0) {
      // Not UTF-8: show the byte.
      append_code_escape(out, c);
      ++i;
      continue;
    }
    if (is_printable(cp))
      out.append(text.data() + i, static_cast<size_t>(len));
    else
      append_code_escape(out, static_cast<uint32_t>(cp));
    i += static_cast<size_t>(len);
  }
  return out;
}

// Takes the shortest round-trip digits from to_chars and lays them out as plain decimal for
// exponents -4 to 15, otherwise as d.ddde±XX. The result always has a fraction or an exponent. For
// example, 1.0 gives "1.0", 100 gives "100.0", 1234.5 gives "1234.5", 0.00012 gives "0.00012",
// 1e16 gives "1e+16", and 1.5e-7 gives "1.5e-07".
std::string format_double(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // sci: [-]d[.ddd]e(+|-)XX
  bool negative = !sci.empty() && sci[0] == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // Parses the exponent after 'e', skipping a '+' because from_chars rejects one, while a '-' is
  // kept and parsed.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string out = negative ? "-" : "";
  if (exp >= -4 && exp < 16) {
    if (exp >= 0) {
      size_t int_len = static_cast<size_t>(exp) + 1;
      // When there are fewer digits than integer places, zeros pad the integer part: 1e+02 has
      // digits "1" and three places, giving "100.0".
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    } else {
      // A negative exponent e needs -e - 1 zeros after the point: 1.2e-04 gives "0." + "000" +
      // "12".
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exp < 0 ? "e-" : "e+";
  int a = exp < 0 ? -exp : exp;
  // The exponent is written with at least two digits, so 7 becomes "07".
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

// ---------------------------------------------------------------------------------------
// Kinds

namespace {

// Describes one kind; KINDS is indexed by the kind's enum value. An empty json_alt means there is
// no second spelling, and basic blocks have no value key at all.
struct KindInfo {
  std::string_view name;       // identity name
  std::string_view json_type;  // "type" in JSON
  std::string_view json_key;   // value key written
  std::string_view json_alt;   // value key also accepted
};

// Rows must follow FeatureKind order exactly, since kind_info indexes this array by the enum
// value.
constexpr std::array<KindInfo, FEATURE_KIND_COUNT> KINDS = {{
    {"api", "api", "api", ""},
    {"string", "string", "string", ""},
    {"substring", "substring", "substring", ""},
    {"regex", "regex", "regex", ""},
    {"bytes", "bytes", "bytes", ""},
    {"number", "number", "number", ""},
    {"offset", "offset", "offset", ""},
    {"mnemonic", "mnemonic", "mnemonic", ""},
    {"operand[N].number", "operand number", "operand_number", "operand number"},
    {"operand[N].offset", "operand offset", "operand_offset", "operand offset"},
    {"property", "property", "property", ""},
    {"characteristic", "characteristic", "characteristic", ""},
    {"import", "import", "import_", "import"},
    {"export", "export", "export", ""},
    {"section", "section", "section", ""},
    {"function-name", "function name", "function_name", "function name"},
    {"class", "class", "class_", "class"},
    {"namespace", "namespace", "namespace", ""},
    {"match", "match", "match", ""},
    {"os", "os", "os", ""},
    {"arch", "arch", "arch", ""},
    {"format", "format", "format", ""},
    {"basicblock", "basic block", "", ""},
}};

const KindInfo& kind_info(FeatureKind k) noexcept { return KINDS[static_cast<size_t>(k)]; }

// Indexed by a feature's operand index, so operand features print and are counted under per-index
// names such as "operand[2].number".
constexpr std::array<std::string_view, MAX_OPERAND_COUNT> OPERAND_NUMBER_NAMES = {
    "operand[0].number", "operand[1].number", "operand[2].number", "operand[3].number", "operand[4].number"};
constexpr std::array<std::string_view, MAX_OPERAND_COUNT> OPERAND_OFFSET_NAMES = {
    "operand[0].offset", "operand[1].offset", "operand[2].offset", "operand[3].offset", "operand[4].offset"};

}  // namespace

std::string_view feature_kind_name(FeatureKind kind) { return kind_info(kind).name; }
std::string_view feature_json_type(FeatureKind kind) { return kind_info(kind).json_type; }

std::string_view feature_access_name(FeatureAccess access) {
  return access == FeatureAccess::READ ? FEATURE_ACCESS_READ : FEATURE_ACCESS_WRITE;
}

// ---------------------------------------------------------------------------------------
// Regular expressions: compiled once per pattern text and kept for the run.

namespace {

// Owns one compiled pattern. jit records whether JIT compilation succeeded, which decides between
// pcre2_jit_match and the interpreter.
struct CompiledRegex {
  pcre2_code* code = nullptr;
  bool jit = false;
  ~CompiledRegex() {
    if (code) pcre2_code_free(code);
  }
};

// The compiled patterns of the run, shared by every thread (a compiled pattern is only
// read by matching).
struct RegexCache {
  std::shared_mutex mutex;
  // Keyed by the pattern's intern entry, so equal pattern texts share one compiled form and a
  // lookup hashes a pointer.
  std::unordered_map<const InternEntry*, std::unique_ptr<CompiledRegex>> compiled;
};

RegexCache& regex_cache() {
  static RegexCache* cache = new RegexCache();  // never destroyed, like the intern pool
  return *cache;
}

// What a match writes: one per thread. Only whether a pattern matches is asked, so one
// pair of offsets serves every pattern (a match with more groups answers 0, still a match).
struct MatchState {
  pcre2_match_data* match_data = nullptr;
  pcre2_match_context* match_context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;

  MatchState() {
    match_data = pcre2_match_data_create(1, nullptr);
    match_context = pcre2_match_context_create(nullptr);
    // A larger stack than the default 32 KiB for patterns with deep backtracking.
    jit_stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
    // The JIT stack is attached only when both the context and the stack were created; otherwise
    // matching uses the default stack. Only missing match data is treated as fatal.
    if (match_context && jit_stack) pcre2_jit_stack_assign(match_context, nullptr, jit_stack);
    if (!match_data) throw std::bad_alloc();
  }
  ~MatchState() {
    if (jit_stack) pcre2_jit_stack_free(jit_stack);
    if (match_context) pcre2_match_context_free(match_context);
    if (match_data) pcre2_match_data_free(match_data);
  }
};

MatchState& match_state() {
  // Each thread gets its own match buffers, so threads can match the same shared compiled pattern
  // at the same time.
  thread_local MatchState state;
  return state;
}

// The compiled form of a regex feature value ("/pattern/" or "/pattern/i"); compiles on
// first use, throwing ValueError when the pattern does not compile.
const CompiledRegex& compiled_regex(InternedString value) {
  // Looks the pattern up under a shared lock, so matching threads do not block each other.
  // Compilation runs outside any lock.
  auto& cache = regex_cache();
  {
    std::shared_lock lock(cache.mutex);
    auto it = cache.compiled.find(value.entry());
    if (it != cache.compiled.end()) return *it->second;
  }

  std::string_view v = value.view();
  // Strips the delimiters: "/abc/i" is caseless with end 4, giving "abc"; "/abc/" and "/abc" also
  // give "abc"; "/" gives an empty pattern. The first character is dropped without being checked.
  bool caseless = v.size() >= 2 && v.ends_with("/i");
  size_t end = caseless ? v.size() - 2 : (v.ends_with("/") ? v.size() - 1 : v.size());
  std::string_view pattern = end > 1 ? v.substr(1, end - 1) : std::string_view("");

  // With these options, dot matches newlines, subjects that are not valid UTF-8 are searched
  // without error, and character classes follow Unicode properties.
  uint32_t options = PCRE2_DOTALL | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_UCP;
  if (caseless) options |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                   &error_offset, nullptr);
  if (!code) {
    // The error message shows the value without its trailing "i": "/ab(/i" is shown as "/ab(/".
    std::string_view shown = caseless ? v.substr(0, v.size() - 1) : v;
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw ValueError(fmt::format(
        "invalid regular expression: {} it should use Perl-compatible (PCRE2) syntax ({} at offset {})", shown,
        reinterpret_cast<const char*>(message), error_offset));
  }
  auto compiled = std::make_unique<CompiledRegex>();
  compiled->code = code;
  // pcre2_jit_compile returns 0 on success; any other result leaves this pattern to the
  // interpreter.
  compiled->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  // emplace keeps an entry that is already present, and the duplicate compiled form is freed with
  // its unique_ptr.
  std::unique_lock lock(cache.mutex);
  // Another thread may have compiled the same pattern meanwhile: the first one stays.
  return *cache.compiled.emplace(value.entry(), std::move(compiled)).first->second;
}

// Searches the whole text without anchoring, starting at offset 0. A non-negative result counts as
// a match, including 0, which means the single offset pair was too few for the groups.
bool regex_search(const CompiledRegex& re, std::string_view text) {
  auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  MatchState& state = match_state();
  int rc = re.jit ? pcre2_jit_match(re.code, subject, text.size(), 0, 0, state.match_data, state.match_context)
                  : pcre2_match(re.code, subject, text.size(), 0, 0, state.match_data, state.match_context);
  // Errors (match or stack limits) count as no match.
  return rc >= 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

namespace detail {

// Fills Feature's private fields. Text kinds store the intern entry pointer in value_, and empty
// text stores 0. Number kinds store the raw bits, with number_type_ saying how to read them. aux_
// holds an operand index or a property access: 0 for none, 1 for read, 2 for write.
struct FeatureBuilder {
  static Feature text(FeatureKind kind, std::string_view value, Description description, uint8_t aux = 0) {
    Feature f;
    f.kind_ = kind;
    f.aux_ = aux;
    f.value_ = bits_of(pool().intern(value));
    set_description(f, description);
    return f;
  }
  static Feature number(FeatureKind kind, NumberValue value, Description description, uint8_t aux = 0) {
    Feature f;
    f.kind_ = kind;
    f.aux_ = aux;
    f.number_type_ = value.type();
    f.value_ = value.raw_bits();
    set_description(f, description);
    return f;
  }
  // has_description_ tells "no description" apart from an empty one. An empty description interns
  // to nullptr, so description_ alone cannot tell them apart.
  static void set_description(Feature& f, Description description) {
    f.has_description_ = description.has_value();
    f.description_ = description ? pool().intern(*description) : nullptr;
  }
};

}  // namespace detail

using detail::FeatureBuilder;

Feature Feature::from_text(FeatureKind kind, std::string_view value, Description description) {
  // Bytes are accepted here because their value is stored as interned text too.
  if (!is_text_kind(kind) && kind != FeatureKind::Bytes)
    throw ValueError(fmt::format("{} features do not have a text value", feature_kind_name(kind)));
  // Regex values go through Regex() so the pattern is compiled, or rejected, now.
  if (kind == FeatureKind::Regex) return Regex(value, description);
  return FeatureBuilder::text(kind, value, description);
}

// index is used only by the operand kinds. A basic-block feature ignores the number value.
Feature Feature::from_number(FeatureKind kind, NumberValue value, Description description, int index) {
  switch (kind) {
    case FeatureKind::Number:
      return Number(value, description);
    case FeatureKind::Offset:
      return Offset(value, description);
    case FeatureKind::OperandNumber:
      return OperandNumber(index, value, description);
    case FeatureKind::OperandOffset:
      return OperandOffset(index, value, description);
    case FeatureKind::BasicBlock:
      return BasicBlock(description);
    default:
      throw ValueError(fmt::format("{} features do not have a number value", feature_kind_name(kind)));
  }
}

Feature API(std::string_view v, Description d) { return FeatureBuilder::text(FeatureKind::API, v, d); }
Feature String(std::string_view v, Description d) { return FeatureBuilder::text(FeatureKind::String, v, d); }
Feature Substring(std::string_view v, Description d) { return FeatureBuilder::text(FeatureKind::Substring, v, d); }

Feature Regex(std::string_view v, Description d) {
  Feature f = FeatureBuilder::text(FeatureKind::Regex, v, d);
  compiled_regex(f.text_value());  // fails here for a pattern that does not compile
  return f;
}

Feature Bytes(std::string_view v, Description d) { return FeatureBuilder::text(FeatureKind::Bytes, v, d); }
// The raw bytes are viewed as characters and interned like any text.
Feature Bytes(std::span<const uint8_t> v, Description d) {
  return Bytes(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()), d);
}
Feature Number(NumberValue v, Description d) { return FeatureBuilder::number(FeatureKind::Number, v, d); }

Feature Offset(NumberValue v, Description d) {
  // Offsets must be integers, so a double value is rejected even when it is integral, such as 4.0.
  if (v.is_double()) throw ValueError("offset value must be an integer");
  return FeatureBuilder::number(FeatureKind::Offset, v, d);
}

namespace {
// Accepts 0 to MAX_OPERAND_INDEX and returns the index as the aux_ byte that selects the operand
// names and counters.
uint8_t checked_index(int index) {
  if (index < 0 || index > MAX_OPERAND_INDEX)
    throw ValueError(fmt::format("operand index {} out of range 0 to {}", index, MAX_OPERAND_INDEX));
  return static_cast<uint8_t>(index);
}
}  // namespace

Feature OperandNumber(int index, NumberValue v, Description d) {
  return FeatureBuilder::number(FeatureKind::OperandNumber, v, d, checked_index(index));
}

Feature OperandOffset(int index, NumberValue v, Description d) {
  // The index is checked first, so a bad index together with a double value reports the index.
  uint8_t i = checked_index(index);
  if (v.is_double()) throw ValueError("operand offset value must be an integer");
  return FeatureBuilder::number(FeatureKind::OperandOffset, v, d, i);
}

Feature Property(std::string_view v, std::optional<std::string_view> access, Description d) {
  // Maps the access text to aux_: absent gives 0, read gives 1, write gives 2, and any other text
  // throws.
  uint8_t aux = 0;
  if (access) {
    if (*access == FEATURE_ACCESS_READ)
      aux = 1;
    else if (*access == FEATURE_ACCESS_WRITE)
      aux = 2;
    else
      throw ValueError(fmt::format("property access type {} not valid", *access));
  }
  return FeatureBuilder::text(FeatureKind::Property, v, d, aux);
}

Feature Property(std::string_view v, FeatureAccess access, Description d) {
  // This overload always sets an access, since the enum has only READ and WRITE.
  return FeatureBuilder::text(FeatureKind::Property, v, d, access == FeatureAccess::READ ? 1 : 2);
}

Feature Mnemonic(std::string_view v, Description d) { return FeatureBuilder::text(FeatureKind::Mnemonic, v, d); }

Feature Characteristic(std::string_view v, Description d) {
  return FeatureBuilder::text(FeatureKind::Characteristic, v, d);
}
Feature Import(std::string_view v, Description d) { return FeatureBuilder::text(FeatureKind::Import, v, d); }
Feature Export(std::string_view v, Description d) { return FeatureBuilder::text(FeatureKind::Export, v, d); }
Feature Section(std::string_view v, Description d) { return FeatureBuilder::text(FeatureKind::Section, v, d); }
Feature FunctionName(std::string_view v, Description d) {
  return FeatureBuilder::text(FeatureKind::FunctionName, v, d);
}
Feature Class(std::string_view v, Description d) { return FeatureBuilder::text(FeatureKind::Class, v, d); }
Feature Namespace(std::string_view v, Description d) { return FeatureBuilder::text(FeatureKind::Namespace, v, d); }
Feature MatchedRule(std::string_view v, Description d) {
  return FeatureBuilder::text(FeatureKind::MatchedRule, v, d);
}
Feature OS(std::string_view v, Description d) { return FeatureBuilder::text(FeatureKind::OS, v, d); }
Feature Arch(std::string_view v, Description d) { return FeatureBuilder::text(FeatureKind::Arch, v, d); }
Feature Format(std::string_view v, Description d) { return FeatureBuilder::text(FeatureKind::Format, v, d); }
// Every basic-block feature has value 0 and aux 0, and equality ignores descriptions, so all of
// them compare and hash equal.
Feature BasicBlock(Description d) { return FeatureBuilder::number(FeatureKind::BasicBlock, NumberValue(0), d); }

Feature StringFactory(std::string_view value, Description description) {
  // "/x/" and "/x/i" become regexes and everything else a string; "/" alone also starts and ends
  // with "/", so it becomes a regex with an empty pattern.
  if (value.starts_with("/") && (value.ends_with("/") || value.ends_with("/i"))) return Regex(value, description);
  return String(value, description);
}

bool is_global_feature(const Feature& feature) noexcept {
  auto k = feature.kind();
  return k == FeatureKind::OS || k == FeatureKind::Arch || k == FeatureKind::Format;
}

// ---------------------------------------------------------------------------------------
// Feature

static_assert(sizeof(Feature) == 24 && std::is_trivially_copyable_v<Feature>, "features are small values");

std::string_view Feature::name() const noexcept {
  // aux_ is the operand index, which selects the per-index name.
  if (kind_ == FeatureKind::OperandNumber) return OPERAND_NUMBER_NAMES[aux_];
  if (kind_ == FeatureKind::OperandOffset) return OPERAND_OFFSET_NAMES[aux_];
  return kind_info(kind_).name;
}

std::optional<FeatureAccess> Feature::access() const noexcept {
  // A property without an access (aux_ 0) and every non-property kind give no access.
  if (kind_ != FeatureKind::Property || aux_ == 0) return std::nullopt;
  return aux_ == 1 ? FeatureAccess::READ : FeatureAccess::WRITE;
}

InternedString Feature::text_value() const noexcept {
  // Number kinds hold raw bits rather than an entry, so they read as empty text.
  if (is_number_kind(kind_)) return {};
  return InternedString::from_entry(entry_of(value_));
}

NumberValue Feature::number() const noexcept {
  if (!is_number_kind(kind_)) return {};
  switch (number_type_) {
    case NumberValue::Type::UNSIGNED:
      return NumberValue::from_u64(value_);
    case NumberValue::Type::NEGATIVE:
      return NumberValue::from_i64(static_cast<int64_t>(value_));
    case NumberValue::Type::DOUBLE:
      return NumberValue(std::bit_cast<double>(value_));
  }
  return {};
}

std::optional<std::string_view> Feature::description() const noexcept {
  if (!has_description_) return std::nullopt;
  // An empty description was interned as nullptr, and it reads back as an empty view.
  return InternedString::from_entry(description_).view();
}

InternedString Feature::description_value() const noexcept { return InternedString::from_entry(description_); }

Feature Feature::with_description(std::optional<std::string_view> description) const {
  // Returns a changed copy; equality and hashing ignore descriptions, so the copy still equals the
  // original.
  Feature f = *this;
  FeatureBuilder::set_description(f, description);
  return f;
}

std::string Feature::get_name_str() const {
  // A property with an access prints as "property/read" or "property/write".
  if (kind_ == FeatureKind::Property && aux_ != 0) return aux_ == 1 ? "property/read" : "property/write";
  return std::string(name());
}

// Strings and substrings are escaped. Bytes print as upper-case pairs joined by spaces ("0A FF").
// Numbers print through NumberValue::str, and any other text prints raw.
std::string Feature::get_value_str() const {
  switch (kind_) {
    case FeatureKind::String:
    case FeatureKind::Substring:
      return escape_string(text());
    case FeatureKind::Bytes: {
      std::string out;
      static constexpr char DIGITS[] = "0123456789ABCDEF";
      for (unsigned char c : bytes()) {
        if (!out.empty()) out.push_back(' ');
        out.push_back(DIGITS[c >> 4]);
        out.push_back(DIGITS[c & 15]);
      }
      return out;
    }
    default:
      if (is_number_kind(kind_)) return number().str();
      return std::string(text());
  }
}

std::string Feature::str() const {
  // Basic blocks, substrings and regexes have fixed forms without a description.
  switch (kind_) {
    case FeatureKind::BasicBlock:
      return "basic block";
    case FeatureKind::Substring:
      return "substring(" + escape_string(text()) + ")";
    case FeatureKind::Regex:
      return "regex(string =~ " + std::string(text()) + ")";
    default:
      break;
  }
  std::string out = get_name_str();
  out += '(';
  out += get_value_str();
  // A description that is present but empty is left out, since it was interned as nullptr.
  if (has_description_ && description_) {
    out += " = ";
    out += InternedString::from_entry(description_).view();
  }
  out += ')';
  return out;
}

size_t Feature::hash() const noexcept {
  // Kind and aux are mixed with the value. Number kinds hash through NumberValue::hash, so
  // representations that compare equal also hash equal. Text kinds reuse the stored text hash.
  // Descriptions are not hashed, matching ==.
  uint64_t h = (static_cast<uint64_t>(kind_) << 8 | aux_) * 0x9e3779b97f4a7c15ULL;
  if (is_number_kind(kind_))
    h ^= number().hash();
  else
    h ^= value_ ? entry_of(value_)->hash : EMPTY_HASH;
  return fmix64(h);
}

// Descriptions are ignored. Numbers with the same non-double representation compare bits; other
// number pairs compare by value, so 3.0 equals 3. Text kinds compare intern pointers, which
// amounts to comparing texts.
bool operator==(const Feature& a, const Feature& b) noexcept {
  if (a.kind_ != b.kind_ || a.aux_ != b.aux_) return false;
  if (is_number_kind(a.kind_)) {
    if (a.number_type_ == b.number_type_ && a.number_type_ != NumberValue::Type::DOUBLE) return a.value_ == b.value_;
    return a.number() == b.number();
  }
  return a.value_ == b.value_;
}

// Orders by the compact JSON text, which includes the description that == ignores.
bool operator<(const Feature& a, const Feature& b) { return feature_json_text(a) < feature_json_text(b); }

// Only substring and regex features search text; every other kind answers false.
bool Feature::search(std::string_view text) const {
  if (kind_ == FeatureKind::Substring) return text.find(this->text()) != std::string_view::npos;
  if (kind_ == FeatureKind::Regex) return regex_search(compiled_regex(text_value()), text);
  return false;
}

bool Feature::search_any(std::span<const std::string_view> texts) const {
  if (kind_ == FeatureKind::Substring) {
    const std::string_view needle = text();
    return std::any_of(texts.begin(), texts.end(),
                       [needle](std::string_view t) { return t.find(needle) != std::string_view::npos; });
  }
  if (kind_ == FeatureKind::Regex) {
    // The pattern is looked up once, before the loop over texts.
    const CompiledRegex& re = compiled_regex(text_value());
    return std::any_of(texts.begin(), texts.end(), [&re](std::string_view t) { return regex_search(re, t); });
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Evaluation

namespace {

// Counter names, built once: "evaluate.feature.<name>" per kind and operand index, and
// "evaluate.feature.bytes.<length>" for the pattern lengths a rule can give.
struct CounterNames {
  perf::Counter all{"evaluate.feature"};
  std::vector<perf::Counter> by_kind, operand_number, operand_offset, bytes_by_length;

  CounterNames() {
    for (size_t k = 0; k < FEATURE_KIND_COUNT; ++k)
      by_kind.emplace_back("evaluate.feature." + std::string(KINDS[k].name));
    for (size_t i = 0; i < MAX_OPERAND_COUNT; ++i) {
      operand_number.emplace_back("evaluate.feature." + std::string(OPERAND_NUMBER_NAMES[i]));
      operand_offset.emplace_back("evaluate.feature." + std::string(OPERAND_OFFSET_NAMES[i]));
    }
    // Counters exist for pattern lengths 0 to MAX_BYTES_FEATURE_SIZE; longer patterns format their
    // counter name on each evaluation.
    for (size_t n = 0; n <= MAX_BYTES_FEATURE_SIZE; ++n)
      bytes_by_length.emplace_back("evaluate.feature.bytes." + std::to_string(n));
  }

  const perf::Counter& of(const Feature& f) const {
    if (f.kind() == FeatureKind::OperandNumber) return operand_number[f.index()];
    if (f.kind() == FeatureKind::OperandOffset) return operand_offset[f.index()];
    return by_kind[static_cast<size_t>(f.kind())];
  }
};

const CounterNames& counter_names() {
  static const CounterNames names;
  return names;
}

// A single shared empty set stands for every failed search, so a miss allocates nothing.
const std::shared_ptr<const MatchedStrings>& no_matches() {
  static const std::shared_ptr<const MatchedStrings> empty = std::make_shared<MatchedStrings>();
  return empty;
}

// Scans every entry listed as a string kind when the set was built, testing the needle or the
// compiled pattern. Each hit records its text and addresses and adds the addresses to the result's
// locations. short_circuit stops at the first hit. The match list is allocated only on the first
// hit.
Result evaluate_search(const Feature& f, const FeatureSet& features, bool short_circuit) {
  std::shared_ptr<MatchedStrings> matches;
  AddressSet locations;
  const CompiledRegex* re = f.kind() == FeatureKind::Regex ? &compiled_regex(f.text_value()) : nullptr;
  std::string_view needle = f.text();
  for (uint32_t pos : features.string_positions()) {
    const auto& e = features.entry(pos);
    std::string_view haystack = e.feature.text();
    bool found = re ? regex_search(*re, haystack) : haystack.find(needle) != std::string_view::npos;
    if (!found) continue;
    if (!matches) matches = std::make_shared<MatchedStrings>();
    matches->add(e.feature.text_value(), e.addresses);
    locations.merge(e.addresses);
    if (short_circuit) break;
  }
  if (!matches) return Result(false, f, {}, no_matches());
  return Result(true, f, std::move(locations), std::move(matches));
}

}  // namespace

// Counts the evaluation both overall and for its kind, then dispatches. OS, bytes, substring and
// regex features scan their entries; every other kind is an exact table lookup. The lookup matches
// despite differing descriptions, because == and hash ignore them.
Result Feature::evaluate(const FeatureSet& features, bool short_circuit) const {
  const auto& names = counter_names();
  names.all.add();
  names.of(*this).add();

  switch (kind_) {
    case FeatureKind::OS: {
      static const InternedString ANY(OS_ANY);
      InternedString wanted = text_value();
      for (uint32_t pos : features.os_positions()) {
        const auto& e = features.entry(pos);
        InternedString have = e.feature.text_value();
        // OS_ANY on either side matches any OS. Only the first matching entry's addresses are
        // returned.
        if (wanted == ANY || have == ANY || wanted == have) return Result(true, *this, e.addresses);
      }
      return Result(false, *this);
    }
    case FeatureKind::Bytes: {
      std::string_view wanted = bytes();
      if (wanted.size() < names.bytes_by_length.size())
        names.bytes_by_length[wanted.size()].add();
      else
        perf::add(fmt::format("evaluate.feature.bytes.{}", wanted.size()));
      for (uint32_t pos : features.bytes_positions()) {
        const auto& e = features.entry(pos);
        // Matches an extracted byte run that begins with the wanted bytes: 55 8B matches 55 8B EC.
        // The first such entry wins, and an empty pattern matches the first bytes entry.
        if (e.feature.bytes().starts_with(wanted)) return Result(true, *this, e.addresses);
      }
      return Result(false, *this);
    }
    case FeatureKind::Substring:
    case FeatureKind::Regex:
      return evaluate_search(*this, features, short_circuit);
    default: {
      const AddressSet* found = features.find(*this);
      if (!found) return Result(false, *this);
      return Result(true, *this, *found);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Matched strings

void MatchedStrings::add(InternedString text, const AddressSet& addresses) {
  // The index maps intern entry to position, so texts keep first-seen order and a repeated text
  // merges its addresses into its earlier entry.
  auto [it, inserted] = index_.emplace(text.entry(), static_cast<uint32_t>(entries_.size()));
  if (inserted)
    entries_.push_back({text, addresses});
  else
    entries_[it->second].addresses.merge(addresses);
}

const AddressSet* MatchedStrings::find(InternedString text) const {
  auto it = index_.find(text.entry());
  return it == index_.end() ? nullptr : &entries_[it->second].addresses;
}

// Lists the matched texts in first-seen order, for example: substring("abc", matches = "xabc",
// "abcd"). Texts are quoted without escaping, unlike str().
std::string matched_str(const Feature& feature, const MatchedStrings& matches) {
  std::string out = feature.kind() == FeatureKind::Regex ? "regex(string =~ " + std::string(feature.text())
                                                         : "substring(\"" + std::string(feature.text()) + "\"";
  out += ", matches = ";
  bool first = true;
  for (const auto& m : matches) {
    if (!first) out += ", ";
    first = false;
    out += '"';
    out += m.text.view();
    out += '"';
  }
  out += ')';
  return out;
}

bool Result::is_matched_substring() const noexcept {
  // Both checks require a match list, which only evaluate_search attaches, and a feature of the
  // right kind.
  auto f = feature();
  return matches && f && f->kind() == FeatureKind::Substring;
}

bool Result::is_matched_regex() const noexcept {
  auto f = feature();
  return matches && f && f->kind() == FeatureKind::Regex;
}

// ---------------------------------------------------------------------------------------
// FeatureSet

FeatureSet::FeatureSet(std::initializer_list<std::pair<Feature, AddressSet>> entries) {
  reserve(entries.size());
  for (const auto& [f, a] : entries) add(f, a);
}

// Each slot packs the hash's upper 32 bits over position + 1, and 0 means empty. The tag check
// skips most unequal entries without comparing features. Returns the slot that holds an equal
// feature, or the empty slot where it belongs. The table must not be empty.
size_t FeatureSet::slot_of(const Feature& feature, size_t hash) const noexcept {
  size_t mask = slots_.size() - 1;
  uint64_t tag = static_cast<uint64_t>(hash >> 32);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    uint64_t s = slots_[i];
    if (s == 0) return i;
    if ((s >> 32) == tag && entries_[(s & 0xffffffffU) - 1].feature == feature) return i;
  }
}

const AddressSet* FeatureSet::find(const Feature& feature) const noexcept {
  // An empty set may have no table at all, and slot_of cannot probe one.
  if (entries_.empty()) return nullptr;
  uint64_t s = slots_[slot_of(feature, feature.hash())];
  return s ? &entries_[(s & 0xffffffffU) - 1].addresses : nullptr;
}

// Rebuilds the table from the stored hashes without hashing any feature again. n must be a power
// of two larger than the entry count.
void FeatureSet::rehash(size_t n) {
  slots_.assign(n, 0);
  size_t mask = n - 1;
  for (size_t pos = 0; pos < entries_.size(); ++pos) {
    size_t h = hashes_[pos];
    size_t i = h & mask;
    while (slots_[i]) i = (i + 1) & mask;
    slots_[i] = (static_cast<uint64_t>(h >> 32) << 32) | (pos + 1);
  }
}

void FeatureSet::reserve(size_t n) {
  entries_.reserve(n);
  hashes_.reserve(n);
  // The table is at least twice n, rounded up to a power of two with a minimum of 16; n = 20 gives
  // bit_ceil(40) = 64. It never shrinks.
  size_t want = std::bit_ceil(std::max<size_t>(n * 2, 16));
  if (want > slots_.size()) rehash(want);
}

AddressSet& FeatureSet::operator[](const Feature& feature) { return at(feature, feature.hash()); }

AddressSet& FeatureSet::at(const Feature& feature, size_t h) {
  // Doubles the table (16 on first use) before an insert that would push the load above one half.
  if ((entries_.size() + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
  size_t i = slot_of(feature, h);
  if (slots_[i]) return entries_[(slots_[i] & 0xffffffffU) - 1].addresses;
  uint32_t pos = static_cast<uint32_t>(entries_.size());
  // A new feature starts with no addresses; callers fill in the returned set.
  entries_.push_back({feature, {}});
  hashes_.push_back(h);
  slots_[i] = (static_cast<uint64_t>(h >> 32) << 32) | (pos + 1);
  FeatureKind k = feature.kind();
  // String, bytes and OS features are also listed by position for the scans in evaluate.
  if (is_string_kind(k))
    strings_.push_back(pos);
  else if (k == FeatureKind::Bytes)
    bytes_.push_back(pos);
  else if (k == FeatureKind::OS)
    oses_.push_back(pos);
  return entries_.back().addresses;
}

void FeatureSet::merge(const FeatureSet& other) {
  // Merging a set into itself changes nothing; an empty target simply copies the other set.
  if (this == &other) return;
  if (entries_.empty()) {
    *this = other;
    return;
  }
  // Sets merged one after another (the calls of a thread, the blocks of a function) mostly
  // repeat features: room for all of the other's, grown geometrically, not to the exact
  // sum, which would move the arrays at every merge.
  const size_t needed = entries_.size() + other.entries_.size();
  // For example, with 100 entries, capacity 100 and an incoming set of 10, needed is 110, so
  // capacity grows to 200 rather than 110.
  if (needed > entries_.capacity()) reserve(std::max(needed, entries_.capacity() * 2));
  for (size_t i = 0; i < other.entries_.size(); ++i) {
    const Entry& e = other.entries_[i];
    // The other set's stored hash is reused, and addresses of a feature already present are
    // unioned.
    at(e.feature, other.hashes_[i]).merge(e.addresses);
  }
}

void FeatureSet::merge(FeatureSet&& other) {
  // An empty target takes over the other set's storage instead of copying it.
  if (entries_.empty() && this != &other) {
    *this = std::move(other);
    return;
  }
  merge(static_cast<const FeatureSet&>(other));
}

void FeatureSet::clear() noexcept {
  entries_.clear();
  hashes_.clear();
  // The table is emptied too, so the next insert rebuilds a 16-slot table.
  slots_.clear();
  strings_.clear();
  bytes_.clear();
  oses_.clear();
}

bool operator==(const FeatureSet& a, const FeatureSet& b) {
  // Keys are unique, so equal sizes plus every entry of a found in b with equal addresses covers b
  // as well. Descriptions do not matter.
  if (a.size() != b.size()) return false;
  for (const auto& e : a) {
    const AddressSet* other = b.find(e.feature);
    if (!other || !(*other == e.addresses)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// JSON

namespace {

template <typename Json>
void put_number(Json& j, const char* key, const NumberValue& v) {
  // Keeps the JSON integer versus float distinction, so 16 and 16.0 are written differently.
  switch (v.type()) {
    case NumberValue::Type::UNSIGNED:
      j[key] = v.u64();
      break;
    case NumberValue::Type::NEGATIVE:
      j[key] = v.i64();
      break;
    case NumberValue::Type::DOUBLE:
      j[key] = v.as_double();
      break;
  }
}

}  // namespace

// For example, number 0x10 with description "x" gives
// {"type":"number","number":16,"description":"x"}. A basic block writes only its type and
// description, and a property without an access writes "access": null.
nlohmann::ordered_json feature_to_json(const Feature& f) {
  nlohmann::ordered_json j;
  const KindInfo& ki = kind_info(f.kind());
  j["type"] = ki.json_type;
  std::string key(ki.json_key);
  switch (f.kind()) {
    case FeatureKind::BasicBlock:
      break;
    case FeatureKind::Property:
      if (auto a = f.access())
        j["access"] = feature_access_name(*a);
      else
        j["access"] = nullptr;
      j["property"] = f.text();
      break;
    case FeatureKind::OperandNumber:
    case FeatureKind::OperandOffset:
      j["index"] = f.index();
      put_number(j, key.c_str(), f.number());
      break;
    case FeatureKind::Number:
    case FeatureKind::Offset:
      put_number(j, key.c_str(), f.number());
      break;
    case FeatureKind::Bytes:
      j[key] = bytes_to_str(f.bytes());
      break;
    default:
      j[key] = f.text();
  }
  if (auto d = f.description())
    j["description"] = *d;
  else
    j["description"] = nullptr;
  return j;
}

namespace {

// Doubles are written through the JSON library, so their text matches what feature_to_json would
// dump.
void append_json_number(std::string& out, const NumberValue& v) {
  switch (v.type()) {
    case NumberValue::Type::UNSIGNED:
      out += std::to_string(v.u64());
      break;
    case NumberValue::Type::NEGATIVE:
      out += std::to_string(v.i64());
      break;
    case NumberValue::Type::DOUBLE:
      out += nlohmann::json(v.as_double()).dump();
      break;
  }
}

}  // namespace

// Writes the same fields in the same order as feature_to_json, without building a JSON object.
// operator< compares the text it produces.
void append_feature_json(std::string& out, const Feature& f) {
  const KindInfo& ki = kind_info(f.kind());
  out += "{\"type\":";
  append_json_string(out, ki.json_type);
  // Writes a comma, the quoted key and a colon, ready for the value that follows.
  auto key = [&](std::string_view k) {
    out += ',';
    append_json_string(out, k);
    out += ':';
  };
  switch (f.kind()) {
    case FeatureKind::BasicBlock:
      break;
    case FeatureKind::Property:
      key("access");
      if (auto a = f.access())
        append_json_string(out, feature_access_name(*a));
      else
        out += "null";
      key("property");
      append_json_string(out, f.text());
      break;
    case FeatureKind::OperandNumber:
    case FeatureKind::OperandOffset:
      key("index");
      out += std::to_string(f.index());
      key(ki.json_key);
      append_json_number(out, f.number());
      break;
    case FeatureKind::Number:
    case FeatureKind::Offset:
      key(ki.json_key);
      append_json_number(out, f.number());
      break;
    case FeatureKind::Bytes:
      key(ki.json_key);
      append_json_string(out, bytes_to_str(f.bytes()));
      break;
    default:
      key(ki.json_key);
      append_json_string(out, f.text());
  }
  key("description");
  if (auto d = f.description())
    append_json_string(out, *d);
  else
    out += "null";
  out += '}';
}

std::string feature_json_text(const Feature& f) {
  std::string out;
  append_feature_json(out, f);
  return out;
}

namespace {

// Value keys under both spellings; the first key present in this order decides the kind.
struct JsonKey {
  std::string_view key;
  FeatureKind kind;
};
// For example, an object with both "regex" and "string" reads as a regex, and one with "substring"
// never reaches "string".
constexpr JsonKey JSON_KEYS[] = {
    {"os", FeatureKind::OS},
    {"arch", FeatureKind::Arch},
    {"format", FeatureKind::Format},
    {"match", FeatureKind::MatchedRule},
    {"characteristic", FeatureKind::Characteristic},
    {"export", FeatureKind::Export},
    {"import_", FeatureKind::Import},
    {"import", FeatureKind::Import},
    {"section", FeatureKind::Section},
    {"function_name", FeatureKind::FunctionName},
    {"function name", FeatureKind::FunctionName},
    {"substring", FeatureKind::Substring},
    {"regex", FeatureKind::Regex},
    {"string", FeatureKind::String},
    {"class_", FeatureKind::Class},
    {"class", FeatureKind::Class},
    {"namespace", FeatureKind::Namespace},
    {"api", FeatureKind::API},
    {"property", FeatureKind::Property},
    {"number", FeatureKind::Number},
    {"bytes", FeatureKind::Bytes},
    {"offset", FeatureKind::Offset},
    {"mnemonic", FeatureKind::Mnemonic},
    {"operand_number", FeatureKind::OperandNumber},
    {"operand number", FeatureKind::OperandNumber},
    {"operand_offset", FeatureKind::OperandOffset},
    {"operand offset", FeatureKind::OperandOffset},
};

[[noreturn]] void json_fail(std::string_view what) { throw ValueError(fmt::format("invalid feature: {}", what)); }

template <typename Json>
NumberValue read_number(const Json& v, std::string_view key) {
  // is_number_integer also holds for unsigned values, so the unsigned test must come first.
  if (v.is_number_unsigned()) return NumberValue::from_u64(v.template get<uint64_t>());
  if (v.is_number_integer()) return NumberValue::from_i64(v.template get<int64_t>());
  if (v.is_number_float()) return NumberValue(v.template get<double>());
  json_fail(fmt::format("\"{}\" must be a number, got {}", key, v.type_name()));
}

template <typename Json>
std::string_view read_text(const Json& v, std::string_view key) {
  // The result views the JSON's own string, which is valid while the JSON lives; the feature
  // constructors intern it before returning.
  if (!v.is_string()) json_fail(fmt::format("\"{}\" must be a string, got {}", key, v.type_name()));
  return v.template get_ref<const std::string&>();
}

// "0aFF" gives the bytes 0A FF. An odd length or any non-hex character throws, and empty text
// gives no bytes.
std::string parse_hex_bytes(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2) json_fail("\"bytes\" must hold pairs of hexadecimal digits");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) json_fail("\"bytes\" must hold pairs of hexadecimal digits");
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

template <typename Json>
Feature read_feature(const Json& j) {
  if (!j.is_object()) json_fail(fmt::format("expected an object, got {}", j.type_name()));
  Description description;
  // An absent or null description both mean no description.
  if (auto d = j.find("description"); d != j.end() && !d->is_null()) description = read_text(*d, "description");

  const JsonKey* chosen = nullptr;
  typename Json::const_iterator value;
  for (const auto& k : JSON_KEYS) {
    auto it = j.find(std::string(k.key));
    if (it != j.end()) {
      chosen = &k;
      value = it;
      break;
    }
  }
  // With no known value key the object is a basic block; the "type" field is never read.
  if (!chosen) return BasicBlock(description);
  std::string_view key = chosen->key;
  const auto& v = *value;

  switch (chosen->kind) {
    case FeatureKind::Number:
      return Number(read_number(v, key), description);
    case FeatureKind::Offset: {
      NumberValue n = read_number(v, key);
      if (n.is_double()) json_fail("\"offset\" must be an integer");
      return Offset(n, description);
    }
    case FeatureKind::OperandNumber:
    case FeatureKind::OperandOffset: {
      auto idx = j.find("index");
      if (idx == j.end()) json_fail(fmt::format("missing \"index\" beside \"{}\"", key));
      if (!idx->is_number_integer()) json_fail("\"index\" must be an integer");
      int64_t index = idx->template get<int64_t>();
      // Any unsigned index above the maximum is forced to -1, so the range check rejects it
      // whatever the signed read produced.
      if (idx->is_number_unsigned() && idx->template get<uint64_t>() > MAX_OPERAND_INDEX) index = -1;
      if (index < 0 || index > MAX_OPERAND_INDEX)
        json_fail(fmt::format("\"index\" must be 0 to {}", MAX_OPERAND_INDEX));
      NumberValue n = read_number(v, key);
      if (chosen->kind == FeatureKind::OperandOffset) {
        // Operand offsets must be integral, while operand numbers may be doubles.
        if (n.is_double()) json_fail(fmt::format("\"{}\" must be an integer", key));
        return OperandOffset(static_cast<int>(index), n, description);
      }
      return OperandNumber(static_cast<int>(index), n, description);
    }
    case FeatureKind::Bytes:
      // The parsed string lives until the end of this statement, and Bytes interns it before then.
      return Bytes(std::string_view(parse_hex_bytes(read_text(v, key))), description);
    case FeatureKind::Property: {
      std::optional<std::string_view> access;
      if (auto a = j.find("access"); a != j.end() && !a->is_null()) access = read_text(*a, "access");
      // An absent or null access gives a property without one; any other text must be "read" or
      // "write".
      return Property(read_text(v, key), access, description);
    }
    default:
      // Regex values are compiled here, so an invalid pattern throws while the JSON is being read.
      return Feature::from_text(chosen->kind, read_text(v, key), description);
  }
}

}  // namespace

// Both JSON flavors share the same template reader.
Feature feature_from_json(const nlohmann::json& j) { return read_feature(j); }
Feature feature_from_json(const nlohmann::ordered_json& j) { return read_feature(j); }

// ---------------------------------------------------------------------------------------
// Printing

std::string to_string(const Feature& f) { return f.str(); }
std::ostream& operator<<(std::ostream& os, const Feature& f) { return os << f.str(); }
std::ostream& operator<<(std::ostream& os, FeatureKind k) { return os << feature_kind_name(k); }

}  // namespace velk
