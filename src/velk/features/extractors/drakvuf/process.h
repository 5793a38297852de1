// Process features of a DRAKVUF log: the process's name.
#pragma once

#include <string_view>

#include "velk/features/extractors/base_extractor.h"

namespace velk::features::extractors::drakvuf {

// String of the process name at the process address.
bool extract_process_name(std::string_view name, const Address& address, FeatureSink out);

using ProcessHandler = bool (*)(std::string_view, const Address&, FeatureSink);
inline constexpr ProcessHandler PROCESS_HANDLERS[] = {extract_process_name};

}  // namespace velk::features::extractors::drakvuf
