/*
 * Turns each function that apimon recorded in a loaded DLL's Rva map into Import features,
 * stopping as soon as the sink refuses one.
 */
#include "velk/features/extractors/drakvuf/file.h"

#include "velk/features/extractors/helpers.h"

namespace velk::features::extractors::drakvuf {

bool extract_import_names(const DrakvufReport& report, FeatureSink out) {
  for (const LoadedDLL& dll : report.loaded_dlls()) {
    std::string_view base = report.name(dll.name);
    // A path such as C:\Windows\System32\kernel32.dll leaves kernel32.dll; a name without a
    // backslash stays whole.
    if (size_t slash = base.rfind('\\'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    for (const auto& [function, address] : dll.imports) {
      const Address at = AbsoluteVirtualAddress(address);
      for (std::string_view name : generate_symbols(base, report.name(function), /*include_dll=*/true))
        if (!out(Import(name), at)) return false;
    }
  }
  return true;
}

}  // namespace velk::features::extractors::drakvuf
