// File features of a VMRay archive: the sample's imports, exports and sections from its
// static data, the names the run touched (files, mutexes, domains, addresses, registry
// keys) and the strings of the sample file.
#pragma once

#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/vmray/analysis.h"

namespace velk::features::extractors::vmray {

bool extract_import_names(const VMRayAnalysis& analysis, FeatureSink out);
bool extract_export_names(const VMRayAnalysis& analysis, FeatureSink out);
bool extract_section_names(const VMRayAnalysis& analysis, FeatureSink out);
// filenames, mutexes, domains, ip_addresses, registry_records, in this order, at NO_ADDRESS.
bool extract_referenced_names(const VMRayAnalysis& analysis, FeatureSink out);
// ASCII and UTF-16LE strings of the sample file at their offsets.
bool extract_sample_strings(const VMRayAnalysis& analysis, FeatureSink out);

using FileHandler = bool (*)(const VMRayAnalysis&, FeatureSink);
inline constexpr FileHandler FILE_HANDLERS[] = {extract_import_names, extract_export_names, extract_section_names,
                                                extract_referenced_names, extract_sample_strings};

}  // namespace velk::features::extractors::vmray
