#include "velk/features/extractors/drakvuf/extractor.h"

#include "velk/features/extractors/drakvuf/call.h"
#include "velk/features/extractors/drakvuf/file.h"
#include "velk/features/extractors/drakvuf/global_.h"
#include "velk/features/extractors/drakvuf/process.h"
#include "velk/log.h"

namespace velk::features::extractors::drakvuf {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get_logger("velk.features.extractors.drakvuf.extractor");
  return l;
}

}  // namespace

DrakvufExtractor::DrakvufExtractor(DrakvufReport report)
    : DynamicFeatureExtractor(SampleHashes{}), report_(std::move(report)), processes_(index_calls(report_)) {
  set_global_features(GLOBAL_HANDLER());
}

std::shared_ptr<DrakvufExtractor> DrakvufExtractor::from_report(util::ByteSource& lines) {
  return from_report(DrakvufReport::from_raw_report(lines));
}

std::shared_ptr<DrakvufExtractor> DrakvufExtractor::from_report(DrakvufReport report) {
  VELK_DEBUG(logger(), "DRAKVUF log: {} system calls, {} API calls, {} loaded DLLs, {} bad lines",
             report.syscall_count(), report.apicall_count(), report.loaded_dlls().size(), report.bad_lines());
  return std::make_shared<DrakvufExtractor>(std::move(report));
}

void DrakvufExtractor::extract_file_features(FeatureSink out) {
  for (FileHandler handler : FILE_HANDLERS)
    if (!handler(report_, out)) return;
}

std::vector<ProcessHandle> DrakvufExtractor::get_processes() {
  std::vector<ProcessHandle> out;
  out.reserve(processes_.size());
  for (size_t i = 0; i < processes_.size(); ++i) {
    const IndexedProcess& p = processes_[i];
    // Process addresses carry the ids as unsigned values; DRAKVUF's are never negative.
    out.push_back({ProcessAddress(static_cast<uint64_t>(p.pid), static_cast<uint64_t>(p.ppid)),
                   BackendData::pointer(&p, i)});
  }
  return out;
}

const IndexedProcess& DrakvufExtractor::process(const ProcessHandle& p) const {
  const IndexedProcess* record = p.inner.get<IndexedProcess>();
  if (!record) throw ValueError("process handle of another extractor");
  return *record;
}

void DrakvufExtractor::extract_process_features(const ProcessHandle& p, FeatureSink out) {
  for (ProcessHandler handler : PROCESS_HANDLERS)
    if (!handler(report_.name(process(p).name), p.address, out)) return;
}

std::string DrakvufExtractor::get_process_name(const ProcessHandle& p) {
  return std::string(report_.name(process(p).name));
}

std::vector<ThreadHandle> DrakvufExtractor::get_threads(const ProcessHandle& p) {
  std::vector<ThreadHandle> out;
  for (const IndexedThread& t : process(p).threads)
    out.push_back({ThreadAddress(p.address, static_cast<uint64_t>(t.tid)), BackendData::pointer(&t)});
  return out;
}

void DrakvufExtractor::extract_thread_features(const ProcessHandle&, const ThreadHandle&, FeatureSink) {}

std::vector<CallHandle> DrakvufExtractor::get_calls(const ProcessHandle&, const ThreadHandle& t) {
  const IndexedThread* thread = t.inner.get<IndexedThread>();
  if (!thread) throw ValueError("thread handle of another extractor");
  std::vector<CallHandle> out;
  out.reserve(thread->calls.size());
  for (size_t i = 0; i < thread->calls.size(); ++i) {
    const CallRecord& record = report_.calls()[thread->calls[i]];
    out.push_back({DynamicCallAddress(t.address, i), BackendData::pointer(&record, thread->calls[i])});
  }
  return out;
}

const Call& DrakvufExtractor::decode(const CallHandle& c, Call& scratch) const {
  const CallRecord* record = c.inner.get<CallRecord>();
  if (!record) throw ValueError("call handle of another extractor");
  report_.decode(*record, scratch);
  return scratch;
}

void DrakvufExtractor::extract_call_features(const CallHandle& c, Call& scratch, FeatureSink out) const {
  const Call& call = decode(c, scratch);
  for (CallHandler handler : CALL_HANDLERS)
    if (!handler(call, c.address, out)) return;
}

std::string DrakvufExtractor::get_call_name(const CallHandle& c, Call& scratch) const {
  return render_call_name(decode(c, scratch));
}

void DrakvufExtractor::extract_call_features(const ProcessHandle&, const ThreadHandle&, const CallHandle& c,
                                             FeatureSink out) {
  extract_call_features(c, call_, out);
}

std::string DrakvufExtractor::get_call_name(const ProcessHandle&, const ThreadHandle&, const CallHandle& c) {
  return get_call_name(c, call_);
}

namespace {

// A fork: the parent's report, enumerations and features, a call record of its own.
class DrakvufExtractorFork final : public DynamicFeatureExtractor {
 public:
  explicit DrakvufExtractorFork(DrakvufExtractor& parent)
      : DynamicFeatureExtractor(parent.get_sample_hashes()), parent_(parent) {}

  std::string name() const override { return parent_.name(); }
  void extract_global_features(FeatureSink out) override { parent_.extract_global_features(out); }
  void extract_file_features(FeatureSink out) override { parent_.extract_file_features(out); }
  std::vector<ProcessHandle> get_processes() override { return parent_.get_processes(); }
  void extract_process_features(const ProcessHandle& p, FeatureSink out) override {
    parent_.extract_process_features(p, out);
  }
  std::string get_process_name(const ProcessHandle& p) override { return parent_.get_process_name(p); }
  std::vector<ThreadHandle> get_threads(const ProcessHandle& p) override { return parent_.get_threads(p); }
  void extract_thread_features(const ProcessHandle& p, const ThreadHandle& t, FeatureSink out) override {
    parent_.extract_thread_features(p, t, out);
  }
  std::vector<CallHandle> get_calls(const ProcessHandle& p, const ThreadHandle& t) override {
    return parent_.get_calls(p, t);
  }
  void extract_call_features(const ProcessHandle&, const ThreadHandle&, const CallHandle& c,
                             FeatureSink out) override {
    parent_.extract_call_features(c, call_, out);
  }
  std::string get_call_name(const ProcessHandle&, const ThreadHandle&, const CallHandle& c) override {
    return parent_.get_call_name(c, call_);
  }
  std::unique_ptr<DynamicFeatureExtractor> fork() override { return parent_.fork(); }

 private:
  DrakvufExtractor& parent_;
  Call call_;
};

}  // namespace

std::unique_ptr<DynamicFeatureExtractor> DrakvufExtractor::fork() {
  return std::make_unique<DrakvufExtractorFork>(*this);
}

}  // namespace velk::features::extractors::drakvuf
