// Rule parsing from arbitrary bytes: Rule::from_yaml either builds a rule or raises
// InvalidRule; any other exception is a bug. A rule that parses is then put through what
// the rule set does with it (subscope extraction, dependencies, features, metadata) and
// evaluated in both modes, which must agree on success.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "velk/engine.h"
#include "velk/rules/rule_metadata.h"
#include "velk/rules/rules.h"

namespace {

using velk::rules::Rule;

// A feature set that satisfies a few common leaves, so evaluation goes past the first
// child now and then.
const velk::FeatureSet& sample_features() {
  static const velk::FeatureSet fs = [] {
    velk::FeatureSet f;
    auto a = velk::AbsoluteVirtualAddress(0x401000);
    f.add(velk::API("CreateFileA"), a);
    f.add(velk::String("hello world"), a);
    f.add(velk::Number(16), a);
    f.add(velk::Mnemonic("xor"), a);
    f.add(velk::OS("windows"), velk::NO_ADDRESS);
    f.add(velk::Bytes(std::string_view("MZ\x90\x00", 4)), a);
    return f;
  }();
  return fs;
}

void check(const velk::Node& node, const velk::FeatureSet& fs) {
  velk::Result quick = node.evaluate(fs, true);
  velk::Result full = node.evaluate(fs, false);
  if (quick.success != full.success) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<Rule> rules;
  try {
    rules.push_back(Rule::from_yaml(text));
  } catch (const velk::rules::InvalidRule&) {
    return 0;
  }
  (void)rules[0].repr();
  (void)rules[0].statement.str();
  try {
    velk::rules::rule_metadata_from_rule(rules[0]);
  } catch (const velk::rules::RuleMetadataError&) {
  }
  // Lift subscopes level by level, as the rule set does; then nothing is left to lift.
  for (size_t i = 0; i < rules.size(); ++i) {
    std::vector<Rule> lifted = rules[i].extract_subscope_rules();
    for (auto& r : lifted) rules.push_back(std::move(r));
  }
  for (const Rule& r : rules) {
    (void)r.get_dependencies({});
    (void)r.extract_all_features();
    check(r.statement, sample_features());
  }
  return 0;
}
