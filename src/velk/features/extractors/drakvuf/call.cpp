/*
 * Call-level feature handlers for DRAKVUF records and the one-line text of a call. Each handler
 * returns false as soon as the sink refuses a feature.
 */
#include "velk/features/extractors/drakvuf/call.h"

#include <cctype>

#include "velk/features/extractors/helpers.h"

namespace velk::features::extractors::drakvuf {

std::optional<std::string> apimon_string_text(std::string_view value) {
  // Trace for 0x1f0:"a": it starts with 0x and ends with a quote, the colon sits at 5 (3 or more,
  // so at least one hex digit follows 0x), the next character is a quote, and colon + 2 <= size -
  // 1 keeps that opening quote from being the closing one.
  if (!value.starts_with("0x") || !value.ends_with('"')) return std::nullopt;
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos || colon < 3 || colon + 2 > value.size() - 1 || value[colon + 1] != '"')
    return std::nullopt;
  for (size_t i = 2; i < colon; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(value[i]))) return std::nullopt;
  // size - colon - 3 counts the characters between the opening quote after the colon and the final
  // quote.
  const std::string_view quoted = value.substr(colon + 2, value.size() - colon - 3);
  std::string text;
  text.reserve(quoted.size());
  for (size_t i = 0; i < quoted.size(); ++i) {
    text += quoted[i];
    // A doubled backslash keeps one and skips the other; a lone backslash is kept as it stands.
    if (quoted[i] == '\\' && i + 1 < quoted.size() && quoted[i + 1] == '\\') ++i;
  }
  return text;
}

bool extract_call_arguments(const Call& call, const Address& address, FeatureSink out) {
  for (auto it = call.arguments.rbegin(); it != call.arguments.rend(); ++it) {
    if (auto n = parse_int_literal(it->value)) {
      if (!out(Number(*n), address)) return false;
    } else {
      if (!out(String(it->value), address)) return false;
      // A value that is not a number always gives its raw String first, then the unescaped text
      // when it is an apimon string.
      if (auto text = apimon_string_text(it->value))
        if (!out(String(*text), address)) return false;
    }
  }
  return true;
}

bool extract_call_api(const Call& call, const Address& address, FeatureSink out) {
  for (std::string_view name : generate_symbols("", call.name))
    if (!out(API(name), address)) return false;
  return true;
}

std::string render_call_name(const Call& call) {
  std::string out(call.name);
  out += '(';
  for (size_t i = 0; i < call.arguments.size(); ++i) {
    if (i) out += ", ";
    out += call.arguments[i].name;
    out += '=';
    out += call.arguments[i].value;
  }
  out += ") -> ";
  // Only API calls show a return value; other kinds end with the arrow and a space.
  if (call.kind == CallKind::API) out += call.return_value;
  return out;
}

}  // namespace velk::features::extractors::drakvuf
