// Code analysis: function discovery, recursive descent, no-return propagation, jump
// tables, basic blocks, cross references and thunks.
//
// The analysis runs in two passes.
//
// Pass 1 (flow) follows the code of each function from its entry with a work list:
// straight-line code, both sides of conditional jumps, jump targets, resolved jump-table
// entries. Direct call targets become functions. A call to a function whose return
// behaviour is not known yet holds its fall-through path back ("pending"); when all
// queued functions are done, the no-return state of every function is computed
// (a function returns when a return is reachable, when it leaves through an unresolved
// indirect jump, or when it tail-calls a function that returns; it never returns when its
// code is complete without any of these), held-back paths behind returning callees are
// resumed, those behind no-return callees are dropped, and this repeats to a fixpoint.
// Held-back paths that wait on each other (recursion) are resumed as if the callee
// returned. Then discovery rounds add functions from code pointers (in instructions and in
// data) and from prologues in the gaps between known code, each checked by decoding.
//
// Pass 2 (blocks) cuts the code into basic blocks at every branch target, function entry
// and after no-return calls, walks each function's blocks from its entry (a jump to
// another function's entry is a tail call and ends the walk there), and records the cross
// references of every block once.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <exception>
#include <set>
#include <span>
#include <thread>

#include "kestrel/workspace.h"
#include "velk/formats/elf.h"

namespace kestrel {

namespace {

// Open-addressing set of addresses, cleared and reused for every function so that the
// hot loop does not allocate.
class AddrSet {
 public:
  AddrSet() { slots_.assign(64, EMPTY); }
  void clear() {
    if (count_ == 0) return;
    if (slots_.size() > 4096) slots_.assign(64, EMPTY);
    else std::fill(slots_.begin(), slots_.end(), EMPTY);
    count_ = 0;
  }
  // True when newly inserted.
  bool insert(Addr a) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    size_t mask = slots_.size() - 1;
    size_t i = hash(a) & mask;
    while (slots_[i] != EMPTY) {
      if (slots_[i] == a) return false;
      i = (i + 1) & mask;
    }
    slots_[i] = a;
    ++count_;
    return true;
  }
  bool contains(Addr a) const {
    size_t mask = slots_.size() - 1;
    size_t i = hash(a) & mask;
    while (slots_[i] != EMPTY) {
      if (slots_[i] == a) return true;
      i = (i + 1) & mask;
    }
    return false;
  }
  size_t size() const { return count_; }

 private:
  static constexpr Addr EMPTY = ~0ull;
  static size_t hash(Addr a) { return static_cast<size_t>((a * 0x9E3779B97F4A7C15ull) >> 17); }
  void grow() {
    std::vector<Addr> old;
    old.swap(slots_);
    slots_.assign(old.size() * 2, EMPTY);
    count_ = 0;
    for (Addr a : old)
      if (a != EMPTY) insert(a);
  }
  std::vector<Addr> slots_;
  size_t count_ = 0;
};

// Functions that never return, by name (imports and symbols).
const char* const NORETURN_NAMES[] = {
    "ExitProcess", "ExitThread", "FatalExit", "FatalAppExitA", "FatalAppExitW",
    "RtlExitUserThread", "RtlExitUserProcess", "FreeLibraryAndExitThread",
    "exit", "_exit", "_Exit", "abort", "quick_exit", "__stack_chk_fail",
    "__stack_chk_fail_local", "__assert_fail", "__assert_perror_fail", "_assert", "_wassert",
    "__libc_start_main", "__cxa_throw", "__cxa_rethrow", "__cxa_bad_cast", "__cxa_bad_typeid",
    "__cxa_throw_bad_array_new_length", "__cxa_call_unexpected", "_Unwind_Resume",
    "longjmp", "_longjmp", "siglongjmp", "__longjmp_chk", "pthread_exit", "err", "errx",
    "verr", "verrx", "__fortify_fail", "__chk_fail", "_ZSt9terminatev", "__std_terminate",
    "_invalid_parameter_noinfo_noreturn", "_invoke_watson", "__report_rangecheckfailure",
    "__report_gsfailure", "_CxxThrowException", "__gxx_personality_v0_noreturn",
    "_amsg_exit", "__crt_debugger_hook_noreturn", "ExitWindowsEx_noreturn",
};

bool is_nop_like(const Instruction& insn) {
  switch (insn.mnemonic) {
    case ZYDIS_MNEMONIC_NOP:
    case ZYDIS_MNEMONIC_INT3:
      return true;
    case ZYDIS_MNEMONIC_LEA: {
      // lea esi, [esi+0] and friends: padding emitted by assemblers.
      const Operand& d = insn.operands[0];
      const Operand& s = insn.operands[1];
      return d.kind == OperandKind::REGISTER && (s.kind == OperandKind::DISPLACEMENT ||
                                                 s.kind == OperandKind::SCALED_INDEX) &&
             s.disp == 0 && s.base == d.reg &&
             (s.kind == OperandKind::DISPLACEMENT || (s.scale == 1 && s.index == ZYDIS_REGISTER_NONE));
    }
    case ZYDIS_MNEMONIC_XCHG:
      return insn.operand_count == 2 && insn.operands[0].kind == OperandKind::REGISTER &&
             insn.operands[0] == insn.operands[1];
    default:
      return false;
  }
}

bool is_endbr(const Instruction& insn) {
  return insn.mnemonic == ZYDIS_MNEMONIC_ENDBR32 || insn.mnemonic == ZYDIS_MNEMONIC_ENDBR64;
}

}  // namespace

// A value computed by the few instructions before a jump: c + (entry of a table load).
struct SliceValue {
  bool known = false;
  uint64_t c = 0;
  bool has_load = false;
  uint64_t table = 0;     // address of entry 0
  uint16_t index = 0;     // index register
  uint8_t scale = 0;
  uint8_t width = 0;      // entry width in bytes
  bool sign = false;
  Addr load_at = 0;       // the loading instruction
};

class Analyzer {
 public:
  Analyzer(Workspace& ws, const AnalysisOptions& opt) : ws_(ws), opt_(opt) {}
  void run();
  void add_function_after(Addr a);

 private:
  enum class Ret : uint8_t { UNKNOWN, RETURNS, NORETURN };
  struct FnState {
    Addr entry = 0;
    bool has_ret = false;
    bool unknown_exit = false;
    bool incomplete = false;
    uint32_t pending = 0;
    size_t insns = 0;
    std::vector<Addr> tails;
    std::vector<Addr> local_calls;  // subroutines inside the function's own code
    Ret ret = Ret::UNKNOWN;
  };
  struct Pending {
    uint32_t fn;
    Addr call;
    Addr resume;
    Addr callee;
  };
  struct PendingKey {
    uint32_t fn;
    Addr resume;
    bool operator==(const PendingKey& o) const { return fn == o.fn && resume == o.resume; }
  };
  struct PendingKeyHash {
    size_t operator()(const PendingKey& k) const {
      return std::hash<uint64_t>()(k.resume * 0x9E3779B97F4A7C15ull ^ k.fn);
    }
  };

  void setup_code_maps();
  uint32_t add_function(Addr a, bool trusted);
  bool is_function(Addr a) const { return fn_index_.contains(a); }
  void drain_queue();
  void check_stop() const;
  void explore(uint32_t fi, Addr start);
  bool resolve_pending();
  void update_returns();
  Ret callee_ret(Addr target) const;
  bool noreturn_import(Addr slot) const;
  std::optional<Addr> fixed_slot(const Instruction& insn, const Operand& op) const;
  void note_pointers(const Instruction& insn);
  void mark_insn(const Instruction& insn);
  void mark_leader(Addr a);
  bool loaded_code(Addr a) const;

  // Jump tables.
  bool resolve_jump_table(const Instruction& jmp, std::vector<Addr>& targets);
  // The bound a compare with an immediate puts on the memory operand before `before`.
  std::optional<size_t> memory_bound(const Operand& mem, Addr before) const;
  std::optional<Instruction> prev_insn(Addr a) const;
  SliceValue eval_reg(uint16_t reg, Addr before, int depth) const;
  std::optional<size_t> index_bound(uint16_t reg, Addr before, int depth) const;

  // Discovery.
  bool plausible_start(Addr a);
  void mark_data_runs();
  bool function_marker(Addr a);
  size_t discover_pointers();
  size_t discover_gaps();

  // Pass 2. The functions' blocks are built in parts, one part a thread, each with its
  // own lists; a block that two parts reach is built by both, the same way, and kept once.
  struct BlockPart {
    velk::util::LargeVector<BasicBlock> blocks;
    velk::util::LargeVector<Addr> successors;
    AddrMap<uint32_t> index;  // block start -> position in blocks
    // The blocks of function fi (of the part's range) are fblocks[fstart[fi - first] ...
    // fstart[fi - first + 1]), positions in blocks.
    velk::util::LargeVector<uint32_t> fblocks;
    std::vector<size_t> fstart;
    velk::util::LargeVector<Xref> xrefs;  // of instructions pass 1 did not walk
  };
  void build_blocks();
  void build_part(size_t first, size_t last, BlockPart& part);
  uint32_t build_block(Addr start, BlockPart& part);
  void record_xrefs(const Instruction& insn) { record_xrefs(insn, ws_.xrefs_); }
  void record_xrefs(const Instruction& insn, velk::util::LargeVector<Xref>& xrefs) const;
  void keep_block_xrefs();
  void finish_functions();

  Workspace& ws_;
  AnalysisOptions opt_;
  std::vector<FnState> fns_;
  AddrMap<uint32_t> fn_index_;
  std::set<Addr> fn_entries_;  // ordered, for "another function lies between"
  bool crosses_function(Addr from_entry, Addr target) const {
    if (target < from_entry) return true;
    auto it = fn_entries_.upper_bound(from_entry);
    return it != fn_entries_.end() && *it <= target;
  }
  std::deque<uint32_t> queue_;
  std::vector<Pending> pending_;
  std::unordered_set<PendingKey, PendingKeyHash> pending_seen_;  // each path is held back once
  std::unordered_set<Addr> noreturn_sites_;
  std::unordered_set<std::string> noreturn_names_;
  std::vector<Addr> pointer_candidates_;
  // Addresses inside code that instructions of known code use as data: the operands of
  // loads and stores (data_refs_), and the addresses taken by lea, by mov of an immediate
  // or loaded from a GOT slot (lea_refs_, tried as function pointers first: those that
  // are no function are data too). Each names the start of a table that runs on to the
  // next known code (see mark_data_runs).
  std::vector<Addr> data_refs_;
  std::vector<Addr> lea_refs_;
  bool object_symbols_marked_ = false;
  std::vector<std::pair<uint32_t, Addr>> inner_jumps_;  // direct jumps kept inside a function
  size_t discover_tail_calls();
  // Which function first walked each code byte (function index + 1, 0: none), one array
  // per code map; code that more than one function reaches (a cold part jumping back into
  // its hot part, shared tails) is tracked for the later walkers in a set of their own. A
  // function walks an instruction once over all its walks: a path resumed behind a call
  // stops where an earlier walk of the same function went on. Freed before pass 2.
  std::vector<velk::util::LargeVector<uint32_t>> walked_;
  uint32_t* walk_slot(Addr a) {
    const Workspace::CodeMap* m = ws_.code_map_at(a);
    if (!m) return nullptr;
    return &walked_[static_cast<size_t>(m - ws_.code_maps_.data())][a - m->start];
  }
  bool walked_by(uint32_t fi, Addr a) {
    const uint32_t* w = walk_slot(a);
    if (!w || *w == 0) return false;
    if (*w == fi + 1) return true;
    auto it = shared_walks_.find(fi);
    return it != shared_walks_.end() && it->second.contains(a);
  }
  // Code first walked by another function: the addresses each later walker went through.
  std::unordered_map<uint32_t, AddrSet> shared_walks_;
  // Work of the start heuristic: instructions decoded so far against the budget (see
  // MAX_CHECK_DECODES_PER_BYTE), and the gap addresses it refused for good, not tried
  // again in later rounds (their bytes do not change; a refusal that passed a call to a
  // callee whose return is still open is not final, as the callee may never return).
  uint64_t check_decodes_ = 0;
  uint64_t check_budget_ = 0;
  bool check_final_ = true;  // the last refusal cannot change in a later round
  AddrSet gap_rejects_;
  std::unordered_map<Addr, std::vector<Addr>> tables_;
  std::unordered_map<Addr, std::vector<Addr>> block_succ_;
};

void Workspace::analyze(const AnalysisOptions& options) {
  Analyzer a(*this, options);
  a.run();
  // Sorted now, so that the readers of an analysed workspace never sort.
  if (!ranges_sorted_) {
    std::sort(function_ranges_.begin(), function_ranges_.end());
    ranges_sorted_ = true;
  }
  analyzed_ = true;
}

void Workspace::add_function(Addr a) {
  if (!analyzed_) {
    add_function_hint(a, Hint::USER);
    return;
  }
  add_function_hint(a, Hint::USER);
  AnalysisOptions opt;
  opt.pointer_discovery = false;
  opt.prologue_discovery = false;
  Analyzer an(*this, opt);
  an.run();
}

bool Analyzer::loaded_code(Addr a) const { return ws_.code_map_at(a) != nullptr; }

void Analyzer::setup_code_maps() {
  ws_.code_maps_.clear();
  ws_.xrefs_.clear();
  uint64_t total = 0;
  check_budget_ = MIN_CHECK_DECODES;
  // Code is the loaded bytes of executable maps; of an ELF file with section headers, only
  // its executable sections within them: an executable segment may also hold read-only
  // data (.rodata, .eh_frame), which is no place for functions.
  std::vector<std::pair<Addr, uint64_t>> ranges;  // (start, loaded bytes)
  std::vector<std::pair<Addr, Addr>> exec_sections;
  if (ws_.format() == Format::ELF)
    for (const FileSection& sec : ws_.file().sections)
      if ((sec.flags & velk::formats::SHF_EXECINSTR) && sec.type != velk::formats::SHT_NOBITS && sec.size &&
          sec.address + sec.size > sec.address)
        exec_sections.emplace_back(sec.address, sec.address + sec.size);
  std::sort(exec_sections.begin(), exec_sections.end());
  for (const MemoryMap& m : ws_.memory_.maps()) {
    if (!m.executable() || m.bytes.empty()) continue;
    const Addr loaded_end = m.start + m.bytes.size();
    bool any = false;
    for (const auto& [lo, hi] : exec_sections) {
      const Addr a = std::max(lo, m.start), b = std::min(hi, loaded_end);
      if (a >= b) continue;
      if (!ranges.empty() && ranges.back().first + ranges.back().second > a) continue;  // overlapping sections
      ranges.emplace_back(a, b - a);
      any = true;
    }
    if (!any && exec_sections.empty()) ranges.emplace_back(m.start, m.bytes.size());
  }
  for (auto [start, n] : ranges) {
    if (total + n > MAX_CODE_SIZE) n = MAX_CODE_SIZE - total;
    if (n == 0) break;
    total += n;
    check_budget_ += n * MAX_CHECK_DECODES_PER_BYTE;
    Workspace::CodeMap cm;
    cm.start = start;
    cm.bytes.assign(static_cast<size_t>(n), 0);
    ws_.code_maps_.push_back(std::move(cm));
    walked_.emplace_back(static_cast<size_t>(n), 0u);
  }
}

uint32_t Analyzer::add_function(Addr a, bool trusted) {
  if (const uint32_t* known = fn_index_.find(a)) return *known;
  if (fns_.size() >= MAX_FUNCTIONS) return UINT32_MAX;
  if (!loaded_code(a)) return UINT32_MAX;
  if (!trusted && (ws_.inside_function_range(a) || !plausible_start(a))) return UINT32_MAX;
  uint32_t idx = static_cast<uint32_t>(fns_.size());
  fns_.push_back(FnState{});
  fns_.back().entry = a;
  fn_index_.emplace(a, idx);
  fn_entries_.insert(a);
  queue_.push_back(idx);
  mark_leader(a);
  return idx;
}

void Analyzer::mark_leader(Addr a) {
  if (auto* m = ws_.code_map_at(a)) m->bytes[a - m->start] |= Workspace::CODE_LEADER;
}

void Analyzer::mark_insn(const Instruction& insn) {
  auto* m = ws_.code_map_at(insn.address);
  if (!m) return;
  size_t off = static_cast<size_t>(insn.address - m->start);
  uint8_t& c = m->bytes[off];
  const bool ends = insn.flow != Flow::NORMAL && insn.flow != Flow::CALL;
  c = static_cast<uint8_t>((c & (Workspace::CODE_LEADER | Workspace::CODE_END)) | insn.length |
                           (ends ? Workspace::CODE_END : 0));
  for (size_t i = 1; i < insn.length && off + i < m->bytes.size(); ++i) {
    uint8_t& d = m->bytes[off + i];
    if ((d & Workspace::CODE_LENGTH) == 0) d |= Workspace::CODE_INTERIOR;
  }
}

bool Analyzer::noreturn_import(Addr slot) const {
  const Import* imp = ws_.import_at(slot);
  return imp && noreturn_names_.count(imp->symbol);
}

std::optional<Addr> Analyzer::fixed_slot(const Instruction& insn, const Operand& op) const {
  if (auto a = op.fixed_address()) return a;
  // i386 position-independent code reaches the GOT through ebx.
  if (op.kind == OperandKind::DISPLACEMENT && op.base == ZYDIS_REGISTER_EBX &&
      ws_.arch() == Arch::I386 && ws_.file().got_base)
    return (ws_.file().got_base + static_cast<uint64_t>(op.disp)) & 0xFFFFFFFFull;
  return std::nullopt;
}

Analyzer::Ret Analyzer::callee_ret(Addr target) const {
  const uint32_t* fi = fn_index_.find(target);
  return fi ? fns_[*fi].ret : Ret::UNKNOWN;
}

void Analyzer::note_pointers(const Instruction& insn) {
  const bool lea = insn.mnemonic == ZYDIS_MNEMONIC_LEA;
  for (const Operand& op : insn.ops()) {
    Addr v = 0;
    if (op.kind == OperandKind::IMMEDIATE && op.size >= 4) {
      v = op.value;
      // mov reg, imm: how code without position independence takes an address.
      if (insn.mnemonic == ZYDIS_MNEMONIC_MOV && insn.operands[0].kind == OperandKind::REGISTER &&
          opt_.pointer_discovery && loaded_code(v))
        lea_refs_.push_back(v);
    } else if (op.kind == OperandKind::RIP_RELATIVE || op.kind == OperandKind::ABSOLUTE) {
      v = op.value;
      if (!lea) {
        if (loaded_code(v)) {
          // A load or store reads data there.
          data_refs_.push_back(v);
        } else if (insn.mnemonic == ZYDIS_MNEMONIC_MOV && !op.written &&
                   op.size == ws_.pointer_size() && opt_.pointer_discovery && !ws_.import_at(v)) {
          // A pointer loaded from data (a GOT slot of a symbol): an address taken like
          // lea's, of a function or of a table.
          auto p = ws_.read_pointer(v);
          if (p && loaded_code(*p)) {
            lea_refs_.push_back(*p);
            pointer_candidates_.push_back(*p);
          }
        }
        continue;
      }
      if (loaded_code(v) && opt_.pointer_discovery) lea_refs_.push_back(v);
    } else if (op.kind == OperandKind::SCALED_INDEX && op.base == ZYDIS_REGISTER_NONE && !lea) {
      Addr t = static_cast<Addr>(op.disp);
      if (ws_.arch() == Arch::I386) t &= 0xFFFFFFFFull;
      if (loaded_code(t)) data_refs_.push_back(t);
      continue;
    } else {
      continue;
    }
    if (opt_.pointer_discovery && loaded_code(v)) pointer_candidates_.push_back(v);
  }
}

void Analyzer::explore(uint32_t fi, Addr start) {
  // Each path carries whether it runs inside a local subroutine (see CALL below), whose
  // returns go back into this function rather than out of it.
  std::vector<std::pair<Addr, bool>> work{{start, false}};
  while (!work.empty()) {
    auto [a, local] = work.back();
    work.pop_back();
    for (;;) {
      if (fns_[fi].insns >= MAX_FUNCTION_INSNS) {
        fns_[fi].incomplete = true;
        fns_[fi].unknown_exit = true;
        work.clear();
        break;
      }
      uint32_t* walked = walk_slot(a);
      if (!walked) {
        fns_[fi].incomplete = true;
        break;
      }
      // The first walker of an instruction records its cross references (pass 2 keeps
      // those of the instructions that end up in blocks).
      const bool first_walk = *walked == 0;
      if (first_walk) {
        *walked = fi + 1;
      } else if (*walked != fi + 1) {
        if (!shared_walks_[fi].insert(a)) break;
      } else {
        break;
      }
      std::optional<Instruction> oi = ws_.decode(a);
      if (!oi) {
        fns_[fi].incomplete = true;
        break;
      }
      const Instruction& insn = *oi;
      ++fns_[fi].insns;
      mark_insn(insn);
      Addr next = insn.next();
      bool stop = false;
      switch (insn.flow) {
        case Flow::NORMAL:
          note_pointers(insn);
          break;
        case Flow::STOP:
          stop = true;
          break;
        case Flow::RETURN:
          if (!local) fns_[fi].has_ret = true;
          stop = true;
          break;
        case Flow::CONDITIONAL: {
          if (auto t = insn.direct_target()) {
            mark_leader(*t);
            mark_leader(next);
            if (is_function(*t) && *t != fns_[fi].entry) fns_[fi].tails.push_back(*t);
            else if (loaded_code(*t)) work.push_back({*t, local});
          }
          break;
        }
        case Flow::JUMP: {
          stop = true;
          const Operand& op = insn.operands[0];
          if (auto t = insn.direct_target()) {
            mark_leader(*t);
            if (*t != fns_[fi].entry && loaded_code(*t) && !is_function(*t) &&
                crosses_function(fns_[fi].entry, *t) && !ws_.inside_function_range(*t)) {
              // A jump past another function's start (or back before this one's) leaves
              // the function: a tail call to a function of its own.
              add_function(*t, false);
            }
            if (is_function(*t) && *t != fns_[fi].entry) {
              fns_[fi].tails.push_back(*t);
            } else if (loaded_code(*t)) {
              work.push_back({*t, local});
              inner_jumps_.emplace_back(fi, *t);
            } else {
              fns_[fi].unknown_exit = true;
            }
            break;
          }
          if (auto slot = fixed_slot(insn, op)) {
            if (ws_.import_at(*slot)) {
              if (!noreturn_import(*slot) && !local) fns_[fi].has_ret = true;
              break;
            }
            // A jump through a pointer the loader left in place (a function pointer in
            // data): follow it when it names code.
            auto p = ws_.read_pointer(*slot);
            if (p && loaded_code(*p)) {
              uint32_t callee = add_function(*p, false);
              if (callee != UINT32_MAX) {
                fns_[fi].tails.push_back(*p);
                break;
              }
            }
          }
          std::vector<Addr> targets;
          if (opt_.jump_tables && resolve_jump_table(insn, targets)) {
            for (Addr t : targets) {
              mark_leader(t);
              if (!walked_by(fi, t)) work.push_back({t, local});
            }
            tables_[insn.address] = std::move(targets);
          } else {
            fns_[fi].unknown_exit = true;
          }
          break;
        }
        case Flow::CALL: {
          const Operand& op = insn.operands[0];
          if (auto t = insn.direct_target()) {
            if (*t == next) break;  // call $+5: gets its own address
            if (!is_function(*t) && loaded_code(*t)) {
              // A call into the middle of the caller's own unwind range is a local
              // subroutine of that code (start code's "mov ebx, [esp]; ret" getting its
              // address), not a function: explore it as part of the caller.
              auto range = ws_.function_range_at(insn.address);
              if (range && *t > range->first && *t < range->second) {
                mark_leader(*t);
                if (!walked_by(fi, *t)) work.push_back({*t, true});
                fns_[fi].local_calls.push_back(*t);
                break;
              }
            }
            uint32_t callee = add_function(*t, true);
            if (callee == UINT32_MAX || *t == fns_[fi].entry) break;
            Ret r = fns_[callee].ret;
            if (r == Ret::NORETURN) {
              noreturn_sites_.insert(insn.address);
              stop = true;
            } else if (r == Ret::UNKNOWN) {
              stop = true;
              if (pending_seen_.insert(PendingKey{fi, next}).second) {
                pending_.push_back(Pending{fi, insn.address, next, *t});
                ++fns_[fi].pending;
              }
            }
            break;
          }
          if (op.is_memory() || op.kind == OperandKind::REGISTER) {
            if (auto slot = fixed_slot(insn, op)) {
              if (noreturn_import(*slot)) {
                noreturn_sites_.insert(insn.address);
                stop = true;
              } else if (!ws_.import_at(*slot)) {
                // A call through a pointer in data that names code (a GOT entry of a
                // local function, a function-pointer table slot).
                auto p = ws_.read_pointer(*slot);
                if (p && loaded_code(*p)) add_function(*p, false);
              }
            }
          }
          note_pointers(insn);
          break;
        }
      }
      if (first_walk) record_xrefs(insn);
      if (stop) break;
      a = next;
    }
  }
}

void Analyzer::check_stop() const {
  if (opt_.stop && opt_.stop->load(std::memory_order_relaxed)) throw Cancelled("analysis stopped");
}

void Analyzer::drain_queue() {
  while (!queue_.empty()) {
    check_stop();
    uint32_t fi = queue_.front();
    queue_.pop_front();
    explore(fi, fns_[fi].entry);
  }
}

void Analyzer::update_returns() {
  // Fixpoint over the functions whose state is still open.
  for (size_t round = 0; round < MAX_NORETURN_ROUNDS; ++round) {
    bool changed = false;
    for (auto& f : fns_) {
      if (f.ret != Ret::UNKNOWN) continue;
      Ret r = Ret::UNKNOWN;
      if (f.has_ret || f.unknown_exit) {
        r = Ret::RETURNS;
      } else {
        bool all_noreturn = true, any_returns = false;
        for (Addr t : f.tails) {
          Ret tr = callee_ret(t);
          if (tr == Ret::RETURNS) any_returns = true;
          if (tr != Ret::NORETURN) all_noreturn = false;
        }
        if (any_returns) r = Ret::RETURNS;
        else if (all_noreturn && f.pending == 0) r = Ret::NORETURN;
      }
      if (r != Ret::UNKNOWN) {
        f.ret = r;
        changed = true;
      }
    }
    if (!changed) break;
  }
}

bool Analyzer::resolve_pending() {
  update_returns();
  bool progress = false;
  std::vector<Pending> keep;
  std::vector<Pending> resume;
  for (const Pending& p : pending_) {
    Ret r = callee_ret(p.callee);
    if (r == Ret::UNKNOWN) {
      keep.push_back(p);
      continue;
    }
    --fns_[p.fn].pending;
    progress = true;
    if (r == Ret::NORETURN) {
      noreturn_sites_.insert(p.call);
    } else {
      resume.push_back(p);
    }
  }
  if (!progress && !keep.empty()) {
    // Everything left waits on something that waits on it: assume the callees return.
    for (const Pending& p : keep) {
      --fns_[p.fn].pending;
      resume.push_back(p);
    }
    keep.clear();
    progress = true;
  }
  pending_ = std::move(keep);
  for (const Pending& p : resume) explore(p.fn, p.resume);
  return progress;
}

// ---- jump tables

std::optional<Instruction> Analyzer::prev_insn(Addr a) const {
  auto loc = ws_.location_before(a);
  if (!loc) return std::nullopt;
  auto insn = ws_.decode(loc->address);
  if (!insn || !insn->falls_through()) return std::nullopt;
  return insn;
}

namespace {
bool writes_reg(const Instruction& insn, uint16_t family) {
  return insn.operand_count && insn.operands[0].kind == OperandKind::REGISTER &&
         insn.operands[0].written && register_family(insn.operands[0].reg) == family;
}
SliceValue constant(uint64_t c) {
  SliceValue v;
  v.known = true;
  v.c = c;
  return v;
}
SliceValue sum(SliceValue a, const SliceValue& b) {
  if (!a.known || !b.known || (a.has_load && b.has_load)) return SliceValue{};
  if (b.has_load) {
    SliceValue r = b;
    r.c += a.c;
    return r;
  }
  a.c += b.c;
  return a;
}
}  // namespace

SliceValue Analyzer::eval_reg(uint16_t reg, Addr before, int depth) const {
  if (depth > 4) return {};
  uint16_t fam = register_family(reg);
  Addr a = before;
  for (size_t i = 0; i < MAX_SLICE_INSNS; ++i) {
    auto oi = prev_insn(a);
    if (!oi) break;
    const Instruction& insn = *oi;
    a = insn.address;
    if (insn.is_call()) {
      // i386 PIC: call to a stub "mov reg, [esp]; ret" loads the return address.
      if (auto t = insn.direct_target()) {
        auto b = ws_.read_bytes(*t, 4);
        if (b.size() == 4 && b[0] == 0x8B && b[2] == 0x24 && b[3] == 0xC3 && (b[1] & 0xC7) == 0x04) {
          static const uint16_t regs[] = {ZYDIS_REGISTER_EAX, ZYDIS_REGISTER_ECX, ZYDIS_REGISTER_EDX,
                                          ZYDIS_REGISTER_EBX, ZYDIS_REGISTER_ESP, ZYDIS_REGISTER_EBP,
                                          ZYDIS_REGISTER_ESI, ZYDIS_REGISTER_EDI};
          if (register_family(regs[(b[1] >> 3) & 7]) == fam) return constant(insn.next());
        }
      }
      if (fam == register_family(ZYDIS_REGISTER_EAX) || fam == register_family(ZYDIS_REGISTER_ECX) ||
          fam == register_family(ZYDIS_REGISTER_EDX))
        return {};
      continue;
    }
    if (!writes_reg(insn, fam)) continue;
    const Operand* src = insn.operand_count > 1 ? &insn.operands[1] : nullptr;
    switch (insn.mnemonic) {
      case ZYDIS_MNEMONIC_MOV:
      case ZYDIS_MNEMONIC_MOVSXD:
      case ZYDIS_MNEMONIC_MOVSX:
      case ZYDIS_MNEMONIC_MOVZX: {
        if (!src) return {};
        if (src->kind == OperandKind::REGISTER) return eval_reg(src->reg, a, depth + 1);
        if (src->kind == OperandKind::IMMEDIATE) return constant(src->value);
        if (src->kind == OperandKind::SCALED_INDEX && (src->scale == 4 || src->scale == 8)) {
          SliceValue v;
          uint64_t base = 0;
          if (src->base != ZYDIS_REGISTER_NONE) {
            SliceValue b = eval_reg(src->base, a, depth + 1);
            if (!b.known || b.has_load) return {};
            base = b.c;
          }
          v.known = true;
          v.has_load = true;
          v.table = base + static_cast<uint64_t>(src->disp);
          if (ws_.arch() == Arch::I386) v.table &= 0xFFFFFFFFull;
          v.index = src->index;
          v.scale = src->scale;
          v.width = src->size ? src->size : src->scale;
          v.sign = insn.mnemonic == ZYDIS_MNEMONIC_MOVSXD || insn.mnemonic == ZYDIS_MNEMONIC_MOVSX;
          v.load_at = insn.address;
          return v;
        }
        return {};
      }
      case ZYDIS_MNEMONIC_LEA: {
        if (!src) return {};
        if (src->kind == OperandKind::RIP_RELATIVE || src->kind == OperandKind::ABSOLUTE)
          return constant(src->value);
        if (src->kind == OperandKind::DISPLACEMENT) {
          return sum(eval_reg(src->base, a, depth + 1), constant(static_cast<uint64_t>(src->disp)));
        }
        if (src->kind == OperandKind::SCALED_INDEX && src->scale == 1 && src->base != ZYDIS_REGISTER_NONE) {
          return sum(sum(eval_reg(src->base, a, depth + 1), eval_reg(src->index, a, depth + 1)),
                     constant(static_cast<uint64_t>(src->disp)));
        }
        return {};
      }
      case ZYDIS_MNEMONIC_ADD: {
        if (!src) return {};
        SliceValue lhs = eval_reg(reg, a, depth + 1);
        if (src->kind == OperandKind::REGISTER) return sum(lhs, eval_reg(src->reg, a, depth + 1));
        if (src->kind == OperandKind::IMMEDIATE) {
          uint64_t imm = src->value;
          if (src->size == 4 && ws_.arch() == Arch::AMD64) imm = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(imm)));
          return sum(lhs, constant(imm));
        }
        // add reg, [table + index*4]: a load added to the register.
        if (src->kind == OperandKind::SCALED_INDEX && (src->scale == 4 || src->scale == 8)) {
          SliceValue v;
          uint64_t base = 0;
          if (src->base != ZYDIS_REGISTER_NONE) {
            SliceValue b = eval_reg(src->base, a, depth + 1);
            if (!b.known || b.has_load) return {};
            base = b.c;
          }
          v.known = true;
          v.has_load = true;
          v.table = base + static_cast<uint64_t>(src->disp);
          if (ws_.arch() == Arch::I386) v.table &= 0xFFFFFFFFull;
          v.index = src->index;
          v.scale = src->scale;
          v.width = src->size ? src->size : src->scale;
          v.load_at = insn.address;
          return sum(lhs, v);
        }
        return {};
      }
      default:
        return {};
    }
  }
  // i386 position-independent code keeps the GOT address in ebx.
  if (fam == register_family(ZYDIS_REGISTER_EBX) && ws_.arch() == Arch::I386 && ws_.file().got_base)
    return constant(ws_.file().got_base);
  return {};
}

std::optional<size_t> Analyzer::index_bound(uint16_t reg, Addr before, int depth) const {
  if (depth > 3) return std::nullopt;
  uint16_t fam = register_family(reg);
  Addr a = before;
  for (size_t i = 0; i < MAX_SLICE_INSNS; ++i) {
    auto oi = prev_insn(a);
    if (!oi) break;
    const Instruction& insn = *oi;
    Addr next_a = insn.address;
    if (insn.mnemonic == ZYDIS_MNEMONIC_CMP && insn.operand_count == 2 &&
        insn.operands[0].kind == OperandKind::REGISTER &&
        register_family(insn.operands[0].reg) == fam &&
        insn.operands[1].kind == OperandKind::IMMEDIATE) {
      uint64_t imm = insn.operands[1].value;
      if (imm >= MAX_JUMP_TABLE_ENTRIES) return std::nullopt;
      // The conditional jump after the compare tells whether the bound is inclusive.
      auto jcc = ws_.decode(insn.next());
      if (jcc && (jcc->mnemonic == ZYDIS_MNEMONIC_JNB || jcc->mnemonic == ZYDIS_MNEMONIC_JB))
        return static_cast<size_t>(imm);
      return static_cast<size_t>(imm + 1);
    }
    if (writes_reg(insn, fam)) {
      const Operand* src = insn.operand_count > 1 ? &insn.operands[1] : nullptr;
      if (!src) return std::nullopt;
      switch (insn.mnemonic) {
        case ZYDIS_MNEMONIC_MOV:
        case ZYDIS_MNEMONIC_MOVZX:
        case ZYDIS_MNEMONIC_MOVSX:
        case ZYDIS_MNEMONIC_MOVSXD:
          if (src->kind == OperandKind::REGISTER) {
            fam = register_family(src->reg);  // a copy or widening: follow the source
            break;
          }
          if (insn.mnemonic == ZYDIS_MNEMONIC_MOVZX && src->size == 1 &&
              src->kind == OperandKind::SCALED_INDEX && src->scale == 1 &&
              src->base == ZYDIS_REGISTER_NONE) {
            // Two-level table: the index is a byte from a first table; the bound is the
            // largest byte in that table's range.
            auto n = index_bound(src->index, insn.address, depth + 1);
            if (!n) return std::nullopt;
            auto bytes = ws_.read_bytes(src->value, *n);
            if (bytes.size() != *n) return std::nullopt;
            uint8_t mx = 0;
            for (uint8_t b : bytes) mx = std::max(mx, b);
            return static_cast<size_t>(mx) + 1;
          }
          // The index is a value of memory that a compare bounded in place first.
          if (src->is_memory()) return memory_bound(*src, insn.address);
          return std::nullopt;
        case ZYDIS_MNEMONIC_AND:
          if (src->kind == OperandKind::IMMEDIATE && src->value < MAX_JUMP_TABLE_ENTRIES)
            return static_cast<size_t>(src->value) + 1;
          return std::nullopt;
        case ZYDIS_MNEMONIC_SUB:
        case ZYDIS_MNEMONIC_ADD:
          // Case values starting above zero: the index is rebased after the compare.
          if (src->kind == OperandKind::IMMEDIATE) break;
          return std::nullopt;
        default:
          return std::nullopt;
      }
    }
    a = next_a;
  }
  return std::nullopt;
}

namespace {

// The same memory, named the same way: a RIP-relative operand by its address.
bool same_memory(const Operand& a, const Operand& b) {
  if (a.kind != b.kind || a.size != b.size || a.base != b.base || a.index != b.index || a.scale != b.scale)
    return false;
  return a.fixed_address() ? a.value == b.value : a.disp == b.disp;
}

}  // namespace

std::optional<size_t> Analyzer::memory_bound(const Operand& mem, Addr before) const {
  // cmp [m], n; ja default; ...; mov reg, [m]: nothing between may change m's registers or
  // write memory, and a call or a jump target in between ends the search.
  Addr a = before;
  for (size_t i = 0; i < MAX_SLICE_INSNS; ++i) {
    if (i > 0 && (ws_.code_byte(a) & Workspace::CODE_LEADER)) return std::nullopt;
    auto oi = prev_insn(a);
    if (!oi) return std::nullopt;
    const Instruction& insn = *oi;
    if (insn.mnemonic == ZYDIS_MNEMONIC_CMP && insn.operand_count == 2 && same_memory(insn.operands[0], mem) &&
        insn.operands[1].kind == OperandKind::IMMEDIATE) {
      const uint64_t imm = insn.operands[1].value;
      if (imm >= MAX_JUMP_TABLE_ENTRIES) return std::nullopt;
      // The conditional jump that tests the compare: moves and address computations,
      // which leave the flags alone, may come between.
      for (Addr j = insn.next(); j < before;) {
        auto jcc = ws_.decode(j);
        if (!jcc) return std::nullopt;
        switch (jcc->mnemonic) {
          case ZYDIS_MNEMONIC_JNB: case ZYDIS_MNEMONIC_JB:
            return static_cast<size_t>(imm);
          case ZYDIS_MNEMONIC_JNBE: case ZYDIS_MNEMONIC_JBE:
            return static_cast<size_t>(imm + 1);
          case ZYDIS_MNEMONIC_MOV: case ZYDIS_MNEMONIC_MOVZX: case ZYDIS_MNEMONIC_MOVSX:
          case ZYDIS_MNEMONIC_MOVSXD: case ZYDIS_MNEMONIC_LEA: case ZYDIS_MNEMONIC_NOP:
            j = jcc->next();
            continue;
          default:
            return std::nullopt;  // a signed or equality test, or the flags changed
        }
      }
      return std::nullopt;
    }
    if (insn.flow == Flow::CALL) return std::nullopt;
    for (const Operand& op : insn.ops())
      if (op.written && op.is_memory()) return std::nullopt;
    if ((mem.base != ZYDIS_REGISTER_NONE && writes_reg(insn, register_family(mem.base))) ||
        (mem.index != ZYDIS_REGISTER_NONE && writes_reg(insn, register_family(mem.index))))
      return std::nullopt;
    a = insn.address;
  }
  return std::nullopt;
}

bool Analyzer::resolve_jump_table(const Instruction& jmp, std::vector<Addr>& targets) {
  if (jmp.operand_count == 0) return false;
  const Operand& op = jmp.operands[0];
  SliceValue v;
  const unsigned psize = ws_.pointer_size();
  if (op.kind == OperandKind::REGISTER) {
    v = eval_reg(op.reg, jmp.address, 0);
  } else if (op.kind == OperandKind::SCALED_INDEX && op.scale == psize) {
    uint64_t base = 0;
    if (op.base != ZYDIS_REGISTER_NONE) {
      SliceValue b = eval_reg(op.base, jmp.address, 0);
      if (!b.known || b.has_load) return false;
      base = b.c;
    }
    v.known = true;
    v.has_load = true;
    v.table = base + static_cast<uint64_t>(op.disp);
    if (ws_.arch() == Arch::I386) v.table &= 0xFFFFFFFFull;
    v.index = op.index;
    v.scale = op.scale;
    v.width = static_cast<uint8_t>(psize);
    v.load_at = jmp.address;
  } else {
    return false;
  }
  if (!v.known || !v.has_load || v.width == 0 || v.width > 8) return false;
  if (!ws_.is_valid_pointer(v.table)) return false;
  auto bound = index_bound(v.index, v.load_at, 0);
  size_t limit = bound ? *bound : 256;  // unbounded tables stop at the first bad entry
  if (limit == 0 || limit > MAX_JUMP_TABLE_ENTRIES) return false;
  const uint64_t mask = ws_.arch() == Arch::I386 ? 0xFFFFFFFFull : ~0ull;
  for (size_t i = 0; i < limit; ++i) {
    uint64_t raw = 0;
    Addr at = v.table + i * v.scale;
    if (!ws_.memory().read(at, &raw, v.width)) break;
    if (v.sign && v.width < 8) {
      unsigned sh = 64 - 8 * v.width;
      raw = static_cast<uint64_t>(static_cast<int64_t>(raw << sh) >> sh);
    }
    Addr t = (v.c + raw) & mask;
    if (!loaded_code(t)) {
      if (bound) continue;  // a bounded table may hold a hole; skip it
      break;
    }
    if (!bound && i > 0) {
      // Without a bound the table ends where other known things begin.
      uint8_t c = ws_.code_byte(at);
      if (c & Workspace::CODE_LENGTH) break;
    }
    targets.push_back(t);
  }
  // Mark the table as data when it sits inside code.
  if (!targets.empty()) {
    for (size_t i = 0; i < limit * v.scale; ++i) {
      auto* m = ws_.code_map_at(v.table + i);
      if (!m) break;
      uint8_t& c = m->bytes[v.table + i - m->start];
      if (c == 0) c = Workspace::CODE_DATA;
    }
  }
  std::sort(targets.begin(), targets.end());
  targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
  return !targets.empty();
}

// ---- discovery

bool Analyzer::plausible_start(Addr a) {
  if (!loaded_code(a)) return false;
  uint8_t c = ws_.code_byte(a);
  if (c & (Workspace::CODE_INTERIOR | Workspace::CODE_DATA)) return false;
  if (c & Workspace::CODE_LENGTH) return true;  // already code: a start inside known code
  // Decode a straight run: it must reach a return, a jump or a call into known code
  // without invalid bytes, and must not begin with padding or zero bytes. Data read as
  // code gives itself away by what compilers and assemblers never write: a first
  // instruction that pops what the caller did not push or tests flags nobody set, the
  // stack pointer exchanged with another register, memory operands that point
  // outside the image, 64-bit absolute addresses, a return that pops arguments in 64-bit
  // code, a trap reached on a straight path without a call before it.
  check_final_ = true;
  const bool wide = ws_.arch() == Arch::AMD64;
  bool called = false;
  bool fpu_status = false;  // fnstsw seen
  Addr p = a;
  for (size_t i = 0; i < 256; ++i) {
    if (++check_decodes_ > check_budget_) return false;
    auto insn = ws_.decode(p);
    if (!insn) return false;
    if (i == 0 && (is_nop_like(*insn) ||
                   (insn->length == 2 && ws_.read_byte(p) == 0 && ws_.read_byte(p + 1) == 0)))
      return false;
    uint8_t cb = ws_.code_byte(p);
    if (cb & (Workspace::CODE_INTERIOR | Workspace::CODE_DATA)) return false;
    if (i > 0 && (cb & Workspace::CODE_LENGTH)) return false;  // runs into known code
    switch (insn->mnemonic) {
      case ZYDIS_MNEMONIC_IN: case ZYDIS_MNEMONIC_INSB: case ZYDIS_MNEMONIC_INSD:
      case ZYDIS_MNEMONIC_OUT: case ZYDIS_MNEMONIC_OUTSB: case ZYDIS_MNEMONIC_OUTSD:
      case ZYDIS_MNEMONIC_HLT: case ZYDIS_MNEMONIC_CLI: case ZYDIS_MNEMONIC_STI:
      case ZYDIS_MNEMONIC_INTO: case ZYDIS_MNEMONIC_LES: case ZYDIS_MNEMONIC_LDS:
      case ZYDIS_MNEMONIC_ARPL: case ZYDIS_MNEMONIC_BOUND: case ZYDIS_MNEMONIC_AAM:
      case ZYDIS_MNEMONIC_AAD: case ZYDIS_MNEMONIC_AAA: case ZYDIS_MNEMONIC_AAS:
      case ZYDIS_MNEMONIC_DAA: case ZYDIS_MNEMONIC_DAS:
      case ZYDIS_MNEMONIC_LAHF: case ZYDIS_MNEMONIC_INT1: case ZYDIS_MNEMONIC_SALC:
      case ZYDIS_MNEMONIC_XLAT:
        return false;
      case ZYDIS_MNEMONIC_SAHF:
        // x87 code moves the compare flags over with fnstsw ax; sahf.
        if (!fpu_status) return false;
        break;
      case ZYDIS_MNEMONIC_FNSTSW:
        fpu_status = true;
        break;
      case ZYDIS_MNEMONIC_POP:
        if (i == 0) return false;
        break;
      case ZYDIS_MNEMONIC_XCHG:
        for (const Operand& op : insn->ops())
          if (op.kind == OperandKind::REGISTER && (op.reg == ZYDIS_REGISTER_ESP || op.reg == ZYDIS_REGISTER_RSP))
            return false;
        break;
      case ZYDIS_MNEMONIC_RET:
        if (wide && insn->operand_count && insn->operands[0].kind == OperandKind::IMMEDIATE) return false;
        break;
      default:
        break;
    }
    if (insn->segment != ZYDIS_REGISTER_NONE && insn->segment != ZYDIS_REGISTER_FS &&
        insn->segment != ZYDIS_REGISTER_GS)
      return false;
    if (auto t = insn->direct_target(); t && !ws_.is_valid_pointer(*t)) return false;
    if (insn->segment == ZYDIS_REGISTER_NONE) {
      for (const Operand& op : insn->ops()) {
        if (op.kind == OperandKind::RIP_RELATIVE && !ws_.is_valid_pointer(op.value)) return false;
        if (op.kind == OperandKind::ABSOLUTE && wide) return false;
      }
    }
    switch (insn->flow) {
      case Flow::CONDITIONAL:
        if (i == 0) return false;  // flags are not set at an entry
        break;
      case Flow::RETURN:
      case Flow::JUMP:
        return i > 0 || insn->flow == Flow::JUMP;
      case Flow::STOP:
        // ud2 ends code that must not go on; a breakpoint only follows a call that does
        // not return (or is padding, which the gap walk skips).
        return i > 0 && (called || insn->mnemonic != ZYDIS_MNEMONIC_INT3);
      case Flow::CALL:
        called = true;
        if (auto t = insn->direct_target()) {
          Ret r = callee_ret(*t);
          if (r == Ret::NORETURN) return true;
          if (r == Ret::UNKNOWN) check_final_ = false;  // may yet turn out never to return
        }
        break;
      default:
        break;
    }
    p = insn->next();
  }
  return false;
}

// An end-branch marker: compilers and assemblers put it at the entry of every function
// that may be reached indirectly; four fixed bytes that tables hardly ever hold.
bool Analyzer::function_marker(Addr a) {
  if (ws_.code_byte(a) != 0) return false;
  // An end-branch marker starts with its F3 prefix, perhaps after other prefixes: most
  // bytes need no decoding.
  const uint8_t b = ws_.read_byte(a).value_or(0);
  const bool prefix = b == 0xF3 || b == 0xF2 || b == 0xF0 || b == 0x66 || b == 0x67 || b == 0x2E ||
                      b == 0x3E || b == 0x26 || b == 0x36 || b == 0x64 || b == 0x65 || (b & 0xF0) == 0x40;
  if (!prefix) return false;
  auto insn = ws_.decode(a);
  return insn && is_endbr(*insn);
}

// Tables inside code. Assembler-written code keeps its constants in .text, and the gap
// heuristics would take many starts inside one large table. Known data is marked
// CODE_DATA, which the start heuristics refuse and the gap walk skips:
//  - symbols that name data (ELF object symbols with a size) inside code;
//  - from each address that known code reads or writes (or takes with lea, once that
//    address turned out to be no function), the unknown bytes up to the next known code:
//    the table and what follows it in the same gap, which is how such code is laid out
//    (functions, then their tables). An end-branch marker in the run ends it, and so
//    does alignment padding before a plausible start: a function follows the table.
void Analyzer::mark_data_runs() {
  // limit: the symbol's size for a symbol (the run is exactly that), MAX_DATA_RUN for a
  // reference (the run ends early where code visibly goes on).
  auto mark_run = [&](Addr from, uint64_t limit, bool exact) {
    Workspace::CodeMap* m = ws_.code_map_at(from);
    if (!m) return;
    size_t off = static_cast<size_t>(from - m->start);
    size_t end = static_cast<size_t>(std::min<uint64_t>(m->bytes.size(), off + std::min(limit, MAX_DATA_RUN)));
    if (exact) {
      for (size_t i = off; i < end; ++i)
        if (m->bytes[i] == 0) m->bytes[i] = Workspace::CODE_DATA;
      return;
    }
    size_t pad = 0;  // padding bytes right before i
    for (size_t i = off; i < end && m->bytes[i] == 0;) {
      const Addr at = m->start + i;
      if (i > off) {
        if (function_marker(at)) break;
        // Alignment padding up to a 16-byte boundary where a plausible start follows:
        // the table ended, and code goes on.
        if (pad >= 2 && (at & 15) == 0 && plausible_start(at)) break;
      }
      size_t len = 1;
      const uint8_t b = ws_.read_byte(at).value_or(0);
      if (b == 0x90 || b == 0xCC) {
        ++pad;
      } else if (b == 0x66 || b == 0x0F || b == 0x8D || b == 0x2E) {
        auto insn = ws_.decode(at);
        if (insn && is_nop_like(*insn)) {
          len = insn->length;
          pad += len;
        } else {
          pad = 0;
        }
      } else {
        pad = 0;
      }
      for (size_t k = 0; k < len && i < end && m->bytes[i] == 0; ++k, ++i) m->bytes[i] = Workspace::CODE_DATA;
    }
  };
  if (!object_symbols_marked_) {
    object_symbols_marked_ = true;
    for (const Symbol& s : ws_.symbols_)
      if ((s.info & 0xF) == 1 && s.size > 0 && !fn_index_.contains(s.address)) mark_run(s.address, s.size, true);
  }
  std::sort(data_refs_.begin(), data_refs_.end());
  data_refs_.erase(std::unique(data_refs_.begin(), data_refs_.end()), data_refs_.end());
  for (Addr d : data_refs_)
    if (!is_function(d)) mark_run(d, MAX_DATA_RUN, false);
  data_refs_.clear();
}

size_t Analyzer::discover_pointers() {
  size_t before = fns_.size();
  std::vector<Addr> cands;
  cands.swap(pointer_candidates_);
  std::vector<Addr> taken;  // addresses taken by lea, tried here as functions
  taken.swap(lea_refs_);
  mark_data_runs();
  // Pointers stored in data: aligned pointer-sized values naming executable bytes.
  const unsigned ps = ws_.pointer_size();
  for (const MemoryMap& m : ws_.memory().maps()) {
    if (m.bytes.size() < ps) continue;
    for (size_t off = (ps - (m.start % ps)) % ps; off + ps <= m.bytes.size(); off += ps) {
      uint64_t v = 0;
      std::memcpy(&v, m.bytes.data() + off, ps);
      if (v == 0) continue;
      // Import slots hold the loader's lazy-binding stubs, not functions.
      if (ws_.import_at(m.start + off)) continue;
      if (m.executable()) {
        uint8_t c = ws_.code_byte(m.start + off);
        if (c & Workspace::CODE_LENGTH || c & Workspace::CODE_INTERIOR) continue;
      }
      if (loaded_code(v)) cands.push_back(v);
    }
  }
  std::sort(cands.begin(), cands.end());
  cands.erase(std::unique(cands.begin(), cands.end()), cands.end());
  for (Addr a : cands) {
    uint8_t c = ws_.code_byte(a);
    if (c & Workspace::CODE_LENGTH) continue;  // inside known code: a label, not a function
    add_function(a, false);
  }
  // Those that are no function are data.
  for (Addr a : taken)
    if (!is_function(a) && ws_.code_byte(a) == 0) data_refs_.push_back(a);
  return fns_.size() - before;
}

// Jumps that were followed inside a function before the functions around them were
// known: one that now crosses another function's start is a tail call, and its target a
// function of its own.
size_t Analyzer::discover_tail_calls() {
  size_t before = fns_.size();
  std::vector<std::pair<uint32_t, Addr>> jumps;
  jumps.swap(inner_jumps_);
  for (const auto& [fi, t] : jumps) {
    if (is_function(t)) continue;
    // A jump back into the middle of a function known from unwind tables (from its cold
    // part, say) is not a call.
    if (crosses_function(fns_[fi].entry, t) && !ws_.inside_function_range(t)) add_function(t, true);
  }
  return fns_.size() - before;
}

size_t Analyzer::discover_gaps() {
  size_t before = fns_.size();
  mark_data_runs();
  for (const auto& cm : ws_.code_maps_) {
    size_t n = cm.bytes.size();
    size_t i = 0;
    while (i < n) {
      if (cm.bytes[i] != 0) {
        ++i;
        continue;
      }
      // A gap of unknown bytes: skip padding, then try a start.
      size_t j = i;
      while (j < n && cm.bytes[j] == 0) {
        Addr a = cm.start + j;
        auto b = ws_.read_byte(a);
        if (b == 0xCC || b == 0x90 || b == 0x00) {
          ++j;
          continue;
        }
        auto insn = ws_.decode(a);
        if (insn && is_nop_like(*insn)) {
          j += insn->length;
          continue;
        }
        break;
      }
      if (j >= n || cm.bytes[j] != 0) {
        i = j;
        continue;
      }
      Addr a = cm.start + j;
      // Starts sit after padding or at a 16-byte boundary; an unaligned address right
      // behind other code is more likely an unreached part of that code.
      bool aligned_or_padded = j > i || (a & 15) == 0;
      if (aligned_or_padded && !gap_rejects_.contains(a) && add_function(a, false) != UINT32_MAX) {
        drain_queue();
        i = j;
        while (i < n && cm.bytes[i] == 0) ++i;
        continue;
      }
      if (aligned_or_padded && check_final_) gap_rejects_.insert(a);
      // Not a start here: move on to the next aligned address inside the gap.
      size_t k = j + 1;
      while (k < n && cm.bytes[k] == 0 && ((cm.start + k) & 15) != 0) ++k;
      i = k;
    }
  }
  return fns_.size() - before;
}

// ---- pass 2: blocks and references

void Analyzer::record_xrefs(const Instruction& insn, velk::util::LargeVector<Xref>& xrefs) const {
  std::array<Branch, 2> br;
  size_t n = insn.branches(br);
  auto table = insn.flow == Flow::JUMP ? tables_.find(insn.address) : tables_.end();
  for (size_t i = 0; i < n; ++i) {
    const Branch& b = br[i];
    if (b.flags & BRANCH_FALL_THROUGH) continue;
    if (b.has_target) {
      xrefs.push_back(Xref{insn.address, b.target, XrefType::CODE, b.flags});
    } else if (table != tables_.end()) {
      for (Addr t : table->second)
        xrefs.push_back(Xref{insn.address, t, XrefType::CODE, (b.flags & ~BRANCH_DEREFERENCE) | BRANCH_JUMP_TABLE});
    } else if (insn.operand_count) {
      if (auto slot = fixed_slot(insn, insn.operands[0]))
        xrefs.push_back(Xref{insn.address, *slot, XrefType::CODE, b.flags | BRANCH_DEREFERENCE});
    }
  }
  bool branch = insn.flow == Flow::JUMP || insn.flow == Flow::CALL || insn.flow == Flow::CONDITIONAL;
  for (size_t i = 0; i < insn.operand_count; ++i) {
    const Operand& op = insn.operands[i];
    if (branch && i == 0) {
      if (op.kind == OperandKind::SCALED_INDEX && table != tables_.end() && ws_.is_valid_pointer(op.value))
        xrefs.push_back(Xref{insn.address, op.value, XrefType::DATA, 0});
      continue;
    }
    Addr v = 0;
    switch (op.kind) {
      case OperandKind::ABSOLUTE:
      case OperandKind::RIP_RELATIVE:
      case OperandKind::SCALED_INDEX:
        v = op.value;
        break;
      case OperandKind::IMMEDIATE:
        if (op.size < ws_.pointer_size() && op.size < 4) continue;
        v = op.value;
        break;
      default:
        continue;
    }
    if (v && ws_.is_valid_pointer(v)) xrefs.push_back(Xref{insn.address, v, XrefType::DATA, 0});
  }
}

uint32_t Analyzer::build_block(Addr start, BlockPart& part) {
  if (const uint32_t* i = part.index.find(start)) return *i;
  BasicBlock b;
  b.start = start;
  std::vector<Addr> succ;
  Addr a = start;
  for (size_t i = 0; i < MAX_FUNCTION_INSNS; ++i) {
    // Pass 1 left the length of every instruction it walked and marked those that end a
    // block: only those, and code it did not walk, are decoded again.
    const uint8_t ca = ws_.code_byte(a);
    Addr next = a + (ca & Workspace::CODE_LENGTH);
    bool end = false;
    if (!(ca & Workspace::CODE_LENGTH) || (ca & Workspace::CODE_END)) {
      auto oi = loaded_code(a) ? ws_.decode(a) : std::nullopt;
      if (!oi) break;
      const Instruction& insn = *oi;
      if (!(ca & Workspace::CODE_LENGTH)) record_xrefs(insn, part.xrefs);
      next = insn.next();
      switch (insn.flow) {
        case Flow::NORMAL:
          break;
        case Flow::CALL:
          if (noreturn_sites_.count(insn.address)) end = true;
          break;
        case Flow::CONDITIONAL:
          if (auto t = insn.direct_target()) succ.push_back(*t);
          succ.push_back(next);
          end = true;
          break;
        case Flow::JUMP: {
          if (auto t = insn.direct_target()) succ.push_back(*t);
          auto table = tables_.find(insn.address);
          if (table != tables_.end()) succ.insert(succ.end(), table->second.begin(), table->second.end());
          end = true;
          break;
        }
        default:
          end = true;
          break;
      }
    }
    ++b.insn_count;
    b.size = static_cast<uint32_t>(next - start);
    if (end) break;
    uint8_t c = ws_.code_byte(next);
    if ((c & Workspace::CODE_LEADER) || !(c & Workspace::CODE_LENGTH) ||
        (c & (Workspace::CODE_INTERIOR | Workspace::CODE_DATA))) {
      if (c & Workspace::CODE_LENGTH) succ.push_back(next);
      break;
    }
    a = next;
  }
  if (b.insn_count == 0) return UINT32_MAX;
  b.succ_first = static_cast<uint32_t>(part.successors.size());
  b.succ_count = static_cast<uint32_t>(succ.size());
  part.successors.insert(part.successors.end(), succ.begin(), succ.end());
  uint32_t idx = static_cast<uint32_t>(part.blocks.size());
  part.blocks.push_back(b);
  part.index.emplace(start, idx);
  return idx;
}

void Analyzer::build_part(size_t first, size_t last, BlockPart& part) {
  part.fstart.assign(last - first + 1, 0);
  AddrSet seen;
  std::vector<Addr> work;
  for (size_t fi = first; fi < last; ++fi) {
    if ((fi & 255) == 0) check_stop();
    seen.clear();
    work.assign(fns_[fi].local_calls.rbegin(), fns_[fi].local_calls.rend());
    work.push_back(fns_[fi].entry);  // taken first: the entry block leads the list
    part.fstart[fi - first] = part.fblocks.size();
    size_t count = 0;
    while (!work.empty() && count < MAX_FUNCTION_BLOCKS) {
      Addr a = work.back();
      work.pop_back();
      if (!seen.insert(a)) continue;
      uint32_t bi = build_block(a, part);
      if (bi == UINT32_MAX) continue;
      part.fblocks.push_back(bi);
      ++count;
      const BasicBlock& b = part.blocks[bi];
      for (uint32_t s = 0; s < b.succ_count; ++s) {
        Addr t = part.successors[b.succ_first + s];
        if (t != fns_[fi].entry && fn_index_.contains(t)) continue;  // tail call
        if (!seen.contains(t)) work.push_back(t);
      }
    }
    if (count >= MAX_FUNCTION_BLOCKS) fns_[fi].incomplete = true;
  }
  part.fstart[last - first] = part.fblocks.size();
  part.index = AddrMap<uint32_t>();
}

void Analyzer::build_blocks() {
  ws_.blocks_.clear();
  ws_.successors_.clear();
  ws_.function_blocks_.clear();
  for (Addr call : noreturn_sites_)
    if (auto* m = ws_.code_map_at(call)) m->bytes[call - m->start] |= Workspace::CODE_END;

  // Two parts of about the same number of instructions when there is a second core and
  // enough code to share; each part's functions are a run of consecutive indices.
  size_t total_insns = 0;
  for (const FnState& f : fns_) total_insns += f.insns;
  const unsigned threads = opt_.threads ? opt_.threads : std::thread::hardware_concurrency();
  const bool split = threads > 1 && total_insns >= PARALLEL_BLOCKS_MIN_INSNS;
  size_t middle = fns_.size();
  if (split) {
    size_t sum = 0;
    for (middle = 0; middle < fns_.size() && sum < total_insns / 2; ++middle) sum += fns_[middle].insns;
  }
  std::array<BlockPart, 2> parts;
  if (split && middle < fns_.size()) {
    std::exception_ptr failed;
    std::thread second([&] {
      try {
        build_part(middle, fns_.size(), parts[1]);
      } catch (...) {
        failed = std::current_exception();
      }
    });
    try {
      build_part(0, middle, parts[0]);
    } catch (...) {
      second.join();
      throw;
    }
    second.join();
    if (failed) std::rethrow_exception(failed);
  } else {
    build_part(0, fns_.size(), parts[0]);
    middle = fns_.size();
  }

  // One list of the parts' blocks, their successors and the references their walks
  // found; positions of the second part move up by the first's sizes.
  velk::util::LargeVector<BasicBlock> blocks = std::move(parts[0].blocks);
  ws_.successors_ = std::move(parts[0].successors);
  const auto base = static_cast<uint32_t>(blocks.size());
  const auto succ_base = static_cast<uint32_t>(ws_.successors_.size());
  if (!parts[1].blocks.empty()) {
    blocks.reserve(blocks.size() + parts[1].blocks.size());
    for (BasicBlock b : parts[1].blocks) {
      b.succ_first += succ_base;
      blocks.push_back(b);
    }
    parts[1].blocks = {};
    ws_.successors_.insert(ws_.successors_.end(), parts[1].successors.begin(), parts[1].successors.end());
    parts[1].successors = {};
  }
  for (BlockPart& part : parts) {
    ws_.xrefs_.insert(ws_.xrefs_.end(), part.xrefs.begin(), part.xrefs.end());
    part.xrefs = {};
  }
  for (uint32_t& b : parts[1].fblocks) b += base;
  auto function_blocks = [&](size_t fi) {
    BlockPart& part = fi < middle ? parts[0] : parts[1];
    const size_t at = fi < middle ? fi : fi - middle;
    return std::span(part.fblocks).subspan(part.fstart[at], part.fstart[at + 1] - part.fstart[at]);
  };

  // Sort blocks by address, in place, and renumber; a block both parts built is kept once.
  std::vector<uint32_t> renum(blocks.size());
  {
    std::vector<uint32_t> order(blocks.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
      return blocks[x].start != blocks[y].start ? blocks[x].start < blocks[y].start : x < y;
    });
    for (uint32_t i = 0; i < order.size(); ++i) renum[order[i]] = i;
    // order[i] becomes the block at i: follow each cycle of the permutation once.
    for (uint32_t i = 0; i < order.size(); ++i) {
      if (order[i] == i) continue;
      const BasicBlock first = blocks[i];
      uint32_t at = i;
      while (order[at] != i) {
        const uint32_t from = order[at];
        blocks[at] = blocks[from];
        order[at] = at;
        at = from;
      }
      blocks[at] = first;
      order[at] = at;
    }
    // Equal starts are neighbours now: keep the first of each (order, spent, now maps a
    // sorted position to its kept one).
    std::vector<uint32_t>& kept = order;
    uint32_t n = 0;
    for (uint32_t i = 0; i < blocks.size(); ++i) {
      if (n > 0 && blocks[n - 1].start == blocks[i].start) {
        kept[i] = n - 1;
        continue;
      }
      blocks[n] = blocks[i];
      kept[i] = n++;
    }
    blocks.resize(n);
    for (uint32_t& r : renum) r = kept[r];
  }
  ws_.blocks_ = std::move(blocks);

  // Functions sorted by entry.
  std::vector<uint32_t> forder(fns_.size());
  for (uint32_t i = 0; i < forder.size(); ++i) forder[i] = i;
  std::sort(forder.begin(), forder.end(), [&](uint32_t x, uint32_t y) { return fns_[x].entry < fns_[y].entry; });
  ws_.functions_.clear();
  ws_.function_index_.clear();
  ws_.library_function_count_ = 0;  // no function is known as library code yet
  ws_.function_blocks_.reserve(parts[0].fblocks.size() + parts[1].fblocks.size());
  for (uint32_t fi : forder) {
    const auto bl = function_blocks(fi);
    if (bl.empty()) continue;
    Function f;
    f.entry = fns_[fi].entry;
    if (fns_[fi].ret == Ret::NORETURN) f.flags |= FUNC_NORETURN;
    if (fns_[fi].incomplete) f.flags |= FUNC_INCOMPLETE;
    for (auto& b : bl) b = renum[b];
    // Entry block first, the rest by address.
    std::sort(bl.begin() + 1, bl.end());
    f.block_first = static_cast<uint32_t>(ws_.function_blocks_.size());
    f.block_count = static_cast<uint32_t>(bl.size());
    ws_.function_blocks_.insert(ws_.function_blocks_.end(), bl.begin(), bl.end());
    ws_.function_index_.emplace(f.entry, static_cast<uint32_t>(ws_.functions_.size()));
    ws_.functions_.push_back(std::move(f));
  }

  ws_.jump_tables_.clear();
  ws_.jump_table_targets_.clear();
  for (auto& [jmp, targets] : tables_) {
    ws_.jump_tables_[jmp] = {static_cast<uint32_t>(ws_.jump_table_targets_.size()),
                             static_cast<uint32_t>(targets.size())};
    ws_.jump_table_targets_.insert(ws_.jump_table_targets_.end(), targets.begin(), targets.end());
  }
  ws_.noreturn_calls_.assign(noreturn_sites_.begin(), noreturn_sites_.end());
  std::sort(ws_.noreturn_calls_.begin(), ws_.noreturn_calls_.end());
  keep_block_xrefs();
  // The lists grew by doubling; they stay as they are for the rest of the run.
  ws_.blocks_.shrink_to_fit();
  ws_.successors_.shrink_to_fit();
  ws_.xrefs_.shrink_to_fit();
  ws_.index_xrefs();
}

// Pass 1 recorded the references of every instruction it walked; those of instructions
// that ended up in no block (a function cut at its block cap, say) go.
void Analyzer::keep_block_xrefs() {
  auto& xrefs = ws_.xrefs_;
  std::sort(xrefs.begin(), xrefs.end(), Workspace::xref_order);
  const auto& blocks = ws_.blocks_;
  size_t bi = 0;
  auto kept = std::remove_if(xrefs.begin(), xrefs.end(), [&](const Xref& x) {
    while (bi < blocks.size() && blocks[bi].end() <= x.from) ++bi;
    return bi == blocks.size() || x.from < blocks[bi].start;
  });
  xrefs.erase(kept, xrefs.end());
}

void Analyzer::finish_functions() {
  std::unordered_map<Addr, const std::string*> names;
  for (const Symbol& s : ws_.symbols_)
    if (s.is_function() && !s.name.empty()) names.emplace(s.address, &s.name);
  for (const Export& e : ws_.exports_)
    if (!e.name.empty()) names.emplace(e.address, &e.name);
  for (Function& f : ws_.functions_) {
    if (auto it = names.find(f.entry); it != names.end()) f.name = *it->second;
    // Thunk: the first instruction (after an end-branch marker) jumps through an import
    // slot.
    Addr a = f.entry;
    auto insn = ws_.decode(a);
    if (insn && is_endbr(*insn)) insn = ws_.decode(a = insn->next());
    if (insn && insn->flow == Flow::JUMP && insn->operand_count) {
      if (auto slot = fixed_slot(*insn, insn->operands[0])) {
        if (const Import* imp = ws_.import_at(*slot)) {
          f.flags |= FUNC_THUNK;
          f.thunk_import = imp->name;
          if (f.name.empty()) f.name = imp->name;
        }
      }
    }
  }
}

void Analyzer::run() {
  for (const char* n : NORETURN_NAMES) noreturn_names_.insert(n);
  for (const auto& n : ws_.noreturn_names_) noreturn_names_.insert(n);
  setup_code_maps();

  // Functions known by name never to return are settled before their callers.
  std::vector<std::pair<Addr, Hint>> hints = ws_.hints_;
  for (const auto& [a, h] : hints) {
    bool trusted = h != Hint::POINTER && h != Hint::PROLOGUE;
    add_function(a, trusted);
  }
  for (const Symbol& s : ws_.symbols_) {
    if (!s.is_function() || !noreturn_names_.count(s.name)) continue;
    if (const uint32_t* fi = fn_index_.find(s.address)) fns_[*fi].ret = Ret::NORETURN;
  }

  auto settle = [&] {
    for (size_t round = 0; round < MAX_FUNCTIONS; ++round) {
      drain_queue();
      if (pending_.empty()) break;
      resolve_pending();
    }
    update_returns();
  };
  settle();
  for (size_t round = 0; round < MAX_DISCOVERY_ROUNDS; ++round) {
    size_t found = discover_tail_calls();
    settle();
    if (opt_.pointer_discovery) {
      found += discover_pointers();
      settle();
    }
    if (opt_.prologue_discovery) {
      found += discover_gaps();
      settle();
    }
    if (found == 0) break;
  }
  // Functions whose state is still open (they wait on a cycle) are taken to return.
  for (auto& f : fns_)
    if (f.ret == Ret::UNKNOWN) f.ret = Ret::RETURNS;
  std::vector<velk::util::LargeVector<uint32_t>>().swap(walked_);
  shared_walks_.clear();
  build_blocks();
  finish_functions();
  ws_.log(0, "analysis: " + std::to_string(ws_.functions_.size()) + " functions, " +
                 std::to_string(ws_.blocks_.size()) + " blocks, " +
                 std::to_string(ws_.xrefs_.size()) + " cross references, " +
                 std::to_string(check_decodes_) + " instructions decoded checking starts");
}

}  // namespace kestrel
