#include "velk/util/output.h"

#include <unistd.h>

#include <cstdio>

namespace velk::util {

namespace {
bool g_strip = false;
}

std::string strip_ansi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\x1b') {
      size_t j = s.find('\x1b', i);
      if (j == std::string_view::npos) j = s.size();
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (i + 1 >= s.size()) break;  // a lone ESC at the end
    char kind = s[i + 1];
    if (kind == '[') {
      // Parameter bytes 0x30-0x3F, intermediate bytes 0x20-0x2F, one final byte 0x40-0x7E.
      size_t j = i + 2;
      while (j < s.size() && s[j] >= 0x30 && s[j] <= 0x3f) ++j;
      while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2f) ++j;
      if (j < s.size() && s[j] >= 0x40 && s[j] <= 0x7e) ++j;
      i = j;
    } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
      // String sequences end with BEL or the string terminator ESC "\".
      size_t j = i + 2;
      while (j < s.size()) {
        if (s[j] == '\x07') { ++j; break; }
        if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') { j += 2; break; }
        ++j;
      }
      i = j;
    } else {
      i += 2;
    }
  }
  return out;
}

void set_stdout_strip_ansi(bool strip) { g_strip = strip; }
bool stdout_strips_ansi() { return g_strip; }
bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

void write_stdout(std::string_view text) {
  if (g_strip) {
    std::string stripped = strip_ansi(text);
    std::fwrite(stripped.data(), 1, stripped.size(), stdout);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fflush(stdout);
}

}  // namespace velk::util
