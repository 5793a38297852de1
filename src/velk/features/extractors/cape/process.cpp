/*
 * Emits each non-empty environment value of a process as a String feature, and stops as soon as
 * the sink refuses one.
 */
#include "velk/features/extractors/cape/process.h"

namespace velk::features::extractors::cape {

bool extract_environ_strings(const Process& process, const Address& address, FeatureSink out) {
  for (const auto& [name, value] : process.environ)
    if (!value.empty() && !out(String(value), address)) return false;
  return true;
}

}  // namespace velk::features::extractors::cape
