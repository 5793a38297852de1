// What the handlers of the code-analysis backend share: the import map (slot address to
// module and symbol, with the API features of each slot made once), the ELF symbol table
// cached per function enumeration, the pointer chain that bytes and string features
// follow, string reads through the engine's heuristics, and branch iteration without
// allocation.
//
// The handlers of each scope (file, function, basicblock, insn) receive a context record
// that the extractor fills once per unit, so no handler unpacks a handle itself.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrel/addr_map.h"
#include "kestrel/kestrel.h"
#include "velk/features/common.h"
#include "velk/features/extractors/base_extractor.h"

namespace velk::features::extractors::viv {

// ---------------------------------------------------------------------------------------
// Import map

struct ImportEntry {
  std::string module;          // "kernel32", "ws2_32", "*"
  std::string symbol;          // "CreateFileA", "#12"
  std::vector<Feature> apis;   // API features of generate_symbols(module, symbol), flag off
};

// Slot address -> import. Built once per workspace (kept in its cache under "imports").
using ImportMap = kestrel::AddrMap<ImportEntry>;

// The engine's ordinal naming "ord12" as "#12"; any other symbol unchanged (a symbol such
// as "ordinary" is a name, not an ordinal).
std::string normalize_ordinal(std::string_view symbol);

// The import map of the workspace, built on first use and stored in its cache.
const ImportMap& get_imports(kestrel::Workspace& ws);

// ---------------------------------------------------------------------------------------
// ELF symbol table, read once per function enumeration

struct ElfSymbols {
  // Value -> names of the symbols whose type-and-binding byte ANDed with 2 is non-zero
  // (function symbols, and the few other types sharing that bit), in table order.
  kestrel::AddrMap<std::vector<std::string>> by_value;
  const std::vector<std::string>* at(uint64_t value) const { return by_value.find(value); }
};

// Reads the last symbol table section (type 2) of the loaded ELF file and the string table
// its link names. Nothing when the workspace is not ELF, has no symbol table, or the table
// cannot be read; symbols whose names cannot be read are skipped.
std::optional<ElfSymbols> read_elf_symbols(const kestrel::Workspace& ws);

// The cache shared by the function handles of one enumeration (ctx "cache").
class RegisterDefinitions;

class FunctionCache {
 public:
  // `definitions` may be shared with the caches of other extractors of the workspace.
  FunctionCache(const kestrel::Workspace& ws, std::shared_ptr<RegisterDefinitions> definitions);
  ~FunctionCache();
  FunctionCache(const FunctionCache&) = delete;
  FunctionCache& operator=(const FunctionCache&) = delete;
  // The symbol table, read on first use; null when absent (the absence is cached too).
  const ElfSymbols* symtab() const;
  // What the indirect-call searches decoded so far (see indirect_calls.h).
  RegisterDefinitions& register_definitions() const;

  // The Bytes and String features of the data an operand value leads to, in the order of
  // its pointer chain (derefs), filled by the instruction handlers: the workspace's memory
  // does not change, so a value always leads to the same features. One entry per distinct
  // operand value that is a valid pointer: bounded by the code's size.
  struct DataFeatures {
    std::vector<Feature> bytes;
    std::vector<Feature> strings;
  };
  mutable kestrel::AddrMap<DataFeatures> data_at;

 private:
  const kestrel::Workspace* ws_;
  std::shared_ptr<RegisterDefinitions> register_definitions_;
  mutable bool symtab_read_ = false;
  mutable std::optional<ElfSymbols> symtab_;
};

// ---------------------------------------------------------------------------------------
// Handler contexts: what the extractor unpacks once per function, block and instruction

// The last instruction of a block as decoded for its instruction features: (block start,
// instruction).
using BlockLastInsn = std::pair<kestrel::Addr, kestrel::Instruction>;

struct FunctionContext {
  kestrel::Workspace* ws = nullptr;
  const ImportMap* imports = nullptr;
  const kestrel::Function* f = nullptr;
  const FunctionCache* cache = nullptr;
  bool is_elf = false;
  bool is_pe = false;
  // The last instructions of the function's blocks that the extractor decoded during the
  // walk, in walk order (blocks not walked are missing): spares decoding them again.
  std::span<const BlockLastInsn> last_insns;
};

struct BlockContext {
  const FunctionContext* fn = nullptr;
  const kestrel::BasicBlock* bb = nullptr;
  // The block's instructions in address order (the entry block is the one starting at the
  // function's entry).
  std::span<const kestrel::Instruction> insns;
};

struct InsnContext {
  const BlockContext* block = nullptr;
  const kestrel::Instruction* insn = nullptr;

  kestrel::Workspace& ws() const { return *block->fn->ws; }
  const ImportMap& imports() const { return *block->fn->imports; }
  const kestrel::Function& function() const { return *block->fn->f; }
  const kestrel::BasicBlock& bb() const { return *block->bb; }
  const kestrel::Instruction& i() const { return *insn; }
};

// ---------------------------------------------------------------------------------------
// Memory helpers

// Longest pointer chain: the start and ten dereferences.
inline constexpr size_t MAX_DEREFS = 11;

struct PointerChain {
  std::array<uint64_t, MAX_DEREFS> addresses{};
  size_t size = 0;
  // The view points into this chain, so a temporary chain has none: keep the chain in a
  // variable while its view is used.
  std::span<const uint64_t> view() const& { return {addresses.data(), size}; }
  std::span<const uint64_t> view() const&& = delete;
};

// Starting from v, while v is a valid pointer: v is taken; the chain ends at memory that
// looks like a string, at a failed read, at a value pointing to itself and after the tenth
// dereference; otherwise v becomes the pointer-sized value stored at v.
PointerChain derefs(const kestrel::Workspace& ws, uint64_t v);

// The string at an address by the engine's heuristics: ASCII (cut at NUL, must be UTF-8),
// else UTF-16LE (cut at the first NUL character), with trailing NULs removed. Nothing when
// neither is detected or the bytes do not decode.
std::optional<std::string> read_string(const kestrel::Workspace& ws, uint64_t address);

// Calls fn(branch) for every branch of the instruction, with the targets of a resolved
// jump table in place of its unknown target (as Workspace::branches, without allocating).
template <typename Fn>
void for_each_branch(const kestrel::Workspace& ws, const kestrel::Instruction& insn, Fn&& fn) {
  std::array<kestrel::Branch, 2> br;
  const size_t n = insn.branches(br);
  for (size_t i = 0; i < n; ++i) {
    if (!br[i].has_target && !(br[i].flags & kestrel::BRANCH_FALL_THROUGH)) {
      const auto table = ws.jump_table(insn.address);
      if (!table.empty()) {
        const uint32_t flags = (br[i].flags & ~uint32_t{kestrel::BRANCH_DEREFERENCE}) | kestrel::BRANCH_JUMP_TABLE;
        for (uint64_t t : table) fn(kestrel::Branch{t, true, flags});
        continue;
      }
    }
    fn(br[i]);
  }
}

// The last instruction of a block, decoded again; nothing for an empty block.
std::optional<kestrel::Instruction> last_instruction(const kestrel::Workspace& ws, const kestrel::BasicBlock& bb);
// Where that instruction starts (Workspace::location_before the block's end, within the
// block), without decoding it.
std::optional<kestrel::Addr> last_instruction_address(const kestrel::Workspace& ws, const kestrel::BasicBlock& bb);

// The stack-pointer and frame-pointer registers of the workspace's architecture.
bool is_stack_pointer(const kestrel::Workspace& ws, uint16_t reg);
bool is_stack_or_frame_register(uint16_t reg);  // esp, ebp, rsp, rbp

}  // namespace velk::features::extractors::viv
