// Instruction features of i386 and amd64 code in BinExport2 input: numbers, structure
// offsets, non-zeroing XOR and indirect calls, each found through instruction patterns.
#include <algorithm>

#include "velk/features/extractors/binexport2/extractor.h"

namespace velk::features::extractors::binexport2::intel {

namespace {

// An XOR this close to the start of an entry block or the end of an exit block, with a
// frame or stack register as its second operand, belongs to stack-cookie code.
constexpr uint64_t SECURITY_COOKIE_BYTES_DELTA = 0x40;

// An instruction matching any of these is dropped before number_patterns is tried, so return pop
// counts and stack-pointer adjustments never become number features.
const BinExport2InstructionPatternMatcher& number_ignore() {
  // The function-local static is built once, on the first call, and shared by every later call.
  static const auto m = BinExport2InstructionPatternMatcher::from_str(R"(
    ret #int
    retn #int
    add reg(stack), #int
    sub reg(stack), #int
  )");
  return m;
}

// Each line captures one immediate, marked #int0 or the lone #int, and the caller reads the
// matched expression and operand index from it; patterns are tried in order and the first match
// wins.
const BinExport2InstructionPatternMatcher& number_patterns() {
  static const auto m = BinExport2InstructionPatternMatcher::from_str(R"(
    push #int0 ; capture #int0

    # it's a little tedious to enumerate all the address forms
    # but at least we are explicit
    cmp|and|or|test|mov|add|adc|sub|shl|shr|sal|sar reg, #int0 ; capture #int0
    cmp|and|or|test|mov|add|adc|sub|shl|shr|sal|sar [reg], #int0 ; capture #int0
    cmp|and|or|test|mov|add|adc|sub|shl|shr|sal|sar [#int], #int0 ; capture #int0
    cmp|and|or|test|mov|add|adc|sub|shl|shr|sal|sar [reg + #int], #int0 ; capture #int0
    cmp|and|or|test|mov|add|adc|sub|shl|shr|sal|sar [reg + reg + #int], #int0 ; capture #int0
    cmp|and|or|test|mov|add|adc|sub|shl|shr|sal|sar [reg + reg * #int], #int0 ; capture #int0
    cmp|and|or|test|mov|add|adc|sub|shl|shr|sal|sar [reg + reg * #int + #int], #int0 ; capture #int0

    imul reg, reg, #int ; capture #int
    # note that int is first
    cmp|test #int0, reg ; capture #int0

    # imagine reg is zero'd out, then this is like `mov reg, #int`
    # which is not uncommon.
    lea reg, [reg + #int] ; capture #int
  )");
  return m;
}

// These capture the displacement of a memory operand; reg(not-stack) keeps plain
// base-plus-displacement forms on the stack registers from matching, so locals are not reported as
// structure offsets.
const BinExport2InstructionPatternMatcher& offset_patterns() {
  static const auto m = BinExport2InstructionPatternMatcher::from_str(R"(
    mov|movzx|movsb|cmp [reg + reg * #int + #int0], #int ; capture #int0
    mov|movzx|movsb|cmp [reg * #int + #int0], #int ; capture #int0
    mov|movzx|movsb|cmp [reg + reg + #int0], #int ; capture #int0
    mov|movzx|movsb|cmp [reg(not-stack) + #int0], #int ; capture #int0
    mov|movzx|movsb|cmp [reg + reg * #int + #int0], reg ; capture #int0
    mov|movzx|movsb|cmp [reg * #int + #int0], reg ; capture #int0
    mov|movzx|movsb|cmp [reg + reg + #int0], reg ; capture #int0
    mov|movzx|movsb|cmp [reg(not-stack) + #int0], reg ; capture #int0
    mov|movzx|movsb|cmp|lea reg, [reg + reg * #int + #int0] ; capture #int0
    mov|movzx|movsb|cmp|lea reg, [reg * #int + #int0] ; capture #int0
    mov|movzx|movsb|cmp|lea reg, [reg + reg + #int0] ; capture #int0
    mov|movzx|movsb|cmp|lea reg, [reg(not-stack) + #int0] ; capture #int0
  )");
  return m;
}

// These are memory operands with a bare base register and no displacement; the caller emits offset
// 0 for them, and only when offset_patterns did not match.
const BinExport2InstructionPatternMatcher& offset_zero_patterns() {
  static const auto m = BinExport2InstructionPatternMatcher::from_str(R"(
    mov|movzx|movsb [reg(not-stack)], reg
    mov|movzx|movsb [reg(not-stack)], #int
    lea reg, [reg(not-stack)]
  )");
  return m;
}

// Register-to-register XORs include zeroing ones such as xor eax, eax; the caller drops those by
// comparing the two operands.
const BinExport2InstructionPatternMatcher& nzxor_patterns() {
  static const auto m = BinExport2InstructionPatternMatcher::from_str(R"(
    xor|xorpd|xorps|pxor reg, reg
    xor|xorpd|xorps|pxor reg, #int
  )");
  return m;
}

// Only call or jmp through a register or a memory operand matches, so a call to an immediate
// target is never counted.
const BinExport2InstructionPatternMatcher& indirect_call_patterns() {
  static const auto m = BinExport2InstructionPatternMatcher::from_str(R"(
    call|jmp reg0
    call|jmp [reg + reg * #int + #int]
    call|jmp [reg + reg * #int]
    call|jmp [reg * #int + #int]
    call|jmp [reg + reg + #int]
    call|jmp [reg + #int]
    call|jmp [reg]
  )");
  return m;
}

// The XOR counts as stack-cookie code when its second operand names a frame or stack register and
// it lies within SECURITY_COOKIE_BYTES_DELTA of the entry block's lowest address or of an exit
// block's last address; for example, an entry block starting at 0x401000 and an XOR at 0x401030
// gives 0x401030 < 0x401040, so it is cookie code.
bool is_security_cookie(const InsnContext& c) {
  const Message& be2 = c.be2();
  const Instruction& insn = c.insn();
  // With fewer than two operands there is no second operand to test.
  if (insn.operand_index_size() < 2) return false;
  const Operand& second = be2.operand(insn.operand_index(1));
  bool frame = false;
  // Symbols are lower-cased before comparison, so an operand whose expression symbol is EBP or Rsp
  // also sets frame.
  for (int e : second.expression_index()) {
    std::string s = be2.expression(e).symbol();
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (s == "bp" || s == "esp" || s == "ebp" || s == "rbp" || s == "rsp") frame = true;
  }
  if (!frame) return false;

  const auto& fg = be2.flow_graph(c.fh->flow_graph_index);
  const auto& bb = be2.basic_block(c.basic_block_index);
  // A block without instructions has no addresses to compare against.
  if (bb.instruction_index_size() == 0) return false;
  const BinExport2Index& idx = c.idx();
  if (fg.entry_basic_block_index() == c.basic_block_index) {
    uint64_t start = UINT64_MAX;
    // The block's start is the lowest address over the begin indexes of all its ranges, not only
    // its first range.
    for (const auto& r : bb.instruction_index()) start = std::min(start, idx.get_insn_address(r.begin_index()));
    if (c.address < start + SECURITY_COOKIE_BYTES_DELTA) return true;
  }
  // An exit block is one that no edge of this flow graph has as its source.
  bool exit_block = true;
  for (const auto& e : fg.edge())
    if (e.has_source_basic_block_index() && e.source_basic_block_index() == c.basic_block_index) exit_block = false;
  if (exit_block) {
    uint64_t last = 0;
    for (const auto& r : bb.instruction_index())
      last = std::max(last, idx.get_insn_address(r.has_end_index() ? r.end_index() - 1 : r.begin_index()));
    // For example, with the last instruction at 0x401100, an XOR at 0x4010d0 is above 0x4010c0 and
    // counts as cookie code.
    if (c.address > last - SECURITY_COOKIE_BYTES_DELTA) return true;
  }
  return false;
}

}  // namespace

// Only the first matching number pattern is used, and its immediate is masked to the
// architecture's width; each emission stops the function when the sink returns false.
void extract_insn_number_features(const InsnContext& c, FeatureSink out) {
  const Message& be2 = c.be2();
  if (number_ignore().match_with_be2(be2, c.instruction_index, c.operands())) return;
  const auto m = number_patterns().match_with_be2(be2, c.instruction_index, c.operands());
  if (!m) return;
  const uint64_t value = mask_immediate_u(c.arch(), m->expression->immediate());
  // A value that falls inside a mapped section is taken as an address, and no feature is emitted.
  if (is_address_mapped(be2, value)) return;
  const Address at = AbsoluteVirtualAddress(c.address);
  if (!out(Number(value), at)) return;
  if (!out(OperandNumber(m->operand_index, value), at)) return;
  // Only for add, a value from 1 to 0xFFFF is also emitted as an offset; add eax, 0x10 yields
  // Number, OperandNumber, Offset and OperandOffset, all 0x10.
  if (c.mnemonic().starts_with("add") && 0 < value && value < 0x10000) {
    if (!out(Offset(value), at)) return;
    out(OperandOffset(m->operand_index, value), at);
  }
}

// A displacement match emits Offset and OperandOffset and returns, so the zero-displacement
// patterns are tried only when no displacement pattern matched.
void extract_insn_offset_features(const InsnContext& c, FeatureSink out) {
  const Message& be2 = c.be2();
  const Address at = AbsoluteVirtualAddress(c.address);
  if (const auto m = offset_patterns().match_with_be2(be2, c.instruction_index, c.operands())) {
    const uint64_t value = mask_immediate_u(c.arch(), m->expression->immediate());
    // A displacement inside a mapped section is taken as an address; nothing is emitted, and the
    // zero patterns are not tried.
    if (is_address_mapped(be2, value)) return;
    // The masked displacement is cut to its low 32 bits and passed to twos_complement with width
    // 32 to give the signed offset.
    const int64_t offset = twos_complement(c.arch(), value & 0xFFFFFFFFull, 32);
    if (!out(Offset(offset), at)) return;
    out(OperandOffset(m->operand_index, offset), at);
    return;
  }
  if (const auto m = offset_zero_patterns().match_with_be2(be2, c.instruction_index, c.operands())) {
    if (!out(Offset(0), at)) return;
    out(OperandOffset(m->operand_index, 0), at);
  }
}

void extract_insn_nzxor_characteristic_features(const InsnContext& c, FeatureSink out) {
  const Message& be2 = c.be2();
  // The pattern match guarantees a register first operand and a register or immediate second
  // operand before the operands are indexed.
  if (!nzxor_patterns().match_with_be2(be2, c.instruction_index, c.operands())) return;
  const Instruction& insn = c.insn();
  const auto& a = be2.operand(insn.operand_index(0)).expression_index();
  const auto& b = be2.operand(insn.operand_index(1)).expression_index();
  // Operands built from the same expression indexes, element by element, are one register XORed
  // with itself, which only zeroes it and is not reported.
  if (std::equal(a.begin(), a.end(), b.begin(), b.end())) return;
  if (is_security_cookie(c)) return;
  out(Characteristic("nzxor"), AbsoluteVirtualAddress(c.address));
}

// One "indirect call" characteristic is emitted at each instruction matching
// indirect_call_patterns.
void extract_function_indirect_call_characteristic_features(const InsnContext& c, FeatureSink out) {
  if (indirect_call_patterns().match_with_be2(c.be2(), c.instruction_index, c.operands()))
    out(Characteristic("indirect call"), AbsoluteVirtualAddress(c.address));
}

}  // namespace velk::features::extractors::binexport2::intel
