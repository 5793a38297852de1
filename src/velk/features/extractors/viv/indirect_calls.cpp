// Register resolution for indirect calls.
#include "velk/features/extractors/viv/indirect_calls.h"

#include <algorithm>
#include <vector>

#include "kestrel/addr_map.h"

namespace velk::features::extractors::viv {

namespace {

// The addresses from which control reaches `address` without a call: the instruction
// ending just before it (unless it does not fall through) and the sources of code
// references to it that are not calls, dereferences or architecture-specific transfers.
template <typename Fn>
void for_each_predecessor(const kestrel::Workspace& ws, uint64_t address, Fn&& fn) {
  if (const auto loc = ws.location_before(address); loc && loc->is_instruction && !loc->no_fall_through)
    fn(loc->address);
  constexpr uint32_t EXCLUDED = kestrel::BRANCH_PROCEDURE_CALL | kestrel::BRANCH_DEREFERENCE | kestrel::BRANCH_ARCH;
  for (const kestrel::Xref& x : ws.xrefs_to(address, kestrel::XrefType::CODE))
    if (!(x.flags & EXCLUDED)) fn(x.from);
}

}  // namespace

IndirectCallResolution resolve_indirect_call(const kestrel::Workspace& ws, uint64_t address, uint16_t reg) {
  // Breadth first over the predecessors; the buffers are reused from call to call (one
  // search per indirect call of the program).
  thread_local std::vector<uint64_t> work;
  thread_local kestrel::AddrMap<bool> seen;
  work.clear();
  seen.clear();
  size_t next = 0;
  auto push = [&](uint64_t a) {
    if (seen.try_emplace(a).second) work.push_back(a);
  };
  for_each_predecessor(ws, address, push);
  while (next < work.size()) {
    const uint64_t a = work[next++];
    const auto insn = ws.decode(a);
    if (!insn) continue;
    if (insn->operand_count == 0) {
      for_each_predecessor(ws, a, push);
      continue;
    }
    const kestrel::Operand& dst = insn->operands[0];
    const std::string_view mnem = insn->mnemonic_text();
    const bool destructive =
        std::find(DESTRUCTIVE_MNEMONICS.begin(), DESTRUCTIVE_MNEMONICS.end(), mnem) != DESTRUCTIVE_MNEMONICS.end();
    if (dst.kind == kestrel::OperandKind::REGISTER && dst.reg == reg && destructive) {
      IndirectCallResolution r{true, std::nullopt, a};
      if (mnem == "mov" && insn->operand_count >= 2) {
        const kestrel::Operand& src = insn->operands[1];
        if (src.kind == kestrel::OperandKind::IMMEDIATE || src.kind == kestrel::OperandKind::ABSOLUTE ||
            src.kind == kestrel::OperandKind::RIP_RELATIVE)
          r.value = src.value;
      }
      return r;
    }
    for_each_predecessor(ws, a, push);
  }
  return {};
}

}  // namespace velk::features::extractors::viv
