// The capability search: walking an extractor's scopes, matching the rules of each scope
// and passing matches upward as "match" features. This header holds what does not depend
// on the kind of input: the counts a search returns, the file-scope match that ends every
// search (and runs alone before code analysis to find file limitations), the
// file-limitation banner, and find_capabilities, which picks the static or the dynamic walk
// (static.h, dynamic.h) for an extractor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velk/engine.h"
#include "velk/features/common.h"
#include "velk/features/extractors/base_extractor.h"
#include "velk/features/freeze/address.h"
#include "velk/rules/ruleset.h"

namespace velk::capabilities {

using features::extractors::DynamicFeatureExtractor;
using features::extractors::FeatureExtractor;
using features::extractors::StaticFeatureExtractor;
using rules::RuleSet;
using rules::ScopeMatch;

// ---------------------------------------------------------------------------------------
// Counts returned with the matches (the members of the result document's metadata)

struct FunctionFeatureCount {
  freeze::Address address;
  uint64_t count = 0;  // distinct features of the function
  friend bool operator==(const FunctionFeatureCount&, const FunctionFeatureCount&) = default;
};

struct LibraryFunction {
  freeze::Address address;
  std::string name;
  friend bool operator==(const LibraryFunction&, const LibraryFunction&) = default;
};

struct StaticFeatureCounts {
  uint64_t file = 0;  // distinct features at file scope
  std::vector<FunctionFeatureCount> functions;  // analysed functions, in walk order
};

struct ProcessFeatureCount {
  freeze::Address address;
  uint64_t count = 0;  // distinct features of the process
  friend bool operator==(const ProcessFeatureCount&, const ProcessFeatureCount&) = default;
};

struct DynamicFeatureCounts {
  uint64_t file = 0;
  std::vector<ProcessFeatureCount> processes;  // in walk order
};

struct StaticCounts {
  StaticFeatureCounts feature_counts;
  std::vector<LibraryFunction> library_functions;  // skipped functions, in walk order
};

struct DynamicCounts {
  DynamicFeatureCounts feature_counts;
};

using Counts = std::variant<StaticCounts, DynamicCounts>;

// What a whole search answers: the matches of every scope and the counts.
struct Capabilities {
  MatchResults matches;
  Counts counts;
};

// ---------------------------------------------------------------------------------------
// File scope

struct FileCapabilities {
  MatchResults matches;
  size_t feature_count = 0;  // distinct features at file scope, lower-scope matches included
};

// Matches the file-scope rules against the extractor's file and global features plus
// `lower_scope_features` (the match features of the narrower scopes; may be empty).
// A feature seen at an integer address of value 0 is present without that location.
FileCapabilities find_file_capabilities(const RuleSet& rules, FeatureExtractor& extractor,
                                        const FeatureSet& lower_scope_features);

// Whether a file-limitation rule (namespace "internal/limitation/file") is among the
// matches. The first one in rule-set order is reported with a warning banner: its
// description, the rule name and, when standalone (the command line), a hint to use -v.
bool has_file_limitation(const RuleSet& rules, const MatchResults& capabilities, bool is_standalone = true);

// The static search for a static extractor, the dynamic search for a dynamic one; any
// other extractor is a ValueError "unexpected extractor type: NAME".
Capabilities find_capabilities(const RuleSet& rules, FeatureExtractor& extractor, bool disable_progress = false);

// ---------------------------------------------------------------------------------------
// Shared by the walks

// Appends every pair the producer pushes to the feature set.
template <typename Producer>
void add_features(FeatureSet& features, Producer&& produce) {
  auto add = [&features](const Feature& f, const Address& a) { features.add(f, a); };
  std::forward<Producer>(produce)(features::extractors::FeatureSink(add));
}

// Matches the rules of one scope at the address and leaves the set extended with the
// match features of the matches (the rule set copies the set only when something matched).
MatchResults match_and_index(const RuleSet& rules, rules::Scope scope, FeatureSet& features,
                             const Address& address);

// For every rule of the results, in order, its match features at the addresses of all its
// matches.
void index_matches(FeatureSet& features, const RuleSet& rules, const MatchResults& results);

}  // namespace velk::capabilities
