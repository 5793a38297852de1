// Performance counters: evaluation code adds to named counts; nothing in the command line
// prints them, but tests and benchmarks read them. Each thread counts for itself (a search
// may run on several), so counters() answers what the calling thread counted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velk::perf {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using Counters = std::unordered_map<std::string, uint64_t, StringHash, std::equal_to<>>;

// The calling thread's counts by name, every counter named so far included.
Counters& counters();
// Zeroes the calling thread's counts.
void reset();
void add(std::string_view name, uint64_t n = 1);

namespace detail {
// The calling thread's counts, by counter index.
inline thread_local std::vector<uint64_t> thread_counts;
void grow(size_t size);
}  // namespace detail

class Counter {
 public:
  explicit Counter(std::string_view name);
  void add(uint64_t n = 1) const {
    auto& counts = detail::thread_counts;
    if (index_ >= counts.size()) detail::grow(index_ + 1);
    counts[index_] += n;
  }

 private:
  size_t index_;
};

}  // namespace velk::perf
