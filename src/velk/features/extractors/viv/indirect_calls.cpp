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
//
// With `defs`, whether an instruction that ends a block falls through is kept in its
// entry (it defines no register): only the first question decodes it.
template <typename Fn>
void for_each_predecessor(const kestrel::Workspace& ws, uint64_t address, RegisterDefinitions* defs, Fn&& fn) {
  using W = kestrel::Workspace;
  if (!defs) {
    if (const auto loc = ws.location_before(address); loc && loc->is_instruction && !loc->no_fall_through)
      fn(loc->address);
  } else {
    // The instruction ending just before the address, as location_before finds it.
    for (unsigned k = 1; k <= 15 && k <= address; ++k) {
      const uint8_t c = ws.code_byte(address - k);
      if ((c & (W::CODE_INTERIOR | W::CODE_DATA)) || (c & W::CODE_LENGTH) != k) continue;
      const uint64_t p = address - k;
      if (!(c & W::CODE_END)) {
        fn(p);
      } else {
        uint8_t* e = defs->entry(p);
        if (e && *e != RegisterDefinitions::FALLS && *e != RegisterDefinitions::STOPS) {
          const auto loc = ws.location_at(p);
          *e = !loc ? RegisterDefinitions::INVALID
                    : loc->no_fall_through ? RegisterDefinitions::STOPS : RegisterDefinitions::FALLS;
        }
        const bool falls = e ? *e == RegisterDefinitions::FALLS : [&] {
          const auto loc = ws.location_at(p);
          return loc && !loc->no_fall_through;
        }();
        if (falls) fn(p);
      }
      break;
    }
  }
  // Jumps and jump tables lead only to block starts; calls and slots do not count.
  if (!(ws.code_byte(address) & kestrel::Workspace::CODE_LEADER)) return;
  constexpr uint32_t EXCLUDED = kestrel::BRANCH_PROCEDURE_CALL | kestrel::BRANCH_DEREFERENCE | kestrel::BRANCH_ARCH;
  for (const kestrel::Xref& x : ws.xrefs_to(address, kestrel::XrefType::CODE))
    if (!(x.flags & EXCLUDED)) fn(x.from);
}

}  // namespace

RegisterDefinitions::RegisterDefinitions(const kestrel::Workspace& ws) {
  for (const kestrel::MemoryMap& m : ws.memory().maps())
    if (m.executable() && !m.bytes.empty()) maps_.push_back(Map{m.start, m.bytes.size(), {}});
  std::sort(maps_.begin(), maps_.end(), [](const Map& x, const Map& y) { return x.start < y.start; });
}

uint8_t* RegisterDefinitions::entry(uint64_t a) {
  if (last_ >= maps_.size() || a < maps_[last_].start || a - maps_[last_].start >= maps_[last_].size) {
    auto it = std::upper_bound(maps_.begin(), maps_.end(), a, [](uint64_t v, const Map& m) { return v < m.start; });
    if (it == maps_.begin()) return nullptr;
    --it;
    if (a - it->start >= it->size) return nullptr;
    last_ = static_cast<size_t>(it - maps_.begin());
  }
  Map& m = maps_[last_];
  if (m.bytes.empty()) m.bytes.assign(static_cast<size_t>(m.size), UNKNOWN);
  return &m.bytes[a - m.start];
}

namespace {

// The register the instruction defines for the search (first operand a register, a
// destructive mnemonic), as an entry of RegisterDefinitions.
uint8_t definition_of(const kestrel::Instruction& insn) {
  if (insn.operand_count == 0) return RegisterDefinitions::NONE;
  const kestrel::Operand& dst = insn.operands[0];
  if (dst.kind != kestrel::OperandKind::REGISTER) return RegisterDefinitions::NONE;
  const std::string_view mnem = insn.mnemonic_text();
  if (std::find(DESTRUCTIVE_MNEMONICS.begin(), DESTRUCTIVE_MNEMONICS.end(), mnem) == DESTRUCTIVE_MNEMONICS.end())
    return RegisterDefinitions::NONE;
  if (dst.reg == RegisterDefinitions::UNKNOWN || dst.reg >= RegisterDefinitions::FIRST_MARK)
    return RegisterDefinitions::OTHER;
  return static_cast<uint8_t>(dst.reg);
}

IndirectCallResolution definition(const kestrel::Instruction& insn) {
  IndirectCallResolution r{true, std::nullopt, insn.address};
  if (insn.mnemonic_text() == "mov" && insn.operand_count >= 2) {
    const kestrel::Operand& src = insn.operands[1];
    if (src.kind == kestrel::OperandKind::IMMEDIATE || src.kind == kestrel::OperandKind::ABSOLUTE ||
        src.kind == kestrel::OperandKind::RIP_RELATIVE)
      r.value = src.value;
  }
  return r;
}

}  // namespace

IndirectCallResolution resolve_indirect_call(const kestrel::Workspace& ws, uint64_t address, uint16_t reg,
                                             RegisterDefinitions* defs) {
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
  for_each_predecessor(ws, address, defs, push);
  while (next < work.size()) {
    const uint64_t a = work[next++];
    uint8_t* known = defs ? defs->entry(a) : nullptr;
    if (known && *known == RegisterDefinitions::INVALID) continue;
    if (known && *known != RegisterDefinitions::UNKNOWN && *known != RegisterDefinitions::OTHER && *known != reg) {
      for_each_predecessor(ws, a, defs, push);
      continue;
    }
    const auto insn = ws.decode(a);
    if (!insn) {
      if (known) *known = RegisterDefinitions::INVALID;
      continue;
    }
    const uint8_t def = definition_of(*insn);
    if (known) *known = def;
    if (def != RegisterDefinitions::NONE && insn->operands[0].reg == reg) return definition(*insn);
    for_each_predecessor(ws, a, defs, push);
  }
  return {};
}

}  // namespace velk::features::extractors::viv
