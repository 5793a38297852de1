// .pat lines from COFF object files and static archives.
//
// One module per function symbol: from the symbol's value to the next function symbol of
// its section (or the section's end). Bytes that a relocation patches become wildcards,
// since the linker fills them with values that differ from program to program; all other
// bytes (including jumps to static functions of the same section, which need no
// relocation) reach every linked program unchanged. Line layout:
//   pattern (32 bytes, ".." wildcards) CRC-length CRC16 length names [tail]
// where the CRC covers the fixed bytes from offset 32 up to the first wildcard (at most
// 255) and the tail lists the rest of the module.
#include <algorithm>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "kestrel/flirt.h"
#include "velk/util/reader.h"

namespace kestrel::flirt {

using SigReader = velk::util::BasicReader<SignatureError>;

namespace {

constexpr uint16_t MACHINE_I386 = 0x014C;
constexpr uint16_t MACHINE_AMD64 = 0x8664;
constexpr uint32_t SCN_CODE = 0x20;
constexpr uint32_t SCN_EXECUTE = 0x20000000;
constexpr uint32_t SCN_NRELOC_OVFL = 0x01000000;
constexpr uint8_t CLASS_EXTERNAL = 2;
constexpr uint8_t CLASS_STATIC = 3;
constexpr uint16_t TYPE_FUNCTION = 0x20;
// Members of one archive [libmingwex: a few thousand].
constexpr size_t MAX_ARCHIVE_MEMBERS = 1u << 20;
// Bytes of one symbol name.
constexpr size_t MAX_SYMBOL_NAME = 4096;

// Bytes a relocation patches; 0 for none; -1 for a type we do not know.
int reloc_width(uint16_t machine, uint16_t type) {
  if (machine == MACHINE_I386) {
    switch (type) {
      case 0x00: return 0;
      case 0x01: case 0x02: case 0x09: case 0x0A: return 2;
      case 0x06: case 0x07: case 0x0B: case 0x0C: case 0x14: return 4;
      case 0x0D: return 1;
      default: return -1;
    }
  }
  switch (type) {
    case 0x00: case 0x0F: return 0;
    case 0x01: return 8;
    case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07: case 0x08: case 0x09:
    case 0x0B: case 0x0D: case 0x0E: case 0x10: return 4;
    case 0x0A: return 2;
    case 0x0C: return 1;
    default: return -1;
  }
}

struct Sym {
  uint32_t value;
  std::string name;
  bool local;
};

struct Section {
  uint32_t size = 0, ptr = 0, reloc_ptr = 0, nrelocs = 0, flags = 0;
};

const char HEX[] = "0123456789ABCDEF";

void put_hex(std::string& out, uint32_t v, int min_digits) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = HEX[v & 0xF];
    v >>= 4;
  } while (v);
  for (int i = n; i < min_digits; ++i) out.push_back('0');
  while (n) out.push_back(buf[--n]);
}

void put_byte(std::string& out, uint8_t b, bool wild) {
  if (wild) {
    out += "..";
  } else {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0xF]);
  }
}

// Alignment padding that compilers and assemblers put between functions: one-byte nop and
// int3, and the multi-byte nops of gcc/gas for i386 and amd64.
const std::vector<std::vector<uint8_t>> PADDING = {
    {0x90}, {0xCC}, {0x66, 0x90}, {0x0F, 0x1F, 0x00}, {0x0F, 0x1F, 0x40, 0x00},
    {0x0F, 0x1F, 0x44, 0x00, 0x00}, {0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00},
    {0x0F, 0x1F, 0x80, 0x00, 0x00, 0x00, 0x00}, {0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x66, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x66, 0x2E, 0x0F, 0x1F, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00},
    {0x8D, 0x76, 0x00}, {0x8D, 0x74, 0x26, 0x00}, {0x8D, 0xB6, 0x00, 0x00, 0x00, 0x00},
    {0x8D, 0xB4, 0x26, 0x00, 0x00, 0x00, 0x00}, {0x8D, 0xBC, 0x27, 0x00, 0x00, 0x00, 0x00},
    {0x2E, 0x8D, 0xB4, 0x26, 0x00, 0x00, 0x00, 0x00}, {0x89, 0xF6}, {0x8D, 0x3F},
};

// Length of a module without the padding at its end (unrelocated padding only).
uint32_t code_length(std::span<const uint8_t> b, std::span<const uint8_t> m) {
  size_t end = b.size();
  for (bool more = true; more && end > 0;) {
    more = false;
    for (const auto& p : PADDING) {
      if (p.size() > end) continue;
      size_t at = end - p.size();
      if (std::equal(p.begin(), p.end(), b.begin() + static_cast<std::ptrdiff_t>(at)) &&
          std::none_of(m.begin() + static_cast<std::ptrdiff_t>(at), m.begin() + static_cast<std::ptrdiff_t>(end), [](uint8_t x) { return x != 0; })) {
        end = at;
        more = true;
        break;
      }
    }
  }
  return static_cast<uint32_t>(end);
}

bool writable_name(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) > 0x20; });
}

}  // namespace

std::vector<PatLine> pat_from_coff(std::span<const uint8_t> obj, const PatOptions& options) {
  std::vector<PatLine> out;
  SigReader r(obj);
  uint16_t machine = r.u16_at(0);
  if (machine != MACHINE_I386 && machine != MACHINE_AMD64) return out;
  uint16_t nsections = r.u16_at(2);
  uint32_t symtab = r.u32_at(8), nsyms = r.u32_at(12);
  uint16_t optsize = r.u16_at(16);
  size_t strtab = 0;
  if (nsyms) {
    strtab = velk::util::add_or_throw<SignatureError>(
        size_t(symtab), velk::util::mul_or_throw<SignatureError>(size_t(nsyms), size_t(18)), "symbol table");
    if (!r.contains(strtab, 4)) throw SignatureError("symbol table past the end of the object");
  }
  auto string_at = [&](uint32_t off) -> std::string {
    size_t at = velk::util::add_or_throw<SignatureError>(strtab, size_t(off), "string offset");
    return std::string(r.cstring_at(at, MAX_SYMBOL_NAME));
  };

  std::vector<Section> sections(nsections);
  size_t sh = 20 + size_t(optsize);
  for (size_t i = 0; i < nsections; ++i) {
    size_t h = sh + i * 40;
    Section& s = sections[i];
    s.size = r.u32_at(h + 16);
    s.ptr = r.u32_at(h + 20);
    s.reloc_ptr = r.u32_at(h + 24);
    s.nrelocs = r.u16_at(h + 32);
    s.flags = r.u32_at(h + 36);
    if (s.ptr == 0) s.size = 0;  // uninitialised data
  }

  // Function symbols per section.
  std::map<size_t, std::vector<Sym>> funcs;
  // Names of external symbols and static functions by index: relocation targets.
  std::unordered_map<uint32_t, std::string> target_names;
  for (uint32_t i = 0; i < nsyms; ++i) {
    size_t o = symtab + size_t(i) * 18;
    uint8_t aux = r.u8_at(o + 17);
    int16_t secno = static_cast<int16_t>(r.u16_at(o + 12));
    uint8_t cls = r.u8_at(o + 16);
    uint16_t type = r.u16_at(o + 14);
    uint32_t value = r.u32_at(o + 8);
    uint32_t index = i;
    i += aux;
    if (cls == CLASS_EXTERNAL || (cls == CLASS_STATIC && type == TYPE_FUNCTION)) {
      std::string name = r.u32_at(o) == 0 ? string_at(r.u32_at(o + 4)) : std::string(r.cstring_at(o, 8));
      if (writable_name(name)) target_names.emplace(index, std::move(name));
    }
    if (secno <= 0 || secno > nsections) continue;
    const Section& s = sections[secno - 1];
    if (!(s.flags & (SCN_CODE | SCN_EXECUTE)) || s.size == 0) continue;
    bool is_func = cls == CLASS_EXTERNAL || (cls == CLASS_STATIC && type == TYPE_FUNCTION);
    if (!is_func || value >= s.size) continue;
    std::string name = r.u32_at(o) == 0 ? string_at(r.u32_at(o + 4))
                                        : std::string(r.cstring_at(o, 8));
    funcs[secno - 1].push_back(Sym{value, std::move(name), cls == CLASS_STATIC});
  }

  for (auto& [si, syms] : funcs) {
    const Section& s = sections[si];
    auto bytes = r.bytes_at(s.ptr, s.size);
    std::vector<uint8_t> mask(s.size, 0);
    std::vector<uint32_t> unknown;  // offsets of relocations of unknown type
    std::vector<std::pair<uint32_t, const std::string*>> targets;  // named 4-byte fields
    uint32_t nrel = s.nrelocs;
    size_t first = 0;
    if ((s.flags & SCN_NRELOC_OVFL) && nrel == 0xFFFF) {
      nrel = r.u32_at(s.reloc_ptr);
      first = 1;
    }
    if (!r.contains(s.reloc_ptr, size_t(nrel) * 10)) throw SignatureError("relocations past the end of the object");
    for (size_t k = first; k < nrel; ++k) {
      size_t ro = s.reloc_ptr + k * 10;
      uint32_t at = r.u32_at(ro);
      int w = reloc_width(machine, r.u16_at(ro + 8));
      if (w < 0) {
        unknown.push_back(at);
        continue;
      }
      for (int b = 0; b < w; ++b)
        if (size_t(at) + b < s.size) mask[at + b] = 1;
      if (w >= 4)
        if (auto it = target_names.find(r.u32_at(ro + 4)); it != target_names.end())
          targets.emplace_back(at, &it->second);
    }
    std::stable_sort(syms.begin(), syms.end(), [](const Sym& a, const Sym& b) { return a.value < b.value; });
    for (size_t k = 0; k < syms.size();) {
      size_t j = k;
      while (j < syms.size() && syms[j].value == syms[k].value) ++j;
      uint32_t start = syms[k].value;
      uint32_t end = j < syms.size() ? syms[j].value : s.size;
      std::vector<const Sym*> names;
      for (size_t n = k; n < j; ++n)
        if (writable_name(syms[n].name)) names.push_back(&syms[n]);
      k = j;
      uint32_t len = end - start;
      if (names.empty() || len < options.min_length) continue;
      if (std::any_of(unknown.begin(), unknown.end(), [&](uint32_t u) { return u + 8 > start && u < end; }))
        continue;
      const uint8_t* b = bytes.data() + start;
      const uint8_t* m = mask.data() + start;
      PatLine line;
      line.arch = machine == MACHINE_AMD64 ? Arch::AMD64 : Arch::I386;
      std::string& t = line.text;
      uint32_t literal = 0;
      for (uint32_t i = 0; i < 32; ++i) {
        bool wild = i >= len || m[i];
        literal += !wild;
        put_byte(t, i < len ? b[i] : 0, wild);
      }
      if (literal < options.min_literal) continue;
      // The thresholds count code, not the alignment padding after it: a lone "ret" padded
      // with nops would otherwise pass and name every other lone "ret".
      uint32_t code = code_length(std::span(b, len), std::span(m, len));
      uint32_t code_literal = 0;
      for (uint32_t i = 0; i < code; ++i) code_literal += !m[i];
      if (code < options.min_length || code_literal < options.min_literal) continue;
      uint32_t crc_len = 0;
      while (32 + crc_len < len && !m[32 + crc_len] && crc_len < 255) ++crc_len;
      uint16_t crc = len > 32 ? crc16(std::span(b + 32, crc_len)) : 0;
      t.push_back(' ');
      put_hex(t, crc_len, 2);
      t.push_back(' ');
      put_hex(t, crc, 4);
      t.push_back(' ');
      put_hex(t, len, 4);
      std::string tail;
      uint32_t tail_end = len;
      if (options.max_tail && tail_end - (32 + crc_len) > options.max_tail && len > 32 + crc_len)
        tail_end = 32 + crc_len + options.max_tail;
      for (uint32_t i = 32 + crc_len; i < tail_end; ++i) put_byte(tail, b[i], m[i]);
      line.key = t + " " + tail;
      // Public names first, so that the first name of a line is its primary one.
      std::stable_sort(names.begin(), names.end(), [](const Sym* x, const Sym* y) { return !x->local && y->local; });
      for (const Sym* n : names) {
        t += n->local ? " :0000@ " : " :0000 ";
        t += n->name;
      }
      // The name a matcher applies: the last public name at offset 0, else the last local.
      line.names_end = t.size();
      line.name = names.back()->name;
      for (const Sym* n : names)
        if (!n->local) line.name = n->name;
      for (const Sym* n : names) line.aliases.push_back(n->name);
      for (const auto& [at, target] : targets)
        if (at >= start && at < end) line.refs.emplace_back(at - start, *target);
      if (!tail.empty()) {
        t.push_back(' ');
        t += tail;
      }
      out.push_back(std::move(line));
    }
  }
  return out;
}

std::vector<PatLine> pat_from_file(std::span<const uint8_t> bytes, const PatOptions& options) {
  static constexpr char MAGIC[] = "!<arch>\n";
  if (bytes.size() < 8 || std::memcmp(bytes.data(), MAGIC, 8) != 0) return pat_from_coff(bytes, options);
  SigReader r(bytes);
  std::vector<PatLine> out;
  size_t pos = 8, members = 0;
  while (pos + 60 <= bytes.size()) {
    if (++members > MAX_ARCHIVE_MEMBERS) throw SignatureError("too many archive members");
    std::string_view name = r.string_at(pos, 16);
    std::string_view size_text = r.string_at(pos + 48, 10);
    size_t size = 0;
    for (char c : size_text) {
      if (c == ' ') break;
      if (c < '0' || c > '9') throw SignatureError("bad archive member size");
      size = size * 10 + size_t(c - '0');
      if (size > bytes.size()) throw SignatureError("archive member larger than the archive");
    }
    size_t data = pos + 60;
    auto member = r.bytes_at(data, size);
    pos = data + size + (size & 1);
    // Symbol index ("/", "/SYM64/"), long-name table ("//") and short import objects
    // (00 00 FF FF) hold no code.
    if (name.starts_with("/ ") || name.starts_with("// ") || name.starts_with("/SYM64/")) continue;
    if (member.size() >= 4 && member[0] == 0 && member[1] == 0 && member[2] == 0xFF && member[3] == 0xFF) continue;
    if (member.size() < 20) continue;
    auto lines = pat_from_coff(member, options);
    std::move(lines.begin(), lines.end(), std::back_inserter(out));
  }
  return out;
}

std::string finish_pat(std::vector<PatLine> lines) {
  // Keys that occur with two or more names.
  std::unordered_map<std::string, std::string> name_of;
  std::unordered_set<std::string> ambiguous;
  for (const auto& l : lines) {
    auto [it, inserted] = name_of.try_emplace(l.key, l.name);
    if (!inserted && it->second != l.name) ambiguous.insert(l.key);
  }
  // Functions a reference may name: those signed without ambiguity, by any of their
  // names, mapped to the name a matcher gives them. A name of two such functions with
  // different primary names is unusable (empty).
  std::unordered_map<std::string, std::string> primary_of;
  for (const auto& l : lines) {
    if (ambiguous.count(l.key)) continue;
    for (const auto& alias : l.aliases) {
      auto [it, inserted] = primary_of.try_emplace(alias, l.name);
      if (!inserted && it->second != l.name) it->second.clear();
    }
  }
  // Ambiguous lines, extended by their usable references.
  std::vector<std::string> ref_text(lines.size());
  std::unordered_map<std::string, std::string> ext_name;
  std::unordered_set<std::string> ext_ambiguous;
  std::vector<std::string> ext_key(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const PatLine& l = lines[i];
    if (!ambiguous.count(l.key)) continue;
    std::string& refs = ref_text[i];
    for (const auto& [offset, target] : l.refs) {
      std::string_view name;
      if (target.starts_with("__imp_")) {
        name = target;
      } else if (auto it = primary_of.find(target); it != primary_of.end() && !it->second.empty()) {
        name = it->second;
      } else {
        continue;
      }
      refs += " ^";
      put_hex(refs, offset, 4);
      refs.push_back(' ');
      refs += name;
    }
    ext_key[i] = l.key + refs;
    auto [it, inserted] = ext_name.try_emplace(ext_key[i], l.name);
    if (!inserted && it->second != l.name) ext_ambiguous.insert(ext_key[i]);
  }
  std::unordered_set<std::string> written;
  std::string out;
  if (!lines.empty() && std::all_of(lines.begin(), lines.end(), [&](const PatLine& l) { return l.arch == lines[0].arch; }))
    out += lines[0].arch == Arch::AMD64 ? "# arch: amd64\n" : "# arch: i386\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    const PatLine& l = lines[i];
    if (!ambiguous.count(l.key)) {
      if (!written.insert(l.key).second) continue;
      out += l.text;
    } else {
      if (ref_text[i].empty() || ext_ambiguous.count(ext_key[i]) || !written.insert(ext_key[i]).second) continue;
      size_t at = l.names_end ? l.names_end : l.text.size();
      out.append(l.text, 0, at);
      out += ref_text[i];
      out.append(l.text, at, std::string::npos);
    }
    out.push_back('\n');
  }
  out += "---\n";
  return out;
}

}  // namespace kestrel::flirt
