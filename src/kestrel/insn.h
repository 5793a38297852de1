// Decoded instructions in a compact, self-contained form: what code analysis and feature
// extraction need of Zydis' full decoding (mnemonic, length, visible operands with their
// kinds, registers, immediates, displacements and widths, branches, segment prefix),
// without the decoder's large structures. An Instruction is a plain value of ~150 bytes,
// built on demand from the bytes.
#pragma once

#include <Zydis/Zydis.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kestrel/types.h"

namespace kestrel {

enum class OperandKind : uint8_t {
  NONE,
  REGISTER,      // reg
  IMMEDIATE,     // value (unsigned at the operand's width), size
  ABSOLUTE,      // [address]: value is the address
  DISPLACEMENT,  // [base + disp]
  SCALED_INDEX,  // [base? + index*scale + disp]; value is disp as an address (no base)
  PC_RELATIVE,   // direct branch target: value is the target
  RIP_RELATIVE,  // [rip + disp]: value is the computed address
};

struct Operand {
  OperandKind kind = OperandKind::NONE;
  uint8_t size = 0;        // width in bytes of the operand (1, 2, 4, 8, 16, ...)
  uint8_t scale = 0;       // SCALED_INDEX: 1, 2, 4, 8
  bool written = false;    // the instruction writes this operand
  uint16_t reg = 0;        // REGISTER: ZydisRegister
  uint16_t base = 0;       // memory: base ZydisRegister (ZYDIS_REGISTER_NONE when none)
  uint16_t index = 0;      // SCALED_INDEX: index ZydisRegister
  int64_t disp = 0;        // memory: signed displacement
  uint64_t value = 0;      // see OperandKind

  bool is_memory() const {
    return kind == OperandKind::ABSOLUTE || kind == OperandKind::DISPLACEMENT ||
           kind == OperandKind::SCALED_INDEX || kind == OperandKind::RIP_RELATIVE;
  }
  // Memory operand whose address is known without registers (absolute or RIP-relative).
  std::optional<Addr> fixed_address() const {
    if (kind == OperandKind::ABSOLUTE || kind == OperandKind::RIP_RELATIVE) return value;
    return std::nullopt;
  }
  bool operator==(const Operand& o) const {
    return kind == o.kind && reg == o.reg && base == o.base && index == o.index &&
           scale == o.scale && disp == o.disp && value == o.value &&
           (kind != OperandKind::IMMEDIATE || size == o.size);
  }
};

struct Branch {
  Addr target = 0;
  bool has_target = false;
  uint32_t flags = 0;  // BranchFlag bits
};

// Coarse control-flow class of an instruction.
enum class Flow : uint8_t {
  NORMAL,        // falls through
  JUMP,          // unconditional jump (direct or indirect)
  CONDITIONAL,   // conditional jump (jcc, loop, jcxz): target and fall-through
  CALL,          // call (direct or indirect): target and fall-through
  RETURN,        // ret, retf, iret
  STOP,          // ends the path: hlt, ud2, int3, int 0x29
};

struct Instruction {
  static constexpr size_t MAX_OPERANDS = 4;

  Addr address = 0;
  uint16_t mnemonic = 0;   // ZydisMnemonic
  uint8_t length = 0;
  uint8_t operand_count = 0;
  uint16_t segment = 0;    // segment-override ZydisRegister, ZYDIS_REGISTER_NONE when none
  Flow flow = Flow::NORMAL;
  bool has_rep = false, has_lock = false, has_bnd = false, has_notrack = false;
  std::array<Operand, MAX_OPERANDS> operands{};

  Addr next() const { return address + length; }
  std::span<const Operand> ops() const { return {operands.data(), operand_count}; }
  // Lower-case mnemonic text ("mov", "call", "xorps").
  std::string_view mnemonic_text() const;
  // Segment-override prefix text ("fs", "gs", ...), empty when none.
  std::string_view prefix_name() const;
  bool is_return() const { return flow == Flow::RETURN; }
  bool is_call() const { return flow == Flow::CALL; }
  bool is_jump() const { return flow == Flow::JUMP; }
  bool falls_through() const {
    return flow == Flow::NORMAL || flow == Flow::CONDITIONAL || flow == Flow::CALL;
  }
  // Direct target of a call or jump (PC-relative operand), if any.
  std::optional<Addr> direct_target() const {
    if ((flow == Flow::JUMP || flow == Flow::CALL || flow == Flow::CONDITIONAL) &&
        operand_count && operands[0].kind == OperandKind::PC_RELATIVE)
      return operands[0].value;
    return std::nullopt;
  }
  // The static branches of the instruction, as the decoder alone knows them: the
  // fall-through (flag BRANCH_FALL_THROUGH), a direct target, the slot of a call or jump
  // through fixed memory (BRANCH_DEREFERENCE, target = the slot address), or an unknown
  // target for register and computed-memory transfers. Returns the number written.
  size_t branches(std::array<Branch, 2>& out) const;
};

// Text of a ZydisRegister ("eax", "rsp"); empty for none.
std::string_view register_name(uint16_t reg);
// The 64-bit (or 32-bit in i386) register that contains reg: al, ax, eax -> rax.
uint16_t register_family(uint16_t reg);

// Decodes instructions of one architecture.
class Decoder {
 public:
  explicit Decoder(Arch arch);
  Arch arch() const { return arch_; }
  // Decodes one instruction at `address` from `bytes`. False when the bytes do not
  // start a valid instruction.
  bool decode(Addr address, std::span<const uint8_t> bytes, Instruction& out) const;
  // Length only (cheaper): 0 when invalid.
  size_t length(std::span<const uint8_t> bytes) const;

 private:
  Arch arch_;
  ZydisDecoder decoder_;
};

}  // namespace kestrel
