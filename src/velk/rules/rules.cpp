/*
 * Turns rule YAML into a Rule and back. Rule::from_yaml_file reads the bytes and checks that they
 * are UTF-8, from_yaml parses them, and from_dict checks the rule/meta/features layout and reads
 * the scopes with Scopes::from_dict. It then hands the single top-level statement to
 * build_statements, whose Builder recurses through the statement keys and makes each feature with
 * parse_description and make_feature. Every feature is checked against SUPPORTED_FEATURES for the
 * scopes it stands under. A built Rule keeps its meta either as a mapping or built lazily from a
 * source, evaluates its statement tree, walks that tree for dependencies and features, and can
 * lift subscopes out into separate rules that it then refers to through match features.
 */
#include "velk/rules/rules.h"
#include "velk/rules/rule_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <unordered_set>

#include "velk/features/com/com.h"
#include "velk/log.h"
#include "velk/perf.h"
#include "velk/rules/rule_metadata.h"
#include "velk/util/seen_set.h"

namespace velk::rules {

namespace {

// Looked up once, on the first call, and kept in a function-local static reference.
const log::Logger& logger() {
  static const log::Logger& l = log::get_logger("velk.rules");
  return l;
}

// The validation failures below are raised through this helper; the InvalidRule constructor adds
// the "invalid rule: " prefix to what() and keeps the bare message for msg().
[[noreturn]] void invalid(std::string msg) { throw InvalidRule(std::move(msg)); }

// A scalar as written in the rule (the text of a plain or quoted scalar), for messages and
// for the names of features whose YAML value typed as a number or boolean. Collections are
// shown in a short flow form.
std::string as_written(const yaml::Node& node, size_t budget = 200) {
  if (node.is_scalar()) {
    // A null written as nothing after "key:" has empty text, so it is shown as "null"; a null
    // written as "~" or "null" keeps its own text.
    if (node.is_null() && node.text.empty()) return "null";
    return node.text;
  }
  std::string out = node.is_sequence() ? "[" : "{";
  size_t n = node.is_sequence() ? node.items.size() : node.entries.size();
  // The budget is checked before each item, so the text can run past it by one item. Nested
  // collections get half of the budget each: with 200, a nested list stops adding items at 100
  // characters.
  for (size_t i = 0; i < n && out.size() < budget; ++i) {
    if (i) out += ", ";
    if (node.is_sequence()) {
      out += as_written(node.items[i], budget / 2);
    } else {
      out += as_written(node.entries[i].key, budget / 2);
      out += ": ";
      out += as_written(node.entries[i].value, budget / 2);
    }
  }
  // "..." is appended whenever the text reached the budget, whether or not items were left out.
  if (out.size() >= budget) out += "...";
  out += node.is_sequence() ? "]" : "}";
  return out;
}

// Strips ASCII whitespace from both ends; a view of whitespace only gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view WS = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(WS);
  // Reaching past this point means b found a character, so find_last_not_of cannot return npos.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(WS);
  return s.substr(b, e - b + 1);
}

// Each FeatureKind owns one bit of a 32-bit mask, so kind values must stay below 32 for the masks
// below to work.
constexpr uint32_t bit(FeatureKind k) { return uint32_t{1} << static_cast<unsigned>(k); }

// The value of the "description" key of a feature node or of a statement's description
// element: a scalar's text; nothing for null.
std::optional<std::string> description_value(const yaml::Node& node) {
  // "description:" with nothing after it means no description rather than an error; a list or
  // mapping is rejected.
  if (node.is_null()) return std::nullopt;
  if (!node.is_scalar()) invalid(fmt::format("unexpected description value: {}, must be text", as_written(node)));
  return node.text;
}

// Matches only a one-entry mapping; an item such as {description: x, api: y} is not taken as a
// description and is built as a statement instead.
bool is_description_entry(const yaml::Node& item) {
  return item.is_mapping() && item.entries.size() == 1 && item.entries[0].key.is_string() &&
         item.entries[0].key.text == "description";
}

// The position of the statement description element of a child list, or npos.
size_t statement_description_index(const yaml::Node& list) {
  // The whole list is scanned rather than stopping at the first match, so a second description
  // element is rejected.
  size_t found = std::string::npos;
  for (size_t i = 0; i < list.items.size(); ++i) {
    if (!is_description_entry(list.items[i])) continue;
    // Throws on the second match, so at most one description element per list gets through.
    if (found != std::string::npos) invalid("statements can only have one description");
    found = i;
  }
  return found;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Errors

InvalidRule::InvalidRule(std::string msg) : ValueError("invalid rule: " + msg), msg_(std::move(msg)) {}
// Lets what() differ from msg(), so a subclass can add context to the text shown while msg() still
// returns the bare message.
InvalidRule::InvalidRule(std::string msg, std::string what) : ValueError(what), msg_(std::move(msg)) {}

// what() reads "invalid rule: PATH: MSG", while msg() stays MSG so that it can be wrapped again
// without doubling the prefix.
InvalidRuleWithPath::InvalidRuleWithPath(std::string path, std::string msg)
    : InvalidRule(msg, "invalid rule: " + path + ": " + msg), path_(std::move(path)) {}

// The same split as InvalidRule, with the "invalid rule set: " prefix.
InvalidRuleSet::InvalidRuleSet(std::string msg) : ValueError("invalid rule set: " + msg), msg_(std::move(msg)) {}

// ---------------------------------------------------------------------------------------
// Scopes

namespace {
// The order must follow the Scope enum: scope_name indexes by enum value, scope_from_name casts an
// index back to Scope, and SUPPORTED_FEATURES lists its entries in the same order.
constexpr std::string_view SCOPE_NAMES[SCOPE_COUNT] = {"file",     "process",     "thread",      "call",
                                                       "function", "basic block", "instruction", "global"};
}

std::string_view scope_name(Scope scope) {
  auto i = static_cast<size_t>(scope);
  // A value outside the enum gives "?" instead of reading past the array.
  return i < SCOPE_COUNT ? SCOPE_NAMES[i] : std::string_view("?");
}

// Linear, exact and case-sensitive: "Function" is not found.
std::optional<Scope> scope_from_name(std::string_view name) {
  for (size_t i = 0; i < SCOPE_COUNT; ++i)
    if (SCOPE_NAMES[i] == name) return static_cast<Scope>(i);
  return std::nullopt;
}

bool is_static_scope(Scope scope) {
  return std::find(STATIC_SCOPES.begin(), STATIC_SCOPES.end(), scope) != STATIC_SCOPES.end();
}

bool is_dynamic_scope(Scope scope) {
  return std::find(DYNAMIC_SCOPES.begin(), DYNAMIC_SCOPES.end(), scope) != DYNAMIC_SCOPES.end();
}

// Lists both flavours when both are set, else the one that is set.
std::string Scopes::str() const {
  if (static_ && dynamic)
    return fmt::format("static-scope: {}, dynamic-scope: {}", scope_name(*static_), scope_name(*dynamic));
  if (static_) return fmt::format("static-scope: {}", scope_name(*static_));
  if (dynamic) return fmt::format("dynamic-scope: {}", scope_name(*dynamic));
  // With neither flavour set there is nothing to show, so the Scopes object is treated as invalid.
  invalid("invalid rules class. at least one scope must be specified");
}

// Turns the rule's scopes mapping into Scopes, requiring both keys and at least one real scope.
Scopes Scopes::from_dict(const yaml::Node& scopes) {
  if (!scopes.is_mapping()) invalid("the scopes field must contain a dictionary specifying the scopes");
  const yaml::Node* static_value = scopes.find("static");
  const yaml::Node* dynamic_value = scopes.find("dynamic");
  if (!static_value) invalid("static scope must be provided");
  if (!dynamic_value) invalid("dynamic scope must be provided");
  // Checked after both lookups so that a missing key gets its own message; {static: function,
  // dynamic: call, x: 1} fails here.
  if (scopes.entries.size() != 2) invalid("scope flavors can be either static or dynamic");

  // "unsupported" or an empty value: no scope of that flavour.
  auto absent = [](const yaml::Node& v) {
    return v.is_null() || (v.is_string() && (v.text.empty() || v.text == "unsupported"));
  };
  bool no_static = absent(*static_value);
  bool no_dynamic = absent(*dynamic_value);
  // Both flavours "unsupported" or empty leaves the rule with no scope at all, which is rejected.
  if (no_static && no_dynamic) invalid("invalid scopes value. At least one scope must be specified");

  Scopes out;
  if (!no_static) {
    // A value that is not a string has no name to look up, so static: 3 fails with the message
    // below.
    std::optional<Scope> s = static_value->is_string() ? scope_from_name(static_value->text) : std::nullopt;
    // A known name of the wrong flavour is rejected too, so static: process fails unless process
    // is in STATIC_SCOPES.
    if (!s || !is_static_scope(*s)) invalid(fmt::format("{} is not a valid static scope", as_written(*static_value)));
    out.static_ = s;
  }
  if (!no_dynamic) {
    std::optional<Scope> s = dynamic_value->is_string() ? scope_from_name(dynamic_value->text) : std::nullopt;
    if (!s || !is_dynamic_scope(*s))
      invalid(fmt::format("{} is not a valid dynamic scope", as_written(*dynamic_value)));
    out.dynamic = s;
  }
  return out;
}

std::string to_string(Scope scope) { return std::string(scope_name(scope)); }
std::string to_string(const Scopes& scopes) { return scopes.str(); }

// ---------------------------------------------------------------------------------------
// Features per scope

namespace {

// Characteristic names each scope accepts, matched by exact text in SupportedFeatures::supports;
// function scope also allows the call, loop and recursion names that basic block and instruction
// scopes do not.
constexpr std::string_view FILE_CHARACTERISTICS[] = {"embedded pe", "mixed mode", "forwarded export"};
constexpr std::string_view FUNCTION_CHARACTERISTICS[] = {
    "calls from", "calls to", "loop", "recursive call", "tight loop", "stack string", "nzxor", "peb access",
    "fs access", "gs access", "indirect call", "call $+5", "cross section flow", "unmanaged call"};
constexpr std::string_view BASIC_BLOCK_CHARACTERISTICS[] = {
    "tight loop", "stack string", "nzxor", "peb access", "fs access", "gs access", "indirect call", "call $+5",
    "cross section flow", "unmanaged call"};
constexpr std::string_view INSTRUCTION_CHARACTERISTICS[] = {
    "nzxor", "peb access", "fs access", "gs access", "indirect call", "call $+5", "cross section flow", "unmanaged call"};

// The masks build on each other: GLOBAL_KINDS is part of DYNAMIC_KINDS, which is part of
// CODE_KINDS. DYNAMIC_KINDS adds API and Number, so these are accepted in process scope but not in
// file scope, whose mask lacks both.
constexpr uint32_t GLOBAL_KINDS = bit(FeatureKind::OS) | bit(FeatureKind::Arch) | bit(FeatureKind::Format);
constexpr uint32_t EVERYWHERE_BUT_GLOBAL = bit(FeatureKind::MatchedRule) | bit(FeatureKind::String);
constexpr uint32_t DYNAMIC_KINDS = GLOBAL_KINDS | EVERYWHERE_BUT_GLOBAL | bit(FeatureKind::API) | bit(FeatureKind::Number);
constexpr uint32_t CODE_KINDS = DYNAMIC_KINDS | bit(FeatureKind::Class) | bit(FeatureKind::Namespace) |
                                bit(FeatureKind::Bytes) | bit(FeatureKind::Offset) | bit(FeatureKind::Mnemonic) |
                                bit(FeatureKind::OperandNumber) | bit(FeatureKind::OperandOffset) |
                                bit(FeatureKind::Property);
// File scope adds the kinds of the file as a whole (exports, imports, sections, function names) to
// the global kinds, strings and rule matches.
constexpr uint32_t FILE_KINDS = GLOBAL_KINDS | EVERYWHERE_BUT_GLOBAL | bit(FeatureKind::Class) |
                                bit(FeatureKind::Namespace) | bit(FeatureKind::Export) | bit(FeatureKind::Import) |
                                bit(FeatureKind::Section) | bit(FeatureKind::FunctionName);

}  // namespace

// Indexed by Scope value, so the rows follow SCOPE_NAMES. Only function scope carries BasicBlock,
// which is reachable through count(basic blocks); global scope takes only os, arch and format and
// no characteristics.
const std::array<SupportedFeatures, SCOPE_COUNT> SUPPORTED_FEATURES = {{
    {FILE_KINDS, FILE_CHARACTERISTICS},                                         // file
    {DYNAMIC_KINDS, {}},                                                        // process
    {DYNAMIC_KINDS, {}},                                                        // thread
    {DYNAMIC_KINDS, {}},                                                        // call
    {CODE_KINDS | bit(FeatureKind::BasicBlock), FUNCTION_CHARACTERISTICS},      // function
    {CODE_KINDS, BASIC_BLOCK_CHARACTERISTICS},                                  // basic block
    {CODE_KINDS, INSTRUCTION_CHARACTERISTICS},                                  // instruction
    {GLOBAL_KINDS, {}},                                                         // global
}};

// Characteristics are decided by their name list alone, whatever the mask holds; other kinds by
// their bit in the mask.
bool SupportedFeatures::supports(const Feature& feature) const noexcept {
  FeatureKind kind = feature.kind();
  if (kind == FeatureKind::Characteristic) {
    return std::find(characteristics.begin(), characteristics.end(), feature.text()) != characteristics.end();
  }
  // Kinds without their own bit fall back to the String bit when is_string_kind holds, so a scope
  // that takes strings also takes substrings.
  if (kinds & bit(kind)) return true;
  // Substring and Regex are strings.
  return is_string_kind(kind) && (kinds & bit(FeatureKind::String));
}

// A feature passes when either of the rule's scopes supports it. With static function and dynamic
// process, api passes through either one, while export fails because neither mask has Export.
void ensure_feature_valid_for_scopes(const Scopes& scopes, const Feature& feature) {
  bool ok = (scopes.static_ && SUPPORTED_FEATURES[static_cast<size_t>(*scopes.static_)].supports(feature)) ||
            (scopes.dynamic && SUPPORTED_FEATURES[static_cast<size_t>(*scopes.dynamic)].supports(feature));
  if (!ok) invalid(fmt::format("feature {} not supported for scopes {}", feature.str(), scopes.str()));
}

// ---------------------------------------------------------------------------------------
// Values

std::optional<NumberValue> parse_int(std::string_view text) {
  // Digits of the base with single underscores between them (as Python's int() reads them);
  // answers the magnitude, or nothing on a bad digit or overflow.
  auto digits = [](std::string_view s, unsigned base, bool leading_underscore_ok) -> std::optional<uint64_t> {
    // An empty digit run is no number, so "0x" alone and "+" alone are rejected.
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    bool need_digit = true;  // at the start and after an underscore
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      // Rules on underscores: "1_000" is read, while "1__0", "_1" and "10_" are rejected. A
      // leading underscore is allowed only when the caller permits it, which the hex branch does
      // for "0x_ff".
      if (c == '_') {
        if (need_digit && !(i == 0 && leading_underscore_ok)) return std::nullopt;
        need_digit = true;
        continue;
      }
      unsigned d;
      if (c >= '0' && c <= '9')
        d = static_cast<unsigned>(c - '0');
      else if (base == 16 && c >= 'a' && c <= 'f')
        d = static_cast<unsigned>(c - 'a' + 10);
      else if (base == 16 && c >= 'A' && c <= 'F')
        d = static_cast<unsigned>(c - 'A' + 10);
      else
        return std::nullopt;
      if (d >= base) return std::nullopt;
      // v * base + d stays within 64 bits exactly when v <= (UINT64_MAX - d) / base. In base 10
      // with v = 1844674407370955161, d = 5 passes and gives UINT64_MAX, while d = 6 fails.
      if (v > (UINT64_MAX - d) / base) return std::nullopt;
      v = v * base + d;
      need_digit = false;
    }
    // Catches a trailing underscore, which leaves need_digit set.
    if (need_digit) return std::nullopt;
    return v;
  };

  // Only a lowercase "0x" directly at the start takes this branch; there is no sign here, so a hex
  // value is never negative.
  if (text.starts_with("0x")) {
    // Whitespace may follow the digits but not the prefix.
    std::string_view body = text.substr(2);
    // When the body is all whitespace, find_last_not_of gives npos, npos + 1 wraps to 0, and the
    // empty body is then rejected by digits.
    body = body.substr(0, body.find_last_not_of(" \t\n\r\v\f") + 1);
    auto v = digits(body, 16, true);
    if (!v) return std::nullopt;
    return NumberValue(*v);
  }
  std::string_view s = trim(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Decimal values are trimmed on both sides and may carry one sign: " +42 " gives 42.
  auto v = digits(s, 10, false);
  if (!v) return std::nullopt;
  // "-0" gives unsigned 0, so zero has a single form.
  if (!negative || *v == 0) return NumberValue(*v);
  // A magnitude up to 2^63 fits int64_t when negated. "-9223372036854775808" passes: 0 - 2^63 in
  // unsigned arithmetic, cast back, is INT64_MIN. One more is rejected.
  if (*v > (uint64_t{1} << 63)) return std::nullopt;
  return NumberValue(static_cast<int64_t>(0 - *v));
}

// Reads "(min, max)" with either side optional: "(2, 5)" gives {2, 5}, "(2,)" gives {2, none},
// "(,5)" gives {none, 5}, and "(3)" has no comma, so it gives {3, none}.
std::pair<std::optional<uint64_t>, std::optional<uint64_t>> parse_range(std::string_view text) {
  if (!text.starts_with("(") || !text.ends_with(")") || text.size() < 2) invalid(fmt::format("invalid range: {}", text));
  std::string_view inside = text.substr(1, text.size() - 2);
  size_t comma = inside.find(',');
  std::string_view min_spec = trim(inside.substr(0, comma));
  // Without a comma, the whole inside is the minimum and the maximum is left open.
  std::string_view max_spec = comma == std::string_view::npos ? std::string_view() : trim(inside.substr(comma + 1));

  auto side = [&](std::string_view spec, const char* negative_message) -> std::optional<uint64_t> {
    // An empty side is open; a side that is present must read fully as an integer.
    if (spec.empty()) return std::nullopt;
    auto v = parse_int(spec);
    if (!v) invalid(fmt::format("invalid range: {}", text));
    // Only the decimal form can be negative, so "(-1, 3)" reaches this message.
    if (v->is_negative()) invalid(negative_message);
    return v->u64();
  };
  auto min = side(min_spec, "range min less than zero");
  auto max = side(max_spec, "range max less than zero");
  // Equal bounds are allowed: "(2, 2)" means exactly two.
  if (min && max && *max < *min) invalid("range max less than min");
  return {min, max};
}

// Decodes hex digit pairs into raw bytes: "90 AB" gives two bytes, 0x90 and 0xAB.
std::string parse_bytes(std::string_view text) {
  auto hex_value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  int high = -1;
  for (char c : text) {
    // Whitespace is skipped anywhere, even between the two digits of one byte, so "9 0" also gives
    // 0x90.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') continue;
    int v = hex_value(c);
    if (v < 0) invalid(fmt::format("unexpected bytes value: must be a valid hex sequence: \"{}\"", text));
    if (high < 0) {
      high = v;
    } else {
      // The first digit of a pair is the high nibble: 'A' then '3' gives 0xA3.
      out.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  // A digit left without a partner (an odd digit count such as "ABC") is rejected.
  if (high >= 0) invalid(fmt::format("unexpected bytes value: must be a valid hex sequence: \"{}\"", text));
  if (out.size() > MAX_BYTES_FEATURE_SIZE)
    invalid(fmt::format("unexpected bytes value: byte sequences must be no larger than {} bytes",
                        MAX_BYTES_FEATURE_SIZE));
  return out;
}

namespace {

// The keys whose text values are read as integers by parse_description.
bool is_number_key(std::string_view key) {
  return key == "number" || key == "offset" ||
         (key.starts_with("operand[") && (key.ends_with("].number") || key.ends_with("].offset")));
}

}  // namespace

// Classifies a feature value as TEXT, NUMBER, BYTES or OTHER, keeping its source text, and splits
// off an inline description written after DESCRIPTION_SEPARATOR. It returns the value together
// with the description (the one passed in, or the inline one), which callers pass on to the
// feature.
std::pair<RuleValue, std::optional<std::string>> parse_description(const yaml::Node& value, std::string_view key,
                                                                  std::optional<std::string> description) {
  RuleValue out;
  out.node = &value;
  if (value.is_string()) {
    out.type = RuleValue::Type::TEXT;
    out.text = value.text;
  } else if (value.kind == yaml::Kind::Int) {
    out.type = RuleValue::Type::NUMBER;
    out.number = value.integer.negative ? NumberValue(value.integer.to_int64()) : NumberValue(value.integer.magnitude);
    out.text = value.text;
  } else if (value.kind == yaml::Kind::Float) {
    out.type = RuleValue::Type::NUMBER;
    out.number = NumberValue(value.real);
    out.text = value.text;
  } else {
    out.type = RuleValue::Type::OTHER;
    out.text = value.is_scalar() ? value.text : as_written(value);
  }
  // A string value is taken whole and never split, so DESCRIPTION_SEPARATOR may appear inside
  // string features.
  if (key == "string") return {std::move(out), std::move(description)};

  if (out.type == RuleValue::Type::TEXT) {
    // Only text values are split; the first separator wins, and the text after it, even if it
    // holds another separator, becomes the description.
    size_t sep = out.text.find(DESCRIPTION_SEPARATOR);
    if (sep != std::string::npos) {
      if (description)
        invalid(fmt::format("unexpected value: \"{}\", only one description allowed (inline description with `{}`)",
                            value.text, DESCRIPTION_SEPARATOR));
      std::string inline_description = out.text.substr(sep + DESCRIPTION_SEPARATOR.size());
      if (inline_description.empty())
        invalid(fmt::format("unexpected value: \"{}\", description cannot be empty", value.text));
      out.text.resize(sep);
      description = std::move(inline_description);
    }
  }

  // For bytes, any non-null scalar is read as hex from its text: bytes: 1234, typed Int by YAML,
  // gives bytes 0x12 0x34. A bool's text fails as hex.
  if (key == "bytes") {
    // Plain scalars that YAML types as numbers (90, 1234) are hex digits here too.
    if (out.type == RuleValue::Type::TEXT || (value.is_scalar() && !value.is_null())) {
      out.text = parse_bytes(out.text);
      out.type = RuleValue::Type::BYTES;
    }
  } else if (is_number_key(key) && out.type == RuleValue::Type::TEXT) {
    // Text under number keys is read with parse_int: "0x10" gives 16 and "-1" a negative number.
    // Values YAML already typed as numbers skip this step.
    auto v = parse_int(out.text);
    if (!v) invalid(fmt::format("unexpected value: \"{}\", must begin with numerical value", out.text));
    out.type = RuleValue::Type::NUMBER;
    out.number = *v;
  }
  return {std::move(out), std::move(description)};
}

// Maps a plain feature key to its kind. Keys with arguments (operand[...], property/..., com/...,
// count(...)) are handled by the Builder before or instead of this lookup, and "basic blocks" is
// only accepted inside count().
std::optional<FeatureKind> parse_feature(std::string_view key) {
  static const std::unordered_map<std::string_view, FeatureKind> KEYS = {
      {"api", FeatureKind::API},
      {"string", FeatureKind::String},
      {"substring", FeatureKind::Substring},
      {"bytes", FeatureKind::Bytes},
      {"number", FeatureKind::Number},
      {"offset", FeatureKind::Offset},
      {"mnemonic", FeatureKind::Mnemonic},
      {"basic blocks", FeatureKind::BasicBlock},
      {"characteristic", FeatureKind::Characteristic},
      {"export", FeatureKind::Export},
      {"import", FeatureKind::Import},
      {"section", FeatureKind::Section},
      {"match", FeatureKind::MatchedRule},
      {"function-name", FeatureKind::FunctionName},
      {"os", FeatureKind::OS},
      {"format", FeatureKind::Format},
      {"arch", FeatureKind::Arch},
      {"class", FeatureKind::Class},
      {"namespace", FeatureKind::Namespace},
      {"property", FeatureKind::Property},
  };
  auto it = KEYS.find(key);
  if (it == KEYS.end()) return std::nullopt;
  return it->second;
}

// Removes the description element from a child list in place and answers its value. Non-lists and
// lists without one are left unchanged, and two description elements throw.
std::optional<std::string> pop_statement_description_entry(yaml::Node& list) {
  if (!list.is_sequence()) return std::nullopt;
  size_t i = statement_description_index(list);
  if (i == std::string::npos) return std::nullopt;
  auto description = description_value(list.items[i].entries[0].value);
  // The value is read before the erase, which would otherwise shift the items under index i.
  list.items.erase(list.items.begin() + static_cast<ptrdiff_t>(i));
  return description;
}

// Keeps only the part after the dot for "module.Function" names, so both spellings give the same
// API feature; names with more dots or with "::" stay whole.
std::string_view trim_dll_part(std::string_view api) {
  // An import by ordinal keeps its module: ws2_32.#1.
  if (api.find(".#") != std::string_view::npos) return api;
  // kernel32.CreateFileA, but not System.Convert::FromBase64String.
  if (std::count(api.begin(), api.end(), '.') == 1 && api.find("::") == std::string_view::npos)
    return api.substr(api.find('.') + 1);
  return api;
}

// ---------------------------------------------------------------------------------------
// COM

Node translate_com_feature(std::string_view name, com::ComType com_type) {
  // Expands a COM class or interface name into an or over every GUID the database lists for it,
  // each both as a GUID string and as its 16 bytes: three GUIDs give an or of six features.
  const com::ComTable& table = com::load_com_database(com_type);
  std::optional<com::GuidTexts> guids = table.find(name);
  if (!guids) {
    VELK_ERROR(logger(), " {} doesn't exist in COM {} database", log::escape_markup(name),
               com::com_type_value(com_type));
    invalid(fmt::format("'{}' doesn't exist in COM {} database", name, com::com_type_value(com_type)));
  }
  // The feature descriptions name the symbol with the prefix of its COM type, so matches show
  // which name produced them.
  std::string symbol = std::string(com::COM_PREFIXES[com_type]) + std::string(name);
  std::string as_string = symbol + " as GUID string";
  std::string as_bytes = symbol + " as bytes";
  std::vector<Node> children;
  children.reserve(guids->size() * 2);
  for (std::string_view guid : *guids) {
    children.emplace_back(String(guid, as_string));
    std::array<uint8_t, 16> bytes = com::guid_bytes(guid);
    children.emplace_back(Bytes(std::span<const uint8_t>(bytes), as_bytes));
  }
  return Node(std::make_unique<Or>(std::move(children)));
}

// ---------------------------------------------------------------------------------------
// Statements

namespace {

// Builds the feature of a feature key from its parsed value.
Feature make_feature(FeatureKind kind, std::string_view key, const RuleValue& value,
                     const std::optional<std::string>& description) {
  // The description travels with the feature; no description gives std::nullopt.
  Description d = description ? Description(*description) : std::nullopt;
  try {
    // The value of a basic-blocks feature is not read.
    if (kind == FeatureKind::BasicBlock) return BasicBlock(d);
    if (kind == FeatureKind::Bytes) {
      // Only values that went through the bytes branch of parse_description are BYTES; anything
      // else here is rejected.
      if (value.type != RuleValue::Type::BYTES)
        invalid(fmt::format("unexpected bytes value: must be a valid hex sequence: \"{}\"", value.text));
      return Bytes(value.text, d);
    }
    if (kind == FeatureKind::Number || kind == FeatureKind::Offset) {
      if (value.type != RuleValue::Type::NUMBER) {
        // An integer the YAML reader typed as BigInt (too large for its Int) gets its own
        // out-of-range message.
        if (value.node && value.node->kind == yaml::Kind::BigInt)
          invalid(fmt::format("unexpected value: \"{}\", number out of range", value.text));
        invalid(fmt::format("unexpected value: \"{}\", must begin with numerical value", value.text));
      }
      return Feature::from_number(kind, value.number, d);
    }
    // Text kinds. A scalar that YAML typed otherwise (api: 123) is taken as written.
    if (value.type == RuleValue::Type::OTHER && (!value.node || !value.node->is_scalar() || value.node->is_null()))
      invalid(fmt::format("unexpected {} value: {}, must be text", key, value.text));
    // Reached with TEXT, NUMBER or a non-null OTHER scalar. api: 123 arrives as NUMBER with text
    // "123", and a bool as its written text; null and collections were rejected just above.
    std::string_view text = value.text;
    switch (kind) {
      case FeatureKind::String:
        return StringFactory(text, d);
      case FeatureKind::API:
        return API(trim_dll_part(text), d);
      default:
        return Feature::from_text(kind, text, d);
    }
  } catch (const InvalidRule&) {
    // Rethrown as is, so an InvalidRule is not wrapped a second time; other ValueErrors from
    // feature constructors become InvalidRule with their message.
    throw;
  } catch (const ValueError& e) {
    // An invalid regular expression, an offset that is not an integer, ...
    invalid(e.what());
  }
}

// Parses the value of a count(...) statement into (min, max).
std::pair<uint64_t, uint64_t> count_range(const yaml::Node& value) {
  // A plain integer means exactly that count: 2 gives (2, 2).
  if (value.kind == yaml::Kind::Int) {
    if (value.integer.negative) invalid("range min less than zero");
    return {value.integer.magnitude, value.integer.magnitude};
  }
  // Besides integers, only strings of the forms below are accepted.
  if (!value.is_string()) invalid(fmt::format("unexpected range: {}", as_written(value)));
  std::string_view s = value.text;
  constexpr std::string_view OR_MORE = " or more";
  constexpr std::string_view OR_FEWER = " or fewer";
  // "2 or more" gives (2, NO_MAX).
  if (s.ends_with(OR_MORE)) {
    auto n = parse_int(s.substr(0, s.size() - OR_MORE.size()));
    if (!n) invalid(fmt::format("unexpected range: {}", s));
    if (n->is_negative()) invalid("range min less than zero");
    return {n->u64(), Range::NO_MAX};
  }
  // "3 or fewer" gives (0, 3).
  if (s.ends_with(OR_FEWER)) {
    auto n = parse_int(s.substr(0, s.size() - OR_FEWER.size()));
    if (!n) invalid(fmt::format("unexpected range: {}", s));
    if (n->is_negative()) invalid("range max less than zero");
    return {0, n->u64()};
  }
  // An open side takes its extreme: "(,4)" gives (0, 4) and "(1,)" gives (1, NO_MAX).
  if (s.starts_with("(")) {
    auto [min, max] = parse_range(s);
    return {min.value_or(0), max.value_or(Range::NO_MAX)};
  }
  // Any other text, such as "two", is rejected.
  invalid(fmt::format("unexpected range: {}", s));
}

// Builds the statement tree of one rule by recursion, one statement mapping per call, checking
// each feature against the scopes it stands under.
class Builder {
 public:
  // depth grows by one per nesting level, so overly deep YAML fails here before the recursion goes
  // further.
  Node build(const yaml::Node& d, const Scopes& scopes, size_t depth) {
    if (depth > MAX_STATEMENT_DEPTH)
      invalid(fmt::format("statements nested too deeply (more than {} levels)", MAX_STATEMENT_DEPTH));
    if (!d.is_mapping())
      invalid(fmt::format("unexpected statement: {}, a statement or feature must be a mapping", as_written(d)));
    // A statement mapping holds its key, optionally followed by a "description" key. The key must
    // come first: with "description" first, entries[0] is "description" and fails as an unexpected
    // statement.
    if (d.entries.size() > 2) invalid("too many statements");
    if (d.entries.empty()) invalid("empty statement: a statement or feature needs a key");

    // Key and value are read by reference from the YAML node, which must outlive this call.
    const yaml::Node& key_node = d.entries[0].key;
    const std::string& key = key_node.text;
    const yaml::Node& value = d.entries[0].value;

    // A description given as a list element applies to the statement that owns the list.
    std::optional<std::string> description;
    size_t description_index = std::string::npos;
    if (value.is_sequence()) {
      description_index = statement_description_index(value);
      if (description_index != std::string::npos)
        description = description_value(value.items[description_index].entries[0].value);
    }
    // The description element does not count as a child: [description: x, api: a] has one child.
    size_t child_count =
        value.is_sequence() ? value.items.size() - (description_index == std::string::npos ? 0 : 1) : 0;

    // Statements over child lists.
    if (key == "and") return node<And>(children(key, value, description_index, scopes, depth), description);
    if (key == "or") return node<Or>(children(key, value, description_index, scopes, depth), description);
    // One child is required after the description element is set aside, so only_child below has a
    // valid index.
    if (key == "not") {
      if (child_count != 1) invalid("not statement must have exactly one child statement");
      return Node(std::make_unique<Not>(build(only_child(value, description_index), scopes, depth + 1), description));
    }
    constexpr std::string_view OR_MORE = " or more";
    // "N or more" takes N as plain decimal digits: "2 or more" gives Some(2), while "0x2 or more"
    // and " or more" are rejected.
    if (key.ends_with(OR_MORE)) {
      std::string_view n = trim(std::string_view(key).substr(0, key.size() - OR_MORE.size()));
      uint64_t count = 0;
      bool ok = !n.empty();
      for (char c : n) {
        // Stops before count * 10 + 9 could pass UINT64_MAX, so every count that gets through
        // fits.
        if (c < '0' || c > '9' || count > (UINT64_MAX - 9) / 10) {
          ok = false;
          break;
        }
        count = count * 10 + static_cast<uint64_t>(c - '0');
      }
      if (!ok) invalid(fmt::format("unexpected statement: {}, the count must be a decimal number", key));
      return Node(std::make_unique<Some>(count, children(key, value, description_index, scopes, depth), description));
    }
    // optional is a Some with a count of 0, so it matches whatever its children do.
    if (key == "optional")
      return Node(std::make_unique<Some>(0, children(key, value, description_index, scopes, depth), description));

    // Subscopes.
    if (key == "process") {
      // Each subscope checks the scopes it stands under and gives its child only the inner scope;
      // process, thread and call set a dynamic scope, function and basic block a static one.
      if (!scopes.contains(Scope::FILE)) invalid("process subscope supported only for file scope");
      return subscope(Scope::PROCESS, Scopes{std::nullopt, Scope::PROCESS}, value, description_index, child_count,
                      description, depth);
    }
    if (key == "thread") {
      if (!scopes.contains(Scope::FILE) && !scopes.contains(Scope::PROCESS))
        invalid("thread subscope supported only for the process scope");
      return subscope(Scope::THREAD, Scopes{std::nullopt, Scope::THREAD}, value, description_index, child_count,
                      description, depth);
    }
    if (key == "call") {
      if (!scopes.contains(Scope::FILE) && !scopes.contains(Scope::PROCESS) && !scopes.contains(Scope::THREAD))
        invalid("call subscope supported only for the process and thread scopes");
      return subscope(Scope::CALL, Scopes{std::nullopt, Scope::CALL}, value, description_index, child_count,
                      description, depth);
    }
    if (key == "function") {
      if (!scopes.contains(Scope::FILE)) invalid("function subscope supported only for file scope");
      return subscope(Scope::FUNCTION, Scopes{Scope::FUNCTION, std::nullopt}, value, description_index, child_count,
                      description, depth);
    }
    if (key == "basic block") {
      if (!scopes.contains(Scope::FUNCTION)) invalid("basic block subscope supported only for function scope");
      return subscope(Scope::BASIC_BLOCK, Scopes{Scope::BASIC_BLOCK, std::nullopt}, value, description_index,
                      child_count, description, depth);
    }
    // Unlike the other subscopes, instruction takes several children and joins them in an implicit
    // and.
    if (key == "instruction") {
      if (!scopes.contains(Scope::FUNCTION) && !scopes.contains(Scope::BASIC_BLOCK))
        invalid("instruction subscope supported only for function and basic block scope");
      Scopes inner{Scope::INSTRUCTION, std::nullopt};
      // A single mapping under "instruction:" is rejected here rather than by children().
      if (!value.is_sequence()) invalid("instruction subscope must have a list of child statements");
      Node child;
      // A single child is used directly; with zero children the else branch gives an and with no
      // children.
      if (child_count == 1) {
        child = build(only_child(value, description_index), inner, depth + 1);
      } else {
        // Several children form an implicit and.
        child = node<And>(children(key, value, description_index, inner, depth + 1), std::nullopt);
      }
      return Node(std::make_unique<Subscope>(Scope::INSTRUCTION, std::move(child), description));
    }

    // Read only for features: the statements above ignore a "description" key in their mapping.
    const yaml::Node* description_key = d.find("description");
    // Deferred, so the description value is checked only on the branches that use it.
    auto key_description = [&]() { return description_key ? description_value(*description_key) : std::nullopt; };

    // Counted features.
    if (key.starts_with("count(") && key.ends_with(")") && key.size() >= 7) {
      // The text between "count(" and the final ")": count(api(CreateFileA)) gives
      // "api(CreateFileA)". The size check above makes "count()" the shortest form accepted, with
      // an empty term.
      std::string_view term = std::string_view(key).substr(6, key.size() - 7);
      Feature feature;
      std::optional<std::string> range_description;
      // The first "(" splits kind from argument; one trailing ")" is removed, so
      // count(number(0x10)) gives kind "number" and argument "0x10".
      size_t paren = term.find('(');
      if (paren != std::string_view::npos) {
        std::string_view name = term.substr(0, paren);
        std::string_view arg = term.substr(paren + 1);
        if (arg.ends_with(")")) arg.remove_suffix(1);
        std::optional<FeatureKind> kind = parse_feature(name);
        if (!kind) invalid(fmt::format("unexpected statement: {}", name));
        if (*kind == FeatureKind::BasicBlock) invalid("count(basic blocks) takes no value");
        // The argument is always made a string node, so number keys read it through parse_int and
        // bytes through parse_bytes; an inline description in it becomes the description of both
        // the feature and the count.
        yaml::Node arg_node = yaml::Node::from_string(std::string(arg));
        auto [v, desc] = parse_description(arg_node, name, std::nullopt);
        feature = make_feature(*kind, name, v, desc);
        range_description = std::move(desc);
      } else {
        std::optional<FeatureKind> kind = parse_feature(term);
        if (!kind) invalid(fmt::format("unexpected statement: {}", term));
        if (*kind != FeatureKind::BasicBlock)
          invalid(fmt::format("unexpected statement: {}, a count needs a value: count({}(VALUE))", key, term));
        feature = BasicBlock();
      }
      // The counted feature is checked against the scopes like a plain one.
      ensure_feature_valid_for_scopes(scopes, feature);
      // The value of the count key is the range; see count_range for its forms.
      auto [min, max] = count_range(value);
      return Node(std::make_unique<Range>(feature, min, max, std::move(range_description)));
    }

    // string: 123 or string: true is rejected, so a value YAML typed otherwise is never taken as a
    // string by accident.
    if (key == "string" && !value.is_string())
      invalid(fmt::format("ambiguous string value {}, must be defined as explicit string", as_written(value)));

    // Operand features.
    if (key.starts_with("operand[") && (key.ends_with("].number") || key.ends_with("].offset"))) {
      // Both affixes are 8 characters. In "operand[1].number", the index text is "1".
      constexpr size_t PREFIX = 8, SUFFIX = 8;  // "operand[", "].number" / "].offset"
      if (key.size() < PREFIX + SUFFIX) invalid(fmt::format("unexpected statement: {}", key));
      std::string_view index_text = std::string_view(key).substr(PREFIX, key.size() - PREFIX - SUFFIX);
      // Hex indexes are refused outright; decimal ones go through parse_int, so " 1 " and "+1" are
      // read as 1.
      auto index = index_text.starts_with("0x") ? std::nullopt : parse_int(index_text);
      if (!index) invalid("operand index must be an integer");
      if (index->is_negative() || index->u64() > static_cast<uint64_t>(MAX_OPERAND_INDEX))
        invalid(fmt::format("operand index {} out of range 0 to {}", trim(index_text), MAX_OPERAND_INDEX));
      auto [v, desc] = parse_description(value, key, key_description());
      // Operand values must be integers: a text "0x10" is read as 16, while a float or non-numeric
      // text is rejected.
      if (v.type != RuleValue::Type::NUMBER || !v.number.is_integer())
        invalid(fmt::format("unexpected value: \"{}\", operand values must be integers", v.text));
      Description dd = desc ? Description(*desc) : std::nullopt;
      int i = static_cast<int>(index->u64());
      Feature feature = key.ends_with("].number") ? OperandNumber(i, v.number, dd) : OperandOffset(i, v.number, dd);
      ensure_feature_valid_for_scopes(scopes, feature);
      return Node(feature);
    }

    // os, format and arch values must be known names; once checked they go on to the general
    // feature path at the end.
    if (key == "os" || key == "format" || key == "arch") {
      bool valid = value.is_string() &&
                   (key == "os"       ? contains_name(VALID_OS, value.text)
                    : key == "format" ? contains_name(VALID_FORMAT, value.text)
                                      : contains_name(VALID_ARCH, value.text));
      if (!valid) invalid(fmt::format("unexpected {} value {}", key, as_written(value)));
    }

    // The part after "property/" is the access: "property/read" reads "read", which must equal one
    // of the two access constants.
    if (key.starts_with("property/")) {
      std::string_view access = std::string_view(key).substr(9);
      if (access != FEATURE_ACCESS_READ && access != FEATURE_ACCESS_WRITE)
        invalid(fmt::format("unexpected {} access {}", key, access));
      auto [v, desc] = parse_description(value, key, key_description());
      if (v.type == RuleValue::Type::OTHER && (!value.is_scalar() || value.is_null()))
        invalid(fmt::format("unexpected {} value: {}, must be text", key, v.text));
      Feature feature = Property(v.text, access, desc ? Description(*desc) : std::nullopt);
      ensure_feature_valid_for_scopes(scopes, feature);
      return Node(feature);
    }

    // A com/ key names the COM type: "com/class" looks up "class".
    if (key.starts_with("com/")) {
      std::string_view type_name = std::string_view(key).substr(4);
      std::optional<com::ComType> com_type = com::com_type_from_value(type_name);
      if (!com_type) invalid(fmt::format("unexpected COM type: {}", type_name));
      // An inline description is cut from the name before the lookup; the feature that comes back
      // is an or statement built from the database.
      auto [v, desc] = parse_description(value, key, key_description());
      return translate_com_feature(v.text, *com_type);
    }

    // All remaining keys must be plain feature keys.
    std::optional<FeatureKind> kind = parse_feature(key);
    if (!kind) invalid(fmt::format("unexpected statement: {}", key));
    // basic blocks has no value of its own and is only meaningful as a count.
    if (*kind == FeatureKind::BasicBlock)
      invalid("unexpected statement: basic blocks, which can only be counted: count(basic blocks)");
    auto [v, desc] = parse_description(value, key, key_description());
    Feature feature = make_feature(*kind, key, v, desc);
    ensure_feature_valid_for_scopes(scopes, feature);
    return Node(feature);
  }

 private:
  // Wraps the given children and description in a statement of type T.
  template <typename T>
  static Node node(std::vector<Node> children, std::optional<std::string> description) {
    return Node(std::make_unique<T>(std::move(children), std::move(description)));
  }

  // Precondition: the list holds exactly one child besides any description. With the description
  // at index 0 the child is at 1, otherwise at 0.
  static const yaml::Node& only_child(const yaml::Node& list, size_t description_index) {
    return list.items[description_index == 0 ? 1 : 0];
  }

  // The children of a statement list, without its description element and with equal
  // features removed (the first one stays).
  std::vector<Node> children(std::string_view key, const yaml::Node& list, size_t description_index,
                             const Scopes& scopes, size_t depth) {
    if (!list.is_sequence())
      invalid(fmt::format("{} statement must have a list of child statements, not {}", key, as_written(list)));
    std::vector<Node> out;
    out.reserve(list.items.size());
    // Duplicates are tracked per list only: [api: a, api: a, and: [...]] keeps two children, while
    // the same feature in two sibling lists appears in both. Statements are never deduplicated.
    util::SeenSet<Feature> seen_here;
    for (size_t i = 0; i < list.items.size(); ++i) {
      if (i == description_index) continue;
      Node child = build(list.items[i], scopes, depth + 1);
      // Only features are compared; insert answers false for a feature seen earlier in this list,
      // and that child is dropped.
      if (const Feature* f = child.feature(); f && !seen_here.insert(*f)) continue;
      out.push_back(std::move(child));
    }
    return out;
  }

  // description is taken by reference and moved into the new subscope node.
  Node subscope(Scope scope, const Scopes& inner, const yaml::Node& value, size_t description_index,
                size_t child_count, std::optional<std::string>& description, size_t depth) {
    // Called by process, thread, call, function and basic block, which all require exactly one
    // child.
    if (child_count != 1) invalid("subscope must have exactly one child statement");
    Node child = build(only_child(value, description_index), inner, depth + 1);
    return Node(std::make_unique<Subscope>(scope, std::move(child), std::move(description)));
  }
};

}  // namespace

// Starts the recursion at depth 0 with the rule's own scopes.
Node build_statements(const yaml::Node& node, const Scopes& scopes) {
  Builder builder;
  return builder.build(node, scopes, 0);
}

// ---------------------------------------------------------------------------------------
// Rule

Rule::Rule(std::string name, Scopes scopes, Node statement, yaml::Node meta, std::string definition)
    : name(std::move(name)),
      scopes(scopes),
      statement(std::move(statement)),
      meta_(std::move(meta)),
      definition_(std::move(definition)) {
  // Derives namespace_ and subscope_rule_ from the meta mapping just stored.
  refresh_meta_facts();
}

// Lazy form: meta_ stays empty until meta() is called; the namespace and the subscope flag come
// from LazyMeta, so they are known without building the mapping.
Rule::Rule(std::string name, Scopes scopes, Node statement, LazyMeta meta)
    : name(std::move(name)),
      scopes(scopes),
      statement(std::move(statement)),
      source_(std::move(meta.source)),
      meta_position_(meta.position),
      source_definition_(meta.definition),
      source_namespace_(meta.namespace_.value_or(std::string_view())),
      has_source_namespace_(meta.namespace_.has_value()),
      subscope_rule_(meta.subscope_rule) {}

// Gives a rule with a copied statement tree and the same meta, kept lazy if this one is.
Rule Rule::clone() const {
  Node copy = statement.clone();
  // An eager rule copies its meta mapping and definition text.
  if (!source_) return Rule(name, scopes, std::move(copy), *meta_, definition_);
  Rule out(name, scopes, std::move(copy),
           LazyMeta{source_, meta_position_,
                    has_source_namespace_ ? std::optional<std::string_view>(source_namespace_) : std::nullopt,
                    subscope_rule_, source_definition_});
  // A lazy rule also copies any meta built so far and the namespace derived from it, so the copy
  // answers as this rule does.
  out.meta_ = meta_;
  out.namespace_ = namespace_;
  return out;
}

// Builds the meta mapping on first use and keeps it in meta_: from source_ at meta_position_, or
// as an empty mapping when there is no source.
const yaml::Node& Rule::meta() const {
  if (!meta_) meta_ = source_ ? source_->build_meta(meta_position_) : yaml::Node::mapping();
  return *meta_;
}

// Sets one meta key and updates the facts derived from meta.
void Rule::set_meta(std::string_view key, yaml::Node value) {
  // Called first so that meta_ holds the full mapping before the key is set.
  meta();
  meta_->set(key, std::move(value));
  refresh_meta_facts();
}

// The namespace now comes from the mapping, so the flag for the lazily kept source namespace is
// cleared; a non-string namespace gives no namespace.
void Rule::refresh_meta_facts() {
  const yaml::Node* ns = meta_->find("namespace");
  has_source_namespace_ = false;
  if (ns && ns->is_string()) namespace_ = ns->text;
  else namespace_.reset();
  const yaml::Node* v = meta_->find("velk/subscope-rule");
  // Only a bool that is true marks a subscope rule; a string "true" does not.
  subscope_rule_ = v && v->is_bool() && v->boolean;
}

namespace {

// Where the first byte that is not UTF-8 lies (strict: no overlong forms, no surrogates, no
// code points above U+10FFFF), or npos.
size_t invalid_utf8_offset(std::string_view s) {
  // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes 80 to BF, fail at once; the other
  // lead bytes give the length of their sequence.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // The decoded value is checked below for forms the lead byte alone does not exclude.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    // A sequence cut short by the end of the text fails at its lead byte.
    if (i + len > n) return i;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return i;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    // E0 80 80 decodes to 0 (overlong, fails); ED A0 80 decodes to U+D800 (surrogate, fails); F4
    // 90 80 80 decodes to U+110000 (too high, fails).
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return i;
    i += len;
  }
  return std::string_view::npos;
}

}  // namespace

// Parses rule text and builds the rule, keeping the whole text as its definition for to_yaml.
Rule Rule::from_yaml(std::string_view text) {
  if (text.size() > MAX_RULE_TEXT_SIZE)
    invalid(fmt::format("rule text too large: {} bytes, at most {} are read", text.size(), MAX_RULE_TEXT_SIZE));
  yaml::Node document;
  try {
    document = yaml::parse(text);
  } catch (const yaml::YamlError& e) {
    invalid(e.what());
  }
  // YAML syntax errors were turned into InvalidRule above, so callers handle a single error type.
  return from_dict(document, std::string(text));
}

// Reads a rule file, checks its size and encoding, builds the rule and its metadata, and reports
// failures with the file path.
Rule Rule::from_yaml_file(const std::filesystem::path& path) {
  std::string shown = path.string();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IOError(fmt::format("cannot read rule file {}: {}", shown, std::strerror(errno)));
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // When the size cannot be read the check is skipped; the read loop below then stops soon after
  // the limit, and from_yaml rejects the oversized text.
  if (!ec && size > MAX_RULE_TEXT_SIZE)
    throw InvalidRuleWithPath(shown, fmt::format("rule text too large: {} bytes, at most {} are read",
                                                 static_cast<uint64_t>(size), MAX_RULE_TEXT_SIZE));
  std::string bytes;
  {
    char buffer[64 * 1024];
    // read fails on a short last chunk but gcount is still positive, so that chunk is appended;
    // the loop ends when nothing more is read.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      bytes.append(buffer, static_cast<size_t>(in.gcount()));
      if (bytes.size() > MAX_RULE_TEXT_SIZE) break;  // the file grew while being read
    }
    if (in.bad()) throw IOError(fmt::format("cannot read rule file {}", shown));
  }
  // Checked before parsing, so the error can name the bad byte and its offset.
  size_t bad = invalid_utf8_offset(bytes);
  if (bad != std::string::npos)
    throw InvalidRuleWithPath(shown, fmt::format("not valid UTF-8: cannot decode byte 0x{:02x} at offset {}",
                                                 static_cast<unsigned char>(bytes[bad]), bad));
  try {
    Rule rule = from_yaml(bytes);
    // Metadata errors count as rule errors too, so a file with bad meta is rejected here rather
    // than later.
    rule_metadata_from_rule(rule);
    return rule;
  } catch (const InvalidRule& e) {
    // msg() is used so that the path is added without doubling the "invalid rule: " prefix.
    throw InvalidRuleWithPath(shown, e.msg());
  } catch (const RuleMetadataError& e) {
    throw InvalidRuleWithPath(shown, e.what());
  }
}

// Checks the layout top down so that each missing or mistyped part gets its own message, then
// builds the statements and the rule.
Rule Rule::from_dict(const yaml::Node& document, std::string definition) {
  try {
    if (!document.is_mapping()) invalid("a rule file must hold a mapping with the key \"rule\"");
    const yaml::Node* rule = document.find("rule");
    if (!rule) invalid("missing \"rule\" section");
    if (!rule->is_mapping()) invalid("\"rule\" must be a mapping with the keys \"meta\" and \"features\"");
    const yaml::Node* meta = rule->find("meta");
    if (!meta) invalid("missing \"rule.meta\" section");
    if (!meta->is_mapping()) invalid("\"rule.meta\" must be a mapping");
    const yaml::Node* name_node = meta->find("name");
    if (!name_node) invalid("missing rule name (rule.meta.name)");
    if (!name_node->is_scalar() || name_node->is_null()) invalid("the rule name (rule.meta.name) must be text");
    std::string name = name_node->text;

    // The single-scope key is refused, so rules must use "scopes".
    if (meta->find("scope"))
      invalid("legacy rule detected (rule.meta.scope), please update to the new syntax: " + name);
    const yaml::Node* scopes_node = meta->find("scopes");
    if (!scopes_node) invalid("please specify at least one of this rule's (static/dynamic) scopes");
    if (!scopes_node->is_mapping()) invalid("the scopes field must contain a dictionary specifying the scopes");
    Scopes scopes = Scopes::from_dict(*scopes_node);

    // features must be a list with exactly one top-level statement; further statements go inside
    // and or or.
    const yaml::Node* features = rule->find("features");
    if (!features) invalid("missing \"rule.features\" section");
    if (!features->is_sequence() || features->items.size() != 1)
      invalid("rule must begin with a single top level statement");

    // When present, att&ck and mbc must be lists.
    const yaml::Node* attack = meta->find("att&ck");
    if (attack && !attack->is_sequence()) invalid("ATT&CK mapping must be a list");
    const yaml::Node* mbc = meta->find("mbc");
    if (mbc && !mbc->is_sequence()) invalid("MBC mapping must be a list");

    // A subscope at the root would stand under no scope it could narrow, so it is rejected just
    // below.
    Node root = build_statements(features->items[0], scopes);
    if (const Statement* s = root.statement(); s && s->kind() == Statement::Kind::SUBSCOPE)
      invalid("top level statement may not be a subscope");

    // The meta mapping is copied into the rule, since the document is passed by const reference.
    return Rule(std::move(name), scopes, std::move(root), *meta, std::move(definition));
  } catch (const InvalidRule&) {
    throw;
  } catch (const ValueError& e) {
    invalid(e.what());
  }
}

// Writes the definition with the rule's current meta and name, so changes made through set_meta
// appear in the output.
std::string Rule::to_yaml() const { return format_rule_yaml(definition(), meta(), name); }

namespace {

// Visits a node, then its children, depth first; features are leaves.
void walk(const Node& node, const std::function<void(const Node&)>& visit) {
  visit(node);
  if (const Statement* s = node.statement())
    for (const Node& child : s->get_children()) walk(child, visit);
}

}  // namespace

// Lists the rule names this rule depends on through match features, each once and in first-seen
// order.
std::vector<std::string> Rule::get_dependencies(const NamespaceIndex& namespaces) const {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  auto add = [&](std::string_view name) {
    if (seen.insert(name).second) out.emplace_back(name);
  };
  walk(statement, [&](const Node& node) {
    const Feature* f = node.feature();
    if (!f || f->kind() != FeatureKind::MatchedRule) return;
    auto it = namespaces.find(f->text());
    // A match naming a namespace depends on every rule in it; any other match is taken as a rule
    // name.
    if (it != namespaces.end()) {
      for (const Rule* rule : it->second) add(rule->name);
    } else {
      add(f->text());
    }
  });
  return out;
}

// Replaces each subscope with a match on a new rule holding the subscope's logic, and answers
// those new rules.
std::vector<Rule> Rule::extract_subscope_rules() {
  std::vector<Rule> out;
  std::function<void(Statement&)> extract = [&](Statement& parent) {
    for (Node& child : parent.get_children()) {
      Statement* s = child.statement();
      // Only subscopes are lifted; other statements are searched further in the second loop below.
      if (!s || s->kind() != Statement::Kind::SUBSCOPE) continue;
      auto& sub = static_cast<Subscope&>(*s);
      Scope scope = sub.scope();
      Scopes scopes;
      // The new rule's scopes carry only the subscope's own scope, in its flavour; the other
      // flavour is written as null in the new meta.
      if (is_static_scope(scope))
        scopes.static_ = scope;
      else if (is_dynamic_scope(scope))
        scopes.dynamic = scope;
      else
        invalid(fmt::format("scope {} is not a valid subscope", scope_name(scope)));

      // The new name is the parent's name, a slash and 32 hex digits, so lifted rules of one
      // parent do not clash.
      std::string new_name = name + "/" + random_uuid_hex();
      yaml::Node scopes_meta = yaml::Node::mapping();
      scopes_meta.set("static", scopes.static_ ? yaml::Node::from_string(std::string(scope_name(*scopes.static_)))
                                               : yaml::Node::null());
      scopes_meta.set("dynamic", scopes.dynamic ? yaml::Node::from_string(std::string(scope_name(*scopes.dynamic)))
                                                : yaml::Node::null());
      yaml::Node new_meta = yaml::Node::mapping();
      new_meta.set("name", yaml::Node::from_string(new_name));
      new_meta.set("scopes", std::move(scopes_meta));
      // Marked lib, so the lifted rule is a library rule that is used through its match, and
      // linked back to its parent by name.
      new_meta.set("lib", yaml::Node::from_bool(true));
      new_meta.set("velk/subscope-rule", yaml::Node::from_bool(true));
      new_meta.set("velk/parent", yaml::Node::from_string(name));

      // The subscope's child is moved out, leaving the subscope empty just before it is replaced.
      Node logic = std::move(sub.child());
      out.emplace_back(new_name, scopes, std::move(logic), std::move(new_meta), std::string());
      // The replaced child is now a feature, so the second loop does not descend into it; the
      // lifted logic lives on in the new rule.
      parent.replace_child(&sub, Node(MatchedRule(new_name)));
    }
    // Runs after the replacements, so only children that are still statements of this rule are
    // searched.
    for (Node& child : parent.get_children())
      if (Statement* s = child.statement()) extract(*s);
  };
  // A lifted subscope whose logic is itself a subscope (process: [thread: [...]]) gives a
  // rule whose root is a subscope, which cannot be evaluated: wrap it in an and of one, so
  // that it is lifted like any other and the root becomes a match feature's parent.
  if (const Statement* root = statement.statement(); root && root->kind() == Statement::Kind::SUBSCOPE) {
    std::vector<Node> only;
    only.push_back(std::move(statement));
    statement = Node(std::make_unique<And>(std::move(only)));
  }
  // Extraction starts from the root statement; a root that is a feature has nothing to extract.
  if (Statement* root = statement.statement()) extract(*root);
  return out;
}

// All distinct features of the statement tree, in the depth-first order of their first appearance.
std::vector<Feature> Rule::extract_all_features() const {
  std::vector<Feature> out;
  std::unordered_set<Feature> seen;
  walk(statement, [&](const Node& node) {
    if (const Feature* f = node.feature())
      if (seen.insert(*f).second) out.push_back(*f);
  });
  return out;
}

// Exact match on the namespace; sub-namespaces below it do not count.
bool Rule::is_file_limitation_rule() const {
  auto ns = get_namespace();
  return ns && *ns == "internal/limitation/file";
}

bool Rule::is_subscope_rule() const { return subscope_rule_; }

// Both counters grow by one on each call; the result comes from the root node of the statement
// tree.
Result Rule::evaluate(const FeatureSet& features, bool short_circuit) const {
  static const perf::Counter TOTAL("evaluate.feature");
  static const perf::Counter RULES("evaluate.feature.rule");
  TOTAL.add();
  RULES.add();
  return statement.evaluate(features, short_circuit);
}

std::string Rule::str() const { return fmt::format("Rule(name={})", name); }
std::string Rule::repr() const { return fmt::format("Rule(scope={}, name={})", scopes.str(), name); }

std::string random_uuid_hex() {
  // Seeded once, on first use, with eight values from std::random_device.
  static std::mt19937_64 engine = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  uint8_t bytes[16];
  // Two 64-bit draws fill the 16 bytes.
  for (int i = 0; i < 16; i += 8) {
    uint64_t v = engine();
    std::memcpy(bytes + i, &v, 8);
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char HEX[] = "0123456789abcdef";
  // Each byte becomes two lowercase hex digits, high nibble first, with no dashes: 32 characters.
  std::string out(32, '0');
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = HEX[bytes[i] >> 4];
    out[2 * i + 1] = HEX[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace velk::rules
