// File features of a DRAKVUF log: the functions of the DLLs that apimon saw loaded, as
// imports. The log holds no static analysis of the sample.
#pragma once

#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/drakvuf/models.h"

namespace velk::features::extractors::drakvuf {

// For each loaded DLL in log order and each entry of its Rva map: every name
// generate_symbols gives for the DLL's base name (after the last backslash) and the
// function, library name included, as Import at the function's address.
bool extract_import_names(const DrakvufReport& report, FeatureSink out);

using FileHandler = bool (*)(const DrakvufReport&, FeatureSink);
inline constexpr FileHandler FILE_HANDLERS[] = {extract_import_names};

}  // namespace velk::features::extractors::drakvuf
