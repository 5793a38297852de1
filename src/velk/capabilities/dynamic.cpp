#include "velk/capabilities/dynamic.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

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
  // Most calls give no call-scope rule a candidate, and a call set that no rule can match
  // needs no set of its own: its features, listed in the order its set would get them (the
  // call's, then the globals), go straight into the thread's set, as merging the set would
  // put them. The other calls' sets are matched in one set, cleared for each call.
  const rules::RuleFeatureIndex& index = rules.feature_index(rules::Scope::CALL);
  struct Item {
    Feature feature;
    size_t hash;
    Address address;
  };
  std::vector<Item> globals, items;
  bool always_match = !index.unindexed_rules().empty();
  extractor.extract_global_features(features::extractors::FeatureSink([&](const Feature& f, const Address& a) {
    const size_t h = f.hash();
    globals.push_back({f, h, a});
    always_match = always_match || index.may_select(f, h);
  }));
  FeatureSet call;
  for (const CallHandle& c : extractor.get_calls(p, t)) {
    items.clear();
    bool may_match = always_match;
    extractor.extract_call_features(p, t, c, features::extractors::FeatureSink([&](const Feature& f, const Address& a) {
      const size_t h = f.hash();
      items.push_back({f, h, a});
      may_match = may_match || index.may_select(f, h);
    }));
    if (!may_match) {
      for (const Item& i : items) out.features.add(i.feature, i.hash, i.address);
      for (const Item& g : globals) out.features.add(g.feature, g.hash, g.address);
      continue;
    }
    call.clear();
    for (const Item& i : items) call.add(i.feature, i.hash, i.address);
    for (const Item& g : globals) call.add(g.feature, g.hash, g.address);
    out.call_matches.merge(match_and_index(rules, rules::Scope::CALL, call, c.address));
    out.features.merge(call);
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

namespace {

// At most this many threads search one trace.
constexpr size_t MAX_SEARCH_THREADS = 4;
// How far the helpers may search ahead of the process being joined: bounds the results
// held at once.
constexpr size_t PROCESSES_AHEAD = 8;

// Searches the processes on this thread and on helpers with extractors of their own
// (DynamicFeatureExtractor::fork), and hands each process's results to `join` in process
// order, on this thread: the results are those of a walk on one thread. A process is
// searched by whichever thread takes it first; this thread takes the next one itself
// rather than wait for it.
template <typename Join>
void walk_processes(const RuleSet& rules, DynamicFeatureExtractor& extractor,
                    const std::vector<ProcessHandle>& processes, Join&& join) {
  const size_t wanted = std::min<size_t>(
      {std::max(1u, std::thread::hardware_concurrency()), MAX_SEARCH_THREADS, processes.size()});
  std::vector<std::unique_ptr<DynamicFeatureExtractor>> helpers;
  while (helpers.size() + 1 < wanted) {
    std::unique_ptr<DynamicFeatureExtractor> fork = extractor.fork();
    if (!fork) break;
    helpers.push_back(std::move(fork));
  }
  if (helpers.empty()) {
    for (const ProcessHandle& p : processes) join(p, find_process_capabilities(rules, extractor, p));
    return;
  }

  struct Slot {
    std::optional<ProcessCapabilities> result;
    std::exception_ptr error;
    bool done = false;
  };
  std::vector<Slot> slots(processes.size());
  std::mutex mutex;
  std::condition_variable changed;
  size_t next = 0;    // the next process nobody has taken
  size_t joined = 0;  // processes handed to `join`
  bool stop = false;

  // Searches process i (taken under the lock, searched without it).
  auto search = [&](DynamicFeatureExtractor& ex, size_t i, std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    Slot slot;
    try {
      slot.result = find_process_capabilities(rules, ex, processes[i]);
    } catch (...) {
      slot.error = std::current_exception();
    }
    slot.done = true;
    lock.lock();
    slots[i] = std::move(slot);
    changed.notify_all();
  };
  auto help = [&](DynamicFeatureExtractor& ex) noexcept {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return stop || next >= processes.size() || next < joined + PROCESSES_AHEAD; });
      if (stop || next >= processes.size()) return;
      search(ex, next++, lock);
    }
  };

  std::vector<std::thread> running;
  // Stops and joins the helpers however this walk ends.
  struct Helpers {
    std::vector<std::thread>& running;
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& stop;
    ~Helpers() {
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      changed.notify_all();
      for (std::thread& t : running) t.join();
    }
  } guard{running, mutex, changed, stop};
  for (auto& helper : helpers) {
    try {
      running.emplace_back(help, std::ref(*helper));
    } catch (const std::system_error&) {
      break;  // no more threads: those that started share the processes
    }
  }

  for (size_t i = 0; i < processes.size(); ++i) {
    Slot slot;
    {
      std::unique_lock lock(mutex);
      while (next <= i) search(extractor, next++, lock);
      changed.wait(lock, [&] { return slots[i].done; });
      slot = std::move(slots[i]);
      joined = i + 1;
    }
    changed.notify_all();
    if (slot.error) std::rethrow_exception(slot.error);
    join(processes[i], std::move(*slot.result));
  }
}

}  // namespace

Capabilities find_dynamic_capabilities(const RuleSet& rules, DynamicFeatureExtractor& extractor,
                                       bool disable_progress) {
  MatchResults process_matches, thread_matches, call_matches;
  DynamicCounts counts;

  const std::vector<ProcessHandle> processes = extractor.get_processes();
  {
    VelkProgressBar progress(ProgressTask{"matching", processes.size(), "processes", ""},
                             ProgressOptions{.enabled = !disable_progress, .transient = true});
    walk_processes(rules, extractor, processes, [&](const ProcessHandle& p, ProcessCapabilities process) {
      counts.feature_counts.processes.push_back({freeze::from_velk(p.address), process.feature_count});
      VELK_DEBUG(logger(), "analyzed {} and extracted {} features", p.address.str(), process.feature_count);
      process_matches.merge(std::move(process.process_matches));
      thread_matches.merge(std::move(process.thread_matches));
      call_matches.merge(std::move(process.call_matches));
      progress.advance();
    });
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
