/*
 * Serves a VMRayAnalysis through the dynamic-extractor interface: processes, then the threads of a
 * process, then the calls of a thread. Each handle carries a pointer into analysis_'s records, so
 * a handle is valid only while this extractor lives. Global features are computed once in the
 * constructor, and file features come from FILE_HANDLERS. Processes and threads give no features
 * of their own.
 */
#include "velk/features/extractors/vmray/extractor.h"

#include <algorithm>
#include <cctype>

#include "velk/features/extractors/vmray/call.h"
#include "velk/features/extractors/vmray/file.h"
#include "velk/features/extractors/vmray/global_.h"

namespace velk::features::extractors::vmray {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

SampleHashes hashes_of(const VMRayAnalysis& a) {
  const SummaryFile& f = a.sample_file_analysis;
  // Lowercasing makes the hashes independent of the case the summary uses.
  return {lower(f.md5), lower(f.sha1), lower(f.sha256)};
}

}  // namespace

VMRayExtractor::VMRayExtractor(std::unique_ptr<VMRayAnalysis> analysis)
    : DynamicFeatureExtractor(hashes_of(*analysis)), analysis_(std::move(analysis)) {
  set_global_features(GLOBAL_HANDLER(*analysis_));
}

std::shared_ptr<VMRayExtractor> VMRayExtractor::from_zipfile(const std::filesystem::path& path) {
  return std::make_shared<VMRayExtractor>(std::make_unique<VMRayAnalysis>(path));
}

std::shared_ptr<VMRayExtractor> VMRayExtractor::from_zipfile(const ZipArchive& archive) {
  return std::make_shared<VMRayExtractor>(std::make_unique<VMRayAnalysis>(archive));
}

Address VMRayExtractor::get_base_address() const {
  // Only a PE sample sets base_address, so an ELF sample gives NO_ADDRESS.
  return analysis_->base_address ? AbsoluteVirtualAddress(*analysis_->base_address) : NO_ADDRESS;
}

void VMRayExtractor::extract_file_features(FeatureSink out) {
  // The handlers stop at the first one whose sink asks to stop.
  for (FileHandler handler : FILE_HANDLERS)
    if (!handler(*analysis_, out)) return;
}

std::vector<ProcessHandle> VMRayExtractor::get_processes() {
  std::vector<ProcessHandle> out;
  for (const auto& [id, p] : analysis_->monitor_processes.entries())
    out.push_back({ProcessAddress(p.pid, p.ppid), BackendData::pointer(&p)});
  return out;
}

const VMRayMonitorProcess& VMRayExtractor::process(const ProcessHandle& p) const {
  const VMRayMonitorProcess* record = p.inner.get<VMRayMonitorProcess>();
  // get returns null for a handle whose data is another type, which is how foreign handles are
  // caught.
  if (!record) throw ValueError("process handle of another extractor");
  return *record;
}

void VMRayExtractor::extract_process_features(const ProcessHandle&, FeatureSink) {}

std::string VMRayExtractor::get_process_name(const ProcessHandle& p) { return process(p).image_name; }

std::vector<ThreadHandle> VMRayExtractor::get_threads(const ProcessHandle& p) {
  std::vector<ThreadHandle> out;
  auto it = analysis_->monitor_threads_by_monitor_process.find(process(p).monitor_id);
  // A process with no recorded threads yields an empty list.
  if (it == analysis_->monitor_threads_by_monitor_process.end()) return out;
  for (int64_t id : it->second) {
    const VMRayMonitorThread* t = analysis_->monitor_threads.find(id);
    // t is never null here, because each id in this list was added to monitor_threads in the same
    // loop iteration.
    out.push_back({ThreadAddress(p.address, t->tid), BackendData::pointer(t)});
  }
  return out;
}

void VMRayExtractor::extract_thread_features(const ProcessHandle&, const ThreadHandle&, FeatureSink) {}

std::vector<CallHandle> VMRayExtractor::get_calls(const ProcessHandle& p, const ThreadHandle& t) {
  const VMRayMonitorThread* thread = t.inner.get<VMRayMonitorThread>();
  if (!thread) throw ValueError("thread handle of another extractor");
  std::vector<CallHandle> out;
  auto it = analysis_->monitor_process_calls.find(
      {static_cast<uint64_t>(process(p).monitor_id), static_cast<uint64_t>(thread->monitor_id)});
  if (it == analysis_->monitor_process_calls.end()) return out;
  for (uint32_t i : it->second) {
    const FunctionCall& c = analysis_->flog.function_calls[i];
    // The call's fncall_id forms its address, and its index into function_calls is stored
    // alongside the pointer.
    out.push_back({DynamicCallAddress(t.address, c.fncall_id), BackendData::pointer(&c, i)});
  }
  return out;
}

const FunctionCall& VMRayExtractor::call(const CallHandle& c) const {
  const FunctionCall* record = c.inner.get<FunctionCall>();
  if (!record) throw ValueError("call handle of another extractor");
  return *record;
}

void VMRayExtractor::extract_call_features(const ProcessHandle&, const ThreadHandle&, const CallHandle& c,
                                           FeatureSink out) {
  // The handlers stop at the first one whose sink asks to stop.
  for (CallHandler handler : CALL_HANDLERS)
    if (!handler(call(c), c.address, out)) return;
}

std::string VMRayExtractor::get_call_name(const ProcessHandle&, const ThreadHandle&, const CallHandle& c) {
  return render_call_name(call(c));
}

}  // namespace velk::features::extractors::vmray
