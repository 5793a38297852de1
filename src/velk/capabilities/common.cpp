/*
 * Holds the parts of the capability search that both the static and the dynamic walk share.
 * match_and_index matches one scope and keeps the extended set, so enclosing scopes see the match
 * features. index_matches turns a scope's results into features, and those become the
 * lower_scope_features of find_file_capabilities, the last step of each walk. has_file_limitation
 * prints a warning banner, and find_capabilities picks the walk for the extractor.
 */
#include "velk/capabilities/common.h"

#include <fmt/format.h>

#include <string_view>

#include "velk/capabilities/dynamic.h"
#include "velk/capabilities/static.h"
#include "velk/exceptions.h"
#include "velk/log.h"

namespace velk::capabilities {

namespace {

log::Logger& logger() {
  // The function-local static looks the logger up once, on the first call.
  static log::Logger& l = log::get_logger("velk.capabilities.common");
  return l;
}

constexpr std::string_view DASHES =
    "--------------------------------------------------------------------------------";

}  // namespace

MatchResults match_and_index(const RuleSet& rules, rules::Scope scope, FeatureSet& features,
                             const Address& address) {
  ScopeMatch m = rules.match(scope, features, address);
  // The rule set fills `extended` only when something matched; the extended set then replaces the
  // caller's set.
  if (m.extended) features = std::move(*m.extended);
  return std::move(m.results);
}

void index_matches(FeatureSet& features, const RuleSet& rules, const MatchResults& results) {
  for (const auto& entry : results) {
    AddressSet locations;
    // Collecting every match address first indexes each rule once, at all of its addresses
    // together.
    for (const auto& [address, result] : entry.matches) locations.insert(address);
    index_rule_matches(features, rules[entry.name], locations);
  }
}

FileCapabilities find_file_capabilities(const RuleSet& rules, FeatureExtractor& extractor,
                                        const FeatureSet& lower_scope_features) {
  FeatureSet features;
  // A feature at integer address 0 is one the backend could not place (a string at the
  // very start of the file is indistinguishable from "somewhere"): keep the feature,
  // drop the location.
  auto add = [&features](const Feature& f, const Address& a) {
    // Only a non-negative integer address of value 0 is dropped; address 0 of any other kind is
    // still recorded.
    if (a.is_integer() && a.value() == 0 && !a.is_negative())
      features[f];
    else
      features.add(f, a);
  };
  extractor.extract_file_features(features::extractors::FeatureSink(add));
  extractor.extract_global_features(features::extractors::FeatureSink(add));
  VELK_DEBUG(logger(), "analyzed file and extracted {} features", features.size());

  // The assignment replaces, rather than merges, any addresses the extractor gave the same
  // feature.
  for (const auto& entry : lower_scope_features) features[entry.feature] = entry.addresses;

  // The count is taken here because the set is moved into the match on the next line.
  const size_t feature_count = features.size();
  ScopeMatch m = rules.match(rules::Scope::FILE, std::move(features), NO_ADDRESS);
  return {std::move(m.results), feature_count};
}

bool has_file_limitation(const RuleSet& rules, const MatchResults& capabilities, bool is_standalone) {
  for (const rules::Rule& rule : rules.rules()) {
    if (!rule.is_file_limitation_rule() || !capabilities.contains(rule.name)) continue;
    VELK_WARNING(logger(), "{}", DASHES);
    std::string_view description;
    if (const auto* node = rule.get_meta("description"); node && node->is_scalar() && !node->is_null())
      description = node->text;
    // Each line of the description becomes its own warning; for example, "a\nb" logs " a" and then
    // " b", and an empty or missing description logs one line.
    for (;;) {
      const size_t end = description.find('\n');
      VELK_WARNING(logger(), " {}", log::escape_markup(description.substr(0, end)));
      if (end == std::string_view::npos) break;
      description.remove_prefix(end + 1);
    }
    VELK_WARNING(logger(), " Identified via rule: {}", log::escape_markup(rule.name));
    if (is_standalone) {
      VELK_WARNING(logger(), " ");
      VELK_WARNING(logger(), " Use -v or -vv if you really want to see the capabilities identified by velk.");
    }
    VELK_WARNING(logger(), "{}", DASHES);
    return true;
  }
  return false;
}

Capabilities find_capabilities(const RuleSet& rules, FeatureExtractor& extractor, bool disable_progress) {
  if (StaticFeatureExtractor* s = extractor.as_static()) return find_static_capabilities(rules, *s, disable_progress);
  if (DynamicFeatureExtractor* d = extractor.as_dynamic())
    return find_dynamic_capabilities(rules, *d, disable_progress);
  throw ValueError(fmt::format("unexpected extractor type: {}", extractor.name()));
}

}  // namespace velk::capabilities
