// Feeds arbitrary bytes to the signature readers: as a .sig file, as .pat text and as a
// .pat.gz file, and (when the first byte says so) as a COFF object or archive for the
// .pat generator. Malformed input must end in SignatureError (or another velk::Error);
// a crash, a hang or an unbounded allocation is a bug. A tree that loads is matched
// against the input's own bytes as raw code, which walks every leaf and module.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "kestrel/flirt.h"
#include "kestrel/loader.h"

namespace {

void match_self(const kestrel::flirt::SignatureTree& t, std::span<const uint8_t> bytes) {
  if (t.modules().empty() || bytes.empty()) return;
  auto ws = kestrel::load_raw(bytes, kestrel::Arch::I386);
  ws->analyze();
  kestrel::flirt::apply_signatures(t, *ws);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  using kestrel::flirt::SignatureTree;
  try {
    SignatureTree t;
    t.add_sig(bytes);
    match_self(t, bytes.size() > 4096 ? bytes.first(4096) : bytes);
  } catch (const velk::Error&) {
  }
  try {
    SignatureTree t;
    t.add_pat(std::string_view(reinterpret_cast<const char*>(data), size));
    match_self(t, bytes.size() > 4096 ? bytes.first(4096) : bytes);
  } catch (const velk::Error&) {
  }
  try {
    SignatureTree t;
    t.add_pat_gz(bytes);
  } catch (const velk::Error&) {
  }
  try {
    auto lines = kestrel::flirt::pat_from_file(bytes);
    (void)kestrel::flirt::finish_pat(std::move(lines));
  } catch (const velk::Error&) {
  }
  return 0;
}
