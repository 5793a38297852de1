// Loading programs into a workspace. Each format has a loader that maps the file's bytes
// into memory, records imports, exports, symbols and metadata, and gives the analysis its
// trusted function starts; load() picks one by the input kind.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "kestrel/workspace.h"

namespace kestrel {

enum class InputKind { AUTO, PE, ELF, SC32, SC64 };

// Load address of raw code.
inline constexpr Addr RAW_LOAD_ADDRESS = 0x10000;

// Raw code of one architecture at `base`, executable, entry point at its first byte.
std::unique_ptr<Workspace> load_raw(std::span<const uint8_t> bytes, Arch arch,
                                    Addr base = RAW_LOAD_ADDRESS);
// PE image (loader_pe.cpp) and ELF file (loader_elf.cpp). Throw CorruptFile when the
// file cannot be mapped.
std::unique_ptr<Workspace> load_pe(std::span<const uint8_t> bytes);
std::unique_ptr<Workspace> load_elf(std::span<const uint8_t> bytes);

// By kind; AUTO recognises PE ("MZ") and ELF (7F "ELF") and refuses anything else with
// velk::UnsupportedFormatError. The workspace keeps a copy of the bytes and the path.
std::unique_ptr<Workspace> load(std::span<const uint8_t> bytes, InputKind kind,
                                const std::string& path = {});
// Reads the file (velk::IOError when it cannot) and loads it.
std::unique_ptr<Workspace> load_file(const std::string& path, InputKind kind);

// The whole contents of a file, read in large pieces (a byte-wise stream copy costs more
// than the analysis of a small program). Throws velk::IOError when it cannot be read.
std::vector<uint8_t> read_file(const std::string& path);

}  // namespace kestrel
