/*
 * Drives feature extraction over a DRAKVUF report. The constructor indexes the report's calls into
 * processes and threads once and computes the global features; the handle methods then walk that
 * index. Process, thread and call handles carry pointers into processes_ and into the report's
 * call records, so they are meant for this extractor only. Calls are decoded only when asked for:
 * each call-feature or call-name request decodes its record into a scratch Call, which is call_
 * for this extractor and the caller's own record for a fork.
 */
#include "velk/features/extractors/drakvuf/extractor.h"

#include "velk/features/extractors/drakvuf/call.h"
#include "velk/features/extractors/drakvuf/file.h"
#include "velk/features/extractors/drakvuf/global_.h"
#include "velk/features/extractors/drakvuf/process.h"
#include "velk/features/extractors/report_fork.h"
#include "velk/log.h"

namespace velk::features::extractors::drakvuf {

namespace {

log::Logger& logger() {
  // The logger is looked up once, on first use, and the reference is kept.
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
  // A handle whose data is not an IndexedProcess, as from another extractor, is refused with
  // ValueError.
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

// DRAKVUF threads give no features of their own.
void DrakvufExtractor::extract_thread_features(const ProcessHandle&, const ThreadHandle&, FeatureSink) {}

std::vector<CallHandle> DrakvufExtractor::get_calls(const ProcessHandle&, const ThreadHandle& t) {
  const IndexedThread* thread = t.inner.get<IndexedThread>();
  if (!thread) throw ValueError("thread handle of another extractor");
  std::vector<CallHandle> out;
  out.reserve(thread->calls.size());
  for (size_t i = 0; i < thread->calls.size(); ++i) {
    // thread->calls holds indexes into report_.calls(); the call address uses the call's position
    // within the thread, while the handle keeps the report-wide index.
    const CallRecord& record = report_.calls()[thread->calls[i]];
    out.push_back({DynamicCallAddress(t.address, i), BackendData::pointer(&record, thread->calls[i])});
  }
  return out;
}

const Call& DrakvufExtractor::decode(const CallHandle& c, Call& scratch) const {
  const CallRecord* record = c.inner.get<CallRecord>();
  if (!record) throw ValueError("call handle of another extractor");
  // decode overwrites scratch, and the returned reference points at scratch, so a later decode
  // into the same record replaces the call.
  report_.decode(*record, scratch);
  return scratch;
}

void DrakvufExtractor::extract_call_features(const ProcessHandle&, const CallHandle& c, Call& scratch,
                                             FeatureSink out) const {
  const Call& call = decode(c, scratch);
  for (CallHandler handler : CALL_HANDLERS)
    if (!handler(call, c.address, out)) return;
}

std::string DrakvufExtractor::get_call_name(const ProcessHandle&, const CallHandle& c, Call& scratch) const {
  return render_call_name(decode(c, scratch));
}

void DrakvufExtractor::extract_call_features(const ProcessHandle& p, const ThreadHandle&, const CallHandle& c,
                                             FeatureSink out) {
  // Decodes into call_, the record this extractor owns; a fork passes its own record to the const
  // overloads instead.
  extract_call_features(p, c, call_, out);
}

std::string DrakvufExtractor::get_call_name(const ProcessHandle& p, const ThreadHandle&, const CallHandle& c) {
  return get_call_name(p, c, call_);
}

std::unique_ptr<DynamicFeatureExtractor> DrakvufExtractor::fork() {
  return std::make_unique<ReportExtractorFork<DrakvufExtractor, Call>>(*this);
}

}  // namespace velk::features::extractors::drakvuf
