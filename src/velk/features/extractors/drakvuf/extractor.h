// The dynamic extractor of a DRAKVUF log: the system and API calls of its syscall and
// apimon records, grouped by process and thread, for the dynamic capability search; the
// functions of loaded DLLs as file features; fixed global features. See models.h for how
// the log is read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/drakvuf/helpers.h"
#include "velk/features/extractors/drakvuf/models.h"

namespace velk::util {
class ByteSource;
}

namespace velk::features::extractors::drakvuf {

class DrakvufExtractor final : public DynamicFeatureExtractor {
 public:
  // Sample hashes are empty: the log does not name the sample's.
  explicit DrakvufExtractor(DrakvufReport report);

  // Reads the (decompressed) log: DrakvufValidationError for a kept record that does not
  // fit its model. A log without calls gives an extractor without processes.
  static std::shared_ptr<DrakvufExtractor> from_report(util::ByteSource& lines);
  static std::shared_ptr<DrakvufExtractor> from_report(DrakvufReport report);

  std::string name() const override { return "DrakvufExtractor"; }
  const DrakvufReport& report() const noexcept { return report_; }
  Address get_base_address() const { return NO_ADDRESS; }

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
  // Shares this extractor's report and decodes calls into a record of its own; this
  // extractor must outlive it.
  std::unique_ptr<DynamicFeatureExtractor> fork() override;

  // What a fork runs on this extractor: nothing here changes the report; calls are decoded
  // into the caller's record.
  void extract_call_features(const ProcessHandle& p, const CallHandle& c, Call& scratch, FeatureSink out) const;
  std::string get_call_name(const ProcessHandle& p, const CallHandle& c, Call& scratch) const;

 private:
  const IndexedProcess& process(const ProcessHandle& p) const;
  const Call& decode(const CallHandle& c, Call& scratch) const;

  DrakvufReport report_;
  std::vector<IndexedProcess> processes_;
  Call call_;  // the last decoded call
};

}  // namespace velk::features::extractors::drakvuf
