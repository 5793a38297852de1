// Rule sets: a whole library of rules, checked and ordered so that it can be matched at
// once. Building a set makes every name unique, lifts subscopes into rules of their own,
// checks that every "match" names an existing rule or namespace, rejects dependency
// cycles, orders the rules of each scope so that a rule comes after every rule it depends
// on, and builds per scope a feature index: for every rule the features it cannot match
// without, so that matching one scope evaluates only the rules whose features occur.
//
// Loading (get_rules) turns rule paths into a set: it collects the rule files, asks the
// rule cache for a set built from exactly these contents, and otherwise parses every file.
//
// A RuleSet is not changed after construction, except for scratch buffers that match()
// reuses between calls: it is not thread-safe (nor is evaluation, see engine.h).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velk/engine.h"
#include "velk/features/address.h"
#include "velk/features/common.h"
#include "velk/rules/rules.h"

namespace velk::rules {

// ---------------------------------------------------------------------------------------
// Feature index of one scope

// The scores of rules already indexed (rule name -> score), shared by the indexes of all
// scopes while a set is built, so that a rule matching another rule inherits its score.
using RuleScores = std::unordered_map<std::string, int, NamespaceHash, std::equal_to<>>;

// The rules of one scope list that are candidates for a feature set, by rank (the
// position in the scope's rule list). A rule is a candidate when:
//  - a feature of the set is one of its exact features (hash lookup), or
//  - one of its string searches (Substring, Regex) succeeds on a string of the set, or
//  - one of its bytes features is a prefix of a bytes feature of the set, or
//  - it cannot be indexed at all (see unindexed_rules()).
// OS features follow the "any" rule of their evaluation: an OS "any" in the set makes every
// rule listed under an OS feature a candidate, and any OS in the set makes the rules listed
// under OS "any" candidates.
class RuleFeatureIndex {
 public:
  using Rank = uint32_t;
  struct FeatureRules {
    Feature feature;
    std::vector<Rank> ranks;  // ascending
  };
  struct SearchRule {
    Rank rank;
    std::vector<Feature> features;  // Substring and Regex, or Bytes
  };

  // Building (also used to restore an index that was saved).
  // Room for `features` exact features, so that adding them does not grow the table.
  void reserve(size_t features);
  void add_feature_rule(const Feature& feature, Rank rank);
  void add_string_rule(Rank rank, std::vector<Feature> features);
  void add_bytes_rule(Rank rank, std::vector<Feature> features);
  void add_unindexed_rule(Rank rank);

  // Exact features with the ranks of the rules listed under each, in first-insertion order.
  std::span<const FeatureRules> features() const noexcept { return entries_; }
  // The ranks listed under a feature (by equality), or nullptr.
  const std::vector<Rank>* find(const Feature& feature) const noexcept;
  // With the feature's hash (Feature::hash) already known.
  const std::vector<Rank>* find(const Feature& feature, size_t hash) const noexcept;
  std::span<const SearchRule> string_rules() const noexcept { return string_rules_; }
  std::span<const SearchRule> bytes_rules() const noexcept { return bytes_rules_; }
  // Rules that can match without any particular feature (a root "not", "optional", a count
  // that allows zero, an "and" of no indexable child, an "or" with such a branch). They are
  // candidates for every feature set, which gives exactly what evaluating them in order
  // would give.
  std::span<const Rank> unindexed_rules() const noexcept { return unindexed_; }
  // Every rank listed under some OS feature, ascending, each once.
  std::span<const Rank> os_rules() const noexcept { return os_rules_; }
  // The ranks listed under OS "any", or nullptr.
  const std::vector<Rank>* os_any_rules() const noexcept {
    return os_any_entry_ == NONE ? nullptr : &entries_[os_any_entry_].ranks;
  }
  // Whether a set holding this feature (hash = Feature::hash) may have a candidate because
  // of it: it is listed, or it is a string, bytes or OS feature and rules of that kind of
  // search exist. False means the feature alone brings no candidate; together with no
  // unindexed rules, a set of such features has none.
  bool may_select(const Feature& feature, size_t hash) const noexcept;

 private:
  void insert_slot(size_t entry, size_t hash);
  size_t find_entry(const Feature& feature) const noexcept { return find_entry(feature, feature.hash()); }
  size_t find_entry(const Feature& feature, size_t hash) const noexcept;

  std::vector<FeatureRules> entries_;
  // Open addressing over entries_: 0 empty, else (hash high bits << 32) | (entry + 1).
  std::vector<uint64_t> slots_;
  std::vector<SearchRule> string_rules_;
  std::vector<SearchRule> bytes_rules_;
  std::vector<Rank> unindexed_;
  std::vector<Rank> os_rules_;
  static constexpr size_t NONE = SIZE_MAX;
  size_t os_any_entry_ = NONE;
};

// How selective a feature is expected to be; higher is rarer. MatchedRule takes the score
// recorded for the rule it names, 9 when there is none.
int _score_feature(const RuleScores& scores, const Feature& feature);

// The index features chosen for one rule tree: nothing when the tree can match without any
// particular feature, else the score and the features one of which must be present.
// `exact` marks features that a count looks up by equality: they are indexed by equality
// even when they are substring, regex, bytes or OS features, because a count does not
// search.
struct IndexFeature {
  Feature feature;
  bool exact = false;
  friend bool operator==(const IndexFeature&, const IndexFeature&) = default;
};
struct IndexSelection {
  int score = 0;
  std::vector<IndexFeature> features;
};
std::optional<IndexSelection> select_index_features(const RuleScores& scores, const Node& node);

// Builds the index of one scope from its rule list (dependency order), recording each
// rule's score in `scores`. Logs the choices at debug level.
RuleFeatureIndex _index_rules_by_feature(Scope scope, std::span<const Rule* const> rules, RuleScores& scores);

// ---------------------------------------------------------------------------------------
// Rule set

// What matching one scope answers. `results` holds the matches; `extended` is the copy of
// the caller's feature set with the MatchedRule features of the matches, present only when
// some rule matched (otherwise the extended set is the caller's own, which is never
// changed).
struct ScopeMatch {
  std::optional<FeatureSet> extended;
  MatchResults results;

  const FeatureSet& features(const FeatureSet& given) const noexcept { return extended ? *extended : given; }
};

class RuleSet {
 public:
  // The seven scopes with rule lists, in the order their indexes are built.
  static constexpr std::array<Scope, 7> SCOPES_IN_INDEX_ORDER = {
      Scope::CALL, Scope::THREAD, Scope::PROCESS, Scope::INSTRUCTION, Scope::BASIC_BLOCK, Scope::FUNCTION, Scope::FILE};

  // Builds the set; the rules are changed (subscopes replaced by "match" features, children
  // reordered by the optimiser). Throws InvalidRule for a duplicate name ("duplicate rule
  // name: X"), a missing dependency and a dependency cycle, InvalidRuleSet "no rules
  // selected" for an empty list.
  explicit RuleSet(std::vector<Rule> rules);

  RuleSet(RuleSet&&) noexcept = default;
  // Ends the rules before the arena that holds their statements (a member-wise assignment
  // would release the old arena first).
  RuleSet& operator=(RuleSet&& other) noexcept;
  ~RuleSet();
  RuleSet(const RuleSet&) = delete;
  RuleSet& operator=(const RuleSet&) = delete;

  // A set restored from its parts (the rule cache): the rules in the set's order, the names
  // of each scope's list in dependency order, and each scope's index, whose ranks refer to
  // that list. The namespace index is rebuilt. Throws ValueError when the parts do not fit
  // together (a name that is not a rule, a rank outside its list, two rules of one name).
  static RuleSet restore(std::vector<Rule> rules, size_t source_rule_count,
                         const std::array<std::vector<std::string>, SCOPE_COUNT>& scope_rule_names,
                         std::array<RuleFeatureIndex, SCOPE_COUNT> indexes);
  // The same with each scope's list given as positions in `rules`. `arena`, when given,
  // holds the rules' statements: the set keeps it until the rules are gone.
  static RuleSet restore(std::vector<Rule> rules, size_t source_rule_count,
                         const std::array<std::vector<uint32_t>, SCOPE_COUNT>& scope_rule_positions,
                         std::array<RuleFeatureIndex, SCOPE_COUNT> indexes,
                         std::unique_ptr<StatementArena> arena = nullptr);

  // Every rule, given rules first, then the generated subscope rules level by level.
  const std::vector<Rule>& rules() const noexcept { return rules_; }
  size_t size() const noexcept { return rules_.size(); }
  // The rule of that name; ValueError when there is none.
  const Rule& operator[](std::string_view name) const;
  const Rule* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The number of rules given, before subscope extraction.
  size_t source_rule_count() const noexcept { return source_rule_count_; }

  const NamespaceIndex& rules_by_namespace() const noexcept { return rules_by_namespace_; }
  // The rules whose static or dynamic scope is `scope`, in dependency order. Empty for
  // global.
  std::span<const Rule* const> rules_by_scope(Scope scope) const noexcept {
    return rules_by_scope_[static_cast<size_t>(scope)];
  }
  std::span<const Rule* const> file_rules() const noexcept { return rules_by_scope(Scope::FILE); }
  std::span<const Rule* const> process_rules() const noexcept { return rules_by_scope(Scope::PROCESS); }
  std::span<const Rule* const> thread_rules() const noexcept { return rules_by_scope(Scope::THREAD); }
  std::span<const Rule* const> call_rules() const noexcept { return rules_by_scope(Scope::CALL); }
  std::span<const Rule* const> function_rules() const noexcept { return rules_by_scope(Scope::FUNCTION); }
  std::span<const Rule* const> basic_block_rules() const noexcept { return rules_by_scope(Scope::BASIC_BLOCK); }
  std::span<const Rule* const> instruction_rules() const noexcept { return rules_by_scope(Scope::INSTRUCTION); }

  const RuleFeatureIndex& feature_index(Scope scope) const noexcept { return indexes_[static_cast<size_t>(scope)]; }
  // The names of the rules listed under a feature in a scope's index (tests, diagnostics).
  std::vector<std::string_view> rules_by_feature(Scope scope, const Feature& feature) const;

  // Matches the rules of the scope against the features, exactly as the plain matcher over
  // rules_by_scope(scope) would, but evaluating only candidate rules (see RuleFeatureIndex).
  // With `paranoid` the plain matcher runs as well; differing feature sets are logged as
  // warnings and, like differing matched rules, raise RuntimeError.
  ScopeMatch match(Scope scope, const FeatureSet& features, const Address& address, bool paranoid = false) const;
  // The same over a set the caller gives up: the first match extends it in place (in
  // ScopeMatch::extended) instead of a copy. `features` is left unspecified.
  ScopeMatch match(Scope scope, FeatureSet&& features, const Address& address) const;

  // A new set of the rules whose meta mentions the tag (a text value containing it, or a
  // list with a text element containing it), with all their dependencies. InvalidRuleSet
  // "no rules selected" when there is none.
  RuleSet filter_rules_by_meta(std::string_view tag) const;
  // A new set of the rules `pick` answers true for, with all their dependencies, or
  // nullopt when it picks none.
  std::optional<RuleSet> select_rules(const std::function<bool(const Rule&)>& pick) const;

 private:
  RuleSet() = default;
  // Indexes names and match features; answers a rule whose name an earlier rule has, if any.
  const Rule* index_names();
  // `spare`, when given, is `features` itself, free to be moved into the result.
  ScopeMatch _match(Scope scope, const FeatureSet& features, const Address& address,
                    FeatureSet* spare = nullptr) const;

  // Declared before rules_, so destroyed after them.
  std::unique_ptr<StatementArena> arena_;
  std::vector<Rule> rules_;
  // Rules by name, open addressing: 0 empty, else the position in rules_ + 1. At most half
  // full; a power of two in size.
  std::vector<uint32_t> by_name_;
  size_t source_rule_count_ = 0;
  NamespaceIndex rules_by_namespace_;
  std::array<std::vector<const Rule*>, SCOPE_COUNT> rules_by_scope_;
  std::array<RuleFeatureIndex, SCOPE_COUNT> indexes_;
  // The MatchedRule features a match of a rule adds (its name, then its namespaces),
  // interned once: rule i's are match_features_[match_feature_starts_[i], [i + 1]).
  std::vector<Feature> match_features_;
  std::vector<uint32_t> match_feature_starts_;
  std::span<const Feature> match_features_of(const Rule& rule) const noexcept;

  // The longest rule list of a scope: the marks match() needs.
  size_t longest_scope_ = 0;
};

// ---------------------------------------------------------------------------------------
// Building blocks (public for tests and for the rule cache)

// Every namespace of the rules (with its parents) and the rules in it, in the rules' order.
NamespaceIndex index_rules_by_namespace(std::span<const Rule* const> rules);
NamespaceIndex index_rules_by_namespace(const std::vector<Rule>& rules);

// The rules, in order, whose static or dynamic scope is `scope`.
std::vector<const Rule*> get_rules_with_scope(std::span<const Rule* const> rules, Scope scope);

// The named rule and every rule it depends on, transitively, in the order of `rules`.
// InvalidRule "rule \"X\" has a circular dependency" when a walk meets a rule on its own
// path (a rule naming itself or its own namespace included).
std::vector<const Rule*> get_rules_and_dependencies(std::span<const Rule* const> rules, std::string_view name);

// The rules in an order where each comes after all rules it depends on. Expects no cycles.
std::vector<const Rule*> topologically_order_rules(std::span<const Rule* const> rules);

// InvalidRule "duplicate rule name: X" for the first name seen twice.
void ensure_rules_are_unique(std::span<const Rule> rules);
// InvalidRule "rule \"X\" depends on missing rule \"Y\"" for the first dependency that is
// neither a rule nor a namespace.
void ensure_rule_dependencies_are_met(std::span<const Rule> rules);

// ---------------------------------------------------------------------------------------
// Loading

// Whether a component of the path is exactly "nursery".
bool is_nursery_rule_path(const std::filesystem::path& path);

// The rule files of files and directories: a file is taken whatever its name; a directory
// is walked recursively (entries sorted by name, a directory's files before its
// subdirectories, directory links not followed) for regular files ending in ".yml".
// Directories whose path contains ".git" are skipped; other files are skipped with the
// warning "skipping non-.yml file: NAME" unless they are git or documentation files.
// IOError "rule path P does not exist or cannot be accessed" for a missing path.
std::vector<std::filesystem::path> collect_rule_file_paths(const std::vector<std::filesystem::path>& paths);

// Called with (path, index, total) before each rule file is parsed.
using OnLoadRule = std::function<void(const std::filesystem::path&, size_t, size_t)>;

// Loads the rule set from rule files and directories: the cached set for exactly these
// file contents when `enable_cache` and the cache has one, else every file parsed (meta
// "velk/path" and "velk/nursery" set) and the set built and stored in the cache. Without
// `cache_dir` the default cache directory is used. Errors: the IOError of a missing or
// unreadable path, InvalidRule (without path) for a file that does not parse, and the
// errors of building the set.
RuleSet get_rules(const std::vector<std::filesystem::path>& rule_paths,
                  const std::optional<std::filesystem::path>& cache_dir = std::nullopt,
                  const OnLoadRule& on_load_rule = {}, bool enable_cache = true);

}  // namespace velk::rules
