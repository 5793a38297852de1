// File-scope features of the code-analysis backend: embedded PE files, exports (forwarded
// ones too), imports, sections, strings, names of recognised library functions and the
// format. The handlers run in FILE_HANDLERS order.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "kestrel/kestrel.h"
#include "velk/features/extractors/base_extractor.h"

namespace velk::features::extractors::viv {

struct FileContext {
  const kestrel::Workspace* ws = nullptr;
  std::span<const uint8_t> buf;  // the input file's bytes
};

// "embedded pe" at the file offset of every PE header found from offset 1 on.
void extract_file_embedded_pe(const FileContext& c, FeatureSink out);
// Export at each export's address; for PE each forwarded export as "module.Symbol" with
// "forwarded export", at image base + the forwarder's relative address.
void extract_file_export_names(const FileContext& c, FeatureSink out);
// Import names (with module, ordinals as "#n") at each import slot.
void extract_file_import_names(const FileContext& c, FeatureSink out);
// Section at each segment's start.
void extract_file_section_names(const FileContext& c, FeatureSink out);
// ASCII and UTF-16LE strings at their file offsets.
void extract_file_strings(const FileContext& c, FeatureSink out);
// FunctionName of every recognised library function (and without a leading "_").
void extract_file_function_names(const FileContext& c, FeatureSink out);
// Format from the file's first bytes.
void extract_file_format(const FileContext& c, FeatureSink out);

using FileHandler = void (*)(const FileContext&, FeatureSink);
inline constexpr std::array<FileHandler, 7> FILE_HANDLERS = {
    extract_file_embedded_pe,    extract_file_export_names,   extract_file_import_names, extract_file_section_names,
    extract_file_strings,        extract_file_function_names, extract_file_format,
};

}  // namespace velk::features::extractors::viv
