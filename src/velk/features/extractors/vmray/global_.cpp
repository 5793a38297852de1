/*
 * Derives format, OS and architecture, in that order, each at NO_ADDRESS, and throws ValueError at
 * the first one that cannot be decided.
 */
#include "velk/features/extractors/vmray/global_.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "velk/features/constants.h"

namespace velk::features::extractors::vmray {

std::vector<FeaturePair> extract_global_features(const VMRayAnalysis& analysis) {
  std::vector<FeaturePair> out;
  const std::string& type = analysis.file_type;
  // The format comes from which static-data part is present, and PE wins when both are; the type
  // string only appears in the error message here.
  if (analysis.sample_file_static_data.pe) out.push_back({Format(FORMAT_PE), NO_ADDRESS});
  else if (analysis.sample_file_static_data.elf) out.push_back({Format(FORMAT_ELF), NO_ADDRESS});
  else throw ValueError(fmt::format("unrecognized file format from the VMRay report: {}", type));
  std::string lower = type;
  // Only the OS test uses the lowered copy. The architecture tests below read the original text,
  // so a type holding "X86-64" would be refused there.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("windows") != std::string::npos) out.push_back({OS(OS_WINDOWS), NO_ADDRESS});
  else if (lower.find("linux") != std::string::npos) out.push_back({OS(OS_LINUX), NO_ADDRESS});
  else throw ValueError(fmt::format("unrecognized OS from the VMRay report: {}", type));
  if (type.find("x86-32") != std::string::npos) out.push_back({Arch(ARCH_I386), NO_ADDRESS});
  else if (type.find("x86-64") != std::string::npos) out.push_back({Arch(ARCH_AMD64), NO_ADDRESS});
  else throw ValueError(fmt::format("unrecognized arch from the VMRay report: {}", type));
  return out;
}

}  // namespace velk::features::extractors::vmray
