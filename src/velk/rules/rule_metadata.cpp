/*
 * Converts a rule's YAML meta mapping into RuleMetadata and back. rule_metadata_from_meta reads
 * strictly: it requires certain fields, checks their kinds, and throws RuleMetadataError naming
 * the key at the first mismatch. RuleMetadata::from_velk reads an already built Rule leniently: it
 * takes the name and scopes from the rule object and skips values of the wrong kind. ATT&CK and
 * MBC entries are texts like "part::part [id]", split by split_parts_id and rebuilt by
 * join_parts_id. to_velk writes a mapping again and leaves out empty optional fields.
 */
#include "velk/rules/rule_metadata.h"

#include <fmt/format.h>

namespace velk::rules {

namespace {

// Every strict check ends here, so each error message reads "rule metadata: <key>: <problem>"; for
// a list item the key carries its index, as in "authors[2]".
[[noreturn]] void fail(std::string_view key, std::string_view problem) {
  throw RuleMetadataError(fmt::format("rule metadata: {}: {}", key, problem));
}

std::string text(const yaml::Node& node, std::string_view key) {
  if (!node.is_string()) fail(key, fmt::format("must be text, not {}", yaml::kind_name(node.kind)));
  return node.text;
}

// An absent key and an explicit null both give nothing; any other non-text value throws.
std::optional<std::string> optional_text(const yaml::Node& meta, std::string_view key) {
  const yaml::Node* node = meta.find(key);
  if (!node || node->is_null()) return std::nullopt;
  return text(*node, key);
}

std::vector<std::string> text_list(const yaml::Node& node, std::string_view key) {
  if (!node.is_sequence()) fail(key, fmt::format("must be a list of texts, not {}", yaml::kind_name(node.kind)));
  std::vector<std::string> out;
  out.reserve(node.items.size());
  for (size_t i = 0; i < node.items.size(); ++i) {
    const yaml::Node& item = node.items[i];
    if (!item.is_string())
      fail(fmt::format("{}[{}]", key, i), fmt::format("must be text, not {}", yaml::kind_name(item.kind)));
    out.push_back(item.text);
  }
  return out;
}

// Only an absent key gives an empty list: an explicit null is not a sequence and throws in
// text_list.
std::vector<std::string> optional_text_list(const yaml::Node& meta, std::string_view key) {
  const yaml::Node* node = meta.find(key);
  if (!node) return {};
  return text_list(*node, key);
}

// An absent key means false; a present value must be a real boolean, so the text "true" throws.
bool optional_bool(const yaml::Node& meta, std::string_view key) {
  const yaml::Node* node = meta.find(key);
  if (!node) return false;
  if (!node->is_bool()) fail(key, fmt::format("must be a boolean, not {}", yaml::kind_name(node->kind)));
  return node->boolean;
}

// The lenient reader's view of a value: text as read for any scalar but null.
std::optional<std::string> lenient_text(const yaml::Node* node) {
  if (!node || !node->is_scalar() || node->is_null()) return std::nullopt;
  return node->text;
}

// A list of scalars (non-scalar items skipped), or a single scalar as a list of one.
std::vector<std::string> lenient_text_list(const yaml::Node* node) {
  std::vector<std::string> out;
  if (!node) return out;
  if (node->is_sequence()) {
    out.reserve(node->items.size());
    for (const auto& item : node->items)
      if (auto t = lenient_text(&item)) out.push_back(std::move(*t));
  } else if (auto t = lenient_text(node)) {
    out.push_back(std::move(*t));
  }
  return out;
}

// Only a boolean true counts; a missing key, text or any other kind reads as false rather than
// failing.
bool lenient_bool(const yaml::Node* node) { return node && node->is_bool() && node->boolean; }

std::string join_parts_id(const std::vector<std::string>& parts, const std::string& id) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "::";
    out += parts[i];
  }
  // Always with brackets, so that an empty identifier reads back as empty.
  out += " [";
  out += id;
  out += ']';
  return out;
}

yaml::Node text_list_node(const std::vector<std::string>& items) {
  yaml::Node list = yaml::Node::sequence();
  list.items.reserve(items.size());
  for (const auto& item : items) list.items.push_back(yaml::Node::from_string(item));
  return list;
}

}  // namespace

// Inverse of join_parts_id: it splits on every "::", and the id is whatever follows the last space
// of the final piece. The result always holds at least one part, possibly empty.
std::pair<std::vector<std::string>, std::string> split_parts_id(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t sep = text.find("::", start);
    if (sep == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      break;
    }
    parts.emplace_back(text.substr(start, sep - start));
    start = sep + 2;
  }
  // parts.back() is moved from here and always reassigned below, so the final part never keeps
  // moved-from contents.
  std::string last = std::move(parts.back());
  std::string id;
  size_t blank = last.rfind(' ');
  // With no space, the whole final piece is the id and the final part is left empty: "T1027" gives
  // parts {""} and id "T1027".
  if (blank == std::string::npos) {
    id = last;
    parts.back().clear();
  } else {
    id = last.substr(blank + 1);
    parts.back() = last.substr(0, blank);
  }
  // Strips all leading '[' and all trailing ']', so "[T1027]" gives "T1027" and "[]" gives an
  // empty id. This matches join_parts_id, which always brackets the id.
  size_t first = id.find_first_not_of('[');
  id = first == std::string::npos ? std::string() : id.substr(first);
  while (!id.empty() && id.back() == ']') id.pop_back();
  return {std::move(parts), std::move(id)};
}

// Takes tactic, technique and subtechnique from the first three parts when they exist. The full
// list stays in parts, so a fourth level is kept for to_velk. Nothing here throws on malformed
// text.
AttackSpec AttackSpec::from_str(std::string_view text) {
  auto [parts, id] = split_parts_id(text);
  AttackSpec spec;
  if (parts.size() > 0) spec.tactic = parts[0];
  if (parts.size() > 1) spec.technique = parts[1];
  if (parts.size() > 2) spec.subtechnique = parts[2];
  spec.parts = std::move(parts);
  spec.id = std::move(id);
  return spec;
}

// Same split as AttackSpec::from_str, mapped onto objective, behavior and method.
MBCSpec MBCSpec::from_str(std::string_view text) {
  auto [parts, id] = split_parts_id(text);
  MBCSpec spec;
  if (parts.size() > 0) spec.objective = parts[0];
  if (parts.size() > 1) spec.behavior = parts[1];
  if (parts.size() > 2) spec.method = parts[2];
  spec.parts = std::move(parts);
  spec.id = std::move(id);
  return spec;
}

std::string AttackSpec::to_velk() const { return join_parts_id(parts, id); }

std::string MBCSpec::to_velk() const { return join_parts_id(parts, id); }

// Strict reader. name, authors and scopes are required, every present field must have the right
// kind, and the first failure throws, so no partly filled result is returned.
RuleMetadata rule_metadata_from_meta(const yaml::Node& meta) {
  if (!meta.is_mapping()) fail("meta", "must be a mapping");
  RuleMetadata out;

  const yaml::Node* name = meta.find("name");
  if (!name) fail("name", "field required");
  out.name = text(*name, "name");
  out.namespace_ = optional_text(meta, "namespace");

  const yaml::Node* authors = meta.find("authors");
  if (!authors) fail("authors", "field required");
  out.authors = text_list(*authors, "authors");

  const yaml::Node* scopes = meta.find("scopes");
  if (!scopes) fail("scopes", "field required");
  // The mapping check comes before Scopes::from_dict so that a wrong kind is reported under the
  // "scopes" key.
  if (!scopes->is_mapping()) fail("scopes", "must be a mapping");
  out.scopes = Scopes::from_dict(*scopes);

  for (auto& entry : optional_text_list(meta, "att&ck")) out.attack.push_back(AttackSpec::from_str(entry));
  for (auto& entry : optional_text_list(meta, "mbc")) out.mbc.push_back(MBCSpec::from_str(entry));
  out.references = optional_text_list(meta, "references");
  out.examples = optional_text_list(meta, "examples");
  // Unlike the other optional texts, a present description must be text: an explicit null throws
  // here.
  if (const yaml::Node* description = meta.find("description")) out.description = text(*description, "description");
  out.lib = optional_bool(meta, "lib");
  out.is_subscope_rule = optional_bool(meta, "velk/subscope");

  out.maec.analysis_conclusion = optional_text(meta, "maec/analysis-conclusion");
  out.maec.analysis_conclusion_ov = optional_text(meta, "maec/analysis-conclusion-ov");
  out.maec.malware_family = optional_text(meta, "maec/malware-family");
  out.maec.malware_category = optional_text(meta, "maec/malware-category");
  out.maec.malware_category_ov = optional_text(meta, "maec/malware-category-ov");
  return out;
}

RuleMetadata rule_metadata_from_rule(const Rule& rule) { return rule_metadata_from_meta(rule.meta()); }

// Lenient reader for a rule that has already been parsed. Its own checks never throw. A missing
// description becomes an empty string, while the other missing optional texts stay empty
// optionals.
RuleMetadata RuleMetadata::from_velk(const Rule& rule) {
  const yaml::Node& meta = rule.meta();
  RuleMetadata out;
  out.name = rule.name;
  out.namespace_ = lenient_text(meta.find("namespace"));
  out.authors = lenient_text_list(meta.find("authors"));
  out.scopes = rule.scopes;
  for (const auto& entry : lenient_text_list(meta.find("att&ck"))) out.attack.push_back(AttackSpec::from_str(entry));
  for (const auto& entry : lenient_text_list(meta.find("mbc"))) out.mbc.push_back(MBCSpec::from_str(entry));
  out.references = lenient_text_list(meta.find("references"));
  out.examples = lenient_text_list(meta.find("examples"));
  out.description = lenient_text(meta.find("description")).value_or("");
  out.lib = lenient_bool(meta.find("lib"));
  out.is_subscope_rule = lenient_bool(meta.find("velk/subscope"));
  out.maec.analysis_conclusion = lenient_text(meta.find("maec/analysis-conclusion"));
  out.maec.analysis_conclusion_ov = lenient_text(meta.find("maec/analysis-conclusion-ov"));
  out.maec.malware_family = lenient_text(meta.find("maec/malware-family"));
  out.maec.malware_category = lenient_text(meta.find("maec/malware-category"));
  out.maec.malware_category_ov = lenient_text(meta.find("maec/malware-category-ov"));
  return out;
}

// Only set fields are written: namespace and the maec texts when present, description when
// non-empty, list fields when non-empty, and lib and velk/subscope only when true. authors and
// scopes are always written, authors even as an empty list.
yaml::Node RuleMetadata::to_velk() const {
  yaml::Node meta = yaml::Node::mapping();
  auto set_text = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) meta.set(key, yaml::Node::from_string(*value));
  };
  meta.set("name", yaml::Node::from_string(name));
  set_text("namespace", namespace_);
  set_text("maec/analysis-conclusion", maec.analysis_conclusion);
  set_text("maec/analysis-conclusion-ov", maec.analysis_conclusion_ov);
  set_text("maec/malware-family", maec.malware_family);
  set_text("maec/malware-category", maec.malware_category);
  set_text("maec/malware-category-ov", maec.malware_category_ov);
  meta.set("authors", text_list_node(authors));
  if (!description.empty()) meta.set("description", yaml::Node::from_string(description));
  if (lib) meta.set("lib", yaml::Node::from_bool(true));
  yaml::Node scope_map = yaml::Node::mapping();
  // A scope with no value is written as the text "unsupported" rather than being left out, so both
  // static and dynamic keys are always present.
  scope_map.set("static", scopes.static_ ? yaml::Node::from_string(std::string(scope_name(*scopes.static_)))
                                         : yaml::Node::from_string("unsupported"));
  scope_map.set("dynamic", scopes.dynamic ? yaml::Node::from_string(std::string(scope_name(*scopes.dynamic)))
                                          : yaml::Node::from_string("unsupported"));
  meta.set("scopes", std::move(scope_map));
  auto entries = [](const auto& specs) {
    std::vector<std::string> texts;
    for (const auto& spec : specs) texts.push_back(spec.to_velk());
    return texts;
  };
  if (!attack.empty()) meta.set("att&ck", text_list_node(entries(attack)));
  if (!mbc.empty()) meta.set("mbc", text_list_node(entries(mbc)));
  if (!references.empty()) meta.set("references", text_list_node(references));
  if (!examples.empty()) meta.set("examples", text_list_node(examples));
  if (is_subscope_rule) meta.set("velk/subscope", yaml::Node::from_bool(true));
  return meta;
}

}  // namespace velk::rules
