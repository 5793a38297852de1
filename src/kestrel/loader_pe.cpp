// PE images: headers and sections mapped at the image base as the Windows loader does
// (raw data start rounded down to 512 bytes, raw size cut to the virtual size, the rest
// of each section zero-filled, section sizes rounded up to the section alignment),
// imports (normal and delay-load), exports with forwarders, TLS callbacks, the entry
// point and, for amd64, the function table of the exception directory.
//
// Headers are read from the file through the bounded reader; directories are read from
// the mapped memory (which is bounded by construction), so a directory pointing outside
// the image simply reads nothing.
#include <algorithm>
#include <cctype>

#include "kestrel/loader.h"
#include "kestrel/unwind.h"
#include "velk/util/reader.h"

namespace kestrel {

namespace {

// Sections of one image: the format allows 96.
constexpr size_t MAX_PE_SECTIONS = 96;
// Import descriptors, and thunks of one descriptor.
constexpr size_t MAX_IMPORT_DESCRIPTORS = 4096;
constexpr size_t MAX_THUNKS_PER_MODULE = 1u << 14;
// TLS callbacks: a handful in practice.
constexpr size_t MAX_TLS_CALLBACKS = 256;
// Entries of the exception directory (one per non-leaf function).
constexpr size_t MAX_RUNTIME_FUNCTIONS = 1u << 20;
// Names read from the image.
constexpr size_t MAX_NAME = 512;

using Reader = velk::util::BasicReader<CorruptFile>;

std::string read_cstring(const Memory& mem, Addr a) {
  std::string s;
  for (size_t i = 0; i < MAX_NAME; ++i) {
    auto c = mem.read_u8(a + i);
    if (!c || *c == 0) break;
    s.push_back(static_cast<char>(*c));
  }
  return s;
}

std::string module_base_name(std::string dll) {
  std::transform(dll.begin(), dll.end(), dll.begin(), [](unsigned char c) { return std::tolower(c); });
  auto dot = dll.rfind('.');
  if (dot != std::string::npos) dll.resize(dot);
  return dll;
}

uint64_t align_up(uint64_t v, uint64_t a) {
  if (a == 0) return v;
  uint64_t r = v + a - 1;
  if (r < v) return v;
  return r / a * a;
}

}  // namespace

std::unique_ptr<Workspace> load_pe(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  if (bytes.size() < 0x40 || r.u16_at(0) != 0x5A4D) throw CorruptFile("not a PE file: no MZ header");
  uint32_t pe = r.u32_at(0x3C);
  if (!r.contains(pe, 24) || r.u32_at(pe) != 0x4550) throw CorruptFile("not a PE file: no PE signature");
  uint16_t machine = r.u16_at(pe + 4);
  uint16_t nsections = r.u16_at(pe + 6);
  uint32_t symtab_ptr = r.u32_at(pe + 12);
  uint32_t nsymbols = r.u32_at(pe + 16);
  uint16_t opt_size = r.u16_at(pe + 20);
  size_t opt = pe + 24;
  Arch arch;
  if (machine == 0x14C) arch = Arch::I386;
  else if (machine == 0x8664) arch = Arch::AMD64;
  else throw velk::UnsupportedArchError("unsupported PE machine type");
  uint16_t magic = r.u16_at(opt);
  bool pe64 = magic == 0x20B;
  if (magic != 0x10B && magic != 0x20B) throw CorruptFile("bad optional header magic");
  uint32_t entry_rva = r.u32_at(opt + 16);
  uint64_t base = pe64 ? r.u64_at(opt + 24) : r.u32_at(opt + 28);
  uint32_t sect_align = r.u32_at(opt + 32);
  uint32_t file_align = r.u32_at(opt + 36);
  uint32_t headers_size = r.u32_at(opt + 60);
  size_t dd = opt + (pe64 ? 112 : 96);
  uint32_t ndirs = r.u32_at(opt + (pe64 ? 108 : 92));
  ndirs = std::min<uint32_t>(ndirs, 16);
  auto dir = [&](unsigned i) -> std::pair<uint32_t, uint32_t> {
    if (i >= ndirs || !r.contains(dd + 8 * i, 8) || dd + 8 * i + 8 > opt + opt_size) return {0, 0};
    return {r.u32_at(dd + 8 * i), r.u32_at(dd + 8 * i + 4)};
  };
  if (nsections > MAX_PE_SECTIONS) throw CorruptFile("too many sections");
  if (sect_align == 0) sect_align = 0x1000;

  auto ws = std::make_unique<Workspace>(Format::PE, arch);
  Memory& mem = ws->memory();
  ws->file().image_base = base;
  ws->file().bits = pe64 ? 64 : 32;

  // Headers.
  {
    MemoryMap h;
    h.start = base;
    uint64_t hs = std::min<uint64_t>(std::max<uint32_t>(headers_size, 0x200), bytes.size());
    h.size = align_up(hs, std::min<uint32_t>(sect_align, 0x1000));
    h.perms = PERM_READ;
    h.name = "header";
    h.bytes.assign(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(hs));
    mem.add_map(std::move(h));
  }
  // COFF string table for long section names ("/4").
  size_t strtab = 0;
  if (symtab_ptr && nsymbols < (1u << 24)) {
    auto off = velk::util::checked_add<uint64_t>(symtab_ptr, uint64_t{nsymbols} * 18);
    if (off && *off + 4 <= bytes.size()) strtab = static_cast<size_t>(*off);
  }
  size_t sh = opt + opt_size;
  for (unsigned i = 0; i < nsections; ++i) {
    size_t s = sh + 40 * i;
    if (!r.contains(s, 40)) throw CorruptFile("section table outside the file");
    std::string name(r.cstring_at(s, 8));
    if (!name.empty() && name[0] == '/' && strtab) {
      size_t off = static_cast<size_t>(std::strtoul(name.c_str() + 1, nullptr, 10));
      if (r.contains(strtab + off, 1)) name = std::string(r.cstring_at(strtab + off, MAX_NAME));
    }
    uint32_t vsize = r.u32_at(s + 8), va = r.u32_at(s + 12);
    uint32_t raw_size = r.u32_at(s + 16), raw_ptr = r.u32_at(s + 20);
    uint32_t chars = r.u32_at(s + 36);
    if (vsize == 0) vsize = raw_size;
    if (file_align >= 0x200) raw_ptr &= ~0x1FFu;
    MemoryMap m;
    m.start = base + va;
    m.size = align_up(vsize, sect_align);
    if (m.size == 0) continue;
    m.perms = ((chars & 0x40000000) ? PERM_READ : 0) | ((chars & 0x80000000) ? PERM_WRITE : 0) |
              ((chars & (0x20000000 | 0x20)) ? PERM_EXEC : 0);
    if (!m.perms) m.perms = PERM_READ;
    m.name = name;
    uint64_t take = std::min<uint64_t>(raw_size, vsize);
    if (raw_ptr < bytes.size()) {
      take = std::min<uint64_t>(take, bytes.size() - raw_ptr);
      m.bytes.assign(bytes.begin() + raw_ptr, bytes.begin() + static_cast<ptrdiff_t>(raw_ptr + take));
    }
    uint64_t seg_size = m.size;
    if (mem.add_map(std::move(m))) mem.add_segment(Segment{base + va, seg_size, name});
  }
  const unsigned ps = ws->pointer_size();

  // Imports.
  auto add_imports = [&](uint32_t names_rva, uint32_t slots_rva, const std::string& module, bool delay) {
    if (!names_rva) names_rva = slots_rva;
    for (size_t j = 0; j < MAX_THUNKS_PER_MODULE; ++j) {
      auto v = mem.read_pointer(base + names_rva + j * ps, ps);
      if (!v || *v == 0) break;
      Import imp;
      imp.slot = base + slots_rva + j * ps;
      imp.module = module;
      imp.delay_load = delay;
      uint64_t ord_flag = ps == 8 ? (1ull << 63) : (1ull << 31);
      if (*v & ord_flag) imp.symbol = "ord" + std::to_string(*v & 0xFFFF);
      else imp.symbol = read_cstring(mem, base + (*v & 0x7FFFFFFF) + 2);
      if (imp.symbol.empty()) continue;
      ws->add_import(std::move(imp));
    }
  };
  if (auto [rva, size] = dir(1); rva) {
    for (size_t i = 0; i < MAX_IMPORT_DESCRIPTORS; ++i) {
      Addr d = base + rva + 20 * i;
      auto oft = mem.read_u32(d), name = mem.read_u32(d + 12), ft = mem.read_u32(d + 16);
      if (!oft || !name || !ft) break;
      if (*oft == 0 && *name == 0 && *ft == 0) break;
      add_imports(*oft, *ft, module_base_name(read_cstring(mem, base + *name)), false);
    }
  }
  if (auto [rva, size] = dir(13); rva) {
    for (size_t i = 0; i < MAX_IMPORT_DESCRIPTORS; ++i) {
      Addr d = base + rva + 32 * i;
      auto attrs = mem.read_u32(d), name = mem.read_u32(d + 4), iat = mem.read_u32(d + 12),int_ = mem.read_u32(d + 16);
      if (!attrs || !name || !iat || !int_ || *name == 0) break;
      // Old descriptors hold addresses instead of relative addresses.
      uint32_t adj = (*attrs & 1) ? 0 : static_cast<uint32_t>(base);
      add_imports(*int_ - adj, *iat - adj, module_base_name(read_cstring(mem, base + *name - adj)), true);
    }
  }
  // Exports.
  if (auto [rva, size] = dir(0); rva) {
    Addr d = base + rva;
    auto nfuncs = mem.read_u32(d + 20), nnames = mem.read_u32(d + 24);
    auto funcs = mem.read_u32(d + 28), names = mem.read_u32(d + 32), ords = mem.read_u32(d + 36);
    auto ord_base = mem.read_u32(d + 16);
    if (nfuncs && nnames && funcs && names && ords && ord_base) {
      uint32_t nf = std::min<uint32_t>(*nfuncs, MAX_EXPORTS), nn = std::min<uint32_t>(*nnames, MAX_EXPORTS);
      std::vector<std::string> fname(nf);
      for (uint32_t i = 0; i < nn; ++i) {
        auto nrva = mem.read_u32(base + *names + 4 * i);
        auto o = mem.read_u32(base + *ords + 2 * i);
        if (!nrva || !o) break;
        uint16_t ord = static_cast<uint16_t>(*o);
        if (ord < nf) fname[ord] = read_cstring(mem, base + *nrva);
      }
      for (uint32_t i = 0; i < nf; ++i) {
        auto frva = mem.read_u32(base + *funcs + 4 * i);
        if (!frva || *frva == 0) continue;
        if (*frva >= rva && *frva < rva + size) {
          ws->file().forwarded_exports.push_back(
              ForwardedExport{*frva, read_cstring(mem, base + *frva), fname[i]});
          continue;
        }
        Addr a = base + *frva;
        ws->add_export(Export{a, fname[i], *ord_base + i});
        if (mem.is_executable(a)) ws->add_function_hint(a, Hint::EXPORT);
      }
    }
  }
  // TLS callbacks.
  if (auto [rva, size] = dir(9); rva) {
    auto cbs = mem.read_pointer(base + rva + (pe64 ? 24 : 12), ps);
    if (cbs && *cbs) {
      for (size_t i = 0; i < MAX_TLS_CALLBACKS; ++i) {
        auto cb = mem.read_pointer(*cbs + i * ps, ps);
        if (!cb || *cb == 0) break;
        ws->add_function_hint(*cb, Hint::TLS_CALLBACK);
      }
    }
  }
  // Function table of the exception directory (amd64): every non-leaf function, except
  // entries whose unwind data chains to another entry (a fragment of a function).
  if (auto [rva, size] = dir(3); rva && pe64) {
    size_t n = std::min<size_t>(size / 12, MAX_RUNTIME_FUNCTIONS);
    for (size_t i = 0; i < n; ++i) {
      auto begin = mem.read_u32(base + rva + 12 * i), unwind = mem.read_u32(base + rva + 12 * i + 8);
      auto end = mem.read_u32(base + rva + 12 * i + 4);
      if (!begin || !unwind || !end || *begin == 0) break;
      ws->add_function_range(base + *begin, base + *end);
      auto flags = mem.read_u8(base + (*unwind & ~1u));
      if (flags && ((*flags >> 3) & 0x4)) continue;  // chained unwind info
      ws->add_function_hint(base + *begin, Hint::UNWIND);
    }
  }
  // DWARF unwind tables of gcc-built images.
  for (const Segment& s : mem.segments())
    if (s.name == ".eh_frame") add_eh_frame_functions(*ws, s.start, s.size);

  ws->file().entry_point = entry_rva ? base + entry_rva : 0;
  if (entry_rva) ws->add_function_hint(base + entry_rva, Hint::ENTRY);
  return ws;
}

}  // namespace kestrel
