// Call traces for errors that reach the top of the program. C++ exceptions carry no trace,
// so the trace is taken where the exception is thrown (a thin wrapper around the runtime's
// throw routine records it while capturing is on) and printed where it is reported.
#pragma once

#include <string>

namespace velk::util {

// Capturing costs one stack walk per throw; the driver turns it on only in debug mode.
void set_capture_throw_traces(bool on);
bool capture_throw_traces();
// The frames recorded at the most recent throw on this thread, one per line (innermost
// first, the throw routine itself left out); empty when nothing was recorded.
std::string last_throw_trace();

}  // namespace velk::util
