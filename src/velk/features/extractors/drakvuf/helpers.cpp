/*
 * Builds the per-process, per-thread call index in two passes: the first files call indexes under
 * their thread, creating a process and thread at the thread's first call; the second sorts each
 * thread by time stamp and names each process.
 */
#include "velk/features/extractors/drakvuf/helpers.h"

#include <algorithm>
#include <map>
#include <utility>

namespace velk::features::extractors::drakvuf {

std::vector<IndexedProcess> index_calls(const DrakvufReport& report) {
  const auto& calls = report.calls();
  const auto& keys = report.threads();
  std::vector<IndexedProcess> out;
  // Where each thread of the report went: (process, thread) positions in out.
  constexpr uint32_t NONE = UINT32_MAX;
  std::vector<std::pair<uint32_t, uint32_t>> place(keys.size(), {NONE, NONE});
  std::map<std::pair<int64_t, int64_t>, uint32_t> processes;
  // All system calls are filed before any API call, so a thread seen in both takes its place from
  // its first system call.
  for (CallKind kind : {CallKind::SYSCALL, CallKind::API}) {
    for (size_t i = 0; i < calls.size(); ++i) {
      const CallRecord& call = calls[i];
      if (call.kind != kind) continue;
      auto& [p, t] = place[call.thread];
      if (p == NONE) {
        const ThreadKey& key = keys[call.thread];
        // emplace keeps the existing index when (pid, ppid) is known; added says whether a new
        // process must be appended.
        auto [it, added] = processes.emplace(std::pair(key.pid, key.ppid), static_cast<uint32_t>(out.size()));
        if (added) out.push_back({key.pid, key.ppid, 0, {}});
        p = it->second;
        t = static_cast<uint32_t>(out[p].threads.size());
        out[p].threads.push_back({key.tid, {}});
      }
      out[p].threads[t].calls.push_back(static_cast<uint32_t>(i));
    }
  }
  for (IndexedProcess& process : out) {
    for (IndexedThread& thread : process.threads) {
      std::vector<std::pair<std::string_view, uint32_t>> keyed;
      keyed.reserve(thread.calls.size());
      for (uint32_t i : thread.calls) keyed.emplace_back(report.timestamp(calls[i]), i);
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t i = 0; i < keyed.size(); ++i) thread.calls[i] = keyed[i].second;
    }
    // A process is created only together with a thread holding a call, so both front() calls find
    // an element.
    process.name = calls[process.threads.front().calls.front()].process_name;
  }
  return out;
}

}  // namespace velk::features::extractors::drakvuf
