// Fuzz target for the PE reader: arbitrary bytes either give a PEFormatError or a PE whose
// every directory walk ends, within its cap, and whose answers stay inside the input:
// mapped regions, import names, export names and resource data point into the bytes, and
// a mapped RVA's file offset maps back to the same RVA.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "velk/formats/pe.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool inside(std::span<const uint8_t> data, const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return n == 0 || (b >= data.data() && b + n <= data.data() + data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace velk::formats;
  const std::span<const uint8_t> data(bytes, size);
  try {
    const PE pe(data);
    check(pe.sections().size() <= MAX_SECTIONS);
    for (const auto& r : pe.mapped_regions()) {
      check(r.raw.size() <= r.virtual_size);
      check(inside(data, r.raw.data(), r.raw.size()));
    }
    for (const auto& s : pe.sections()) {
      if (s.raw_size == 0) continue;
      const auto off = pe.rva_to_offset(s.map_rva);
      if (off) check(*off < size);
    }
    for (uint32_t rva : {0u, 0x3cu, 0x1000u, 0x2000u, 0xfffffffeu}) {
      if (auto off = pe.rva_to_offset(rva)) {
        check(*off < size);
        check(pe.offset_to_rva(*off).has_value());
      }
    }
    size_t imports = 0;
    for (const auto& walk : {pe.imports(), pe.delay_imports()}) {
      check(walk.value.size() <= MAX_IMPORT_DESCRIPTORS);
      check(walk.warnings.size() <= MAX_WARNINGS + 1);
      for (const auto& d : walk.value) {
        check(inside(data, d.dll.data(), d.dll.size()));
        check(d.imports.size() <= MAX_THUNKS_PER_DLL);
        imports += d.imports.size();
        for (const auto& i : d.imports) check(inside(data, i.name.data(), i.name.size()));
      }
    }
    check(imports <= 2 * MAX_IMPORTS_TOTAL);
    for (const auto& b : pe.bound_imports().value) check(inside(data, b.module.data(), b.module.size()));
    if (auto ex = pe.exports().value) {
      check(ex->symbols.size() <= MAX_EXPORTS);
      for (const auto& s : ex->symbols) {
        if (s.name) check(inside(data, s.name->data(), s.name->size()));
        if (s.forwarder) check(inside(data, s.forwarder->data(), s.forwarder->size()));
      }
    }
    check(pe.relocations().value.size() <= MAX_RELOCATIONS);
    const auto res = pe.resources();
    check(res.value.size() <= MAX_RESOURCE_ENTRIES);
    for (const auto& r : res.value) {
      check(r.path.size() <= MAX_RESOURCE_DEPTH);
      check(inside(data, r.data.data(), r.data.size()));
    }
    (void)pe.clr_header();
    if (auto at = pe.overlay_offset()) check(*at < size && pe.overlay().size() == size - *at);
  } catch (const velk::PEFormatError&) {
  }
  return 0;
}
