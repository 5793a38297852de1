// The call index of a DRAKVUF log: its calls grouped by process and thread, each thread's
// calls in time order.
#pragma once

#include <cstdint>
#include <vector>

#include "velk/features/extractors/drakvuf/models.h"

namespace velk::features::extractors::drakvuf {

struct IndexedThread {
  int64_t tid = 0;
  std::vector<uint32_t> calls;  // indexes of DrakvufReport::calls(), sorted
};

struct IndexedProcess {
  int64_t pid = 0, ppid = 0;
  uint32_t name = 0;  // pool id: the ProcessName of the first call of its first thread
  std::vector<IndexedThread> threads;
};

// Processes (pid, ppid) and their threads in the order of their first call among all system
// calls followed by all API calls; each thread's calls sorted by their TimeStamp texts,
// stably (of two equal ones the system call, or the earlier record, stays first).
std::vector<IndexedProcess> index_calls(const DrakvufReport& report);

}  // namespace velk::features::extractors::drakvuf
