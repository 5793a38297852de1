/*
 * Turns the validated analysis into file-scope features, one handler per kind. Each handler passes
 * features to the sink and returns false as soon as the sink does, so the caller can stop early.
 * Imports, exports and sections are placed at absolute virtual addresses, the names the run
 * touched carry no address, and strings come from the raw sample bytes.
 */
#include "velk/features/extractors/vmray/file.h"

#include "velk/features/extractors/common.h"
#include "velk/features/extractors/helpers.h"

namespace velk::features::extractors::vmray {

bool extract_import_names(const VMRayAnalysis& analysis, FeatureSink out) {
  for (const auto& [address, import] : analysis.imports.entries()) {
    const Address at = AbsoluteVirtualAddress(address);
    // Every spelling generate_symbols gives for the entry's pair goes out at the same address, the
    // DLL-qualified forms included as the flag asks; a false from the sink stops mid-entry.
    for (std::string_view name : generate_symbols(import.first, import.second, /*include_dll=*/true))
      if (!out(Import(name), at)) return false;
  }
  return true;
}

bool extract_export_names(const VMRayAnalysis& analysis, FeatureSink out) {
  for (const auto& [address, name] : analysis.exports.entries())
    if (!out(Export(name), AbsoluteVirtualAddress(address))) return false;
  return true;
}

bool extract_section_names(const VMRayAnalysis& analysis, FeatureSink out) {
  for (const auto& [address, name] : analysis.sections.entries())
    if (!out(velk::Section(name), AbsoluteVirtualAddress(address))) return false;
  return true;
}

bool extract_referenced_names(const VMRayAnalysis& analysis, FeatureSink out) {
  const SummaryV2& s = analysis.sv2;
  for (const auto* list : {&s.filenames, &s.mutexes, &s.domains, &s.ip_addresses, &s.registry_records})
    for (const std::string& name : *list)
      if (!out(String(name), NO_ADDRESS)) return false;
  return true;
}

bool extract_sample_strings(const VMRayAnalysis& analysis, FeatureSink out) {
  const auto& buf = analysis.sample_file_buf;
  // The byte buffer is viewed as unsigned bytes in place, with no copy; an empty sample gives an
  // empty span.
  return extract_file_strings(std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()), out);
}

}  // namespace velk::features::extractors::vmray
