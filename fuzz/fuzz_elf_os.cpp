// Fuzz target for ELF operating-system detection: detect_elf_os never throws and answers
// an OS value or "unknown"; detect_elf_arch answers a machine name or throws
// CorruptElfFile.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "velk/features/constants.h"
#include "velk/features/extractors/elf.h"
#include "velk/log.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void quiet(const velk::log::Record&) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace velk::features::extractors::elf;
  static const bool silenced = (velk::log::set_sink(quiet), true);
  (void)silenced;
  const std::span<const uint8_t> data(bytes, size);
  const std::string os = detect_elf_os(data);
  check(os == "unknown" || velk::contains_name(velk::VALID_OS, os));
  try {
    const std::string arch = detect_elf_arch(data);
    check(!arch.empty());
  } catch (const velk::CorruptElfFile&) {
  }
  return 0;
}
