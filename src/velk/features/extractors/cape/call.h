// Call features of a CAPE report: the arguments' strings and numbers and the API's names,
// and the call's one-line text.
#pragma once

#include <string>

#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/cape/models.h"

namespace velk::features::extractors::cape {

// The arguments from last to first: a string gives String, an integer Number, a list
// nothing (its elements are not the call's own values). pretty_value gives nothing.
bool extract_call_arguments(const Call& call, const Address& address, FeatureSink out);
// Every name generate_symbols gives for the API (CreateFileA: CreateFileA, CreateFile).
bool extract_call_api(const Call& call, const Address& address, FeatureSink out);

using CallHandler = bool (*)(const Call&, const Address&, FeatureSink);
inline constexpr CallHandler CALL_HANDLERS[] = {extract_call_arguments, extract_call_api};

// api(name=value, ...) -> return: a value as its pretty_value when it has a non-empty one,
// else an integer in lower-case hexadecimal ("0x80", "-0x7"), a string between double
// quotes, a list as nothing.
std::string render_call_name(const Call& call);

}  // namespace velk::features::extractors::cape
