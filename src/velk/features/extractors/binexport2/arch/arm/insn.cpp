// Instruction features of AArch64 code in BinExport2 input: numbers, structure offsets of
// loads and stores, non-zeroing EOR and indirect branches with link.
#include "velk/features/extractors/binexport2/extractor.h"

namespace velk::features::extractors::binexport2::arm {

namespace {

// Built from the pattern text on the first call and kept in a function-local static, so each later
// call reuses the same matcher; the same holds for the other two matchers. Each pattern captures
// the immediate displacement of a load or store whose base register is not the stack.
const BinExport2InstructionPatternMatcher& offset_patterns() {
  static const auto m = BinExport2InstructionPatternMatcher::from_str(R"(
    ldr|ldrb|ldrh|ldrsb|ldrsh|ldrex|ldrd|str|strb|strh|strex|strd reg, [reg(not-stack), #int] ; capture #int
    ldr|ldrb|ldrh|ldrsb|ldrsh|ldrex|ldrd|str|strb|strh|strex|strd reg, [reg(not-stack), #int]! ; capture #int
    ldr|ldrb|ldrh|ldrsb|ldrsh|ldrex|ldrd|str|strb|strh|strex|strd reg, [reg(not-stack)], #int ; capture #int
    ldp|ldpd|stp|stpd reg, reg, [reg(not-stack), #int] ; capture #int
    ldp|ldpd|stp|stpd reg, reg, [reg(not-stack), #int]! ; capture #int
    ldp|ldpd|stp|stpd reg, reg, [reg(not-stack)], #int ; capture #int
  )");
  return m;
}

// Either form has operands 1 and 2 as sources; the extractor below compares them, so an immediate
// second source always counts as different.
const BinExport2InstructionPatternMatcher& nzxor_patterns() {
  static const auto m = BinExport2InstructionPatternMatcher::from_str(R"(
    eor reg, reg, reg
    eor reg, reg, #int
  )");
  return m;
}

const BinExport2InstructionPatternMatcher& indirect_call_patterns() {
  static const auto m = BinExport2InstructionPatternMatcher::from_str(R"(
    blx|bx|blr reg
  )");
  return m;
}

}  // namespace

void extract_insn_number_features(const InsnContext& c, FeatureSink out) {
  const Message& be2 = c.be2();
  const Instruction& insn = c.insn();
  // An instruction without operands has nothing to report.
  if (insn.operand_index_size() == 0) return;
  const std::string_view mnemonic = c.mnemonic();
  // A stack adjustment (add/sub whose source register is sp or wsp) is no number.
  if ((mnemonic == "add" || mnemonic == "sub") && insn.operand_index_size() == 3) {
    // For a three-operand add/sub, operand 1 is the source register. It is lower-cased so that
    // "SP" and "sp" both match ends_with.
    if (const Expression* reg = get_operand_register_expression(be2, be2.operand(insn.operand_index(1)))) {
      std::string s = reg->symbol();
      for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (s.ends_with("sp")) return;
    }
  }
  const Address at = AbsoluteVirtualAddress(c.address);
  for (int i = 0; i < insn.operand_index_size(); ++i) {
    const Expression* imm = get_operand_immediate_expression(be2, be2.operand(insn.operand_index(i)));
    if (!imm) continue;
    // Values for which is_address_mapped holds are skipped, so an immediate that points into the
    // sample yields no Number.
    const uint64_t value = mask_immediate_u(c.arch(), imm->immediate());
    if (is_address_mapped(be2, value)) continue;
    // A false return means the sink asked to stop, so nothing further is pushed.
    if (!out(Number(value), at)) return;
    if (!out(OperandNumber(i, value), at)) return;
    // Only the third operand of add, and only 1 to 0xFFFF. For example, add x0, x1, #0x10 pushes
    // Number, OperandNumber(2, 0x10), Offset and OperandOffset; #0x10000 pushes only the first
    // two.
    if (mnemonic == "add" && i == 2 && 0 < value && value < 0x10000) {
      if (!out(Offset(value), at)) return;
      if (!out(OperandOffset(i, value), at)) return;
    }
  }
}

void extract_insn_offset_features(const InsnContext& c, FeatureSink out) {
  const Message& be2 = c.be2();
  const auto m = offset_patterns().match_with_be2(be2, c.instruction_index, c.operands());
  if (!m) return;
  const uint64_t value = mask_immediate_u(c.arch(), m->expression->immediate());
  if (is_address_mapped(be2, value)) return;
  // Reinterprets the masked value as a signed 64-bit number, so a negative displacement is
  // reported as a negative offset.
  const int64_t offset = twos_complement(c.arch(), value, 64);
  const Address at = AbsoluteVirtualAddress(c.address);
  if (!out(Offset(offset), at)) return;
  out(OperandOffset(m->operand_index, offset), at);
}

void extract_insn_nzxor_characteristic_features(const InsnContext& c, FeatureSink out) {
  const Message& be2 = c.be2();
  if (!nzxor_patterns().match_with_be2(be2, c.instruction_index, c.operands())) return;
  const Instruction& insn = c.insn();
  const auto& a = be2.operand(insn.operand_index(1)).expression_index();
  const auto& b = be2.operand(insn.operand_index(2)).expression_index();
  // Equal expression lists mean the same source register twice, as in eor x0, x1, x1, which is not
  // reported.
  if (std::equal(a.begin(), a.end(), b.begin(), b.end())) return;
  out(Characteristic("nzxor"), AbsoluteVirtualAddress(c.address));
}

void extract_function_indirect_call_characteristic_features(const InsnContext& c, FeatureSink out) {
  // The characteristic is placed at the branch instruction's own address.
  if (indirect_call_patterns().match_with_be2(c.be2(), c.instruction_index, c.operands()))
    out(Characteristic("indirect call"), AbsoluteVirtualAddress(c.address));
}

}  // namespace velk::features::extractors::binexport2::arm
