// Shared pieces of the code-analysis backend: import map, ELF symbols, pointer chains,
// string reads and small register tests.
#include "velk/features/extractors/viv/helpers.h"

#include <Zydis/Zydis.h>

#include <any>
#include <exception>

#include "velk/features/extractors/elf.h"
#include "velk/features/extractors/helpers.h"
#include "velk/features/extractors/viv/indirect_calls.h"
#include "velk/formats/elf.h"

namespace velk::features::extractors::viv {

namespace {

// SHT_SYMTAB.
constexpr uint32_t SECTION_TYPE_SYMTAB = 2;
// Key of the import map in the workspace's own cache.
constexpr std::string_view IMPORTS_CACHE_KEY = "imports";

// The empty string is not decimal, so "ord" alone is never treated as an ordinal.
bool is_decimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string normalize_ordinal(std::string_view symbol) {
  // "ord12" becomes "#12"; "ord" and "ordinal" are returned unchanged.
  if (symbol.size() > 3 && symbol.substr(0, 3) == "ord" && is_decimal(symbol.substr(3)))
    return "#" + std::string(symbol.substr(3));
  return std::string(symbol);
}

const ImportMap& get_imports(kestrel::Workspace& ws) {
  auto& cache = ws.cache();
  auto it = cache.find(std::string(IMPORTS_CACHE_KEY));
  // A cached entry of another type is ignored, then overwritten below.
  if (it != cache.end()) {
    if (auto* p = std::any_cast<std::shared_ptr<const ImportMap>>(&it->second)) return **p;
  }
  auto map = std::make_shared<ImportMap>();
  map->reserve(ws.imports().size());
  for (const kestrel::Import& imp : ws.imports()) {
    // "module.symbol": module before the last ".", the symbol after it.
    const std::string_view text = imp.name;
    // The split is at the last dot: "a.b.c" gives module "a.b" and symbol "c".
    const size_t dot = text.rfind('.');
    if (dot == std::string_view::npos) continue;
    ImportEntry e;
    e.module = std::string(text.substr(0, dot));
    e.symbol = normalize_ordinal(text.substr(dot + 1));
    for (std::string_view name : generate_symbols(e.module, e.symbol)) e.apis.push_back(API(name));
    // emplace keeps the first entry when two imports share a slot.
    map->emplace(imp.slot, std::move(e));
  }
  std::shared_ptr<const ImportMap> stored = std::move(map);
  // The reference stays valid as long as the cache entry holds the shared_ptr.
  const ImportMap& ref = *stored;
  cache[std::string(IMPORTS_CACHE_KEY)] = std::move(stored);
  return ref;
}

std::optional<ElfSymbols> read_elf_symbols(const kestrel::Workspace& ws) {
  if (ws.format() != kestrel::Format::ELF) return std::nullopt;
  const kestrel::FileInfo& file = ws.file();
  const std::span<const uint8_t> bytes = ws.file_bytes();
  const kestrel::FileSection* symtab = nullptr;
  for (const kestrel::FileSection& s : file.sections)
    if (s.type == SECTION_TYPE_SYMTAB) symtab = &s;  // the last one
  // The string table is the section named by the symbol table's link; an out-of-range link gives
  // no symbols.
  if (!symtab || symtab->link >= file.sections.size()) return std::nullopt;
  const kestrel::FileSection& strtab = file.sections[symtab->link];
  auto to_shdr = [&](const kestrel::FileSection& s) -> std::optional<elf::Shdr> {
    // Comparing size against bytes.size() - offset keeps offset + size from overflowing.
    if (s.offset > bytes.size() || s.size > bytes.size() - s.offset) return std::nullopt;
    elf::Shdr h;
    h.name = s.name_offset;
    h.type = s.type;
    h.flags = s.flags;
    h.addr = s.address;
    h.offset = s.offset;
    h.size = s.size;
    h.link = s.link;
    h.entsize = s.entry_size;
    h.buf = bytes.subspan(static_cast<size_t>(s.offset), static_cast<size_t>(s.size));
    return h;
  };
  const auto sym_h = to_shdr(*symtab), str_h = to_shdr(strtab);
  if (!sym_h || !str_h) return std::nullopt;
  try {
    // The first argument is true for little-endian files.
    const elf::SymTab table(!file.big_endian, static_cast<int>(file.bits), *sym_h, *str_h);
    ElfSymbols out;
    for (const elf::Symbol& sym : table.get_symbols()) {
      if (!(sym.info & 2)) continue;
      std::string_view name;
      try {
        name = table.get_name(sym);
      } catch (const std::exception&) {
        continue;  // a name outside the string table: this symbol only
      }
      // Values are link addresses; the workspace holds the image where it was loaded.
      const uint64_t address = sym.shndx == formats::SHN_ABS ? sym.value : sym.value + file.load_bias;
      // Several symbols at one address are all kept, in table order.
      out.by_value[address].emplace_back(name);
    }
    return out;
  } catch (const std::exception&) {
    // Any exception while building or walking the table gives no symbols at all.
    return std::nullopt;
  }
}

FunctionCache::FunctionCache(const kestrel::Workspace& ws, std::shared_ptr<RegisterDefinitions> definitions)
    : ws_(&ws), register_definitions_(std::move(definitions)) {
  // Without shared definitions, the cache makes its own set.
  if (!register_definitions_) register_definitions_ = std::make_shared<RegisterDefinitions>(ws);
}
FunctionCache::~FunctionCache() = default;

RegisterDefinitions& FunctionCache::register_definitions() const { return *register_definitions_; }

const ElfSymbols* FunctionCache::symtab() const {
  // The flag is set before reading, so a failed read is not retried and later calls return null.
  if (!symtab_read_) {
    symtab_read_ = true;
    symtab_ = read_elf_symbols(*ws_);
  }
  return symtab_ ? &*symtab_ : nullptr;
}

PointerChain derefs(const kestrel::Workspace& ws, uint64_t v) {
  PointerChain chain;
  const kestrel::Memory& mem = ws.memory();
  // Each valid pointer is recorded; the chain stops at a string-like target, an unreadable or
  // self-referencing pointer, or after MAX_DEREFS entries.
  while (ws.is_valid_pointer(v)) {
    chain.addresses[chain.size++] = v;
    if (mem.looks_like_ascii(v) || mem.looks_like_utf16(v)) break;
    const auto next = ws.read_pointer(v);
    // Example: v points to w, and w looks like ASCII: the chain is [v, w], and w is not
    // dereferenced.
    if (!next || *next == v || chain.size == MAX_DEREFS) break;
    v = *next;
  }
  return chain;
}

std::optional<std::string> read_string(const kestrel::Workspace& ws, uint64_t address) {
  const kestrel::Memory& mem = ws.memory();
  std::string s;
  // ASCII is tried first; UTF-16 only when no ASCII string starts at the address.
  if (size_t len = mem.ascii_string_length(address); len > 0) {
    const auto view = mem.view(address);
    // A view shorter than the reported length gives no string.
    if (view.size() < len) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(view.data());
    s.assign(p, len);
    if (size_t nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
    // Printable ASCII is always valid UTF-8: nothing to check.
  } else if (size_t units = mem.utf16_string_length(address); units > 0) {
    // The length read is made even and extended past the string: 5 becomes 6, 6 becomes 8.
    units += (units % 2) ? 1 : 2;  // through the terminating NUL
    std::vector<uint8_t> raw = ws.read_bytes(address, units);
    // Decode UTF-16LE; the heuristic accepts BMP characters only (no surrogates).
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
      const uint32_t u = raw[i] | (uint32_t{raw[i + 1]} << 8);
      // Decoding stops at the first zero unit.
      if (u == 0) break;
      // Any surrogate unit rejects the whole string.
      if (u >= 0xD800 && u < 0xE000) return std::nullopt;
      if (u < 0x80) {
        s.push_back(static_cast<char>(u));
      } else if (u < 0x800) {
        // Two-byte UTF-8: U+00E9 gives C3 A9.
        s.push_back(static_cast<char>(0xC0 | (u >> 6)));
        s.push_back(static_cast<char>(0x80 | (u & 0x3F)));
      } else {
        // Three-byte UTF-8 for units from 0x800 up.
        s.push_back(static_cast<char>(0xE0 | (u >> 12)));
        s.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
        s.push_back(static_cast<char>(0x80 | (u & 0x3F)));
      }
    }
  } else {
    return std::nullopt;
  }
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

std::optional<kestrel::Addr> last_instruction_address(const kestrel::Workspace& ws, const kestrel::BasicBlock& bb) {
  // Empty blocks have no last instruction.
  if (bb.insn_count == 0 || bb.size == 0) return std::nullopt;
  // The instruction whose last byte is the block's last: Workspace::location_before without
  // decoding it (the caller decodes it, or has it decoded already).
  const kestrel::Addr end = bb.end();
  // Up to 15 bytes back, the longest x86 instruction, and never below address 0.
  for (unsigned k = 1; k <= 15 && k <= end; ++k) {
    const uint8_t c = ws.code_byte(end - k);
    // A byte starting an instruction (neither interior nor data) whose recorded length is k ends
    // exactly at the block's end.
    if (!(c & (kestrel::Workspace::CODE_INTERIOR | kestrel::Workspace::CODE_DATA)) &&
        (c & kestrel::Workspace::CODE_LENGTH) == k) {
      // An instruction that would start before the block belongs to no instruction of this block.
      if (end - k < bb.start) return std::nullopt;
      return end - k;
    }
  }
  return std::nullopt;
}

std::optional<kestrel::Instruction> last_instruction(const kestrel::Workspace& ws, const kestrel::BasicBlock& bb) {
  const auto a = last_instruction_address(ws, bb);
  if (!a) return std::nullopt;
  return ws.decode(*a);
}

bool is_stack_pointer(const kestrel::Workspace& ws, uint16_t reg) {
  // Only the register matching the workspace's architecture counts: RSP on amd64, ESP otherwise.
  return reg == (ws.arch() == kestrel::Arch::AMD64 ? ZYDIS_REGISTER_RSP : ZYDIS_REGISTER_ESP);
}

bool is_stack_or_frame_register(uint16_t reg) {
  // Any of the four registers counts, whatever the architecture.
  return reg == ZYDIS_REGISTER_ESP || reg == ZYDIS_REGISTER_EBP || reg == ZYDIS_REGISTER_RSP ||
         reg == ZYDIS_REGISTER_RBP;
}

}  // namespace velk::features::extractors::viv
