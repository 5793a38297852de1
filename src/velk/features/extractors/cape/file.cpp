/*
 * Produces the file-scope features of a CAPE report. Each handler reads either the PE analysis or
 * a list in the report and passes features to the sink. It returns false as soon as the sink does,
 * and then extract_file_features skips the remaining handlers. Handlers that need a PE analysis
 * return true with nothing emitted when pe is null.
 */
#include "velk/features/extractors/cape/file.h"

#include "velk/features/extractors/helpers.h"

namespace velk::features::extractors::cape {

namespace {

bool strings_of(const std::vector<std::string>& list, FeatureSink out) {
  // These lists have no location in the file, so every string is sent at NO_ADDRESS.
  for (const std::string& s : list)
    if (!out(String(s), NO_ADDRESS)) return false;
  return true;
}

}  // namespace

bool extract_import_names(const CapeReport&, const PE* pe, FeatureSink out) {
  if (!pe) return true;
  for (const ImportedDll& dll : pe->imports) {
    for (const ImportedSymbol& sym : dll.imports) {
      // Imports without a name give no feature.
      if (sym.name.empty()) continue;
      const Address at = AbsoluteVirtualAddress(sym.address);
      // Every name variant that generate_symbols yields is emitted at the address of the same
      // import slot.
      for (std::string_view name : generate_symbols(dll.dll, sym.name, /*include_dll=*/true))
        if (!out(Import(name), at)) return false;
    }
  }
  return true;
}

bool extract_export_names(const CapeReport&, const PE* pe, FeatureSink out) {
  if (!pe) return true;
  for (const ExportedSymbol& sym : pe->exports)
    if (!out(Export(sym.name), AbsoluteVirtualAddress(sym.address))) return false;
  return true;
}

bool extract_section_names(const CapeReport&, const PE* pe, FeatureSink out) {
  if (!pe) return true;
  // The section's relative address as it stands, without the image base.
  for (const Section& section : pe->sections)
    if (!out(velk::Section(section.name), AbsoluteVirtualAddress(section.virtual_address))) return false;
  return true;
}

bool extract_file_strings(const CapeReport& report, const PE*, FeatureSink out) {
  // A report with no strings list emits nothing and lets the remaining handlers run.
  return !report.strings || strings_of(*report.strings, out);
}

bool extract_used_regkeys(const CapeReport& report, const PE*, FeatureSink out) {
  return strings_of(report.summary.keys, out);
}
bool extract_used_files(const CapeReport& report, const PE*, FeatureSink out) {
  return strings_of(report.summary.files, out);
}
bool extract_used_mutexes(const CapeReport& report, const PE*, FeatureSink out) {
  return strings_of(report.summary.mutexes, out);
}
bool extract_used_commands(const CapeReport& report, const PE*, FeatureSink out) {
  return strings_of(report.summary.executed_commands, out);
}
bool extract_used_apis(const CapeReport& report, const PE*, FeatureSink out) {
  return strings_of(report.summary.resolved_apis, out);
}
bool extract_used_services(const CapeReport& report, const PE*, FeatureSink out) {
  // The && short-circuits: started services are emitted only if the sink accepted every created
  // service.
  return strings_of(report.summary.created_services, out) && strings_of(report.summary.started_services, out);
}

}  // namespace velk::features::extractors::cape
