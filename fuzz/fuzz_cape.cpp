// CAPE reports from arbitrary bytes: the model validates them or refuses them with a
// CapeValidationError, and a report it accepts is walked whole (global, file, process,
// thread and call features, call names), as the search and the layout do. The extractor's
// own refusals (an empty report, a PE target without PE analysis, an unknown format or
// architecture) are the only other errors allowed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velk/exceptions.h"
#include "velk/features/extractors/cape/extractor.h"

using namespace velk::features::extractors;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::shared_ptr<cape::CapeExtractor> extractor;
  try {
    extractor = cape::CapeExtractor::from_report(
        cape::ReportBytes::copy_of(std::string_view(reinterpret_cast<const char*>(data), size)));
  } catch (const velk::ValueError&) {
    return 0;  // CapeValidationError, UnsupportedFormatError, EmptyReportError, unknown type
  }
  size_t features = 0;
  auto count = [&](const velk::Feature&, const velk::Address&) { ++features; };
  extractor->extract_global_features(count);
  extractor->extract_file_features(count);
  for (const auto& p : extractor->get_processes()) {
    extractor->extract_process_features(p, count);
    (void)extractor->get_process_name(p);
    for (const auto& t : extractor->get_threads(p)) {
      extractor->extract_thread_features(p, t, count);
      for (const auto& c : extractor->get_calls(p, t)) {
        const size_t before = features;
        extractor->extract_call_features(p, t, c, count);
        // Every call names its API at least once.
        if (features == before) std::abort();
        (void)extractor->get_call_name(p, t, c);
      }
    }
  }
  return 0;
}
