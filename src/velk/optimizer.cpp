/*
 * Computes a cost for each node of a rule's condition tree and reorders the children of a rule's
 * top statement by that cost. get_node_cost recurses through statements, adding one per statement
 * to the sum of its children. optimize_statement stably sorts one statement's children by that
 * cost. optimize_rule chooses which statement to sort from the root's kind, and optimize_rules
 * applies it to every rule in place.
 */
#include "velk/optimizer.h"

#include <algorithm>
#include <vector>

#include "velk/rules/rules.h"

namespace velk {

uint64_t get_node_cost(const Node& node) {
  if (const Feature* f = node.feature()) {
    switch (f->kind()) {
      case FeatureKind::OS:
      case FeatureKind::Arch:
      case FeatureKind::Format:
        return 0;
      case FeatureKind::Substring:
      case FeatureKind::Regex:
      case FeatureKind::Bytes:
        return 2;
      default:
        return 1;
    }
  }
  const Statement* s = node.statement();
  // A node that is neither a feature nor a statement costs nothing.
  if (!s) return 0;
  // Worked example: an "and" of an OS feature and a Substring costs 1 + 0 + 2 = 3.
  uint64_t cost = 1;
  for (const Node& child : s->get_children()) cost += get_node_cost(child);
  return cost;
}

void optimize_statement(Statement& statement) {
  std::span<Node> children = statement.get_children();
  if (children.size() < 2) return;
  // Costs computed once per child; the permutation is applied by moving the nodes, which
  // keeps every statement at its address.
  std::vector<std::pair<uint64_t, size_t>> order;
  order.reserve(children.size());
  for (size_t i = 0; i < children.size(); ++i) order.emplace_back(get_node_cost(children[i]), i);
  // stable_sort keeps children of equal cost in rule-file order; for example, costs [2, 0, 1] give
  // the index order [1, 2, 0].
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  bool sorted = true;
  for (size_t i = 0; i < order.size(); ++i) sorted = sorted && order[i].second == i;
  // An identity permutation moves nothing.
  if (sorted) return;
  std::vector<Node> reordered;
  reordered.reserve(children.size());
  // The children are moved out into a buffer first, because writing the permutation straight into
  // the span would overwrite children not yet moved.
  for (const auto& [cost, i] : order) reordered.push_back(std::move(children[i]));
  for (size_t i = 0; i < children.size(); ++i) children[i] = std::move(reordered[i]);
}

void optimize_rule(rules::Rule& rule) {
  Statement* root = rule.statement.statement();
  if (!root) return;
  switch (root->kind()) {
    case Statement::Kind::AND:
    case Statement::Kind::OR:
    case Statement::Kind::SOME:
      optimize_statement(*root);
      break;
    case Statement::Kind::NOT:
    case Statement::Kind::RANGE: {
      // The child of a range is a feature; that of a not may be a statement to reorder.
      if (Statement* child = root->get_children()[0].statement()) {
        auto kind = child->kind();
        if (kind == Statement::Kind::AND || kind == Statement::Kind::OR || kind == Statement::Kind::SOME)
          optimize_statement(*child);
      }
      break;
    }
    // Subscope roots are left in rule-file order.
    case Statement::Kind::SUBSCOPE:
      break;
  }
}

std::span<rules::Rule> optimize_rules(std::span<rules::Rule> rules) {
  for (rules::Rule& rule : rules) optimize_rule(rule);
  return rules;
}

}  // namespace velk
