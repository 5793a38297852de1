/*
 * Serves features held in nested maps instead of analysing an input. Each operation finds its
 * record again from the handle's address through a chain of lookups: function, block, instruction
 * for static; process, thread, call for dynamic. An address missing at any level throws KeyError
 * before anything is emitted. Enumerations copy map keys into fresh handles, so they follow the
 * maps' ascending address order.
 */
#include "velk/features/extractors/null.h"

namespace velk::features::extractors {

namespace {

// Finds the record for an address in any of the maps. A missing key throws KeyError carrying that
// address instead of inserting a default record, so the const maps stay unchanged.
template <typename Map>
const typename Map::mapped_type& lookup(const Map& map, const Address& address) {
  auto it = map.find(address);
  if (it == map.end()) throw KeyError(address);
  return it->second;
}

// Global features have no address of their own, so each is paired with NO_ADDRESS. The loop stops
// at the sink's first false, and the remaining features are not sent.
void push_globals(const std::vector<Feature>& features, FeatureSink out) {
  for (const auto& f : features)
    if (!out(f, NO_ADDRESS)) return;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Static

void NullStaticFeatureExtractor::extract_global_features(FeatureSink out) { push_globals(global_features, out); }
void NullStaticFeatureExtractor::extract_file_features(FeatureSink out) { replay(file_features, out); }

const FunctionFeatures& NullStaticFeatureExtractor::function(const FunctionHandle& f) const {
  return lookup(functions, f.address);
}

// The function is looked up first, so a block handle under an unknown function fails on the
// function's address, not the block's.
const BasicBlockFeatures& NullStaticFeatureExtractor::block(const FunctionHandle& f, const BBHandle& bb) const {
  return lookup(function(f).basic_blocks, bb.address);
}

std::vector<FunctionHandle> NullStaticFeatureExtractor::get_functions() {
  std::vector<FunctionHandle> handles;
  handles.reserve(functions.size());
  // Handles carry only the address. The other members stay empty and null because every later call
  // finds the record again by address.
  for (const auto& [address, _] : functions) handles.push_back({address, {}, nullptr});
  return handles;
}

void NullStaticFeatureExtractor::extract_function_features(const FunctionHandle& f, FeatureSink out) {
  replay(function(f).features, out);
}

std::vector<BBHandle> NullStaticFeatureExtractor::get_basic_blocks(const FunctionHandle& f) {
  const auto& blocks = function(f).basic_blocks;
  std::vector<BBHandle> handles;
  handles.reserve(blocks.size());
  for (const auto& [address, _] : blocks) handles.push_back({address, {}});
  return handles;
}

void NullStaticFeatureExtractor::extract_basic_block_features(const FunctionHandle& f, const BBHandle& bb,
                                                              FeatureSink out) {
  replay(block(f, bb).features, out);
}

std::vector<InsnHandle> NullStaticFeatureExtractor::get_instructions(const FunctionHandle& f, const BBHandle& bb) {
  // An unknown function or block throws here, so an empty result means the block exists and holds
  // no instructions.
  const auto& insns = block(f, bb).instructions;
  std::vector<InsnHandle> handles;
  handles.reserve(insns.size());
  for (const auto& [address, _] : insns) handles.push_back({address, {}});
  return handles;
}

void NullStaticFeatureExtractor::extract_insn_features(const FunctionHandle& f, const BBHandle& bb,
                                                       const InsnHandle& insn, FeatureSink out) {
  // Three lookups deep: function, block, then the instruction in the block's map. The first
  // missing address throws.
  replay(lookup(block(f, bb).instructions, insn.address).features, out);
}

// ---------------------------------------------------------------------------------------
// Dynamic

void NullDynamicFeatureExtractor::extract_global_features(FeatureSink out) { push_globals(global_features, out); }
void NullDynamicFeatureExtractor::extract_file_features(FeatureSink out) { replay(file_features, out); }

const ProcessFeatures& NullDynamicFeatureExtractor::process(const ProcessHandle& p) const {
  return lookup(processes, p.address);
}

const ThreadFeatures& NullDynamicFeatureExtractor::thread(const ProcessHandle& p, const ThreadHandle& t) const {
  return lookup(process(p).threads, t.address);
}

const CallFeatures& NullDynamicFeatureExtractor::call(const ProcessHandle& p, const ThreadHandle& t,
                                                      const CallHandle& c) const {
  // Call addresses are looked up only inside the given thread's map, so the same call address
  // under another thread is a separate record.
  return lookup(thread(p, t).calls, c.address);
}

std::vector<ProcessHandle> NullDynamicFeatureExtractor::get_processes() {
  std::vector<ProcessHandle> handles;
  handles.reserve(processes.size());
  for (const auto& [address, _] : processes) handles.push_back({address, {}});
  return handles;
}

void NullDynamicFeatureExtractor::extract_process_features(const ProcessHandle& p, FeatureSink out) {
  replay(process(p).features, out);
}

// An unknown process throws KeyError instead of giving an empty name.
std::string NullDynamicFeatureExtractor::get_process_name(const ProcessHandle& p) { return process(p).name; }

std::vector<ThreadHandle> NullDynamicFeatureExtractor::get_threads(const ProcessHandle& p) {
  const auto& threads = process(p).threads;
  std::vector<ThreadHandle> handles;
  handles.reserve(threads.size());
  for (const auto& [address, _] : threads) handles.push_back({address, {}});
  return handles;
}

void NullDynamicFeatureExtractor::extract_thread_features(const ProcessHandle& p, const ThreadHandle& t,
                                                          FeatureSink out) {
  replay(thread(p, t).features, out);
}

std::vector<CallHandle> NullDynamicFeatureExtractor::get_calls(const ProcessHandle& p, const ThreadHandle& t) {
  const auto& calls = thread(p, t).calls;
  std::vector<CallHandle> handles;
  handles.reserve(calls.size());
  for (const auto& [address, _] : calls) handles.push_back({address, {}});
  return handles;
}

void NullDynamicFeatureExtractor::extract_call_features(const ProcessHandle& p, const ThreadHandle& t,
                                                        const CallHandle& c, FeatureSink out) {
  replay(call(p, t, c).features, out);
}

std::string NullDynamicFeatureExtractor::get_call_name(const ProcessHandle& p, const ThreadHandle& t,
                                                       const CallHandle& c) {
  return call(p, t, c).name;
}

}  // namespace velk::features::extractors
