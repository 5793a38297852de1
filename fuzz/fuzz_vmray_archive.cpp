// VMRay archives from arbitrary bytes: the zip reader, the summary and function-log models
// and the analysis refuse what they cannot read with a ValueError (ArchiveError,
// VMRayValidationError, UnsupportedFormatError, an unrecognised sample type); an archive
// they accept is walked whole as the search and the layout do.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velk/exceptions.h"
#include "velk/features/extractors/vmray/extractor.h"

using namespace velk::features::extractors;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::shared_ptr<vmray::VMRayExtractor> extractor;
  try {
    const vmray::ZipArchive archive(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.zip",
                                    std::string(vmray::DEFAULT_ARCHIVE_PASSWORD));
    extractor = vmray::VMRayExtractor::from_zipfile(archive);
  } catch (const velk::ValueError&) {
    return 0;
  }
  size_t features = 0;
  auto count = [&](const velk::Feature&, const velk::Address&) { ++features; };
  extractor->extract_global_features(count);
  extractor->extract_file_features(count);
  for (const auto& p : extractor->get_processes()) {
    (void)extractor->get_process_name(p);
    for (const auto& t : extractor->get_threads(p))
      for (const auto& c : extractor->get_calls(p, t)) {
        extractor->extract_call_features(p, t, c, count);
        (void)extractor->get_call_name(p, t, c);
      }
  }
  return 0;
}
