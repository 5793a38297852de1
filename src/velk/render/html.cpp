/*
 * Makes a result document safe inside the viewer page's script element and splices it into the
 * page's single empty data block. make_html_parser describes the velk-html command line.
 */
#include "velk/render/html.h"

#include "velk/exceptions.h"

namespace velk::render {

std::string escape_json_for_script(std::string_view json) {
  std::string out;
  out.reserve(json.size() + json.size() / 16);
  for (size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xe2':
        // U+2028 and U+2029 (E2 80 A8, E2 80 A9) end a line in older script parsers.
        if (i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
          out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string embed_result_document(std::string_view page, std::string_view json) {
  const size_t at = page.find(VIEWER_DATA_BLOCK);
  // Searching again from just past the first hit rejects a second block as well as a missing one.
  if (at == std::string_view::npos || page.find(VIEWER_DATA_BLOCK, at + 1) != std::string_view::npos)
    throw ValueError("the viewer page has not exactly one empty data block");
  // The offset of "></" plus one lands right after the opening tag's ">", between the two tags.
  const size_t inner = at + VIEWER_DATA_BLOCK.find("></") + 1;
  std::string escaped = escape_json_for_script(json);
  std::string out;
  out.reserve(page.size() + escaped.size());
  out.append(page.substr(0, inner));
  out.append(escaped);
  out.append(page.substr(inner));
  return out;
}

util::argparse::ArgumentParser make_html_parser() {
  util::argparse::ArgumentParser parser(
      "velk-html",
      "Writes OUT.html: the velk result viewer with the result document RESULT.json (written by velk -j, plain "
      "or gzip-compressed) embedded, one file that any browser opens without a server or network.");
  parser.add_argument({"result"}).metavar("RESULT.json").help("the result document");
  parser.add_argument({"output"}).metavar("OUT.html").help("the report to write; - for standard output");
  return parser;
}

}  // namespace velk::render
