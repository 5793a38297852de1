// Global features of the code-analysis backend.
#include "velk/features/extractors/viv/global_.h"

#include "velk/features/constants.h"
#include "velk/features/extractors/common.h"
#include "velk/log.h"

namespace velk::features::extractors::viv {

namespace {
log::Logger& logger() {
  // The logger is looked up once and kept in a function-local static.
  static log::Logger& l = log::get_logger("velk.features.extractors.viv.global_");
  return l;
}
}  // namespace

std::vector<FeaturePair> extract_arch(const kestrel::Workspace& ws) {
  const std::string_view name = kestrel::arch_name(ws.arch());
  // The engine's architecture name is compared against the known constants; any other architecture
  // yields no Arch feature, only a debug message.
  if (name == ARCH_AMD64) return {{Arch(ARCH_AMD64), NO_ADDRESS}};
  if (name == ARCH_I386) return {{Arch(ARCH_I386), NO_ADDRESS}};
  VELK_DEBUG(logger(), "unsupported architecture: {}", name);
  return {};
}

std::vector<FeaturePair> extract_global_features(const kestrel::Workspace& ws, std::span<const uint8_t> buf,
                                                 std::string_view os) {
  // Features come in the order format, OS, architecture.
  std::vector<FeaturePair> out = extractors::extract_format(buf);
  for (auto& p : extractors::extract_os(buf, os)) out.push_back(std::move(p));
  for (auto& p : extract_arch(ws)) out.push_back(std::move(p));
  return out;
}

}  // namespace velk::features::extractors::viv
