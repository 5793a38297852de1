// The dynamic extractor of a CAPE report: processes, their threads and calls for the
// dynamic capability search, file features from the target's PE analysis and the behaviour
// summary, global features from the target's type. See models.h for how the report is
// read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/cape/models.h"
#include "velk/features/extractors/cape/thread.h"

namespace velk::features::extractors::cape {

class CapeExtractor final : public DynamicFeatureExtractor {
 public:
  // A validated report. ValueError when the target's format, OS or architecture is not
  // recognised (see global_.h).
  explicit CapeExtractor(CapeReport report);
  ~CapeExtractor() override;

  // Validates and checks the report: CapeValidationError when it does not fit the model;
  // UnsupportedFormatError "CAPE report missing static analysis" / "CAPE report missing PE
  // analysis" for a PE target without a PE analysis; EmptyReportError "CAPE did not capture
  // any processes". An untested version and a target that is not a PE file are logged.
  static std::shared_ptr<CapeExtractor> from_report(CapeReport report);
  static std::shared_ptr<CapeExtractor> from_report(ReportBytes bytes);

  std::string name() const override { return "CapeExtractor"; }
  const CapeReport& report() const noexcept { return report_; }
  // AbsoluteVirtualAddress of the PE analysis' image base; NO_ADDRESS without one.
  Address get_base_address() const;

  void extract_file_features(FeatureSink out) override;
  std::vector<ProcessHandle> get_processes() override;
  void extract_process_features(const ProcessHandle& p, FeatureSink out) override;
  std::string get_process_name(const ProcessHandle& p) override;
  std::vector<ThreadHandle> get_threads(const ProcessHandle& p) override;
  void extract_thread_features(const ProcessHandle& p, const ThreadHandle& t, FeatureSink out) override;
  std::vector<CallHandle> get_calls(const ProcessHandle& p, const ThreadHandle& t) override;
  void extract_call_features(const ProcessHandle& p, const ThreadHandle& t, const CallHandle& c,
                             FeatureSink out) override;
  std::string get_call_name(const ProcessHandle& p, const ThreadHandle& t, const CallHandle& c) override;
  // Shares this extractor's report and decodes calls with a decoder of its own; this
  // extractor must outlive it.
  std::unique_ptr<DynamicFeatureExtractor> fork() override;

  // What a fork runs on this extractor: nothing here changes the report; calls are decoded
  // by the caller's decoder.
  void extract_call_features(const ProcessHandle& p, const CallHandle& c, CallDecoder& decoder,
                             FeatureSink out) const;
  std::string get_call_name(const ProcessHandle& p, const CallHandle& c, CallDecoder& decoder) const;

 private:
  const Process& process(const ProcessHandle& p) const;
  const Call& decode(const ProcessHandle& p, const CallHandle& c, CallDecoder& decoder) const;

  CapeReport report_;
  const PE* pe_ = nullptr;  // static.pe, or target.file.pe
  std::vector<ThreadCalls> thread_calls_;  // per process, same order
  CallDecoder decoder_;
};

}  // namespace velk::features::extractors::cape
