/*
 * Evaluates rule logic trees against a FeatureSet and records which rules match. Each Node holds a
 * feature, a statement or nothing, and statements combine their children's Results into their own.
 * Statements of a loaded rule set live in a StatementArena, whose memory blocks go back to a
 * process-wide spare list when the arena ends, for later arenas to reuse. match evaluates rules in
 * the order given on a copy of the features, and adds each match back as MatchedRule features, so
 * a later rule can depend on an earlier one.
 */
#include "velk/engine.h"

#include <iterator>
#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "velk/exceptions.h"
#include "velk/perf.h"
#include "velk/rules/rules.h"

namespace velk {

namespace {

// Both tables are indexed by the Statement::Kind value cast to size_t, so their order must follow
// the enum's order: And, Or, Not, Some, Range, Subscope.
constexpr std::string_view KIND_NAMES[] = {"And", "Or", "Not", "Some", "Range", "Subscope"};
constexpr std::string_view KIND_NAMES_LOWER[] = {"and", "or", "not", "some", "range", "subscope"};

// "evaluate.feature" and "evaluate.feature.<kind>": counter handles, so that an evaluation
// neither builds a string nor hashes one.
void count_evaluation(Statement::Kind kind) {
  // Function-local statics are built once, on first call, and their initialisation is thread-safe;
  // KINDS uses the same kind order as KIND_NAMES.
  static const perf::Counter TOTAL("evaluate.feature");
  static const perf::Counter KINDS[] = {
      perf::Counter("evaluate.feature.and"),   perf::Counter("evaluate.feature.or"),
      perf::Counter("evaluate.feature.not"),   perf::Counter("evaluate.feature.some"),
      perf::Counter("evaluate.feature.range"), perf::Counter("evaluate.feature.subscope"),
  };
  TOTAL.add();
  KINDS[static_cast<size_t>(kind)].add();
}

// A braced initializer list would copy its element, because initializer_list elements are const;
// pushing the Node lets it be moved instead.
std::vector<Node> one(Node child) {
  std::vector<Node> v;
  v.push_back(std::move(child));
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Node

Node::~Node() = default;

const Statement* Node::statement() const noexcept {
  auto p = std::get_if<StatementPtr>(&value_);
  return p ? p->get() : nullptr;
}

Statement* Node::statement() noexcept {
  auto p = std::get_if<StatementPtr>(&value_);
  return p ? p->get() : nullptr;
}

// An arena statement is not freed here: its destructor runs from the arena's to_end_ list, and its
// memory goes away with the arena's blocks.
void StatementDeleter::operator()(Statement* statement) const noexcept {
  if (!statement->in_arena_) delete statement;
}

// ---------------------------------------------------------------------------------------
// StatementArena

namespace {

// Blocks of arenas that were destroyed, for the next arenas. Releasing blocks of hundreds of
// kilobytes makes the allocator merge every small chunk freed before them (the rules' texts
// just destroyed with them), and the next load then carves its small objects out of merged
// chunks instead of reusing them: keeping the blocks avoids both.
struct SpareBlocks {
  // A rule set of a few thousand rules fits; more is released.
  static constexpr size_t MAX_KEPT = size_t{16} << 20;
  std::mutex mutex;
  // Each pair is a block and its size in bytes; kept is the total size of all the blocks held
  // here.
  std::vector<std::pair<std::unique_ptr<std::byte[]>, size_t>> blocks;
  size_t kept = 0;
};

SpareBlocks& spare_blocks() {
  static SpareBlocks* spare = new SpareBlocks();  // never destroyed: arenas may end at exit
  return *spare;
}

}  // namespace

// Blocks are offered in order, and the loop stops at the first one that would pass MAX_KEPT: with
// 15 MiB kept, a 4 MiB block stops it. Any block not moved out is freed when blocks_ is destroyed
// after this body.
StatementArena::~StatementArena() {
  for (Statement* s : to_end_) s->~Statement();
  SpareBlocks& spare = spare_blocks();
  std::lock_guard lock(spare.mutex);
  for (Block& b : blocks_) {
    if (spare.kept + b.size > SpareBlocks::MAX_KEPT) break;
    spare.kept += b.size;
    spare.blocks.emplace_back(std::move(b.data), b.size);
  }
}

void* StatementArena::allocate_bytes(size_t size, size_t align) {
  // Blocks start at 64 KiB and double up to 4 MiB: a library of a thousand rules takes a
  // few blocks, a single rule one.
  constexpr size_t FIRST_BLOCK = size_t{64} << 10, LARGEST_BLOCK = size_t{4} << 20;
  // This is the number of bytes that moves next_ up to a multiple of align. At an address ending
  // in 0x3 with align 8, it is (8-3)%8 = 5; at an aligned address it is 0.
  size_t pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
  // Checking pad against left_ first keeps left_ - pad from wrapping around below zero.
  if (!next_ || pad > left_ || size > left_ - pad) {
    // operator new[] aligns for every fundamental type, the most a statement needs.
    const size_t need = size + alignof(std::max_align_t);
    Block block;
    {
      // The largest spare block that holds the request.
      SpareBlocks& spare = spare_blocks();
      std::lock_guard lock(spare.mutex);
      // The loop takes the largest spare block that fits, not the closest fit, so a reused block
      // leaves the most room for later allocations.
      auto best = spare.blocks.end();
      for (auto it = spare.blocks.begin(); it != spare.blocks.end(); ++it)
        if (it->second >= need && (best == spare.blocks.end() || it->second > best->second)) best = it;
      if (best != spare.blocks.end()) {
        block = Block{std::move(best->first), best->second};
        spare.kept -= best->second;
        spare.blocks.erase(best);
      }
    }
    if (!block.data) {
      // A new block is 64 KiB shifted left by the number of blocks already held, up to 6, and
      // capped at 4 MiB. That gives 64K, 128K, …, 2 MiB, then 4 MiB from the seventh block on. A
      // request larger than that takes exactly need.
      size_t n = std::max(need, std::min(LARGEST_BLOCK, FIRST_BLOCK << std::min<size_t>(blocks_.size(), 6)));
      // The bytes are left uninitialised; statements are built into them afterwards.
      block = Block{std::make_unique_for_overwrite<std::byte[]>(n), n};
    }
    next_ = block.data.get();
    left_ = block.size;
    blocks_.push_back(std::move(block));
    // The rest of the previous block is abandoned, and the padding is worked out again for the new
    // block's start.
    pad = (align - reinterpret_cast<uintptr_t>(next_) % align) % align;
  }
  std::byte* out = next_ + pad;
  next_ = out + size;
  left_ -= pad + size;
  return out;
}

// A feature is tried before a statement; a Node holding neither throws.
Result Node::evaluate(const FeatureSet& features, bool short_circuit) const {
  if (auto f = feature()) return f->evaluate(features, short_circuit);
  if (auto s = statement()) return s->evaluate(features, short_circuit);
  throw RuntimeError("cannot evaluate an empty node");
}

std::string Node::str() const {
  if (auto f = feature()) return f->str();
  if (auto s = statement()) return s->str();
  return "<empty>";
}

// The clone methods build statements with make_unique, so a clone of an arena statement is
// heap-allocated.
Node Node::clone() const {
  if (auto f = feature()) return Node(*f);
  if (auto s = statement()) return Node(s->clone());
  return Node();
}

// ---------------------------------------------------------------------------------------
// Statement

// An arena statement's children are Nodes in the arena, left as they are (see engine.h).
Statement::~Statement() = default;

std::string_view Statement::name() const noexcept { return KIND_NAMES[static_cast<size_t>(kind_)]; }

// An And with children a and b and description "x" gives "and(a,b = x)". The description goes
// inside the parentheses, and an empty one is left out.
std::string Statement::default_str() const {
  std::string out(KIND_NAMES_LOWER[static_cast<size_t>(kind_)]);
  out += '(';
  bool first = true;
  for (const auto& child : children_) {
    if (!first) out += ',';
    first = false;
    out += child.str();
  }
  if (description_ && !description_->empty()) {
    out += " = ";
    out += *description_;
  }
  out += ')';
  return out;
}

std::string Statement::str() const { return default_str(); }

// Only the first child whose statement pointer equals existing is replaced. A null existing never
// matches, since feature and empty children also report a null statement.
bool Statement::replace_child(const Statement* existing, Node replacement) {
  if (in_arena_) throw RuntimeError("statements of a loaded rule set are not changed");
  for (auto& child : children_) {
    if (child.statement() == existing && existing != nullptr) {
      child = std::move(replacement);
      return true;
    }
  }
  return false;
}

std::vector<Node> Statement::clone_children() const {
  std::vector<Node> out;
  out.reserve(children_.size());
  for (const auto& c : children_) out.push_back(c.clone());
  return out;
}

// ---------------------------------------------------------------------------------------
// And, Or, Not, Some

Result And::evaluate(const FeatureSet& features, bool short_circuit) const {
  // With short-circuiting, results stop at the first failing child. An And with no children
  // succeeds, and an Or with no children fails.
  count_evaluation(kind_);
  std::vector<Result> results;
  results.reserve(children_.size());
  bool success = true;
  for (const auto& child : children_) {
    results.push_back(child.evaluate(features, short_circuit));
    if (!results.back().success) {
      success = false;
      if (short_circuit) break;
    }
  }
  return Result(success, this, std::move(results));
}

std::unique_ptr<Statement> And::clone() const { return std::make_unique<And>(clone_children(), description_); }

Result Or::evaluate(const FeatureSet& features, bool short_circuit) const {
  count_evaluation(kind_);
  std::vector<Result> results;
  results.reserve(children_.size());
  bool success = false;
  for (const auto& child : children_) {
    results.push_back(child.evaluate(features, short_circuit));
    if (results.back().success) {
      success = true;
      if (short_circuit) break;
    }
  }
  return Result(success, this, std::move(results));
}

std::unique_ptr<Statement> Or::clone() const { return std::make_unique<Or>(clone_children(), description_); }

Not::Not(Node child, std::optional<std::string> description)
    : Statement(Kind::NOT, one(std::move(child)), std::move(description)) {}

// Both branches need the child's result, so nothing is skipped. children_[0] always exists because
// the constructor builds exactly one child.
Result Not::evaluate(const FeatureSet& features, bool short_circuit) const {
  count_evaluation(kind_);
  std::vector<Result> results;
  results.push_back(children_[0].evaluate(features, short_circuit));
  bool success = !results[0].success;
  return Result(success, this, std::move(results));
}

std::unique_ptr<Statement> Not::clone() const { return std::make_unique<Not>(children_[0].clone(), description_); }

// Take count 2 and children that give true, false, true with short-circuiting: it returns true
// after the third child, with three results. Without short-circuiting every child is evaluated.
Result Some::evaluate(const FeatureSet& features, bool short_circuit) const {
  count_evaluation(kind_);
  std::vector<Result> results;
  // With short-circuiting the answer is known as soon as `count` children held; for the
  // "optional" block (count 0) that is before any child is evaluated.
  if (short_circuit && count_ == 0) return Result(true, this, std::move(results));
  results.reserve(children_.size());
  uint64_t satisfied = 0;
  for (const auto& child : children_) {
    results.push_back(child.evaluate(features, short_circuit));
    if (results.back().success) {
      ++satisfied;
      if (short_circuit && satisfied >= count_) return Result(true, this, std::move(results));
    }
  }
  return Result(satisfied >= count_, this, std::move(results));
}

std::unique_ptr<Statement> Some::clone() const {
  return std::make_unique<Some>(count_, clone_children(), description_);
}

// ---------------------------------------------------------------------------------------
// Range

Range::Range(Feature child, uint64_t min, uint64_t max, std::optional<std::string> description)
    : Statement(Kind::RANGE, one(Node(std::move(child))), std::move(description)), min_(min), max_(max) {}

// The count is the number of addresses at which the feature was found. With min 1 and max 3, a
// feature at 2 addresses succeeds and carries those 2 locations. A result that fails still carries
// its locations.
Result Range::evaluate(const FeatureSet& features, bool short_circuit) const {
  count_evaluation(kind_);
  const AddressSet* found = features.find(child());
  uint64_t count = found ? found->size() : 0;
  // An absent feature with min 0 succeeds at once, with no locations and no empty set built.
  if (min_ == 0 && count == 0) return Result(true, this);
  bool success = min_ <= count && count <= max_;
  return Result(success, this, {}, found ? *found : AddressSet());
}

std::string Range::str() const {
  // NO_MAX stands for an unbounded range and is shown as "infinity".
  std::string max = max_ == NO_MAX ? std::string("infinity") : std::to_string(max_);
  return fmt::format("range({}, min={}, max={})", child().str(), min_, max);
}

std::unique_ptr<Statement> Range::clone() const { return std::make_unique<Range>(child(), min_, max_, description_); }

// ---------------------------------------------------------------------------------------
// Subscope

Subscope::Subscope(rules::Scope scope, Node child, std::optional<std::string> description)
    : Statement(Kind::SUBSCOPE, one(std::move(child)), std::move(description)), scope_(scope) {}

// Any evaluation of a Subscope throws, including one reached through an And or Or parent.
Result Subscope::evaluate(const FeatureSet&, bool) const { throw ValueError("cannot evaluate a subscope directly!"); }

std::unique_ptr<Statement> Subscope::clone() const {
  return std::make_unique<Subscope>(scope_, children_[0].clone(), description_);
}

// ---------------------------------------------------------------------------------------
// MatchResults

const MatchResults::Matches* MatchResults::find(std::string_view name) const {
  // index_ maps a name to its position in entries_, and entries_ keeps the order in which names
  // were first added.
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second].matches;
}

// A missing name gets an empty entry at the end. push_back may move entries_, so references
// returned by earlier calls can become invalid.
MatchResults::Matches& MatchResults::operator[](std::string_view name) {
  auto it = index_.find(name);
  if (it != index_.end()) return entries_[it->second].matches;
  index_.emplace(std::string(name), entries_.size());
  entries_.push_back(Entry{std::string(name), {}});
  return entries_.back().matches;
}

// Other's matches are appended after any matches already held under the same name; names new to
// this set are added at the end, in other's order.
void MatchResults::merge(const MatchResults& other) {
  for (const auto& e : other) {
    auto& mine = (*this)[e.name];
    mine.insert(mine.end(), e.matches.begin(), e.matches.end());
  }
}

void MatchResults::merge(MatchResults&& other) {
  // When this set is empty, other's entries and index are taken whole. Either way other is left
  // empty and still usable.
  if (other.entries_.empty()) return;
  if (entries_.empty()) {
    entries_ = std::move(other.entries_);
    index_ = std::move(other.index_);
  } else {
    for (Entry& e : other.entries_) {
      auto& mine = (*this)[e.name];
      mine.insert(mine.end(), std::make_move_iterator(e.matches.begin()), std::make_move_iterator(e.matches.end()));
    }
  }
  other.entries_.clear();
  other.index_.clear();
}

// The index must be rebuilt after entries_ is changed directly. If a name appears twice, emplace
// keeps the first position.
void MatchResults::reindex() {
  index_.clear();
  for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].name, i);
}

// ---------------------------------------------------------------------------------------
// Matching

std::vector<std::string_view> get_rule_namespaces(const rules::Rule& rule) {
  std::vector<std::string_view> out;
  std::optional<std::string_view> ns = rule.get_namespace();
  if (!ns || ns->empty()) return out;
  std::string_view current = *ns;
  while (true) {
    out.push_back(current);
    size_t slash = current.rfind('/');
    if (slash == std::string_view::npos) break;
    current = current.substr(0, slash);
  }
  return out;
}

// The rule is added under its own name and under every namespace prefix, at the same locations, so
// a rule can refer to a whole namespace.
void index_rule_matches(FeatureSet& features, const rules::Rule& rule, const AddressSet& locations) {
  features.add(MatchedRule(rule.name), locations);
  for (std::string_view ns : get_rule_namespaces(rule)) features.add(MatchedRule(ns), locations);
}

namespace {

// The short-circuited evaluation is a cheap filter. Only a rule that passes it is evaluated again
// in full, to keep every child's result. The two evaluations disagreeing is treated as an internal
// error.
void match_one(const rules::Rule& rule, FeatureSet& features, const Address& address, MatchResults& results) {
  if (!rule.evaluate(features, true).success) return;
  Result full = rule.evaluate(features, false);
  if (!full.success)
    throw RuntimeError(fmt::format("internal error: rule {} matched only with short-circuiting", rule.name));
  results[rule.name].emplace_back(address, std::move(full));
  // Indexing the match into the working features lets every rule after this one in the list see
  // it.
  index_rule_matches(features, rule, AddressSet(address));
}

}  // namespace

std::pair<FeatureSet, MatchResults> match(std::span<const rules::Rule* const> rules, const FeatureSet& features,
                                          const Address& address) {
  // The features are copied, so the caller's set is unchanged; rules run in span order, so a rule
  // that depends on another must come after it.
  std::pair<FeatureSet, MatchResults> out{features, MatchResults()};
  for (const rules::Rule* rule : rules) match_one(*rule, out.first, address, out.second);
  return out;
}

std::pair<FeatureSet, MatchResults> match(const std::vector<rules::Rule>& rules, const FeatureSet& features,
                                          const Address& address) {
  // This overload does the same for a vector of rules held by value.
  std::pair<FeatureSet, MatchResults> out{features, MatchResults()};
  for (const rules::Rule& rule : rules) match_one(rule, out.first, address, out.second);
  return out;
}

std::string to_string(const Statement& statement) { return statement.str(); }
std::string to_string(const Node& node) { return node.str(); }

}  // namespace velk
