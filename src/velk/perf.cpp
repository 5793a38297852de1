/*
 * Maps counter names to dense indices shared by all threads, while each thread keeps its own
 * counts in a vector indexed by them. index_of gives a new name the next index under the mutex.
 * add and Counter grow the calling thread's vector before adding. counters() copies that vector
 * into a per-thread name map.
 */
#include "velk/perf.h"

#include <algorithm>
#include <mutex>

namespace velk::perf {

namespace {

// The names of the counters, by index; the same for every thread.
struct Names {
  std::mutex mutex;
  std::vector<std::string> by_index;
  std::unordered_map<std::string, size_t, StringHash, std::equal_to<>> index;
};

Names& names() {
  static Names* n = new Names();  // never destroyed: counters are used from static destructors
  return *n;
}

size_t index_of(std::string_view name) {
  Names& n = names();
  std::lock_guard lock(n.mutex);
  auto it = n.index.find(name);
  if (it == n.index.end()) {
    // The new index equals by_index's size before the push, so by_index[i] always names index i.
    it = n.index.emplace(std::string(name), n.by_index.size()).first;
    n.by_index.emplace_back(name);
  }
  return it->second;
}

}  // namespace

void detail::grow(size_t size) {
  if (thread_counts.size() < size) thread_counts.resize(size, 0);
}

// The same thread_local map is returned and overwritten on every call, so an earlier reference
// sees the refreshed values.
Counters& counters() {
  thread_local Counters view;
  Names& n = names();
  std::lock_guard lock(n.mutex);
  const auto& counts = detail::thread_counts;
  // Names counted only by other threads read 0 here.
  for (size_t i = 0; i < n.by_index.size(); ++i) view[n.by_index[i]] = i < counts.size() ? counts[i] : 0;
  return view;
}

void reset() { std::fill(detail::thread_counts.begin(), detail::thread_counts.end(), 0); }

Counter::Counter(std::string_view name) : index_(index_of(name)) {}

void add(std::string_view name, uint64_t n) {
  const size_t i = index_of(name);
  if (i >= detail::thread_counts.size()) detail::grow(i + 1);
  detail::thread_counts[i] += n;
}

}  // namespace velk::perf
