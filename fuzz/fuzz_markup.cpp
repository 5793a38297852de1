// Terminal markup and escape handling on arbitrary text (log messages carry paths, rule
// names and report strings). Checks, besides not crashing: colour changes only escape
// sequences, escaped text renders as written, and cutting to a width never exceeds it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <utf8proc.h>

#include "velk/terminal/markup.h"

using namespace velk::terminal;

static bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string plain = render_markup(text, false);
  std::string coloured = render_markup(text, true);
  // Raw escape bytes in the input may merge with generated sequences (or the bytes around
  // them with each other) when stripped; without them, colour adds escape sequences only.
  if (text.find('\x1b') == std::string_view::npos) {
    if (strip_ansi(coloured) != plain) std::abort();
    // Invalid UTF-8 bytes on both sides of a tag would join into a character once the tag
    // is gone, so widths agree only for valid text.
    if (valid_utf8(text) && cell_width(coloured) != cell_width(plain)) std::abort();
  }

  if (render_markup(escape_markup(text), true) != text) std::abort();
  if (render_markup(escape_markup(text), false) != text) std::abort();

  for (size_t width : {0u, 1u, 7u, 80u})
    if (cell_width(truncate_cells(coloured, width)) > width) std::abort();

  if (size > 0) (void)parse_style(text.substr(0, std::min<size_t>(size, 64)));
  return 0;
}
