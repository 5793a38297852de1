// The dynamic capability search: calls, threads and processes of a dynamic extractor,
// bottom up, then the file. Mirrors the static search: a call's features and call-scope
// matches are merged into its thread, a thread's into its process; process-scope matches
// are not indexed into the process's set. There is no window over neighbouring calls: any
// calls of one thread together can satisfy a thread-scope rule.
#pragma once

#include <cstddef>

#include "velk/capabilities/common.h"

namespace velk::capabilities {

using features::extractors::CallHandle;
using features::extractors::ProcessHandle;
using features::extractors::ThreadHandle;

struct CallCapabilities {
  FeatureSet features;
  MatchResults matches;
};

struct ThreadCapabilities {
  FeatureSet features;
  MatchResults matches;
  MatchResults call_matches;
};

struct ProcessCapabilities {
  MatchResults process_matches;
  MatchResults thread_matches;
  MatchResults call_matches;
  size_t feature_count = 0;  // distinct features of the process
};

CallCapabilities find_call_capabilities(const RuleSet& rules, DynamicFeatureExtractor& extractor,
                                        const ProcessHandle& p, const ThreadHandle& t, const CallHandle& c);
ThreadCapabilities find_thread_capabilities(const RuleSet& rules, DynamicFeatureExtractor& extractor,
                                            const ProcessHandle& p, const ThreadHandle& t);
ProcessCapabilities find_process_capabilities(const RuleSet& rules, DynamicFeatureExtractor& extractor,
                                              const ProcessHandle& p);

// The whole walk; the counts are DynamicCounts.
Capabilities find_dynamic_capabilities(const RuleSet& rules, DynamicFeatureExtractor& extractor,
                                       bool disable_progress = false);

}  // namespace velk::capabilities
