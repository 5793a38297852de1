// Basic-block features of the code-analysis backend.
#include "velk/features/extractors/viv/basicblock.h"

#include "velk/features/extractors/common.h"

namespace velk::features::extractors::viv {

namespace {
// Accepts printable ASCII 0x20–0x7E plus the control bytes 0x09–0x0D (tab, line feed, vertical
// tab, form feed, carriage return).
bool printable(uint8_t b) { return (b >= 0x20 && b <= 0x7E) || (b >= 0x09 && b <= 0x0D); }
}  // namespace

void extract_bb_basic_block(const BlockContext& c, FeatureSink out) {
  out(BasicBlock(), AbsoluteVirtualAddress(c.bb->start));
}

void extract_bb_tight_loop(const BlockContext& c, FeatureSink out) {
  // With no instructions there is no last instruction to inspect.
  if (c.insns.empty()) return;
  bool tight = false;
  // Only the block's last instruction is inspected; a tight loop is a conditional branch whose
  // known target is this block's own start, so an unconditional jump back to the start does not
  // count.
  for_each_branch(*c.fn->ws, c.insns.back(), [&](const kestrel::Branch& br) {
    if (br.has_target && (br.flags & kestrel::BRANCH_CONDITIONAL) && br.target == c.bb->start) tight = true;
  });
  if (tight) out(Characteristic("tight loop"), AbsoluteVirtualAddress(c.bb->start));
}

size_t get_printable_len(uint64_t value, unsigned size) {
  // Other widths give 0, which also keeps the loops below within the 8-byte buffer.
  if (size != 1 && size != 2 && size != 4 && size != 8) return 0;
  uint8_t b[8];
  // Bytes are taken least significant first: 0x44434241 of size 4 gives b = 41 42 43 44, "ABCD",
  // all printable, so the result is 4.
  for (unsigned i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(value >> (8 * i));
  bool all = true;
  for (unsigned i = 0; i < size; ++i) all = all && printable(b[i]);
  if (all) return size;
  bool wide = true;
  // Wide means printable bytes at even positions and zero bytes at odd ones: 0x00420041 of size 4
  // gives b = 41 00 42 00, so 4 / 2 = 2 characters.
  for (unsigned i = 0; i < size; ++i) wide = wide && ((i % 2) ? b[i] == 0 : printable(b[i]));
  return wide ? size / 2 : 0;
}

bool is_mov_imm_to_stack(const kestrel::Instruction& insn) {
  // Operands first: they rule out almost every instruction without the mnemonic's text.
  if (insn.operand_count != 2 || insn.operands[1].kind != kestrel::OperandKind::IMMEDIATE) return false;
  const kestrel::Operand& dst = insn.operands[0];
  if (dst.kind != kestrel::OperandKind::DISPLACEMENT && dst.kind != kestrel::OperandKind::SCALED_INDEX) return false;
  return is_stack_or_frame_register(dst.base) && insn.mnemonic_text().starts_with("mov");
}

void extract_stackstring(const BlockContext& c, FeatureSink out) {
  size_t count = 0;
  for (const kestrel::Instruction& insn : c.insns) {
    // The count adds up over the whole block, not only over consecutive moves, and is checked
    // after each instruction.
    if (is_mov_imm_to_stack(insn)) count += get_printable_len(insn.operands[1].value, insn.operands[1].size);
    // The test is strictly greater; the feature is emitted at most once per block, and the scan
    // stops there.
    if (count > MIN_STACKSTRING_LEN) {
      out(Characteristic("stack string"), AbsoluteVirtualAddress(c.bb->start));
      return;
    }
  }
}

}  // namespace velk::features::extractors::viv
