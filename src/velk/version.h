// The program's version, quoted in --version, the result metadata and rule-loading errors.
#pragma once

#include <string_view>

namespace velk {

inline constexpr std::string_view VERSION = "7.4.0";
// The integer before the first dot of VERSION.
int get_major_version();

}  // namespace velk
