// The program's standard output. Every report is written through write_stdout, so that one
// switch (the --color filter of the driver) decides for all of it whether ANSI escape
// sequences reach the user.
#pragma once

#include <string>
#include <string_view>

namespace velk::util {

// Removes ANSI escape sequences: control sequences (ESC "[" ... final byte), operating-
// system commands such as hyperlinks (ESC "]" ... BEL or ESC "\"), and two-byte escapes.
std::string strip_ansi(std::string_view text);

void set_stdout_strip_ansi(bool strip);
bool stdout_strips_ansi();
bool stdout_is_terminal();
// Writes text to standard output (stripped when the filter is on) and flushes.
void write_stdout(std::string_view text);

}  // namespace velk::util
