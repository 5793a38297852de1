// File-scope features of the code-analysis backend.
#include "velk/features/extractors/viv/file.h"

#include <string>

#include "velk/features/extractors/common.h"
#include "velk/features/extractors/helpers.h"
#include "velk/features/extractors/viv/helpers.h"

namespace velk::features::extractors::viv {

void extract_file_embedded_pe(const FileContext& c, FeatureSink out) {
  // Carving starts at offset 1 so the file's own header at offset 0 is not reported; the callback
  // returns the sink's result, which carve_pe can use to stop early.
  carve_pe(c.buf, 1, [&](const CarvedPe& hit) {
    return out(Characteristic("embedded pe"), FileOffsetAddress(hit.offset));
  });
}

void extract_file_export_names(const FileContext& c, FeatureSink out) {
  for (const kestrel::Export& e : c.ws->exports()) {
    if (e.name.empty()) continue;  // exported by ordinal only: no name to match
    // The sink returning false ends this handler.
    if (!out(Export(e.name), AbsoluteVirtualAddress(e.address))) return;
  }
  // Forwarded exports are read from the PE file information only.
  if (c.ws->format() != kestrel::Format::PE) return;
  const uint64_t base = c.ws->file().image_base;
  for (const kestrel::ForwardedExport& fwd : c.ws->file().forwarded_exports) {
    std::string_view text = fwd.forwarder;
    // The forwarder text is cut at its first NUL, if any.
    if (size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
    bool ascii = true;
    for (unsigned char ch : text) ascii = ascii && ch < 0x80;
    // A forwarder with any byte of 0x80 or above is skipped entirely.
    if (!ascii) continue;
    const Address va = AbsoluteVirtualAddress(base + fwd.rva);
    // Each forwarded export yields two features at one address: the reformatted name and
    // "forwarded export".
    if (!out(Export(reformat_forwarded_export_name(text)), va)) return;
    if (!out(Characteristic("forwarded export"), va)) return;
  }
}

void extract_file_import_names(const FileContext& c, FeatureSink out) {
  for (const kestrel::Import& imp : c.ws->imports()) {
    // "module.symbol", split at the first ".".
    const std::string_view text = imp.name;
    // The split is at the first dot, unlike get_imports, which uses the last: "a.b.c" gives module
    // "a" and symbol "b.c" here.
    const size_t dot = text.find('.');
    // Names without a dot are skipped.
    if (dot == std::string_view::npos) continue;
    // An ordinal such as "ord12" becomes "#12" before names are generated.
    const std::string symbol = normalize_ordinal(text.substr(dot + 1));
    const Address slot = AbsoluteVirtualAddress(imp.slot);
    for (std::string_view name : generate_symbols(text.substr(0, dot), symbol, true))
      if (!out(Import(name), slot)) return;
  }
}

void extract_file_section_names(const FileContext& c, FeatureSink out) {
  for (const kestrel::Segment& seg : c.ws->memory().segments())
    if (!out(Section(seg.name), AbsoluteVirtualAddress(seg.start))) return;
}

void extract_file_strings(const FileContext& c, FeatureSink out) { extractors::extract_file_strings(c.buf, out); }

void extract_file_function_names(const FileContext& c, FeatureSink out) {
  for (const kestrel::Function& f : c.ws->functions()) {  // ascending by entry
    // Only recognised library functions yield names here.
    if (!c.ws->is_library_function(f.entry)) continue;
    const std::string name = c.ws->library_name(f.entry);
    const Address va = AbsoluteVirtualAddress(f.entry);
    if (!out(FunctionName(name), va)) return;
    // A leading underscore also yields the bare name: "_memcpy" gives "_memcpy" and then "memcpy".
    if (!name.empty() && name[0] == '_' && !out(FunctionName(std::string_view(name).substr(1)), va)) return;
  }
}

void extract_file_format(const FileContext& c, FeatureSink out) {
  for (const auto& p : extract_format(c.buf))
    if (!out(p.feature, p.address)) return;
}

}  // namespace velk::features::extractors::viv
