/*
 * Loads rule files, builds a RuleSet from them and matches it against the features of one scope at
 * a time. get_rules collects and reads the files, tries the cache, and otherwise parses each rule,
 * tags it with its path and nursery flag and hands the list to the RuleSet constructor. The
 * constructor lifts subscopes into rules of their own, checks names and dependencies, orders the
 * rules so each follows what it depends on, and builds one RuleFeatureIndex per scope from that
 * order. The ranks stored in an index are positions in that scope's rule list, and those lists
 * point into rules_, so rules_ must not move or be resized once indexed. _match collects candidate
 * ranks from the index into thread-local scratch, evaluates them lowest rank first, and lets each
 * match bring in the rules indexed under its MatchedRule features.
 */
#include "velk/rules/ruleset.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <system_error>
#include <unordered_set>

#include "velk/exceptions.h"
#include "velk/log.h"
#include "velk/optimizer.h"
#include "velk/rules/cache_hooks.h"
#include "velk/util/seen_set.h"

namespace velk::rules {

namespace fs = std::filesystem;

namespace {

// A function-local static, so the logger is looked up once, on the first call, and that
// initialisation is thread-safe under C++11.
log::Logger& logger() {
  static log::Logger& l = log::get_logger("velk.rules");
  return l;
}

// Rule names, paths and feature texts come from rule files, so every logged value of that kind
// passes through here first.
std::string esc(std::string_view text) { return log::escape_markup(text); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Feature scores and index selection

namespace {

// Small numbers (and small negative numbers seen as unsigned 32- or 64-bit values) occur
// everywhere in code; larger constants are rare.
int integer_score(const NumberValue& v) {
  // Negative values are judged by their signed value: -1 and -32768 score 3, while -100000 scores
  // 7.
  if (v.is_negative()) return v.i64() >= -32768 ? 3 : 7;
  const uint64_t u = v.u64();
  if (u <= 32768) return 3;
  // Catches small negative numbers stored as unsigned 32-bit values: -1 written as 0xFFFFFFFF
  // scores 3, and so does 0xFFFFFF00; 0xFFFF0000 scores 7.
  if (u >= 0xFFFFFF00ULL && u <= 0xFFFFFFFFULL) return 3;
  // The same band for 64-bit values: 0xFFFFFFFFFFFFFF00 and above are the last 256 values, that is
  // -256 .. -1 seen as unsigned.
  if (u >= 0xFFFFFFFFFFFFFF00ULL) return 3;
  return 7;
}

// A floating-point value equal to an integer scores as that integer (the feature equals
// the integer feature, so it must be indexed alike). Any other floating-point value scores
// by comparing it numerically with the same bands; only the first two can hold one, since
// no double lies strictly between two of the 256 largest 64-bit values.
int number_score(const NumberValue& v) {
  // Integers skip the double handling entirely.
  if (!v.is_double()) return integer_score(v);
  const double d = v.as_double();
  // An integral double such as 16.0 or 4294967295.0 is turned into an integer and scored through
  // integer_score, so it lands in the same band as 16 or 0xFFFFFFFF.
  if (std::isfinite(d) && d == std::floor(d)) {
    // The upper bound 2^64 is exclusive and the lower bound -2^63 inclusive, so both casts stay
    // within their target type and are defined.
    if (d >= 0 && d < 18446744073709551616.0) return integer_score(NumberValue(static_cast<uint64_t>(d)));
    if (d < 0 && d >= -9223372036854775808.0) return integer_score(NumberValue(static_cast<int64_t>(d)));
  }
  // Fractional values: 0.5 and -100.25 score 3, 4294967040.5 scores 3 through the next band, and
  // 1e20 or 1.5e9 score 7.
  if (d >= -32768.0 && d <= 32768.0) return 3;
  if (d >= 4294967040.0 && d <= 4294967295.0) return 3;
  return 7;
}

struct IndexFeatureHash {
  // XOR with the exact flag (0 or 1) flips only the lowest bit, so the exact and the searched form
  // of one feature usually land in different buckets; equality still decides.
  size_t operator()(const IndexFeature& f) const noexcept { return f.feature.hash() ^ static_cast<size_t>(f.exact); }
};

}  // namespace

// A higher score marks a feature expected to be rarer in inputs, which makes it a better key for
// the index. A MatchedRule feature takes the score recorded for the rule it names during indexing,
// or 9 when that name has no score yet.
int _score_feature(const RuleScores& scores, const Feature& feature) {
  switch (feature.kind()) {
    case FeatureKind::MatchedRule: {
      auto it = scores.find(feature.text());
      return it == scores.end() ? 9 : it->second;
    }
    case FeatureKind::Number:
    case FeatureKind::OperandNumber:
      return number_score(feature.number());
    case FeatureKind::Substring:
    case FeatureKind::Regex:
    case FeatureKind::Bytes:
      // Substring, Regex and Bytes are found by scanning rather than by lookup, and they score
      // lowest together with OS, Arch and Format, so an "and" prefers any other indexable child
      // over them.
      return 0;
    case FeatureKind::String:
      return 9;
    case FeatureKind::API:
      return 8;
    case FeatureKind::Export:
      return 7;
    case FeatureKind::Class:
    case FeatureKind::Namespace:
    case FeatureKind::Property:
    case FeatureKind::Import:
    case FeatureKind::Section:
    case FeatureKind::FunctionName:
      return 5;
    case FeatureKind::Characteristic:
    case FeatureKind::Offset:
    case FeatureKind::OperandOffset:
      return 4;
    case FeatureKind::Mnemonic:
      return 2;
    case FeatureKind::BasicBlock:
      return 1;
    case FeatureKind::OS:
    case FeatureKind::Arch:
    case FeatureKind::Format:
      return 0;
  }
  // Reached only for a kind value outside the listed cases.
  return 0;
}

// Answers features, at least one of which must be present for the node to hold, together with a
// score. Nothing means the node may hold without any indexed feature, and its rule is then
// evaluated at every call. A bare feature selects itself, searched rather than exact.
std::optional<IndexSelection> select_index_features(const RuleScores& scores, const Node& node) {
  if (const Feature* f = node.feature()) return IndexSelection{_score_feature(scores, *f), {{*f, false}}};
  const Statement* s = node.statement();
  if (!s) return std::nullopt;
  switch (s->kind()) {
    // A not holds when its child is absent, so no feature is required; a subscope is not indexed
    // either.
    case Statement::Kind::NOT:
    case Statement::Kind::SUBSCOPE:
      return std::nullopt;
    case Statement::Kind::RANGE: {
      const auto& range = static_cast<const Range&>(*s);
      // A range with a minimum of 0 holds when its child is absent. Otherwise the child is
      // required and is marked exact, so even a string or bytes child goes to the exact lookup
      // table instead of the search lists.
      if (range.min() == 0) return std::nullopt;
      return IndexSelection{_score_feature(scores, range.child()), {{range.child(), true}}};
    }
    case Statement::Kind::AND: {
      // The best indexable child: highest score, then fewest features, then first.
      std::optional<IndexSelection> best;
      // Every child of an and must hold, so any one indexable child is enough. For example,
      // and(api X scoring 8, mnemonic scoring 2) is indexed by the api alone.
      for (const Node& child : s->get_children()) {
        auto sel = select_index_features(scores, child);
        if (!sel) continue;
        if (!best || sel->score > best->score ||
            (sel->score == best->score && sel->features.size() < best->features.size()))
          best = std::move(sel);
      }
      return best;
    }
    case Statement::Kind::SOME:
      // "some 0" holds with no children present, so it cannot be indexed. "some N" with N >= 1
      // needs at least one child and is handled like an or.
      if (static_cast<const Some&>(*s).count() == 0) return std::nullopt;
      [[fallthrough]];
    case Statement::Kind::OR: {
      // Any branch may be the one that holds, so every branch must be indexable. An "or"
      // of no children never holds: it is indexed under nothing and never a candidate.
      // The union of the branches' features in first-seen order.
      IndexSelection out;
      util::SeenSet<IndexFeature, IndexFeatureHash> seen;
      bool first = true;
      for (const Node& child : s->get_children()) {
        auto sel = select_index_features(scores, child);
        // A single unindexable branch could hold alone, so the whole or becomes unindexable.
        if (!sel) return std::nullopt;
        // The union is only as rare as its commonest branch: or(score 8, score 3) scores 3.
        out.score = first ? sel->score : std::min(out.score, sel->score);
        first = false;
        for (auto& f : sel->features)
          if (seen.insert(f)) out.features.push_back(std::move(f));
      }
      return out;
    }
  }
  // Reached only for a statement kind outside the listed cases.
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// RuleFeatureIndex

void RuleFeatureIndex::insert_slot(size_t entry, size_t hash) {
  // Open addressing with linear probing. A slot packs the high 32 bits of the hash as a tag with
  // entry+1 in the low 32 bits, so 0 marks an empty slot and entry+1 must fit in 32 bits. The loop
  // ends only because callers keep the table at most half full.
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i]) i = (i + 1) & mask;
  slots_[i] = (static_cast<uint64_t>(hash >> 32) << 32) | (entry + 1);
}

// The early return also keeps mask from being computed on an empty slot table. Probing stops at
// the first empty slot, and the tag is compared before the costlier feature equality.
size_t RuleFeatureIndex::find_entry(const Feature& feature, size_t hash) const noexcept {
  if (entries_.empty()) return NONE;
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = static_cast<uint64_t>(hash >> 32);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint64_t s = slots_[i];
    if (s == 0) return NONE;
    if ((s >> 32) == tag) {
      const size_t entry = (s & 0xffffffffU) - 1;
      if (entries_[entry].feature == feature) return entry;
    }
  }
}

// Computes the hash here; the two-argument form serves callers such as _match that already hold
// one.
const std::vector<RuleFeatureIndex::Rank>* RuleFeatureIndex::find(const Feature& feature) const noexcept {
  return find(feature, feature.hash());
}

const std::vector<RuleFeatureIndex::Rank>* RuleFeatureIndex::find(const Feature& feature, size_t hash) const noexcept {
  const size_t entry = find_entry(feature, hash);
  return entry == NONE ? nullptr : &entries_[entry].ranks;
}

// True when the feature could make some rule a candidate in _match. String kinds and Bytes answer
// true whenever any search rule exists, because they are scanned rather than looked up. An OS
// feature answers true whenever an OS rule exists, because "any" on either side matches.
bool RuleFeatureIndex::may_select(const Feature& feature, size_t hash) const noexcept {
  const FeatureKind k = feature.kind();
  if (is_string_kind(k) && !string_rules_.empty()) return true;
  if (k == FeatureKind::Bytes && !bytes_rules_.empty()) return true;
  if (k == FeatureKind::OS && (!os_rules_.empty() || os_any_entry_ != NONE)) return true;
  return find_entry(feature, hash) != NONE;
}

namespace {

// Keeps v sorted ascending without duplicates. Ranks arrive in increasing order while indexing, so
// the append path is the usual one. For example, inserting 2 into [1, 4] gives [1, 2, 4], and
// inserting 4 leaves it unchanged.
void insert_sorted_unique(std::vector<uint32_t>& v, uint32_t x) {
  if (v.empty() || v.back() < x) {
    v.push_back(x);
    return;
  }
  auto it = std::lower_bound(v.begin(), v.end(), x);
  if (it == v.end() || *it != x) v.insert(it, x);
}

}  // namespace

// Sizes the table for `features` entries at half load: 100 features give bit_ceil(200) = 256
// slots. Existing entries are re-slotted because the mask changes with the size.
void RuleFeatureIndex::reserve(size_t features) {
  entries_.reserve(features);
  // At most half full with them all (the table size stays a power of two).
  size_t slots = std::max<size_t>(16, std::bit_ceil(features * 2));
  if (slots <= slots_.size()) return;
  slots_.assign(slots, 0);
  for (size_t i = 0; i < entries_.size(); ++i) insert_slot(i, entries_[i].feature.hash());
}

// A known feature only gains the rank. A new one may first double the table: with 8 entries in 16
// slots, the 9th gives (8+1)*2 = 18 > 16, so the table grows to 32 slots. The very first insert
// into an empty table gets 16 slots.
void RuleFeatureIndex::add_feature_rule(const Feature& feature, Rank rank) {
  if (const size_t entry = find_entry(feature); entry != NONE) {
    insert_sorted_unique(entries_[entry].ranks, rank);
  } else {
    // Keep the table at most half full.
    if ((entries_.size() + 1) * 2 > slots_.size()) {
      slots_.assign(std::max<size_t>(16, slots_.size() * 2), 0);
      for (size_t i = 0; i < entries_.size(); ++i) insert_slot(i, entries_[i].feature.hash());
    }
    entries_.push_back(FeatureRules{feature, {rank}});
    insert_slot(entries_.size() - 1, feature.hash());
    // Remembered so that _match can bring in the rules listed under OS "any" for any input OS.
    if (feature.kind() == FeatureKind::OS && feature.text() == OS_ANY) os_any_entry_ = entries_.size() - 1;
  }
  // Every rank with an OS feature is also listed here, so that an input OS of "any" brings all of
  // them in.
  if (feature.kind() == FeatureKind::OS) insert_sorted_unique(os_rules_, rank);
}

// The rank becomes a candidate when any one of `features` is found in the input's strings.
void RuleFeatureIndex::add_string_rule(Rank rank, std::vector<Feature> features) {
  string_rules_.push_back(SearchRule{rank, std::move(features)});
}

// The rank becomes a candidate when any one of `features` is a prefix of one of the input's byte
// strings.
void RuleFeatureIndex::add_bytes_rule(Rank rank, std::vector<Feature> features) {
  bytes_rules_.push_back(SearchRule{rank, std::move(features)});
}

void RuleFeatureIndex::add_unindexed_rule(Rank rank) { insert_sorted_unique(unindexed_, rank); }

// A rank is the rule's position in `rules`, which arrive in dependency order, so ranks rise and
// their inserts append. Each rule's score is written to `scores` before later rules are indexed,
// so a MatchedRule feature naming an earlier rule scores as that rule did; `scores` carries over
// from one scope to the next.
RuleFeatureIndex _index_rules_by_feature(Scope scope, std::span<const Rule* const> rules, RuleScores& scores) {
  RuleFeatureIndex index;
  const bool debug = logger().enabled(log::Level::Debug);
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = *rules[i];
    const auto rank = static_cast<RuleFeatureIndex::Rank>(i);
    std::optional<IndexSelection> sel = select_index_features(scores, rule.statement);
    if (!sel) {
      // A rule that may match without any particular feature is as common as features get.
      scores[rule.name] = 0;
      index.add_unindexed_rule(rank);
      VELK_DEBUG(logger(), "indexing: not indexable, evaluated at every {}: rule: {}", scope_name(scope),
                 esc(rule.name));
      continue;
    }
    scores[rule.name] = sel->score;
    if (debug) {
      VELK_DEBUG(logger(), "indexing: features: {}, score: {}, rule: {}", sel->features.size(), sel->score,
                 esc(rule.name));
      for (const auto& f : sel->features)
        VELK_DEBUG(logger(), "indexing:   feature: {}, score: {}", esc(f.feature.str()),
                   _score_feature(scores, f.feature));
    }
    std::vector<Feature> strings, bytes;
    for (const auto& f : sel->features) {
      const FeatureKind kind = f.feature.kind();
      // Only searched (non-exact) substrings, regexes and bytes go to the scan lists. Exact ones,
      // from ranges, and every other kind go to the lookup table.
      if (!f.exact && (kind == FeatureKind::Substring || kind == FeatureKind::Regex))
        strings.push_back(f.feature);
      else if (!f.exact && kind == FeatureKind::Bytes)
        bytes.push_back(f.feature);
      else
        index.add_feature_rule(f.feature, rank);
    }
    if (!strings.empty()) index.add_string_rule(rank, std::move(strings));
    if (!bytes.empty()) index.add_bytes_rule(rank, std::move(bytes));
  }
  if (debug) {
    size_t shared = 0;
    // Counts entries that make more than three rules candidates, for the debug summary only.
    for (const auto& e : index.features()) shared += e.ranks.size() > 3;
    VELK_DEBUG(logger(), "indexing: {} scope: {} features, {} shared by more than 3 rules", scope_name(scope),
               index.features().size(), shared);
    VELK_DEBUG(logger(), "indexing: {} scope: {} rules with string features to scan, {} with bytes features",
               scope_name(scope), index.string_rules().size(), index.bytes_rules().size());
    if (!index.unindexed_rules().empty())
      VELK_DEBUG(logger(), "indexing: {} scope: {} rules evaluated every time", scope_name(scope),
                 index.unindexed_rules().size());
  }
  return index;
}

// ---------------------------------------------------------------------------------------
// Namespaces, scopes and dependencies

namespace {

// Calls f with the namespace of the rule and each of its parents, innermost first: what
// get_rule_namespaces lists, without building the list.
template <typename F>
void for_each_rule_namespace(const Rule& rule, F&& f) {
  // For the namespace "a/b/c" this calls f with "a/b/c", then "a/b", then "a". An absent or empty
  // namespace calls nothing.
  std::optional<std::string_view> ns = rule.get_namespace();
  if (!ns || ns->empty()) return;
  for (std::string_view current = *ns;;) {
    f(current);
    size_t slash = current.rfind('/');
    if (slash == std::string_view::npos) break;
    current = current.substr(0, slash);
  }
}

}  // namespace

// Each namespace, and each of its parents, maps to the rules under it in the order given. Rules
// without a namespace appear nowhere. The index holds the given pointers, so the rules must
// outlive it.
NamespaceIndex index_rules_by_namespace(std::span<const Rule* const> rules) {
  NamespaceIndex out;
  for (const Rule* rule : rules)
    for_each_rule_namespace(*rule, [&](std::string_view ns) {
      auto it = out.find(ns);
      if (it == out.end()) it = out.emplace(std::string(ns), std::vector<const Rule*>()).first;
      it->second.push_back(rule);
    });
  return out;
}

// The index points at the elements of `rules`, so that vector must not grow or be reallocated
// while the index is in use.
NamespaceIndex index_rules_by_namespace(const std::vector<Rule>& rules) {
  std::vector<const Rule*> ptrs;
  ptrs.reserve(rules.size());
  for (const Rule& r : rules) ptrs.push_back(&r);
  return index_rules_by_namespace(ptrs);
}

// Keeps the order of `rules`: given dependency order, the answer stays in dependency order.
std::vector<const Rule*> get_rules_with_scope(std::span<const Rule* const> rules, Scope scope) {
  std::vector<const Rule*> out;
  for (const Rule* rule : rules)
    if (rule->scopes.contains(scope)) out.push_back(rule);
  return out;
}

namespace {

// The direct dependencies of every rule, resolved to positions in the list. Building it
// checks that every dependency exists.
struct DependencyGraph {
  std::span<const Rule* const> rules;
  std::unordered_map<std::string_view, uint32_t> positions;
  std::vector<std::vector<uint32_t>> deps;

  // The keys of positions view the rules' names, so the rules must outlive the graph; with equal
  // names the first is kept. Dependencies come from get_dependencies, where a namespace expands to
  // all its rules, and a name with no rule throws InvalidRule.
  DependencyGraph(std::span<const Rule* const> rules_, const NamespaceIndex& namespaces) : rules(rules_) {
    positions.reserve(rules.size());
    for (size_t i = 0; i < rules.size(); ++i) positions.emplace(rules[i]->name, static_cast<uint32_t>(i));
    deps.resize(rules.size());
    for (size_t i = 0; i < rules.size(); ++i) {
      for (const std::string& name : rules[i]->get_dependencies(namespaces)) {
        auto it = positions.find(name);
        if (it == positions.end())
          throw InvalidRule(fmt::format("rule \"{}\" depends on missing rule \"{}\"", rules[i]->name, name));
        deps[i].push_back(it->second);
      }
    }
  }

  std::optional<uint32_t> position(std::string_view name) const {
    auto it = positions.find(name);
    if (it == positions.end()) return std::nullopt;
    return it->second;
  }

  // Marks (state 2) the rule and everything it depends on; a dependency met while it is on
  // the path of the walk (state 1) is a cycle. An explicit stack, so that a long chain of
  // dependencies cannot exhaust the call stack.
  void walk(uint32_t root, std::vector<uint8_t>& state) const {
    // State 0 means not seen, 1 on the current path, 2 finished. With A depending on B and B on A,
    // walk(A) marks A as 1 and pushes B, and B's edge back to A finds state 1 and throws naming A.
    // A rule depending on itself is caught the same way.
    if (state[root] == 2) return;
    std::vector<std::pair<uint32_t, size_t>> stack;
    state[root] = 1;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
      // The binding refers into `stack` and is used only before the push below, since emplace_back
      // may reallocate and leave it dangling.
      auto& [v, next] = stack.back();
      if (next < deps[v].size()) {
        const uint32_t d = deps[v][next++];
        if (state[d] == 1) throw InvalidRule(fmt::format("rule \"{}\" has a circular dependency", rules[d]->name));
        if (state[d] == 0) {
          state[d] = 1;
          stack.emplace_back(d, 0);
        }
      } else {
        state[v] = 2;
        stack.pop_back();
      }
    }
  }

  // Appends, in the order given, each rule of `wanted` after the rules it depends on.
  std::vector<const Rule*> order(const std::vector<uint8_t>& wanted) const {
    // A post-order walk that places each rule once all it reaches are placed. It reports no
    // cycles, and a dependency that is in progress is not pushed again. For example, with [A, B,
    // C] where A depends on C and all are wanted, the result is [C, A, B].
    std::vector<const Rule*> out;
    std::vector<uint8_t> state(rules.size(), 0);  // 0 new, 1 in progress, 2 placed
    std::vector<std::pair<uint32_t, size_t>> stack;
    for (uint32_t i = 0; i < rules.size(); ++i) {
      if (!wanted[i] || state[i]) continue;
      state[i] = 1;
      stack.emplace_back(i, 0);
      while (!stack.empty()) {
        auto& [v, next] = stack.back();
        if (next < deps[v].size()) {
          const uint32_t d = deps[v][next++];
          if (state[d] == 0) {
            state[d] = 1;
            stack.emplace_back(d, 0);
          }
        } else {
          state[v] = 2;
          out.push_back(rules[v]);
          stack.pop_back();
        }
      }
    }
    return out;
  }
};

// The pointers are valid only while `rules` is neither resized nor moved.
std::vector<const Rule*> pointers(const std::vector<Rule>& rules) {
  std::vector<const Rule*> out;
  out.reserve(rules.size());
  for (const Rule& r : rules) out.push_back(&r);
  return out;
}

}  // namespace

// Answers the named rule and everything it reaches in the order of `rules`, not in dependency
// order. An unknown name throws ValueError. A missing dependency anywhere in the list, or a cycle
// reachable from the named rule, throws InvalidRule.
std::vector<const Rule*> get_rules_and_dependencies(std::span<const Rule* const> rules, std::string_view name) {
  const NamespaceIndex namespaces = index_rules_by_namespace(rules);
  const DependencyGraph graph(rules, namespaces);
  auto root = graph.position(name);
  if (!root) throw ValueError(fmt::format("rule not found: {}", name));
  std::vector<uint8_t> state(rules.size(), 0);
  graph.walk(*root, state);
  std::vector<const Rule*> out;
  for (size_t i = 0; i < rules.size(); ++i)
    if (state[i] == 2) out.push_back(rules[i]);
  return out;
}

// Every rule in the list, each placed after the rules it depends on, with ties kept in list order.
std::vector<const Rule*> topologically_order_rules(std::span<const Rule* const> rules) {
  const NamespaceIndex namespaces = index_rules_by_namespace(rules);
  const DependencyGraph graph(rules, namespaces);
  return graph.order(std::vector<uint8_t>(rules.size(), 1));
}

// Throws at the second occurrence of any name.
void ensure_rules_are_unique(std::span<const Rule> rules) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(rules.size());
  for (const Rule& rule : rules)
    if (!seen.insert(rule.name).second) throw InvalidRule("duplicate rule name: " + rule.name);
}

// The graph is built only for the check its constructor makes: a missing dependency throws
// InvalidRule.
void ensure_rule_dependencies_are_met(std::span<const Rule> rules) {
  std::vector<const Rule*> ptrs;
  ptrs.reserve(rules.size());
  for (const Rule& r : rules) ptrs.push_back(&r);
  const NamespaceIndex namespaces = index_rules_by_namespace(ptrs);
  DependencyGraph graph(ptrs, namespaces);
}

// ---------------------------------------------------------------------------------------
// RuleSet

RuleSet::RuleSet(std::vector<Rule> given) {
  // Checked before extraction, so a duplicate among the given rules is reported by its own name.
  ensure_rules_are_unique(given);
  source_rule_count_ = given.size();

  // Subscopes become rules of their own: a first-in, first-out work list, so the given rules
  // come first and generated rules follow level by level.
  std::deque<Rule> work;
  for (Rule& r : given) work.push_back(std::move(r));
  given.clear();
  std::vector<Rule> all;
  all.reserve(work.size());
  while (!work.empty()) {
    Rule rule = std::move(work.front());
    work.pop_front();
    for (Rule& sub : rule.extract_subscope_rules()) work.push_back(std::move(sub));
    all.push_back(std::move(rule));
  }
  // From here on the rules stay where they are: indexes point at them.
  rules_ = std::move(all);
  // Builds by_name_ and the match features now; longest_scope_ is still 0 here because the scope
  // lists are empty.
  index_names();

  const std::vector<const Rule*> ptrs = pointers(rules_);
  rules_by_namespace_ = index_rules_by_namespace(ptrs);
  // Building the graph rejects a dependency on a missing rule before any other work is done.
  const DependencyGraph graph(ptrs, rules_by_namespace_);

  if (rules_.empty()) throw InvalidRuleSet("no rules selected");

  optimize_rules(rules_);

  // Every source rule with all it depends on (rejecting cycles), in dependency order; each
  // scope keeps its own rules of that order.
  std::vector<uint8_t> state(rules_.size(), 0);
  // Walks start only at rules that are not subscope rules, which rejects their cycles. A subscope
  // rule enters the set only when some walked rule reaches it.
  for (uint32_t i = 0; i < rules_.size(); ++i)
    if (!rules_[i].is_subscope_rule()) graph.walk(i, state);
  std::vector<uint8_t> wanted(rules_.size());
  for (size_t i = 0; i < rules_.size(); ++i) wanted[i] = state[i] == 2;
  const std::vector<const Rule*> ordered = graph.order(wanted);

  RuleScores scores;
  // Each scope list keeps the dependency order, so within a scope every rule ranks after the rules
  // it depends on; _match relies on this.
  for (Scope scope : SCOPES_IN_INDEX_ORDER)
    rules_by_scope_[static_cast<size_t>(scope)] = get_rules_with_scope(ordered, scope);
  // A single `scores` map serves every scope in SCOPES_IN_INDEX_ORDER, so MatchedRule features
  // read the scores recorded in earlier scopes.
  for (Scope scope : SCOPES_IN_INDEX_ORDER) {
    const size_t s = static_cast<size_t>(scope);
    indexes_[s] = _index_rules_by_feature(scope, rules_by_scope_[s], scores);
  }
  // Run again so that longest_scope_ reflects the scope lists now filled, which _match uses to
  // size its marks.
  index_names();
}

// by_name_ holds rule position + 1, with 0 for an empty slot, at most half full: 5 rules give
// bit_ceil(10) = 16 slots. The answer is the first rule whose name repeats an earlier one, or
// nullptr.
const Rule* RuleSet::index_names() {
  const Rule* duplicate = nullptr;
  by_name_.assign(std::max<size_t>(16, std::bit_ceil(rules_.size() * 2)), 0);
  const size_t mask = by_name_.size() - 1;
  for (size_t i = 0; i < rules_.size(); ++i) {
    // The first of equal names is kept (a set built from rules never has two).
    for (size_t slot = std::hash<std::string_view>{}(rules_[i].name) & mask;; slot = (slot + 1) & mask) {
      if (by_name_[slot] == 0) {
        by_name_[slot] = static_cast<uint32_t>(i + 1);
        break;
      }
      if (rules_[by_name_[slot] - 1].name == rules_[i].name) {
        if (!duplicate) duplicate = &rules_[i];
        break;
      }
    }
  }
  // Each rule's MatchedRule features once, whatever the number of its scopes; the features
  // of a namespace are interned at its first rule and copied for the others.
  match_features_.clear();
  match_feature_starts_.clear();
  match_features_.reserve(rules_.size() * 4);
  match_feature_starts_.reserve(rules_.size() + 1);
  // The keys view namespace text owned by the rules or their meta source, which live as long as
  // rules_.
  std::unordered_map<std::string_view, std::pair<uint32_t, uint32_t>> namespaces;  // -> features' range
  for (const Rule& rule : rules_) {
    match_feature_starts_.push_back(static_cast<uint32_t>(match_features_.size()));
    match_features_.push_back(MatchedRule(rule.name));
    std::optional<std::string_view> ns = rule.get_namespace();
    if (!ns || ns->empty()) continue;
    auto [it, added] = namespaces.try_emplace(*ns);
    if (!added) {
      auto [start, count] = it->second;
      for (uint32_t k = 0; k < count; ++k) match_features_.push_back(match_features_[start + k]);
      continue;
    }
    const auto start = static_cast<uint32_t>(match_features_.size());
    for_each_rule_namespace(rule, [&](std::string_view n) { match_features_.push_back(MatchedRule(n)); });
    it->second = {start, static_cast<uint32_t>(match_features_.size()) - start};
  }
  match_feature_starts_.push_back(static_cast<uint32_t>(match_features_.size()));
  size_t longest = 0;
  for (const auto& list : rules_by_scope_) longest = std::max(longest, list.size());
  longest_scope_ = longest;
  return duplicate;
}

// `rule` must be an element of rules_: its position is taken by pointer arithmetic.
std::span<const Feature> RuleSet::match_features_of(const Rule& rule) const noexcept {
  const auto i = static_cast<size_t>(&rule - rules_.data());
  return std::span<const Feature>(match_features_).subspan(match_feature_starts_[i],
                                                            match_feature_starts_[i + 1] - match_feature_starts_[i]);
}

// Maps the names in each scope list to positions; a name with no rule throws ValueError. With
// equal names the first position wins, and the other overload then rejects the duplicate.
RuleSet RuleSet::restore(std::vector<Rule> rules, size_t source_rule_count,
                         const std::array<std::vector<std::string>, SCOPE_COUNT>& scope_rule_names,
                         std::array<RuleFeatureIndex, SCOPE_COUNT> indexes) {
  std::unordered_map<std::string_view, uint32_t> position;
  position.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) position.emplace(rules[i].name, static_cast<uint32_t>(i));
  std::array<std::vector<uint32_t>, SCOPE_COUNT> positions;
  for (size_t s = 0; s < SCOPE_COUNT; ++s) {
    positions[s].reserve(scope_rule_names[s].size());
    for (const std::string& name : scope_rule_names[s]) {
      auto it = position.find(name);
      if (it == position.end()) throw ValueError(fmt::format("rule set: scope list names a missing rule: {}", name));
      positions[s].push_back(it->second);
    }
  }
  return restore(std::move(rules), source_rule_count, positions, std::move(indexes));
}

RuleSet::~RuleSet() = default;

RuleSet& RuleSet::operator=(RuleSet&& other) noexcept {
  if (this != &other) {
    // The members in reverse order of declaration, as the destructor ends them: the rules
    // before the arena of their statements.
    this->~RuleSet();
    new (this) RuleSet(std::move(other));
  }
  return *this;
}

// Rebuilds a set from stored parts without parsing, extracting or ordering again. Every scope
// position must lie within `rules` and every rank of an index within its scope's list, or a
// ValueError is thrown before the indexes are adopted.
RuleSet RuleSet::restore(std::vector<Rule> rules, size_t source_rule_count,
                         const std::array<std::vector<uint32_t>, SCOPE_COUNT>& scope_rule_positions,
                         std::array<RuleFeatureIndex, SCOPE_COUNT> indexes, std::unique_ptr<StatementArena> arena) {
  RuleSet out;
  out.arena_ = std::move(arena);
  out.rules_ = std::move(rules);
  out.source_rule_count_ = source_rule_count;
  for (size_t s = 0; s < SCOPE_COUNT; ++s) {
    auto& list = out.rules_by_scope_[s];
    list.reserve(scope_rule_positions[s].size());
    for (uint32_t i : scope_rule_positions[s]) {
      if (i >= out.rules_.size()) throw ValueError(fmt::format("rule set: scope list names a missing rule: #{}", i));
      list.push_back(&out.rules_[i]);
    }
    const RuleFeatureIndex& index = indexes[s];
    auto check = [&](RuleFeatureIndex::Rank rank) {
      if (rank >= list.size()) throw ValueError(fmt::format("rule set: index rank {} outside its rule list", rank));
    };
    for (const auto& e : index.features())
      for (auto r : e.ranks) check(r);
    for (const auto& e : index.string_rules()) check(e.rank);
    for (const auto& e : index.bytes_rules()) check(e.rank);
    for (auto r : index.unindexed_rules()) check(r);
  }
  out.indexes_ = std::move(indexes);
  // index_names also computes longest_scope_, which needs the scope lists filled above.
  if (const Rule* duplicate = out.index_names())
    throw ValueError(fmt::format("duplicate rule name {}", duplicate->name));
  out.rules_by_namespace_ = index_rules_by_namespace(pointers(out.rules_));
  return out;
}

// Probes from the name's hash until an empty slot. A set with no table, such as a
// default-constructed one, answers nullptr at once.
const Rule* RuleSet::find(std::string_view name) const {
  if (by_name_.empty()) return nullptr;
  const size_t mask = by_name_.size() - 1;
  for (size_t slot = std::hash<std::string_view>{}(name) & mask;; slot = (slot + 1) & mask) {
    const uint32_t entry = by_name_[slot];
    if (entry == 0) return nullptr;
    if (rules_[entry - 1].name == name) return &rules_[entry - 1];
  }
}

const Rule& RuleSet::operator[](std::string_view name) const {
  const Rule* rule = find(name);
  if (!rule) throw ValueError(fmt::format("rule not found: {}", name));
  return *rule;
}

// Consults only the exact lookup table, not the string or bytes search lists. Ranks ascend, so the
// names come in dependency order.
std::vector<std::string_view> RuleSet::rules_by_feature(Scope scope, const Feature& feature) const {
  std::vector<std::string_view> out;
  const size_t s = static_cast<size_t>(scope);
  if (const auto* ranks = indexes_[s].find(feature))
    for (auto r : *ranks) out.push_back(rules_by_scope_[s][r]->name);
  return out;
}

namespace {

// Scratch of RuleSet::_match, one per thread, shared by every rule set: a mark per rank
// (queued or evaluated in the current call when equal to `epoch`; every call takes a new
// epoch, so marks left by another set are never equal to it), the queue as a min-heap of
// ranks, and the strings of the set being matched.
struct MatchScratch {
  std::vector<uint32_t> marks;
  uint32_t epoch = 0;
  std::vector<uint32_t> queue;
  std::vector<std::string_view> texts;
};

MatchScratch& match_scratch() {
  thread_local MatchScratch scratch;
  return scratch;
}

}  // namespace

ScopeMatch RuleSet::_match(Scope scope, const FeatureSet& features, const Address& address,
                           FeatureSet* spare) const {
  ScopeMatch out;
  const size_t s = static_cast<size_t>(scope);
  const auto& list = rules_by_scope_[s];
  if (list.empty()) return out;
  const RuleFeatureIndex& index = indexes_[s];

  MatchScratch& scratch = match_scratch();
  // The marks grow to the longest scope list of any set matched on this thread and never shrink.
  if (scratch.marks.size() < longest_scope_) scratch.marks.resize(longest_scope_, 0);
  // After 2^32 - 1 calls the epoch would repeat, so all marks are cleared and counting restarts at
  // 1; stale marks then never equal the current epoch.
  if (++scratch.epoch == 0) {  // wrapped: forget every old mark
    std::fill(scratch.marks.begin(), scratch.marks.end(), 0);
    scratch.epoch = 1;
  }
  const uint32_t epoch = scratch.epoch;
  uint32_t* marks = scratch.marks.data();
  std::vector<uint32_t>& queue = scratch.queue;
  queue.clear();
  // Queues each rank at most once per call.
  auto consider = [&](uint32_t rank) {
    if (marks[rank] != epoch) {
      marks[rank] = epoch;
      queue.push_back(rank);
    }
  };

  // 1. Exact features: one lookup per feature of the set.
  for (size_t i = 0; i < features.size(); ++i)
    if (const auto* ranks = index.find(features.entry(i).feature, features.hash_of(i)))
      for (uint32_t r : *ranks) consider(r);

  // 2. OS "any" on either side.
  if (!index.os_rules().empty() && !features.os_positions().empty()) {
    // An input OS of "any" brings in every rule naming an OS. Rules naming OS "any" come in
    // whenever the input has any OS feature at all.
    static const InternedString ANY(OS_ANY);
    for (uint32_t pos : features.os_positions())
      if (features.entry(pos).feature.text_value() == ANY) {
        for (uint32_t r : index.os_rules()) consider(r);
        break;
      }
    if (const auto* ranks = index.os_any_rules())
      for (uint32_t r : *ranks) consider(r);
  }

  // 3. String searches against the strings of the set only.
  if (!index.string_rules().empty() && !features.string_positions().empty()) {
    // The reused buffer gathers the input's strings once per call, not once per search rule.
    std::vector<std::string_view>& texts = scratch.texts;
    texts.clear();
    for (uint32_t pos : features.string_positions()) texts.push_back(features.entry(pos).feature.text());
    for (const auto& rule : index.string_rules()) {
      // A rank already queued by an earlier step is not searched again.
      if (marks[rule.rank] == epoch) continue;
      if (std::any_of(rule.features.begin(), rule.features.end(),
                      [&texts](const Feature& search) { return search.search_any(texts); }))
        consider(rule.rank);
    }
  }

  // 4. Bytes prefixes against the bytes of the set only.
  if (!index.bytes_rules().empty() && !features.bytes_positions().empty()) {
    for (const auto& rule : index.bytes_rules()) {
      if (marks[rule.rank] == epoch) continue;
      bool found = false;
      for (const Feature& wanted : rule.features) {
        for (uint32_t pos : features.bytes_positions())
          if (features.entry(pos).feature.bytes().starts_with(wanted.bytes())) {
            found = true;
            break;
          }
        if (found) break;
      }
      if (found) consider(rule.rank);
    }
  }

  // 5. Rules that no feature decides.
  for (uint32_t r : index.unindexed_rules()) consider(r);

  if (queue.empty()) return out;

  // 6, 7. Evaluate in rank order; a match may bring in the rules listed under its
  // MatchedRule features, all of which rank after it.
  std::make_heap(queue.begin(), queue.end(), std::greater<>());
  while (!queue.empty()) {
    std::pop_heap(queue.begin(), queue.end(), std::greater<>());
    const uint32_t rank = queue.back();
    queue.pop_back();
    const Rule& rule = *list[rank];
    // Once a rule has matched, this is the extended set, so later rules see the earlier matches.
    const FeatureSet& current = out.features(features);
    // A short-circuit pass filters out failures cheaply. Only matches get the full evaluation that
    // produces the kept Result, and a full failure after a short-circuit success is an internal
    // error.
    if (!rule.evaluate(current, true).success) continue;
    Result full = rule.evaluate(current, false);
    if (!full.success)
      throw RuntimeError(fmt::format("internal error: rule {} matched only with short-circuiting", rule.name));
    out.results[rule.name].emplace_back(address, std::move(full));
    if (!out.extended) {
      // Every read below goes through out.features(): moving the given set away is safe.
      if (spare)
        out.extended.emplace(std::move(*spare));
      else
        out.extended.emplace(features);
    }
    index_rule_matches(*out.extended, rule, AddressSet(address));
    // The matched rule's name and namespaces can make further rules candidates. Those are pushed
    // onto the heap unless already marked, so a rule indexed under MatchedRule("a") joins the
    // queue when any rule in namespace "a" matches.
    for (const Feature& added : match_features_of(rule))
      if (const auto* ranks = index.find(added))
        for (uint32_t r : *ranks)
          if (marks[r] != epoch) {
            marks[r] = epoch;
            queue.push_back(r);
            std::push_heap(queue.begin(), queue.end(), std::greater<>());
          }
  }
  return out;
}

// Passes the set both as input and as spare, so the first match moves it into the extended set
// instead of copying it.
ScopeMatch RuleSet::match(Scope scope, FeatureSet&& features, const Address& address) const {
  return _match(scope, features, address, &features);
}

// With paranoid set, the plain matcher is run as well and both answers are compared. Differing
// feature sets are logged with "+ " for features only in the indexed answer and "- " for those
// only in the plain one. A feature difference, or a different set of matched rule names, throws
// RuntimeError; addresses and match counts are not compared.
ScopeMatch RuleSet::match(Scope scope, const FeatureSet& features, const Address& address, bool paranoid) const {
  ScopeMatch indexed = _match(scope, features, address);
  if (!paranoid) return indexed;

  auto [plain_features, plain_results] = velk::match(rules_by_scope(scope), features, address);
  const FeatureSet& indexed_features = indexed.features(features);
  const bool same_features = indexed_features == plain_features;
  if (!same_features) {
    VELK_WARNING(logger(), "paranoid: {}: {}", scope_name(scope), esc(address.str()));
    std::vector<Feature> all;
    for (const auto& e : indexed_features) all.push_back(e.feature);
    for (const auto& e : plain_features)
      if (!indexed_features.contains(e.feature)) all.push_back(e.feature);
    std::sort(all.begin(), all.end());
    for (const Feature& f : all) {
      const bool in_indexed = indexed_features.contains(f), in_plain = plain_features.contains(f);
      const char* mark = in_indexed && in_plain ? "  " : in_indexed ? "+ " : "- ";
      VELK_WARNING(logger(), "paranoid: {}{}", mark, esc(f.str()));
    }
  }
  std::set<std::string_view> indexed_names, plain_names;
  for (const auto& e : indexed.results) indexed_names.insert(e.name);
  for (const auto& e : plain_results) plain_names.insert(e.name);
  if (!same_features || indexed_names != plain_names)
    throw RuntimeError(fmt::format("internal error: the indexed matcher disagrees with the plain matcher at {} {}",
                                   scope_name(scope), address.str()));
  return indexed;
}

// A rule is picked when any meta value is text containing `tag`, or a sequence holding such a text
// or a mapping with `tag` as a key. For example, tag "T1055" picks a rule whose att&ck list holds
// "Process Injection [T1055]". Reading meta() builds the lazy meta of every rule it visits.
RuleSet RuleSet::filter_rules_by_meta(std::string_view tag) const {
  std::optional<RuleSet> picked = select_rules([tag](const Rule& rule) {
    const yaml::Node& meta = rule.meta();
    if (!meta.is_mapping()) return false;
    for (const auto& [key, value] : meta.entries) {
      std::optional<std::string_view> found;
      if (value.is_string()) {
        if (value.text.find(tag) != std::string::npos) found = value.text;
      } else if (value.is_sequence()) {
        for (const auto& item : value.items) {
          if (item.is_string() && item.text.find(tag) != std::string::npos) {
            found = item.text;
            break;
          }
          // A mapping "contains" its keys.
          if (item.is_mapping() && item.find(tag)) {
            found = tag;
            break;
          }
        }
      }
      if (!found) continue;
      VELK_DEBUG(logger(), "using rule \"{}\" and dependencies, found tag in meta.{}: {}", esc(rule.name),
                 esc(key.text), esc(*found));
      return true;
    }
    return false;
  });
  if (!picked) throw InvalidRuleSet("no rules selected");
  return std::move(*picked);
}

// The picked rules and all they depend on are cloned in rules_ order into a new set; a cycle
// reached from a picked rule throws InvalidRule. When nothing is picked the answer is nullopt.
std::optional<RuleSet> RuleSet::select_rules(const std::function<bool(const Rule&)>& pick) const {
  const std::vector<const Rule*> ptrs = pointers(rules_);
  const DependencyGraph graph(ptrs, rules_by_namespace_);
  std::vector<uint8_t> state(rules_.size(), 0);
  bool any = false;
  for (uint32_t i = 0; i < rules_.size(); ++i) {
    if (!pick(rules_[i])) continue;
    graph.walk(i, state);
    any = true;
  }
  if (!any) return std::nullopt;
  std::vector<Rule> selected;
  for (size_t i = 0; i < rules_.size(); ++i)
    if (state[i] == 2) selected.push_back(rules_[i].clone());
  return RuleSet(std::move(selected));
}

// ---------------------------------------------------------------------------------------
// Loading

bool is_nursery_rule_path(const fs::path& path) {
  // Compares whole path components: "rules/nursery/x.yml" counts, "rules/nursery-old/x.yml" does
  // not.
  for (const auto& part : path)
    if (part == "nursery") return true;
  return false;
}

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Git metadata and documentation are expected beside rules and skipped without a word.
bool is_quietly_skipped(std::string_view name) {
  // For example ".gitignore", ".gitattributes", "README.md" and "notes.txt" are skipped without a
  // warning.
  return starts_with(name, ".git") || ends_with(name, ".git") || ends_with(name, ".md") || ends_with(name, ".txt");
}

[[noreturn]] void throw_unreadable(const fs::path& path, const std::error_code& ec) {
  throw IOError(fmt::format("rule path {} cannot be read: {}", path.string(), ec.message()));
}

void walk_rule_directory(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  // Iteration stops at the first error, which throw_unreadable then reports as an IOError.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) throw_unreadable(dir, ec);
  // Sorting by file name makes the order of rules independent of the order the file system lists
  // them in.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  // A directory's own files first, then its subdirectories; a directory whose path holds
  // ".git" is skipped with all it contains.
  const bool in_git = dir.string().find(".git") != std::string::npos;
  std::vector<fs::path> subdirs;
  for (const auto& entry : entries) {
    // Errors from these type checks are not reported: an entry whose type cannot be read is
    // skipped as not a regular file.
    const bool is_link = entry.is_symlink(ec);
    if (entry.is_directory(ec)) {
      if (!is_link) subdirs.push_back(entry.path());  // links to directories are not followed
      continue;
    }
    if (in_git || !entry.is_regular_file(ec)) continue;
    const std::string name = entry.path().filename().string();
    if (ends_with(name, ".yml")) {
      out.push_back(entry.path());
    } else if (!is_quietly_skipped(name)) {
      VELK_WARNING(logger(), "skipping non-.yml file: {}", esc(name));
    }
  }
  for (const auto& sub : subdirs) {
    if (sub.string().find(".git") != std::string::npos) continue;
    walk_rule_directory(sub, out);
  }
}

// The bytes of one rule file; a file larger than any rule is refused before it is read
// whole.
std::string read_rule_file(const fs::path& path) {
  // Reads in 64 KiB chunks and throws InvalidRule once more than MAX_RULE_TEXT_SIZE bytes have
  // arrived, so at most one chunk beyond the cap is ever held.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IOError(fmt::format("cannot read rule file {}: {}", path.string(), std::strerror(errno)));
  std::string bytes;
  char buffer[64 * 1024];
  // The gcount test keeps the final, partial chunk, for which read() reports failure.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    bytes.append(buffer, static_cast<size_t>(in.gcount()));
    if (bytes.size() > MAX_RULE_TEXT_SIZE)
      throw InvalidRule(fmt::format("rule text too large: {}: more than {} bytes", path.string(), MAX_RULE_TEXT_SIZE));
  }
  // bad() separates a read error from the ordinary end of file, which also leaves the stream
  // failed.
  if (in.bad()) throw IOError(fmt::format("cannot read rule file {}", path.string()));
  return bytes;
}

}  // namespace

// Paths keep the order given, with each directory expanded in place. A path that is missing or
// cannot be stat'ed throws IOError; anything that is neither a file nor a directory is skipped
// with a warning.
std::vector<fs::path> collect_rule_file_paths(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  for (const fs::path& path : paths) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status))
      throw IOError(fmt::format("rule path {} does not exist or cannot be accessed", path.string()));
    if (fs::is_directory(status)) {
      VELK_DEBUG(logger(), "reading rules from directory {}", esc(path.string()));
      walk_rule_directory(path, out);
    } else if (fs::is_regular_file(status)) {
      out.push_back(path);
    } else {
      VELK_WARNING(logger(), "skipping rule path {}: not a file or directory", esc(path.string()));
    }
  }
  return out;
}

// Every file is read before the cache is consulted, and the cache lookup is given the contents. A
// hit returns without parsing and without calling on_load_rule.
RuleSet get_rules(const std::vector<fs::path>& rule_paths, const std::optional<fs::path>& cache_dir,
                  const OnLoadRule& on_load_rule, bool enable_cache) {
  const fs::path directory = cache_dir ? *cache_dir : cache_hooks::default_directory();

  const std::vector<fs::path> files = collect_rule_file_paths(rule_paths);
  std::vector<std::string> contents;
  contents.reserve(files.size());
  for (const fs::path& file : files) contents.push_back(read_rule_file(file));

  if (enable_cache)
    if (std::optional<RuleSet> cached = cache_hooks::load(directory, contents)) return std::move(*cached);

  std::vector<Rule> rules;
  rules.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    // The callback gets the path, its index and the total before that file is parsed.
    if (on_load_rule) on_load_rule(files[i], i, files.size());
    // Parse errors surface as InvalidRule from from_yaml, which carries no file path.
    Rule rule = Rule::from_yaml(contents[i]);
    rule.set_meta("velk/path", yaml::Node::from_string(files[i].generic_string()));
    rule.set_meta("velk/nursery", yaml::Node::from_bool(is_nursery_rule_path(files[i])));
    VELK_DEBUG(logger(), "loaded rule: '{}' with scope: {}", esc(rule.name), rule.scopes.str());
    rules.push_back(std::move(rule));
  }

  // The constructor rejects duplicate names, missing dependencies, cycles and an empty set. store
  // is called whether or not enable_cache was set.
  RuleSet ruleset(std::move(rules));
  cache_hooks::store(directory, ruleset);
  return ruleset;
}

}  // namespace velk::rules
