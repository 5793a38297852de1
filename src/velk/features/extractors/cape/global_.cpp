/*
 * Derives format, OS and architecture features from the target's file type text, as the file
 * command reports it. Each feature is emitted at NO_ADDRESS. A type that is not recognised as PE
 * or ELF is treated as non-executable: it gets no architecture and raises no architecture error.
 * Example: "PE32 executable (GUI) Intel 80386, for MS Windows" gives Format pe, OS windows and
 * Arch i386.
 */
#include "velk/features/extractors/cape/global_.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "velk/features/constants.h"
#include "velk/log.h"

namespace velk::features::extractors::cape {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get_logger("velk.features.extractors.cape.global_");
  return l;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::vector<FeaturePair> extract_global_features(const CapeReport& report) {
  const std::string& type = report.target_file.type;
  std::vector<FeaturePair> out;
  // A target that is no executable (a script, a document) has no format or architecture of
  // its own; its trace is still worth matching.
  bool executable = true;
  // PE is tested before ELF and both tests are case-sensitive, so a type text containing both
  // would count as PE.
  if (contains(type, "PE")) {
    out.push_back({Format(FORMAT_PE), NO_ADDRESS});
  } else if (contains(type, "ELF")) {
    out.push_back({Format(FORMAT_ELF), NO_ADDRESS});
  } else {
    VELK_WARNING(logger(), "unknown file format, file command output: {}", log::escape_markup(type));
    executable = false;
  }

  // The OS tests below run on lower-cased text, so "Windows" and "ELF" both match here.
  std::string lower(type);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (contains(lower, "windows")) {
    out.push_back({OS(OS_WINDOWS), NO_ADDRESS});
  } else if (contains(lower, "elf")) {
    // The entries are tried in order and matched against the original, case-sensitive text. The
    // first hit decides, and its second member is the OS value.
    static constexpr std::pair<std::string_view, std::string_view> ELF_OSES[] = {
        {"Linux", "linux"}, {"Hurd", "hurd"}, {"Solaris", "solaris"}, {"kFreeBSD", "freebsd"}, {"kNetBSD", "netbsd"}};
    auto it = std::find_if(std::begin(ELF_OSES), std::end(ELF_OSES),
                           [&](const auto& entry) { return contains(type, entry.first); });
    if (it == std::end(ELF_OSES)) {
      VELK_WARNING(logger(), "unrecognized OS: {}", log::escape_markup(type));
      // An ELF target whose OS is not listed stops extraction with ValueError instead of falling
      // back to OS_ANY.
      throw ValueError(fmt::format("unrecognized OS from the CAPE report; output of file command: {}", type));
    }
    out.push_back({OS(it->second), NO_ADDRESS});
  } else {
    VELK_DEBUG(logger(), "unsupported file format, file command output: {}", log::escape_markup(type));
    // Targets that are neither Windows nor ELF, such as scripts or documents, still get an OS
    // feature that matches any OS.
    out.push_back({OS(OS_ANY), NO_ADDRESS});
  }

  if (contains(type, "Intel 80386")) {
    out.push_back({Arch(ARCH_I386), NO_ADDRESS});
  } else if (contains(type, "x86-64")) {
    out.push_back({Arch(ARCH_AMD64), NO_ADDRESS});
  } else if (executable) {
    VELK_WARNING(logger(), "unrecognized Architecture: {}", log::escape_markup(type));
    throw ValueError(fmt::format("unrecognized Architecture from the CAPE report; output of file command: {}", type));
  }
  return out;
}

}  // namespace velk::features::extractors::cape
