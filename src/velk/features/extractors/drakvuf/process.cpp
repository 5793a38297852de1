/*
 * Emits the process name as a String feature at its address and returns the sink's result.
 */
#include "velk/features/extractors/drakvuf/process.h"

namespace velk::features::extractors::drakvuf {

bool extract_process_name(std::string_view name, const Address& address, FeatureSink out) {
  return out(String(name), address);
}

}  // namespace velk::features::extractors::drakvuf
