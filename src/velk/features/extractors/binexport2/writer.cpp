// The BinExport2 writer over a kestrel workspace.
#include "velk/features/extractors/binexport2/writer.h"

#include <Zydis/Zydis.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "velk/features/extractors/strings.h"
#include "velk/features/extractors/viv/indirect_calls.h"

namespace velk::features::extractors::binexport2 {

namespace {

using Vertex = Message::CallGraph::Vertex;
using Expr = Message::Expression;

// Bytes read at a data reference to tell a string.
constexpr size_t STRING_PROBE_BYTES = 256;

// Builds one BinExport2 message from a workspace in a single build() call. Expressions, operands,
// mnemonics, strings and libraries are each written once and then reused through the lookup maps,
// so every later mention of equal content points at the same index in the message's lists.
class Builder {
 public:
  // Only AMD64 gives a 64-bit width; every other architecture is treated as 32-bit, both for
  // at_width and for the architecture name written in build().
  Builder(const kestrel::Workspace& ws, Message& out) : ws_(ws), out_(out) {
    address_bits_ = ws.arch() == kestrel::Arch::AMD64 ? 64 : 32;
  }

  // The parent index is part of the key, so the same register under two different parents becomes
  // two expressions. A field is written only when it differs from its zero case: the type unless
  // IMMEDIATE_INT, the symbol if non-empty, the immediate if nonzero and the parent if
  // non-negative.
  int expression(Expr::Type type, std::string_view symbol, uint64_t immediate, int parent) {
    const auto key = std::make_tuple(static_cast<int>(type), std::string(symbol), immediate, parent);
    if (auto it = expressions_.find(key); it != expressions_.end()) return it->second;
    Expr* e = out_.add_expression();
    if (type != Expr::IMMEDIATE_INT) e->set_type(type);
    if (!symbol.empty()) e->set_symbol(std::string(symbol));
    if (immediate) e->set_immediate(immediate);
    if (parent >= 0) e->set_parent_index(parent);
    const int index = out_.expression_size() - 1;
    expressions_.emplace(key, index);
    return index;
  }

  // Operands are keyed by their exact list of expression indexes, so instructions with equal
  // operands share one operand entry.
  int operand(const std::vector<int>& expressions) {
    if (auto it = operands_.find(expressions); it != operands_.end()) return it->second;
    auto* op = out_.add_operand();
    for (int e : expressions) op->add_expression_index(e);
    const int index = out_.operand_size() - 1;
    operands_.emplace(expressions, index);
    return index;
  }

  // The result is the mnemonic's position in the message's mnemonic list, added the first time the
  // name is seen.
  int mnemonic(std::string_view name) {
    if (auto it = mnemonics_.find(std::string(name)); it != mnemonics_.end()) return it->second;
    out_.add_mnemonic()->set_name(std::string(name));
    const int index = out_.mnemonic_size() - 1;
    mnemonics_.emplace(std::string(name), index);
    return index;
  }

  // For 32-bit code a negative displacement is cut to 32 bits, so -8 becomes 0xFFFFFFF8 rather
  // than a 64-bit pattern.
  uint64_t at_width(int64_t v) const {
    return address_bits_ == 64 ? static_cast<uint64_t>(v) : static_cast<uint64_t>(v) & 0xFFFFFFFFull;
  }

  // Gives "b" followed by the byte count, for example 4 gives "b4". A size of 0 is written as
  // "b1".
  static std::string size_prefix(unsigned bytes) { return fmt::format("b{}", bytes ? bytes : 1); }

  // Each add appends to the list in parent-before-child order. For example, qword [rbp + rax*8 -
  // 0x10] gives b8, [, +, rbp, *, rax, 8, and then the displacement cut by at_width.
  int operand_of(const kestrel::Instruction& insn, const kestrel::Operand& op) {
    std::vector<int> list;
    auto add = [&](Expr::Type type, std::string_view symbol, uint64_t immediate, int parent) {
      const int e = expression(type, symbol, immediate, parent);
      list.push_back(e);
      return e;
    };
    switch (op.kind) {
      case kestrel::OperandKind::REGISTER:
        add(Expr::REGISTER, kestrel::register_name(op.reg), 0, -1);
        break;
      case kestrel::OperandKind::IMMEDIATE: {
        const int prefix = add(Expr::SIZE_PREFIX, size_prefix(op.size), 0, -1);
        add(Expr::IMMEDIATE_INT, {}, op.value, prefix);
        break;
      }
      // A PC-relative operand is a lone immediate with no size prefix.
      case kestrel::OperandKind::PC_RELATIVE:
        add(Expr::IMMEDIATE_INT, {}, op.value, -1);
        break;
      // Every other kind is a memory operand: a size prefix, then an optional "fs:" or "gs:"
      // operator, then the dereference that all remaining parts hang from.
      default: {
        int parent = add(Expr::SIZE_PREFIX, size_prefix(op.size), 0, -1);
        const std::string_view segment = insn.prefix_name();
        if (segment == "fs" || segment == "gs") parent = add(Expr::OPERATOR, fmt::format("{}:", segment), 0, parent);
        const int deref = add(Expr::DEREFERENCE, "[", 0, parent);
        // These kinds put only op.value under the bracket; base, index and displacement are not
        // consulted.
        if (op.kind == kestrel::OperandKind::ABSOLUTE || op.kind == kestrel::OperandKind::RIP_RELATIVE) {
          add(Expr::IMMEDIATE_INT, {}, op.value, deref);
          break;
        }
        const bool base = op.base != ZYDIS_REGISTER_NONE;
        const bool index = op.kind == kestrel::OperandKind::SCALED_INDEX && op.index != ZYDIS_REGISTER_NONE;
        const bool scaled = index && op.scale > 1;
        // A displacement is also kept when there is neither a base nor an index, so the brackets
        // never end up empty. For example, [0] gives the dereference with one immediate 0.
        const bool disp = op.disp != 0 || (!base && !index);
        const int parts = int(base) + int(index) + int(disp);
        // A "+" node is made only when there are two or more parts. [rax] therefore hangs rax
        // straight under the dereference.
        const int plus = parts > 1 ? add(Expr::OPERATOR, "+", 0, deref) : deref;
        if (base) add(Expr::REGISTER, kestrel::register_name(op.base), 0, plus);
        if (index) {
          // With a scale of 1 there is no "*" node, and the index register sits directly under "+"
          // or the dereference.
          const int mul = scaled ? add(Expr::OPERATOR, "*", 0, plus) : plus;
          add(Expr::REGISTER, kestrel::register_name(op.index), 0, mul);
          if (scaled) add(Expr::IMMEDIATE_INT, {}, op.scale, mul);
        }
        if (disp) add(Expr::IMMEDIATE_INT, {}, at_width(op.disp), plus);
        break;
      }
    }
    return operand(list);
  }

  // The steps run in this order because each one looks up indexes made by an earlier step. Blocks
  // use insn_index, flow graphs use block_index and vertex_index, and call-graph edges come from
  // the flow-graph walk.
  void build(const std::string& executable_id, const std::string& name) {
    auto* meta = out_.mutable_meta_information();
    meta->set_executable_name(name);
    meta->set_executable_id(executable_id);
    meta->set_architecture_name(address_bits_ == 64 ? "x86-64" : "x86-32");
    meta->set_timestamp(0);

    // Instructions of every block of every function, each once, in address order.
    std::map<kestrel::Addr, kestrel::Instruction> insns;
    // Blocks are keyed by start address, so a block shared by several functions is read only once.
    // Its instructions are gathered only when the block is first seen.
    std::map<kestrel::Addr, const kestrel::BasicBlock*> blocks;
    for (const kestrel::Function& f : ws_.functions())
      for (const kestrel::BasicBlock* b : ws_.blocks(f))
        if (blocks.emplace(b->start, b).second)
          for (const kestrel::Instruction& insn : ws_.instructions(*b)) insns.emplace(insn.address, insn);

    std::unordered_map<kestrel::Addr, int> insn_index;
    kestrel::Addr next = 0;
    bool first = true;
    for (const auto& [address, insn] : insns) {
      auto* out = out_.add_instruction();
      // An address is written only for the first instruction or after a gap. For example, an
      // instruction at 0x1000 of length 3 followed by one at 0x1003 leaves the second without an
      // address, while one at 0x1010 gets its address.
      if (first || address != next) out->set_address(address);
      first = false;
      next = insn.next();
      const int m = mnemonic(insn.mnemonic_text());
      // The mnemonic index is written only when nonzero, so the first mnemonic added stays unset.
      if (m != 0) out->set_mnemonic_index(m);
      for (const kestrel::Operand& op : insn.ops()) out->add_operand_index(operand_of(insn, op));
      const std::vector<uint8_t> bytes = ws_.read_bytes(address, insn.length);
      out->set_raw_bytes(std::string(bytes.begin(), bytes.end()));
      if (insn.is_call()) {
        for (const kestrel::Xref& x : ws_.xrefs_from(address))
          if (x.type == kestrel::XrefType::CODE && (x.flags & kestrel::BRANCH_PROCEDURE_CALL))
            out->add_call_target(x.to);
        // call reg, the register loaded from an import slot: the slot is the target.
        if (insn.operand_count && insn.operands[0].kind == kestrel::OperandKind::REGISTER) {
          // The target is kept only when the register resolves to an import slot. register_calls_
          // keeps it for the call-graph edges made later.
          const auto r = viv::resolve_indirect_call(ws_, address, insn.operands[0].reg, &definitions_);
          if (r.found && r.value && ws_.import_at(*r.value)) {
            out->add_call_target(*r.value);
            register_calls_.emplace(address, *r.value);
          }
        }
      }
      insn_index.emplace(address, out_.instruction_size() - 1);
    }

    // Basic blocks: consecutive instruction indexes, one range each.
    std::unordered_map<kestrel::Addr, int> block_index;
    // Blocks go out in start-address order. A block with no instructions is skipped and gets no
    // block_index entry, so flow graphs leave it out.
    for (const auto& [start, b] : blocks) {
      const auto insns_of = ws_.instructions(*b);
      if (insns_of.empty()) continue;
      auto* bb = out_.add_basic_block();
      // begin and end form a half-open range of instruction indexes. flush writes end only for
      // more than one instruction. For example, indexes 5, 6, 7 give begin 5 and end 8, while a
      // lone 9 gives begin 9 only.
      int begin = -1, end = -1;
      auto flush = [&] {
        if (begin < 0) return;
        auto* r = bb->add_instruction_index();
        r->set_begin_index(begin);
        if (end > begin + 1) r->set_end_index(end);
      };
      for (const kestrel::Instruction& insn : insns_of) {
        const int i = insn_index.at(insn.address);
        // A jump in indexes closes the current range and starts another inside the same block.
        if (begin >= 0 && i == end) {
          ++end;
          continue;
        }
        flush();
        begin = i;
        end = i + 1;
      }
      flush();
      block_index.emplace(start, out_.basic_block_size() - 1);
    }

    // Call-graph vertices: functions and import slots, by address.
    std::map<kestrel::Addr, Vertex> vertices;
    for (const kestrel::Function& f : ws_.functions()) {
      Vertex v;
      v.set_address(f.entry);
      // Thunk is tested first, so a library thunk is typed THUNK but still named by its library
      // name.
      if (f.is_thunk()) v.set_type(Vertex::THUNK);
      else if (f.is_library()) v.set_type(Vertex::LIBRARY);
      const std::string name = f.is_library() ? f.library_name : f.name;
      if (!name.empty()) v.set_mangled_name(name);
      vertices.emplace(f.entry, v);
    }
    std::map<std::string, int> libraries;
    for (const kestrel::Import& imp : ws_.imports()) {
      // An import slot that is already a function entry keeps that function's vertex.
      if (vertices.contains(imp.slot)) continue;
      Vertex v;
      v.set_address(imp.slot);
      v.set_type(Vertex::IMPORTED);
      v.set_mangled_name(imp.symbol);
      // Modules that are empty or "*" get no library. Libraries are numbered in first-seen order,
      // which matches their position in the message because one is added only when new.
      if (!imp.module.empty() && imp.module != "*") {
        auto [it, added] = libraries.emplace(imp.module, static_cast<int>(libraries.size()));
        if (added) {
          auto* lib = out_.add_library();
          lib->set_is_static(false);
          lib->set_name(imp.module);
        }
        v.set_library_index(it->second);
      }
      vertices.emplace(imp.slot, v);
    }
    std::unordered_map<kestrel::Addr, int> vertex_index;
    auto* cg = out_.mutable_call_graph();
    // Vertices come out in address order because the map is ordered. vertex_index maps each
    // address to its vertex's position.
    for (const auto& [address, v] : vertices) {
      *cg->add_vertex() = v;
      vertex_index.emplace(address, cg->vertex_size() - 1);
    }

    // Flow graphs by entry, and the call-graph edges of their calls.
    std::set<std::pair<int, int>> edges;
    std::vector<const kestrel::Function*> functions;
    for (const kestrel::Function& f : ws_.functions()) functions.push_back(&f);
    // Functions are sorted by entry so flow graphs are written in entry order.
    std::sort(functions.begin(), functions.end(), [](auto* a, auto* b) { return a->entry < b->entry; });
    for (const kestrel::Function* f : functions) {
      const auto fblocks = ws_.blocks(*f);
      std::unordered_map<kestrel::Addr, int> in_function;
      for (const kestrel::BasicBlock* b : fblocks)
        if (auto it = block_index.find(b->start); it != block_index.end()) in_function.emplace(b->start, it->second);
      // The first block returned by ws_.blocks is taken as the entry. A function whose entry block
      // has no index gets no flow graph.
      if (fblocks.empty() || !in_function.contains(fblocks.front()->start)) continue;
      auto* fg = out_.add_flow_graph();
      fg->set_entry_basic_block_index(in_function.at(fblocks.front()->start));
      for (const kestrel::BasicBlock* b : fblocks) {
        auto it = in_function.find(b->start);
        if (it == in_function.end()) continue;
        fg->add_basic_block_index(it->second);
        // Only successors inside the same function become edges; all others are dropped.
        for (kestrel::Addr succ : ws_.successors(*b))
          if (auto t = in_function.find(succ); t != in_function.end()) {
            auto* e = fg->add_edge();
            e->set_source_basic_block_index(it->second);
            e->set_target_basic_block_index(t->second);
          }
        for (const kestrel::Instruction& insn : ws_.instructions(*b)) {
          // Every function has a vertex from the vertex loop, so this lookup finds one.
          const int source = vertex_index.at(f->entry);
          if (auto rc = register_calls_.find(insn.address); rc != register_calls_.end())
            if (auto v = vertex_index.find(rc->second); v != vertex_index.end()) edges.emplace(source, v->second);
          for (const kestrel::Xref& x : ws_.xrefs_from(insn.address)) {
            if (x.type != kestrel::XrefType::CODE) continue;
            // A code xref counts when it is a procedure call from a call instruction, or any code
            // xref from a jump inside a thunk. The set merges repeated edges and keeps them sorted
            // by (source, target).
            const bool call = insn.is_call() && (x.flags & kestrel::BRANCH_PROCEDURE_CALL);
            const bool thunk_jump = f->is_thunk() && insn.is_jump();
            if (!call && !thunk_jump) continue;
            if (auto v = vertex_index.find(x.to); v != vertex_index.end()) edges.emplace(source, v->second);
          }
          // Data and string references.
          for (const kestrel::Xref& x : ws_.xrefs_from(insn.address)) {
            // Each data xref gives a data reference, plus a string reference when a string starts
            // at the target.
            if (x.type != kestrel::XrefType::DATA) continue;
            auto* d = out_.add_data_reference();
            d->set_instruction_index(insn_index.at(insn.address));
            d->set_address(x.to);
            add_string_reference(insn_index.at(insn.address), x.to);
          }
        }
      }
    }
    for (const auto& [source, target] : edges) {
      auto* e = cg->add_edge();
      e->set_source_vertex_index(source);
      e->set_target_vertex_index(target);
    }

    // One section is written per memory map, with the flags taken from its permission bits.
    for (const kestrel::MemoryMap& m : ws_.memory().maps()) {
      auto* s = out_.add_section();
      s->set_address(m.start);
      s->set_size(m.size);
      s->set_flag_r(m.perms & kestrel::PERM_READ);
      s->set_flag_w(m.perms & kestrel::PERM_WRITE);
      s->set_flag_x(m.perms & kestrel::PERM_EXEC);
    }
  }

 private:
  // A string (ASCII, then UTF-16) of at least four characters that begins at the address.
  void add_string_reference(int insn, kestrel::Addr address) {
    // Only a string that starts at offset 0 of the probe is kept. UTF-16 is tried only when no
    // ASCII string starts there. Equal texts share one string-table entry.
    const std::vector<uint8_t> buf = ws_.read_bytes(address, STRING_PROBE_BYTES);
    std::optional<std::string> text;
    auto first_at_zero = [&](std::string_view s, uint64_t offset) {
      if (offset == 0) text = std::string(s);
      return false;
    };
    strings::extract_ascii_strings(buf, strings::DEFAULT_MIN_LENGTH, first_at_zero);
    if (!text) strings::extract_unicode_strings(buf, strings::DEFAULT_MIN_LENGTH, first_at_zero);
    if (!text) return;
    int index;
    if (auto it = strings_.find(*text); it != strings_.end()) {
      index = it->second;
    } else {
      out_.add_string_table(*text);
      index = out_.string_table_size() - 1;
      strings_.emplace(*text, index);
    }
    auto* r = out_.add_string_reference();
    r->set_instruction_index(insn);
    r->set_string_table_index(index);
  }

  const kestrel::Workspace& ws_;
  Message& out_;
  int address_bits_ = 32;
  // The key has the same fields as expression()'s arguments, with the type as an int.
  std::map<std::tuple<int, std::string, uint64_t, int>, int> expressions_;
  std::map<std::vector<int>, int> operands_;
  std::unordered_map<std::string, int> mnemonics_;
  std::unordered_map<std::string, int> strings_;
  // Initialised from ws_, which is declared earlier and so is already set. It is passed to every
  // resolve_indirect_call during build().
  viv::RegisterDefinitions definitions_{ws_};
  // Calls through a register loaded from an import slot: (call address, slot).
  std::unordered_map<kestrel::Addr, kestrel::Addr> register_calls_;
};

}  // namespace

// A fresh Builder writes into out, so each call produces an independent message.
Message write_binexport2(const kestrel::Workspace& ws, const std::string& executable_id, const std::string& name) {
  Message out;
  Builder(ws, out).build(executable_id, name);
  return out;
}

util::argparse::ArgumentParser make_binexport_parser() {
  util::argparse::ArgumentParser parser(
      "velk-binexport",
      "Analyse a program with velk's engine and write its disassembly as a BinExport2 file: functions, basic "
      "blocks, instructions with their operands as expression trees, the call graph, sections, libraries and "
      "string and data references.");
  // "auto" reads a PE or ELF program, while sc32 and sc64 treat the input as raw x86 code of that
  // width.
  parser.add_argument({"-f", "--format"})
      .choices({"auto", "sc32", "sc64"})
      .default_value(std::string("auto"))
      .help("input format: auto (a PE or ELF program), or raw 32-bit or 64-bit x86 code (default: auto)");
  parser.add_argument({"input"}).metavar("INPUT").help("the program to analyse");
  parser.add_argument({"output"}).metavar("OUTPUT").help("the BinExport2 file to write");
  return parser;
}

}  // namespace velk::features::extractors::binexport2
