#include "velk/util/output.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "velk/terminal/markup.h"

namespace velk::util {

namespace {
bool g_strip = false;
}

void set_stdout_strip_ansi(bool strip) { g_strip = strip; }
bool stdout_strips_ansi() { return g_strip; }
bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

void write_stdout(std::string_view text) {
  // Most output (every JSON document) holds no escape sequence: it goes out as it is.
  if (g_strip && text.find('\x1b') != std::string_view::npos) {
    std::string stripped = terminal::strip_ansi(text);
    std::fwrite(stripped.data(), 1, stripped.size(), stdout);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fflush(stdout);
}

}  // namespace velk::util
