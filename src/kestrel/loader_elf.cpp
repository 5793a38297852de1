// ELF executables and shared objects (i386, amd64, little-endian), read through velk's
// ELF reader (velk/formats/elf.h): load segments mapped at their addresses, sections kept
// for names and for callers that read the file's tables, symbols (.symtab and .dynsym),
// imports from the GOT/PLT relocations (JUMP_SLOT, GLOB_DAT) with their slots, exports
// (defined dynamic symbols), relative and absolute relocations applied so that pointers in
// data are visible, and the trusted function starts: entry point, function symbols,
// init/fini arrays, .init/.fini and the .eh_frame table. A file without section headers
// gets its dynamic symbols and relocations from the dynamic segment instead.
//
// Position-independent images (ET_DYN: PIE programs and shared objects) are linked at
// address 0 and placed by the system's loader. Loaded at 0, every small constant of their
// code (1 for SOCK_STREAM, 0x30, a buffer size, up to the image's size) would lie inside
// the image and be taken for an address, so they are moved as Linux moves a PIE program
// when address randomisation is off (under a debugger): to 0x555555554000 on amd64 and to
// 0x56555000 on i386. On amd64 that is above 4 GiB, out of reach of every 32-bit
// immediate and displacement (position-independent code holds no absolute address in
// one); on i386 it is far above the constants of ordinary code. Every address the file
// gives (segments, sections, symbols, relocations and what they write, the entry point)
// moves by the same bias, kept in FileInfo::load_bias for readers of the file's tables.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "kestrel/loader.h"
#include "kestrel/unwind.h"
#include "velk/formats/elf.h"

namespace kestrel {

namespace {

namespace vf = velk::formats;

constexpr size_t MAX_SECTION_HEADERS = vf::MAX_ELF_SECTIONS_ANALYSED;
constexpr size_t MAX_RELOCATIONS = vf::MAX_ELF_RELOCATIONS_APPLIED;
// Pointers read from the init/fini arrays of one file (over all of them).
constexpr size_t MAX_INIT_ENTRIES = 1u << 16;

// Section types of constructor and destructor tables.
constexpr uint32_t SHT_INIT_ARRAY = 14, SHT_FINI_ARRAY = 15, SHT_PREINIT_ARRAY = 16;
// Relocation types, the same numbers for i386 and amd64.
constexpr uint32_t R_ABS = 1;  // R_386_32 / R_X86_64_64
constexpr uint32_t R_GLOB_DAT = 6, R_JUMP_SLOT = 7, R_RELATIVE = 8;
// Symbol bindings.
constexpr uint8_t STB_GLOBAL = 1, STB_WEAK = 2;
// Where position-independent images are loaded (see above).
constexpr Addr PIE_BASE_AMD64 = 0x555555554000, PIE_BASE_I386 = 0x56555000;

// The address of a symbol in the loaded image: absolute symbols do not move.
Addr symbol_address(const vf::ElfSymbol& s, Addr bias) { return s.shndx == vf::SHN_ABS ? s.value : s.value + bias; }

// How far the image moves from its link addresses: only position-independent images whose
// link addresses lie below the base move, and only when the moved image still fits the
// architecture's address space (else it stays where it was linked).
Addr load_bias(const vf::ElfHeader& hdr, Arch arch, Addr lowest, Addr highest) {
  if (hdr.type != vf::ET_DYN) return 0;
  const Addr base = arch == Arch::AMD64 ? PIE_BASE_AMD64 : PIE_BASE_I386;
  const Addr limit = arch == Arch::AMD64 ? (Addr{1} << 47) : (Addr{1} << 32);
  if (lowest >= base || highest > limit || highest - lowest > limit - base) return 0;
  return base - lowest;
}

Symbol to_symbol(const vf::ElfSymbol& s, Addr bias) {
  Symbol sym;
  sym.address = symbol_address(s, bias);
  sym.size = s.size;
  sym.name = std::string(s.name);
  sym.info = s.info;
  return sym;
}

}  // namespace

std::unique_ptr<Workspace> load_elf(std::span<const uint8_t> input, std::shared_ptr<const void> owner) {
  const LoadInput in(input, std::move(owner));
  const std::span<const uint8_t> bytes = in.bytes;
  std::optional<vf::ElfFile> parsed;
  try {
    parsed.emplace(bytes);
  } catch (const velk::ELFError& e) {
    throw CorruptFile(std::string("not an ELF file: ") + e.what());
  }
  const vf::ElfFile& elf = *parsed;
  const vf::ElfHeader& hdr = elf.header();
  if (!hdr.little_endian) throw velk::UnsupportedArchError("big-endian ELF is not supported");
  Arch arch;
  if (hdr.machine == vf::EM_386) arch = Arch::I386;
  else if (hdr.machine == vf::EM_X86_64) arch = Arch::AMD64;
  else throw velk::UnsupportedArchError("unsupported ELF machine");
  if (uint64_t(hdr.phnum) * (elf.is_64() ? 56 : 32) > vf::MAX_ELF_PROGRAM_TABLE_BYTES)
    throw CorruptFile("too many program headers");
  if (elf.segments().size() < hdr.phnum) throw CorruptFile("program header outside the file");
  // A section table that is too large or cut short is unusable: go on without it.
  static const std::vector<vf::ElfSection> no_sections;
  const bool sections_ok = hdr.shnum <= MAX_SECTION_HEADERS && elf.sections().size() == hdr.shnum;
  const std::vector<vf::ElfSection>& sh = sections_ok ? elf.sections() : no_sections;

  auto ws = std::make_unique<Workspace>(Format::ELF, arch);
  Memory& mem = ws->memory();
  ws->file().bits = elf.is_64() ? 64 : 32;
  const unsigned ps = ws->pointer_size();

  // Load segments (with the part of their file bytes the file really holds), moved by the
  // bias of a position-independent image.
  Addr link_lowest = ~0ull, link_highest = 0;
  for (const vf::ElfSegment& seg : elf.segments()) {
    if (seg.type != vf::PT_LOAD || seg.memsz == 0 || seg.vaddr + seg.memsz < seg.vaddr) continue;
    link_lowest = std::min<Addr>(link_lowest, seg.vaddr & ~Addr{0xFFF});
    link_highest = std::max<Addr>(link_highest, seg.vaddr + seg.memsz);
  }
  const Addr bias = link_lowest == ~0ull ? 0 : load_bias(hdr, arch, link_lowest, link_highest);
  ws->file().load_bias = bias;
  Addr lowest = ~0ull;
  for (const vf::ElfSegment& seg : elf.segments()) {
    if (seg.type != vf::PT_LOAD || seg.memsz == 0) continue;
    MemoryMap m;
    m.start = seg.vaddr + bias;
    m.size = seg.memsz;
    m.perms = ((seg.flags & 4) ? PERM_READ : 0) | ((seg.flags & 2) ? PERM_WRITE : 0) | ((seg.flags & 1) ? PERM_EXEC : 0);
    if (!m.perms) m.perms = PERM_READ;
    m.name = "load" + std::to_string(seg.index);
    if (seg.offset < bytes.size()) {
      uint64_t take = std::min({seg.filesz, seg.memsz, uint64_t(bytes.size() - seg.offset)});
      auto b = bytes.subspan(static_cast<size_t>(seg.offset), static_cast<size_t>(take));
      m.bytes = in.map_bytes(b);
    }
    if (mem.add_map(std::move(m))) lowest = std::min<Addr>(lowest, (seg.vaddr + bias) & ~Addr{0xFFF});
  }
  if (lowest == ~0ull) throw CorruptFile("no loadable segment");
  ws->file().image_base = lowest;
  ws->file().entry_point = hdr.entry ? hdr.entry + bias : 0;

  // Sections.
  for (const vf::ElfSection& s : sh) {
    FileSection fs;
    fs.name = std::string(s.name);
    fs.name_offset = s.name_offset;
    fs.type = s.type;
    fs.link = s.link;
    fs.info = s.info;
    fs.flags = s.flags;
    // Only sections of the image have an address that moves.
    fs.address = (s.flags & vf::SHF_ALLOC) && s.addr ? s.addr + bias : s.addr;
    fs.offset = s.offset;
    fs.size = s.size;
    fs.entry_size = s.entsize;
    if ((s.flags & vf::SHF_ALLOC) && s.addr && s.size) mem.add_segment(Segment{fs.address, s.size, fs.name});
    if (fs.name == ".got.plt" || (fs.name == ".got" && !ws->file().got_base)) ws->file().got_base = fs.address;
    ws->file().sections.push_back(std::move(fs));
  }

  // Symbols. Dynamic symbol tables are kept by section index for the relocations.
  std::unordered_map<uint32_t, std::vector<vf::ElfSymbol>> dynamic_tables;
  auto add_symbols = [&](const std::vector<vf::ElfSymbol>& syms, bool dynamic) {
    size_t n = std::min(syms.size(), MAX_SYMBOLS);
    for (size_t i = 0; i < n; ++i) {
      const vf::ElfSymbol& s = syms[i];
      if (s.shndx == vf::SHN_UNDEF || s.name.empty()) continue;
      uint8_t type = s.type(), bind = s.binding();
      const Addr address = symbol_address(s, bias);
      if (dynamic && (type == vf::STT_FUNC || type == vf::STT_OBJECT) && (bind == STB_GLOBAL || bind == STB_WEAK))
        ws->add_export(Export{address, std::string(s.name), 0});
      if (type == vf::STT_FUNC && mem.is_executable(address)) ws->add_function_hint(address, Hint::SYMBOL);
      ws->add_symbol(to_symbol(s, bias));
    }
  };
  // Symbols decoded over all tables. A file may declare thousands of symbol tables over
  // the same bytes, each decoded (and the dynamic ones kept) in full; a real file's tables
  // (.symtab and .dynsym, 16 or 24 bytes an entry) hold fewer than one symbol per 8 bytes.
  const size_t symbol_budget = std::min(MAX_SYMBOLS, bytes.size() / 8);
  size_t decoded = 0;
  for (const vf::ElfSection& s : sh) {
    if (s.type != vf::SHT_SYMTAB && s.type != vf::SHT_DYNSYM) continue;
    if (decoded >= symbol_budget) break;
    auto syms = elf.symbols(s);
    decoded += syms.size();
    add_symbols(syms, s.type == vf::SHT_DYNSYM);
    if (s.type == vf::SHT_DYNSYM) dynamic_tables.emplace(static_cast<uint32_t>(s.index), std::move(syms));
  }

  // Relocation tables, each with the dynamic symbols it refers to (none: only relative
  // relocations apply). Without section headers they come from the dynamic segment.
  std::vector<std::pair<vf::ElfRelocationTable, const std::vector<vf::ElfSymbol>*>> tables;
  for (const vf::ElfSection& s : sh) {
    if (s.type != vf::SHT_RELA && s.type != vf::SHT_REL) continue;
    auto it = dynamic_tables.find(s.link);
    tables.emplace_back(elf.relocation_table(s), it == dynamic_tables.end() ? nullptr : &it->second);
  }
  std::vector<vf::ElfSymbol> segment_symbols;
  if (sh.empty()) {
    for (const vf::ElfSegment& seg : elf.segments()) {
      if (seg.type != vf::PT_DYNAMIC) continue;
      segment_symbols = elf.dynamic_symbols(seg);
      add_symbols(segment_symbols, true);
      for (auto& t : elf.dynamic_relocation_tables(seg)) tables.emplace_back(t, &segment_symbols);
      break;
    }
  }
  size_t nrel = 0;
  for (const auto& entry : tables) {
    // Named, not bound: a lambda below uses the table, and clang 14 refuses to capture a
    // structured binding.
    const auto& table = entry.first;
    const auto& syms = entry.second;
    for (size_t i = 0; i < table.count() && nrel < MAX_RELOCATIONS; ++i, ++nrel) {
      auto rel = table.get(i);
      if (!rel) break;
      const Addr off = rel->offset + bias;
      auto* m = const_cast<MemoryMap*>(mem.map_at(off));
      auto write_ptr = [&](uint64_t v) {
        if (!m || off - m->start + ps > m->bytes.size()) return;
        // The map gets bytes of its own on its first relocation; the input stays as read.
        std::memcpy(m->bytes.writable().data() + (off - m->start), &v, ps);
      };
      // The addend: in the entry (RELA), or the value in place (REL, i386).
      auto addend = [&]() -> uint64_t {
        if (table.is_rela()) return static_cast<uint64_t>(rel->addend);
        return mem.read_pointer(off, ps).value_or(0);
      };
      if (rel->type == R_RELATIVE) {
        if (table.is_rela() || bias) write_ptr(bias + addend());
        continue;
      }
      if (!syms || rel->symbol >= syms->size()) continue;
      const vf::ElfSymbol& sym = (*syms)[rel->symbol];
      const uint64_t value = sym.shndx != vf::SHN_UNDEF ? symbol_address(sym, bias) : 0;
      if (rel->type == R_JUMP_SLOT || rel->type == R_GLOB_DAT) {
        if (value) {
          write_ptr(value);  // bound inside the file
          continue;
        }
        if (!sym.name.empty()) ws->add_import(Import{off, "*", std::string(sym.name), false, {}});
      } else if (rel->type == R_ABS && value) {
        write_ptr(value + addend());
      }
    }
  }

  // Constructors, destructors, .init/.fini, unwind tables.
  size_t init_entries = 0;
  bool eh_frame_read = false;
  for (const vf::ElfSection& s : sh) {
    if (s.type == SHT_INIT_ARRAY || s.type == SHT_FINI_ARRAY || s.type == SHT_PREINIT_ARRAY) {
      size_t n = std::min<size_t>(s.size / ps, MAX_INIT_ENTRIES - init_entries);
      init_entries += n;
      for (size_t j = 0; j < n; ++j) {
        auto p = mem.read_pointer(s.addr + bias + j * ps, ps);
        if (p && *p && *p != ~0ull && (ps == 8 || *p != 0xFFFFFFFF) && mem.is_executable(*p))
          ws->add_function_hint(*p, Hint::INIT_ARRAY);
      }
    } else if ((s.name == ".init" || s.name == ".fini") && s.addr) {
      ws->add_function_hint(s.addr + bias, Hint::INIT_ARRAY);
    } else if (s.name == ".eh_frame" && s.addr && !eh_frame_read) {
      // One table per file; more sections of the name would only repeat the work.
      eh_frame_read = true;
      add_eh_frame_functions(*ws, s.addr + bias, s.size);
    }
  }
  const uint64_t entry = ws->file().entry_point;
  if (entry && (hdr.type == vf::ET_EXEC || hdr.type == vf::ET_DYN) && mem.is_executable(entry))
    ws->add_function_hint(entry, Hint::ENTRY);
  return ws;
}

}  // namespace kestrel
