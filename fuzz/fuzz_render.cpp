// Arbitrary bytes read as a result document; a document that loads is rendered as all four
// reports. Reading may refuse the input and rendering may stop with its own errors (a call
// the layout does not name, an unknown MBC prefix, a file-scope rule with several matches);
// anything else, a crash or a hang, is a bug.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "velk/exceptions.h"
#include "velk/render/default.h"
#include "velk/render/result_document.h"
#include "velk/render/verbose.h"
#include "velk/render/vverbose.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velk::render;
  ResultDocument doc;
  try {
    doc = ResultDocument::from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const velk::Error&) {
    return 0;
  }
  (void)doc.to_json();
  for (int which = 0; which < 3; ++which) {
    Console console(velk::terminal::Ansi::all(which == 1), 80);
    try {
      if (which == 0) default_::render_to(doc, console);
      if (which == 1) verbose::render_to(doc, console);
      if (which == 2) vverbose::render_to(doc, console);
    } catch (const velk::Error&) {
    }
  }
  return 0;
}
