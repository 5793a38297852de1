// A decoder of CIL, the byte code of .NET method bodies (ECMA-335 Partition III): every
// one-byte opcode, the two-byte opcodes behind 0xFE, and each operand kind (tokens,
// user-string tokens, branch targets, the jump table of `switch`, inline integers and
// floats, argument and local numbers).
//
// It works on the code bytes of one body (DotnetFile::method_body gives them, with the
// header and the exception clauses already read) and counts offsets from the first code
// byte. A body whose bytes end inside an instruction, or that holds an opcode ECMA-335
// leaves unused, decodes up to that instruction: the instructions before it are kept and
// the reason is given with them, so a caller can warn and go on with the next method.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::formats::cil {

// Operand kinds (ECMA-335 III.1.9, with the names of its opcode table).
enum class OperandKind : uint8_t {
  NONE,
  SHORT_INLINE_I,       // int8 (ldc.i4.s); uint8 for unaligned. and no.
  INLINE_I,             // int32
  INLINE_I8,            // int64
  SHORT_INLINE_R,       // float32
  INLINE_R,             // float64
  SHORT_INLINE_VAR,     // uint8 argument or local number
  INLINE_VAR,           // uint16 argument or local number
  SHORT_INLINE_BR,      // int8 displacement
  INLINE_BR,            // int32 displacement
  INLINE_METHOD,        // MethodDef, MemberRef or MethodSpec token
  INLINE_FIELD,         // Field or MemberRef token
  INLINE_TYPE,          // TypeDef, TypeRef or TypeSpec token
  INLINE_TOK,           // any of those (ldtoken)
  INLINE_STRING,        // user-string token 0x70...
  INLINE_SIG,           // StandAloneSig token (calli)
  INLINE_SWITCH,        // uint32 count, then count int32 displacements
};

// Opcode values: a one-byte opcode is its byte, a two-byte one 0xFE00 | its second byte.
enum Opcode : uint16_t {
  OP_JMP = 0x27,
  OP_CALL = 0x28,
  OP_CALLI = 0x29,
  OP_LDC_I4_M1 = 0x15,
  OP_LDC_I4_0 = 0x16,
  OP_LDC_I4_8 = 0x1E,
  OP_LDC_I4_S = 0x1F,
  OP_LDC_I4 = 0x20,
  OP_LDC_I8 = 0x21,
  OP_LDC_R4 = 0x22,
  OP_LDC_R8 = 0x23,
  OP_SWITCH = 0x45,
  OP_CALLVIRT = 0x6F,
  OP_CPOBJ = 0x70,
  OP_LDOBJ = 0x71,
  OP_LDSTR = 0x72,
  OP_NEWOBJ = 0x73,
  OP_CASTCLASS = 0x74,
  OP_ISINST = 0x75,
  OP_UNBOX = 0x79,
  OP_LDFLD = 0x7B,
  OP_LDFLDA = 0x7C,
  OP_STFLD = 0x7D,
  OP_LDSFLD = 0x7E,
  OP_LDSFLDA = 0x7F,
  OP_STSFLD = 0x80,
  OP_STOBJ = 0x81,
  OP_BOX = 0x8C,
  OP_NEWARR = 0x8D,
  OP_LDELEMA = 0x8F,
  OP_LDELEM = 0xA3,
  OP_STELEM = 0xA4,
  OP_UNBOX_ANY = 0xA5,
  OP_REFANYVAL = 0xC2,
  OP_MKREFANY = 0xC6,
  OP_LDTOKEN = 0xD0,
  OP_PREFIX = 0xFE,
  OP_LDFTN = 0xFE06,
  OP_LDVIRTFTN = 0xFE07,
  OP_INITOBJ = 0xFE15,
  OP_CONSTRAINED = 0xFE16,
  OP_SIZEOF = 0xFE1C,
};

struct OpcodeInfo {
  std::string_view mnemonic;  // as ECMA-335 writes it: "ldc.i4.s", "constrained."
  OperandKind operand = OperandKind::NONE;
};

// The opcode's mnemonic and operand kind, or nullopt for a value ECMA-335 leaves unused.
std::optional<OpcodeInfo> opcode_info(uint16_t opcode);

// One decoded instruction: 16 bytes, so that the instructions of a whole assembly stay
// small. The operand is kept as decoded, by kind:
//   tokens (method, field, type, tok, string, sig): the token, in `value` (low 32 bits);
//   branches: the target offset (next instruction + displacement; may lie outside the
//     body in a damaged one);
//   integers and variable numbers: the value, sign-extended for the signed kinds;
//   floats: the IEEE bits of the value widened to a double (see real());
//   switch: the position of its targets in the body's switch_targets (low 32 bits) and
//     their count (high 32 bits).
struct Instruction {
  uint32_t offset = 0;  // of the opcode, from the first code byte
  uint16_t opcode = 0;
  OperandKind operand = OperandKind::NONE;
  uint8_t size = 0;  // bytes of opcode and operand; 0 for a switch (see DecodedBody::end_of)
  uint64_t value = 0;

  uint32_t token() const { return static_cast<uint32_t>(value); }
  int64_t integer() const { return static_cast<int64_t>(value); }
  double real() const;
  bool is_ldstr() const { return opcode == OP_LDSTR; }
  // ldc.i4.m1, ldc.i4.0 to ldc.i4.8, ldc.i4.s, ldc.i4, ldc.i8, ldc.r4 and ldc.r8.
  bool is_ldc() const { return (opcode >= OP_LDC_I4_M1 && opcode <= OP_LDC_R8); }
  bool is_float_ldc() const { return opcode == OP_LDC_R4 || opcode == OP_LDC_R8; }
  // The integer an integer ldc loads (the implied one of ldc.i4.m1 to ldc.i4.8).
  int64_t ldc_integer() const;
};
static_assert(sizeof(Instruction) == 16);

// A switch has at most as many targets as its code has room for (4 bytes each); real
// switches have a few hundred. Counts above this cap (a body of over 64 MiB of targets)
// end the decoding, so one count cannot ask for an allocation the body does not back.
inline constexpr uint32_t MAX_SWITCH_TARGETS = 1u << 24;

struct DecodedBody {
  std::vector<Instruction> instructions;
  std::vector<uint32_t> switch_targets;  // of every switch, in order
  // Why the decoding stopped before the end of the code (truncated operand, unused
  // opcode), with the offset of the instruction it stopped at; empty when it did not.
  std::string error;

  // The targets of a switch instruction of this body.
  std::span<const uint32_t> targets(const Instruction& insn) const;
  // The offset after the instruction.
  uint32_t end_of(const Instruction& insn) const;
};

// Decodes the code bytes of a method body, appending to `out` (cleared first). Never
// throws for bad bytes: see DecodedBody::error.
void decode(std::span<const uint8_t> code, DecodedBody& out);
DecodedBody decode(std::span<const uint8_t> code);

// The instruction's text as a disassembler shows it: mnemonic and operand ("ldc.i4.s 10",
// "call 0x0A000003", "br IL_0010", "switch (IL_001B, IL_001E)").
std::string format_instruction(const DecodedBody& body, const Instruction& insn);

}  // namespace velk::formats::cil
