// In-memory extractors for tests: a static and a dynamic extractor whose units and
// features are spelled out in plain vectors, served in the order given.
//
//   InMemoryStaticFeatureExtractor ex;
//   ex.global_features = {{OS(OS_WINDOWS), NO_ADDRESS}, {Arch(ARCH_I386), NO_ADDRESS}};
//   auto& f = ex.add_function(AbsoluteVirtualAddress(0x401000));
//   auto& bb = f.add_block(AbsoluteVirtualAddress(0x401000));
//   bb.add_insn(AbsoluteVirtualAddress(0x401000), {{API("CreateFileA"), AbsoluteVirtualAddress(0x401000)}});
//
// Handles carry the unit's position (BackendData::integer); a handle from elsewhere or an
// out-of-range position throws InvalidArgument. Header-only, so it costs the program
// nothing. The namespace is test_support, not testing, which GoogleTest owns.
#pragma once

#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velk/features/extractors/base_extractor.h"

namespace velk::features::extractors::test_support {

// One handle per item, in order: the item's address, and its index as the backend data.
template <typename Handle, typename Items>
std::vector<Handle> indexed_handles(const Items& items) {
  // Indices are positions at the time of the call. Later appends keep them valid, and at() rejects
  // a handle whose index no longer points to an item with the same address.
  std::vector<Handle> handles;
  handles.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    Handle h{};
    h.address = items[i].address;
    // The position goes into the handle's inner data, which at() reads back through value().
    h.inner = BackendData::integer(i);
    handles.push_back(std::move(h));
  }
  return handles;
}

struct InsnSpec {
  Address address;
  std::vector<FeaturePair> features;
};

struct BlockSpec {
  Address address;
  std::vector<FeaturePair> features;
  std::vector<InsnSpec> instructions;

  // Returns a reference into instructions that stays valid only until the next add_insn on the
  // same block grows the vector.
  InsnSpec& add_insn(const Address& a, std::vector<FeaturePair> fs = {}) {
    return instructions.emplace_back(InsnSpec{a, std::move(fs)});
  }
};

struct FunctionSpec {
  Address address;
  std::vector<FeaturePair> features;
  std::vector<BlockSpec> basic_blocks;
  // Set: a library function with this name.
  std::optional<std::string> library_name;

  // The returned reference into basic_blocks lasts only until the next add_block on the same
  // function.
  BlockSpec& add_block(const Address& a, std::vector<FeaturePair> fs = {}) {
    return basic_blocks.emplace_back(BlockSpec{a, std::move(fs), {}});
  }
};

// Answers every StaticFeatureExtractor query from the public vectors and maps, which tests fill
// directly or through add_function. Its handles are indexed_handles positions, checked by at().
class InMemoryStaticFeatureExtractor : public StaticFeatureExtractor {
 public:
  // base_address defaults to NO_ADDRESS and is returned unchanged by get_base_address.
  explicit InMemoryStaticFeatureExtractor(SampleHashes hashes = {}, Address base = NO_ADDRESS)
      : StaticFeatureExtractor(std::move(hashes)), base_address(base) {}

  Address base_address;
  std::vector<FeaturePair> global_features;
  std::vector<FeaturePair> file_features;
  std::vector<FunctionSpec> functions;
  // Names of functions that are not library functions (get_function_name answers these
  // and the library names).
  std::map<Address, std::string> function_names;
  // When set, the name reported instead of the class name.
  std::optional<std::string> extractor_name;

  // The same rule applies here: the returned reference into functions lasts until the next
  // add_function.
  FunctionSpec& add_function(const Address& a, std::vector<FeaturePair> fs = {}) {
    return functions.emplace_back(FunctionSpec{a, std::move(fs), {}, std::nullopt});
  }

  std::string name() const override { return extractor_name ? *extractor_name : StaticFeatureExtractor::name(); }
  Address get_base_address() override { return base_address; }
  void extract_global_features(FeatureSink out) override { replay(global_features, out); }
  void extract_file_features(FeatureSink out) override { replay(file_features, out); }

  std::vector<FunctionHandle> get_functions() override {
    return indexed_handles<FunctionHandle>(functions);
  }
  // The first function found at address a decides the answer; an address with no function answers
  // false.
  bool is_library_function(const Address& a) override {
    for (const auto& f : functions)
      if (f.address == a) return f.library_name.has_value();
    return false;
  }
  // Lookup order is a library_name on any function at a, then function_names, then the base
  // class's default.
  std::string get_function_name(const Address& a) override {
    for (const auto& f : functions)
      if (f.address == a && f.library_name) return *f.library_name;
    if (auto it = function_names.find(a); it != function_names.end()) return it->second;
    return StaticFeatureExtractor::get_function_name(a);
  }
  void extract_function_features(const FunctionHandle& f, FeatureSink out) override {
    replay(function(f).features, out);
  }
  std::vector<BBHandle> get_basic_blocks(const FunctionHandle& f) override {
    return indexed_handles<BBHandle>(function(f).basic_blocks);
  }
  void extract_basic_block_features(const FunctionHandle& f, const BBHandle& bb, FeatureSink out) override {
    replay(block(f, bb).features, out);
  }
  std::vector<InsnHandle> get_instructions(const FunctionHandle& f, const BBHandle& bb) override {
    // Instruction handles are positions in the block's instructions, taken after both outer
    // handles pass at().
    return indexed_handles<InsnHandle>(block(f, bb).instructions);
  }
  void extract_insn_features(const FunctionHandle& f, const BBHandle& bb, const InsnHandle& insn,
                             FeatureSink out) override {
    // The function and block handles are checked before the instruction handle, so a wrong outer
    // handle throws first.
    const auto& insns = block(f, bb).instructions;
    replay(at(insns, insn.inner, insn.address).features, out);
  }

 private:
  // Throws for a handle whose inner data holds a pointer, whose index is past the end, or whose
  // item has a different address. For example, index 2 into two items throws, and so does index 0
  // carrying the address of item 1.
  template <typename T>
  static const T& at(const std::vector<T>& v, const BackendData& d, const Address& a) {
    if (d.holds_pointer() || d.value() >= v.size() || !(v[d.value()].address == a))
      throw InvalidArgument(fmt::format("handle {} does not belong to this extractor", a.str()));
    return v[d.value()];
  }
  const FunctionSpec& function(const FunctionHandle& f) const { return at(functions, f.inner, f.address); }
  // Validates the function handle first, then looks the block up in that function's basic_blocks.
  const BlockSpec& block(const FunctionHandle& f, const BBHandle& bb) const {
    return at(function(f).basic_blocks, bb.inner, bb.address);
  }
};

struct CallSpec {
  Address address;  // DynamicCallAddress
  std::string name;
  std::vector<FeaturePair> features;
};

struct ThreadSpec {
  Address address;  // ThreadAddress
  std::vector<FeaturePair> features;
  std::vector<CallSpec> calls;

  // The call address is built from this thread's address and the id, so the same id under two
  // threads gives two different addresses.
  CallSpec& add_call(uint64_t id, std::string name, std::vector<FeaturePair> fs = {}) {
    return calls.emplace_back(CallSpec{DynamicCallAddress(address, id), std::move(name), std::move(fs)});
  }
};

struct ProcessSpec {
  Address address;  // ProcessAddress
  std::string name;
  std::vector<FeaturePair> features;
  std::vector<ThreadSpec> threads;

  // Likewise, the thread address embeds the process address, so a ThreadSpec made here is tied to
  // this process.
  ThreadSpec& add_thread(uint64_t tid, std::vector<FeaturePair> fs = {}) {
    return threads.emplace_back(ThreadSpec{ThreadAddress(address, tid), std::move(fs), {}});
  }
};

// Works like the static extractor, for processes that hold threads and threads that hold calls,
// each reached by position.
class InMemoryDynamicFeatureExtractor : public DynamicFeatureExtractor {
 public:
  explicit InMemoryDynamicFeatureExtractor(SampleHashes hashes = {}) : DynamicFeatureExtractor(std::move(hashes)) {}

  std::vector<FeaturePair> global_features;
  std::vector<FeaturePair> file_features;
  std::vector<ProcessSpec> processes;
  std::optional<std::string> extractor_name;

  // Returns a reference into processes that stays valid until the next add_process; pid and ppid
  // form the process address.
  ProcessSpec& add_process(uint64_t pid, uint64_t ppid, std::string name, std::vector<FeaturePair> fs = {}) {
    return processes.emplace_back(ProcessSpec{ProcessAddress(pid, ppid), std::move(name), std::move(fs), {}});
  }

  std::string name() const override { return extractor_name ? *extractor_name : DynamicFeatureExtractor::name(); }
  void extract_global_features(FeatureSink out) override { replay(global_features, out); }
  void extract_file_features(FeatureSink out) override { replay(file_features, out); }

  std::vector<ProcessHandle> get_processes() override {
    return indexed_handles<ProcessHandle>(processes);
  }
  void extract_process_features(const ProcessHandle& p, FeatureSink out) override {
    replay(process(p).features, out);
  }
  // Throws InvalidArgument through at() for a foreign or stale handle, as every lookup here does.
  std::string get_process_name(const ProcessHandle& p) override { return process(p).name; }
  std::vector<ThreadHandle> get_threads(const ProcessHandle& p) override {
    return indexed_handles<ThreadHandle>(process(p).threads);
  }
  void extract_thread_features(const ProcessHandle& p, const ThreadHandle& t, FeatureSink out) override {
    replay(thread(p, t).features, out);
  }
  // Call handles index into the thread's calls vector, which is reached only after the process and
  // thread handles are validated.
  std::vector<CallHandle> get_calls(const ProcessHandle& p, const ThreadHandle& t) override {
    return indexed_handles<CallHandle>(thread(p, t).calls);
  }
  void extract_call_features(const ProcessHandle& p, const ThreadHandle& t, const CallHandle& c,
                             FeatureSink out) override {
    replay(call(p, t, c).features, out);
  }
  // The call's name comes from CallSpec.name once all three handles pass their checks.
  std::string get_call_name(const ProcessHandle& p, const ThreadHandle& t, const CallHandle& c) override {
    return call(p, t, c).name;
  }

 private:
  // Runs the same check as the static extractor's at(): pointer data, an index past the end or an
  // address mismatch throws InvalidArgument.
  template <typename T>
  static const T& at(const std::vector<T>& v, const BackendData& d, const Address& a) {
    if (d.holds_pointer() || d.value() >= v.size() || !(v[d.value()].address == a))
      throw InvalidArgument(fmt::format("handle {} does not belong to this extractor", a.str()));
    return v[d.value()];
  }
  const ProcessSpec& process(const ProcessHandle& p) const { return at(processes, p.inner, p.address); }
  const ThreadSpec& thread(const ProcessHandle& p, const ThreadHandle& t) const {
    return at(process(p).threads, t.inner, t.address);
  }
  // Checks the process, then the thread, then the call, each handle against the list of the item
  // above it.
  const CallSpec& call(const ProcessHandle& p, const ThreadHandle& t, const CallHandle& c) const {
    return at(thread(p, t).calls, c.inner, c.address);
  }
};

}  // namespace velk::features::extractors::test_support
