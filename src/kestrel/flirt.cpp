// Matching loaded signatures against the functions of a workspace.
//
// For a candidate function start `a` with bytes S (from `a` to the end of the loaded bytes
// of its memory map) and pattern size P, a module matches when
//   0. the file it comes from declares no architecture or the workspace's one;
//   1. every literal position of its pattern lies inside S and equals the byte there
//      (wildcards match anything, also past the end of S);
//   2. S holds at least the module's length in bytes;
//   3. crc_len = 0, or crc16(S[P .. P + crc_len)) equals its CRC;
//   4. each tail byte S[P + crc_len + offset] lies inside S and equals its value;
//   5. each reference holds: the instruction covering a + offset refers to an import, a
//      thunk of an import, a named function or a function the signatures recognise
//      (recursively, at most MAX_REFERENCE_DEPTH deep; a cycle fails) whose name is the
//      referenced name ("." is satisfied by any data reference).
//
// Decision when several modules match: every matching module contributes its primary
// name (SignatureTree::primary_name). If all of them give the same name, the function is
// that library function; if they give two or more different names, nothing is claimed
// (a guess between look-alike functions would name code wrongly). The result therefore
// does not depend on the order of files or modules.
#include <algorithm>
#include <unordered_set>

#include "kestrel/flirt.h"
#include "kestrel/workspace.h"

namespace kestrel::flirt {

namespace {

constexpr std::array<uint16_t, 256> make_crc_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}
constexpr auto CRC_TABLE = make_crc_table();

// Marks a cache entry whose match is being computed (a reference cycle reaches it).
const std::string IN_PROGRESS("\x01", 1);

std::string_view strip_decorations(std::string_view s) {
  if (s.starts_with("__imp_")) s.remove_prefix(6);
  if (!s.empty() && (s[0] == '_' || s[0] == '@')) s.remove_prefix(1);
  if (auto at = s.rfind('@'); at != std::string_view::npos && at > 0 && at + 1 < s.size() &&
                              std::all_of(s.begin() + at + 1, s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    s = s.substr(0, at);
  return s;
}

}  // namespace

uint16_t crc16(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return 0;
  uint16_t crc = 0xFFFF;
  for (uint8_t b : bytes) crc = static_cast<uint16_t>((crc >> 8) ^ CRC_TABLE[(crc ^ b) & 0xFF]);
  crc = static_cast<uint16_t>(~crc);
  return static_cast<uint16_t>((crc << 8) | (crc >> 8));
}

bool same_symbol(std::string_view sig, std::string_view known) {
  if (sig == known) return true;
  // "module.symbol" as imports and thunks are named.
  if (auto dot = known.find('.'); dot != std::string_view::npos && dot > 0) {
    std::string_view sym = known.substr(dot + 1);
    if (sig == sym) return true;
    known = sym;
  }
  std::string_view a = strip_decorations(sig), b = strip_decorations(known);
  return !a.empty() && a == b;
}

const Name* SignatureTree::primary_name(const Module& m) const {
  const Name* pub = nullptr;
  const Name* loc = nullptr;
  for (const Name& n : names(m)) {
    if (n.offset != 0 || n.collision) continue;
    (n.local ? loc : pub) = &n;
  }
  return pub ? pub : loc;
}

Matcher::Matcher(const SignatureTree& tree, const Workspace& ws) : tree_(tree), ws_(ws) {
  for (uint32_t i = 0; i < tree.sources().size(); ++i) {
    auto arch = tree.source_arch(i);
    source_ok_.push_back(!arch || *arch == ws.arch());
  }
}

bool Matcher::module_matches(const Module& m, Addr a, std::span<const uint8_t> s, unsigned depth) {
  const Leaf& leaf = tree_.leaves()[m.leaf];
  size_t p = leaf.pattern_size;
  if (!source_ok_[m.source] || s.size() < m.length) return false;
  if (m.crc_len > 0) {
    if (s.size() < p + m.crc_len) return false;
    if (crc16(s.subspan(p, m.crc_len)) != m.crc) return false;
  }
  size_t tail_base = p + m.crc_len;
  for (const TailRun& t : tree_.tails(m)) {
    size_t at = tail_base + t.offset;
    if (at + t.length > s.size()) return false;
    auto want = tree_.tail_bytes(t);
    if (!std::equal(want.begin(), want.end(), s.begin() + static_cast<std::ptrdiff_t>(at))) return false;
  }
  for (const Reference& r : tree_.references(m))
    if (!reference_holds(r, a, depth)) return false;
  return true;
}

bool Matcher::reference_holds(const Reference& r, Addr a, unsigned depth) {
  Addr at = a + r.offset;
  // The instruction covering `at`.
  std::optional<Location> insn;
  for (unsigned k = 0; k < 15 && k <= at; ++k) {
    uint8_t c = ws_.code_byte(at - k);
    if (c & (Workspace::CODE_INTERIOR | Workspace::CODE_DATA)) continue;
    unsigned len = c & Workspace::CODE_LENGTH;
    if (len > k) {
      insn = ws_.location_at(at - k);
      break;
    }
  }
  if (!insn) return false;
  for (const Xref& x : ws_.xrefs_from(insn->address)) {
    if (const Import* imp = ws_.import_at(x.to)) {
      if (same_symbol(r.name, imp->symbol)) return true;
      continue;
    }
    if (x.type != XrefType::CODE) {
      if (r.name == ".") return true;
      continue;
    }
    if (const Function* f = ws_.function_at(x.to)) {
      if (!f->thunk_import.empty() && same_symbol(r.name, f->thunk_import)) return true;
      if (!f->name.empty() && same_symbol(r.name, f->name)) return true;
    }
    if (depth + 1 < MAX_REFERENCE_DEPTH) {
      auto name = match_at(x.to, depth + 1);
      if (name && *name == r.name) return true;
    }
  }
  return false;
}

std::vector<uint32_t> Matcher::candidates(Addr a) {
  std::vector<uint32_t> out;
  auto s = ws_.memory().view(a);
  if (s.empty()) return out;
  auto try_leaves = [&](std::span<const uint32_t> leaves) {
    for (uint32_t li : leaves) {
      const Leaf& l = tree_.leaves()[li];
      bool ok = true;
      for (size_t i = 0; i < l.depth; ++i) {
        if (l.literal[i] && (i >= s.size() || s[i] != l.value[i])) {
          ok = false;
          break;
        }
      }
      if (!ok) continue;
      for (uint32_t mi : l.modules)
        if (module_matches(tree_.modules()[mi], a, s, 0)) out.push_back(mi);
    }
  };
  try_leaves(tree_.bucket(s[0]));
  try_leaves(tree_.wild_bucket());
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> Matcher::match_at(Addr a, unsigned depth) {
  auto [it, inserted] = cache_.try_emplace(a, IN_PROGRESS);
  if (!inserted) {
    if (it->second == IN_PROGRESS || it->second.empty()) return std::nullopt;
    return it->second;
  }
  std::string result;
  auto s = ws_.memory().view(a);
  if (!s.empty()) {
    const std::string* name = nullptr;
    bool conflict = false;
    auto consider = [&](std::span<const uint32_t> leaves) {
      for (uint32_t li : leaves) {
        const Leaf& l = tree_.leaves()[li];
        bool ok = true;
        for (size_t i = 0; i < l.depth && ok; ++i)
          ok = !l.literal[i] || (i < s.size() && s[i] == l.value[i]);
        if (!ok) continue;
        for (uint32_t mi : l.modules) {
          const Module& m = tree_.modules()[mi];
          const Name* n = tree_.primary_name(m);
          if (!n) continue;
          if (name && *name == n->name) continue;  // already decided for this name
          if (!module_matches(m, a, s, depth)) continue;
          if (name) conflict = true;
          else name = &n->name;
        }
      }
    };
    consider(tree_.bucket(s[0]));
    consider(tree_.wild_bucket());
    if (name && !conflict) result = *name;
  }
  // The entry may have been rehashed away by recursive inserts: look it up again.
  cache_[a] = result;
  if (result.empty()) return std::nullopt;
  return result;
}

std::optional<std::string> Matcher::match(Addr a) { return match_at(a, 0); }

size_t apply_signatures(const SignatureTree& tree, Workspace& ws) {
  if (tree.modules().empty()) return 0;
  Matcher matcher(tree, ws);
  std::vector<std::pair<Addr, std::string>> found;
  std::unordered_map<Addr, std::string> secondary;
  for (const Function& f : ws.functions()) {
    if (f.is_thunk()) continue;
    auto name = matcher.match(f.entry);
    if (!name) continue;
    found.emplace_back(f.entry, *name);
    // Names at other offsets of the first module (in tree order) that gives this name.
    for (uint32_t mi : matcher.candidates(f.entry)) {
      const Module& m = tree.modules()[mi];
      const Name* p = tree.primary_name(m);
      if (!p || p->name != *name) continue;
      for (const Name& n : tree.names(m))
        if (n.offset != 0 && !n.collision) secondary.try_emplace(f.entry + n.offset, n.name);
      break;
    }
  }
  size_t marked = 0;
  std::unordered_set<Addr> named;
  for (auto& [a, name] : found) {
    ws.set_library_function(a, std::move(name));
    named.insert(a);
    ++marked;
  }
  for (auto& [a, name] : secondary) {
    if (named.count(a) || !ws.function_at(a) || ws.is_thunk(a)) continue;
    ws.set_library_function(a, std::move(name));
    ++marked;
  }
  return marked;
}

}  // namespace kestrel::flirt
