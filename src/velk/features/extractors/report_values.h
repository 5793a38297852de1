// Small pieces shared by the sandbox-report models (CAPE, DRAKVUF, VMRay): reading a
// decimal integer from text, quoting a bad value in a validation message, and naming the
// kind of a JSON value as the messages do.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk::features::extractors {

// A decimal integer with an optional sign ("+7", "-3"); nullopt for anything else or a
// value beyond the signed 64-bit range.
std::optional<int64_t> parse_decimal(std::string_view s);

// The text between double quotes for a message, cut after 40 characters ("abc...").
std::string quote_value(std::string_view s);

// "a list", "an object", "a number", "a string", "a boolean", "null".
std::string_view json_type_name(simdjson::ondemand::json_type t);

}  // namespace velk::features::extractors
