// How the match trees of a result document follow the match results: what a rule reference
// stands for, how a node of the tree comes from a result, and the checks made before a tree
// is built (result_document.cpp) or written straight to JSON (result_document_json.cpp).
// Internal to the document's two halves.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "velk/render/result_document.h"

namespace velk::render::detail {

// A successful "match" feature: its children are the trees of what it refers to.
inline bool is_reference(const Result& result) {
  const Feature* feature = result.feature();
  return feature && feature->kind() == FeatureKind::MatchedRule && result.success;
}

// Whether a node shows its result's locations: a feature, a counted feature, or a subscope
// statement (which stands for a reference to a lifted rule), when it succeeded. Logic
// statements have none of their own; their children do.
inline bool shows_locations(const NodeRecord& node, bool success) {
  if (!success) return false;
  if (std::holds_alternative<FeatureNode>(node)) return true;
  const StatementRecord& statement = std::get<StatementNode>(node).statement;
  return std::holds_alternative<RangeStatement>(statement) || std::holds_alternative<SubscopeStatement>(statement);
}

// Before a tree is built or written, check() walks it as the builder or writer will
// (references included, each distinct result once) to refuse cycles of references, trees
// deeper than MAX_MATCH_DEPTH and documents of more than MAX_DOCUMENT_EXPANDED_NODES nodes.
class MatchWalk {
 public:
  MatchWalk(const RuleIndex& rules, const MatchResults& matches) : rules_(rules), matches_(matches) {}

  // Checks the tree of `result` and adds its size, references expanded, to the document's.
  void check(const Result& result) {
    Size size = measure(result, 0);
    expanded_ = saturating_add(expanded_, size.nodes);
    if (expanded_ > MAX_DOCUMENT_EXPANDED_NODES)
      throw RuntimeError(fmt::format("result document would hold more than {} match nodes, references expanded",
                                     MAX_DOCUMENT_EXPANDED_NODES));
  }

  // The node of a result: a reference to a lifted rule shows as the subscope it came from,
  // not under its generated name.
  NodeRecord node_of(const Result& result) const {
    if (is_reference(result)) {
      const rules::Rule* rule = rules_.find(result.feature()->text());
      if (rule && rule->is_subscope_rule()) {
        rules::Scope scope = rule->scopes.static_ ? *rule->scopes.static_
                             : rule->scopes.dynamic ? *rule->scopes.dynamic
                                                    : rules::Scope::FILE;
        return StatementNode{SubscopeStatement{std::nullopt, scope}};
      }
    }
    return node_from_velk(result);
  }

  // The results a reference stands for: the match of the rule it names at each of its
  // locations, or the matches at its locations of every rule of the namespace it names.
  template <typename F>
  void for_each_reference(const Result& result, F&& visit) {
    std::string_view name = result.feature()->text();
    if (const rules::Rule* rule = rules_.find(name)) {
      for (const Address& location : result.locations) {
        const Result* referenced = match_at(rule->name, location);
        if (!referenced)
          throw RuntimeError(fmt::format("rule \"{}\" has no match at {}, where a reference to it matched",
                                         rule->name, location.str()));
        visit(*referenced);
      }
      return;
    }
    const auto* members = rules_.namespace_rules(name);
    if (!members) return;
    for (const rules::Rule* rule : *members) {
      const MatchResults::Matches* rule_matches = matches_.find(rule->name);
      if (!rule_matches) continue;
      if (result.locations.size() * 8 >= rule_matches->size()) {
        for (const auto& [location, referenced] : *rule_matches)
          if (result.locations.contains(location)) visit(referenced);
        continue;
      }
      // Few locations against many matches (a reference in one thread to a namespace of
      // call rules that match all over a trace): look the locations up, and visit in the
      // order of the rule's matches all the same.
      const auto& index = locations_of(rule->name);
      std::vector<size_t> found;
      for (const Address& location : result.locations)
        if (auto it = index.find(location); it != index.end()) found.push_back(it->second);
      std::sort(found.begin(), found.end());
      for (size_t i : found) visit((*rule_matches)[i].second);
    }
  }

 private:
  struct Size {
    size_t nodes = 0;
    size_t height = 0;
  };

  static size_t saturating_add(size_t a, size_t b) {
    return a > MAX_DOCUMENT_EXPANDED_NODES || b > MAX_DOCUMENT_EXPANDED_NODES - a ? MAX_DOCUMENT_EXPANDED_NODES + 1
                                                                                  : a + b;
  }

  // Only a rule's match at a location can be reached twice (through references): its size
  // is kept, and a reference back into a match being measured is a cycle. The statements
  // below a match form a tree and are measured once, as part of it.
  Size measure(const Result& result, size_t depth) {
    if (auto it = sizes_.find(&result); it != sizes_.end()) {
      if (depth + it->second.height > MAX_MATCH_DEPTH) too_deep();
      return it->second;
    }
    if (!in_progress_.insert(&result).second) {
      const Feature* f = result.feature();
      throw RuntimeError(fmt::format("the reference to \"{}\" refers back to itself", f ? f->text() : "?"));
    }
    Size size = measure_tree(result, depth);
    in_progress_.erase(&result);
    sizes_.emplace(&result, size);
    return size;
  }

  Size measure_tree(const Result& result, size_t depth) {
    if (depth > MAX_MATCH_DEPTH) too_deep();
    Size size{1, 1};
    auto add = [&](const Size& s) {
      size.nodes = saturating_add(size.nodes, s.nodes);
      size.height = std::max(size.height, s.height + 1);
    };
    for (const Result& child : result.children) add(measure_tree(child, depth + 1));
    if (is_reference(result))
      for_each_reference(result, [&](const Result& r) { add(measure(r, depth + 1)); });
    return size;
  }

  [[noreturn]] static void too_deep() {
    throw RuntimeError(fmt::format("match tree nested deeper than {} levels", MAX_MATCH_DEPTH));
  }

  // Where each match of a rule is in its list of matches.
  const std::unordered_map<Address, size_t>& locations_of(std::string_view name) {
    auto it = by_location_.find(name);
    if (it == by_location_.end()) {
      std::unordered_map<Address, size_t> index;
      if (const MatchResults::Matches* list = matches_.find(name)) {
        index.reserve(list->size());
        for (size_t i = 0; i < list->size(); ++i) index.emplace((*list)[i].first, i);
      }
      it = by_location_.emplace(name, std::move(index)).first;
    }
    return it->second;
  }

  const Result* match_at(std::string_view name, const Address& location) {
    const auto& index = locations_of(name);
    auto found = index.find(location);
    return found == index.end() ? nullptr : &(*matches_.find(name))[found->second].second;
  }

  const RuleIndex& rules_;
  const MatchResults& matches_;
  std::unordered_map<std::string_view, std::unordered_map<Address, size_t>> by_location_;
  std::unordered_map<const Result*, Size> sizes_;
  std::unordered_set<const Result*> in_progress_;
  size_t expanded_ = 0;  // nodes of the document with every reference expanded
};

}  // namespace velk::render::detail
