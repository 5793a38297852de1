// Call traces for errors that reach the top of the program. C++ exceptions carry no trace,
// so the trace is taken where the exception is thrown (a thin wrapper around the runtime's
// throw routine records it while capturing is on) and printed where it is reported.
#pragma once

#include <exception>
#include <string>

namespace velk::util {

// Capturing costs one stack walk per throw; the driver turns it on only in debug mode.
void set_capture_throw_traces(bool on);
bool capture_throw_traces();
// The frames recorded when `error` was thrown on this thread, one per line, innermost
// first; empty when that throw was not recorded (capturing was off, or the C++ runtime
// threw it from inside itself).
std::string throw_trace(const std::exception& error);

}  // namespace velk::util
