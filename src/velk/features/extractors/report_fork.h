// A fork of a sandbox report's extractor (DynamicFeatureExtractor::fork), for the dynamic
// search's threads: everything is read from the extractor it was forked from, which changes
// nothing while the search runs, except the calls, which the fork decodes into a scratch
// value of its own. The parent must outlive it, and offers
//   void extract_call_features(const ProcessHandle&, const CallHandle&, Scratch&, FeatureSink) const;
//   std::string get_call_name(const ProcessHandle&, const CallHandle&, Scratch&) const;
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "velk/features/extractors/base_extractor.h"

namespace velk::features::extractors {

template <typename Parent, typename Scratch>
class ReportExtractorFork final : public DynamicFeatureExtractor {
 public:
  explicit ReportExtractorFork(Parent& parent) : DynamicFeatureExtractor(parent.get_sample_hashes()), parent_(parent) {}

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
  void extract_call_features(const ProcessHandle& p, const ThreadHandle&, const CallHandle& c,
                             FeatureSink out) override {
    parent_.extract_call_features(p, c, scratch_, out);
  }
  std::string get_call_name(const ProcessHandle& p, const ThreadHandle&, const CallHandle& c) override {
    return parent_.get_call_name(p, c, scratch_);
  }
  std::unique_ptr<DynamicFeatureExtractor> fork() override { return parent_.fork(); }

 private:
  Parent& parent_;
  Scratch scratch_;
};

}  // namespace velk::features::extractors
