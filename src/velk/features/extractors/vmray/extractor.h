// The dynamic extractor of a VMRay analysis archive: the monitored processes, threads and
// function calls of the function log for the dynamic capability search, file features from
// the summary and the sample, global features from the sample's type. See analysis.h for
// how the archive is read.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/vmray/analysis.h"

namespace velk::features::extractors::vmray {

class VMRayExtractor final : public DynamicFeatureExtractor {
 public:
  // ValueError when the sample's format, OS or architecture is not recognised.
  explicit VMRayExtractor(std::unique_ptr<VMRayAnalysis> analysis);

  // Raises what VMRayAnalysis raises.
  static std::shared_ptr<VMRayExtractor> from_zipfile(const std::filesystem::path& path);
  static std::shared_ptr<VMRayExtractor> from_zipfile(const ZipArchive& archive);

  std::string name() const override { return "VMRayExtractor"; }
  const VMRayAnalysis& analysis() const noexcept { return *analysis_; }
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

 private:
  const VMRayMonitorProcess& process(const ProcessHandle& p) const;
  const FunctionCall& call(const CallHandle& c) const;

  std::unique_ptr<VMRayAnalysis> analysis_;
};

}  // namespace velk::features::extractors::vmray
