#include "velk/rules/rule_metadata.h"

#include <fmt/format.h>

namespace velk::rules {

namespace {

[[noreturn]] void fail(std::string_view key, std::string_view problem) {
  throw RuleMetadataError(fmt::format("rule metadata: {}: {}", key, problem));
}

std::string text(const yaml::Node& node, std::string_view key) {
  if (!node.is_string()) fail(key, fmt::format("must be text, not {}", yaml::kind_name(node.kind)));
  return node.text;
}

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

std::vector<std::string> optional_text_list(const yaml::Node& meta, std::string_view key) {
  const yaml::Node* node = meta.find(key);
  if (!node) return {};
  return text_list(*node, key);
}

bool optional_bool(const yaml::Node& meta, std::string_view key) {
  const yaml::Node* node = meta.find(key);
  if (!node) return false;
  if (!node->is_bool()) fail(key, fmt::format("must be a boolean, not {}", yaml::kind_name(node->kind)));
  return node->boolean;
}

}  // namespace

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
  std::string last = std::move(parts.back());
  std::string id;
  size_t blank = last.rfind(' ');
  if (blank == std::string::npos) {
    id = last;
    parts.back().clear();
  } else {
    id = last.substr(blank + 1);
    parts.back() = last.substr(0, blank);
  }
  size_t first = id.find_first_not_of('[');
  id = first == std::string::npos ? std::string() : id.substr(first);
  while (!id.empty() && id.back() == ']') id.pop_back();
  return {std::move(parts), std::move(id)};
}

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
  if (!scopes->is_mapping()) fail("scopes", "must be a mapping");
  out.scopes = Scopes::from_dict(*scopes);

  for (auto& entry : optional_text_list(meta, "att&ck")) out.attack.push_back(AttackSpec::from_str(entry));
  for (auto& entry : optional_text_list(meta, "mbc")) out.mbc.push_back(MBCSpec::from_str(entry));
  out.references = optional_text_list(meta, "references");
  out.examples = optional_text_list(meta, "examples");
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

RuleMetadata rule_metadata_from_rule(const Rule& rule) { return rule_metadata_from_meta(rule.meta); }

}  // namespace velk::rules
