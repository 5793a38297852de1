// The search for the value a register holds at an indirect call or jump ("call eax"):
// breadth-first backwards over the instructions that can run before it (the one falling
// through into it and the sources of plain jumps to it) until an instruction that defines
// the register (mov, lea, pop, xor into it) is found.
#pragma once

#include <atomic>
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
  ~RegisterDefinitions();
  RegisterDefinitions(const RegisterDefinitions&) = delete;
  RegisterDefinitions& operator=(const RegisterDefinitions&) = delete;
  static constexpr uint8_t UNKNOWN = 0;         // not decoded yet
  static constexpr uint8_t NONE = 0xFF;         // defines no register
  static constexpr uint8_t OTHER = 0xFE;        // defines a register beyond the byte range
  static constexpr uint8_t INVALID = 0xFD;      // no instruction decodes here
  // Instructions that end a block define no register; these say whether they fall through.
  static constexpr uint8_t FALLS = 0xFC;
  static constexpr uint8_t STOPS = 0xFB;
  static constexpr uint8_t FIRST_MARK = STOPS;  // registers from here on are kept as OTHER
  // The entry of the instruction at a (one of the above, or the ZydisRegister defined);
  // nullptr outside the executable maps. Searches on several threads may share one record:
  // read and write entries with load() and store() only. Once known, an entry holds what
  // its instruction gives (the register it defines or, for one that ends a block, whether
  // it falls through), and either answers every search the same way.
  uint8_t* entry(uint64_t a);
  static uint8_t load(const uint8_t* e) noexcept {
    return std::atomic_ref<uint8_t>(*const_cast<uint8_t*>(e)).load(std::memory_order_relaxed);
  }
  static void store(uint8_t* e, uint8_t v) noexcept {
    std::atomic_ref<uint8_t>(*e).store(v, std::memory_order_relaxed);
  }

 private:
  struct Span {
    uint8_t* bytes = nullptr;  // zeroed by the allocator: pages no search touches cost nothing
    size_t size = 0;
  };
  const kestrel::Workspace* ws_;
  std::vector<Span> maps_;  // by memory map; empty for maps that are not executable
};

// Resolves register `reg` at the call or jump at `address`. For a mov, the value is an
// immediate, an absolute memory address or a RIP-relative address; lea, pop and xor
// define the register without a known value. `defs`, when given, keeps what the search
// decodes for the next searches over the same workspace.
IndirectCallResolution resolve_indirect_call(const kestrel::Workspace& ws, uint64_t address, uint16_t reg,
                                             RegisterDefinitions* defs = nullptr);

}  // namespace velk::features::extractors::viv
