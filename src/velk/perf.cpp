#include "velk/perf.h"

namespace velk::perf {

Counters& counters() {
  static Counters c;
  return c;
}

void reset() { counters() = Counters{}; }

void add(std::string_view name, uint64_t n) {
  auto& c = counters();
  auto it = c.find(name);
  if (it == c.end()) it = c.emplace(std::string(name), 0).first;
  it->second += n;
}

}  // namespace velk::perf
