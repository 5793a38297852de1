// Global features of the code-analysis backend, computed once when the extractor is built:
// format and OS guessed from the file's bytes, architecture from the workspace.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "kestrel/kestrel.h"
#include "velk/features/extractors/base_extractor.h"

namespace velk::features::extractors::viv {

// Arch "i386" or "amd64" from the workspace.
std::vector<FeaturePair> extract_arch(const kestrel::Workspace& ws);

// Format features, then OS features (the option first when it names one), then the
// architecture.
std::vector<FeaturePair> extract_global_features(const kestrel::Workspace& ws, std::span<const uint8_t> buf,
                                                 std::string_view os);

}  // namespace velk::features::extractors::viv
