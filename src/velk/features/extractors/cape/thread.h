// Threads of a CAPE report: a thread is the calls of its process whose thread_id is its
// id. CAPE records no features of a thread itself.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "velk/features/extractors/cape/models.h"

namespace velk::features::extractors::cape {

// The indexes of a process's calls per thread id, in call order.
using ThreadCalls = std::unordered_map<int64_t, std::vector<uint32_t>>;
ThreadCalls index_thread_calls(const Process& process);

}  // namespace velk::features::extractors::cape
