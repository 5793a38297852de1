// Loop detection on a control-flow graph given as an edge list: a loop is a strongly
// connected component of at least `threshold` nodes. Tarjan's algorithm, iterative, so a
// long chain of blocks in a hostile file cannot exhaust the call stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace velk::features::extractors {

using Edge = std::pair<uint64_t, uint64_t>;  // (source, target)

// Whether some strongly connected component of the graph made of these edges has at least
// `threshold` nodes. With the default, a node that only reaches itself is no loop.
bool has_loop(std::span<const Edge> edges, size_t threshold = 2);

}  // namespace velk::features::extractors
