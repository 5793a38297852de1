// Call features of a DRAKVUF log: the arguments' numbers and strings and the call's names,
// and the call's one-line text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/drakvuf/models.h"

namespace velk::features::extractors::drakvuf {

// The argument values from last to first: one that reads as an integer literal
// (parse_int_literal) gives Number, any other String. apimon prints a string argument as its
// address, a colon and the text between double quotes with every backslash doubled
// (0x1f0:"C:\\x.exe"); such a value also gives String of the text as the program saw it
// (C:\x.exe), so that rules about paths and commands hold for it as for other sandboxes.
bool extract_call_arguments(const Call& call, const Address& address, FeatureSink out);
// Every name generate_symbols gives for the call's name (CreateFileW: CreateFileW,
// CreateFile).
bool extract_call_api(const Call& call, const Address& address, FeatureSink out);

// The text of an apimon string argument (0x1f0:"a\\b" gives a\b); nullopt for other values.
std::optional<std::string> apimon_string_text(std::string_view value);

using CallHandler = bool (*)(const Call&, const Address&, FeatureSink);
inline constexpr CallHandler CALL_HANDLERS[] = {extract_call_arguments, extract_call_api};

// name(arg=value, ...) -> return value (nothing after the arrow for a system call); values
// as they stand, without quotes.
std::string render_call_name(const Call& call);

}  // namespace velk::features::extractors::drakvuf
