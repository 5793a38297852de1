// File features of a CAPE report: the target's imports, exports and sections from its PE
// analysis, the report's strings and the behaviour summary's registry keys, files,
// mutexes, commands, resolved APIs and services.
#pragma once

#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/cape/models.h"

namespace velk::features::extractors::cape {

// Each takes the report and its PE analysis (null when it has none); false when the sink
// asked to stop.
bool extract_import_names(const CapeReport& report, const PE* pe, FeatureSink out);
bool extract_export_names(const CapeReport& report, const PE* pe, FeatureSink out);
bool extract_section_names(const CapeReport& report, const PE* pe, FeatureSink out);
bool extract_file_strings(const CapeReport& report, const PE* pe, FeatureSink out);
bool extract_used_regkeys(const CapeReport& report, const PE* pe, FeatureSink out);
bool extract_used_files(const CapeReport& report, const PE* pe, FeatureSink out);
bool extract_used_mutexes(const CapeReport& report, const PE* pe, FeatureSink out);
bool extract_used_commands(const CapeReport& report, const PE* pe, FeatureSink out);
bool extract_used_apis(const CapeReport& report, const PE* pe, FeatureSink out);
bool extract_used_services(const CapeReport& report, const PE* pe, FeatureSink out);

using FileHandler = bool (*)(const CapeReport&, const PE*, FeatureSink);
inline constexpr FileHandler FILE_HANDLERS[] = {
    extract_import_names,  extract_export_names,  extract_section_names, extract_file_strings,
    extract_used_regkeys,  extract_used_files,    extract_used_mutexes,  extract_used_commands,
    extract_used_apis,     extract_used_services,
};

}  // namespace velk::features::extractors::cape
