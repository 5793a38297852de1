/*
 * Decodes CIL method bodies into instructions and formats them as text. Two constexpr tables map
 * one-byte opcodes, and the second byte of prefixed two-byte opcodes, to a mnemonic and an operand
 * kind. entry() looks codes up in these tables. decode() walks the bytes, reads each operand with
 * operand_size() and le(), and stores it in Instruction::value in a form chosen by its kind.
 * Switch targets do not fit in one value, so decode() appends them to the body's shared
 * switch_targets list and packs the count and start index into value, which targets(), end_of()
 * and format_instruction() unpack.
 */
#include "velk/formats/cil.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>

namespace velk::formats::cil {

namespace {

using K = OperandKind;

// Row of the opcode tables. A row left value-initialised keeps a null mnemonic, which entry()
// treats as an unassigned code, e.g. byte 0x24 or 0x77 in the one-byte table.
struct Entry {
  const char* mnemonic = nullptr;  // null: unused
  K operand = K::NONE;
};

// One-byte opcodes, by byte (ECMA-335 III.1.2.1 and the opcode table of Partition III).
constexpr std::array<Entry, 256> make_one_byte() {
  // Starts all null, so every byte not assigned below stays unknown to decode().
  std::array<Entry, 256> t{};
  const char* const simple_00[] = {"nop",     "break",   "ldarg.0", "ldarg.1", "ldarg.2", "ldarg.3", "ldloc.0",
                                   "ldloc.1", "ldloc.2", "ldloc.3", "stloc.0", "stloc.1", "stloc.2", "stloc.3"};
  // Rows 0x00 to 0x0D take no operand; the brace form leaves operand at NONE.
  for (int i = 0; i < 14; ++i) t[i] = {simple_00[i]};
  const char* const vars[] = {"ldarg.s", "ldarga.s", "starg.s", "ldloc.s", "ldloca.s", "stloc.s"};
  for (int i = 0; i < 6; ++i) t[0x0E + i] = {vars[i], K::SHORT_INLINE_VAR};
  const char* const consts[] = {"ldnull",   "ldc.i4.m1", "ldc.i4.0", "ldc.i4.1", "ldc.i4.2", "ldc.i4.3",
                                "ldc.i4.4", "ldc.i4.5",  "ldc.i4.6", "ldc.i4.7", "ldc.i4.8"};
  for (int i = 0; i < 11; ++i) t[0x14 + i] = {consts[i]};
  t[0x1F] = {"ldc.i4.s", K::SHORT_INLINE_I};
  t[0x20] = {"ldc.i4", K::INLINE_I};
  t[0x21] = {"ldc.i8", K::INLINE_I8};
  t[0x22] = {"ldc.r4", K::SHORT_INLINE_R};
  t[0x23] = {"ldc.r8", K::INLINE_R};
  t[0x25] = {"dup"};
  t[0x26] = {"pop"};
  t[0x27] = {"jmp", K::INLINE_METHOD};
  t[0x28] = {"call", K::INLINE_METHOD};
  t[0x29] = {"calli", K::INLINE_SIG};
  t[0x2A] = {"ret"};
  const char* const branches[] = {"br",    "brfalse", "brtrue", "beq",    "bge",    "bgt",   "ble",
                                  "blt",   "bne.un",  "bge.un", "bgt.un", "ble.un", "blt.un"};
  const char* const short_branches[] = {"br.s",    "brfalse.s", "brtrue.s",  "beq.s",    "bge.s",
                                        "bgt.s",   "ble.s",     "blt.s",     "bne.un.s", "bge.un.s",
                                        "bgt.un.s", "ble.un.s", "blt.un.s"};
  // Both branch runs share one name order: the short forms fill 0x2B to 0x37 with a 1-byte offset,
  // and the long forms fill 0x38 to 0x44 with a 4-byte offset.
  for (int i = 0; i < 13; ++i) {
    t[0x2B + i] = {short_branches[i], K::SHORT_INLINE_BR};
    t[0x38 + i] = {branches[i], K::INLINE_BR};
  }
  t[0x45] = {"switch", K::INLINE_SWITCH};
  const char* const from_46[] = {
      "ldind.i1", "ldind.u1",  "ldind.i2",  "ldind.u2",  "ldind.i4",  "ldind.u4",  "ldind.i8",  "ldind.i",
      "ldind.r4", "ldind.r8",  "ldind.ref", "stind.ref", "stind.i1",  "stind.i2",  "stind.i4",  "stind.i8",
      "stind.r4", "stind.r8",  "add",       "sub",       "mul",       "div",       "div.un",    "rem",
      "rem.un",   "and",       "or",        "xor",       "shl",       "shr",       "shr.un",    "neg",
      "not",      "conv.i1",   "conv.i2",   "conv.i4",   "conv.i8",   "conv.r4",   "conv.r8",   "conv.u4",
      "conv.u8"};
  for (int i = 0; i < 41; ++i) t[0x46 + i] = {from_46[i]};  // 0x46 ... 0x6E
  t[0x6F] = {"callvirt", K::INLINE_METHOD};
  t[0x70] = {"cpobj", K::INLINE_TYPE};
  t[0x71] = {"ldobj", K::INLINE_TYPE};
  t[0x72] = {"ldstr", K::INLINE_STRING};
  t[0x73] = {"newobj", K::INLINE_METHOD};
  t[0x74] = {"castclass", K::INLINE_TYPE};
  t[0x75] = {"isinst", K::INLINE_TYPE};
  t[0x76] = {"conv.r.un"};
  t[0x79] = {"unbox", K::INLINE_TYPE};
  t[0x7A] = {"throw"};
  const char* const fields[] = {"ldfld", "ldflda", "stfld", "ldsfld", "ldsflda", "stsfld"};
  for (int i = 0; i < 6; ++i) t[0x7B + i] = {fields[i], K::INLINE_FIELD};
  t[0x81] = {"stobj", K::INLINE_TYPE};
  const char* const ovf_un[] = {"conv.ovf.i1.un", "conv.ovf.i2.un", "conv.ovf.i4.un", "conv.ovf.i8.un",
                                "conv.ovf.u1.un", "conv.ovf.u2.un", "conv.ovf.u4.un", "conv.ovf.u8.un",
                                "conv.ovf.i.un",  "conv.ovf.u.un"};
  for (int i = 0; i < 10; ++i) t[0x82 + i] = {ovf_un[i]};
  t[0x8C] = {"box", K::INLINE_TYPE};
  t[0x8D] = {"newarr", K::INLINE_TYPE};
  t[0x8E] = {"ldlen"};
  t[0x8F] = {"ldelema", K::INLINE_TYPE};
  const char* const elems[] = {"ldelem.i1", "ldelem.u1", "ldelem.i2", "ldelem.u2",  "ldelem.i4", "ldelem.u4",
                               "ldelem.i8", "ldelem.i",  "ldelem.r4", "ldelem.r8",  "ldelem.ref", "stelem.i",
                               "stelem.i1", "stelem.i2", "stelem.i4", "stelem.i8",  "stelem.r4", "stelem.r8",
                               "stelem.ref"};
  for (int i = 0; i < 19; ++i) t[0x90 + i] = {elems[i]};  // 0x90 ... 0xA2
  t[0xA3] = {"ldelem", K::INLINE_TYPE};
  t[0xA4] = {"stelem", K::INLINE_TYPE};
  t[0xA5] = {"unbox.any", K::INLINE_TYPE};
  const char* const ovf[] = {"conv.ovf.i1", "conv.ovf.u1", "conv.ovf.i2", "conv.ovf.u2",
                             "conv.ovf.i4", "conv.ovf.u4", "conv.ovf.i8", "conv.ovf.u8"};
  for (int i = 0; i < 8; ++i) t[0xB3 + i] = {ovf[i]};
  t[0xC2] = {"refanyval", K::INLINE_TYPE};
  t[0xC3] = {"ckfinite"};
  t[0xC6] = {"mkrefany", K::INLINE_TYPE};
  t[0xD0] = {"ldtoken", K::INLINE_TOK};
  const char* const from_d1[] = {"conv.u2",    "conv.u1", "conv.i",     "conv.ovf.i", "conv.ovf.u", "add.ovf",
                                 "add.ovf.un", "mul.ovf", "mul.ovf.un", "sub.ovf",    "sub.ovf.un", "endfinally"};
  for (int i = 0; i < 12; ++i) t[0xD1 + i] = {from_d1[i]};
  t[0xDD] = {"leave", K::INLINE_BR};
  t[0xDE] = {"leave.s", K::SHORT_INLINE_BR};
  t[0xDF] = {"stind.i"};
  t[0xE0] = {"conv.u"};
  return t;
}

// Two-byte opcodes, by their second byte (0x00 to 0x1E; the rest are unused).
constexpr std::array<Entry, 0x1F> make_two_byte() {
  std::array<Entry, 0x1F> t{};
  const char* const cmp[] = {"arglist", "ceq", "cgt", "cgt.un", "clt", "clt.un"};
  for (int i = 0; i < 6; ++i) t[i] = {cmp[i]};
  t[0x06] = {"ldftn", K::INLINE_METHOD};
  t[0x07] = {"ldvirtftn", K::INLINE_METHOD};
  const char* const vars[] = {"ldarg", "ldarga", "starg", "ldloc", "ldloca", "stloc"};
  for (int i = 0; i < 6; ++i) t[0x09 + i] = {vars[i], K::INLINE_VAR};
  t[0x0F] = {"localloc"};
  t[0x11] = {"endfilter"};
  t[0x12] = {"unaligned.", K::SHORT_INLINE_I};
  t[0x13] = {"volatile."};
  t[0x14] = {"tail."};
  t[0x15] = {"initobj", K::INLINE_TYPE};
  t[0x16] = {"constrained.", K::INLINE_TYPE};
  t[0x17] = {"cpblk"};
  t[0x18] = {"initblk"};
  t[0x19] = {"no.", K::SHORT_INLINE_I};
  t[0x1A] = {"rethrow"};
  t[0x1C] = {"sizeof", K::INLINE_TYPE};
  t[0x1D] = {"refanytype"};
  t[0x1E] = {"readonly."};
  return t;
}

// Built at compile time, so lookups never run the builders.
constexpr std::array<Entry, 256> ONE_BYTE = make_one_byte();
constexpr std::array<Entry, 0x1F> TWO_BYTE = make_two_byte();

// Accepts either a one-byte code below 0x100, or OP_PREFIX in the high byte with the second byte
// in the low byte. Second bytes at or past 0x1F, and unassigned rows, give null. For example, the
// prefix with 0x01 maps to TWO_BYTE[1], "ceq".
const Entry* entry(uint16_t opcode) {
  const Entry* e = nullptr;
  if (opcode < 0x100) {
    e = &ONE_BYTE[opcode];
  } else if ((opcode >> 8) == OP_PREFIX && (opcode & 0xFF) < TWO_BYTE.size()) {
    e = &TWO_BYTE[opcode & 0xFF];
  }
  return e && e->mnemonic ? e : nullptr;
}

// Operand bytes of each kind; the switch's table comes after its 4-byte count.
constexpr uint8_t operand_size(K kind) {
  // The default case covers 4-byte tokens, INLINE_I, SHORT_INLINE_R and the switch's count; the
  // switch's 4-per-target table is read separately in decode().
  switch (kind) {
    case K::NONE: return 0;
    case K::SHORT_INLINE_I:
    case K::SHORT_INLINE_VAR:
    case K::SHORT_INLINE_BR: return 1;
    case K::INLINE_VAR: return 2;
    case K::INLINE_I8:
    case K::INLINE_R: return 8;
    default: return 4;
  }
}

// Little-endian read of n bytes. An n of 0 gives 0, so NONE operands yield a raw value of 0.
uint64_t le(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

std::optional<OpcodeInfo> opcode_info(uint16_t opcode) {
  const Entry* e = entry(opcode);
  if (!e) return std::nullopt;
  return OpcodeInfo{e->mnemonic, e->operand};
}

// decode() stores float64 bits for both real kinds, widening ldc.r4's float, so one bit_cast
// serves both.
double Instruction::real() const { return std::bit_cast<double>(value); }

int64_t Instruction::ldc_integer() const {
  if (opcode == OP_LDC_I4_M1) return -1;
  if (opcode >= OP_LDC_I4_0 && opcode <= OP_LDC_I4_8) return opcode - OP_LDC_I4_0;
  return integer();
}

std::span<const uint32_t> DecodedBody::targets(const Instruction& insn) const {
  if (insn.operand != K::INLINE_SWITCH) return {};
  // Unpacks what decode() stored: the low 32 bits are the start index into switch_targets and the
  // high 32 bits are the count. The check that follows makes a range outside this body's list give
  // an empty span instead of reading past it.
  const size_t first = static_cast<uint32_t>(insn.value), count = insn.value >> 32;
  if (first > switch_targets.size() || count > switch_targets.size() - first) return {};
  return std::span(switch_targets).subspan(first, count);
}

uint32_t DecodedBody::end_of(const Instruction& insn) const {
  // A switch keeps size 0, so its end is rebuilt from one opcode byte, the 4-byte count and 4
  // bytes per target. A 3-target switch at 0x20 ends at 0x20 + 1 + 4 + 12 = 0x31.
  if (insn.operand == K::INLINE_SWITCH) return insn.offset + 1 + 4 + 4 * static_cast<uint32_t>(insn.value >> 32);
  return insn.offset + insn.size;
}

void decode(std::span<const uint8_t> code, DecodedBody& out) {
  // Clearing first lets one DecodedBody be reused across bodies. On failure, the instructions
  // decoded before the bad byte stay in out with error set; on success, error stays empty.
  out.instructions.clear();
  out.switch_targets.clear();
  out.error.clear();
  // At most one instruction per code byte.
  out.instructions.reserve(code.size() / 2 + 1);
  const size_t n = code.size();
  size_t at = 0;
  while (at < n) {
    Instruction insn;
    insn.offset = static_cast<uint32_t>(at);
    size_t p = at;
    uint16_t opcode = code[p++];
    if (opcode == OP_PREFIX) {
      if (p >= n) {
        out.error = fmt::format("two-byte opcode cut at offset 0x{:x}", at);
        return;
      }
      // Combines the prefix and the second byte into the 16-bit code that the tables and the OP_
      // constants use.
      opcode = static_cast<uint16_t>(OP_PREFIX << 8 | code[p++]);
    }
    const Entry* e = entry(opcode);
    if (!e) {
      out.error = fmt::format("unknown opcode 0x{:x} at offset 0x{:x}", opcode, at);
      return;
    }
    insn.opcode = opcode;
    insn.operand = e->operand;
    const uint8_t size = operand_size(e->operand);
    // p never exceeds n at this point, so n - p cannot wrap.
    if (size > n - p) {
      out.error = fmt::format("operand of {} cut at offset 0x{:x}", e->mnemonic, at);
      return;
    }
    const uint64_t raw = le(&code[p], size);
    p += size;
    switch (e->operand) {
      case K::SHORT_INLINE_I:
        // Unsigned for the alignment and check-suppression prefixes.
        insn.value = opcode == OP_LDC_I4_S ? static_cast<uint64_t>(int64_t{static_cast<int8_t>(raw)}) : raw;
        break;
      case K::INLINE_I:
        insn.value = static_cast<uint64_t>(int64_t{static_cast<int32_t>(raw)});
        break;
      case K::SHORT_INLINE_R:
        insn.value = std::bit_cast<uint64_t>(double{std::bit_cast<float>(static_cast<uint32_t>(raw))});
        break;
      case K::SHORT_INLINE_BR:
        // Branch offsets are relative to the next instruction. A br.s at 0x10 with operand byte
        // 0xFE (-2) has p = 0x12 and so targets 0x10.
        insn.value = static_cast<uint32_t>(static_cast<int64_t>(p) + static_cast<int8_t>(raw));
        break;
      case K::INLINE_BR:
        insn.value = static_cast<uint32_t>(static_cast<int64_t>(p) + static_cast<int32_t>(raw));
        break;
      case K::INLINE_SWITCH: {
        const uint64_t count = raw;
        // The count limit is checked first, so the multiplication is only reached for bounded
        // counts. The whole table must also fit in the remaining bytes.
        if (count > MAX_SWITCH_TARGETS || count * 4 > n - p) {
          out.error = fmt::format("switch of {} targets cut at offset 0x{:x}", count, at);
          return;
        }
        const size_t next = p + count * 4;
        const size_t first = out.switch_targets.size();
        // Each target is relative to the end of the whole table, not to the end of its own entry.
        for (size_t i = 0; i < count; ++i)
          out.switch_targets.push_back(
              static_cast<uint32_t>(static_cast<int64_t>(next) + static_cast<int32_t>(le(&code[p + 4 * i], 4))));
        // Packs the count above the start index. With targets already stored at indices 0 to 4, a
        // 3-target switch gets first = 5 and value (3 << 32) | 5.
        insn.value = uint64_t{count} << 32 | first;
        p = next;
        break;
      }
      default:  // tokens, variable numbers, int64, float64 bits
        insn.value = raw;
    }
    // size counts the opcode plus operand bytes, e.g. 5 for call with its 4-byte token.
    insn.size = e->operand == K::INLINE_SWITCH ? 0 : static_cast<uint8_t>(p - at);
    out.instructions.push_back(insn);
    at = p;
  }
}

// Convenience wrapper over the reusing overload; callers must still check error on the result.
DecodedBody decode(std::span<const uint8_t> code) {
  DecodedBody out;
  decode(code, out);
  return out;
}

// Produces text such as "br.s IL_0010" or "switch (IL_0031, IL_0040)". Tokens print as eight
// uppercase hex digits, and an opcode not in the tables prints as hex.
std::string format_instruction(const DecodedBody& body, const Instruction& insn) {
  const Entry* e = entry(insn.opcode);
  std::string text = e ? e->mnemonic : fmt::format("0x{:x}", insn.opcode);
  switch (insn.operand) {
    case K::NONE: break;
    case K::SHORT_INLINE_I:
    case K::INLINE_I:
    case K::INLINE_I8:
    case K::SHORT_INLINE_VAR:
    case K::INLINE_VAR: text += fmt::format(" {}", insn.integer()); break;
    case K::SHORT_INLINE_R:
    case K::INLINE_R: text += fmt::format(" {}", insn.real()); break;
    case K::SHORT_INLINE_BR:
    // Branch kinds hold the absolute target computed in decode(), which is read back through
    // token().
    case K::INLINE_BR: text += fmt::format(" IL_{:04x}", insn.token()); break;
    case K::INLINE_SWITCH: {
      text += " (";
      const auto targets = body.targets(insn);
      for (size_t i = 0; i < targets.size(); ++i) text += fmt::format("{}IL_{:04x}", i ? ", " : "", targets[i]);
      text += ")";
      break;
    }
    default: text += fmt::format(" 0x{:08X}", insn.token());
  }
  return text;
}

}  // namespace velk::formats::cil
