// The matching engine: the statements that form a rule's logic (and, or, not, "at least N
// of", counted features, subscopes), their evaluation against one feature set into a tree
// of Result records, and the plain matcher `match`, which evaluates a list of rules in
// dependency order and turns each match into MatchedRule features for the rules after it.
//
// A rule's logic is a tree of Nodes; a Node is either a Feature (a leaf, held by value) or a
// Statement (held by unique_ptr). Statements have identity semantics: two statements are
// equal only when they are the same object. A Result points at the statement it evaluated
// by raw pointer, so statements must stay where they are while results of them are used:
// they are allocated once and never relocated, which means moving a Node, a Statement's
// children or a whole Rule keeps every statement at its address. Replacing or destroying a
// node (replace_child, the rule's destruction) ends the life of its statements.
//
// Statements are heap objects (std::make_unique), or live in a StatementArena together with
// their child lists: the rule cache builds the statements of a whole rule set in one arena,
// which spares two allocations and two releases per statement. The arena, which must outlive
// every Node that holds one of its statements, ends them all at once: a Node that goes away
// leaves its arena statement as it is. Arena statements are not changed once built
// (replace_child refuses them; their children are never assigned), so nothing they hold
// needs ending but their descriptions.
//
// Not thread-safe: evaluation adds to the process-wide performance counters.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
#include "velk/features/common.h"

namespace velk {

namespace rules {
class Rule;
enum class Scope : uint8_t;
}  // namespace rules

class Statement;

// Owns a statement: deletes a heap statement; an arena statement is ended by its arena.
struct StatementDeleter {
  void operator()(Statement* statement) const noexcept;
};
using StatementPtr = std::unique_ptr<Statement, StatementDeleter>;

// Memory for statements and their child lists, released all at once when the arena is
// destroyed (after every statement in it). Allocation moves a pointer through blocks that
// grow geometrically; nothing is released before the end. Not thread-safe.
class StatementArena {
 public:
  StatementArena() = default;
  // Ends the statements that hold memory of their own and keeps the blocks for the next
  // arena of the process (up to a few megabytes).
  ~StatementArena();
  StatementArena(const StatementArena&) = delete;
  StatementArena& operator=(const StatementArena&) = delete;

  // Uninitialised memory for `n` objects of T, aligned for T.
  template <typename T>
  T* allocate(size_t n = 1) {
    return static_cast<T*>(allocate_bytes(sizeof(T) * n, alignof(T)));
  }
  // A statement constructed in the arena with one of its InArena constructors (children
  // constructed in allocate<Node>() memory). Wrap it with Node::adopt.
  template <typename T, typename... Args>
  T* make(Args&&... args);

 private:
  void* allocate_bytes(size_t size, size_t align);

  struct Block {
    std::unique_ptr<std::byte[]> data;
    size_t size = 0;
  };
  std::vector<Block> blocks_;
  std::vector<Statement*> to_end_;  // statements with a description: ended with the arena
  std::byte* next_ = nullptr;
  size_t left_ = 0;
};

// One node of a rule's logic: a feature or a statement. Move-only (clone() copies deeply).
class Node {
 public:
  Node() = default;  // an empty node; only valid as a moved-from or placeholder value
  Node(Feature feature) : value_(std::move(feature)) {}                  // NOLINT
  Node(std::unique_ptr<Statement> statement) : value_(StatementPtr(statement.release())) {}  // NOLINT
  // Takes ownership of a statement constructed in an arena with an InArena constructor.
  static Node adopt(Statement* arena_statement) noexcept {
    Node n;
    n.value_ = StatementPtr(arena_statement);
    return n;
  }
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  bool empty() const noexcept { return std::holds_alternative<std::monostate>(value_); }
  bool is_feature() const noexcept { return std::holds_alternative<Feature>(value_); }
  bool is_statement() const noexcept { return std::holds_alternative<StatementPtr>(value_); }
  // nullptr when the node is not of that sort.
  const Feature* feature() const noexcept { return std::get_if<Feature>(&value_); }
  Feature* feature() noexcept { return std::get_if<Feature>(&value_); }
  const Statement* statement() const noexcept;
  Statement* statement() noexcept;

  // Evaluates the feature or the statement (see Statement::evaluate).
  Result evaluate(const FeatureSet& features, bool short_circuit = true) const;
  // The text form of the feature or statement.
  std::string str() const;
  // A deep copy: new statements (with new identities), equal features.
  Node clone() const;

 private:
  std::variant<std::monostate, Feature, StatementPtr> value_;
};

// Marks the constructors that build a statement in an arena (StatementArena::make): its
// children are Nodes constructed in the arena's memory, exactly one for Not, Range (a
// feature) and Subscope.
struct InArena {
  std::span<Node> children;
};

// The base of all statement kinds. Children are kept in one list for every kind: the
// single child of Not, Range and Subscope is its first and only element.
class Statement {
 public:
  enum class Kind : uint8_t { AND, OR, NOT, SOME, RANGE, SUBSCOPE };

  virtual ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Kind kind() const noexcept { return kind_; }
  // The kind's class name: "And", "Or", "Not", "Some", "Range", "Subscope".
  std::string_view name() const noexcept;
  // From the rule; absent when none was written.
  const std::optional<std::string>& description() const noexcept { return description_; }
  void set_description(std::optional<std::string> description) { description_ = std::move(description); }

  // Evaluates the statement against the feature set. The Result's statement is this node,
  // its children the child results in evaluation order (with short-circuiting: only those
  // evaluated before the answer was known), its locations empty except for Range.
  // Throws ValueError for a Subscope, which is lifted into a rule of its own before matching.
  virtual Result evaluate(const FeatureSet& features, bool short_circuit = true) const = 0;

  // The text form: "and(api(A),number(0x10) = why)", "range(mnemonic(xor), min=2, max=infinity)".
  virtual std::string str() const;

  // The children in order: the one child of Not, Range and Subscope, else the members of
  // `children`. The mutable form lets the optimiser reorder them.
  std::span<const Node> get_children() const noexcept { return children_; }
  std::span<Node> get_children() noexcept { return children_; }

  // Puts `replacement` where the child that is the very statement `existing` is (identity,
  // not equality); the replaced statement is destroyed. Answers whether one was found.
  bool replace_child(const Statement* existing, Node replacement);

  // A deep copy (new identities for the statement and every statement below it).
  virtual std::unique_ptr<Statement> clone() const = 0;

 protected:
  Statement(Kind kind, std::vector<Node> children, std::optional<std::string> description)
      : kind_(kind),
        owned_children_(std::move(children)),
        children_(owned_children_),
        description_(std::move(description)) {}
  Statement(Kind kind, InArena arena, std::optional<std::string> description) noexcept
      : kind_(kind), in_arena_(true), children_(arena.children), description_(std::move(description)) {}
  std::vector<Node> clone_children() const;
  // "name(child,child = description)".
  std::string default_str() const;

  Kind kind_;

 private:
  friend struct StatementDeleter;
  friend class StatementArena;
  // The statement and its children live in an arena; children_ then views arena memory.
  bool in_arena_ = false;
  std::vector<Node> owned_children_;  // the children of a heap statement

 protected:
  std::span<Node> children_;
  std::optional<std::string> description_;
};

// Satisfied when every child is (an And of no children is satisfied).
class And final : public Statement {
 public:
  explicit And(std::vector<Node> children, std::optional<std::string> description = std::nullopt)
      : Statement(Kind::AND, std::move(children), std::move(description)) {}
  And(InArena arena, std::optional<std::string> description) noexcept
      : Statement(Kind::AND, arena, std::move(description)) {}
  Result evaluate(const FeatureSet& features, bool short_circuit = true) const override;
  std::unique_ptr<Statement> clone() const override;
  std::span<Node> children() noexcept { return children_; }
  std::span<const Node> children() const noexcept { return children_; }
};

// Satisfied when at least one child is (an Or of no children is not).
class Or final : public Statement {
 public:
  explicit Or(std::vector<Node> children, std::optional<std::string> description = std::nullopt)
      : Statement(Kind::OR, std::move(children), std::move(description)) {}
  Or(InArena arena, std::optional<std::string> description) noexcept
      : Statement(Kind::OR, arena, std::move(description)) {}
  Result evaluate(const FeatureSet& features, bool short_circuit = true) const override;
  std::unique_ptr<Statement> clone() const override;
  std::span<Node> children() noexcept { return children_; }
  std::span<const Node> children() const noexcept { return children_; }
};

// Satisfied when the child is not.
class Not final : public Statement {
 public:
  explicit Not(Node child, std::optional<std::string> description = std::nullopt);
  // The arena holds the one child.
  Not(InArena arena, std::optional<std::string> description) noexcept
      : Statement(Kind::NOT, arena, std::move(description)) {}
  Result evaluate(const FeatureSet& features, bool short_circuit = true) const override;
  std::unique_ptr<Statement> clone() const override;
  const Node& child() const noexcept { return children_[0]; }
  Node& child() noexcept { return children_[0]; }
};

// Satisfied when at least `count` children are; count 0 is the rule language's "optional"
// block, satisfied whatever its children do.
class Some final : public Statement {
 public:
  Some(uint64_t count, std::vector<Node> children, std::optional<std::string> description = std::nullopt)
      : Statement(Kind::SOME, std::move(children), std::move(description)), count_(count) {}
  Some(uint64_t count, InArena arena, std::optional<std::string> description) noexcept
      : Statement(Kind::SOME, arena, std::move(description)), count_(count) {}
  Result evaluate(const FeatureSet& features, bool short_circuit = true) const override;
  std::unique_ptr<Statement> clone() const override;
  uint64_t count() const noexcept { return count_; }
  std::span<Node> children() noexcept { return children_; }
  std::span<const Node> children() const noexcept { return children_; }

 private:
  uint64_t count_;
};

// Satisfied when the number of addresses at which the child feature was seen lies in
// [min, max]. The feature is looked up by equality only: the searches of substring, regex,
// bytes and OS "any" do not apply inside a count.
class Range final : public Statement {
 public:
  // The maximum of a range without upper bound (2^63); printed as "infinity".
  static constexpr uint64_t NO_MAX = uint64_t{1} << 63;

  explicit Range(Feature child, uint64_t min = 0, uint64_t max = NO_MAX,
                 std::optional<std::string> description = std::nullopt);
  // The arena holds the one child, a feature.
  Range(InArena arena, uint64_t min, uint64_t max, std::optional<std::string> description) noexcept
      : Statement(Kind::RANGE, arena, std::move(description)), min_(min), max_(max) {}
  Result evaluate(const FeatureSet& features, bool short_circuit = true) const override;
  // "range(" child ", min=" min ", max=" max ")"; no description.
  std::string str() const override;
  std::unique_ptr<Statement> clone() const override;
  const Feature& child() const noexcept { return *children_[0].feature(); }
  uint64_t min() const noexcept { return min_; }
  uint64_t max() const noexcept { return max_; }

 private:
  uint64_t min_;
  uint64_t max_;
};

// Logic that must hold within one narrower scope. Never evaluated: the rule set lifts every
// subscope into a rule of its own and puts a MatchedRule feature in its place.
class Subscope final : public Statement {
 public:
  Subscope(rules::Scope scope, Node child, std::optional<std::string> description = std::nullopt);
  // The arena holds the one child.
  Subscope(rules::Scope scope, InArena arena, std::optional<std::string> description) noexcept
      : Statement(Kind::SUBSCOPE, arena, std::move(description)), scope_(scope) {}
  // Throws ValueError "cannot evaluate a subscope directly!".
  Result evaluate(const FeatureSet& features, bool short_circuit = true) const override;
  std::unique_ptr<Statement> clone() const override;
  rules::Scope scope() const noexcept { return scope_; }
  const Node& child() const noexcept { return children_[0]; }
  Node& child() noexcept { return children_[0]; }

 private:
  rules::Scope scope_;
};

template <typename T, typename... Args>
T* StatementArena::make(Args&&... args) {
  // Room to note the statement first, so that noting it cannot fail once it is built.
  if (to_end_.size() == to_end_.capacity()) to_end_.reserve(std::max<size_t>(64, 2 * to_end_.capacity()));
  T* statement = new (allocate<T>()) T(std::forward<Args>(args)...);
  if (statement->description()) to_end_.push_back(statement);
  return statement;
}

// Where each rule matched: rule name -> (address, full result) pairs, one per place, in
// the order the matches were recorded. Rule names are iterated in first-insertion order.
class MatchResults {
 public:
  using Matches = std::vector<std::pair<Address, Result>>;
  struct Entry {
    std::string name;
    Matches matches;
  };

  MatchResults() = default;
  MatchResults(MatchResults&&) noexcept = default;
  MatchResults& operator=(MatchResults&&) noexcept = default;
  MatchResults(const MatchResults& other) : entries_(other.entries_) { reindex(); }
  MatchResults& operator=(const MatchResults& other) {
    entries_ = other.entries_;
    reindex();
    return *this;
  }

  size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const noexcept { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const noexcept { return entries_.end(); }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  const Matches* find(std::string_view name) const;
  // The matches of the rule, created empty when absent. The reference stays valid until the
  // next insertion of a new name.
  Matches& operator[](std::string_view name);
  // Appends the other results' matches rule by rule.
  void merge(const MatchResults& other);
  // The same, moving them; `other` is left empty.
  void merge(MatchResults&& other);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  void reindex();

  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
};

// The rule's namespace and each parent namespace, longest first: a/b/c, a/b, a. Nothing for a
// rule without namespace or with an empty one. The views point into the rule's meta.
std::vector<std::string_view> get_rule_namespaces(const rules::Rule& rule);

// Records in the feature set that the rule matched at the locations: adds them to
// MatchedRule(rule name) and to MatchedRule(namespace) for each of the rule's namespaces.
void index_rule_matches(FeatureSet& features, const rules::Rule& rule, const AddressSet& locations);

// Evaluates the rules, in the given (dependency) order, against a copy of the feature set;
// each rule that matches is recorded with its full (not short-circuited) result at the
// address, and its MatchedRule features are added to the copy for the rules after it.
// Answers the extended copy and the results. A rule matches at most once per call.
std::pair<FeatureSet, MatchResults> match(std::span<const rules::Rule* const> rules, const FeatureSet& features,
                                          const Address& address);
std::pair<FeatureSet, MatchResults> match(const std::vector<rules::Rule>& rules, const FeatureSet& features,
                                          const Address& address);

std::string to_string(const Statement& statement);
std::string to_string(const Node& node);

}  // namespace velk
