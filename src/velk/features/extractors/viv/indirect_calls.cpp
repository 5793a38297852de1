// Register resolution for indirect calls.
#include "velk/features/extractors/viv/indirect_calls.h"

#include <cstdlib>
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
  if (const auto p = ws.instruction_before(address)) {
    if (!(ws.code_byte(*p) & kestrel::Workspace::CODE_END)) {
      fn(*p);  // only an instruction that ends a block can stop the flow
    } else {
      uint8_t* e = defs ? defs->entry(*p) : nullptr;
      const uint8_t known = e ? RegisterDefinitions::load(e) : RegisterDefinitions::UNKNOWN;
      if (known != RegisterDefinitions::FALLS && known != RegisterDefinitions::STOPS) {
        const auto loc = ws.location_at(*p);
        const uint8_t mark = !loc                    ? RegisterDefinitions::INVALID
                             : loc->no_fall_through ? RegisterDefinitions::STOPS
                                                    : RegisterDefinitions::FALLS;
        if (e) RegisterDefinitions::store(e, mark);
        if (mark == RegisterDefinitions::FALLS) fn(*p);
      } else if (known == RegisterDefinitions::FALLS) {
        fn(*p);
      }
    }
  }
  // Jumps and jump tables lead only to block starts; calls and slots do not count.
  if (!(ws.code_byte(address) & kestrel::Workspace::CODE_LEADER)) return;
  constexpr uint32_t EXCLUDED = kestrel::BRANCH_PROCEDURE_CALL | kestrel::BRANCH_DEREFERENCE | kestrel::BRANCH_ARCH;
  for (const kestrel::Xref& x : ws.xrefs_to(address, kestrel::XrefType::CODE))
    if (!(x.flags & EXCLUDED)) fn(x.from);
}

}  // namespace

RegisterDefinitions::RegisterDefinitions(const kestrel::Workspace& ws)
    : ws_(&ws), maps_(ws.memory().maps().size()) {
  static_assert(UNKNOWN == 0, "entries start zeroed");
  const auto& maps = ws.memory().maps();
  for (size_t i = 0; i < maps.size(); ++i) {
    if (!maps[i].executable() || maps[i].bytes.empty()) continue;
    auto* bytes = static_cast<uint8_t*>(std::calloc(maps[i].bytes.size(), 1));
    if (!bytes) throw std::bad_alloc();
    maps_[i] = {bytes, maps[i].bytes.size()};
  }
}

RegisterDefinitions::~RegisterDefinitions() {
  for (Span& s : maps_) std::free(s.bytes);
}

uint8_t* RegisterDefinitions::entry(uint64_t a) {
  const kestrel::MemoryMap* m = ws_->map_at(a);
  if (!m) return nullptr;
  const Span& span = maps_[static_cast<size_t>(m - ws_->memory().maps().data())];
  if (!span.bytes || a - m->start >= span.size) return nullptr;
  return span.bytes + (a - m->start);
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
    uint8_t* entry = defs ? defs->entry(a) : nullptr;
    const uint8_t known = entry ? RegisterDefinitions::load(entry) : RegisterDefinitions::UNKNOWN;
    if (known == RegisterDefinitions::INVALID) continue;
    if (known != RegisterDefinitions::UNKNOWN && known != RegisterDefinitions::OTHER && known != reg) {
      for_each_predecessor(ws, a, defs, push);
      continue;
    }
    const auto insn = ws.decode(a);
    if (!insn) {
      if (entry) RegisterDefinitions::store(entry, RegisterDefinitions::INVALID);
      continue;
    }
    const uint8_t def = definition_of(*insn);
    if (entry) RegisterDefinitions::store(entry, def);
    if (def != RegisterDefinitions::NONE && insn->operands[0].reg == reg) return definition(*insn);
    for_each_predecessor(ws, a, defs, push);
  }
  return {};
}

}  // namespace velk::features::extractors::viv
