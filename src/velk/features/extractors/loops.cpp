#include "velk/features/extractors/loops.h"

#include <algorithm>
#include <vector>

#include "velk/exceptions.h"

namespace velk::features::extractors {

bool has_loop(std::span<const Edge> edges, size_t threshold) {
  if (edges.empty()) return false;
  // Every node of the graph is the end of some edge, so any component qualifies.
  if (threshold <= 1) return true;
  // A cycle through two or more nodes has an edge that does not go to a higher node: without
  // one (the usual case, a function without loops) there is no such component.
  if (std::none_of(edges.begin(), edges.end(), [](const Edge& e) { return e.second < e.first; })) return false;
  // Node ids and edge positions are 32-bit; a function's graph is far smaller.
  if (edges.size() > UINT32_MAX / 2) throw ValueError("control-flow graph too large");

  // Dense node ids: the sorted distinct endpoints.
  std::vector<uint64_t> nodes;
  nodes.reserve(edges.size() * 2);
  for (const auto& [s, t] : edges) {
    nodes.push_back(s);
    nodes.push_back(t);
  }
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  const size_t n = nodes.size();
  if (threshold > n) return false;
  auto id = [&nodes](uint64_t v) {
    return static_cast<uint32_t>(std::lower_bound(nodes.begin(), nodes.end(), v) - nodes.begin());
  };

  // Adjacency in compressed rows.
  std::vector<uint32_t> row(n + 1, 0), targets(edges.size());
  for (const auto& e : edges) ++row[id(e.first) + 1];
  for (size_t i = 0; i < n; ++i) row[i + 1] += row[i];
  {
    std::vector<uint32_t> fill(row.begin(), row.end() - 1);
    for (const auto& [s, t] : edges) targets[fill[id(s)]++] = id(t);
  }

  constexpr uint32_t UNVISITED = UINT32_MAX;
  std::vector<uint32_t> index(n, UNVISITED), low(n, 0);
  std::vector<uint8_t> on_stack(n, 0);
  std::vector<uint32_t> component_stack;
  struct Frame {
    uint32_t node;
    uint32_t next;  // position in targets of the next edge to follow
  };
  std::vector<Frame> frames;
  uint32_t counter = 0;

  for (uint32_t root = 0; root < n; ++root) {
    if (index[root] != UNVISITED) continue;
    index[root] = low[root] = counter++;
    component_stack.push_back(root);
    on_stack[root] = 1;
    frames.push_back({root, row[root]});

    while (!frames.empty()) {
      Frame& f = frames.back();
      const uint32_t v = f.node;
      if (f.next < row[v + 1]) {
        const uint32_t w = targets[f.next++];
        if (index[w] == UNVISITED) {
          index[w] = low[w] = counter++;
          component_stack.push_back(w);
          on_stack[w] = 1;
          frames.push_back({w, row[w]});  // f may dangle from here on
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      // All edges of v followed.
      if (low[v] == index[v]) {
        size_t size = 0;
        uint32_t w;
        do {
          w = component_stack.back();
          component_stack.pop_back();
          on_stack[w] = 0;
          ++size;
        } while (w != v);
        if (size >= threshold) return true;
      }
      frames.pop_back();
      if (!frames.empty()) {
        const uint32_t parent = frames.back().node;
        low[parent] = std::min(low[parent], low[v]);
      }
    }
  }
  return false;
}

}  // namespace velk::features::extractors
