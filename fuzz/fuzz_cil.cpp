// Fuzz target for the CIL decoder: arbitrary bytes are the code of a method body. Checks
// that the decoder never reads past the code and never throws, that the instructions it
// keeps follow each other from offset 0 without gap, that it stops early only with a
// reason and otherwise ends exactly at the end of the code, that every opcode it keeps is
// a defined one with the operand kind of its table entry, that a switch's targets lie in
// the body's target list, and that every instruction can be printed.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "velk/formats/cil.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  namespace cil = velk::formats::cil;
  const std::span<const uint8_t> code(bytes, size);
  const cil::DecodedBody body = cil::decode(code);
  uint64_t next = 0;
  size_t targets = 0;
  for (const cil::Instruction& insn : body.instructions) {
    check(insn.offset == next);
    const auto info = cil::opcode_info(insn.opcode);
    check(info.has_value() && info->operand == insn.operand);
    next = body.end_of(insn);
    check(next > insn.offset && next <= size);
    if (insn.operand == cil::OperandKind::INLINE_SWITCH) {
      check(body.targets(insn).size() == insn.value >> 32);
      targets += body.targets(insn).size();
    }
    (void)cil::format_instruction(body, insn);
  }
  check(targets == body.switch_targets.size());
  check(body.error.empty() ? next == size : next < size);
  return 0;
}
