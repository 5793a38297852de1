// DWARF call-frame table walk. Only what locating function starts needs is decoded: the
// record lengths, the CIE augmentation (for the pointer encoding of FDE addresses) and
// each FDE's initial location.
#include "kestrel/unwind.h"

#include <unordered_map>

namespace kestrel {

namespace {

// Records of one table; compilers emit one per function plus a CIE per unit.
constexpr size_t MAX_FRAME_RECORDS = 1u << 21;

struct Cursor {
  const Memory& mem;
  Addr pos;
  Addr end;
  bool ok = true;
  template <typename T>
  T get() {
    T v{};
    if (pos + sizeof(T) > end || !mem.read(pos, &v, sizeof(T))) ok = false;
    pos += sizeof(T);
    return v;
  }
  uint64_t uleb() {
    uint64_t v = 0;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      uint8_t b = get<uint8_t>();
      if (!ok) return 0;
      v |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) return v;
    }
    ok = false;
    return 0;
  }
  int64_t sleb() {
    int64_t v = 0;
    unsigned shift = 0;
    uint8_t b = 0;
    do {
      b = get<uint8_t>();
      if (!ok || shift >= 64) { ok = false; return 0; }
      v |= int64_t(b & 0x7F) << shift;
      shift += 7;
    } while (b & 0x80);
    if (shift < 64 && (b & 0x40)) v |= -(int64_t(1) << shift);
    return v;
  }
  // An encoded pointer (DW_EH_PE_*). Absent (nullopt) for encodings we do not follow.
  std::optional<uint64_t> pointer(uint8_t enc, unsigned ps) {
    if (enc == 0xFF) return std::nullopt;  // omitted
    Addr field = pos;
    uint64_t v = 0;
    switch (enc & 0x0F) {
      case 0x00: v = ps == 8 ? get<uint64_t>() : get<uint32_t>(); break;
      case 0x01: v = uleb(); break;
      case 0x02: v = get<uint16_t>(); break;
      case 0x03: v = get<uint32_t>(); break;
      case 0x04: v = get<uint64_t>(); break;
      case 0x09: v = static_cast<uint64_t>(sleb()); break;
      case 0x0A: v = static_cast<uint64_t>(int64_t(get<int16_t>())); break;
      case 0x0B: v = static_cast<uint64_t>(int64_t(get<int32_t>())); break;
      case 0x0C: v = get<uint64_t>(); break;
      default: ok = false; return std::nullopt;
    }
    switch (enc & 0x70) {
      case 0x00: break;
      case 0x10: v += field; break;  // pc-relative
      default: return std::nullopt;   // text-, data-, function-relative: not used for starts
    }
    if (ps == 4) v &= 0xFFFFFFFFull;
    return v;
  }
};

}  // namespace

void add_eh_frame_functions(Workspace& ws, Addr start, uint64_t size) {
  const Memory& mem = ws.memory();
  const unsigned ps = ws.pointer_size();
  std::unordered_map<Addr, uint8_t> cie_encoding;
  Addr end = start + size;
  Addr p = start;
  for (size_t n = 0; n < MAX_FRAME_RECORDS && p + 4 <= end; ++n) {
    Cursor c{mem, p, end};
    uint64_t len = c.get<uint32_t>();
    if (!c.ok || len == 0) break;  // terminator
    if (len == 0xFFFFFFFF) len = c.get<uint64_t>();
    Addr body = c.pos;
    if (!c.ok || len > end - body) break;
    Addr next = body + len;
    uint32_t id = c.get<uint32_t>();
    if (id == 0) {
      // CIE: find the FDE pointer encoding in the augmentation.
      uint8_t version = c.get<uint8_t>();
      std::string aug;
      for (size_t i = 0; i < 16; ++i) {
        char ch = static_cast<char>(c.get<uint8_t>());
        if (!c.ok || ch == 0) break;
        aug.push_back(ch);
      }
      c.uleb();
      c.sleb();
      if (version == 1) c.get<uint8_t>();
      else c.uleb();
      uint8_t enc = 0;  // absolute pointer by default
      if (!aug.empty() && aug[0] == 'z') {
        c.uleb();
        for (size_t i = 1; i < aug.size() && c.ok; ++i) {
          if (aug[i] == 'R') enc = c.get<uint8_t>();
          else if (aug[i] == 'L') c.get<uint8_t>();
          else if (aug[i] == 'P') {
            uint8_t penc = c.get<uint8_t>();
            c.pointer(penc & 0x7F, ps);
          } else if (aug[i] != 'S' && aug[i] != 'B') break;
        }
      }
      if (c.ok) cie_encoding[p] = enc;
    } else {
      Addr cie = body - id;
      auto it = cie_encoding.find(cie);
      if (it != cie_encoding.end()) {
        auto begin = c.pointer(it->second, ps);
        auto range = c.pointer(it->second & 0x0F, ps);  // the length: same format, absolute
        if (c.ok && begin && *begin && mem.is_executable(*begin)) {
          ws.add_function_hint(*begin, Hint::UNWIND);
          if (range && *range < (1u << 24)) ws.add_function_range(*begin, *begin + *range);
        }
      }
    }
    p = next;
  }
}

}  // namespace kestrel
