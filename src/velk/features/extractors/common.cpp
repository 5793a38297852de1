/*
 * Guesses a file's format, architecture and OS from its leading magic bytes, and lists its strings
 * as file-scope features. Each guess tests the magics in a fixed order with PE first, so the first
 * match decides. PE and ELF architecture and OS come from the HeaderParsers passed in, and only
 * the branch that is taken requires its parser. Input that is not recognised gives no features,
 * only a debug message.
 */
#include "velk/features/extractors/common.h"

#include <algorithm>

#include "velk/exceptions.h"
#include "velk/features/extractors/elf.h"
#include "velk/features/extractors/pefile.h"
#include "velk/features/extractors/sample.h"
#include "velk/features/extractors/strings.h"
#include "velk/formats/pe.h"
#include "velk/log.h"

namespace velk::features::extractors {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get_logger("velk.features.extractors.common");
  return l;
}

// Views the bytes as characters without copying, so the view lives only as long as buf's storage
// does.
std::string_view as_text(std::span<const uint8_t> buf) {
  return {reinterpret_cast<const char*>(buf.data()), buf.size()};
}

bool starts_with(std::span<const uint8_t> buf, std::string_view magic) { return as_text(buf).starts_with(magic); }

// The first four bytes in hex, for messages.
std::string head_hex(std::span<const uint8_t> buf) {
  return bytes_to_str(as_text(buf.first(std::min<size_t>(buf.size(), 4))));
}

// Whether the first 20 bytes, without white space, begin like a JSON object.
bool looks_like_json_object(std::span<const uint8_t> buf) {
  // Keeps only the bytes of the first 20 that are not white space (space, and tab through carriage
  // return), so a few spaces and a newline before {" still match, while 20 or more leading white
  // bytes leave nothing to match.
  std::string compact;
  for (uint8_t b : buf.first(std::min<size_t>(buf.size(), 20)))
    if (!(b == ' ' || (b >= '\t' && b <= '\r'))) compact.push_back(static_cast<char>(b));
  return std::string_view(compact).starts_with(MATCH_JSON_OBJECT);
}

// Throws when the parser pointer is null. It is called only inside the branch that needs that
// parser, so a build without the ELF parsers still reads PE files.
template <typename Parser>
Parser require(Parser parser, const char* what) {
  if (parser == nullptr) throw NotImplementedError(fmt::format("{} header parsing is not part of this build yet", what));
  return parser;
}

}  // namespace

std::vector<FeaturePair> extract_pe_arch(std::span<const uint8_t> buf) {
  // The same handler gives the PE extractor's global Arch feature.
  std::vector<FeaturePair> pairs;
  // The sink always returns true, so every pair the PE handler emits is kept.
  pefile::extract_file_arch(formats::PE(buf), [&pairs](const Feature& f, const Address& a) {
    pairs.push_back({f, a});
    return true;
  });
  return pairs;
}

const HeaderParsers& default_header_parsers() {
  // Built once on first use; every field is set, so require never throws with these parsers.
  static const HeaderParsers parsers{
      .pe_arch = &extract_pe_arch,
      .elf_arch = &elf::detect_elf_arch,
      .elf_os = &elf::detect_elf_os,
  };
  return parsers;
}

bool extract_file_strings(std::span<const uint8_t> buf, FeatureSink out) {
  // When Sample::holding finds a sample for this buffer, that sample's own string listing is used.
  // Otherwise both scans run here, and the UTF-16 scan runs only if the ASCII scan ended without
  // the sink stopping.
  if (const Sample* sample = Sample::holding(buf))
    return sample->for_each_file_string(
        [&out](std::string_view s, uint64_t offset) { return out(String(s), FileOffsetAddress(offset)); });
  auto emit = [&out](std::string_view s, uint64_t offset) { return out(String(s), FileOffsetAddress(offset)); };
  return strings::extract_ascii_strings(buf, strings::DEFAULT_MIN_LENGTH, emit) &&
         strings::extract_unicode_strings(buf, strings::DEFAULT_MIN_LENGTH, emit);
}

std::vector<FeaturePair> extract_format(std::span<const uint8_t> buf) {
  // The magics are tested in this order and the first match wins. A result document is caught here
  // before the JSON-object check below.
  if (starts_with(buf, MATCH_PE)) return {{Format(FORMAT_PE), NO_ADDRESS}};
  if (starts_with(buf, MATCH_ELF)) return {{Format(FORMAT_ELF), NO_ADDRESS}};
  if (starts_with(buf, MATCH_FREEZE)) return {{Format(FORMAT_FREEZE), NO_ADDRESS}};
  if (starts_with(buf, MATCH_RESULT)) return {{Format(FORMAT_RESULT), NO_ADDRESS}};
  // A sandbox report is recognised elsewhere; say nothing about it.
  if (!looks_like_json_object(buf)) VELK_DEBUG(logger(), "unknown file format: {}", head_hex(buf));
  return {};
}

std::vector<FeaturePair> extract_arch(std::span<const uint8_t> buf, const HeaderParsers& parsers) {
  if (starts_with(buf, MATCH_PE)) return require(parsers.pe_arch, "PE")(buf);
  if (starts_with(buf, MATCH_RESULT)) return {{Arch(ARCH_ANY), NO_ADDRESS}};
  if (starts_with(buf, MATCH_ELF)) {
    const std::string arch = require(parsers.elf_arch, "ELF")(buf);
    if (contains_name(VALID_ARCH, arch)) return {{Arch(arch), NO_ADDRESS}};
    VELK_DEBUG(logger(), "unsupported arch: {}", log::escape_markup(arch));
    return {};
  }
  VELK_DEBUG(logger(), "unsupported file format: {}, will not guess Arch", head_hex(buf));
  return {};
}

std::vector<FeaturePair> extract_os(std::span<const uint8_t> buf, std::string_view os, const HeaderParsers& parsers) {
  std::vector<FeaturePair> pairs;
  // An explicit os option comes first and detection still runs, so os linux on a PE file gives
  // linux then windows, and os windows on a PE file gives windows twice.
  if (os != OS_AUTO) pairs.push_back({OS(os), NO_ADDRESS});
  if (starts_with(buf, MATCH_PE)) {
    pairs.push_back({OS(OS_WINDOWS), NO_ADDRESS});
  } else if (starts_with(buf, MATCH_RESULT)) {
    pairs.push_back({OS(OS_ANY), NO_ADDRESS});
  } else if (starts_with(buf, MATCH_ELF)) {
    const std::string detected = require(parsers.elf_os, "ELF")(buf);
    if (contains_name(VALID_OS, detected))
      pairs.push_back({OS(detected), NO_ADDRESS});
    else
      VELK_DEBUG(logger(), "unsupported os: {}", log::escape_markup(detected));
  } else {
    VELK_DEBUG(logger(), "unsupported file format: {}, will not guess OS", head_hex(buf));
  }
  return pairs;
}

}  // namespace velk::features::extractors
