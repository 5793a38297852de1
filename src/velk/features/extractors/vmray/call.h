// Call features of a VMRay function log: the numbers and strings of the in parameters and
// the call's names, and the call's one-line text.
#pragma once

#include <string>

#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/vmray/models.h"

namespace velk::features::extractors::vmray {

// For each in parameter in order: a deref value of an integer type gives Number, of type
// str String (doubled backslashes made single); without deref, a value of an integer type
// gives Number. Other types give nothing.
bool extract_call_parameters(const FunctionCall& call, const Address& address, FeatureSink out);
bool extract_call_api(const FunctionCall& call, const Address& address, FeatureSink out);

using CallHandler = bool (*)(const FunctionCall&, const Address&, FeatureSink);
inline constexpr CallHandler CALL_HANDLERS[] = {extract_call_parameters, extract_call_api};

// name(in: value, ...) -> out: value, ...; a string deref value between double quotes.
std::string render_call_name(const FunctionCall& call);

}  // namespace velk::features::extractors::vmray
