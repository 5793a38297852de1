// ELF executables and shared objects (i386, amd64, little-endian): load segments mapped at
// their addresses, sections kept for names and for callers that read the file's tables,
// symbols (.symtab and .dynsym), imports from the GOT/PLT relocations (JUMP_SLOT,
// GLOB_DAT) with their slots, exports (defined dynamic symbols), relative relocations
// applied so that pointers in data are visible, and the trusted function starts: entry
// point, function symbols, init/fini arrays, .init/.fini and the .eh_frame table.
#include <algorithm>
#include <cstring>

#include "kestrel/loader.h"
#include "kestrel/unwind.h"
#include "velk/util/reader.h"

namespace kestrel {

namespace {

// Program and section headers: linkers write a dozen and a few dozen.
constexpr size_t MAX_PROGRAM_HEADERS = 256;
constexpr size_t MAX_SECTION_HEADERS = 4096;
// Relocations applied or read from one file (a large library has a few hundred thousand).
constexpr size_t MAX_RELOCATIONS = 1u << 22;
// Pointers of one init/fini array.
constexpr size_t MAX_INIT_ENTRIES = 1u << 16;
// Symbol name length.
constexpr size_t MAX_SYMBOL_NAME = 4096;

using Reader = velk::util::BasicReader<CorruptFile>;

struct Shdr {
  uint32_t name, type, link, info;
  uint64_t flags, addr, offset, size, entsize;
};

}  // namespace

std::unique_ptr<Workspace> load_elf(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  if (bytes.size() < 52 || r.u32_at(0) != 0x464C457F) throw CorruptFile("not an ELF file");
  uint8_t cls = r.u8_at(4), data = r.u8_at(5);
  if (cls != 1 && cls != 2) throw CorruptFile("bad ELF class");
  if (data != 1) throw velk::UnsupportedArchError("big-endian ELF is not supported");
  bool is64 = cls == 2;
  uint16_t type = r.u16_at(16), machine = r.u16_at(18);
  Arch arch;
  if (machine == 3) arch = Arch::I386;
  else if (machine == 62) arch = Arch::AMD64;
  else throw velk::UnsupportedArchError("unsupported ELF machine");
  uint64_t entry = is64 ? r.u64_at(24) : r.u32_at(24);
  uint64_t phoff = is64 ? r.u64_at(32) : r.u32_at(28);
  uint64_t shoff = is64 ? r.u64_at(40) : r.u32_at(32);
  uint16_t phentsize = r.u16_at(is64 ? 54 : 42), phnum = r.u16_at(is64 ? 56 : 44);
  uint16_t shentsize = r.u16_at(is64 ? 58 : 46), shnum = r.u16_at(is64 ? 60 : 48);
  uint16_t shstrndx = r.u16_at(is64 ? 62 : 50);
  if (phnum > MAX_PROGRAM_HEADERS) throw CorruptFile("too many program headers");
  if (shnum > MAX_SECTION_HEADERS) shnum = 0;  // unusable section table: go on without it

  auto ws = std::make_unique<Workspace>(Format::ELF, arch);
  Memory& mem = ws->memory();
  ws->file().bits = is64 ? 64 : 32;
  const unsigned ps = ws->pointer_size();

  // Load segments.
  Addr lowest = ~0ull;
  for (unsigned i = 0; i < phnum; ++i) {
    uint64_t off = phoff + uint64_t{i} * phentsize;
    if (!r.contains(off, is64 ? 56 : 32)) throw CorruptFile("program header outside the file");
    uint32_t ptype = r.u32_at(off);
    if (ptype != 1) continue;  // PT_LOAD
    uint32_t flags = r.u32_at(off + (is64 ? 4 : 24));
    uint64_t foff = is64 ? r.u64_at(off + 8) : r.u32_at(off + 4);
    uint64_t vaddr = is64 ? r.u64_at(off + 16) : r.u32_at(off + 8);
    uint64_t filesz = is64 ? r.u64_at(off + 32) : r.u32_at(off + 16);
    uint64_t memsz = is64 ? r.u64_at(off + 40) : r.u32_at(off + 20);
    if (memsz == 0) continue;
    MemoryMap m;
    m.start = vaddr;
    m.size = memsz;
    m.perms = ((flags & 4) ? PERM_READ : 0) | ((flags & 2) ? PERM_WRITE : 0) | ((flags & 1) ? PERM_EXEC : 0);
    if (!m.perms) m.perms = PERM_READ;
    m.name = "load" + std::to_string(i);
    if (foff < bytes.size()) {
      uint64_t take = std::min({filesz, memsz, uint64_t(bytes.size() - foff)});
      m.bytes.assign(bytes.begin() + static_cast<ptrdiff_t>(foff),
                     bytes.begin() + static_cast<ptrdiff_t>(foff + take));
    }
    if (mem.add_map(std::move(m))) lowest = std::min<Addr>(lowest, vaddr & ~Addr{0xFFF});
  }
  if (lowest == ~0ull) throw CorruptFile("no loadable segment");
  ws->file().image_base = lowest;
  ws->file().entry_point = entry;

  // Sections.
  std::vector<Shdr> sh;
  if (shoff && shnum && shentsize >= (is64 ? 64 : 40)) {
    for (unsigned i = 0; i < shnum; ++i) {
      uint64_t off = shoff + uint64_t{i} * shentsize;
      if (!r.contains(off, is64 ? 64 : 40)) {
        sh.clear();
        break;
      }
      Shdr s;
      s.name = r.u32_at(off);
      s.type = r.u32_at(off + 4);
      s.flags = is64 ? r.u64_at(off + 8) : r.u32_at(off + 8);
      s.addr = is64 ? r.u64_at(off + 16) : r.u32_at(off + 12);
      s.offset = is64 ? r.u64_at(off + 24) : r.u32_at(off + 16);
      s.size = is64 ? r.u64_at(off + 32) : r.u32_at(off + 20);
      s.link = r.u32_at(off + (is64 ? 40 : 24));
      s.info = r.u32_at(off + (is64 ? 44 : 28));
      s.entsize = is64 ? r.u64_at(off + 56) : r.u32_at(off + 36);
      sh.push_back(s);
    }
  }
  auto section_bytes = [&](const Shdr& s) -> std::span<const uint8_t> {
    if (s.type == 8 || s.offset > bytes.size()) return {};  // SHT_NOBITS
    return bytes.subspan(static_cast<size_t>(s.offset),
                         static_cast<size_t>(std::min<uint64_t>(s.size, bytes.size() - s.offset)));
  };
  auto strtab_name = [&](uint32_t strtab, uint32_t off) -> std::string {
    if (strtab >= sh.size()) return {};
    auto b = section_bytes(sh[strtab]);
    if (off >= b.size()) return {};
    Reader sr(b);
    return std::string(sr.cstring_at(off, MAX_SYMBOL_NAME));
  };
  for (const Shdr& s : sh) {
    FileSection fs;
    fs.name = shstrndx < sh.size() ? strtab_name(shstrndx, s.name) : std::string();
    fs.name_offset = s.name;
    fs.type = s.type;
    fs.link = s.link;
    fs.info = s.info;
    fs.flags = s.flags;
    fs.address = s.addr;
    fs.offset = s.offset;
    fs.size = s.size;
    fs.entry_size = s.entsize;
    if ((s.flags & 2) && s.addr && s.size) mem.add_segment(Segment{s.addr, s.size, fs.name});
    if (fs.name == ".got.plt" || (fs.name == ".got" && !ws->file().got_base)) ws->file().got_base = s.addr;
    ws->file().sections.push_back(std::move(fs));
  }

  // Symbols of a table section, by index.
  auto read_symbols = [&](unsigned idx, auto&& each) {
    const Shdr& s = sh[idx];
    size_t esz = is64 ? 24 : 16;
    auto b = section_bytes(s);
    Reader sr(b);
    size_t n = std::min<size_t>(b.size() / esz, MAX_SYMBOLS);
    for (size_t i = 0; i < n; ++i) {
      size_t o = i * esz;
      Symbol sym;
      uint32_t name = sr.u32_at(o);
      uint16_t shndx;
      if (is64) {
        sym.info = sr.u8_at(o + 4);
        shndx = sr.u16_at(o + 6);
        sym.address = sr.u64_at(o + 8);
        sym.size = sr.u64_at(o + 16);
      } else {
        sym.address = sr.u32_at(o + 4);
        sym.size = sr.u32_at(o + 8);
        sym.info = sr.u8_at(o + 12);
        shndx = sr.u16_at(o + 14);
      }
      sym.name = strtab_name(s.link, name);
      each(i, sym, shndx);
    }
  };
  std::vector<std::string> dynsym_names;
  std::vector<Addr> dynsym_values;
  for (unsigned i = 0; i < sh.size(); ++i) {
    if (sh[i].type != 2 && sh[i].type != 11) continue;  // SHT_SYMTAB, SHT_DYNSYM
    bool dyn = sh[i].type == 11;
    read_symbols(i, [&](size_t, Symbol& sym, uint16_t shndx) {
      if (dyn) {
        dynsym_names.push_back(sym.name);
        dynsym_values.push_back(shndx ? sym.address : 0);
      }
      if (shndx == 0 || sym.name.empty()) return;
      unsigned stype = sym.info & 0xF, bind = sym.info >> 4;
      if (dyn && (stype == 2 || stype == 1) && (bind == 1 || bind == 2))
        ws->add_export(Export{sym.address, sym.name, 0});
      if (stype == 2 && mem.is_executable(sym.address)) ws->add_function_hint(sym.address, Hint::SYMBOL);
      ws->add_symbol(std::move(sym));
    });
  }

  // Relocations: imports from GOT/PLT slots; relative relocations applied.
  const uint32_t R_JUMP_SLOT = 7, R_GLOB_DAT = 6, R_RELATIVE = 8;
  const uint32_t R_ABS = is64 ? 1 : 1;  // R_X86_64_64 / R_386_32
  size_t nrel = 0;
  for (const Shdr& s : sh) {
    if (s.type != 4 && s.type != 9) continue;  // SHT_RELA, SHT_REL
    bool rela = s.type == 4;
    size_t esz = is64 ? (rela ? 24 : 16) : (rela ? 12 : 8);
    auto b = section_bytes(s);
    Reader rr(b);
    bool dynamic_table = s.link < sh.size() && sh[s.link].type == 11;
    for (size_t o = 0; o + esz <= b.size() && nrel < MAX_RELOCATIONS; o += esz, ++nrel) {
      uint64_t off, info;
      int64_t addend = 0;
      if (is64) {
        off = rr.u64_at(o);
        info = rr.u64_at(o + 8);
        if (rela) addend = static_cast<int64_t>(rr.u64_at(o + 16));
      } else {
        off = rr.u32_at(o);
        info = rr.u32_at(o + 4);
        if (rela) addend = static_cast<int32_t>(rr.u32_at(o + 8));
      }
      uint32_t rtype = is64 ? static_cast<uint32_t>(info & 0xFFFFFFFF) : static_cast<uint32_t>(info & 0xFF);
      uint64_t symi = is64 ? info >> 32 : info >> 8;
      auto* m = const_cast<MemoryMap*>(mem.map_at(off));
      auto write_ptr = [&](uint64_t v) {
        if (!m || off - m->start + ps > m->bytes.size()) return;
        std::memcpy(m->bytes.data() + (off - m->start), &v, ps);
      };
      if (rtype == R_RELATIVE) {
        if (rela) write_ptr(static_cast<uint64_t>(addend));
        continue;
      }
      if (!dynamic_table || symi >= dynsym_names.size()) continue;
      if (rtype == R_JUMP_SLOT || rtype == R_GLOB_DAT) {
        if (dynsym_values[symi]) {
          write_ptr(dynsym_values[symi]);  // bound inside the file
          continue;
        }
        if (!dynsym_names[symi].empty())
          ws->add_import(Import{off, "*", dynsym_names[symi], false, {}});
      } else if (rtype == R_ABS && dynsym_values[symi]) {
        write_ptr(dynsym_values[symi] + static_cast<uint64_t>(addend));
      }
    }
  }

  // Constructors, destructors, .init/.fini, unwind tables.
  for (size_t i = 0; i < sh.size(); ++i) {
    const Shdr& s = sh[i];
    const std::string& name = ws->file().sections[i].name;
    if (s.type == 14 || s.type == 15 || s.type == 16) {  // INIT_ARRAY, FINI_ARRAY, PREINIT_ARRAY
      size_t n = std::min<size_t>(s.size / ps, MAX_INIT_ENTRIES);
      for (size_t j = 0; j < n; ++j) {
        auto p = mem.read_pointer(s.addr + j * ps, ps);
        if (p && *p && *p != ~0ull && (ps == 8 || *p != 0xFFFFFFFF) && mem.is_executable(*p))
          ws->add_function_hint(*p, Hint::INIT_ARRAY);
      }
    } else if ((name == ".init" || name == ".fini") && s.addr) {
      ws->add_function_hint(s.addr, Hint::INIT_ARRAY);
    } else if (name == ".eh_frame" && s.addr) {
      add_eh_frame_functions(*ws, s.addr, s.size);
    }
  }
  if (entry && (type == 2 || type == 3) && mem.is_executable(entry)) ws->add_function_hint(entry, Hint::ENTRY);
  return ws;
}

}  // namespace kestrel
