// Process features of a CAPE report: the values of the process's environment.
#pragma once

#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/cape/models.h"

namespace velk::features::extractors::cape {

// One String per non-empty environment value, in document order, at the process address.
bool extract_environ_strings(const Process& process, const Address& address, FeatureSink out);

using ProcessHandler = bool (*)(const Process&, const Address&, FeatureSink);
inline constexpr ProcessHandler PROCESS_HANDLERS[] = {extract_environ_strings};

}  // namespace velk::features::extractors::cape
