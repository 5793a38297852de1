// The rule optimiser: reorders the children of each rule's top statement so that cheap
// tests run first. Global features (OS, architecture, format) cost nothing, so an "and"
// that requires an operating system fails on its first child when the input has another;
// string and bytes searches, which scan, come after plain lookups.
//
// Only the top level is reordered (the children of a root and, or, "N or more", or of the
// statement under a root not); nested statements keep the order of the rule file. Children
// of equal cost keep their order. The order chosen is the order of evaluation, of the child
// results in a match, and of the first-child tie-break of the feature index.
#pragma once

#include <cstdint>
#include <span>

#include "velk/engine.h"

namespace velk {

namespace rules {
class Rule;
}

// OS, Arch, Format 0; Substring, Regex, Bytes 2; Not, Range (and Subscope) 1 + the child;
// And, Or, Some 1 + the sum of the children; any other feature 1.
uint64_t get_node_cost(const Node& node);

// Sorts the children of one statement by rising cost, keeping the order of equal costs.
void optimize_statement(Statement& statement);
void optimize_rule(rules::Rule& rule);
// Optimises every rule in place and answers them.
std::span<rules::Rule> optimize_rules(std::span<rules::Rule> rules);

}  // namespace velk
