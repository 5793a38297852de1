// DRAKVUF logs from arbitrary bytes: each line is kept, ignored or skipped, and the log is
// refused only with a DrakvufValidationError; a log that is read is walked whole (file,
// process, thread and call features, call names) as the search and the layout do.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "velk/features/extractors/drakvuf/extractor.h"
#include "velk/util/byte_source.h"

using namespace velk::features::extractors;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  auto source = velk::util::istream_source(in);
  std::shared_ptr<drakvuf::DrakvufExtractor> extractor;
  try {
    extractor = drakvuf::DrakvufExtractor::from_report(*source);
  } catch (const drakvuf::DrakvufValidationError&) {
    return 0;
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
      const auto calls = extractor->get_calls(p, t);
      // A thread exists only for its calls.
      if (calls.empty()) std::abort();
      for (const auto& c : calls) {
        const size_t before = features;
        extractor->extract_call_features(p, t, c, count);
        if (features == before) std::abort();  // every call names its API
        (void)extractor->get_call_name(p, t, c);
      }
    }
  }
  return 0;
}
