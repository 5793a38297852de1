// Workspace queries and the loader interface.
#include "kestrel/workspace.h"

#include <algorithm>

namespace kestrel {

// bits defaults to the architecture's width (64 for AMD64, 32 for I386); read() and loaders may
// overwrite it.
Workspace::Workspace(Format format, Arch arch) : format_(format), arch_(arch), decoder_(arch) {
  file_.bits = arch == Arch::AMD64 ? 64 : 32;
}
Workspace::~Workspace() = default;

// Past MAX_IMPORTS, imports are dropped without error. An empty name becomes module + "." +
// symbol, e.g. "libc" and "exit" give "libc.exit". Only the first import for a slot is kept.
void Workspace::add_import(Import imp) {
  if (imports_.size() >= MAX_IMPORTS) return;
  if (imp.name.empty()) imp.name = imp.module + "." + imp.symbol;
  if (import_index_.contains(imp.slot)) return;
  import_index_.emplace(imp.slot, static_cast<uint32_t>(imports_.size()));
  imports_.push_back(std::move(imp));
}

void Workspace::add_export(Export exp) {
  if (exports_.size() >= MAX_EXPORTS) return;
  exports_.push_back(std::move(exp));
}

void Workspace::add_symbol(Symbol sym) {
  if (symbols_.size() >= MAX_SYMBOLS) return;
  symbols_.push_back(std::move(sym));
}

// Hints are appended unsorted and may repeat an address; only the cap bounds them.
void Workspace::add_function_hint(Addr a, Hint source) {
  if (hints_.size() >= MAX_FUNCTIONS) return;
  hints_.emplace_back(a, source);
}

// Empty or inverted ranges are ignored. Adding a range marks the list unsorted; the next lookup
// sorts it.
void Workspace::add_function_range(Addr start, Addr end) {
  if (end <= start || function_ranges_.size() >= MAX_FUNCTIONS) return;
  function_ranges_.emplace_back(start, end);
  ranges_sorted_ = false;
}

bool Workspace::inside_function_range(Addr a) const {
  // Sorted lazily inside a const query through const_cast.
  if (!ranges_sorted_) {
    auto& r = const_cast<std::vector<std::pair<Addr, Addr>>&>(function_ranges_);
    std::sort(r.begin(), r.end());
    ranges_sorted_ = true;
  }
  // Ranges do not overlap in practice; look at the last one starting before a.
  auto it = std::lower_bound(function_ranges_.begin(), function_ranges_.end(), std::make_pair(a, Addr{0}));
  if (it == function_ranges_.begin()) return false;
  --it;
  return a > it->first && a < it->second;
}

std::optional<std::pair<Addr, Addr>> Workspace::function_range_at(Addr a) const {
  if (!ranges_sorted_) {
    auto& r = const_cast<std::vector<std::pair<Addr, Addr>>&>(function_ranges_);
    std::sort(r.begin(), r.end());
    ranges_sorted_ = true;
  }
  // Ranges do not overlap in practice; look at the last one starting at or before a.
  auto it = std::upper_bound(function_ranges_.begin(), function_ranges_.end(), std::make_pair(a, ~Addr{0}));
  if (it == function_ranges_.begin()) return std::nullopt;
  --it;
  if (a < it->first || a >= it->second) return std::nullopt;
  return *it;
}

void Workspace::add_noreturn_name(std::string name) { noreturn_names_.insert(std::move(name)); }

const Import* Workspace::import_at(Addr slot) const {
  const uint32_t* i = import_index_.find(slot);
  return i ? &imports_[*i] : nullptr;
}

// Precedence: the function's name, then the first export, then the first symbol at exactly a.
// Exports and symbols are scanned linearly. Returns an empty string when none is named.
std::string Workspace::name_at(Addr a) const {
  if (const Function* f = function_at(a); f && !f->name.empty()) return f->name;
  for (const auto& e : exports_)
    if (e.address == a && !e.name.empty()) return e.name;
  for (const auto& s : symbols_)
    if (s.address == a && !s.name.empty()) return s.name;
  return {};
}

std::vector<Addr> Workspace::function_starts() const {
  std::vector<Addr> out;
  out.reserve(functions_.size());
  for (const auto& f : functions_) out.push_back(f.entry);
  return out;
}

const Function* Workspace::function_at(Addr entry) const {
  const uint32_t* i = function_index_.find(entry);
  return i ? &functions_[*i] : nullptr;
}

// A linear walk over every block of every function; the first function in functions_ order whose
// block covers a is returned.
const Function* Workspace::function_containing(Addr a) const {
  for (const auto& f : functions_) {
    for (uint32_t i = 0; i < f.block_count; ++i) {
      const BasicBlock& b = blocks_[function_blocks_[f.block_first + i]];
      if (a >= b.start && a < b.end()) return &f;
    }
  }
  return nullptr;
}

std::vector<const BasicBlock*> Workspace::blocks(const Function& f) const {
  std::vector<const BasicBlock*> out;
  out.reserve(f.block_count);
  for (uint32_t i = 0; i < f.block_count; ++i) out.push_back(&blocks_[function_blocks_[f.block_first + i]]);
  return out;
}

// Assumes blocks_ is sorted by start; only an exact start matches.
const BasicBlock* Workspace::block_at(Addr start) const {
  auto it = std::lower_bound(blocks_.begin(), blocks_.end(), start,
                             [](const BasicBlock& b, Addr a) { return b.start < a; });
  return it != blocks_.end() && it->start == start ? &*it : nullptr;
}

// In range as long as succ_first + succ_count fits successors_, which read() checks for loaded
// workspaces.
std::span<const Addr> Workspace::successors(const BasicBlock& b) const {
  return std::span<const Addr>(successors_).subspan(b.succ_first, b.succ_count);
}

void Workspace::set_library_function(Addr entry, std::string name) {
  const uint32_t* i = function_index_.find(entry);
  if (!i) return;
  Function& f = functions_[*i];
  // The count rises only the first time a function is marked, so it stays equal to the number of
  // library functions; is_library_function uses zero as a fast exit.
  if (!f.is_library()) ++library_function_count_;
  f.flags |= FUNC_LIBRARY;
  f.library_name = std::move(name);
}
bool Workspace::is_library_function(Addr entry) const {
  if (library_function_count_ == 0) return false;
  const Function* f = function_at(entry);
  return f && f->is_library();
}
std::string Workspace::library_name(Addr entry) const {
  const Function* f = function_at(entry);
  return f ? f->library_name : std::string();
}
bool Workspace::is_thunk(Addr entry) const {
  const Function* f = function_at(entry);
  return f && f->is_thunk();
}
bool Workspace::is_noreturn(Addr entry) const {
  const Function* f = function_at(entry);
  return f && (f->flags & FUNC_NORETURN);
}

std::optional<Instruction> Workspace::decode(Addr a) const {
  auto v = memory_.view(a);
  if (v.empty()) return std::nullopt;
  Instruction insn;
  // At most 15 bytes are passed, the longest x86 instruction. An unmapped address gives an empty
  // view and nullopt.
  if (!decoder_.decode(a, v.first(std::min<size_t>(v.size(), 15)), insn)) return std::nullopt;
  return insn;
}

std::vector<Instruction> Workspace::instructions(const BasicBlock& b) const {
  std::vector<Instruction> out;
  out.reserve(b.insn_count);
  Addr a = b.start;
  // Decodes insn_count instructions one after another from the block's start. It stops early when
  // memory ends or decoding fails, so the result can be shorter than insn_count.
  for (uint32_t i = 0; i < b.insn_count; ++i) {
    // Decoded in place: an instruction is too large to copy twice per block walk.
    const auto v = memory_.view(a);
    if (v.empty()) break;
    Instruction& insn = out.emplace_back();
    if (!decoder_.decode(a, v.first(std::min<size_t>(v.size(), 15)), insn)) {
      out.pop_back();
      break;
    }
    a = insn.next();
  }
  return out;
}

std::span<const Addr> Workspace::jump_table(Addr jump) const {
  auto it = jump_tables_.find(jump);
  if (it == jump_tables_.end()) return {};
  return std::span<const Addr>(jump_table_targets_).subspan(it->second.first, it->second.second);
}

std::vector<Branch> Workspace::branches(const Instruction& insn) const {
  std::array<Branch, 2> br;
  size_t n = insn.branches(br);
  std::vector<Branch> out;
  auto table = jump_table(insn.address);
  for (size_t i = 0; i < n; ++i) {
    // An indirect transfer with no target, at an instruction that has a resolved table, becomes
    // one branch per table entry. The entries are the targets themselves, so DEREFERENCE is
    // cleared and JUMP_TABLE set. A 3-entry table yields 3 branches, plus any fall-through kept
    // below.
    if (!br[i].has_target && !table.empty() && !(br[i].flags & BRANCH_FALL_THROUGH)) {
      for (Addr t : table) out.push_back(Branch{t, true, (br[i].flags & ~BRANCH_DEREFERENCE) | BRANCH_JUMP_TABLE});
      continue;
    }
    out.push_back(br[i]);
  }
  return out;
}

const Workspace::CodeMap* Workspace::code_map_at(Addr a) const {
  // The thread's last hit is tried first; a stale index is bounds-checked and then only costs the
  // search below.
  if (const size_t last = code_map_last_.get(); last < code_maps_.size()) {
    const CodeMap& m = code_maps_[last];
    if (a >= m.start && a - m.start < m.bytes.size()) return &m;
  }
  // Code maps are sorted by start and disjoint (made from the memory maps in order).
  auto it = std::upper_bound(code_maps_.begin(), code_maps_.end(), a,
                             [](Addr v, const CodeMap& m) { return v < m.start; });
  if (it == code_maps_.begin()) return nullptr;
  --it;
  // it->start <= a here, so the subtraction cannot wrap. The hint is updated only on a hit.
  if (a - it->start >= it->bytes.size()) return nullptr;
  code_map_last_.set(static_cast<size_t>(it - code_maps_.begin()));
  return &*it;
}
Workspace::CodeMap* Workspace::code_map_at(Addr a) {
  return const_cast<CodeMap*>(static_cast<const Workspace*>(this)->code_map_at(a));
}

uint8_t Workspace::code_byte(Addr a) const {
  const CodeMap* m = code_map_at(a);
  // Bytes outside every code map read as 0, which location_at treats as no instruction.
  return m ? m->bytes[a - m->start] : 0;
}

std::optional<Location> Workspace::location_at(Addr a) const {
  uint8_t c = code_byte(a);
  // A byte starts an instruction only if it has a length and is neither interior nor data.
  if ((c & CODE_LENGTH) == 0 || (c & (CODE_INTERIOR | CODE_DATA))) return std::nullopt;
  // Only instructions that end a block can stop the flow: the others are known from the
  // code map alone.
  if (!(c & CODE_END)) return Location{a, static_cast<uint32_t>(c & CODE_LENGTH), true, false};
  auto insn = decode(a);
  if (!insn) return std::nullopt;
  Location loc{a, insn->length, true, false};
  // A call to a function that never returns does not fall through either.
  bool stops_here = !insn->falls_through() ||
                    (insn->is_call() && std::binary_search(noreturn_calls_.begin(),
                                                           noreturn_calls_.end(), a));
  loc.no_fall_through = stops_here;
  return loc;
}

std::optional<Addr> Workspace::instruction_before(Addr a) const {
  // Looks back up to 15 bytes for a byte whose recorded length is exactly k, i.e. an instruction
  // ending at a. With a = 0x1005 and length 3 stored at 0x1002, k = 3 returns 0x1002. k <= a keeps
  // a - k from wrapping below zero.
  for (unsigned k = 1; k <= 15 && k <= a; ++k) {
    uint8_t c = code_byte(a - k);
    if (!(c & (CODE_INTERIOR | CODE_DATA)) && (c & CODE_LENGTH) == k) return a - k;
  }
  return std::nullopt;
}

std::optional<Location> Workspace::location_before(Addr a) const {
  const auto at = instruction_before(a);
  return at ? location_at(*at) : std::nullopt;
}

void Workspace::index_xrefs() {
  // Exact duplicates become adjacent after the sort and are removed. xrefs_from assumes xref_order
  // sorts by source first.
  if (!std::is_sorted(xrefs_.begin(), xrefs_.end(), xref_order)) std::sort(xrefs_.begin(), xrefs_.end(), xref_order);
  xrefs_.erase(std::unique(xrefs_.begin(), xrefs_.end(),
                           [](const Xref& x, const Xref& y) {
                             return x.from == y.from && x.to == y.to && x.type == y.type &&
                                    x.flags == y.flags;
                           }),
               xrefs_.end());
  // The page table has at most one entry per cross reference (and at least 4,096 pages):
  // sources spread over a wide range get larger pages.
  from_pages_.clear();
  if (!xrefs_.empty()) {
    from_base_ = xrefs_.front().from;
    const uint64_t span = xrefs_.back().from - from_base_;
    const uint64_t max_pages = std::max<uint64_t>(4096, xrefs_.size());
    from_shift_ = 12;
    while ((span >> from_shift_) + 1 > max_pages) ++from_shift_;
    const size_t pages = static_cast<size_t>(span >> from_shift_) + 1;
    from_pages_.assign(pages + 1, 0);
    size_t i = 0;
    for (size_t p = 0; p <= pages; ++p) {
      while (i < xrefs_.size() && ((xrefs_[i].from - from_base_) >> from_shift_) < p) ++i;
      // from_pages_[p] is the index of the first xref on page p or later. The extra last entry
      // closes the final page, so page p covers [from_pages_[p], from_pages_[p + 1]).
      from_pages_[p] = static_cast<uint32_t>(i);
    }
  }
  // A second index ordered by target then source, holding u32 positions into xrefs_.
  xrefs_by_to_.resize(xrefs_.size());
  for (uint32_t i = 0; i < xrefs_.size(); ++i) xrefs_by_to_[i] = i;
  std::sort(xrefs_by_to_.begin(), xrefs_by_to_.end(), [this](uint32_t i, uint32_t j) {
    if (xrefs_[i].to != xrefs_[j].to) return xrefs_[i].to < xrefs_[j].to;
    return xrefs_[i].from < xrefs_[j].from;
  });
}

std::vector<Xref> Workspace::xrefs_to(Addr a) const {
  auto it = std::lower_bound(xrefs_by_to_.begin(), xrefs_by_to_.end(), a,
                             [this](uint32_t i, Addr v) { return xrefs_[i].to < v; });
  std::vector<Xref> out;
  // Returns copies ordered by source address.
  for (; it != xrefs_by_to_.end() && xrefs_[*it].to == a; ++it) out.push_back(xrefs_[*it]);
  return out;
}

std::vector<Xref> Workspace::xrefs_to(Addr a, XrefType type) const {
  auto all = xrefs_to(a);
  std::erase_if(all, [type](const Xref& x) { return x.type != type; });
  return all;
}

std::span<const Xref> Workspace::xrefs_from(Addr a) const {
  // Sources below the base or past the last page have no entries. The + 1 keeps page + 1 inside
  // from_pages_.
  if (from_pages_.empty() || a < from_base_ || ((a - from_base_) >> from_shift_) + 1 >= from_pages_.size())
    return {};
  const size_t page = static_cast<size_t>((a - from_base_) >> from_shift_);
  auto lo = std::lower_bound(xrefs_.begin() + from_pages_[page], xrefs_.begin() + from_pages_[page + 1], a,
                             [](const Xref& x, Addr v) { return x.from < v; });
  auto hi = lo;
  while (hi != xrefs_.end() && hi->from == a) ++hi;
  return {lo, hi};
}

// Returns the first CODE reference in the sorted order of xrefs_from(a), or nullopt if there is
// none.
std::optional<Xref> Workspace::first_code_xref_from(Addr a) const {
  for (const Xref& x : xrefs_from(a))
    if (x.type == XrefType::CODE) return x;
  return std::nullopt;
}

}  // namespace kestrel
