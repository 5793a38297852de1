// BinExport2 files from arbitrary bytes: the decoder and the index either refuse the bytes
// with a CorruptFile or give an extractor whose every function, block and instruction can be
// walked, read without a sample (the exporter's architecture chooses the instruction
// handlers). Any other exception, a crash or a hang is a bug.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "velk/features/extractors/binexport2/extractor.h"

namespace {

namespace be2 = velk::features::extractors::binexport2;

// Instructions walked at most per input: the caps let a small input name millions.
constexpr size_t MAX_FUZZ_INSTRUCTIONS = 20000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::shared_ptr<be2::Message> message;
  try {
    message = be2::parse_binexport2(std::span<const uint8_t>(data, size));
  } catch (const be2::CorruptFile&) {
    return 0;
  }
  std::unique_ptr<be2::BinExport2FeatureExtractor> extractor;
  try {
    extractor = std::make_unique<be2::BinExport2FeatureExtractor>(
        message, velk::features::extractors::Sample::of_bytes("fuzz", {}));
  } catch (const be2::CorruptFile&) {
    return 0;
  }
  size_t walked = 0;
  auto sink = [](const velk::Feature&, const velk::Address&) { return true; };
  extractor->extract_file_features(sink);
  for (const auto& f : extractor->get_functions()) {
    extractor->extract_function_features(f, sink);
    for (const auto& bb : extractor->get_basic_blocks(f)) {
      extractor->extract_basic_block_features(f, bb, sink);
      for (const auto& insn : extractor->get_instructions(f, bb)) {
        if (++walked > MAX_FUZZ_INSTRUCTIONS) return 0;
        extractor->extract_insn_features(f, bb, insn, sink);
      }
    }
  }
  return 0;
}
