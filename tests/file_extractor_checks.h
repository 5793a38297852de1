// Helpers shared by the tests of the file-only extractors (PE and ELF): reading a fixture,
// collecting the file and global features, where a feature was produced, and the check
// that every function-level operation refuses with the extractor's message.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "velk/exceptions.h"
#include "velk/features/extractors/base_extractor.h"

namespace velk::features::extractors::file_checks {

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::vector<FeaturePair> file_features(StaticFeatureExtractor& ex) {
  return collect_features([&](FeatureSink s) { ex.extract_file_features(s); });
}
inline std::vector<FeaturePair> global_features(StaticFeatureExtractor& ex) {
  return collect_features([&](FeatureSink s) { ex.extract_global_features(s); });
}

// Addresses at which the feature was produced, in order.
inline std::vector<Address> addresses_of(const std::vector<FeaturePair>& pairs, const Feature& f) {
  std::vector<Address> out;
  for (const auto& p : pairs)
    if (p.feature == f) out.push_back(p.address);
  return out;
}

// The extractor lists no functions, and every other function-level operation (on handles
// at va) throws NotImplementedError with `message`.
inline void expect_only_file_features(StaticFeatureExtractor& ex, uint64_t va, const char* message) {
  EXPECT_TRUE(ex.get_functions().empty());
  const FunctionHandle f{AbsoluteVirtualAddress(va), {}, nullptr};
  const BBHandle bb{AbsoluteVirtualAddress(va), {}};
  const InsnHandle insn{AbsoluteVirtualAddress(va), {}};
  auto sink = [](const Feature&, const Address&) {};
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"is_library_function", [&] { ex.is_library_function(f.address); }},
      {"get_function_name", [&] { ex.get_function_name(f.address); }},
      {"extract_function_features", [&] { ex.extract_function_features(f, sink); }},
      {"get_basic_blocks", [&] { ex.get_basic_blocks(f); }},
      {"extract_basic_block_features", [&] { ex.extract_basic_block_features(f, bb, sink); }},
      {"get_instructions", [&] { ex.get_instructions(f, bb); }},
      {"extract_insn_features", [&] { ex.extract_insn_features(f, bb, insn, sink); }},
  };
  for (const auto& [name, call] : calls) {
    try {
      call();
      ADD_FAILURE() << name << " did not fail";
    } catch (const NotImplementedError& e) {
      EXPECT_STREQ(e.what(), message) << name;
    }
  }
}

}  // namespace velk::features::extractors::file_checks
