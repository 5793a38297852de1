// Result documents from arbitrary bytes: reading either gives a document or raises
// ResultDocumentError. A document that loads is written again and must read back to the
// same records and the same text; it is then converted to engine results (which may refuse
// it with ResultDocumentError) and built again with the rules of its own sources (which may
// refuse inconsistent references with RuntimeError). Any other exception is a bug.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velk/render/result_document.h"

namespace {

using velk::render::ResultDocument;

void check_conversions(const ResultDocument& doc) {
  velk::render::RebuiltResults rebuilt;
  try {
    rebuilt = doc.to_velk();
  } catch (const velk::render::ResultDocumentError&) {
    return;
  }
  velk::render::RuleIndex index(rebuilt.rules);
  for (const auto& entry : rebuilt.matches)
    if (!index.find(entry.name)) return;
  try {
    ResultDocument again = ResultDocument::from_velk(rebuilt.meta, index, rebuilt.matches);
    // What was built reads back too.
    if (ResultDocument::from_json(again.to_json()) != again) std::abort();
  } catch (const velk::RuntimeError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ResultDocument doc;
  try {
    doc = ResultDocument::from_json(text);
  } catch (const velk::render::ResultDocumentError&) {
    return 0;
  }
  const std::string written = doc.to_json();
  ResultDocument back = ResultDocument::from_json(written);
  if (back != doc) std::abort();
  if (back.to_json() != written) std::abort();
  check_conversions(doc);
  return 0;
}
