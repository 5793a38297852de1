// Names of formats, operating systems and architectures, and the shared limits that
// extractors and the rule parser agree on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velk {

inline constexpr std::string_view FORMAT_PE = "pe";
inline constexpr std::string_view FORMAT_ELF = "elf";
inline constexpr std::string_view FORMAT_DOTNET = "dotnet";
inline constexpr std::string_view FORMAT_AUTO = "auto";
inline constexpr std::string_view FORMAT_SC32 = "sc32";
inline constexpr std::string_view FORMAT_SC64 = "sc64";
inline constexpr std::string_view FORMAT_CAPE = "cape";
inline constexpr std::string_view FORMAT_DRAKVUF = "drakvuf";
inline constexpr std::string_view FORMAT_VMRAY = "vmray";
inline constexpr std::string_view FORMAT_BINEXPORT2 = "binexport2";
inline constexpr std::string_view FORMAT_FREEZE = "freeze";
inline constexpr std::string_view FORMAT_RESULT = "result";
inline constexpr std::string_view FORMAT_UNKNOWN = "unknown";

inline constexpr std::string_view OS_WINDOWS = "windows";
inline constexpr std::string_view OS_LINUX = "linux";
inline constexpr std::string_view OS_MACOS = "macos";
inline constexpr std::string_view OS_ANDROID = "android";
inline constexpr std::string_view OS_ANY = "any";
inline constexpr std::string_view OS_AUTO = "auto";

inline constexpr std::string_view ARCH_I386 = "i386";
inline constexpr std::string_view ARCH_AMD64 = "amd64";
inline constexpr std::string_view ARCH_AARCH64 = "aarch64";
inline constexpr std::string_view ARCH_ANY = "any";

// The only values a rule's "format" feature may have.
inline constexpr std::array<std::string_view, 3> VALID_FORMAT = {FORMAT_PE, FORMAT_ELF, FORMAT_DOTNET};
inline constexpr std::array<std::string_view, 4> VALID_ARCH = {ARCH_I386, ARCH_AMD64, ARCH_AARCH64, ARCH_ANY};
// Every name the ELF OS detection can give, plus the names of the other platforms.
inline constexpr std::array<std::string_view, 27> VALID_OS = {
    "hpux", "netbsd", "linux", "hurd", "86open", "solaris", "aix", "irix", "freebsd",
    "tru64", "modesto", "openbsd", "openvms", "nsk", "aros", "fenixos", "cloud", "syllable",
    "nacl", "android", "dragonfly BSD", "illumos", "z/os", "unix",
    OS_WINDOWS, OS_MACOS, OS_ANY};

inline constexpr std::array<std::string_view, 8> STATIC_FORMATS = {
    FORMAT_SC32, FORMAT_SC64, FORMAT_PE, FORMAT_ELF, FORMAT_DOTNET, FORMAT_FREEZE, FORMAT_RESULT, FORMAT_BINEXPORT2};
inline constexpr std::array<std::string_view, 5> DYNAMIC_FORMATS = {
    FORMAT_CAPE, FORMAT_DRAKVUF, FORMAT_VMRAY, FORMAT_FREEZE, FORMAT_RESULT};

template <size_t N>
constexpr bool contains_name(const std::array<std::string_view, N>& names, std::string_view v) {
  for (auto n : names)
    if (n == v) return true;
  return false;
}

// The longest byte pattern a rule may give; backends read at most this many bytes at a
// referenced address to form a bytes feature.
inline constexpr size_t MAX_BYTES_FEATURE_SIZE = 256;
// Thunk hops followed when resolving a call target to an API.
inline constexpr int THUNK_CHAIN_DEPTH_DELTA = 5;
// A constant v is taken as a structure offset only when 0 < v < MAX_STRUCTURE_SIZE.
inline constexpr int64_t MAX_STRUCTURE_SIZE = 65536;
inline constexpr int MAX_OPERAND_COUNT = 5;
inline constexpr int MAX_OPERAND_INDEX = 4;

}  // namespace velk
