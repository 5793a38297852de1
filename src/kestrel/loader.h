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

// Every loader takes the input's bytes and, optionally, their owner: with an owner, the
// workspace's memory views the bytes where the file's layout allows (and holds the owner);
// without one, the loader copies the bytes once and views the copy.
//
// Raw code of one architecture at `base`, executable, entry point at its first byte.
std::unique_ptr<Workspace> load_raw(std::span<const uint8_t> bytes, Arch arch,
                                    Addr base = RAW_LOAD_ADDRESS,
                                    std::shared_ptr<const void> owner = nullptr);
// PE image (loader_pe.cpp) and ELF file (loader_elf.cpp). Throw CorruptFile when the
// file cannot be mapped.
std::unique_ptr<Workspace> load_pe(std::span<const uint8_t> bytes, std::shared_ptr<const void> owner = nullptr);
std::unique_ptr<Workspace> load_elf(std::span<const uint8_t> bytes, std::shared_ptr<const void> owner = nullptr);

// By kind; AUTO recognises PE ("MZ") and ELF (7F "ELF") and refuses anything else with
// velk::UnsupportedFormatError. The workspace keeps the bytes (see above) and the path.
std::unique_ptr<Workspace> load(std::span<const uint8_t> bytes, InputKind kind,
                                const std::string& path = {}, std::shared_ptr<const void> owner = nullptr);

// The loaders' view of their input: the bytes and their owner (a copy of its own when
// none was given).
struct LoadInput {
  std::span<const uint8_t> bytes;
  std::shared_ptr<const void> owner;
  LoadInput(std::span<const uint8_t> b, std::shared_ptr<const void> o);
  // The map bytes of a range: a view when it lies inside the input, else a copy.
  MapBytes map_bytes(std::span<const uint8_t> range) const;
};
// Reads the file (velk::IOError when it cannot) and loads it.
std::unique_ptr<Workspace> load_file(const std::string& path, InputKind kind);

// The whole contents of a file, read in large pieces (a byte-wise stream copy costs more
// than the analysis of a small program). Throws velk::IOError when it cannot be read.
std::vector<uint8_t> read_file(const std::string& path);

}  // namespace kestrel
