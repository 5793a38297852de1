// YAML reader: libyaml's event parser below, our own composer and YAML 1.1 scalar typing
// above. See yaml.h for the choices made where YAML or the Python loader leave room.
//
// The composer is iterative (an explicit stack of open collections), so input nesting
// cannot exhaust the C++ stack, and every step is linear in the input: libyaml reports
// positions as character indices, which a cursor that moves with the events turns into
// byte offsets; repeated keys are found by a scan in small mappings and by a hash index in
// large ones.
#include "velk/rules/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <iterator>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

namespace velk::yaml {

// ---------------------------------------------------------------------------------------
// Errors, integers, nodes

namespace {

std::string describe_position(size_t line, size_t column) {
  if (line == 0) return {};
  return fmt::format(" (line {}, column {})", line, column);
}

std::string error_message(const std::string& problem, size_t line, size_t column,
                          const std::string& context, size_t context_line,
                          size_t context_column) {
  std::string message;
  if (!context.empty()) {
    message = context + describe_position(context_line, context_column) + ": ";
  }
  message += problem + describe_position(line, column);
  return message;
}

}  // namespace

// Keeps the problem, the context and their positions as separate fields for callers, while the
// base class receives the single formatted message.
YamlError::YamlError(std::string problem, size_t line, size_t column, std::string context,
                     size_t context_line, size_t context_column)
    : ValueError(error_message(problem, line, column, context, context_line, context_column)),
      problem_(std::move(problem)),
      line_(line),
      column_(column),
      context_(std::move(context)),
      context_line_(context_line),
      context_column_(context_column) {}

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::BigInt: return "big int";
    case Kind::Float: return "float";
    case Kind::Timestamp: return "timestamp";
    case Kind::String: return "string";
    case Kind::Sequence: return "sequence";
    case Kind::Mapping: return "mapping";
  }
  // Reached only for a value outside the listed enumerators, since every case returns.
  return "?";
}

// Sign and magnitude are kept apart so the whole int64 range fits, e.g. INT64_MIN becomes
// {negative, 2^63}.
Integer Integer::from_int64(int64_t value) {
  if (value >= 0) return Integer{false, static_cast<uint64_t>(value)};
  // Negate in unsigned arithmetic so that INT64_MIN does not overflow.
  return Integer{true, 0 - static_cast<uint64_t>(value)};
}

bool Integer::fits_int64() const {
  // The negative range reaches one step further than the positive one: magnitude 2^63 fits only
  // with a minus sign, as INT64_MIN.
  constexpr uint64_t limit = uint64_t{1} << 63;
  return negative ? magnitude <= limit : magnitude < limit;
}

int64_t Integer::to_int64() const {
  // Meaningful only when fits_int64 holds; negating in unsigned arithmetic turns magnitude 2^63
  // back into INT64_MIN without signed overflow.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

uint64_t Integer::to_uint64() const { return magnitude; }

std::string Integer::to_string() const {
  return negative ? fmt::format("-{}", magnitude) : fmt::format("{}", magnitude);
}

size_t Node::size() const {
  // Scalars report 0; only the list that matches the kind is counted.
  if (kind == Kind::Sequence) return items.size();
  if (kind == Kind::Mapping) return entries.size();
  return 0;
}

const Node* Node::find(std::string_view key) const {
  // Linear scan that matches only keys of kind String by their text, so a key written 1 or true
  // never matches "1" or "true"; the first match wins.
  for (const auto& entry : entries) {
    if (entry.key.kind == Kind::String && entry.key.text == key) return &entry.value;
  }
  return nullptr;
}

Node* Node::find(std::string_view key) {
  // Reuses the const lookup and casts the result back, which is sound because this object is not
  // const.
  return const_cast<Node*>(static_cast<const Node*>(this)->find(key));
}

std::string_view Node::source(std::string_view document) const {
  // Scalars begin at source_offset, past any anchor or tag, while collections begin at their start
  // mark; reversed offsets or offsets beyond the document give an empty view.
  size_t begin = is_scalar() ? source_offset : start.offset;
  if (begin > end.offset || end.offset > document.size()) return {};
  return document.substr(begin, end.offset - begin);
}

Node Node::null() { return Node{}; }

Node Node::from_bool(bool value) {
  Node node;
  node.kind = Kind::Bool;
  node.boolean = value;
  node.text = value ? "true" : "false";
  return node;
}

Node Node::from_integer(Integer value) {
  // Minus zero is normalized so that equality, hashing and the text see a single zero.
  if (value.magnitude == 0) value.negative = false;
  Node node;
  // Only negatives below INT64_MIN become BigInt; a positive magnitude up to 2^64 − 1 stays Int
  // with its uint64 magnitude.
  node.kind = (value.negative && !value.fits_int64()) ? Kind::BigInt : Kind::Int;
  node.integer = value;
  node.text = value.to_string();
  return node;
}

Node Node::from_double(double value) {
  Node node;
  node.kind = Kind::Float;
  node.real = value;
  // A text that reads back as this float under the YAML 1.1 rules.
  if (std::isnan(value)) {
    node.text = ".nan";
  } else if (std::isinf(value)) {
    node.text = value > 0 ? ".inf" : "-.inf";
  } else {
    // fmt's "{}" prints the shortest text that reads back, which may lack a point: 3.0 prints "3"
    // and becomes "3.0", 1e20 prints "1e+20" and becomes "1.0e+20", both accepted by match_float,
    // which needs a point.
    node.text = fmt::format("{}", value);
    if (node.text.find('.') == std::string::npos) {
      size_t e = node.text.find('e');
      node.text.insert(e == std::string::npos ? node.text.size() : e, ".0");
    }
  }
  return node;
}

Node Node::from_string(std::string value) {
  Node node;
  node.kind = Kind::String;
  node.text = std::move(value);
  return node;
}

Node Node::sequence() {
  Node node;
  node.kind = Kind::Sequence;
  // Every new collection starts in block style; the composer sets the style from each start event.
  node.style = Style::Block;
  return node;
}

Node Node::mapping() {
  Node node;
  node.kind = Kind::Mapping;
  node.style = Style::Block;
  return node;
}

void Node::set(std::string_view key, Node value) {
  // Replaces the value of the first String key equal to key, keeping its place and key node;
  // otherwise appends a new String key at the end.
  if (Node* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  entries.push_back(MapEntry{Node::from_string(std::string(key)), std::move(value)});
}

bool Node::erase(std::string_view key) {
  // Removes only the first matching String key and answers whether one was found.
  auto it = std::find_if(entries.begin(), entries.end(), [&](const MapEntry& entry) {
    return entry.key.kind == Kind::String && entry.key.text == key;
  });
  if (it == entries.end()) return false;
  entries.erase(it);
  return true;
}

// ---------------------------------------------------------------------------------------
// YAML 1.1 scalar typing. The matchers accept exactly the texts of the Python loader's
// implicit resolvers (bool, float, int, merge, null, timestamp, value); the constructors
// compute the value the way its constructors do.

namespace {

// Results of resolving a plain scalar; Merge and Value stand for the "<<" and "=" keys, Str for
// everything left untyped.
enum class Implicit { Null, Bool, Int, Float, Timestamp, Merge, Value, Str };

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_sign(char c) { return c == '+' || c == '-'; }

template <typename Pred>
bool all_of_nonempty(std::string_view s, Pred pred) {
  return !s.empty() && std::all_of(s.begin(), s.end(), pred);
}

bool match_bool(std::string_view s) {
  // Only the lower-case, capitalized and upper-case spellings count; a mixed form like "yEs" stays
  // a string.
  static constexpr std::string_view words[] = {
      "yes", "Yes", "YES", "no",    "No",    "NO",    "true", "True", "TRUE",
      "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"};
  return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

bool match_null(std::string_view s) {
  // The empty text is null; resolve_plain also answers it before calling any matcher.
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// One or more groups ':' [0-5]?[0-9] starting at s[i] (which must be ':'); answers the
// index after the last group, or npos. Taking two digits whenever possible is never worse
// than taking one: after a group only ':', '.' or the end may follow, never a digit.
size_t match_sexagesimal_groups(std::string_view s, size_t i) {
  size_t groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    // In ":05:9" the first group takes "05" because 0 lies in 0–5, the second takes "9"; in "1:60"
    // the 6 cannot start a two-digit group, so one digit is taken and the leftover 0 makes the
    // match fail.
    if (i + 1 < s.size() && s[i] >= '0' && s[i] <= '5' && is_digit(s[i + 1])) {
      i += 2;
    } else if (i < s.size() && is_digit(s[i])) {
      i += 1;
    } else {
      return std::string_view::npos;
    }
    ++groups;
  }
  return groups > 0 ? i : std::string_view::npos;
}

// [-+]?0b[0-1_]+ | [-+]?0[0-7_]+ | [-+]?(0|[1-9][0-9_]*) | [-+]?0x[0-9a-fA-F_]+
// | [-+]?[1-9][0-9_]*(:[0-5]?[0-9])+
bool match_int(std::string_view s) {
  // A sign may precede every form, e.g. "-0x1F" or "+0b101".
  if (!s.empty() && is_sign(s[0])) s.remove_prefix(1);
  if (s.empty()) return false;
  if (s.size() > 2 && s[0] == '0' && s[1] == 'b') {
    return all_of_nonempty(s.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; });
  }
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
    return all_of_nonempty(s.substr(2), [](char c) { return is_hex_digit(c) || c == '_'; });
  }
  // A leading 0 means octal: "017" matches (and reads as 15), while "09" fails here and later
  // resolves as a string.
  if (s[0] == '0') {
    return s.size() == 1 ||
           all_of_nonempty(s.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
  }
  if (s[0] < '1' || s[0] > '9') return false;
  size_t i = 1;
  while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
  // Plain decimals such as "1_000" end here; otherwise the rest must be base-60 groups, as in
  // "190:20:30".
  if (i == s.size()) return true;
  return match_sexagesimal_groups(s, i) == s.size();
}

// Optional ([eE][-+][0-9]+) at s[i], then the end.
bool match_exponent_then_end(std::string_view s, size_t i) {
  // YAML 1.1 requires a sign in the exponent: "1.0e+5" passes while "1.0e5" fails.
  if (i == s.size()) return true;
  if ((s[i] != 'e' && s[i] != 'E') || i + 2 >= s.size() || !is_sign(s[i + 1]) ||
      !is_digit(s[i + 2])) {
    return false;
  }
  i += 3;
  while (i < s.size() && is_digit(s[i])) ++i;
  return i == s.size();
}

// [-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)? | \.[0-9][0-9_]*([eE][-+][0-9]+)?
// | [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]* | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
bool match_float(std::string_view s) {
  // NaN takes no sign; infinity may be signed and is checked after the sign is removed.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  bool signed_ = !s.empty() && is_sign(s[0]);
  if (signed_) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  if (s.empty()) return false;
  auto skip_digits_underscores = [&](size_t i) {
    while (i < s.size() && (is_digit(s[i]) || s[i] == '_')) ++i;
    return i;
  };
  if (s[0] == '.') {
    // The leading-point form takes no sign, so ".5" matches and "+.5" does not.
    if (signed_ || s.size() < 2 || !is_digit(s[1])) return false;
    return match_exponent_then_end(s, skip_digits_underscores(2));
  }
  // Digits followed by neither a point nor a colon are no float: "12" fails here and resolves as
  // an int, "1e5" fails and stays a string.
  if (!is_digit(s[0])) return false;
  size_t i = skip_digits_underscores(1);
  if (i < s.size() && s[i] == '.') return match_exponent_then_end(s, skip_digits_underscores(i + 1));
  if (i < s.size() && s[i] == ':') {
    // Base-60 floats need a fractional point after the groups, e.g. "1:30.5"; "1:30" fails here
    // and resolves as an int instead.
    i = match_sexagesimal_groups(s, i);
    if (i == std::string_view::npos || i >= s.size() || s[i] != '.') return false;
    return skip_digits_underscores(i + 1) == s.size();
  }
  return false;
}

// Fields read by match_timestamp for validation; fractional seconds and the offset's sign are
// passed over and not kept.
struct TimestampFields {
  int year = 0, month = 0, day = 0;
  bool has_time = false;
  int hour = 0, minute = 0, second = 0;
  bool has_offset = false;
  int offset_hour = 0, offset_minute = 0;
};

// [0-9]{4}-[0-9]{2}-[0-9]{2}
// | [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\.[0-9]*)?
//   ([ \t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?
bool match_timestamp(std::string_view s, TimestampFields& f) {
  size_t i = 0;
  // Reads between `min` and `max` digits at i into `out`.
  auto digits = [&](size_t min, size_t max, int& out) {
    size_t n = 0;
    out = 0;
    while (n < max && i < s.size() && is_digit(s[i])) {
      out = out * 10 + (s[i] - '0');
      ++i;
      ++n;
    }
    return n >= min;
  };
  auto literal = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  auto blank = [&](size_t at) { return at < s.size() && (s[at] == ' ' || s[at] == '\t'); };

  // The year always has exactly four digits.
  if (!digits(4, 4, f.year) || !literal('-')) return false;
  // Ten characters can only be the date-only form, which needs two-digit month and day, e.g.
  // "2001-12-14"; a short date like "2001-1-2" takes the other branch, which requires a time.
  if (s.size() == 10) {
    return digits(2, 2, f.month) && literal('-') && digits(2, 2, f.day) && i == s.size();
  }
  if (!digits(1, 2, f.month) || !literal('-') || !digits(1, 2, f.day)) return false;
  // Date and time are separated by T, t, or one or more spaces or tabs.
  if (!literal('T') && !literal('t')) {
    if (!blank(i)) return false;
    while (blank(i)) ++i;
  }
  f.has_time = true;
  if (!digits(1, 2, f.hour) || !literal(':') || !digits(2, 2, f.minute) || !literal(':') ||
      !digits(2, 2, f.second)) {
    return false;
  }
  // Fraction digits are skipped without a value; a point followed by no digits is accepted too.
  if (literal('.')) {
    while (i < s.size() && is_digit(s[i])) ++i;
  }
  if (i == s.size()) return true;
  while (blank(i)) ++i;
  if (literal('Z')) return i == s.size();
  if (i >= s.size() || !is_sign(s[i])) return false;
  ++i;
  f.has_offset = true;
  if (!digits(1, 2, f.offset_hour)) return false;
  if (literal(':') && !digits(2, 2, f.offset_minute)) return false;
  return i == s.size();
}

// The checks the loader's date and time types make.
bool valid_timestamp(const TimestampFields& f) {
  // February has 29 days only in leap years, so "1900-02-29" fails (divisible by 100 but not by
  // 400) while "2000-02-29" passes.
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (f.year < 1 || f.month < 1 || f.month > 12 || f.day < 1) return false;
  bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
  int month_days = days[f.month - 1] + (f.month == 2 && leap ? 1 : 0);
  if (f.day > month_days) return false;
  if (!f.has_time) return true;
  // A second of 60 is rejected; for offsets, "+24" fails the one-day rule while "+23:59" passes.
  if (f.hour > 23 || f.minute > 59 || f.second > 59) return false;
  // A UTC offset must stay strictly within one day.
  return !f.has_offset || f.offset_hour * 60 + f.offset_minute < 24 * 60;
}

Implicit resolve_plain(std::string_view s) {
  if (s.empty()) return Implicit::Null;
  // The switch on the first character only spares match_bool for texts that cannot be booleans.
  switch (s[0]) {
    case 'y': case 'Y': case 'n': case 'N': case 't': case 'T': case 'f': case 'F':
    case 'o': case 'O':
      if (match_bool(s)) return Implicit::Bool;
      break;
    default: break;
  }
  // The first matcher to accept decides the kind, so "<<", null spellings, timestamps and "=" are
  // considered only after the numeric forms fail.
  if (match_float(s)) return Implicit::Float;
  if (match_int(s)) return Implicit::Int;
  if (s == "<<") return Implicit::Merge;
  if (match_null(s)) return Implicit::Null;
  TimestampFields fields;
  // A timestamp must begin with a digit, which also keeps most strings out of the matcher.
  if (!s.empty() && is_digit(s[0]) && match_timestamp(s, fields)) return Implicit::Timestamp;
  if (s == "=") return Implicit::Value;
  return Implicit::Str;
}

// Float callers ask for lower case so ".INF", ".NaN" and "1.5E+3" reach the lower-case comparisons
// and from_chars alike; int texts keep their case.
std::string without_underscores(std::string_view s, bool lower) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '_') continue;
    out.push_back(lower && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

enum class Digits { Ok, Overflow, Invalid };

// Digits of `base` (2, 8, 10 or 16) into `out`; no sign, no prefix, at least one digit.
Digits parse_digits(std::string_view s, unsigned base, uint64_t& out) {
  if (s.empty()) return Digits::Invalid;
  uint64_t value = 0;
  bool overflow = false;
  // A letter counts as a digit only below the base, so 'a' in a decimal text or '8' in an octal
  // one is Invalid.
  for (char c : s) {
    unsigned d;
    if (is_digit(c)) d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else return Digits::Invalid;
    if (d >= base) return Digits::Invalid;
    // Overflow is recorded rather than returned at once, so a bad digit later in the text still
    // makes it Invalid; the wrapped value left in out is not used by the callers here.
    if (!overflow && (__builtin_mul_overflow(value, base, &value) ||
                      __builtin_add_overflow(value, d, &value))) {
      overflow = true;  // keep checking the remaining digits
    }
  }
  out = value;
  return overflow ? Digits::Overflow : Digits::Ok;
}

// Reads an integer text of the YAML 1.1 forms (already matched by match_int for plain
// scalars) into `node`; answers false for text that is not an integer.
bool construct_int(std::string_view text, Node& node) {
  // Underscores go first, so "1_000" reads as 1000; a '+' is just removed and a '-' sets negative.
  std::string t = without_underscores(text, false);
  bool negative = !t.empty() && t[0] == '-';
  std::string_view r(t);
  if (!r.empty() && is_sign(r[0])) r.remove_prefix(1);
  if (r.empty()) return false;

  uint64_t magnitude = 0;
  Digits status = Digits::Ok;
  // "0" alone is zero; any other text with a leading 0 is octal, so "017" is 15.
  if (r == "0") {
    magnitude = 0;
  } else if (r.starts_with("0b")) {
    // A prefix with no digits, e.g. "0x_", which match_int accepts, leaves an empty remainder that
    // parse_digits reports as Invalid.
    status = parse_digits(r.substr(2), 2, magnitude);
  } else if (r.starts_with("0x")) {
    status = parse_digits(r.substr(2), 16, magnitude);
  } else if (r[0] == '0') {
    status = parse_digits(r, 8, magnitude);
  } else if (r.find(':') != std::string_view::npos) {
    // Base 60: the parts are decimal, the last one counts ones, the one before sixties...
    size_t begin = 0;
    // For "190:20:30" the steps give 190, then 190·60+20 = 11420, then 11420·60+30 = 685230;
    // overflow in a part or a step sticks, but a later invalid part still turns the result
    // Invalid.
    while (status != Digits::Invalid) {
      size_t colon = r.find(':', begin);
      uint64_t part = 0;
      Digits part_status = parse_digits(r.substr(begin, colon - begin), 10, part);
      if (part_status == Digits::Invalid) {
        status = Digits::Invalid;
      } else if (part_status == Digits::Overflow || status == Digits::Overflow ||
                 __builtin_mul_overflow(magnitude, 60, &magnitude) ||
                 __builtin_add_overflow(magnitude, part, &magnitude)) {
        status = Digits::Overflow;
      }
      if (colon == std::string_view::npos) break;
      begin = colon + 1;
    }
  } else {
    status = parse_digits(r, 10, magnitude);
  }
  if (status == Digits::Invalid) return false;

  constexpr uint64_t int64_min_magnitude = uint64_t{1} << 63;
  // Minus zero becomes zero; an overflowed value stores magnitude 0 and keeps its number only in
  // the node's text.
  if (magnitude == 0 && status == Digits::Ok) negative = false;
  node.integer = Integer{negative, status == Digits::Ok ? magnitude : 0};
  // BigInt covers overflow past 2^64 − 1 and negatives below INT64_MIN; large positives within
  // uint64 stay Int.
  node.kind = (status == Digits::Overflow || (negative && magnitude > int64_min_magnitude))
                  ? Kind::BigInt
                  : Kind::Int;
  return true;
}

// A decimal floating-point text as the Python float() reads it, correctly rounded; values
// too large for a double become infinite, too small ones zero.
std::optional<double> parse_double(std::string_view s) {
  // A text containing '(' is refused before from_chars sees it.
  if (s.empty() || s.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value,
                                   std::chars_format::general);
  // The whole text must be consumed; trailing characters mean it is not a number.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal exponent of the first
    // significant digit.
    long long exponent = 0;
    size_t e = s.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::string_view digits = s.substr(e + 1);
      bool minus = !digits.empty() && digits[0] == '-';
      if (!digits.empty() && is_sign(digits[0])) digits.remove_prefix(1);
      // The exponent is capped at 10^9 so a long digit run cannot overflow the accumulator.
      for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
      if (minus) exponent = -exponent;
    }
    std::string_view mantissa = s.substr(0, e);
    if (!mantissa.empty() && mantissa[0] == '-') mantissa.remove_prefix(1);
    size_t point = mantissa.find('.');
    size_t first = mantissa.find_first_of("123456789");
    if (point == std::string_view::npos) point = mantissa.size();
    // The position says where the first nonzero digit sits relative to the point: "1e400" has
    // position 1 and exponent 400, 401 > 0, so infinity; "0.001e-400" has position −2 and exponent
    // −400, so zero.
    long long position = first < point ? static_cast<long long>(point - first)
                                        : -static_cast<long long>(first - point) + 1;
    bool overflow = exponent + position > 0;
    bool minus = !s.empty() && s[0] == '-';
    value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    if (minus) value = -value;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return value;
}

bool construct_float(std::string_view text, Node& node) {
  std::string t = without_underscores(text, true);
  double sign = (!t.empty() && t[0] == '-') ? -1.0 : 1.0;
  std::string_view r(t);
  if (!r.empty() && is_sign(r[0])) r.remove_prefix(1);
  double value;
  // The text was lower-cased, so ".Inf" and ".INF" arrive here as ".inf".
  if (r == ".inf") {
    value = sign * std::numeric_limits<double>::infinity();
  } else if (r == ".nan") {
    // NaN drops the sign.
    value = std::numeric_limits<double>::quiet_NaN();
  } else if (r.find(':') != std::string_view::npos) {
    // Base 60, summed from the last part up as the loader does: the part times the exact
    // power of 60 rounded to a double.
    std::vector<double> parts;
    size_t begin = 0;
    while (true) {
      size_t colon = r.find(':', begin);
      auto part = parse_double(r.substr(begin, colon - begin));
      if (!part) return false;
      parts.push_back(*part);
      if (colon == std::string_view::npos) break;
      begin = colon + 1;
    }
    // The 128-bit power of 60 stays exact until the next multiplication could overflow it, after
    // which the powers continue in double; e.g. "1:30.5" gives parts 1 and 30.5, summed as 30.5·1
    // + 1·60 = 90.5.
    unsigned __int128 base = 1;
    double base_double = 1.0;
    bool exact = true;
    double sum = 0.0;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      sum += *it * (exact ? static_cast<double>(base) : base_double);
      if (exact && base > (~static_cast<unsigned __int128>(0)) / 60) {
        exact = false;
        base_double = static_cast<double>(base);
      }
      if (exact) base *= 60;
      else base_double *= 60.0;
    }
    value = sign * sum;
  } else {
    auto parsed = parse_double(r);
    if (!parsed) return false;
    value = sign * *parsed;
  }
  // Only kind and real are set; the node's text keeps what the document wrote.
  node.kind = Kind::Float;
  node.real = value;
  return true;
}

// Case-insensitive, so a tagged "!!bool yEs" is true although the plain resolver accepts only
// three casings.
bool construct_bool(std::string_view text, Node& node) {
  std::string t(text);
  for (char& c : t) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (t == "yes" || t == "true" || t == "on") node.boolean = true;
  else if (t == "no" || t == "false" || t == "off") node.boolean = false;
  else return false;
  node.kind = Kind::Bool;
  return true;
}

// Validation only: the node keeps its original text and no date or time values are stored.
bool construct_timestamp(std::string_view text, Node& node) {
  TimestampFields fields;
  if (!match_timestamp(text, fields) || !valid_timestamp(fields)) return false;
  node.kind = Kind::Timestamp;
  return true;
}

constexpr std::string_view YAML_TAG_PREFIX = "tag:yaml.org,2002:";

// A tag as the user wrote it, for messages: "!!int" rather than the full form.
std::string display_tag(std::string_view tag) {
  // E.g. "tag:yaml.org,2002:int" shows as "!!int"; other tags are shown in full.
  if (tag.starts_with(YAML_TAG_PREFIX)) return "!!" + std::string(tag.substr(YAML_TAG_PREFIX.size()));
  return std::string(tag);
}

std::optional<Tag> known_tag(std::string_view tag) {
  // "!" is the non-specific tag; only the listed core names under the YAML prefix are known, and
  // for anything else the callers report an unsupported tag.
  if (tag == "!") return Tag::NonSpecific;
  if (!tag.starts_with(YAML_TAG_PREFIX)) return std::nullopt;
  std::string_view name = tag.substr(YAML_TAG_PREFIX.size());
  if (name == "str") return Tag::Str;
  if (name == "int") return Tag::Int;
  if (name == "float") return Tag::Float;
  if (name == "bool") return Tag::Bool;
  if (name == "null") return Tag::Null;
  if (name == "timestamp") return Tag::Timestamp;
  if (name == "seq") return Tag::Seq;
  if (name == "map") return Tag::Map;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Mapping keys compare by value, as they would in a Python dictionary: null equals null,
// texts by content, and booleans, integers and floats by number (so 1, 0x1, 1.0 and true
// are one key). Big integers and timestamps compare by their text.

// A number as an Integer when it has an integral value in the Int range.
std::optional<Integer> integral_value(const Node& node) {
  switch (node.kind) {
    // Booleans count as 0 and 1, so true and 1 are one key.
    case Kind::Bool: return Integer{false, node.boolean ? 1u : 0u};
    case Kind::Int: return node.integer;
    case Kind::Float: {
      double v = node.real;
      // Infinite, NaN and fractional floats have no integral value and compare only as floats.
      if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
      if (v >= 0) {
        // 2^64 and above cannot be a uint64 magnitude; −0.0 passes the non-negative test and
        // becomes plain zero.
        if (v >= 18446744073709551616.0) return std::nullopt;
        return Integer{false, static_cast<uint64_t>(v)};
      }
      // Below −2^63 there is no int64, so such a float stays without an integral value.
      if (v < -9223372036854775808.0) return std::nullopt;
      return Integer::from_int64(static_cast<int64_t>(v));
    }
    default: return std::nullopt;
  }
}

bool is_python_number(Kind kind) {
  return kind == Kind::Bool || kind == Kind::Int || kind == Kind::Float;
}

bool keys_equal(const Node& a, const Node& b) {
  // Two floats compare as doubles; any other pair of numbers must both be integral and equal, so
  // 1.5 never equals an int.
  if (is_python_number(a.kind) && is_python_number(b.kind)) {
    if (a.kind == Kind::Float && b.kind == Kind::Float) return a.real == b.real;
    auto ia = integral_value(a);
    auto ib = integral_value(b);
    return ia && ib && *ia == *ib;
  }
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null: return true;
    case Kind::BigInt:
    case Kind::Timestamp:
    case Kind::String: return a.text == b.text;
    default: return false;
  }
}

// The hash must agree with keys_equal: every integral number, whatever its kind, hashes its
// Integer, so 1.0 and true land with 1; other floats hash the double; text hashes mix in the kind,
// so a String and a BigInt or timestamp with the same text hash apart.
size_t key_hash(const Node& key) {
  if (is_python_number(key.kind)) {
    if (auto integral = integral_value(key)) {
      return std::hash<uint64_t>()(integral->magnitude) ^ (integral->negative ? 0x9e3779b97f4a7c15u : 0);
    }
    return std::hash<double>()(key.real);
  }
  // "", "~" and "null" are one key: null hashes alike however it is written.
  if (key.kind == Kind::Null) return 0x2545f4914f6cdd1du;
  return std::hash<std::string>()(key.text) ^ (static_cast<size_t>(key.kind) * 0x100000001b3u);
}

// Mappings up to this size find repeated keys by scanning; larger ones get a hash index.
constexpr size_t KEY_SCAN_LIMIT = 8;

// The hash index of a large mapping: open addressing over (hash, entry number + 1) slots,
// at most half full, so that a lookup is a short probe and no key costs an allocation.
class KeyIndex {
 public:
  static constexpr size_t NOT_FOUND = static_cast<size_t>(-1);

  // The number of the entry whose key equals `key`, or NOT_FOUND.
  size_t find(size_t hash, const Node& key, const MapEntry* entries) const {
    if (slots_.empty()) return NOT_FOUND;
    for (size_t i = hash & mask(); slots_[i].second != 0; i = (i + 1) & mask()) {
      if (slots_[i].first == hash && keys_equal(entries[slots_[i].second - 1].key, key)) {
        return slots_[i].second - 1;
      }
    }
    return NOT_FOUND;
  }

  void insert(size_t hash, size_t entry) {
    // Grows before an insert would make the table more than half full, so every probe meets an
    // empty slot; duplicates are not checked here, and callers look up first.
    if ((used_ + 1) * 2 > slots_.size()) grow();
    size_t i = hash & mask();
    while (slots_[i].second != 0) i = (i + 1) & mask();
    slots_[i] = {hash, entry + 1};
    ++used_;
  }

 private:
  // Works as a modulus only because sizes are powers of two: 0, then 32, then doubling.
  size_t mask() const { return slots_.size() - 1; }

  void grow() {
    std::vector<std::pair<size_t, size_t>> old = std::move(slots_);
    // Rehashes from the stored hashes, so keys are never read again; the first growth goes from 0
    // to 32 slots.
    slots_.assign(std::max<size_t>(32, old.size() * 2), {0, 0});
    for (const auto& slot : old) {
      if (slot.second == 0) continue;
      size_t i = slot.first & mask();
      while (slots_[i].second != 0) i = (i + 1) & mask();
      slots_[i] = slot;
    }
  }

  std::vector<std::pair<size_t, size_t>> slots_;
  size_t used_ = 0;
};

// Collections with at least this many children take over the composer's scratch buffer
// instead of getting an exact copy, which would double the peak memory of huge flat
// sequences and mappings.
constexpr size_t STEAL_SCRATCH_MIN = 4096;

// ---------------------------------------------------------------------------------------
// Positions

// libyaml counts positions in characters; this turns them into byte offsets of the text.
// The cursor moves by the distance between successive requests, which follow the text
// from start to end, so the total work is linear.
class OffsetCursor {
 public:
  // base is the byte offset after a skipped byte-order mark, where libyaml's character index 0
  // lies.
  OffsetCursor(std::string_view text, size_t base) : text_(text), base_(base), byte_(base) {}

  size_t byte_offset(size_t char_index) {
    // Forward steps use the length given by the UTF-8 lead byte; backward steps pass over
    // continuation bytes (10xxxxxx) to the previous character start.
    while (char_ < char_index && byte_ < text_.size()) {
      byte_ += sequence_length(static_cast<unsigned char>(text_[byte_]));
      ++char_;
    }
    while (char_ > char_index && byte_ > base_) {
      --byte_;
      while (byte_ > base_ && (static_cast<unsigned char>(text_[byte_]) & 0xC0) == 0x80) --byte_;
      --char_;
    }
    // The clamp keeps a multi-byte step at the end of the text from yielding an offset past it.
    return std::min(byte_, text_.size());
  }

 private:
  static size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    return 4;
  }

  std::string_view text_;
  size_t base_;
  size_t byte_;
  size_t char_ = 0;
};

// Line and column (1-based, column in characters) of a byte offset, for errors that
// libyaml reports as an offset only (encoding errors).
std::pair<size_t, size_t> line_column_of(std::string_view text, size_t base, size_t offset) {
  size_t line = 1, column = 1;
  for (size_t i = base; i < offset && i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return {line, column};
}

// Where a scalar's own text starts when anchor or tag properties precede it.
size_t skip_properties(std::string_view text, size_t at, size_t end) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // For "&a !!str  x" the anchor name is skipped, then the tag up to the blank, then the blanks,
  // giving the offset of "x"; a verbatim "!<...>" tag is skipped through its closing '>'.
  while (at < end && (text[at] == '&' || text[at] == '!')) {
    if (text[at] == '!' && at + 1 < end && text[at + 1] == '<') {
      while (at < end && text[at] != '>') ++at;
      if (at < end) ++at;
    } else if (text[at] == '&') {
      // An anchor name is [0-9A-Za-z_-]+; "&a:x text" anchors the scalar ":x text".
      ++at;
      while (at < end && (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_' || text[at] == '-')) ++at;
    } else {
      while (at < end && !is_space(text[at])) ++at;
    }
    // Blanks, line breaks and comments between the properties and the text are passed over.
    while (at < end) {
      if (is_space(text[at])) {
        ++at;
      } else if (text[at] == '#') {
        while (at < end && text[at] != '\n') ++at;
      } else {
        break;
      }
    }
  }
  return std::min(at, end);
}

// ---------------------------------------------------------------------------------------
// Composer

struct LibyamlParser {
  yaml_parser_t parser;
  LibyamlParser() {
    // libyaml's initialization fails only for want of memory, so it is reported as bad_alloc.
    if (!yaml_parser_initialize(&parser)) throw std::bad_alloc();
  }
  ~LibyamlParser() { yaml_parser_delete(&parser); }
  LibyamlParser(const LibyamlParser&) = delete;
  LibyamlParser& operator=(const LibyamlParser&) = delete;
};

struct LibyamlEvent {
  yaml_event_t event{};
  // Tells whether event holds parser output, so reset and the destructor delete only a filled
  // event and a failed parse leaves nothing to free.
  bool live = false;
  LibyamlEvent() = default;
  ~LibyamlEvent() { reset(); }
  void reset() {
    if (live) yaml_event_delete(&event);
    live = false;
  }
  LibyamlEvent(const LibyamlEvent&) = delete;
  LibyamlEvent& operator=(const LibyamlEvent&) = delete;
};

struct TreeSize {
  size_t nodes = 0;
  size_t bytes = 0;
  size_t height = 0;  // levels of collections, 0 for a scalar
};

// Recursive with depth equal to the tree height, which the nesting checks keep near
// MAX_NESTING_DEPTH; e.g. the mapping {a: 1} counts 3 nodes, the bytes of its texts and height 1.
TreeSize measure(const Node& node) {
  TreeSize size{1, node.text.size(), 0};
  auto add = [&size](const Node& child) {
    TreeSize sub = measure(child);
    size.nodes += sub.nodes;
    size.bytes += sub.bytes;
    size.height = std::max(size.height, sub.height + 1);
  };
  for (const auto& item : node.items) add(item);
  for (const auto& entry : node.entries) {
    add(entry.key);
    add(entry.value);
  }
  // A collection is at least height 1 even when empty; scalars stay at 0.
  if (node.is_sequence() || node.is_mapping()) size.height = std::max<size_t>(size.height, 1);
  return size;
}

class Composer {
 public:
  // A UTF-8 byte-order mark is skipped by starting at byte 3; all byte offsets still count from
  // the start of text, the mark included.
  explicit Composer(std::string_view text)
      : text_(text),
        base_(text.starts_with("\xEF\xBB\xBF") ? 3 : 0),
        cursor_(text, base_) {}

  Node run() {
    const std::string_view input = text_.substr(base_);
    yaml_parser_set_input_string(&parser_.parser,
                                 reinterpret_cast<const unsigned char*>(input.data()),
                                 input.size());
    yaml_parser_set_encoding(&parser_.parser, YAML_UTF8_ENCODING);

    LibyamlEvent ev;
    next(ev);  // stream start
    next(ev);
    // An empty stream gives a Null root placed at the stream end.
    if (ev.event.type == YAML_STREAM_END_EVENT) {
      Node empty;
      empty.start = empty.end = mark(ev.event.start_mark);
      empty.source_offset = empty.start.offset;
      return empty;
    }
    // Until the document ends, start events open frames, end events close them, and scalars and
    // aliases attach to the innermost open collection or become the root.
    Mark document_start = mark(ev.event.start_mark);
    while (true) {
      next(ev);
      const yaml_event_t& e = ev.event;
      switch (e.type) {
        case YAML_SCALAR_EVENT: on_scalar(e); break;
        case YAML_SEQUENCE_START_EVENT: on_collection_start(e, Kind::Sequence); break;
        case YAML_MAPPING_START_EVENT: on_collection_start(e, Kind::Mapping); break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: on_collection_end(e); break;
        case YAML_ALIAS_EVENT: on_alias(e); break;
        default: break;
      }
      if (e.type == YAML_DOCUMENT_END_EVENT) break;
    }
    // Only the event after the document end is read: another document start is an error, anything
    // else ends parsing.
    next(ev);
    if (ev.event.type == YAML_DOCUMENT_START_EVENT) {
      Mark second = mark(ev.event.start_mark);
      throw YamlError("but found another document", second.line, second.column,
                      "expected a single document in the stream", document_start.line,
                      document_start.column);
    }
    return std::move(root_);
  }

 private:
  // An open sequence or mapping. Its children wait on the composer's scratch stacks
  // (items_, entries_) and move into the node, in one allocation of the right size, when
  // it ends.
  struct Frame {
    Node node;
    std::string anchor;
    size_t first_child = 0;  // index of its first child in items_ or entries_
    Node key;                // mapping: a key waiting for its value
    bool has_key = false;
    // Set when the pending key is "<<", so its value goes to merges instead of becoming an entry.
    bool key_is_merge = false;
    std::vector<Node> merges;  // mapping: values of merge keys, applied when it ends
    // mapping with many entries: key hash to entry number (relative to first_child)
    std::unique_ptr<KeyIndex> index;
  };

  void next(LibyamlEvent& ev) {
    ev.reset();
    // The previous event is freed before libyaml writes a new one, and live is set only after a
    // successful parse.
    if (!yaml_parser_parse(&parser_.parser, &ev.event)) throw_parser_error();
    ev.live = true;
  }

  [[noreturn]] void throw_parser_error() {
    const yaml_parser_t& p = parser_.parser;
    if (p.error == YAML_MEMORY_ERROR) throw std::bad_alloc();
    std::string problem = p.problem ? p.problem : "cannot parse the document";
    // Reader errors carry only an offset into the input, which is shifted past the byte-order mark
    // and turned into line and column; other errors use libyaml's zero-based marks plus one.
    if (p.error == YAML_READER_ERROR) {
      // A problem_value of -1 means there is no offending character; otherwise its code is
      // appended in hexadecimal.
      if (p.problem_value != -1) problem += fmt::format(" (#x{:X})", p.problem_value);
      auto [line, column] = line_column_of(text_, base_, base_ + p.problem_offset);
      throw YamlError(problem, line, column);
    }
    std::string context = p.context ? p.context : "";
    throw YamlError(problem, p.problem_mark.line + 1, p.problem_mark.column + 1, context,
                    context.empty() ? 0 : p.context_mark.line + 1,
                    context.empty() ? 0 : p.context_mark.column + 1);
  }

  // Clamped so the +1 cannot wrap a 32-bit field.
  static uint32_t one_based(size_t zero_based) {
    return static_cast<uint32_t>(
        std::min<size_t>(zero_based, std::numeric_limits<uint32_t>::max() - 1) + 1);
  }

  Mark mark(const yaml_mark_t& m) {
    // Every mark the composer makes passes through the cursor, in event order, which keeps its
    // total work linear.
    return Mark{one_based(m.line), one_based(m.column), cursor_.byte_offset(m.index)};
  }

  [[noreturn]] static void fail(const std::string& problem, const Mark& at) {
    throw YamlError(problem, at.line, at.column);
  }

  // True when the innermost open collection is a mapping waiting for a key, so the next node
  // attached becomes a key.
  bool in_key_position() const {
    return !stack_.empty() && stack_.back().node.kind == Kind::Mapping && !stack_.back().has_key;
  }

  void check_new_anchor(const char* anchor, const Mark& at) {
    if (!anchor) return;
    // An anchor name cannot be defined twice, whether the earlier node is finished or is a
    // collection still open.
    if (anchors_.count(anchor) || open_anchors_.count(anchor)) {
      fail(fmt::format("found duplicate anchor '{}'", anchor), at);
    }
  }

  // Totals grow over the whole document: storing an anchored node and every alias copy both count,
  // and the first excess aborts parsing.
  void charge_copy(const TreeSize& size, const Mark& at) {
    copied_nodes_ += size.nodes;
    copied_bytes_ += size.bytes;
    if (copied_nodes_ > MAX_ALIAS_COPIED_NODES || copied_bytes_ > MAX_ALIAS_COPIED_BYTES) {
      fail(fmt::format("aliases expand to more than {} nodes or {} bytes",
                       MAX_ALIAS_COPIED_NODES, MAX_ALIAS_COPIED_BYTES),
           at);
    }
  }

  void remember_anchor(const std::string& name, const Node& node) {
    // Storing the anchored node is charged too, so one huge anchor uses up budget even before any
    // alias.
    TreeSize size = measure(node);
    charge_copy(size, node.start);
    anchors_.emplace(name, Anchored{node, size});
  }

  void on_scalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    Node node;
    node.start = mark(e.start_mark);
    node.end = mark(e.end_mark);
    const char* anchor = reinterpret_cast<const char*>(s.anchor);
    const char* tag = reinterpret_cast<const char*>(s.tag);
    check_new_anchor(anchor, node.start);
    // With an anchor or tag the start mark lies at the properties, so source_offset is moved to
    // the scalar's own text.
    node.source_offset = (anchor || tag)
                             ? skip_properties(text_, node.start.offset, node.end.offset)
                             : node.start.offset;
    switch (s.style) {
      case YAML_SINGLE_QUOTED_SCALAR_STYLE: node.style = Style::SingleQuoted; break;
      case YAML_DOUBLE_QUOTED_SCALAR_STYLE: node.style = Style::DoubleQuoted; break;
      case YAML_LITERAL_SCALAR_STYLE: node.style = Style::Literal; break;
      case YAML_FOLDED_SCALAR_STYLE: node.style = Style::Folded; break;
      default: node.style = Style::Plain; break;
    }
    node.text.assign(reinterpret_cast<const char*>(s.value), s.length);

    bool merge_key = false;
    // Any tag must be known; an unknown one fails at once, before typing.
    if (tag) {
      auto known = known_tag(tag);
      if (!known) fail(fmt::format("unsupported tag {}", display_tag(tag)), node.start);
      node.tag = *known;
    }
    if (node.tag == Tag::None || node.tag == Tag::NonSpecific) {
      // Only scalars that libyaml marks plain_implicit go through the resolver; the rest become
      // strings, so a quoted '123' stays text.
      Implicit implicit = s.plain_implicit ? resolve_plain(node.text) : Implicit::Str;
      switch (implicit) {
        case Implicit::Null: node.kind = Kind::Null; break;
        // These texts were already accepted by the matchers, so the results of construct_bool and
        // construct_float are not checked here.
        case Implicit::Bool: construct_bool(node.text, node); break;
        case Implicit::Int:
          // A matched int can still fail to construct: "0x_" and "0b_" match but hold no digits.
          if (!construct_int(node.text, node)) {
            fail(fmt::format("invalid integer '{}'", node.text), node.start);
          }
          break;
        case Implicit::Float: construct_float(node.text, node); break;
        case Implicit::Timestamp:
          // A timestamp can match yet be invalid, e.g. "2001-02-30".
          if (!construct_timestamp(node.text, node)) {
            fail(fmt::format("invalid date or time '{}'", node.text), node.start);
          }
          break;
        case Implicit::Merge:
        case Implicit::Value:
          // "<<" and "=" may appear plain only as keys; elsewhere the document must quote them.
          if (!in_key_position()) {
            fail(fmt::format("'{}' is only allowed as a mapping key; quote it to use it as text",
                             node.text),
                 node.start);
          }
          // Only "<<" makes the following value a merge source; "=" stays an ordinary String key.
          merge_key = implicit == Implicit::Merge;
          node.kind = Kind::String;
          break;
        case Implicit::Str: node.kind = Kind::String; break;
      }
    } else {
      bool ok = true;
      switch (node.tag) {
        case Tag::Str: node.kind = Kind::String; break;
        case Tag::Null: node.kind = Kind::Null; break;
        case Tag::Bool: ok = construct_bool(node.text, node); break;
        // A tagged int must also have a plain integer's form: "!!int 1:99" is rejected although
        // construct_int alone would read it as 159.
        case Tag::Int: ok = match_int(node.text) && construct_int(node.text, node); break;
        // Tagged floats skip match_float, so "!!float 1e5" reads as 100000 while a plain 1e5 stays
        // a string.
        case Tag::Float: ok = construct_float(node.text, node); break;
        case Tag::Timestamp: ok = construct_timestamp(node.text, node); break;
        default:
          // Tag::Seq and Tag::Map reach the default and fail here.
          fail(fmt::format("tag {} cannot be used on a scalar", display_tag(tag)), node.start);
      }
      if (!ok) {
        fail(fmt::format("'{}' is not a valid value for tag {}", node.text, display_tag(tag)),
             node.start);
      }
    }
    // Remembered after typing, so every alias copies the typed node.
    if (anchor) remember_anchor(anchor, node);
    attach(std::move(node), merge_key);
  }

  void on_collection_start(const yaml_event_t& e, Kind kind) {
    Mark start = mark(e.start_mark);
    // The check comes before the push, so the stack never holds more than MAX_NESTING_DEPTH
    // frames.
    if (stack_.size() >= MAX_NESTING_DEPTH) {
      fail(fmt::format("sequences and mappings are nested more than {} levels deep",
                       MAX_NESTING_DEPTH),
           start);
    }
    const char* anchor;
    const char* tag;
    bool flow;
    if (kind == Kind::Sequence) {
      anchor = reinterpret_cast<const char*>(e.data.sequence_start.anchor);
      tag = reinterpret_cast<const char*>(e.data.sequence_start.tag);
      flow = e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
    } else {
      anchor = reinterpret_cast<const char*>(e.data.mapping_start.anchor);
      tag = reinterpret_cast<const char*>(e.data.mapping_start.tag);
      flow = e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
    }
    check_new_anchor(anchor, start);
    Frame frame;
    frame.node.kind = kind;
    frame.node.style = flow ? Style::Flow : Style::Block;
    frame.node.start = start;
    frame.node.source_offset = start.offset;
    // The scratch size at this moment marks where this collection's children will begin.
    frame.first_child = kind == Kind::Sequence ? items_.size() : entries_.size();
    if (tag) {
      auto known = known_tag(tag);
      Tag expected = kind == Kind::Sequence ? Tag::Seq : Tag::Map;
      if (!known) fail(fmt::format("unsupported tag {}", display_tag(tag)), start);
      // "!" is allowed on either kind; otherwise only !!seq on sequences and !!map on mappings.
      if (*known != expected && *known != Tag::NonSpecific) {
        fail(fmt::format("tag {} cannot be used on a {}", display_tag(tag), kind_name(kind)),
             start);
      }
      frame.node.tag = *known;
    }
    if (anchor) {
      frame.anchor = anchor;
      // The anchor stays in open_anchors_ until the collection ends, so an alias to it from inside
      // fails as a self-reference.
      open_anchors_.insert(frame.anchor);
    }
    stack_.push_back(std::move(frame));
  }

  void on_collection_end(const yaml_event_t& e) {
    // The frame is popped first so that attach hands the finished node to its parent, or makes it
    // the root.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Node& node = frame.node;
    node.end = mark(e.end_mark);
    if (node.kind == Kind::Sequence) {
      take_children(items_, frame.first_child, node.items);
    } else {
      // Merges run while the entries are still in scratch, so merged and own entries are rebuilt
      // there together before they move.
      if (!frame.merges.empty()) apply_merges(frame);
      take_children(entries_, frame.first_child, node.entries);
    }
    if (!frame.anchor.empty()) {
      open_anchors_.erase(frame.anchor);
      // Remembered only after the children moved in, so the stored node is complete.
      remember_anchor(frame.anchor, node);
    }
    attach(std::move(node), false);
  }

  // Moves the children of a collection from the top of a scratch stack into the node.
  template <typename T>
  static void take_children(std::vector<T>& scratch, size_t first, std::vector<T>& out) {
    const size_t count = scratch.size() - first;
    // Stealing needs first == 0, meaning no outer open collection has children waiting in the same
    // scratch, which then restarts as an empty vector; otherwise the tail moves into an exactly
    // reserved vector and is erased from scratch.
    if (first == 0 && count >= STEAL_SCRATCH_MIN) {
      out = std::move(scratch);
      scratch = std::vector<T>();
      return;
    }
    out.reserve(count);
    std::move(scratch.begin() + first, scratch.end(), std::back_inserter(out));
    scratch.erase(scratch.begin() + first, scratch.end());
  }

  void on_alias(const yaml_event_t& e) {
    Mark at = mark(e.start_mark);
    std::string name = reinterpret_cast<const char*>(e.data.alias.anchor);
    if (open_anchors_.count(name)) {
      fail(fmt::format("alias '{}' refers to a node that contains it", name), at);
    }
    auto it = anchors_.find(name);
    // An alias may name only an anchor defined earlier in the document.
    if (it == anchors_.end()) fail(fmt::format("found undefined alias '{}'", name), at);
    const Anchored& anchored = it->second;
    // The copy adds its own height to the current depth, so the sum must stay within the limit
    // that applies to collections.
    if (stack_.size() + anchored.size.height > MAX_NESTING_DEPTH) {
      fail(fmt::format("sequences and mappings are nested more than {} levels deep",
                       MAX_NESTING_DEPTH),
           at);
    }
    charge_copy(anchored.size, at);
    // Each alias receives its own copy, marked from_alias and charged to the budget before it is
    // made.
    Node copy = anchored.node;
    copy.from_alias = true;
    attach(std::move(copy), false);
  }

  void attach(Node&& node, bool merge_key) {
    // With no open collection the node is the document root.
    if (stack_.empty()) {
      root_ = std::move(node);
      return;
    }
    Frame& frame = stack_.back();
    if (frame.node.kind == Kind::Sequence) {
      items_.push_back(std::move(node));
    } else if (!frame.has_key) {
      frame.key = std::move(node);
      frame.has_key = true;
      frame.key_is_merge = merge_key;
    } else {
      frame.has_key = false;
      // A merge value is checked and kept aside; its entries are applied when the mapping ends.
      if (frame.key_is_merge) {
        check_mergeable(node);
        frame.merges.push_back(std::move(node));
      } else {
        insert_entry(frame, std::move(frame.key), std::move(node));
      }
    }
  }

  // Accepts a mapping, or a sequence whose items are all mappings; the error points at the first
  // item that is not.
  static void check_mergeable(const Node& value) {
    if (value.is_mapping()) return;
    if (value.is_sequence()) {
      for (const auto& item : value.items) {
        if (!item.is_mapping()) {
          fail(fmt::format("expected a mapping for merging, but found a {}", kind_name(item.kind)),
               item.start);
        }
      }
      return;
    }
    fail(fmt::format("expected a mapping or list of mappings for merging, but found a {}",
                     kind_name(value.kind)),
         value.start);
  }

  // Adds key: value to the innermost open mapping; a key already present keeps its place
  // and its first key node and takes the new value.
  void insert_entry(Frame& frame, Node&& key, Node&& value) {
    // Only scalars can be keys; a sequence or mapping key fails.
    if (!key.is_scalar()) fail("found unhashable key", key.start);
    const size_t first = frame.first_child;
    const size_t count = entries_.size() - first;
    // The index is built lazily once the mapping holds KEY_SCAN_LIMIT entries, covering all of
    // them; its numbers are relative to first, so it stays valid as scratch grows or reallocates.
    if (!frame.index && count >= KEY_SCAN_LIMIT) {
      frame.index = std::make_unique<KeyIndex>();
      for (size_t i = 0; i < count; ++i) frame.index->insert(key_hash(entries_[first + i].key), i);
    }
    if (frame.index) {
      size_t hash = key_hash(key);
      size_t found = frame.index->find(hash, key, entries_.data() + first);
      // E.g. "{a: 1, a: 2}" leaves one entry, a: 2, in a's first place.
      if (found != KeyIndex::NOT_FOUND) {
        entries_[first + found].value = std::move(value);
        return;
      }
      // count is the relative number the new entry will have once it is pushed below.
      frame.index->insert(hash, count);
    } else {
      for (size_t i = first; i < entries_.size(); ++i) {
        if (keys_equal(entries_[i].key, key)) {
          entries_[i].value = std::move(value);
          return;
        }
      }
    }
    entries_.push_back(MapEntry{std::move(key), std::move(value)});
  }

  // Merged entries come first, in the order the merge keys give them (a list of mappings
  // is taken last to first, so that earlier mappings win), then the mapping's own entries.
  void apply_merges(Frame& frame) {
    // Own entries leave scratch and the index is dropped, because every entry is inserted again
    // from first_child and numbered afresh.
    std::vector<MapEntry> own(std::make_move_iterator(entries_.begin() + frame.first_child),
                              std::make_move_iterator(entries_.end()));
    entries_.erase(entries_.begin() + frame.first_child, entries_.end());
    frame.index.reset();
    // E.g. "<<: {a: 1, b: 2}" with an own "a: 3" gives a: 3, b: 2 in that order; with "<<: [{a:
    // 1}, {a: 2}]" the list is taken last to first, so a: 1 wins.
    for (auto& merge : frame.merges) {
      if (merge.is_mapping()) {
        for (auto& entry : merge.entries) {
          insert_entry(frame, std::move(entry.key), std::move(entry.value));
        }
      } else {
        for (auto it = merge.items.rbegin(); it != merge.items.rend(); ++it) {
          for (auto& entry : it->entries) {
            insert_entry(frame, std::move(entry.key), std::move(entry.value));
          }
        }
      }
    }
    // Own entries go last, so they override merged values while the merged keys keep their places.
    for (auto& entry : own) insert_entry(frame, std::move(entry.key), std::move(entry.value));
    frame.merges.clear();
  }

  // An anchored node with its measured size, which every alias of it charges again.
  struct Anchored {
    Node node;
    TreeSize size;
  };

  std::string_view text_;
  size_t base_;
  OffsetCursor cursor_;
  LibyamlParser parser_;
  std::vector<Frame> stack_;
  std::vector<Node> items_;        // items of the open sequences, innermost last
  std::vector<MapEntry> entries_;  // entries of the open mappings, innermost last
  Node root_;
  // Finished anchored nodes by name; an anchor defined again is rejected instead of replacing the
  // stored node.
  std::unordered_map<std::string, Anchored> anchors_;
  // Anchors of collections that are still open, consulted by aliases and by new anchor
  // definitions.
  std::unordered_set<std::string> open_anchors_;
  // Running totals for the alias budget over the whole document.
  size_t copied_nodes_ = 0;
  size_t copied_bytes_ = 0;
};

}  // namespace

// Each call builds a fresh Composer, so anchors and budgets never carry over between calls.
Node parse(std::string_view text) { return Composer(text).run(); }

}  // namespace velk::yaml
