// The metadata of a rule as the result document records it: name, namespace, authors,
// scopes, ATT&CK and MBC entries, references, examples, description, the library and
// subscope flags and the MAEC values, read from the rule's meta mapping.
//
// Two readers: rule_metadata_from_meta checks every value for type and demands "authors";
// Rule::from_yaml_file uses it to refuse rule files whose metadata a result document could
// not carry. RuleMetadata::from_velk never fails: it is used while a result document is
// built, after the rules were loaded without that check, and takes what it can (a rule
// without "authors" gets an empty list, scalars of another type give their text as
// written, values of the wrong shape are left out).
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
  // The entry text again: the parts joined by "::", then " [" id "]" when there is an id.
  std::string to_velk() const;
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
  std::string to_velk() const;
  friend bool operator==(const MBCSpec&, const MBCSpec&) = default;
};

// The five "maec/" meta values.
struct MaecMetadata {
  std::optional<std::string> analysis_conclusion;     // "maec/analysis-conclusion"
  std::optional<std::string> analysis_conclusion_ov;  // "maec/analysis-conclusion-ov"
  std::optional<std::string> malware_family;          // "maec/malware-family"
  std::optional<std::string> malware_category;        // "maec/malware-category"
  std::optional<std::string> malware_category_ov;     // "maec/malware-category-ov"

  bool empty() const noexcept {
    return !analysis_conclusion && !analysis_conclusion_ov && !malware_family && !malware_category &&
           !malware_category_ov;
  }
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
  bool is_subscope_rule = false;  // meta "velk/subscope"
  MaecMetadata maec;

  // The record of a rule's meta mapping, with the defaults for missing keys; never throws
  // (see the file comment). The name is the rule's name, the scopes the rule's scopes.
  static RuleMetadata from_velk(const Rule& rule);
  // A meta mapping that gives this record again through either reader: the keys in the
  // order of the rule format, defaults and absent values left out.
  yaml::Node to_velk() const;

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
