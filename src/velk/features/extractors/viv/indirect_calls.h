// The search for the value a register holds at an indirect call or jump ("call eax"):
// breadth-first backwards over the instructions that can run before it (the one falling
// through into it and the sources of plain jumps to it) until an instruction that defines
// the register (mov, lea, pop, xor into it) is found.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrel/kestrel.h"

namespace velk::features::extractors::viv {

inline constexpr std::array<std::string_view, 4> DESTRUCTIVE_MNEMONICS = {"mov", "lea", "pop", "xor"};

struct IndirectCallResolution {
  bool found = false;              // a defining instruction was found
  std::optional<uint64_t> value;   // what it puts into the register, when known
  uint64_t definition = 0;         // address of the defining instruction
};

// What each instruction of the executable maps does for the search: defines a register
// (and which) or not. Filled as searches decode instructions, a byte per code byte, so
// that the searches over one program decode each instruction once: searches from the
// calls of a large function walk much of the same code again and again.
class RegisterDefinitions {
 public:
  explicit RegisterDefinitions(const kestrel::Workspace& ws);
  static constexpr uint8_t UNKNOWN = 0;         // not decoded yet
  static constexpr uint8_t NONE = 0xFF;         // defines no register
  static constexpr uint8_t OTHER = 0xFE;        // defines a register beyond the byte range
  static constexpr uint8_t INVALID = 0xFD;      // no instruction decodes here
  // Instructions that end a block define no register; these say whether they fall through.
  static constexpr uint8_t FALLS = 0xFC;
  static constexpr uint8_t STOPS = 0xFB;
  static constexpr uint8_t FIRST_MARK = STOPS;  // registers from here on are kept as OTHER
  // The entry of the instruction at a (one of the above, or the ZydisRegister defined);
  // nullptr outside the executable maps.
  uint8_t* entry(uint64_t a);

 private:
  const kestrel::Workspace* ws_;
  std::vector<std::vector<uint8_t>> maps_;  // by memory map, allocated on first use
};

// Resolves register `reg` at the call or jump at `address`. For a mov, the value is an
// immediate, an absolute memory address or a RIP-relative address; lea, pop and xor
// define the register without a known value. `defs`, when given, keeps what the search
// decodes for the next searches over the same workspace.
IndirectCallResolution resolve_indirect_call(const kestrel::Workspace& ws, uint64_t address, uint16_t reg,
                                             RegisterDefinitions* defs = nullptr);

}  // namespace velk::features::extractors::viv
