// The result document: the one structured form of an analysis result. It holds the
// metadata of the run and, for every matched rule, the rule's metadata, its source text and
// every match with the whole tree of statements and features that satisfied it. The text
// reports work only from this document, -j prints it as JSON (render/json.h), and the
// program reads such a JSON file back as its input format "result".
//
// Building (from_velk) takes the metadata, the rules and the match results of a search;
// below every reference to a rule or namespace, a match tree holds the complete match trees
// of the rules it used, and the rules lifted from subscopes show up as subscope statements,
// never under their generated names. Reading back (to_velk) parses every rule source and
// rebuilds engine statements and results from the trees.
//
// JSON form. Keys are the member names below, written in declaration order; absent optional
// members are left out. Reading validates: every record refuses unknown keys (the error
// names the key and where it is), required members must be present, some members are also
// accepted under an alternative name, and the two kinds of analysis are told apart by their
// members. Frozen addresses and features inside use the forms of features/freeze/address.h
// and features/common.h.
//
// Text written by the writer is UTF-8 as is, with JSON escapes only for the quote, the
// backslash and control characters. Strings that are not valid UTF-8 (feature values taken
// from binaries may be anything) do not stop the writer: every byte that does not belong to
// a valid UTF-8 sequence is written as U+FFFD, the replacement character, so the output is
// always valid JSON; such a value does not read back byte for byte.
#pragma once

#include "velk/util/json_text.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "velk/engine.h"
#include "velk/exceptions.h"
#include "velk/features/common.h"
#include "velk/features/freeze/address.h"
#include "velk/rules/rule_metadata.h"
#include "velk/rules/rules.h"

namespace velk::render {

using FrozenAddress = freeze::Address;
using rules::AttackSpec;
using rules::MaecMetadata;
using rules::MBCSpec;
using rules::RuleMetadata;

// A JSON text that does not validate as a result document, or one whose contents cannot be
// turned back into results. The message says where: "invalid result document:
// meta.analysis.layout: unknown key \"calls\"".
class ResultDocumentError : public ValueError {
 public:
  using ValueError::ValueError;
};

// Match trees nest statements and, below rule references, the trees of other rules. Reading
// and converting walk them recursively, so deeper trees are refused; real trees nest a few
// tens of levels (statement depth times the length of a chain of rule references).
inline constexpr size_t MAX_MATCH_DEPTH = 1024;
// Below every reference to a rule a document holds the rule's tree at each location the
// reference names. Those trees are shared, so a document in memory is about as large as the
// match results; written out, every reference has its copy. A document read from a file
// (where the references are not checked against the rules) could claim an exponential
// number of nodes, and a long sandbox trace gives millions of real ones (a 1 GB DRAKVUF log
// whose every fifth call matches gives some 3 million): one build makes at most
// MAX_DOCUMENT_MATCH_NODES nodes (about 200 bytes each, so at most some 3 GB, next to match
// results of about the same size) and its written form holds at most
// MAX_DOCUMENT_EXPANDED_NODES (written JSON takes some 100 to 200 bytes a node).
inline constexpr size_t MAX_DOCUMENT_MATCH_NODES = size_t{1} << 24;
inline constexpr size_t MAX_DOCUMENT_EXPANDED_NODES = size_t{1} << 26;

// Takes written text piece by piece.
using TextSink = std::function<void(std::string_view)>;
inline constexpr size_t JSON_PIECE_SIZE = size_t{1} << 20;

// ---------------------------------------------------------------------------------------
// Metadata

struct Sample {
  std::string md5;
  std::string sha1;
  std::string sha256;
  std::string path;  // absolute, "/" as separator
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Local date and time without zone. Text: YYYY-MM-DDTHH:MM:SS, then "." and six digits of
// microseconds unless they are zero.
struct Timestamp {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;

  static Timestamp now();
  std::string str() const;
  // The form above; also a fraction of one to six digits. Nothing for any other text or
  // a date or time that does not exist.
  static std::optional<Timestamp> parse(std::string_view text);
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

enum class Flavor : uint8_t { STATIC, DYNAMIC };
std::string_view flavor_name(Flavor flavor);  // "static", "dynamic"

struct BasicBlockLayout {
  FrozenAddress address;
  friend bool operator==(const BasicBlockLayout&, const BasicBlockLayout&) = default;
};
struct FunctionLayout {
  FrozenAddress address;
  std::vector<BasicBlockLayout> matched_basic_blocks;
  friend bool operator==(const FunctionLayout&, const FunctionLayout&) = default;
};
struct StaticLayout {
  std::vector<FunctionLayout> functions;
  friend bool operator==(const StaticLayout&, const StaticLayout&) = default;
};

struct CallLayout {
  FrozenAddress address;
  std::string name;  // the call as text: API name, arguments, return value
  friend bool operator==(const CallLayout&, const CallLayout&) = default;
};
struct ThreadLayout {
  FrozenAddress address;
  std::vector<CallLayout> matched_calls;
  friend bool operator==(const ThreadLayout&, const ThreadLayout&) = default;
};
struct ProcessLayout {
  FrozenAddress address;
  std::string name;
  std::vector<ThreadLayout> matched_threads;
  friend bool operator==(const ProcessLayout&, const ProcessLayout&) = default;
};
struct DynamicLayout {
  std::vector<ProcessLayout> processes;
  friend bool operator==(const DynamicLayout&, const DynamicLayout&) = default;
};

struct LibraryFunction {
  FrozenAddress address;
  std::string name;
  friend bool operator==(const LibraryFunction&, const LibraryFunction&) = default;
};

struct FunctionFeatureCount {
  FrozenAddress address;
  uint64_t count = 0;
  friend bool operator==(const FunctionFeatureCount&, const FunctionFeatureCount&) = default;
};
struct StaticFeatureCounts {
  uint64_t file = 0;  // distinct features at file scope
  std::vector<FunctionFeatureCount> functions;
  friend bool operator==(const StaticFeatureCounts&, const StaticFeatureCounts&) = default;
};

struct ProcessFeatureCount {
  FrozenAddress address;
  uint64_t count = 0;
  friend bool operator==(const ProcessFeatureCount&, const ProcessFeatureCount&) = default;
};
struct DynamicFeatureCounts {
  uint64_t file = 0;
  std::vector<ProcessFeatureCount> processes;
  friend bool operator==(const DynamicFeatureCounts&, const DynamicFeatureCounts&) = default;
};

struct StaticAnalysis {
  std::string format;
  std::string arch;
  std::string os;
  std::string extractor;           // the extractor's class name
  std::vector<std::string> rules;  // absolute rule paths, "/" as separator
  FrozenAddress base_address;
  StaticLayout layout;
  StaticFeatureCounts feature_counts;
  std::vector<LibraryFunction> library_functions;
  friend bool operator==(const StaticAnalysis&, const StaticAnalysis&) = default;
};

struct DynamicAnalysis {
  std::string format;
  std::string arch;
  std::string os;
  std::string extractor;
  std::vector<std::string> rules;
  DynamicLayout layout;
  DynamicFeatureCounts feature_counts;
  friend bool operator==(const DynamicAnalysis&, const DynamicAnalysis&) = default;
};

// The metadata of a run. A static run has flavor STATIC and a StaticAnalysis, a dynamic one
// DYNAMIC and a DynamicAnalysis; a document whose flavor does not fit its analysis is
// refused when read, so readers may rely on either.
struct Metadata {
  Timestamp timestamp;
  std::string version;
  // Without the program name. Absent: left out when written; read from null or, so that
  // what is written reads back, from a missing member.
  std::optional<std::vector<std::string>> argv;
  Sample sample;
  Flavor flavor = Flavor::STATIC;
  std::variant<StaticAnalysis, DynamicAnalysis> analysis;

  bool is_static() const noexcept { return flavor == Flavor::STATIC; }
  bool is_dynamic() const noexcept { return flavor == Flavor::DYNAMIC; }
  // The analysis of that kind (nullptr when it is the other kind).
  const StaticAnalysis* static_analysis() const noexcept { return std::get_if<StaticAnalysis>(&analysis); }
  const DynamicAnalysis* dynamic_analysis() const noexcept { return std::get_if<DynamicAnalysis>(&analysis); }
  StaticAnalysis* static_analysis() noexcept { return std::get_if<StaticAnalysis>(&analysis); }
  DynamicAnalysis* dynamic_analysis() noexcept { return std::get_if<DynamicAnalysis>(&analysis); }

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// Records of one flavor, flavor set to match.
Metadata StaticMetadata(Timestamp timestamp, std::string version, std::optional<std::vector<std::string>> argv,
                        Sample sample, StaticAnalysis analysis);
Metadata DynamicMetadata(Timestamp timestamp, std::string version, std::optional<std::vector<std::string>> argv,
                         Sample sample, DynamicAnalysis analysis);

// ---------------------------------------------------------------------------------------
// Statements and match trees

// and, or, not, optional (reading accepts any type text; converting back knows these four).
struct CompoundStatement {
  std::string type;
  std::optional<std::string> description;
  friend bool operator==(const CompoundStatement&, const CompoundStatement&) = default;
};
// At least `count` children.
struct SomeStatement {
  std::optional<std::string> description;
  uint64_t count = 0;
  friend bool operator==(const SomeStatement&, const SomeStatement&) = default;
};
// A counted feature; `max` of a range without upper bound is Range::NO_MAX (2^63).
struct RangeStatement {
  std::optional<std::string> description;
  uint64_t min = 0;
  uint64_t max = Range::NO_MAX;
  Feature child;
  friend bool operator==(const RangeStatement& a, const RangeStatement& b) {
    return a.description == b.description && a.min == b.min && a.max == b.max && a.child == b.child &&
           a.child.description() == b.child.description();
  }
};
struct SubscopeStatement {
  std::optional<std::string> description;
  rules::Scope scope = rules::Scope::FILE;
  friend bool operator==(const SubscopeStatement&, const SubscopeStatement&) = default;
};
using StatementRecord = std::variant<CompoundStatement, SomeStatement, RangeStatement, SubscopeStatement>;
// "and", "some", "range", "subscope", ...
std::string_view statement_type(const StatementRecord& statement);

struct StatementNode {
  StatementRecord statement;
  friend bool operator==(const StatementNode&, const StatementNode&) = default;
};
struct FeatureNode {
  Feature feature;
  friend bool operator==(const FeatureNode& a, const FeatureNode& b) {
    return a.feature == b.feature && a.feature.description() == b.feature.description();
  }
};
using NodeRecord = std::variant<StatementNode, FeatureNode>;

class RuleIndex;
struct Match;

// The children of a match node, in order. Below a rule reference a tree holds the match trees
// of the rules it used, and one rule's match at one location may be used by thousands of
// references (a thread rule over the calls of a long trace, every call rule it names). Those
// trees are held once and shared; the document reads, compares and writes as if every
// reference had its own copy. The children a node owns come first, the shared ones after
// them, which is the order a reference's node has: its own children (none), then the trees
// it refers to.
class MatchChildren {
 public:
  using Shared = std::shared_ptr<const Match>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Match;
    using difference_type = std::ptrdiff_t;
    using pointer = const Match*;
    using reference = const Match&;

    const_iterator() = default;
    const_iterator(const MatchChildren* list, size_t index) : list_(list), index_(index) {}
    reference operator*() const { return (*list_)[index_]; }
    pointer operator->() const { return &(*list_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++index_;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }

   private:
    const MatchChildren* list_ = nullptr;
    size_t index_ = 0;
  };

  MatchChildren() = default;
  MatchChildren(std::vector<Match> owned);  // NOLINT: a list of owned children converts
  MatchChildren(std::initializer_list<Match> owned);

  // Defined below Match: a vector's size needs its element type complete.
  size_t size() const noexcept;
  bool empty() const noexcept;
  const Match& operator[](size_t i) const;
  // Changing a shared tree through one reference copies it first, so no other reference
  // sees the change.
  Match& operator[](size_t i);
  const Match& at(size_t i) const;
  Match& at(size_t i);
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

  // The shared tree of child i, or nullptr when the node owns it.
  const Shared* shared(size_t i) const noexcept;

  void reserve(size_t n);
  void push_back(Match child);
  void push_back(Shared child);
  void clear() noexcept;

  friend bool operator==(const MatchChildren& a, const MatchChildren& b);

 private:
  std::vector<Match> owned_;
  std::vector<Shared> shared_;
};

// One node of a match tree.
struct Match {
  using Captures = std::vector<std::pair<std::string, std::vector<FrozenAddress>>>;

  bool success = false;
  NodeRecord node;
  MatchChildren children;
  std::vector<FrozenAddress> locations;
  Captures captures;  // captured string -> locations, for substring and regex features

  // The tree of one result (see the file comment). `matches` are the results the
  // result belongs to: rule references are expanded from them. Throws RuntimeError when a
  // referenced rule has no match at a location of the reference, for a cycle of references,
  // a tree deeper than MAX_MATCH_DEPTH, more than MAX_DOCUMENT_MATCH_NODES nodes built or
  // MAX_DOCUMENT_EXPANDED_NODES written.
  static Match from_velk(const RuleIndex& rules, const MatchResults& matches, const Result& result);
  // The engine result of the tree, with new engine statements built from the records
  // (node_to_velk); the children written below a rule reference are not carried over, since
  // building a document expands references again. The root statement is appended to
  // `statements`, which must outlive the result. Substring and regex features carry their
  // captures. Throws ResultDocumentError (see node_to_velk).
  Result to_velk(std::vector<Node>& statements) const;

  friend bool operator==(const Match&, const Match&) = default;
};

inline size_t MatchChildren::size() const noexcept { return owned_.size() + shared_.size(); }
inline bool MatchChildren::empty() const noexcept { return owned_.empty() && shared_.empty(); }
inline const MatchChildren::Shared* MatchChildren::shared(size_t i) const noexcept {
  return i < owned_.size() ? nullptr : &shared_[i - owned_.size()];
}

inline MatchChildren::MatchChildren(std::vector<Match> owned) : owned_(std::move(owned)) {}
inline MatchChildren::MatchChildren(std::initializer_list<Match> owned) : owned_(owned) {}

inline const Match& MatchChildren::operator[](size_t i) const {
  return i < owned_.size() ? owned_[i] : *shared_[i - owned_.size()];
}

inline Match& MatchChildren::operator[](size_t i) {
  if (i < owned_.size()) return owned_[i];
  Shared& tree = shared_[i - owned_.size()];
  if (tree.use_count() != 1) tree = std::make_shared<Match>(*tree);
  // Every shared tree is made as a Match, never as a const one.
  return const_cast<Match&>(*tree);
}

inline const Match& MatchChildren::at(size_t i) const {
  if (i >= size()) throw std::out_of_range("match child index out of range");
  return (*this)[i];
}

inline Match& MatchChildren::at(size_t i) {
  if (i >= size()) throw std::out_of_range("match child index out of range");
  return (*this)[i];
}

inline void MatchChildren::reserve(size_t n) { owned_.reserve(n); }

inline void MatchChildren::push_back(Match child) {
  if (shared_.empty())
    owned_.push_back(std::move(child));
  else
    shared_.push_back(std::make_shared<Match>(std::move(child)));
}

inline void MatchChildren::push_back(Shared child) { shared_.push_back(std::move(child)); }

inline void MatchChildren::clear() noexcept {
  owned_.clear();
  shared_.clear();
}

inline bool operator==(const MatchChildren& a, const MatchChildren& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const MatchChildren::Shared* x = a.shared(i);
    const MatchChildren::Shared* y = b.shared(i);
    if (x && y && *x == *y) continue;
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

// The engine statement or feature of a record, with the given converted children (the first
// child for not and subscope; none for range and features). Throws ResultDocumentError for
// a compound type other than and, or, not and optional, and for a missing child.
Node node_to_velk(const NodeRecord& node, std::vector<Node> children);
// The record of an engine statement or feature (of a node, or of the node a result evaluated).
StatementRecord statement_from_velk(const Statement& statement);
NodeRecord node_from_velk(const Node& node);
NodeRecord node_from_velk(const Result& result);

// ---------------------------------------------------------------------------------------
// Rules and the document

struct RuleMatches {
  RuleMetadata meta;
  std::string source;  // the rule's YAML text as read
  std::vector<std::pair<FrozenAddress, Match>> matches;
  friend bool operator==(const RuleMatches&, const RuleMatches&) = default;
};

// What building a document needs of a rule set: the rules by name and the namespace index
// (every namespace, parents included, with its rules in the set's order). Holds pointers to
// the rules, which must outlive it.
class RuleIndex {
 public:
  RuleIndex() = default;
  // The rules in the set's order (generated subscope rules included).
  explicit RuleIndex(std::span<const rules::Rule* const> rules);
  explicit RuleIndex(const std::vector<rules::Rule>& rules);

  const rules::Rule* find(std::string_view name) const;
  // The rules of a namespace or of its sub-namespaces, or nullptr when it is none.
  const std::vector<const rules::Rule*>* namespace_rules(std::string_view ns) const;
  size_t size() const noexcept { return order_.size(); }
  const std::vector<const rules::Rule*>& rules() const noexcept { return order_; }

 private:
  void add(const rules::Rule* rule);
  std::vector<const rules::Rule*> order_;
  std::unordered_map<std::string_view, const rules::Rule*> by_name_;
  rules::NamespaceIndex namespaces_;
};

// Engine objects rebuilt from a document: the metadata and match results, and the objects
// the results point at. The results refer to `statements` (and are valid while this record
// lives; moving it keeps them valid).
struct RebuiltResults {
  Metadata meta;
  MatchResults matches;
  // The rules parsed from the document's rule sources, in document order.
  std::vector<rules::Rule> rules;
  // The statements of the rebuilt results.
  std::vector<Node> statements;
};

struct ResultDocument {
  Metadata meta;
  // Rule name -> matches, in the order of the match results it was built from.
  std::vector<std::pair<std::string, RuleMatches>> rules;

  // The document of a search. Rules lifted from subscopes are left out; every other rule
  // named in `matches` must be in `rules` (RuntimeError otherwise).
  static ResultDocument from_velk(const Metadata& meta, const RuleIndex& rules, const MatchResults& matches);
  // Parses every rule source (ResultDocumentError naming the rule when one does not parse)
  // and rebuilds the match results.
  RebuiltResults to_velk() const;

  // The entry of a rule, or nullptr.
  const RuleMatches* find(std::string_view name) const;

  // Compact JSON (see the file comment); starts with {"meta":.
  std::string to_json() const;
  void append_json(std::string& out) const;
  // The same text handed to `out` in pieces of about JSON_PIECE_SIZE bytes.
  void write_json(const TextSink& out) const;
  // Validates and reads a JSON text or value. Throws ResultDocumentError, which for text
  // that is not JSON carries the parser's message.
  static ResultDocument from_json(std::string_view text);
  static ResultDocument from_json_value(const nlohmann::ordered_json& value);
  // Reads a plain or gzip-compressed JSON file. A file that cannot be read is an IOError.
  static ResultDocument from_file(const std::filesystem::path& path);

  friend bool operator==(const ResultDocument&, const ResultDocument&) = default;
};

// The JSON text of ResultDocument::from_velk(meta, rules, matches), handed to `out` in pieces,
// written straight from the match results: the document is never built, and a tree that
// references share is written out again at each of them. Throws what from_velk throws,
// before any text goes out.
void write_json_document(const Metadata& meta, const RuleIndex& rules, const MatchResults& matches,
                         const TextSink& out);

// A document given as input: read (from_file), rebuilt (to_velk) and checked against the
// rules of this run, which the reports take the rule metadata and sources from. A rule the
// document names that is not among them is a ResultDocumentError.
RebuiltResults read_result_document(const std::filesystem::path& path, const RuleIndex& rules);
// The same for a document already read; `name` stands for it in messages.
RebuiltResults read_result_document(const ResultDocument& document, std::string_view name, const RuleIndex& rules);

// Compact JSON of the smaller records (tests, renderers).
std::string to_json(const Metadata& meta);
std::string to_json(const RuleMetadata& meta);
std::string to_json(const Match& match);
// Readers of the smaller records, validated like a document's parts; `where` starts the
// location in error messages.
Metadata metadata_from_json(const nlohmann::ordered_json& value, std::string_view where = "meta");
RuleMetadata rule_metadata_from_json(const nlohmann::ordered_json& value, std::string_view where = "meta");
Match match_from_json(const nlohmann::ordered_json& value, std::string_view where = "match");

// Appends s as a JSON string literal (see util/json_text.h).
using util::append_json_string;

}  // namespace velk::render
