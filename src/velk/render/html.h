// Self-contained HTML reports: the viewer page (viewer/index.html) with a result document
// embedded in its data block, which the page reads and shows when it opens.
#pragma once

#include <string>
#include <string_view>

#include "velk/util/argparse.h"

namespace velk::render {

// The page's empty data block; the document goes between its tags.
inline constexpr std::string_view VIEWER_DATA_BLOCK = R"(<script type="application/json" id="velk-document"></script>)";

// A JSON text made safe inside a <script> element: every "<", ">" and "&" and the line
// separators U+2028 and U+2029 become \u escapes, so that nothing in it can close the
// element or start markup. Only sound for valid JSON, where those characters occur inside
// strings alone (never after a backslash), and the escape reads back as the same string.
std::string escape_json_for_script(std::string_view json);

// The page with `json` (a valid JSON text) escaped into its data block. Throws ValueError
// when the page has not exactly one empty data block.
std::string embed_result_document(std::string_view page, std::string_view json);

// The command line of velk-html (its help and manual page come from it): the positionals
// "result" (RESULT.json) and "output" (OUT.html).
util::argparse::ArgumentParser make_html_parser();

}  // namespace velk::render
