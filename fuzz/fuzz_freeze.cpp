// Frozen feature files from arbitrary bytes. The bytes go to load() as a file and, since
// random bytes rarely make a valid zlib stream, to loads() as the document itself. Either
// builds a null extractor or fails with a ValueError; any other exception is a bug. A file
// that loads must survive the round trip: writing it again and reading that back gives the
// same document.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "velk/exceptions.h"
#include "velk/features/freeze/freeze.h"

namespace {

using velk::freeze::FeatureExtractor;

// Smaller than the program's cap: enough for any input the fuzzer makes, and a zlib bomb
// stops long before the fuzzer's memory limit.
constexpr size_t MAX_FUZZ_DOCUMENT_SIZE = size_t{16} << 20;

void check_round_trip(FeatureExtractor& extractor) {
  const std::string text = velk::freeze::dumps(extractor);
  std::shared_ptr<FeatureExtractor> again = velk::freeze::load(velk::freeze::dump(extractor));
  if ((extractor.as_static() != nullptr) != (again->as_static() != nullptr)) std::abort();
  if (extractor.get_sample_hashes() != again->get_sample_hashes()) std::abort();
  if (velk::freeze::dumps(*again) != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (velk::freeze::is_freeze(bytes) != bytes.starts_with(velk::freeze::MAGIC)) std::abort();

  std::shared_ptr<FeatureExtractor> from_file;
  try {
    from_file = velk::freeze::load(bytes, MAX_FUZZ_DOCUMENT_SIZE);
  } catch (const velk::ValueError&) {
  }
  if (from_file) check_round_trip(*from_file);

  std::shared_ptr<FeatureExtractor> from_text;
  try {
    from_text = velk::freeze::loads(bytes);
  } catch (const velk::ValueError&) {
  }
  if (from_text) check_round_trip(*from_text);
  return 0;
}
