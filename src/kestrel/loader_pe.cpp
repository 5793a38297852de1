// PE images, read through velk's PE reader (velk/formats/pe.h): the headers and sections
// mapped at the image base as the Windows loader maps them (the reader's mapped regions:
// raw data start rounded down to 512 bytes, raw size cut to the virtual size, the rest of
// each section zero-filled, sizes rounded up to the section alignment), imports (normal
// and delay-load), exports with forwarders, TLS callbacks, the entry point and, for amd64,
// the function table of the exception directory. A file the reader refuses, or whose
// section table is cut short, is a CorruptFile.
#include <algorithm>
#include <cctype>
#include <optional>

#include "kestrel/loader.h"
#include "kestrel/unwind.h"
#include "velk/formats/pe.h"

namespace kestrel {

namespace {

std::string module_base_name(std::string_view dll) {
  std::string s(dll);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  auto dot = s.rfind('.');
  if (dot != std::string::npos) s.resize(dot);
  return s;
}

void add_imports(Workspace& ws, const std::vector<velk::formats::ImportDescriptor>& descriptors) {
  for (const auto& desc : descriptors) {
    std::string module = module_base_name(desc.dll);
    for (const auto& e : desc.imports) {
      Import imp;
      imp.slot = e.address;
      imp.module = module;
      imp.delay_load = desc.delay_load;
      imp.symbol = e.by_ordinal ? "ord" + std::to_string(e.ordinal) : std::string(e.name);
      if (imp.symbol.empty()) continue;
      ws.add_import(std::move(imp));
    }
  }
}

}  // namespace

std::unique_ptr<Workspace> load_pe(std::span<const uint8_t> input, std::shared_ptr<const void> owner) {
  const LoadInput in(input, std::move(owner));
  const std::span<const uint8_t> bytes = in.bytes;
  std::optional<velk::formats::PE> parsed;
  try {
    parsed.emplace(bytes);
  } catch (const velk::PEFormatError& e) {
    throw CorruptFile(std::string("not a PE file: ") + e.what());
  }
  const velk::formats::PE& pe = *parsed;
  const auto& fh = pe.file_header();
  Arch arch;
  if (fh.machine == velk::formats::IMAGE_FILE_MACHINE_I386) arch = Arch::I386;
  else if (fh.machine == velk::formats::IMAGE_FILE_MACHINE_AMD64) arch = Arch::AMD64;
  else throw velk::UnsupportedArchError("unsupported PE machine type");

  auto ws = std::make_unique<Workspace>(Format::PE, arch);
  Memory& mem = ws->memory();
  const Addr base = pe.image_base();
  ws->file().image_base = base;
  ws->file().bits = pe.is_pe32_plus() ? 64 : 32;

  // Regions are the headers, then the sections with a mapping in table order; an earlier
  // one wins an overlap. They are added at once, so that thousands of sections in any
  // order cost O(n log n).
  const auto& sections = pe.sections();
  const auto regions = pe.mapped_regions();
  std::vector<MemoryMap> maps;
  std::vector<std::optional<Segment>> section_names;
  maps.reserve(regions.size());
  section_names.reserve(regions.size());
  size_t si = 0;
  for (const auto& r : regions) {
    std::string name = "header";
    std::span<const uint8_t> raw = r.raw;
    if (!r.is_headers) {
      while (si < sections.size() && sections[si].map_size == 0) ++si;
      if (si < sections.size()) {
        // File bytes past the virtual size (file-alignment padding) are not loaded.
        const auto& s = sections[si++];
        const uint64_t vsize = s.virtual_size ? s.virtual_size : s.size_of_raw_data;
        const uint64_t limit = uint64_t(s.virtual_address - s.map_rva) + vsize;
        raw = raw.first(static_cast<size_t>(std::min<uint64_t>(raw.size(), limit)));
        name = std::string(pe.section_name(s));
      } else {
        name = std::string(r.name);
      }
    }
    MemoryMap m;
    m.start = base + r.rva;
    m.size = r.virtual_size;
    m.perms = (r.readable() ? PERM_READ : 0) | (r.writable() ? PERM_WRITE : 0) |
              ((r.executable() || (r.characteristics & velk::formats::IMAGE_SCN_CNT_CODE)) ? PERM_EXEC : 0);
    if (!m.perms) m.perms = PERM_READ;
    m.name = name;
    m.bytes = in.map_bytes(raw);
    maps.push_back(std::move(m));
    // A section names its range once its map is kept; the headers are no section.
    section_names.push_back(r.is_headers ? std::nullopt : std::optional<Segment>(Segment{base + r.rva, r.virtual_size, std::move(name)}));
  }
  const std::vector<bool> kept = mem.add_maps(std::move(maps));
  std::vector<Segment> segments;
  for (size_t i = 0; i < section_names.size(); ++i)
    if (kept[i] && section_names[i]) segments.push_back(std::move(*section_names[i]));
  mem.add_segments(std::move(segments));

  add_imports(*ws, pe.imports().value);
  add_imports(*ws, pe.delay_imports().value);

  if (auto exports = pe.exports().value) {
    for (const auto& s : exports->symbols) {
      std::string name(s.name.value_or(std::string_view{}));
      if (s.forwarder) {
        ws->file().forwarded_exports.push_back(ForwardedExport{s.address, std::string(*s.forwarder), name});
        continue;
      }
      Addr a = base + s.address;
      ws->add_export(Export{a, std::move(name), s.ordinal});
      if (mem.is_executable(a)) ws->add_function_hint(a, Hint::EXPORT);
    }
  }

  for (uint64_t cb : pe.tls_callbacks().value) ws->add_function_hint(cb, Hint::TLS_CALLBACK);

  // Function table of the exception directory (amd64): every non-leaf function, except
  // entries whose unwind data chains to another entry (a fragment of a function).
  for (const auto& rf : pe.runtime_functions().value) {
    if (rf.begin == 0) break;
    ws->add_function_range(base + rf.begin, base + rf.end);
    auto flags = mem.read_u8(base + (rf.unwind_info & ~1u));
    if (flags && ((*flags >> 3) & 0x4)) continue;  // UNW_FLAG_CHAININFO
    ws->add_function_hint(base + rf.begin, Hint::UNWIND);
  }
  // DWARF unwind tables of gcc-built images.
  for (const Segment& s : mem.segments()) {
    if (s.name == ".eh_frame") {
      add_eh_frame_functions(*ws, s.start, s.size);
      break;  // one table per image
    }
  }

  const uint32_t entry_rva = pe.optional_header().address_of_entry_point;
  ws->file().entry_point = entry_rva ? base + entry_rva : 0;
  if (entry_rva) ws->add_function_hint(base + entry_rva, Hint::ENTRY);
  return ws;
}

}  // namespace kestrel
