// Function-scope features of the code-analysis backend.
#include "velk/features/extractors/viv/function.h"

#include <Zydis/Zydis.h>

namespace velk::features::extractors::viv {

void extract_function_symtab_names(const FunctionContext& c, FeatureSink out) {
  // Only ELF workspaces have a symbol table to read.
  if (!c.is_elf) return;
  // The cache reads the symbol table on first use and keeps the result; null means there is none
  // or it could not be read.
  const ElfSymbols* symtab = c.cache->symtab();
  if (!symtab) return;
  // Only names recorded at the function's entry address are emitted, in stored order.
  if (const auto* names = symtab->at(c.f->entry)) {
    const Address va = AbsoluteVirtualAddress(c.f->entry);
    for (const std::string& name : *names)
      if (!out(FunctionName(name), va)) return;
  }
}

void extract_function_calls_to(const FunctionContext& c, FeatureSink out) {
  // The feature is built once and reused for every call.
  static const Feature CALLS_TO = Characteristic("calls to");
  // One feature per code cross-reference into the entry, at the calling instruction's address.
  for (const kestrel::Xref& x : c.ws->xrefs_to(c.f->entry, kestrel::XrefType::CODE))
    if (!out(CALLS_TO, AbsoluteVirtualAddress(x.from))) return;
}

std::vector<Edge> function_flow_edges(const kestrel::Workspace& ws, const kestrel::Function& f,
                                      std::span<const BlockLastInsn> known) {
  constexpr uint32_t FLOW_FLAGS =
      kestrel::BRANCH_CONDITIONAL | kestrel::BRANCH_FALL_THROUGH | kestrel::BRANCH_JUMP_TABLE;
  std::vector<Edge> edges;
  // known is walked in step with the blocks, so it must be in the same block order; an entry is
  // consumed when its block start matches, even if its address then differs.
  size_t next_known = 0;
  for (const kestrel::BasicBlock* bb : ws.blocks(f)) {
    const auto at = last_instruction_address(ws, *bb);
    if (!at) continue;
    // Decoding is a function of the address: an instruction decoded at the same place
    // during the walk is the one wanted.
    std::optional<kestrel::Instruction> last;
    if (next_known < known.size() && known[next_known].first == bb->start) {
      if (known[next_known].second.address == *at) last = known[next_known].second;
      ++next_known;
    }
    // Without a matching recorded instruction, the last instruction is decoded from the workspace.
    if (!last) last = ws.decode(*at);
    if (!last) continue;
    // For a jmp every branch with a known target counts, whatever its flags.
    const bool is_jmp = last->mnemonic == ZYDIS_MNEMONIC_JMP;
    for_each_branch(ws, *last, [&](const kestrel::Branch& br) {
      if (!br.has_target) return;
      // Each edge runs from the block's start to the branch target.
      if (is_jmp || (br.flags & FLOW_FLAGS)) edges.emplace_back(bb->start, br.target);
    });
  }
  return edges;
}

void extract_function_loop(const FunctionContext& c, FeatureSink out) {
  const std::vector<Edge> edges = function_flow_edges(*c.ws, *c.f, c.last_insns);
  // With no edges there can be no loop, so has_loop is not called.
  if (!edges.empty() && has_loop(edges)) out(Characteristic("loop"), AbsoluteVirtualAddress(c.f->entry));
}

}  // namespace velk::features::extractors::viv
