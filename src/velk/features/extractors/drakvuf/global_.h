// Global features of a DRAKVUF log: fixed, as the log records nothing of the sample's
// format (DRAKVUF runs Windows programs on 64-bit Windows).
#pragma once

#include <vector>

#include "velk/features/extractors/base_extractor.h"

namespace velk::features::extractors::drakvuf {

// Format pe, OS windows, arch amd64, in this order, at NO_ADDRESS.
std::vector<FeaturePair> extract_global_features();

using GlobalHandler = std::vector<FeaturePair> (*)();
inline constexpr GlobalHandler GLOBAL_HANDLER = &extract_global_features;

}  // namespace velk::features::extractors::drakvuf
