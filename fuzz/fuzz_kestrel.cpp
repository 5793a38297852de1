// Loads arbitrary bytes into kestrel as a PE image, an ELF file and raw i386 and amd64
// code, analyses each workspace that loads, and walks everything analysis produced. Load
// failures are expected (CorruptFile and the other typed errors); a crash, a hang or an
// unbounded allocation is a bug. Invariants checked: every block decodes to exactly its
// instruction count and lies inside mapped memory; the entry block comes first.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "kestrel/loader.h"

namespace {

void check(kestrel::Workspace& ws) {
  ws.analyze();
  for (const auto& f : ws.functions()) {
    auto blocks = ws.blocks(f);
    if (blocks.empty() || blocks.front()->start != f.entry) std::abort();
    for (const auto* b : blocks) {
      if (ws.instructions(*b).size() != b->insn_count) std::abort();
      if (!ws.is_valid_pointer(b->start)) std::abort();
    }
    for (const auto& x : ws.xrefs_to(f.entry)) (void)ws.location_before(x.from);
  }
}

void try_load(std::span<const uint8_t> bytes, kestrel::InputKind kind) {
  try {
    auto ws = kestrel::load(bytes, kind);
    check(*ws);
  } catch (const velk::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  try_load(bytes, kestrel::InputKind::PE);
  try_load(bytes, kestrel::InputKind::ELF);
  if (size <= 1 << 16) {
    try_load(bytes, kestrel::InputKind::SC32);
    try_load(bytes, kestrel::InputKind::SC64);
  }
  return 0;
}
