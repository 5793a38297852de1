// The velk-binexport-features command, a developer's tool:
//
//   velk-binexport-features BINEXPORT2 [SAMPLE]
//       reads a BinExport2 file and walks every function, block and instruction of it as velk
//       does, without the sample when none is given (no file, global or memory features),
//       and prints how many features of each kind were found and the time of each step.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "velk/features/extractors/binexport2/extractor.h"
#include "velk/features/extractors/sample.h"

namespace be2 = velk::features::extractors::binexport2;
using velk::features::extractors::Sample;

namespace {

int features(const std::string& path, const std::string& sample_path) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  std::shared_ptr<const be2::Message> message = be2::get_binexport2(path);
  const auto t1 = Clock::now();
  const auto sample = sample_path.empty() ? Sample::of_bytes("(no sample)", {}) : Sample::open(sample_path);
  be2::BinExport2FeatureExtractor extractor(message, sample);
  const auto t2 = Clock::now();
  std::map<std::string, size_t> counts;
  size_t functions = 0, blocks = 0, insns = 0;
  auto count = [&](const velk::Feature& f, const velk::Address&) {
    ++counts[std::string(f.name())];
    return true;
  };
  if (!sample_path.empty()) extractor.extract_file_features(count);
  for (const auto& f : extractor.get_functions()) {
    ++functions;
    extractor.extract_function_features(f, count);
    for (const auto& bb : extractor.get_basic_blocks(f)) {
      ++blocks;
      extractor.extract_basic_block_features(f, bb, count);
      for (const auto& insn : extractor.get_instructions(f, bb)) {
        ++insns;
        extractor.extract_insn_features(f, bb, insn, count);
      }
    }
  }
  const auto t3 = Clock::now();
  auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("functions %zu, basic blocks %zu, instructions %zu\n", functions, blocks, insns);
  for (const auto& [name, n] : counts) std::printf("  %-20s %zu\n", name.c_str(), n);
  std::printf("parse %.1f ms, index %.1f ms, features %.1f ms\n", ms(t1 - t0), ms(t2 - t1), ms(t3 - t2));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args.size() > 2) {
    std::fputs("usage: velk-binexport-features BINEXPORT2 [SAMPLE]\n", stderr);
    return 2;
  }
  try {
    return features(args[0], args.size() == 2 ? args[1] : std::string());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velk-binexport-features: %s\n", e.what());
    return 1;
  }
}
