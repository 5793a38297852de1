/*
 * Groups a process's call indexes by thread id; each list keeps report order because the calls are
 * scanned front to back.
 */
#include "velk/features/extractors/cape/thread.h"

namespace velk::features::extractors::cape {

ThreadCalls index_thread_calls(const Process& process) {
  ThreadCalls out;
  for (size_t i = 0; i < process.calls.size(); ++i) out[process.calls[i].thread_id].push_back(static_cast<uint32_t>(i));
  return out;
}

}  // namespace velk::features::extractors::cape
