// The program's standard output. Every report is written through write_stdout, so that one
// switch (the --color filter of the driver) decides for all of it whether ANSI escape
// sequences reach the user.
#pragma once

#include <string_view>

namespace velk::util {

void set_stdout_strip_ansi(bool strip);
bool stdout_strips_ansi();
bool stdout_is_terminal();
// Writes text to standard output, without escape sequences when the filter is on, and
// flushes. A sequence must not be split across two writes.
void write_stdout(std::string_view text);

}  // namespace velk::util
