/*
 * Helpers for validation messages: integer parsing through std::from_chars, quoting with a length
 * cap, and names for JSON value kinds.
 */
#include "velk/features/extractors/report_values.h"

#include <fmt/format.h>

#include <charconv>

namespace velk::features::extractors {

std::optional<int64_t> parse_decimal(std::string_view s) {
  // std::from_chars rejects a leading '+', so one is dropped here; "++5" still fails.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text such as "12a", or a value out of range, leaves end short or ec set, so the
  // result is nullopt.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string quote_value(std::string_view s) {
  constexpr size_t MAX_QUOTED = 40;
  // A 41-character value prints its first 40 characters, then "..." inside the quotes.
  if (s.size() > MAX_QUOTED) return fmt::format("\"{}...\"", s.substr(0, MAX_QUOTED));
  return fmt::format("\"{}\"", s);
}

std::string_view json_type_name(simdjson::ondemand::json_type t) {
  using simdjson::ondemand::json_type;
  switch (t) {
    case json_type::array: return "a list";
    case json_type::object: return "an object";
    case json_type::number: return "a number";
    case json_type::string: return "a string";
    case json_type::boolean: return "a boolean";
    case json_type::null: return "null";
  }
  return "a value";
}

}  // namespace velk::features::extractors
