// Turning Zydis' decoding into the compact Instruction.
#include "kestrel/insn.h"

namespace kestrel {

// Zydis has no text for some mnemonic values, and a null string from it becomes an empty view
// rather than a view built from null.
std::string_view Instruction::mnemonic_text() const {
  const char* s = ZydisMnemonicGetString(static_cast<ZydisMnemonic>(mnemonic));
  return s ? std::string_view(s) : std::string_view();
}

std::string_view register_name(uint16_t reg) {
  // ZYDIS_REGISTER_NONE gives an empty view at once, so a cleared segment or base field needs no
  // lookup.
  if (reg == ZYDIS_REGISTER_NONE) return {};
  const char* s = ZydisRegisterGetString(static_cast<ZydisRegister>(reg));
  return s ? std::string_view(s) : std::string_view();
}

uint16_t register_family(uint16_t reg) {
  if (reg == ZYDIS_REGISTER_NONE) return reg;
  // The lookup is always made in 64-bit long mode, whatever the decoder's architecture.
  uint16_t r = static_cast<uint16_t>(ZydisRegisterGetLargestEnclosing(
      ZYDIS_MACHINE_MODE_LONG_64, static_cast<ZydisRegister>(reg)));
  // When Zydis finds no enclosing register, the register itself is the family, so the result is
  // never NONE for a real register.
  return r == ZYDIS_REGISTER_NONE ? reg : r;
}

std::string_view Instruction::prefix_name() const { return register_name(segment); }

// The fall-through, when there is one, always takes slot 0, and at most one transfer entry
// follows, so two slots are enough. For example, jne at 0x1000 with length 2 and target 0x1010
// writes {0x1002, FALL_THROUGH} and then {0x1010, CONDITIONAL}. NORMAL returns only the
// fall-through, and RETURN and STOP return 0.
size_t Instruction::branches(std::array<Branch, 2>& out) const {
  size_t n = 0;
  if (falls_through()) out[n++] = Branch{next(), true, BRANCH_FALL_THROUGH};
  if (flow != Flow::JUMP && flow != Flow::CALL && flow != Flow::CONDITIONAL) return n;
  uint32_t flags = flow == Flow::CALL ? uint32_t{BRANCH_PROCEDURE_CALL}
                   : flow == Flow::CONDITIONAL ? uint32_t{BRANCH_CONDITIONAL} : 0u;
  // A transfer with no visible operand still counts as a branch, but its target is unknown.
  if (operand_count == 0) {
    out[n++] = Branch{0, false, flags};
    return n;
  }
  const Operand& op = operands[0];
  switch (op.kind) {
    case OperandKind::PC_RELATIVE:
      out[n++] = Branch{op.value, true, flags};
      break;
    // The value here is the address of the memory slot, not the code it points to.
    case OperandKind::ABSOLUTE:
    case OperandKind::RIP_RELATIVE:
      out[n++] = Branch{op.value, true, flags | BRANCH_DEREFERENCE};
      break;
    // decode stores a far pointer's offset as IMMEDIATE, and its selector is dropped.
    case OperandKind::IMMEDIATE:  // far pointer
      out[n++] = Branch{op.value, true, flags | BRANCH_ARCH};
      break;
    default:
      // Register and computed-memory transfers have a target known only at run time.
      out[n++] = Branch{0, false, flags | (op.is_memory() ? uint32_t{BRANCH_DEREFERENCE} : 0u)};
  }
  return n;
}

Decoder::Decoder(Arch arch) : arch_(arch) {
  // Any architecture other than AMD64 is decoded as 32-bit legacy code.
  if (arch == Arch::AMD64)
    ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  else
    ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LEGACY_32, ZYDIS_STACK_WIDTH_32);
}

size_t Decoder::length(std::span<const uint8_t> bytes) const {
  ZydisDecodedInstruction zi;
  // The null context skips operand decoding, which makes this cheaper than decode.
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder_, nullptr, bytes.data(),
                                                  bytes.size(), &zi)))
    return 0;
  return zi.length;
}

namespace {

// The Zydis category is tried first, and mnemonics are checked only for system returns and
// instructions that stop the path. ops is read only for INT, and only when a visible operand
// exists.
Flow classify(const ZydisDecodedInstruction& zi, const ZydisDecodedOperand* ops) {
  switch (zi.meta.category) {
    case ZYDIS_CATEGORY_COND_BR: return Flow::CONDITIONAL;
    case ZYDIS_CATEGORY_UNCOND_BR: return Flow::JUMP;
    case ZYDIS_CATEGORY_CALL: return Flow::CALL;
    case ZYDIS_CATEGORY_RET: return Flow::RETURN;
    default: break;
  }
  switch (zi.mnemonic) {
    case ZYDIS_MNEMONIC_IRET:
    case ZYDIS_MNEMONIC_IRETD:
    case ZYDIS_MNEMONIC_IRETQ:
    case ZYDIS_MNEMONIC_SYSRET:
    case ZYDIS_MNEMONIC_SYSEXIT:
      return Flow::RETURN;
    case ZYDIS_MNEMONIC_HLT:
    case ZYDIS_MNEMONIC_UD0:
    case ZYDIS_MNEMONIC_UD1:
    case ZYDIS_MNEMONIC_UD2:
    case ZYDIS_MNEMONIC_INT3:
      return Flow::STOP;
    case ZYDIS_MNEMONIC_INT:
      // int 0x29: fast-fail, never returns.
      if (zi.operand_count_visible && ops[0].type == ZYDIS_OPERAND_TYPE_IMMEDIATE &&
          ops[0].imm.value.u == 0x29)
        return Flow::STOP;
      return Flow::NORMAL;
    default:
      return Flow::NORMAL;
  }
}

}  // namespace

bool Decoder::decode(Addr address, std::span<const uint8_t> bytes, Instruction& out) const {
  ZydisDecoderContext ctx;
  ZydisDecodedInstruction zi;
  // The context filled here must be passed unchanged to ZydisDecoderDecodeOperands below.
  if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder_, &ctx, bytes.data(), bytes.size(), &zi)))
    return false;
  ZydisDecodedOperand zops[ZYDIS_MAX_OPERAND_COUNT_VISIBLE];
  uint8_t count = zi.operand_count_visible;
  // Clamping keeps zops from overflowing if Zydis reports more visible operands than the array
  // holds.
  if (count > ZYDIS_MAX_OPERAND_COUNT_VISIBLE) count = ZYDIS_MAX_OPERAND_COUNT_VISIBLE;
  if (count && !ZYAN_SUCCESS(ZydisDecoderDecodeOperands(&decoder_, &ctx, &zi, zops, count)))
    return false;

  out.address = address;
  out.mnemonic = static_cast<uint16_t>(zi.mnemonic);
  out.length = zi.length;
  out.flow = classify(zi, zops);
  // One flag covers rep, repe and repne.
  out.has_rep = zi.attributes & (ZYDIS_ATTRIB_HAS_REP | ZYDIS_ATTRIB_HAS_REPE | ZYDIS_ATTRIB_HAS_REPNE);
  out.has_lock = zi.attributes & ZYDIS_ATTRIB_HAS_LOCK;
  out.has_bnd = zi.attributes & ZYDIS_ATTRIB_HAS_BND;
  out.has_notrack = zi.attributes & ZYDIS_ATTRIB_HAS_NOTRACK;
  out.segment = ZYDIS_REGISTER_NONE;
  // Only one segment is recorded, with the priority FS, GS, CS, DS, ES, then SS.
  if (zi.attributes & ZYDIS_ATTRIB_HAS_SEGMENT_FS) out.segment = ZYDIS_REGISTER_FS;
  else if (zi.attributes & ZYDIS_ATTRIB_HAS_SEGMENT_GS) out.segment = ZYDIS_REGISTER_GS;
  else if (zi.attributes & ZYDIS_ATTRIB_HAS_SEGMENT_CS) out.segment = ZYDIS_REGISTER_CS;
  else if (zi.attributes & ZYDIS_ATTRIB_HAS_SEGMENT_DS) out.segment = ZYDIS_REGISTER_DS;
  else if (zi.attributes & ZYDIS_ATTRIB_HAS_SEGMENT_ES) out.segment = ZYDIS_REGISTER_ES;
  else if (zi.attributes & ZYDIS_ATTRIB_HAS_SEGMENT_SS) out.segment = ZYDIS_REGISTER_SS;

  // In 32-bit code, computed addresses wrap modulo 2^32. For example, 0xFFFFFFF0 + 5 + 0x20 gives
  // 0x15.
  const uint64_t addr_mask = arch_ == Arch::AMD64 ? ~0ull : 0xFFFFFFFFull;
  uint8_t n = 0;
  // n counts only the operands that are kept, and at most MAX_OPERANDS of them are stored.
  for (uint8_t i = 0; i < count && n < Instruction::MAX_OPERANDS; ++i) {
    const ZydisDecodedOperand& z = zops[i];
    Operand op{};
    // Zydis gives widths in bits. These become bytes, capped at 255 to fit uint8_t.
    op.size = static_cast<uint8_t>(z.size >= 8 * 255 ? 255 : z.size / 8);
    op.written = z.actions & ZYDIS_OPERAND_ACTION_MASK_WRITE;
    switch (z.type) {
      case ZYDIS_OPERAND_TYPE_REGISTER:
        op.kind = OperandKind::REGISTER;
        op.reg = static_cast<uint16_t>(z.reg.value);
        break;
      case ZYDIS_OPERAND_TYPE_IMMEDIATE:
        if (z.imm.is_relative) {
          op.kind = OperandKind::PC_RELATIVE;
          // The target is the next instruction plus the signed offset, and unsigned wraparound
          // does the subtraction. For example, at 0x401000 with length 5 and offset -0x10, the
          // target is 0x400FF5.
          op.value = (address + zi.length + static_cast<uint64_t>(z.imm.value.s)) & addr_mask;
        } else {
          op.kind = OperandKind::IMMEDIATE;
          uint64_t v = z.imm.value.u;
          // A sign-extended short immediate takes the instruction's operand width.
          if (z.imm.is_signed && zi.operand_width / 8 > op.size)
            op.size = static_cast<uint8_t>(zi.operand_width / 8);
          if (op.size == 0) op.size = static_cast<uint8_t>(zi.operand_width / 8);
          // This masks to the operand width, so -1 at size 4 becomes 0xFFFFFFFF. Size 8 is kept
          // whole because shifting by 64 is undefined.
          if (op.size && op.size < 8) v &= (1ull << (8 * op.size)) - 1;
          op.value = v;
        }
        break;
      case ZYDIS_OPERAND_TYPE_POINTER:
        op.kind = OperandKind::IMMEDIATE;
        op.value = z.ptr.offset;
        op.size = 4;
        break;
      case ZYDIS_OPERAND_TYPE_MEMORY: {
        op.base = static_cast<uint16_t>(z.mem.base);
        op.index = static_cast<uint16_t>(z.mem.index);
        op.scale = z.mem.scale;
        op.disp = z.mem.disp.has_displacement ? z.mem.disp.value : 0;
        // The order of tests matters. RIP-relative comes first, then any index (the base is kept),
        // then base only (value stays 0), then no registers at all (absolute).
        if (z.mem.base == ZYDIS_REGISTER_RIP || z.mem.base == ZYDIS_REGISTER_EIP) {
          op.kind = OperandKind::RIP_RELATIVE;
          op.value = (address + zi.length + static_cast<uint64_t>(op.disp)) & addr_mask;
          // Clearing the base keeps RIP or EIP from appearing as a base register.
          op.base = ZYDIS_REGISTER_NONE;
        } else if (z.mem.index != ZYDIS_REGISTER_NONE) {
          op.kind = OperandKind::SCALED_INDEX;
          op.value = static_cast<uint64_t>(op.disp) & addr_mask;
        } else if (z.mem.base != ZYDIS_REGISTER_NONE) {
          op.kind = OperandKind::DISPLACEMENT;
        } else {
          op.kind = OperandKind::ABSOLUTE;
          op.value = static_cast<uint64_t>(op.disp) & addr_mask;
        }
        break;
      }
      default:
        // Other operand types are skipped without using a slot.
        continue;
    }
    out.operands[n++] = op;
  }
  out.operand_count = n;
  // This clears the trailing slots, so an Instruction reused across calls keeps nothing from an
  // earlier decode.
  for (uint8_t i = n; i < Instruction::MAX_OPERANDS; ++i) out.operands[i] = Operand{};
  return true;
}

}  // namespace kestrel
