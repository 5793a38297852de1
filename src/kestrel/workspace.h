// The workspace: one loaded program (its memory, imports, exports, symbols and
// metadata) and, after analyze(), what code analysis found in it: functions, basic blocks,
// resolved jump tables and cross references. Loaders (raw code, PE, ELF) fill the first
// part through the loader interface below; analyze() computes the second.
//
// Storage is flat: functions and blocks in vectors sorted by address, cross references
// in one vector sorted by source with an index sorted by target, and a byte per
// executable byte that records where instructions start (so that "the instruction ending
// before an address" is a few byte tests). Instructions themselves are not stored: they
// are decoded again from the bytes when asked for, which costs less than keeping ~150
// bytes per instruction (see bench/bench_kestrel.cpp).
#pragma once

#include <atomic>
#include <any>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kestrel/addr_map.h"
#include "kestrel/insn.h"
#include "kestrel/memory.h"
#include "kestrel/types.h"

namespace kestrel {

struct Import {
  Addr slot = 0;          // address of the pointer the loader fills in
  std::string module;     // "kernel32.dll" / "libc.so.6" ("*" when the ELF symbol has no version library)
  std::string symbol;     // "CreateFileA", or "ord12" for an import by ordinal
  bool delay_load = false;
  // The text "module.symbol" with the module's file extension dropped for PE
  // ("kernel32.CreateFileA"), as listed by imports().
  std::string name;
};

struct Export {
  Addr address = 0;
  std::string name;
  uint32_t ordinal = 0;
};

struct ForwardedExport {
  uint64_t rva = 0;         // relative address of the forwarder text
  std::string forwarder;    // raw text ("NTDLL.RtlExitUserThread")
  std::string name;         // exported name, may be empty (ordinal only)
};

// A symbol of the file (ELF symbol tables; PE has none after linking).
struct Symbol {
  Addr address = 0;
  uint64_t size = 0;
  std::string name;
  uint8_t info = 0;         // ELF st_info (type in the low four bits)
  bool is_function() const { return (info & 0xF) == 2; }
};

// An ELF section header as loaded, for callers that read the file's tables themselves.
struct FileSection {
  std::string name;
  uint32_t name_offset = 0, type = 0, link = 0, info = 0;
  uint64_t flags = 0, address = 0, offset = 0, size = 0, entry_size = 0;
};

// Per-file metadata of the loaded file.
struct FileInfo {
  std::string path;
  Addr image_base = 0;
  Addr entry_point = 0;
  std::vector<ForwardedExport> forwarded_exports;
  // ELF only.
  bool big_endian = false;
  unsigned bits = 32;
  std::vector<FileSection> sections;
  Addr got_base = 0;         // i386 PIC code addresses data from here (in ebx)
  Addr load_bias = 0;        // loaded address minus link address (position-independent images)
};

struct Xref {
  Addr from = 0;
  Addr to = 0;
  XrefType type = XrefType::CODE;
  uint32_t flags = 0;       // BranchFlag bits for code references
};

struct BasicBlock {
  Addr start = 0;
  uint32_t size = 0;
  uint32_t insn_count = 0;
  uint32_t succ_first = 0;  // into the successor array
  uint32_t succ_count = 0;
  Addr end() const { return start + size; }
};

enum FunctionFlag : uint32_t {
  FUNC_THUNK = 1u << 0,      // only jumps through an import slot
  FUNC_NORETURN = 1u << 1,   // never returns to its caller
  FUNC_LIBRARY = 1u << 2,    // recognised as library code (library_name set)
  FUNC_INCOMPLETE = 1u << 3, // a cap cut its analysis short, or its code ran into invalid bytes
};

struct Function {
  Addr entry = 0;
  uint32_t flags = 0;
  uint32_t block_first = 0;  // into the function-block index array
  uint32_t block_count = 0;
  std::string name;          // symbol or export name, or the import a thunk jumps to
  std::string library_name;  // set by a library matcher (see set_library_function)
  std::string thunk_import;  // for thunks: the import name ("kernel32.ExitProcess")
  bool is_thunk() const { return flags & FUNC_THUNK; }
  bool is_library() const { return flags & FUNC_LIBRARY; }
};

// An item of memory as analysis sees it.
struct Location {
  Addr address = 0;
  uint32_t size = 0;
  bool is_instruction = false;
  bool no_fall_through = false;  // instruction that does not continue to the next one
};

// Where a function start came from; decides whether it is trusted without checking.
enum class Hint : uint8_t {
  ENTRY,        // entry point
  EXPORT,
  SYMBOL,       // a function symbol
  TLS_CALLBACK,
  INIT_ARRAY,   // constructors and destructors tables
  UNWIND,       // exception tables (.pdata, .eh_frame)
  CALL,         // target of a direct call
  POINTER,      // code pointer in data or in an instruction (checked first)
  PROLOGUE,     // heuristic in a gap between code (checked first)
  USER,         // asked for by the caller
};

struct AnalysisOptions {
  bool pointer_discovery = true;   // code pointers in data and instructions
  bool prologue_discovery = true;  // function starts in gaps between code
  bool jump_tables = true;
  // When set and true, the analysis stops between functions and throws Cancelled; the
  // workspace is then unusable. Another thread may set it at any time.
  const std::atomic<bool>* stop = nullptr;
  // Threads that build the basic blocks (at most two are used, and only on programs of at
  // least PARALLEL_BLOCKS_MIN_INSNS instructions); 0 takes the machine's cores. The result
  // is the same on any number.
  unsigned threads = 0;
};
inline constexpr size_t PARALLEL_BLOCKS_MIN_INSNS = 20000;

// Optional logging: level 0 debug, 1 info, 2 warning.
using LogHook = std::function<void(int level, const std::string& message)>;

class Workspace {
 public:
  Workspace(Format format, Arch arch);
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // ---- metadata
  Format format() const { return format_; }
  Arch arch() const { return arch_; }
  unsigned pointer_size() const { return kestrel::pointer_size(arch_); }
  Addr image_base() const { return file_.image_base; }
  const FileInfo& file() const { return file_; }
  FileInfo& file() { return file_; }
  // The loaded file's bytes (empty for a workspace restored from a saved file that did
  // not keep them).
  std::span<const uint8_t> file_bytes() const { return file_bytes_.span(); }
  void set_file_bytes(MapBytes bytes) { file_bytes_ = std::move(bytes); }
  // Free map for values callers cache with the workspace (e.g. an import map).
  std::unordered_map<std::string, std::any>& cache() { return cache_; }
  void set_log_hook(LogHook hook) { log_ = std::move(hook); }

  // ---- memory
  Memory& memory() { return memory_; }
  const Memory& memory() const { return memory_; }
  bool is_valid_pointer(Addr a) const { return memory_.is_valid(a); }
  std::optional<uint8_t> read_byte(Addr a) const { return memory_.read_u8(a); }
  std::optional<uint64_t> read_pointer(Addr a) const { return memory_.read_pointer(a, pointer_size()); }
  std::vector<uint8_t> read_bytes(Addr a, size_t n) const { return memory_.read_upto(a, n); }
  const MemoryMap* map_at(Addr a) const { return memory_.map_at(a); }
  const Segment* segment_at(Addr a) const { return memory_.segment_at(a); }

  // ---- loader interface
  void add_import(Import imp);
  void add_export(Export exp);
  void add_symbol(Symbol sym);
  void add_function_hint(Addr a, Hint source);
  void add_noreturn_name(std::string name);  // extra names of functions that never return
  // A range known to hold one function's code (from unwind tables): no other function
  // starts strictly inside it.
  void add_function_range(Addr start, Addr end);
  bool inside_function_range(Addr a) const;
  // The range added by add_function_range that holds a (start <= a < end), if any.
  std::optional<std::pair<Addr, Addr>> function_range_at(Addr a) const;

  // ---- imports, exports, symbols
  const std::vector<Import>& imports() const { return imports_; }
  const std::vector<Export>& exports() const { return exports_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }
  const Import* import_at(Addr slot) const;
  // Name of an address: function name, export or symbol; empty when none.
  std::string name_at(Addr a) const;

  // ---- analysis
  void analyze(const AnalysisOptions& options = {});
  bool analyzed() const { return analyzed_; }
  // Adds a function at a (and the code it reaches) after analysis.
  void add_function(Addr a);

  // ---- functions and blocks
  const std::vector<Function>& functions() const { return functions_; }
  std::vector<Addr> function_starts() const;
  const Function* function_at(Addr entry) const;
  // The function whose blocks contain a (the first one by entry address).
  const Function* function_containing(Addr a) const;
  // Blocks of a function: the entry block first, then the others by address.
  std::vector<const BasicBlock*> blocks(const Function& f) const;
  const BasicBlock* block_at(Addr start) const;
  // Successor addresses of a block inside its functions' flow (jump-table targets too).
  std::span<const Addr> successors(const BasicBlock& b) const;
  // Library recognition seam: a matcher marks a function and names it.
  void set_library_function(Addr entry, std::string name);
  bool is_library_function(Addr entry) const;
  std::string library_name(Addr entry) const;
  bool is_thunk(Addr entry) const;
  bool is_noreturn(Addr entry) const;

  // ---- instructions
  std::optional<Instruction> decode(Addr a) const;
  // Instructions of a block in address order.
  std::vector<Instruction> instructions(const BasicBlock& b) const;
  // Branches of an instruction: the decoder's, with the slot of a jump through a
  // memory slot, and the resolved targets of a jump table (BRANCH_JUMP_TABLE) in place
  // of the unknown target.
  std::vector<Branch> branches(const Instruction& insn) const;
  // Targets of the jump table resolved at a jump instruction; empty when none.
  std::span<const Addr> jump_table(Addr jump) const;

  // ---- locations and cross references
  std::optional<Location> location_at(Addr a) const;
  // The location whose last byte is at a - 1.
  std::optional<Location> location_before(Addr a) const;
  // Its address alone (no decoding).
  std::optional<Addr> instruction_before(Addr a) const;
  std::vector<Xref> xrefs_to(Addr a) const;
  std::vector<Xref> xrefs_to(Addr a, XrefType type) const;
  std::span<const Xref> xrefs_from(Addr a) const;
  std::optional<Xref> first_code_xref_from(Addr a) const;
  std::span<const Xref> all_xrefs() const { return xrefs_; }

  // ---- saving (save.cpp)
  // Writes the analysed workspace with the SHA-256 of the input's bytes. Throws
  // velk::IOError when the file cannot be written.
  void save(const std::string& path) const;
  // Reads a saved workspace; nullptr when the file is not a workspace of this version or
  // was made from other input bytes.
  static std::unique_ptr<Workspace> load_saved(const std::string& path,
                                               std::span<const uint8_t> input_bytes);
  // The workspace file for an input: the input path with ".kws" appended.
  static std::string saved_path_for(const std::string& input_path);

  // ---- internals shared with the analysis and the loaders
  struct CodeMap {
    Addr start = 0;
    velk::util::LargeVector<uint8_t> bytes;  // see CODE_* below
  };
  // Low four bits: length of the instruction starting here (0: none); flags above.
  static constexpr uint8_t CODE_LENGTH = 0x0F;
  static constexpr uint8_t CODE_LEADER = 0x10;    // a basic block starts here
  static constexpr uint8_t CODE_END = 0x20;       // the instruction here ends its block
  static constexpr uint8_t CODE_INTERIOR = 0x40;  // inside an instruction
  static constexpr uint8_t CODE_DATA = 0x80;      // known data (tables) inside code
  uint8_t code_byte(Addr a) const;
  // The order of the cross-reference list: by source, then target, type and flags.
  static bool xref_order(const Xref& x, const Xref& y) {
    if (x.from != y.from) return x.from < y.from;
    if (x.to != y.to) return x.to < y.to;
    if (x.type != y.type) return x.type < y.type;
    return x.flags < y.flags;
  }
  void log(int level, const std::string& msg) const {
    if (log_) log_(level, msg);
  }

 private:
  friend class Analyzer;
  friend class WorkspaceSerializer;

  void index_xrefs();
  const CodeMap* code_map_at(Addr a) const;
  CodeMap* code_map_at(Addr a);

  Format format_;
  Arch arch_;
  Decoder decoder_;
  FileInfo file_;
  MapBytes file_bytes_;
  Memory memory_;
  std::unordered_map<std::string, std::any> cache_;
  LogHook log_;

  std::vector<Import> imports_;
  AddrMap<uint32_t> import_index_;
  std::vector<Export> exports_;
  std::vector<Symbol> symbols_;
  std::vector<std::pair<Addr, Hint>> hints_;
  std::unordered_set<std::string> noreturn_names_;
  std::vector<std::pair<Addr, Addr>> function_ranges_;  // sorted, merged on first query
  mutable bool ranges_sorted_ = true;

  bool analyzed_ = false;
  std::vector<Function> functions_;             // sorted by entry
  AddrMap<uint32_t> function_index_;
  size_t library_function_count_ = 0;  // functions flagged FUNC_LIBRARY: most programs have none
  velk::util::LargeVector<BasicBlock> blocks_;  // sorted by start
  velk::util::LargeVector<uint32_t> function_blocks_;  // block indices per function
  velk::util::LargeVector<Addr> successors_;
  std::unordered_map<Addr, std::pair<uint32_t, uint32_t>> jump_tables_;  // jump -> (first, count)
  std::vector<Addr> jump_table_targets_;
  velk::util::LargeVector<Xref> xrefs_;         // sorted by (from, to)
  std::vector<uint32_t> xrefs_by_to_;           // indices sorted by (to, from)
  // Where each page of source addresses begins in xrefs_: page p (addresses
  // from_base_ + (p << from_shift_) onwards) starts at from_pages_[p], ends at [p + 1].
  Addr from_base_ = 0;
  unsigned from_shift_ = 12;
  std::vector<uint32_t> from_pages_;
  std::vector<CodeMap> code_maps_;
  std::vector<Addr> noreturn_calls_;            // sorted: calls whose callee never returns
  LookupHint code_map_last_;
};

}  // namespace kestrel
