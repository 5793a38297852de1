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

Counters& counters();
void reset();
void add(std::string_view name, uint64_t n = 1);

}  // namespace velk::perf
