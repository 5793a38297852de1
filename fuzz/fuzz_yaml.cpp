// Fuzz target for the YAML reader: arbitrary bytes either give a tree or a YamlError.
// Every tree must keep the reader's promises: positions inside the input and in order,
// integers within their kind's range, nesting within the cap, mapping keys scalar and
// distinct.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "velk/rules/yaml.h"

namespace {

using velk::yaml::Kind;
using velk::yaml::Node;

void check(bool condition) {
  if (!condition) std::abort();
}

void check_tree(const Node& node, std::string_view text, size_t depth) {
  check(node.start.offset <= node.end.offset && node.end.offset <= text.size());
  check(node.start.line >= 1 && node.start.column >= 1);
  check(node.start.line <= node.end.line);
  if (node.is_scalar()) {
    check(node.source_offset >= node.start.offset && node.source_offset <= node.end.offset);
    check(node.items.empty() && node.entries.empty());
  } else {
    check(depth < velk::yaml::MAX_NESTING_DEPTH);
    check(node.text.empty());
  }
  if (node.kind == Kind::Int) {
    check(!node.integer.negative || node.integer.fits_int64());
    check(node.integer.magnitude != 0 || !node.integer.negative);
  }
  for (const auto& item : node.items) check_tree(item, text, depth + 1);
  std::unordered_set<std::string_view> string_keys;
  for (const auto& entry : node.entries) {
    check(entry.key.is_scalar());
    if (entry.key.kind == Kind::String) check(string_keys.insert(entry.key.text).second);
    check_tree(entry.key, text, depth + 1);
    check_tree(entry.value, text, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    Node root = velk::yaml::parse(text);
    check_tree(root, text, 0);
  } catch (const velk::yaml::YamlError&) {
  }
  return 0;
}
