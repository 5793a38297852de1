#include "velk/perf.h"

namespace velk::perf {

Counters& counters() {
  static Counters c;
  return c;
}

// unordered_map nodes never move, so handles can point at the values; reset() therefore
// zeroes the values instead of clearing the map.
void reset() {
  for (auto& [name, count] : counters()) count = 0;
}

Counter::Counter(std::string_view name) {
  auto& c = counters();
  auto it = c.find(name);
  if (it == c.end()) it = c.emplace(std::string(name), 0).first;
  slot_ = &it->second;
}

void add(std::string_view name, uint64_t n) {
  auto& c = counters();
  auto it = c.find(name);
  if (it == c.end()) it = c.emplace(std::string(name), 0).first;
  it->second += n;
}

}  // namespace velk::perf
