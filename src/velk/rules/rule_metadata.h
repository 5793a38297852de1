// The metadata of a rule as the result document records it: name, namespace, authors,
// scopes, ATT&CK and MBC entries, references, examples, description, the library and
// subscope flags and the MAEC values, read from the rule's meta mapping and checked for
// type. Rule::from_yaml_file builds this record to refuse rule files whose metadata a
// result document could not carry (a missing "authors" list, an ATT&CK entry that is not
// text, ...).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/exceptions.h"
#include "velk/rules/rules.h"
#include "velk/rules/yaml.h"

namespace velk::rules {

// Metadata that does not have the shape the result document needs. The message names the
// meta key: "rule metadata: authors: field required".
class RuleMetadataError : public ValueError {
 public:
  using ValueError::ValueError;
};

// An ATT&CK entry, "Tactic::Technique::Sub-technique [T1234.001]".
struct AttackSpec {
  std::vector<std::string> parts;  // the entry split at "::", identifier removed
  std::string tactic;
  std::string technique;
  std::string subtechnique;
  std::string id;

  static AttackSpec from_str(std::string_view text);
  friend bool operator==(const AttackSpec&, const AttackSpec&) = default;
};

// An MBC entry, "Objective::Behavior::Method [B0001.001]".
struct MBCSpec {
  std::vector<std::string> parts;
  std::string objective;
  std::string behavior;
  std::string method;
  std::string id;

  static MBCSpec from_str(std::string_view text);
  friend bool operator==(const MBCSpec&, const MBCSpec&) = default;
};

struct MaecMetadata {
  std::optional<std::string> analysis_conclusion;
  std::optional<std::string> analysis_conclusion_ov;
  std::optional<std::string> malware_family;
  std::optional<std::string> malware_category;
  std::optional<std::string> malware_category_ov;
  friend bool operator==(const MaecMetadata&, const MaecMetadata&) = default;
};

struct RuleMetadata {
  std::string name;
  std::optional<std::string> namespace_;
  std::vector<std::string> authors;
  Scopes scopes;
  std::vector<AttackSpec> attack;
  std::vector<MBCSpec> mbc;
  std::vector<std::string> references;
  std::vector<std::string> examples;
  std::string description;
  bool lib = false;
  bool is_subscope_rule = false;
  MaecMetadata maec;
  friend bool operator==(const RuleMetadata&, const RuleMetadata&) = default;
};

// Splits an entry at "::"; the last piece's text after its last blank is the identifier
// (brackets removed). Shared by AttackSpec and MBCSpec: answers (parts, id).
std::pair<std::vector<std::string>, std::string> split_parts_id(std::string_view text);

// Reads the record from a rule's meta mapping. Throws RuleMetadataError for a missing
// required key ("name", "authors", "scopes") or a value of the wrong type, InvalidRule for
// invalid scopes.
RuleMetadata rule_metadata_from_meta(const yaml::Node& meta);
RuleMetadata rule_metadata_from_rule(const Rule& rule);

}  // namespace velk::rules
