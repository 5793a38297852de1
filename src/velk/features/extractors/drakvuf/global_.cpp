/*
 * Supplies the same three global features for every DRAKVUF report, read from no input.
 */
#include "velk/features/extractors/drakvuf/global_.h"

#include "velk/features/constants.h"

namespace velk::features::extractors::drakvuf {

std::vector<FeaturePair> extract_global_features() {
  return {{Format(FORMAT_PE), NO_ADDRESS}, {OS(OS_WINDOWS), NO_ADDRESS}, {Arch(ARCH_AMD64), NO_ADDRESS}};
}

}  // namespace velk::features::extractors::drakvuf
