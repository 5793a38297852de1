// The velk-html command: velk-html RESULT.json OUT.html writes one self-contained HTML file,
// the result viewer (viewer/index.html, compiled in) with the result document embedded, that
// opens anywhere without a server or network. The document is checked to be a result
// document first; its text is embedded as read (decompressed when it is gzip data).
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velk/exceptions.h"
#include "velk/main.h"
#include "velk/render/html.h"
#include "velk/render/result_document.h"
#include "velk/util/byte_source.h"

namespace velk::html_tool {
// The viewer page, generated at build time from viewer/index.html.
extern const std::string_view VIEWER_PAGE;
}  // namespace velk::html_tool

namespace {

bool write_file(const std::string& path, std::string_view text, std::string& error) {
  std::FILE* f = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
  if (!f) {
    error = std::strerror(errno);
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  if (!ok) error = std::strerror(errno);
  if (f == stdout) {
    if (std::fflush(f) != 0 && ok) ok = false, error = std::strerror(errno);
  } else if (std::fclose(f) != 0 && ok) {
    ok = false;
    error = std::strerror(errno);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velk;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string input, output;
  try {
    const util::argparse::Namespace ns = render::make_html_parser().parse_args(args);
    input = *ns.str("result");
    output = *ns.str("output");
  } catch (const util::argparse::ParseExit& e) {
    return e.status;
  }

  std::string text;
  try {
    text = util::read_maybe_gzip(input);
  } catch (const IOError& e) {
    fmt::print(stderr, "velk-html: cannot read {}: {}\n", input, e.what());
    return E_MISSING_FILE;
  } catch (const Error& e) {
    fmt::print(stderr, "velk-html: {} is not a velk result document: {}\n", input, e.what());
    return E_INVALID_FILE_TYPE;
  }
  try {
    // Validated as velk validates a document it is given; the record itself is not needed.
    (void)render::ResultDocument::from_json(text);
  } catch (const Error& e) {
    fmt::print(stderr, "velk-html: {} is not a velk result document: {}\n", input, e.what());
    return E_INVALID_FILE_TYPE;
  }
  const std::string page = render::embed_result_document(html_tool::VIEWER_PAGE, text);
  text.clear();
  text.shrink_to_fit();
  std::string error;
  if (!write_file(output, page, error)) {
    fmt::print(stderr, "velk-html: cannot write {}: {}\n", output, error);
    return 1;
  }
  return 0;
}
