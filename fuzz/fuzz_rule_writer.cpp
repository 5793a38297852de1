// Fuzzes the rule writer. Every input that reads as YAML with a "rule" mapping is
// formatted with its own meta (plus a hidden and a visible loader key, and sometimes
// without one of its keys); then the output must
// - read again as YAML,
// - hold the same data as the input, with the meta mapping the writer was asked for,
// - format to itself again.
// A failure aborts with the texts involved.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "velk/rules/rule_writer.h"
#include "velk/rules/yaml.h"

namespace {

using velk::yaml::Kind;
using velk::yaml::Node;

// Inputs larger than this, or whose aliases expand to more nodes, are skipped: they only
// slow the fuzzer down (the output repeats every alias copy at its own indentation).
constexpr size_t MAX_INPUT_SIZE = 64 * 1024;
constexpr size_t MAX_TREE_NODES = 20'000;

size_t count_nodes(const Node& node) {
  size_t n = 1;
  for (const auto& item : node.items) n += count_nodes(item);
  for (const auto& entry : node.entries) n += 1 + count_nodes(entry.value);
  return n;
}

bool same_scalar(const Node& a, const Node& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null: return true;
    case Kind::Bool: return a.boolean == b.boolean;
    case Kind::Int: return a.integer == b.integer;
    case Kind::BigInt: return a.integer.negative == b.integer.negative && a.text == b.text;
    case Kind::Float: return a.real == b.real || (std::isnan(a.real) && std::isnan(b.real));
    default: return a.text == b.text;
  }
}

std::string describe(const Node& node) {
  return std::string(velk::yaml::kind_name(node.kind)) + " " + node.text;
}

// Mappings compare as sets of entries; keys are unique within each. Answers the path to
// the first difference, or nothing.
std::optional<std::string> difference(const Node& a, const Node& b) {
  if (a.kind != b.kind) return ": " + describe(a) + " / " + describe(b);
  if (a.is_sequence()) {
    if (a.items.size() != b.items.size()) return ": sizes differ";
    for (size_t i = 0; i < a.items.size(); ++i) {
      if (auto d = difference(a.items[i], b.items[i])) return "[" + std::to_string(i) + "]" + *d;
    }
    return std::nullopt;
  }
  if (a.is_mapping()) {
    if (a.entries.size() != b.entries.size()) return ": sizes differ";
    for (const auto& entry : a.entries) {
      const Node* match = nullptr;
      for (const auto& other : b.entries) {
        if (same_scalar(entry.key, other.key)) match = &other.value;
      }
      if (!match) return ": no key " + describe(entry.key);
      if (auto d = difference(entry.value, *match)) return "." + entry.key.text + *d;
    }
    return std::nullopt;
  }
  if (!same_scalar(a, b)) return ": " + describe(a) + " / " + describe(b);
  return std::nullopt;
}

[[noreturn]] void fail(const std::string& what, std::string_view input, const std::string& output) {
  std::fprintf(stderr, "rule writer: %s\n--- input\n%.*s\n--- output\n%s\n", what.c_str(),
               static_cast<int>(input.size()), input.data(), output.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > MAX_INPUT_SIZE) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Node root;
  try {
    root = velk::yaml::parse(text);
  } catch (const std::exception&) {
    return 0;
  }
  Node* rule = root.is_mapping() ? root.find("rule") : nullptr;
  if (!rule || !rule->is_mapping() || count_nodes(root) > MAX_TREE_NODES) return 0;

  // The meta the program would hold: the file's, with keys the loader adds.
  const Node* file_meta = rule->find("meta");
  Node meta = file_meta && file_meta->is_mapping() ? *file_meta : Node::mapping();
  if (size % 3 == 0 && !meta.entries.empty()) meta.entries.erase(meta.entries.begin());
  meta.set("velk/path", Node::from_string("/rules/fuzz.yml"));
  meta.set("velk/nursery", Node::from_bool(false));
  const Node* name_node = meta.find("name");
  std::string name = name_node && name_node->is_string() ? name_node->text : "fuzz rule";

  std::string output;
  try {
    output = velk::rules::format_rule_yaml(text, meta, name);
  } catch (const std::exception& e) {
    fail(e.what(), text, output);
  }

  // What the output must hold: the input with the meta as asked for.
  Node expected_meta = meta;
  expected_meta.erase("velk/path");
  expected_meta.set("name", Node::from_string(name));
  rule->set("meta", expected_meta);

  Node back;
  try {
    back = velk::yaml::parse(output);
  } catch (const std::exception& e) {
    fail(e.what(), text, output);
  }
  if (auto d = difference(root, back)) fail("the output holds other data at " + *d, text, output);

  std::string again = velk::rules::format_rule_yaml(output, expected_meta, name);
  if (again != output) fail("formatting the output changes it", output, again);
  return 0;
}
