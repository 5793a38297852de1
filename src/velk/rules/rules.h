// Rules: the YAML rule format and its front end. A rule file is read into plain YAML data
// (rules/yaml.h), validated, and turned into a Rule: a name, the scopes it applies to, the
// meta mapping as read, and the tree of statements and features (engine.h) that says when
// an input has the capability. Rule sets (dependency order, the feature index) build on
// this; the matcher knows nothing of YAML.
//
// Every problem with a rule's text is an InvalidRule whose message tells what is wrong, in
// the words listed with each check below. from_yaml_file adds the path (InvalidRuleWithPath).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velk/engine.h"
#include "velk/exceptions.h"
#include "velk/features/common.h"
#include "velk/rules/yaml.h"

namespace velk::com {
enum class ComType;
}

namespace velk::rules {

// ---------------------------------------------------------------------------------------
// Errors

// "invalid rule: " + msg.
class InvalidRule : public ValueError {
 public:
  explicit InvalidRule(std::string msg);
  const std::string& msg() const noexcept { return msg_; }

 protected:
  InvalidRule(std::string msg, std::string what);

 private:
  std::string msg_;
};

// "invalid rule: " + path + ": " + msg.
class InvalidRuleWithPath : public InvalidRule {
 public:
  InvalidRuleWithPath(std::string path, std::string msg);
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
};

// "invalid rule set: " + msg.
class InvalidRuleSet : public ValueError {
 public:
  explicit InvalidRuleSet(std::string msg);
  const std::string& msg() const noexcept { return msg_; }

 private:
  std::string msg_;
};

// ---------------------------------------------------------------------------------------
// Scopes

// The scopes a rule applies to; each prints as its rule-file text.
enum class Scope : uint8_t { FILE, PROCESS, THREAD, CALL, FUNCTION, BASIC_BLOCK, INSTRUCTION, GLOBAL };
inline constexpr size_t SCOPE_COUNT = 8;

// "file", "process", "thread", "call", "function", "basic block", "instruction", "global".
std::string_view scope_name(Scope scope);
// The scope with that rule-file text, if any.
std::optional<Scope> scope_from_name(std::string_view name);

inline constexpr std::array<Scope, 5> STATIC_SCOPES = {Scope::FILE, Scope::GLOBAL, Scope::FUNCTION,
                                                       Scope::BASIC_BLOCK, Scope::INSTRUCTION};
inline constexpr std::array<Scope, 5> DYNAMIC_SCOPES = {Scope::FILE, Scope::GLOBAL, Scope::PROCESS, Scope::THREAD,
                                                        Scope::CALL};
bool is_static_scope(Scope scope);
bool is_dynamic_scope(Scope scope);

// The static and the dynamic scope of a rule; either may be absent, not both in a rule.
struct Scopes {
  std::optional<Scope> static_;
  std::optional<Scope> dynamic;

  // Whether the scope is the static or the dynamic scope.
  bool contains(Scope scope) const noexcept { return static_ == scope || dynamic == scope; }

  // "static-scope: function, dynamic-scope: process", or only the part that is present.
  // Throws InvalidRule "invalid rules class. at least one scope must be specified" when
  // neither is.
  std::string str() const;

  // Reads the "scopes" mapping of a rule's meta. "unsupported" or an empty value means no
  // scope of that flavour. Errors: "static scope must be provided", "dynamic scope must be
  // provided", "scope flavors can be either static or dynamic", "invalid scopes value. At
  // least one scope must be specified", VALUE " is not a valid static scope", VALUE " is
  // not a valid dynamic scope".
  static Scopes from_dict(const yaml::Node& scopes);

  friend bool operator==(const Scopes&, const Scopes&) = default;
};

// ---------------------------------------------------------------------------------------
// Meta keys and features per scope

// Meta keys with a meaning to the program, in the order the writer puts them.
inline constexpr std::array<std::string_view, 15> META_KEYS = {
    "name",    "namespace",   "maec/analysis-conclusion", "maec/analysis-conclusion-ov", "maec/malware-family",
    "maec/malware-category", "maec/malware-category-ov", "authors", "description", "lib", "scopes", "att&ck",
    "mbc",     "references",  "examples"};
// Keys the loader sets and the writer leaves out.
inline constexpr std::array<std::string_view, 2> HIDDEN_META_KEYS = {"velk/nursery", "velk/path"};

// The separator of an inline description: "number: 0x10 = size of header".
inline constexpr std::string_view DESCRIPTION_SEPARATOR = " = ";

// The features a rule of one scope may name: feature kinds, and for characteristics the
// names one by one.
struct SupportedFeatures {
  uint32_t kinds = 0;  // bit (1 << FeatureKind)
  std::span<const std::string_view> characteristics;

  bool supports(const Feature& feature) const noexcept;
};
// Indexed by Scope.
extern const std::array<SupportedFeatures, SCOPE_COUNT> SUPPORTED_FEATURES;

// ---------------------------------------------------------------------------------------
// Rule

// Which rule names a "match" feature can stand for: every namespace (parents included)
// with the rules in it.
struct NamespaceHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
class Rule;
using NamespaceIndex = std::unordered_map<std::string, std::vector<const Rule*>, NamespaceHash, std::equal_to<>>;

// Rules larger than this are refused before parsing: real rule files are a few kilobytes,
// and a damaged or hostile file should cost neither seconds of parsing nor gigabytes of
// YAML nodes.
inline constexpr size_t MAX_RULE_TEXT_SIZE = 8 * 1024 * 1024;
// Statement nesting beyond this depth is refused: evaluation, printing and destruction
// recurse over the tree. The YAML reader's own depth cap normally stops deeper files first.
inline constexpr size_t MAX_STATEMENT_DEPTH = 256;

// Builds rules' meta mappings on demand. The rule cache keeps its record for this, so that a
// load builds the trees of only the rules whose meta is read (in a run, the matched ones).
class MetaSource {
 public:
  virtual ~MetaSource() = default;
  // The meta mapping stored at `position` (what the source handed to the rule).
  virtual yaml::Node build_meta(size_t position) const = 0;
};

// A meta mapping not built yet, with what a rule needs of it before (and without) the tree.
struct LazyMeta {
  std::shared_ptr<const MetaSource> source;
  size_t position = 0;
  // Meta "namespace" when it is text, and the rule's text: in memory that `source` keeps
  // alive.
  std::optional<std::string_view> namespace_;
  bool subscope_rule = false;  // meta "velk/subscope-rule" is true
  std::string_view definition;
};

class Rule {
 public:
  std::string name;
  Scopes scopes;
  // The root of the logic. Its statements stay at their addresses when the rule moves
  // (see engine.h), so results of an evaluation may be kept while the rule lives.
  Node statement;

  Rule(std::string name, Scopes scopes, Node statement, yaml::Node meta, std::string definition = {});
  // A rule whose meta mapping is built from `meta.source` when first read.
  Rule(std::string name, Scopes scopes, Node statement, LazyMeta meta);
  Rule(Rule&&) noexcept = default;
  Rule& operator=(Rule&&) noexcept = default;
  Rule(const Rule&) = delete;
  Rule& operator=(const Rule&) = delete;
  // A deep copy; the copy's statements are new objects.
  Rule clone() const;

  // The meta mapping as read (key order kept), plus the keys set by the loader and by
  // subscope extraction. Built on first use for a rule loaded from the cache; not safe to
  // call for the first time from several threads at once.
  const yaml::Node& meta() const;
  // The rule file's text as read; empty for generated rules.
  std::string_view definition() const { return source_ ? source_definition_ : std::string_view(definition_); }

  // Sets a meta key (Node::set) and keeps the namespace and subscope flag in step.
  void set_meta(std::string_view key, yaml::Node value);

  // Reads YAML text and builds the rule (from_dict). Throws InvalidRule, also for text that
  // is not YAML or not UTF-8, or longer than MAX_RULE_TEXT_SIZE.
  static Rule from_yaml(std::string_view text);
  // Reads the file, decodes it as UTF-8, builds the rule and validates its metadata for the
  // result document ("authors" is required there). Rule errors, metadata errors and YAML
  // errors become InvalidRuleWithPath; a file that cannot be read is an IOError.
  static Rule from_yaml_file(const std::filesystem::path& path);
  // Validates the document and builds the rule; `definition` is kept as the rule's text.
  static Rule from_dict(const yaml::Node& document, std::string definition);

  // The rule formatted as YAML, keeping the comments, order and quoting of `definition`.
  // Not available in this build: throws RuntimeError.
  std::string to_yaml() const;

  // The names of the rules this rule names with "match" features: a namespace of the index
  // stands for all its rules (a name that is both a namespace and a rule counts as the
  // namespace), any other value for the rule of that name. Each name once, in order of
  // first appearance.
  std::vector<std::string> get_dependencies(const NamespaceIndex& namespaces) const;

  // Lifts every subscope of the tree into a library rule of its own, named after this rule
  // with a random suffix, and puts a "match" feature for it in the subscope's place.
  // Subscopes nested in a lifted subscope stay in the new rule. A root that is itself a
  // subscope (only in a rule lifted from a subscope directly inside another) is first
  // wrapped in an and of one child. Answers the new rules.
  std::vector<Rule> extract_subscope_rules();

  // Every feature of the tree (the root itself when it is a feature), each once (by
  // equality), in tree order.
  std::vector<Feature> extract_all_features() const;

  // Meta "namespace" is exactly "internal/limitation/file".
  bool is_file_limitation_rule() const;
  // Meta "velk/subscope-rule" is present and true.
  bool is_subscope_rule() const;

  // Evaluates the root; adds to the counters "evaluate.feature" and "evaluate.feature.rule".
  Result evaluate(const FeatureSet& features, bool short_circuit = true) const;

  // The value of a meta key, or nullptr.
  const yaml::Node* get_meta(std::string_view key) const { return meta().find(key); }
  // Meta "namespace" when it is text.
  std::optional<std::string_view> get_namespace() const {
    if (namespace_) return *namespace_;
    if (has_source_namespace_) return source_namespace_;
    return std::nullopt;
  }

  // "Rule(name=NAME)".
  std::string str() const;
  // "Rule(scope=SCOPES, name=NAME)".
  std::string repr() const;

 private:
  // Reads namespace_ and subscope_rule_ from the built tree.
  void refresh_meta_facts();

  mutable std::optional<yaml::Node> meta_;  // absent until built from source_
  std::shared_ptr<const MetaSource> source_;  // set for a rule loaded lazily
  size_t meta_position_ = 0;
  std::string definition_;                // the text when source_ is not set
  std::string_view source_definition_;    // the text in source_ when it is
  std::optional<std::string> namespace_;             // when read from the built tree
  // Else, for a rule loaded lazily: in source_.
  std::string_view source_namespace_;
  bool has_source_namespace_ = false;
  bool subscope_rule_ = false;
};

// ---------------------------------------------------------------------------------------
// Parsing helpers (used by Rule::from_dict; public for tests)

// A feature value as written in a rule after parse_description: text, an integer or
// floating-point number (NumberValue), a byte string (bytes), or another YAML scalar taken
// unchanged (null, boolean).
struct RuleValue {
  enum class Type : uint8_t { TEXT, NUMBER, BYTES, OTHER };
  Type type = Type::OTHER;
  std::string text;    // TEXT: the text; BYTES: the raw bytes; OTHER: the scalar as written
  NumberValue number;  // NUMBER
  const yaml::Node* node = nullptr;  // the YAML value it came from
};

// "0x..." as hexadecimal (prefix lower case), anything else as decimal with optional sign
// and Python-style underscores; surrounding whitespace ignored. Nothing when the text is
// not an integer or lies outside -2^63 .. 2^64-1.
std::optional<NumberValue> parse_int(std::string_view text);

// "(MIN, MAX)" with either side empty, or "(MIN)". Absent sides are nullopt. Errors:
// "invalid range: " TEXT, "range min less than zero", "range max less than zero",
// "range max less than min".
std::pair<std::optional<uint64_t>, std::optional<uint64_t>> parse_range(std::string_view text);

// Hexadecimal byte pairs, blanks ignored, at most 256 bytes. Errors: "unexpected bytes
// value: must be a valid hex sequence: \"TEXT\"", "unexpected bytes value: byte sequences
// must be no larger than 256 bytes".
std::string parse_bytes(std::string_view text);

// Splits an inline description off a value and parses bytes and number values (see the
// rule format). `description` is the node's "description" key, if any.
std::pair<RuleValue, std::optional<std::string>> parse_description(const yaml::Node& value, std::string_view key,
                                                                  std::optional<std::string> description);

// The feature kind a rule key names ("api", "string", "basic blocks", "function-name", ...),
// or nothing. "string" answers String (built with StringFactory, so it may give a Regex).
std::optional<FeatureKind> parse_feature(std::string_view key);

// Finds the element of a statement's child list that is a mapping with the single key
// "description", removes it and answers its value (nothing when there is none). Error:
// "statements can only have one description".
std::optional<std::string> pop_statement_description_entry(yaml::Node& list);

// kernel32.CreateFileA -> CreateFileA; ws2_32.#1 and names with several dots or "::" stay.
std::string_view trim_dll_part(std::string_view api);

// Builds a statement or feature from one node of the "features" tree, validating features
// against the scopes in effect.
Node build_statements(const yaml::Node& node, const Scopes& scopes);

// An Or of the GUID texts and their 16 in-memory bytes registered under the COM name.
// Error: "'NAME' doesn't exist in COM TYPE database" (also logged).
Node translate_com_feature(std::string_view name, com::ComType com_type);

// Error "feature F not supported for scopes S" unless one of the scopes supports it.
void ensure_feature_valid_for_scopes(const Scopes& scopes, const Feature& feature);

// The 32 lower-case hexadecimal digits of a new random version-4 UUID.
std::string random_uuid_hex();

std::string to_string(Scope scope);
std::string to_string(const Scopes& scopes);

}  // namespace velk::rules

template <>
struct fmt::formatter<velk::rules::Scope> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(velk::rules::Scope s, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(velk::rules::scope_name(s), ctx);
  }
};
