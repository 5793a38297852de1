// Process-wide performance counters: evaluation code adds to named counts; nothing in the
// command line prints them, but tests and benchmarks read them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velk::perf {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Counters = std::unordered_map<std::string, uint64_t, StringHash, std::equal_to<>>;

// The counters by name. After reset() every name seen before is still present with 0.
Counters& counters();
// Sets every counter to 0. Counter handles stay valid.
void reset();
void add(std::string_view name, uint64_t n = 1);

// A handle to one named counter, for hot paths: creating it looks the name up once, and
// add() is a single increment. Valid for the life of the process, across reset().
class Counter {
 public:
  explicit Counter(std::string_view name);
  void add(uint64_t n = 1) const noexcept { *slot_ += n; }

 private:
  uint64_t* slot_;
};

}  // namespace velk::perf
