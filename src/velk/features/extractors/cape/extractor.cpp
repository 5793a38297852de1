/*
 * Adapts a parsed CAPE report to the dynamic extractor interface. The constructor picks the PE
 * analysis, computes global features once and indexes each process's calls by thread, in the same
 * order as report_.processes. get_processes hands out handles that carry a pointer to the process
 * record and its index. get_threads and get_calls build on that index, and decode turns a call
 * handle back into a Call through a CallDecoder. The const overloads take the decoder as a
 * parameter, so forks can share this report while each fork decodes with its own decoder.
 */
#include "velk/features/extractors/cape/extractor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "velk/features/extractors/cape/call.h"
#include "velk/features/extractors/cape/file.h"
#include "velk/features/extractors/cape/global_.h"
#include "velk/features/extractors/cape/process.h"
#include "velk/features/extractors/report_fork.h"
#include "velk/log.h"
#include "velk/settings.h"

namespace velk::features::extractors::cape {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get_logger("velk.features.extractors.cape.extractor");
  return l;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

SampleHashes hashes_of(const File& file) { return {lower(file.md5), lower(file.sha1), lower(file.sha256)}; }

std::string process_text(const Process& p) {
  return fmt::format("Process(process_id={}, parent_id={}, process_name={})", p.process_id, p.parent_id,
                     p.process_name);
}

}  // namespace

CapeExtractor::CapeExtractor(CapeReport report)
    : DynamicFeatureExtractor(hashes_of(report.target_file)), report_(std::move(report)) {
  // With a static part, only static_pe is used, and pe_ stays null if the static part has none.
  // target.file.pe is consulted only when there is no static part.
  if (report_.has_static) pe_ = report_.static_pe ? &*report_.static_pe : nullptr;
  else if (report_.target_file.pe) pe_ = &*report_.target_file.pe;
  set_global_features(GLOBAL_HANDLER(report_));
  thread_calls_.reserve(report_.processes.size());
  // Entry i belongs to report_.processes[i]; get_calls finds it through the index stored in the
  // process handle.
  for (const Process& p : report_.processes) thread_calls_.push_back(index_thread_calls(p));
}

CapeExtractor::~CapeExtractor() = default;

std::shared_ptr<CapeExtractor> CapeExtractor::from_report(ReportBytes bytes) {
  return from_report(CapeReport::from_buf(std::move(bytes)));
}

std::shared_ptr<CapeExtractor> CapeExtractor::from_report(CapeReport report) {
  // An untested version is only logged; loading goes on.
  if (std::find(std::begin(TESTED_VERSIONS), std::end(TESTED_VERSIONS), report.version) == std::end(TESTED_VERSIONS))
    VELK_WARNING(logger(), "CAPE version '{}' not tested/supported yet", log::escape_markup(report.version));
  const std::string& type = report.target_file.type;
  // A case-sensitive substring test on the file type text, so any type containing "PE" counts as a
  // PE target.
  const bool pe_target = type.find("PE") != std::string::npos;
  if (!pe_target) {
    VELK_ERROR(logger(), "velk currently only supports PE target files, this target file's type is: '{}'.",
               log::escape_markup(type));
    VELK_ERROR(logger(), "Please report this at: {}", settings::ISSUES_URL);
  }
  // Only a PE target needs the PE analysis: a script or a document has none, and its trace
  // is analysed without file features from it.
  if (pe_target) {
    // Without a static part, the PE analysis under target.file.pe stands for it.
    if (!report.has_static && !report.target_file.pe) throw UnsupportedFormatError("CAPE report missing static analysis");
    // With a static part, target.file.pe does not count; the static part must carry the PE
    // analysis itself.
    if (report.has_static && !report.static_pe) throw UnsupportedFormatError("CAPE report missing PE analysis");
  }
  if (report.processes.empty()) throw EmptyReportError("CAPE did not capture any processes");
  return std::make_shared<CapeExtractor>(std::move(report));
}

Address CapeExtractor::get_base_address() const { return pe_ ? AbsoluteVirtualAddress(pe_->imagebase) : NO_ADDRESS; }

void CapeExtractor::extract_file_features(FeatureSink out) {
  for (FileHandler handler : FILE_HANDLERS)
    if (!handler(report_, pe_, out)) return;
}

std::vector<ProcessHandle> CapeExtractor::get_processes() {
  std::vector<ProcessHandle> out;
  // Groups records by their (pid, ppid) pair so that reuse of the pair can be reported. Every
  // record with a positive id still gets its own handle.
  std::map<std::pair<int64_t, int64_t>, std::vector<const Process*>> seen;
  for (size_t i = 0; i < report_.processes.size(); ++i) {
    const Process& p = report_.processes[i];
    if (p.process_id <= 0) {
      // Process addresses need a positive id; such a record has no place in the trace.
      VELK_WARNING(logger(), "skipping {}: a process id must be positive", log::escape_markup(process_text(p)));
      continue;
    }
    // The index i is the record's position in the full list, counting skipped records, which keeps
    // it aligned with thread_calls_.
    out.push_back({ProcessAddress(static_cast<uint64_t>(p.process_id), static_cast<uint64_t>(p.parent_id)),
                   BackendData::pointer(&p, i)});
    auto& earlier = seen[{p.process_id, p.parent_id}];
    if (!earlier.empty()) {
      std::vector<std::string> texts;
      for (const Process* e : earlier) texts.push_back(process_text(*e));
      // The plural "es" is used when two or more earlier records share the pair.
      VELK_WARNING(logger(), "pid and ppid reuse detected between process {} and process{}: {}",
                   log::escape_markup(process_text(p)), earlier.size() >= 2 ? "es" : "",
                   log::escape_markup(fmt::format("[{}]", fmt::join(texts, ", "))));
    }
    earlier.push_back(&p);
  }
  return out;
}

const Process& CapeExtractor::process(const ProcessHandle& p) const {
  const Process* record = p.inner.get<Process>();
  // A handle whose data is not a Process pointer comes from somewhere else and cannot be resolved
  // here.
  if (!record) throw ValueError("process handle of another extractor");
  return *record;
}

void CapeExtractor::extract_process_features(const ProcessHandle& p, FeatureSink out) {
  for (ProcessHandler handler : PROCESS_HANDLERS)
    if (!handler(process(p), p.address, out)) return;
}

std::string CapeExtractor::get_process_name(const ProcessHandle& p) { return process(p).process_name; }

std::vector<ThreadHandle> CapeExtractor::get_threads(const ProcessHandle& p) {
  std::vector<ThreadHandle> out;
  // Thread handles carry no backend data; later lookups rely on the process handle and on the tid
  // held in the address.
  for (int64_t tid : process(p).threads) out.push_back({ThreadAddress(p.address, static_cast<uint64_t>(tid)), {}});
  return out;
}

void CapeExtractor::extract_thread_features(const ProcessHandle&, const ThreadHandle&, FeatureSink) {}

std::vector<CallHandle> CapeExtractor::get_calls(const ProcessHandle& p, const ThreadHandle& t) {
  const Process& record = process(p);
  const ThreadCalls& calls = thread_calls_[p.inner.value()];
  std::vector<CallHandle> out;
  auto it = calls.find(static_cast<int64_t>(t.address.tid()));
  // A thread with no recorded calls gives an empty list.
  if (it == calls.end()) return out;
  out.reserve(it->second.size());
  for (uint32_t index : it->second)
    out.push_back({DynamicCallAddress(t.address, index), BackendData::pointer(&record.calls[index], index)});
  return out;
}

const Call& CapeExtractor::decode(const ProcessHandle& p, const CallHandle& c, CallDecoder& decoder) const {
  const CallRef* ref = c.inner.get<CallRef>();
  if (!ref) throw ValueError("call handle of another extractor");
  try {
    // The first decode passes no context, so a call that decodes cleanly never pays for formatting
    // the report path.
    return decoder.decode(report_.bytes, *ref);
  } catch (const CapeValidationError&) {
    // Checked when the report was loaded; decoded again to name the call in the message.
    return decoder.decode(report_.bytes, *ref,
                          fmt::format("behavior.processes[{}].calls[{}]", p.inner.value(), c.inner.value()));
  }
}

void CapeExtractor::extract_call_features(const ProcessHandle& p, const CallHandle& c, CallDecoder& decoder,
                                          FeatureSink out) const {
  // The call is decoded once and that one result is shared by every handler. Iteration stops at
  // the first handler that returns false.
  const Call& call = decode(p, c, decoder);
  for (CallHandler handler : CALL_HANDLERS)
    if (!handler(call, c.address, out)) return;
}

std::string CapeExtractor::get_call_name(const ProcessHandle& p, const CallHandle& c, CallDecoder& decoder) const {
  return render_call_name(decode(p, c, decoder));
}

void CapeExtractor::extract_call_features(const ProcessHandle& p, const ThreadHandle&, const CallHandle& c,
                                          FeatureSink out) {
  // The non-const overrides use this extractor's own decoder_; forks reach the const overloads
  // with theirs.
  extract_call_features(p, c, decoder_, out);
}

std::string CapeExtractor::get_call_name(const ProcessHandle& p, const ThreadHandle&, const CallHandle& c) {
  return get_call_name(p, c, decoder_);
}

std::unique_ptr<DynamicFeatureExtractor> CapeExtractor::fork() {
  // The fork keeps a reference to *this, which is why this extractor must outlive it.
  return std::make_unique<ReportExtractorFork<CapeExtractor, CallDecoder>>(*this);
}

}  // namespace velk::features::extractors::cape
