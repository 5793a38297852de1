// The feature model: every kind of feature an extractor produces and a rule names, the
// feature set gathered at one scope, and the record of one evaluation (Result).
//
// A Feature is a small value (24 bytes): its kind, an operand index or property access,
// a value (an integer or double, or an interned text or byte string) and an optional
// interned description. Texts are interned in a process-wide pool, so equality and hashing
// compare pointers and never allocate. The kinds are built with the constructor functions
// API(), String(), Number(), ... below; Feature::kind() tells them apart.
//
// Identity: kind (hence name), operand index, property access and value; the description
// takes no part. Number 16 equals Number 16.0. The order of features (operator<) is the
// order of their compact JSON texts, which is not consistent with equality (descriptions
// and 16 versus 16.0 differ in JSON); use it only for sorting listings.
//
// Not thread-safe: the intern pool and the compiled-pattern cache are shared without
// locks; the program is single-threaded.
#pragma once

#include <fmt/format.h>

#include <array>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "velk/features/address.h"
#include "velk/features/constants.h"
#include "velk/util/large_alloc.h"

namespace velk {

namespace detail {
struct InternEntry;
struct FeatureBuilder;
}

// A text or byte string owned by the process-wide intern pool: equal contents give equal
// pointers, so comparison and hashing are O(1). The string_views stay valid for the life
// of the process. The empty string is the null pointer.
class InternedString {
 public:
  constexpr InternedString() noexcept = default;
  explicit InternedString(std::string_view s);

  std::string_view view() const noexcept;
  const char* data() const noexcept;
  size_t size() const noexcept;
  bool empty() const noexcept { return entry_ == nullptr; }
  // Hash of the content (the same in every run).
  size_t hash() const noexcept;
  operator std::string_view() const noexcept { return view(); }
  std::string str() const { return std::string(view()); }

  friend bool operator==(InternedString a, InternedString b) noexcept { return a.entry_ == b.entry_; }
  // Content order.
  friend std::strong_ordering operator<=>(InternedString a, InternedString b) noexcept;

  const detail::InternEntry* entry() const noexcept { return entry_; }
  static InternedString from_entry(const detail::InternEntry* e) noexcept {
    InternedString s;
    s.entry_ = e;
    return s;
  }

 private:
  const detail::InternEntry* entry_ = nullptr;
};

inline InternedString intern(std::string_view s) { return InternedString(s); }

// The value of a number or offset feature: an integer from -2^63 to 2^64-1 (unsigned when
// not negative, signed when negative) or a double. Integers and doubles compare
// numerically: 16 == 16.0, and they hash alike.
class NumberValue {
 public:
  enum class Type : uint8_t { UNSIGNED, NEGATIVE, DOUBLE };

  constexpr NumberValue() noexcept = default;
  template <std::integral T>
  constexpr NumberValue(T v) noexcept {  // NOLINT: implicit on purpose, Number(16)
    if constexpr (std::is_signed_v<T>) {
      type_ = v < 0 ? Type::NEGATIVE : Type::UNSIGNED;
      bits_ = static_cast<uint64_t>(static_cast<int64_t>(v));
    } else {
      bits_ = static_cast<uint64_t>(v);
    }
  }
  NumberValue(double v) noexcept;  // NOLINT

  static NumberValue from_u64(uint64_t v) noexcept { return NumberValue(v); }
  static NumberValue from_i64(int64_t v) noexcept { return NumberValue(v); }

  Type type() const noexcept { return type_; }
  bool is_integer() const noexcept { return type_ != Type::DOUBLE; }
  bool is_double() const noexcept { return type_ == Type::DOUBLE; }
  bool is_negative() const noexcept;
  // Integers: the value as unsigned (two's complement when negative) or signed.
  uint64_t u64() const noexcept { return bits_; }
  int64_t i64() const noexcept { return static_cast<int64_t>(bits_); }
  double as_double() const noexcept;
  // Integers: whether lo <= v <= hi, comparing mathematically (for score bands).
  bool in_range(int64_t lo, uint64_t hi) const noexcept;

  // hex() for integers, the shortest round-trip decimal for doubles ("1.5", "1e-05").
  std::string str() const;
  size_t hash() const noexcept;
  friend bool operator==(const NumberValue& a, const NumberValue& b) noexcept;

  uint64_t raw_bits() const noexcept { return bits_; }

 private:
  Type type_ = Type::UNSIGNED;
  uint64_t bits_ = 0;
};

enum class FeatureKind : uint8_t {
  API,
  String,
  Substring,
  Regex,
  Bytes,
  Number,
  Offset,
  Mnemonic,
  OperandNumber,
  OperandOffset,
  Property,
  Characteristic,
  Import,
  Export,
  Section,
  FunctionName,
  Class,
  Namespace,
  MatchedRule,
  OS,
  Arch,
  Format,
  BasicBlock,
};
inline constexpr size_t FEATURE_KIND_COUNT = static_cast<size_t>(FeatureKind::BasicBlock) + 1;

// The access of a property feature.
enum class FeatureAccess : uint8_t { READ, WRITE };
inline constexpr std::string_view FEATURE_ACCESS_READ = "read";
inline constexpr std::string_view FEATURE_ACCESS_WRITE = "write";
inline constexpr std::array<std::string_view, 2> VALID_FEATURE_ACCESS = {FEATURE_ACCESS_READ, FEATURE_ACCESS_WRITE};
std::string_view feature_access_name(FeatureAccess access);

// The name of a kind as used in identity and text forms: "api", "function-name", "match",
// "basicblock", ... (operand kinds: "operand[N].number"; see Feature::name()).
std::string_view feature_kind_name(FeatureKind kind);
// The kind's "type" in the JSON form: "api", "function name", "operand number", ...
std::string_view feature_json_type(FeatureKind kind);
// String, Substring and Regex: the kinds that count as strings (scope checks, scans).
constexpr bool is_string_kind(FeatureKind k) {
  return k == FeatureKind::String || k == FeatureKind::Substring || k == FeatureKind::Regex;
}
constexpr bool is_number_kind(FeatureKind k) {
  return k == FeatureKind::Number || k == FeatureKind::Offset || k == FeatureKind::OperandNumber ||
         k == FeatureKind::OperandOffset || k == FeatureKind::BasicBlock;
}
// Kinds whose value is text (every kind but Bytes and the number kinds).
constexpr bool is_text_kind(FeatureKind k) { return !is_number_kind(k) && k != FeatureKind::Bytes; }

class FeatureSet;
struct Result;

class Feature {
 public:
  // BasicBlock without description.
  Feature() noexcept = default;

  FeatureKind kind() const noexcept { return kind_; }
  // The identity name: "api", "operand[2].number", "property", ... (the name of a property
  // with access is still "property"; get_name_str() shows the access).
  std::string_view name() const noexcept;
  // Operand position of OperandNumber and OperandOffset, 0 otherwise.
  int index() const noexcept { return is_operand() ? aux_ : 0; }
  std::optional<FeatureAccess> access() const noexcept;
  bool is_operand() const noexcept {
    return kind_ == FeatureKind::OperandNumber || kind_ == FeatureKind::OperandOffset;
  }
  bool is_string() const noexcept { return is_string_kind(kind_); }

  // The value of a text kind or the raw bytes of Bytes (empty for number kinds).
  std::string_view text() const noexcept { return text_value().view(); }
  InternedString text_value() const noexcept;
  std::string_view bytes() const noexcept { return text(); }
  // The value of a number kind (0 for BasicBlock; 0 for text kinds).
  NumberValue number() const noexcept;

  bool has_description() const noexcept { return has_description_; }
  std::optional<std::string_view> description() const noexcept;
  InternedString description_value() const noexcept;
  // The same feature with another description (none with nullopt).
  Feature with_description(std::optional<std::string_view> description) const;

  // Name part of the text form: name(), or "property/read" and "property/write".
  std::string get_name_str() const;
  // Value part of the text form: escaped text for String and Substring, upper-case hex
  // pairs for Bytes, hex() or the shortest decimal for numbers, the text as is otherwise.
  std::string get_value_str() const;
  // The text form: "api(CreateFileA)", "number(0x10 = size of header)", "basic block",
  // "substring(\"x\")" without description, "regex(string =~ /x/i)".
  std::string str() const;

  // Evaluates the feature against a feature set: membership by equality, except for OS
  // ("any" on either side matches), Bytes (prefix of an extracted run), Substring and
  // Regex (search in every string of the set). Adds to the performance counters.
  Result evaluate(const FeatureSet& features, bool short_circuit = true) const;

  // Substring and Regex: whether the search succeeds in the text (false for other kinds).
  bool search(std::string_view text) const;
  // Whether the search succeeds in any of the texts (the pattern is looked up once).
  bool search_any(std::span<const std::string_view> texts) const;

  size_t hash() const noexcept;
  friend bool operator==(const Feature& a, const Feature& b) noexcept;
  // The order of the compact JSON texts (see the file comment).
  friend bool operator<(const Feature& a, const Feature& b);

  // A feature of a text kind (Bytes included) with that value; Regex compiles its pattern.
  // Throws ValueError for a kind without text value.
  static Feature from_text(FeatureKind kind, std::string_view value,
                           std::optional<std::string_view> description = std::nullopt);
  // A feature of a number kind (index for the operand kinds). Throws ValueError for a
  // double where an integer is required (Offset, OperandOffset) or an index outside 0-4.
  static Feature from_number(FeatureKind kind, NumberValue value,
                             std::optional<std::string_view> description = std::nullopt, int index = 0);

 private:
  FeatureKind kind_ = FeatureKind::BasicBlock;
  uint8_t aux_ = 0;  // operand index; property: 0 no access, 1 read, 2 write
  NumberValue::Type number_type_ = NumberValue::Type::UNSIGNED;
  bool has_description_ = false;
  uint64_t value_ = 0;  // integer or double bits, or the InternEntry pointer
  const detail::InternEntry* description_ = nullptr;

  friend struct detail::FeatureBuilder;
};

using Description = std::optional<std::string_view>;

// Constructor functions, one per kind.
Feature API(std::string_view value, Description description = std::nullopt);
Feature String(std::string_view value, Description description = std::nullopt);
Feature Substring(std::string_view value, Description description = std::nullopt);
// value is the pattern with its slashes and flag, "/pattern/" or "/pattern/i". Throws
// ValueError "invalid regular expression: ..." when it does not compile.
Feature Regex(std::string_view value, Description description = std::nullopt);
Feature Bytes(std::string_view value, Description description = std::nullopt);
Feature Bytes(std::span<const uint8_t> value, Description description = std::nullopt);
Feature Number(NumberValue value, Description description = std::nullopt);
Feature Offset(NumberValue value, Description description = std::nullopt);  // integers only
Feature Mnemonic(std::string_view value, Description description = std::nullopt);
Feature OperandNumber(int index, NumberValue value, Description description = std::nullopt);
Feature OperandOffset(int index, NumberValue value, Description description = std::nullopt);
// access: nullopt, "read" or "write"; anything else throws ValueError
// "property access type <access> not valid".
Feature Property(std::string_view value, std::optional<std::string_view> access = std::nullopt,
                 Description description = std::nullopt);
Feature Property(std::string_view value, FeatureAccess access, Description description = std::nullopt);
Feature Characteristic(std::string_view value, Description description = std::nullopt);
Feature Import(std::string_view value, Description description = std::nullopt);
Feature Export(std::string_view value, Description description = std::nullopt);
Feature Section(std::string_view value, Description description = std::nullopt);
Feature FunctionName(std::string_view value, Description description = std::nullopt);
Feature Class(std::string_view value, Description description = std::nullopt);
Feature Namespace(std::string_view value, Description description = std::nullopt);
Feature MatchedRule(std::string_view value, Description description = std::nullopt);
Feature OS(std::string_view value, Description description = std::nullopt);
Feature Arch(std::string_view value, Description description = std::nullopt);
Feature Format(std::string_view value, Description description = std::nullopt);
Feature BasicBlock(Description description = std::nullopt);

// A Regex when the value starts with "/" and ends with "/" or "/i", else a String.
Feature StringFactory(std::string_view value, Description description = std::nullopt);

// OS, Arch and Format.
bool is_global_feature(const Feature& feature) noexcept;

// "0x" and upper-case hex digits; negative numbers "-0x" and the digits of -n.
std::string hex(uint64_t n);
std::string hex(int64_t n);
inline std::string hex(int n) { return hex(static_cast<int64_t>(n)); }
inline std::string hex(unsigned n) { return hex(static_cast<uint64_t>(n)); }
inline std::string hex(long long n) { return hex(static_cast<int64_t>(n)); }
inline std::string hex(unsigned long long n) { return hex(static_cast<uint64_t>(n)); }
// Lower-case hex, two digits a byte, no separators.
std::string bytes_to_str(std::string_view bytes);
// "0a40b1" -> "0A 40 B1".
std::string hex_string(std::string_view hex_text);
// Escapes backslash, line feed, carriage return, tab and double quote with a backslash and
// writes other non-printable characters (Unicode control, format, surrogate, private-use,
// unassigned, and separators other than the blank) as \xNN, \uNNNN or \UNNNNNNNN. Bytes
// that are not valid UTF-8 are written as \xNN.
std::string escape_string(std::string_view text);
// The shortest decimal text that reads back as the same double, with an exponent below
// 1e-4 and from 1e16 on: "16.0", "1.5", "1e-05", "1e+16".
std::string format_double(double value);

// The matched texts of a substring or regex search, each with the addresses of the
// features that held it, in the order they were found.
class MatchedStrings {
 public:
  struct Entry {
    InternedString text;
    AddressSet addresses;
  };
  void add(InternedString text, const AddressSet& addresses);
  const AddressSet* find(InternedString text) const;
  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const noexcept { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
  std::unordered_map<const void*, uint32_t> index_;
};

// Text forms of the matched kinds: substring("abc", matches = "xabc", "abcd") and
// regex(string =~ /a.c/, matches = "abc"). Neither value nor matches are escaped.
std::string matched_str(const Feature& feature, const MatchedStrings& matches);

// A map from feature to the addresses where it was seen, iterated in insertion order, with
// hashed lookup. A feature may be present with no addresses. Copies copy the entry array
// (address sets are shared until changed).
class FeatureSet {
 public:
  struct Entry {
    Feature feature;
    AddressSet addresses;
  };
  using const_iterator = util::LargeVector<Entry>::const_iterator;

  FeatureSet() = default;
  FeatureSet(std::initializer_list<std::pair<Feature, AddressSet>> entries);

  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const Entry& entry(size_t i) const noexcept { return entries_[i]; }
  // The hash of entry(i).feature (Feature::hash), kept so that lookups of the set's features
  // elsewhere need not compute it again.
  size_t hash_of(size_t i) const noexcept { return hashes_[i]; }

  // The addresses of an equal feature, or nullptr when absent.
  const AddressSet* find(const Feature& feature) const noexcept;
  bool contains(const Feature& feature) const noexcept { return find(feature) != nullptr; }
  // The addresses of an equal feature, inserting it with no addresses when absent. The
  // reference stays valid until the next insertion.
  AddressSet& operator[](const Feature& feature);
  // Inserts the feature when absent and adds the address(es).
  void add(const Feature& feature, const Address& address) { (*this)[feature].insert(address); }
  void add(const Feature& feature, const AddressSet& addresses) { (*this)[feature].merge(addresses); }
  // With the feature's hash (Feature::hash) already known.
  void add(const Feature& feature, size_t hash, const Address& address) { at(feature, hash).insert(address); }
  // Union: features of the other set that are new are appended in its order.
  void merge(const FeatureSet& other);
  void merge(FeatureSet&& other);  // takes the other's arrays when this set is empty
  void reserve(size_t n);
  void clear() noexcept;

  // Positions (for entry()) of the String/Substring/Regex, Bytes and OS features, in
  // insertion order: the scans of the special evaluations visit only these.
  std::span<const uint32_t> string_positions() const noexcept { return strings_; }
  std::span<const uint32_t> bytes_positions() const noexcept { return bytes_; }
  std::span<const uint32_t> os_positions() const noexcept { return oses_; }

  // Same features with equal address sets, in any order.
  friend bool operator==(const FeatureSet& a, const FeatureSet& b);

 private:
  size_t slot_of(const Feature& feature, size_t hash) const noexcept;
  void rehash(size_t slot_count);
  AddressSet& at(const Feature& feature, size_t hash);

  // The file scope's set holds every string of the file: its arrays are large ones.
  util::LargeVector<Entry> entries_;
  util::LargeVector<size_t> hashes_;  // of entries_, position by position
  // Open addressing: 0 is empty, else (hash high bits << 32) | (position + 1).
  util::LargeVector<uint64_t> slots_;
  std::vector<uint32_t> strings_, bytes_, oses_;
};

}  // namespace velk

namespace velk {

// A node of the matching engine (defined with the engine).
class Statement;

// The record of one evaluation: of a feature here, of a statement in the engine.
// `statement` is the evaluated node. For substring and regex searches `matches` is set
// (also when empty, after a failed search): the statement is then the matched-substring or
// matched-regex form of the feature, carrying the matched texts.
struct Result {
  bool success = false;
  std::variant<const Statement*, Feature> statement;
  std::vector<Result> children;
  AddressSet locations;
  std::shared_ptr<const MatchedStrings> matches;

  Result() = default;
  Result(bool success, const Statement* statement, std::vector<Result> children = {},
         AddressSet locations = {})
      : success(success), statement(statement), children(std::move(children)), locations(std::move(locations)) {}
  Result(bool success, const Feature& feature, AddressSet locations = {},
         std::shared_ptr<const MatchedStrings> matches = nullptr)
      : success(success), statement(feature), locations(std::move(locations)), matches(std::move(matches)) {}

  explicit operator bool() const noexcept { return success; }

  bool is_feature() const noexcept { return std::holds_alternative<Feature>(statement); }
  // The evaluated feature, or nullptr for a statement.
  const Feature* feature() const noexcept { return std::get_if<Feature>(&statement); }
  // The evaluated statement, or nullptr for a feature.
  const Statement* get_statement() const noexcept {
    auto p = std::get_if<const Statement*>(&statement);
    return p ? *p : nullptr;
  }
  bool is_matched_substring() const noexcept;
  bool is_matched_regex() const noexcept;

  // A result compares equal to a boolean by its success flag, and never to another result.
  friend bool operator==(const Result& r, bool b) noexcept { return r.success == b; }
  friend bool operator==(const Result&, const Result&) noexcept { return false; }
};

// The JSON value form of a feature (nlohmann) is in common_json.h.
// Appends the compact JSON text of the feature (no whitespace, non-ASCII as is): the text
// that orders features. Also usable by writers of large documents; text values are copied
// byte for byte, so the output is valid UTF-8 when the values are (nlohmann's dump() instead
// throws on invalid UTF-8 unless given error_handler_t::replace).
void append_feature_json(std::string& out, const Feature& feature);
std::string feature_json_text(const Feature& feature);

std::string to_string(const Feature& f);
std::ostream& operator<<(std::ostream& os, const Feature& f);
std::ostream& operator<<(std::ostream& os, FeatureKind k);

}  // namespace velk

template <>
struct std::hash<velk::Feature> {
  size_t operator()(const velk::Feature& f) const noexcept { return f.hash(); }
};
template <>
struct std::hash<velk::InternedString> {
  size_t operator()(velk::InternedString s) const noexcept { return s.hash(); }
};
template <>
struct std::hash<velk::NumberValue> {
  size_t operator()(const velk::NumberValue& v) const noexcept { return v.hash(); }
};

template <>
struct fmt::formatter<velk::Feature> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const velk::Feature& f, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(f.str(), ctx);
  }
};

