// Global features of a CAPE report: format, OS and architecture, read from the target
// file's type as the `file` utility describes it.
#pragma once

#include <vector>

#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/cape/models.h"

namespace velk::features::extractors::cape {

// Format, OS and architecture, in this order, at NO_ADDRESS. ValueError for a PE or ELF
// target whose OS or architecture is not recognised; a target that is neither (a script
// or a document run in the sandbox) gives its OS only, with a warning.
std::vector<FeaturePair> extract_global_features(const CapeReport& report);

using GlobalHandler = std::vector<FeaturePair> (*)(const CapeReport&);
inline constexpr GlobalHandler GLOBAL_HANDLER = &extract_global_features;

}  // namespace velk::features::extractors::cape
