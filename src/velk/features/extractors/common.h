// Features guessed from the raw bytes of a file: its format, architecture and operating
// system (the loader's support checks and the global features of the code-analysis and
// BinExport2 backends), and its strings as file-scope features.
//
// Architecture and OS need the PE and ELF header parsers for PE and ELF input. Those live
// with the PE and ELF readers; they reach this module through HeaderParsers, whose default
// (default_header_parsers()) names them. A parser that is not part of the build raises
// NotImplementedError when its branch is taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velk/features/constants.h"
#include "velk/features/extractors/base_extractor.h"

namespace velk::features::extractors {

inline constexpr std::string_view MATCH_PE = "MZ";
inline constexpr std::string_view MATCH_ELF = "\x7f"
                                              "ELF";
inline constexpr std::string_view MATCH_RESULT = "{\"meta\":";
inline constexpr std::string_view MATCH_JSON_OBJECT = "{\"";
// The magic of a frozen feature file (the freeze module writes it).
inline constexpr std::string_view MATCH_FREEZE = "velk0000";
// A block is a stack string when more than this many printable characters are moved to
// the stack.
inline constexpr size_t MIN_STACKSTRING_LEN = 8;

// What the architecture and OS guesses need from the executable readers. Each takes the
// whole file's bytes.
struct HeaderParsers {
  // The PE file's architecture from its file header's machine field: Arch "i386" or
  // "amd64" at NO_ADDRESS, or nothing (after the warning "unsupported architecture: %s").
  // A malformed header throws the PE reader's error.
  std::vector<FeaturePair> (*pe_arch)(std::span<const uint8_t> buf) = nullptr;
  // The machine name of an ELF header ("i386", "amd64", "aarch64", "riscv", ..., or
  // "unknown"). A malformed header throws.
  std::string (*elf_arch)(std::span<const uint8_t> buf) = nullptr;
  // The operating system of an ELF file, "unknown" when it cannot be told; never throws.
  std::string (*elf_os)(std::span<const uint8_t> buf) = nullptr;
};
// The parsers of this build.
const HeaderParsers& default_header_parsers();

// The Arch feature of a PE file from its machine field: i386 or amd64; any other machine
// gives nothing and the warning "unsupported architecture: <symbolic name>". Throws
// PEFormatError when the headers do not parse.
std::vector<FeaturePair> extract_pe_arch(std::span<const uint8_t> buf);

// Every ASCII string, then every UTF-16LE string (minimum length 4), as String features at
// the FileOffsetAddress of their first byte. False when the sink asked to stop.
bool extract_file_strings(std::span<const uint8_t> buf, FeatureSink out);

// At most one Format feature (NO_ADDRESS) from the first bytes (256 are enough): "MZ" pe,
// 7F "ELF" elf, the frozen-feature magic freeze, {"meta": result. Otherwise nothing, with
// the debug message "unknown file format: <first 4 bytes in hex>" unless the buffer starts
// like a JSON object (a sandbox report).
std::vector<FeaturePair> extract_format(std::span<const uint8_t> buf);

// At most one Arch feature (NO_ADDRESS): PE from the machine field, "any" for a result
// document, ELF from its machine when it is i386, amd64 or aarch64 (the debug message
// "unsupported arch: %s" otherwise); anything else gives nothing.
std::vector<FeaturePair> extract_arch(std::span<const uint8_t> buf,
                                      const HeaderParsers& parsers = default_header_parsers());

// At most two OS features (NO_ADDRESS): the `os` option first when it is not "auto", then
// the detected OS: windows for PE, "any" for a result document, the ELF detection's answer
// when it is a valid OS name.
std::vector<FeaturePair> extract_os(std::span<const uint8_t> buf, std::string_view os = OS_AUTO,
                                    const HeaderParsers& parsers = default_header_parsers());

}  // namespace velk::features::extractors
