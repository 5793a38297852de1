// Global features of a VMRay archive: the format from the sample's static data, the OS and
// architecture from the sandbox's description of the sample type.
#pragma once

#include <vector>

#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/vmray/analysis.h"

namespace velk::features::extractors::vmray {

// Format, OS, arch at NO_ADDRESS. ValueError "unrecognized file format/OS/arch from the
// VMRay report: ..." when one is not recognised.
std::vector<FeaturePair> extract_global_features(const VMRayAnalysis& analysis);

using GlobalHandler = std::vector<FeaturePair> (*)(const VMRayAnalysis&);
inline constexpr GlobalHandler GLOBAL_HANDLER = &extract_global_features;

}  // namespace velk::features::extractors::vmray
