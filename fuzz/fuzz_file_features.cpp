// Arbitrary bytes given to the PE and ELF file extractors: construction either refuses the
// bytes with the reader's format error or builds an extractor whose global and file features
// all come out; nothing else may escape, crash or hang.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "velk/exceptions.h"
#include "velk/features/extractors/elffile.h"
#include "velk/features/extractors/pefile.h"

namespace {

template <typename Extractor>
void extract_all(const uint8_t* data, size_t size) {
  using velk::Feature;
  using velk::Address;
  try {
    Extractor extractor(std::vector<uint8_t>(data, data + size));
    size_t n = 0;
    auto count = [&n](const Feature&, const Address&) {
      ++n;
      return true;
    };
    extractor.extract_global_features(count);
    extractor.extract_file_features(count);
    (void)extractor.get_base_address();
  } catch (const velk::ParseError&) {  // PEFormatError, CorruptElfFile
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 2 && data[0] == 'M' && data[1] == 'Z')
    extract_all<velk::features::extractors::PefileFeatureExtractor>(data, size);
  else
    extract_all<velk::features::extractors::ElfFeatureExtractor>(data, size);
  return 0;
}
