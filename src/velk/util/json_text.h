// JSON string literals for the documents we write by hand (frozen features, result
// documents): quotes and backslashes escaped, control characters as \b \f \n \r \t or \u00XX,
// valid UTF-8 copied as is and every byte that does not start a valid UTF-8 sequence
// replaced by U+FFFD, so that what we write is always valid JSON that reads back.
#pragma once

#include <string>
#include <string_view>

namespace velk::util {

// Appends the literal, quotes included.
void append_json_string(std::string& out, std::string_view s);

}  // namespace velk::util
