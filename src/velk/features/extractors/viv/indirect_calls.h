// The search for the value a register holds at an indirect call or jump ("call eax"):
// breadth-first backwards over the instructions that can run before it (the one falling
// through into it and the sources of plain jumps to it) until an instruction that defines
// the register (mov, lea, pop, xor into it) is found.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrel/kestrel.h"

namespace velk::features::extractors::viv {

inline constexpr std::array<std::string_view, 4> DESTRUCTIVE_MNEMONICS = {"mov", "lea", "pop", "xor"};

struct IndirectCallResolution {
  bool found = false;              // a defining instruction was found
  std::optional<uint64_t> value;   // what it puts into the register, when known
  uint64_t definition = 0;         // address of the defining instruction
};

// Resolves register `reg` at the call or jump at `address`. For a mov, the value is an
// immediate, an absolute memory address or a RIP-relative address; lea, pop and xor
// define the register without a known value.
IndirectCallResolution resolve_indirect_call(const kestrel::Workspace& ws, uint64_t address, uint16_t reg);

}  // namespace velk::features::extractors::viv
