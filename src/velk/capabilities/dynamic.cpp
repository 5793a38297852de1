#include "velk/capabilities/dynamic.h"

#include <utility>

#include "velk/log.h"
#include "velk/progress.h"

namespace velk::capabilities {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get_logger("velk.capabilities.dynamic");
  return l;
}

}  // namespace

CallCapabilities find_call_capabilities(const RuleSet& rules, DynamicFeatureExtractor& extractor,
                                        const ProcessHandle& p, const ThreadHandle& t, const CallHandle& c) {
  CallCapabilities out;
  add_features(out.features, [&](auto sink) { extractor.extract_call_features(p, t, c, sink); });
  add_features(out.features, [&](auto sink) { extractor.extract_global_features(sink); });
  out.matches = match_and_index(rules, rules::Scope::CALL, out.features, c.address);
  return out;
}

ThreadCapabilities find_thread_capabilities(const RuleSet& rules, DynamicFeatureExtractor& extractor,
                                            const ProcessHandle& p, const ThreadHandle& t) {
  ThreadCapabilities out;
  for (const CallHandle& c : extractor.get_calls(p, t)) {
    CallCapabilities call = find_call_capabilities(rules, extractor, p, t, c);
    out.features.merge(std::move(call.features));
    out.call_matches.merge(std::move(call.matches));
  }
  add_features(out.features, [&](auto sink) { extractor.extract_thread_features(p, t, sink); });
  add_features(out.features, [&](auto sink) { extractor.extract_global_features(sink); });
  out.matches = match_and_index(rules, rules::Scope::THREAD, out.features, t.address);
  return out;
}

ProcessCapabilities find_process_capabilities(const RuleSet& rules, DynamicFeatureExtractor& extractor,
                                              const ProcessHandle& p) {
  ProcessCapabilities out;
  FeatureSet features;
  for (const ThreadHandle& t : extractor.get_threads(p)) {
    ThreadCapabilities thread = find_thread_capabilities(rules, extractor, p, t);
    features.merge(std::move(thread.features));
    out.thread_matches.merge(std::move(thread.matches));
    out.call_matches.merge(std::move(thread.call_matches));
  }
  add_features(features, [&](auto sink) { extractor.extract_process_features(p, sink); });
  add_features(features, [&](auto sink) { extractor.extract_global_features(sink); });
  out.process_matches = rules.match(rules::Scope::PROCESS, features, p.address).results;
  out.feature_count = features.size();
  return out;
}

Capabilities find_dynamic_capabilities(const RuleSet& rules, DynamicFeatureExtractor& extractor,
                                       bool disable_progress) {
  MatchResults process_matches, thread_matches, call_matches;
  DynamicCounts counts;

  const std::vector<ProcessHandle> processes = extractor.get_processes();
  {
    VelkProgressBar progress(ProgressTask{"matching", processes.size(), "processes", ""},
                             ProgressOptions{.enabled = !disable_progress, .transient = true});
    for (const ProcessHandle& p : processes) {
      ProcessCapabilities process = find_process_capabilities(rules, extractor, p);
      counts.feature_counts.processes.push_back({freeze::from_velk(p.address), process.feature_count});
      VELK_DEBUG(logger(), "analyzed {} and extracted {} features", p.address.str(), process.feature_count);
      process_matches.merge(std::move(process.process_matches));
      thread_matches.merge(std::move(process.thread_matches));
      call_matches.merge(std::move(process.call_matches));
      progress.advance();
    }
  }

  FeatureSet lower;
  index_matches(lower, rules, process_matches);
  index_matches(lower, rules, thread_matches);
  index_matches(lower, rules, call_matches);
  FileCapabilities file = find_file_capabilities(rules, extractor, lower);
  counts.feature_counts.file = file.feature_count;

  Capabilities out;
  out.matches.merge(std::move(thread_matches));
  out.matches.merge(std::move(process_matches));
  out.matches.merge(std::move(call_matches));
  out.matches.merge(std::move(file.matches));
  out.counts = std::move(counts);
  return out;
}

}  // namespace velk::capabilities
