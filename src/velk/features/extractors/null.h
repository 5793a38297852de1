// The null extractors: a static and a dynamic extractor that serve features held in memory.
// Reading a frozen feature file gives one of them (features/freeze/freeze.h), so a run over
// a frozen file sees the same scopes and features the original backend produced, without
// the input or its analysis.
//
// Units are kept in maps keyed by their address, so enumerations come out in ascending
// address order whatever order they were added in, and a repeated address keeps the last
// record given for it. Handles carry no backend data: an operation finds its unit again by
// the handle's address, and a handle whose address the extractor does not hold fails with
// KeyError.
//
// No function is a library function and none has a recognised name (the interface's
// defaults), so a frozen input is searched in full even where the original backend had
// recognised library code.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "velk/features/extractors/base_extractor.h"

namespace velk::features::extractors {

// ---------------------------------------------------------------------------------------
// Static records

struct InstructionFeatures {
  std::vector<FeaturePair> features;
};

struct BasicBlockFeatures {
  std::vector<FeaturePair> features;
  std::map<Address, InstructionFeatures> instructions;
};

struct FunctionFeatures {
  std::vector<FeaturePair> features;
  std::map<Address, BasicBlockFeatures> basic_blocks;
};

class NullStaticFeatureExtractor final : public StaticFeatureExtractor {
 public:
  explicit NullStaticFeatureExtractor(SampleHashes hashes = {}, Address base = NO_ADDRESS)
      : StaticFeatureExtractor(std::move(hashes)), base_address(base) {}

  // The fields are the extractor's whole state; fill them before the first enumeration.
  Address base_address;
  std::vector<Feature> global_features;  // served at NO_ADDRESS
  std::vector<FeaturePair> file_features;
  std::map<Address, FunctionFeatures> functions;

  std::string name() const override { return "NullStaticFeatureExtractor"; }
  Address get_base_address() override { return base_address; }
  void extract_global_features(FeatureSink out) override;
  void extract_file_features(FeatureSink out) override;

  std::vector<FunctionHandle> get_functions() override;
  void extract_function_features(const FunctionHandle& f, FeatureSink out) override;
  std::vector<BBHandle> get_basic_blocks(const FunctionHandle& f) override;
  void extract_basic_block_features(const FunctionHandle& f, const BBHandle& bb, FeatureSink out) override;
  std::vector<InsnHandle> get_instructions(const FunctionHandle& f, const BBHandle& bb) override;
  void extract_insn_features(const FunctionHandle& f, const BBHandle& bb, const InsnHandle& insn,
                             FeatureSink out) override;

 private:
  const FunctionFeatures& function(const FunctionHandle& f) const;
  const BasicBlockFeatures& block(const FunctionHandle& f, const BBHandle& bb) const;
};

// ---------------------------------------------------------------------------------------
// Dynamic records

struct CallFeatures {
  std::string name;  // the call rendered as one line by the original backend
  std::vector<FeaturePair> features;
};

struct ThreadFeatures {
  std::vector<FeaturePair> features;
  std::map<Address, CallFeatures> calls;  // keys: DynamicCallAddress
};

struct ProcessFeatures {
  std::vector<FeaturePair> features;
  std::map<Address, ThreadFeatures> threads;  // keys: ThreadAddress
  std::string name;
};

class NullDynamicFeatureExtractor final : public DynamicFeatureExtractor {
 public:
  explicit NullDynamicFeatureExtractor(SampleHashes hashes = {}) : DynamicFeatureExtractor(std::move(hashes)) {}

  std::vector<Feature> global_features;  // served at NO_ADDRESS
  std::vector<FeaturePair> file_features;
  std::map<Address, ProcessFeatures> processes;  // keys: ProcessAddress

  std::string name() const override { return "NullDynamicFeatureExtractor"; }
  void extract_global_features(FeatureSink out) override;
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
  const ProcessFeatures& process(const ProcessHandle& p) const;
  const ThreadFeatures& thread(const ProcessHandle& p, const ThreadHandle& t) const;
  const CallFeatures& call(const ProcessHandle& p, const ThreadHandle& t, const CallHandle& c) const;
};

}  // namespace velk::features::extractors
