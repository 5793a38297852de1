// The BinExport2 backend: the operand flattening and instruction patterns (Intel and AArch64
// shapes), the index and its checks of a message's indexes, thunks and the base address, and
// the features of tests/data/binexport2/ida_shape.BinExport, a program in the shape IDA's
// exporter writes, read without its sample.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "velk/features/extractors/binexport2/extractor.h"
#include "velk/features/extractors/binexport2/helpers.h"

using namespace velk;
using namespace velk::features::extractors;
using namespace velk::features::extractors::binexport2;

namespace {

using Expr = Message::Expression;

// Builds messages expression by expression.
struct Builder {
  // m collects everything the helpers append; each helper returns a position in one of m's
  // repeated fields, valid only in this m.
  Message m;
  // Symbol, immediate and parent are set only when non-empty, non-zero and non-negative, so a zero
  // immediate stays unset and -1 leaves a root. The new expression's index is returned.
  int expr(Expr::Type type, std::string symbol = {}, uint64_t immediate = 0, int parent = -1) {
    auto* e = m.add_expression();
    e->set_type(type);
    if (!symbol.empty()) e->set_symbol(symbol);
    if (immediate) e->set_immediate(immediate);
    if (parent >= 0) e->set_parent_index(parent);
    return m.expression_size() - 1;
  }
  int reg(const std::string& name, int parent = -1) { return expr(Expr::REGISTER, name, 0, parent); }
  int imm(uint64_t v, int parent = -1) { return expr(Expr::IMMEDIATE_INT, {}, v, parent); }
  // The operand lists the expression indexes in the given order; the tests always list a parent
  // before its children.
  int op(std::vector<int> exprs) {
    auto* o = m.add_operand();
    for (int e : exprs) o->add_expression_index(e);
    return m.operand_size() - 1;
  }
  // [base + disp] under a size prefix.
  int mem(const std::string& base, uint64_t disp) {
    // The tree is: size prefix "b4" as root, then a dereference under it, then "+" under that,
    // with the base register and displacement as children of "+". Flattened it reads "[ eax + 4":
    // the prefix drops.
    const int p = expr(Expr::SIZE_PREFIX, "b4");
    const int d = expr(Expr::DEREFERENCE, "[", 0, p);
    const int plus = expr(Expr::OPERATOR, "+", 0, d);
    return op({p, d, plus, reg(base, plus), imm(disp, plus)});
  }
  // A new mnemonic entry is added per instruction even when names repeat, so mnemonic and
  // instruction indexes line up. The address is set only when non-zero.
  int insn(const std::string& mnemonic, std::vector<int> ops, uint64_t address = 0) {
    auto* mn = m.add_mnemonic();
    mn->set_name(mnemonic);
    auto* i = m.add_instruction();
    i->set_mnemonic_index(m.mnemonic_size() - 1);
    for (int o : ops) i->add_operand_index(o);
    if (address) i->set_address(address);
    return m.instruction_size() - 1;
  }
  // flat returns each operand's flattened expressions in operand order, the form that match takes.
  std::vector<FlatOperand> flat(int insn_index) const {
    std::vector<FlatOperand> out;
    for (int o : m.instruction(insn_index).operand_index()) out.push_back(*get_operand_expressions(m, m.operand(o)));
    return out;
  }
};

// Immediates print in decimal, so 0x30 appears as "48" in the expectations.
std::string describe(const std::vector<const Expr*>& exprs) {
  std::string s;
  for (const Expr* e : exprs) {
    if (!s.empty()) s += " ";
    s += e->type() == Expr::IMMEDIATE_INT ? std::to_string(e->immediate()) : e->symbol();
  }
  return s;
}

TEST(BinExport2Operands, FlattensTheShapesExportersWrite) {
  Builder b;
  // size prefix -> dereference -> "+" -> (eax, 4)
  const int mem = b.mem("eax", 4);
  // "!" -> dereference -> "," -> (x1, 8): an AArch64 pre-indexed access
  const int bang = b.expr(Expr::OPERATOR, "!");
  const int d = b.expr(Expr::DEREFERENCE, "[", 0, bang);
  const int comma = b.expr(Expr::OPERATOR, ",", 0, d);
  const int pre = b.op({bang, d, comma, b.reg("x1", comma), b.imm(8, comma)});
  // IDA: size prefix -> "ds:" -> dereference -> ecx
  const int p = b.expr(Expr::SIZE_PREFIX, "b4");
  // "ds:" counts as a default segment and disappears ("[ ecx"), while "fs:" below stays ("fs: [
  // 48").
  const int ds = b.expr(Expr::OPERATOR, "ds:", 0, p);
  const int d2 = b.expr(Expr::DEREFERENCE, "[", 0, ds);
  const int seg = b.op({p, ds, d2, b.reg("ecx", d2)});
  // fs: stays: it is no default segment
  const int p3 = b.expr(Expr::SIZE_PREFIX, "b4");
  const int fs = b.expr(Expr::OPERATOR, "fs:", 0, p3);
  const int d3 = b.expr(Expr::DEREFERENCE, "[", 0, fs);
  const int fsop = b.op({p3, fs, d3, b.imm(0x30, d3)});
  // [x2, lsl] with no shift amount: the lsl goes, then the lone "," gives way to x2
  const int d5 = b.expr(Expr::DEREFERENCE, "[");
  const int c2 = b.expr(Expr::OPERATOR, ",", 0, d5);
  // The lsl has no shift amount of its own; flattening drops it and then the comma with one child,
  // leaving "[ x2".
  const int lsl = b.expr(Expr::OPERATOR, "lsl", 0, c2);
  const int shift = b.op({d5, c2, b.reg("x2", c2), lsl});
  // [reg + reg * #int + #int]
  const int p4 = b.expr(Expr::SIZE_PREFIX, "b4");
  const int d4 = b.expr(Expr::DEREFERENCE, "[", 0, p4);
  const int plus = b.expr(Expr::OPERATOR, "+", 0, d4);
  const int base = b.reg("ebx", plus);
  const int mul = b.expr(Expr::OPERATOR, "*", 0, plus);
  // "+" has three children (ebx, the "*" node, 16), and "*" has two, so flattening writes them
  // infix: "[ ebx + esi * 4 + 16".
  const int sib = b.op({p4, d4, plus, base, mul, b.reg("esi", mul), b.imm(4, mul), b.imm(16, plus)});

  struct Case {
    int operand;
    std::string flat;
  } cases[] = {
      {mem, "[ eax + 4"},        {pre, "! [ x1 , 8"},  {seg, "[ ecx"},
      {fsop, "fs: [ 48"},        {shift, "[ x2"},       {sib, "[ ebx + esi * 4 + 16"},
  };
  // ASSERT_TRUE ends the test at the first shape that fails to flatten; describe would otherwise
  // dereference an empty result.
  for (const auto& c : cases) {
    const auto flat = get_operand_expressions(b.m, b.m.operand(c.operand));
    ASSERT_TRUE(flat) << c.flat;
    EXPECT_EQ(describe(*flat), c.flat);
  }
}

// Each of these returns an empty result: a float immediate, a register with a child, a size prefix
// alone, and "+" with four children, which is one more than the three that the sib case flattens.
TEST(BinExport2Operands, ShapesNoPatternDescribesFlattenToNothing) {
  Builder b;
  const int f = b.op({b.expr(Expr::IMMEDIATE_FLOAT, {}, 1)});
  const int r = b.reg("eax");
  const int reg_with_child = b.op({r, b.imm(1, r)});
  const int p = b.expr(Expr::SIZE_PREFIX, "b4");
  const int prefix_alone = b.op({p});
  const int plus = b.expr(Expr::OPERATOR, "+");
  const int four = b.op({plus, b.imm(1, plus), b.imm(2, plus), b.imm(3, plus), b.imm(4, plus)});
  for (int o : {f, reg_with_child, prefix_alone, four})
    EXPECT_FALSE(get_operand_expressions(b.m, b.m.operand(o))) << o;
}

// The getters return an expression only for an operand of their kind; an immediate under a size
// prefix is still found.
TEST(BinExport2Operands, RegisterAndImmediateOperands) {
  Builder b;
  const int reg = b.op({b.reg("x0")});
  const int imm = b.op({b.imm(7)});
  const int p = b.expr(Expr::SIZE_PREFIX, "b4");
  const int prefixed = b.op({p, b.imm(9, p)});
  EXPECT_EQ(get_operand_register_expression(b.m, b.m.operand(reg))->symbol(), "x0");
  EXPECT_EQ(get_operand_register_expression(b.m, b.m.operand(imm)), nullptr);
  EXPECT_EQ(get_operand_immediate_expression(b.m, b.m.operand(imm))->immediate(), 7u);
  EXPECT_EQ(get_operand_immediate_expression(b.m, b.m.operand(prefixed))->immediate(), 9u);
  EXPECT_EQ(get_operand_immediate_expression(b.m, b.m.operand(reg)), nullptr);
}

TEST(BinExport2Patterns, ParsesOperandsAndDereferences) {
  // Mnemonic alternatives split on "|", operands on top-level commas, and "; capture X" names the
  // element whose position is reported. "[reg(not-stack)]" becomes "[" and the register, and the
  // closing bracket drops.
  const auto post = BinExport2InstructionPattern::from_str("ldr|str reg, [reg(not-stack)], #int ; capture #int");
  EXPECT_EQ(post.mnemonics, (std::set<std::string, std::less<>>{"ldr", "str"}));
  ASSERT_EQ(post.operands.size(), 3u);
  EXPECT_EQ(post.operands[1], (std::vector<std::string>{"[", "reg(not-stack)"}));
  EXPECT_EQ(post.capture, "#int");
  const auto pre = BinExport2InstructionPattern::from_str("ldp reg, reg, [reg(not-stack), #int]! ; capture #int");
  // "]!" puts "!" first, the same order flattening gives an AArch64 pre-indexed operand ("! [ x1 ,
  // 8").
  EXPECT_EQ(pre.operands[2], (std::vector<std::string>{"!", "[", "reg(not-stack)", ",", "#int"}));
  const auto sib = BinExport2InstructionPattern::from_str("mov [reg + reg * #int + #int0], reg ; capture #int0");
  EXPECT_EQ(sib.operands[0], (std::vector<std::string>{"[", "reg", "+", "reg", "*", "#int", "+", "#int0"}));
  // Each string breaks the pattern grammar in a different way, and from_str rejects each with
  // ValueError.
  for (const char* bad : {"mov reg, #float", "mov reg, eax", "mov: reg", "mov reg ; keep #int", "mov [reg, #int"})
    EXPECT_THROW(BinExport2InstructionPattern::from_str(bad), ValueError) << bad;
}

TEST(BinExport2Patterns, MatchesInstructions) {
  Builder b;
  const int add_rsp = b.insn("add", {b.op({b.reg("rsp")}), b.op({b.imm(0x28)})});
  // The mnemonic is written "ADD", yet the third case matches it against "add", so mnemonic
  // comparison ignores case.
  const int add_rax = b.insn("ADD", {b.op({b.reg("rax")}), b.op({b.imm(0x28)})});
  const int mov_rbx = b.insn("mov", {b.mem("rbx", 0x10), b.op({b.reg("rax")})});
  const int xor_mem = b.insn("xor", {b.op({b.reg("eax")}), b.mem("ebx", 0)});
  const int xor_rr = b.insn("xor", {b.op({b.reg("eax")}), b.op({b.reg("ecx")})});

  // operand and position locate the matched element inside the flattened operands. A zero
  // immediate means that instead the element's symbol is expected to be "ecx".
  struct Case {
    const char* pattern;
    int insn;
    bool matches;
    int operand, position;
    uint64_t immediate;
  } cases[] = {
      {"add reg(stack), #int", add_rsp, true, 1, 0, 0x28},
      {"add reg(stack), #int", add_rax, false, 0, 0, 0},
      {"add reg(not-stack), #int ; capture #int", add_rax, true, 1, 0, 0x28},
      {"mov [reg(not-stack) + #int0], reg ; capture #int0", mov_rbx, true, 0, 3, 0x10},
      {"mov [reg(stack) + #int0], reg ; capture #int0", mov_rbx, false, 0, 0, 0},
      {"xor reg, reg", xor_mem, false, 0, 0, 0},
      {"xor reg, reg", xor_rr, true, 1, 0, 0},  // no capture: the last element compared
  };
  for (const auto& c : cases) {
    const auto p = BinExport2InstructionPattern::from_str(c.pattern);
    const auto r = p.match(get_instruction_mnemonic(b.m, b.m.instruction(c.insn)), b.flat(c.insn));
    ASSERT_EQ(r.has_value(), c.matches) << c.pattern;
    if (!r) continue;
    EXPECT_EQ(r->operand_index, c.operand) << c.pattern;
    EXPECT_EQ(r->expression_index, c.position) << c.pattern;
    if (c.immediate) EXPECT_EQ(r->expression->immediate(), c.immediate) << c.pattern;
    if (!c.immediate) EXPECT_EQ(r->expression->symbol(), "ecx") << c.pattern;
  }

  // The text holds one pattern per line. match_with_be2 succeeds when any line matches: rsp
  // matches the first line, rax matches the second, and mov matches neither.
  const auto matcher = BinExport2InstructionPatternMatcher::from_str(R"(
    # comment lines and blank lines are skipped

    add reg(stack), #int ; capture #int
    add|sub reg, #int ; capture #int
  )");
  EXPECT_TRUE(matcher.match_with_be2(b.m, add_rsp));
  EXPECT_TRUE(matcher.match_with_be2(b.m, add_rax));
  EXPECT_FALSE(matcher.match_with_be2(b.m, mov_rbx));
}

// mask_immediate cuts to the architecture's width (32 bits for i386, 64 for amd64) and leaves the
// value alone when the architecture is unknown. twos_complement reads 0xFFFFFFF0 as -16 at 32 bits
// but keeps it positive at amd64's default 64.
TEST(BinExport2Numbers, MaskTwosComplementAndSplit) {
  EXPECT_EQ(mask_immediate({"i386"}, -1), 0xFFFFFFFF);
  EXPECT_EQ(static_cast<uint64_t>(mask_immediate({"amd64"}, -1)), UINT64_MAX);
  EXPECT_EQ(mask_immediate({}, -1), -1);
  EXPECT_EQ(twos_complement({"amd64"}, 0xFFFFFFF0, 32), -16);
  EXPECT_EQ(twos_complement({"i386"}, 0xFFFFFFF0), -16);
  EXPECT_EQ(twos_complement({"amd64"}, 0xFFFFFFF0), 0xFFFFFFF0);
  // Delimiters become elements of their own, and the surrounding spaces stay on the pieces between
  // them.
  EXPECT_EQ(split_with_delimiters("reg + reg * #int", "+*,"),
            (std::vector<std::string>{"reg ", "+", " reg ", "*", " #int"}));
}

// ---------------------------------------------------------------------------------------
// Index

Message indexed_program() {
  // Only instruction 0 gets an explicit address (0x1000); the others get raw bytes of length 2, 5
  // and then 1 each, 14 instructions and 14 mnemonics in all.
  Builder b;
  b.insn("push", {}, 0x1000);
  b.m.mutable_instruction(0)->set_raw_bytes("abc");
  b.insn("nop", {});
  b.m.mutable_instruction(1)->set_raw_bytes("de");
  b.insn("nop", {});
  b.m.mutable_instruction(2)->set_raw_bytes("fghij");
  for (int i = 3; i < 14; ++i) {
    b.insn("nop", {});
    b.m.mutable_instruction(i)->set_raw_bytes("k");
  }
  b.m.mutable_meta_information()->set_executable_id("00");
  return b.m;
}

// Each address without an explicit value follows from the previous one plus its byte length:
// 0x1000 + 3 = 0x1003, then + 2 = 0x1005. insn_index_at maps an address back to its index.
TEST(BinExport2Index, InstructionAddressesFollowTheirBytes) {
  const Message m = indexed_program();
  const BinExport2Index idx(m);
  EXPECT_EQ(idx.get_insn_address(0), 0x1000u);
  EXPECT_EQ(idx.get_insn_address(1), 0x1003u);
  EXPECT_EQ(idx.get_insn_address(2), 0x1005u);
  EXPECT_EQ(idx.insn_index_at(0x1005), 2);
  // An instruction index beyond the table raises CorruptFile.
  EXPECT_THROW(idx.get_insn_address(99), CorruptFile);

  // A range with only a begin stands for one instruction; begin 10 and end 13 give 10, 11 and 12,
  // the end excluded.
  Message::BasicBlock bb;
  bb.add_instruction_index()->set_begin_index(4);
  auto* r = bb.add_instruction_index();
  r->set_begin_index(10);
  r->set_end_index(13);
  EXPECT_EQ(BinExport2Index::instruction_indices(bb), (std::vector<int>{4, 10, 11, 12}));
}

TEST(BinExport2Index, CallGraphThunksAndBaseAddress) {
  Message m = indexed_program();
  auto* cg = m.mutable_call_graph();
  auto vertex = [&](uint64_t address, Message::CallGraph::Vertex::Type type) {
    auto* v = cg->add_vertex();
    v->set_address(address);
    v->set_type(type);
  };
  auto edge = [&](int from, int to) {
    auto* e = cg->add_edge();
    e->set_source_vertex_index(from);
    e->set_target_vertex_index(to);
  };
  using V = Message::CallGraph::Vertex;
  // Thunk chains resolve to their final target: 0x2000 and 0x2010 both lead to the import at
  // 0x3000. The thunk at 0x2020 has two callees, so it stays unresolved.
  vertex(0x1000, V::NORMAL);    // 0
  vertex(0x2000, V::THUNK);     // 1 -> 2
  vertex(0x2010, V::THUNK);     // 2 -> 3
  vertex(0x3000, V::IMPORTED);  // 3
  vertex(0x2020, V::THUNK);     // 4: two callees, unresolved
  vertex(0x2030, V::NORMAL);    // 5
  edge(1, 2);
  edge(2, 3);
  edge(4, 3);
  edge(4, 5);
  // callers(5) lists callers in edge order, which is why it returns {4, 0}.
  edge(0, 5);  // vertex 0 is a vertex like any other
  auto section = [&](uint64_t address, bool r, bool x) {
    auto* s = m.add_section();
    s->set_address(address);
    s->set_size(0x100);
    s->set_flag_r(r);
    s->set_flag_x(x);
  };
  // The base address comes out as 0x800: the section at 0x400 has no flags set and neither sets
  // the base nor counts as mapped (0x450 lies inside it), while 0x9FF is the last byte of the
  // 0x900 section.
  section(0x800, true, false);
  section(0x400, false, false);
  section(0x900, true, true);
  const BinExport2Index idx(m);
  const BinExport2Analysis analysis(m, idx);
  EXPECT_EQ(analysis.base_address, 0x800u);
  EXPECT_EQ(analysis.thunks.at(0x2000), 0x3000u);
  EXPECT_EQ(analysis.thunks.at(0x2010), 0x3000u);
  EXPECT_FALSE(analysis.thunks.contains(0x2020));
  EXPECT_EQ(idx.callers(5), (std::vector<int>{4, 0}));
  EXPECT_TRUE(is_address_mapped(m, 0x9FF));
  EXPECT_FALSE(is_address_mapped(m, 0x450));
}

// Each case breaks one index of an otherwise valid program, and the index's constructor must throw
// CorruptFile with exactly that message.
TEST(BinExport2Index, IndexesOutsideTheirTablesAreRefused) {
  struct Case {
    const char* what;
    void (*spoil)(Message&);
    const char* message;
  } cases[] = {
      {"mnemonic", [](Message& m) { m.mutable_instruction(1)->set_mnemonic_index(70); },
       "BinExport2 instruction 1: mnemonic_index 70 is out of range (14 mnemonics)"},
      {"operand", [](Message& m) { m.mutable_instruction(2)->add_operand_index(-1); },
       "BinExport2 instruction 2: operand_index -1 is out of range (0 operands)"},
      {"block end", [](Message& m) {
         auto* r = m.add_basic_block()->add_instruction_index();
         r->set_begin_index(3);
         r->set_end_index(40);
       }, "BinExport2 basic block 0: end_index 40 is out of range (14 instructions)"},
      {"entry block", [](Message& m) { m.add_flow_graph()->set_entry_basic_block_index(0); },
       "BinExport2 flow graph 0: entry_basic_block_index 0 is out of range (0 basic blocks)"},
      {"call-graph edge", [](Message& m) { m.mutable_call_graph()->add_edge()->set_target_vertex_index(3); },
       "BinExport2 call-graph edge 0: target_vertex_index 3 is out of range (0 vertices)"},
      {"string", [](Message& m) { m.add_string_reference()->set_string_table_index(1); },
       "BinExport2 string reference 0: string_table_index 1 is out of range (0 strings)"},
      {"data reference", [](Message& m) { m.add_data_reference()->set_instruction_index(14); },
       "BinExport2 data reference 0: instruction_index 14 is out of range (14 instructions)"},
      {"parent cycle", [](Message& m) {
         // The three expressions point to parents 1, 2 and 0, a loop that never reaches a root.
         for (int i = 0; i < 3; ++i) m.add_expression()->set_parent_index((i + 1) % 3);
       }, "BinExport2 expression 0: its parent links form a cycle"},
      {"first address", [](Message& m) { m.mutable_instruction(0)->clear_address(); },
       "first insn must have explicit address"},
  };
  for (const auto& c : cases) {
    // A fresh program for each case, so each error comes from its own change alone.
    Message m = indexed_program();
    c.spoil(m);
    try {
      BinExport2Index idx(m);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const CorruptFile& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Features of a file in IDA's shape, without its sample

struct Found {
  // has(f, address) requires that exact absolute address; has(f) accepts the feature at any
  // address.
  std::vector<FeaturePair> pairs;
  bool has(const Feature& f, uint64_t address) const {
    for (const auto& p : pairs)
      if (p.feature == f && p.address == Address(AbsoluteVirtualAddress(address))) return true;
    return false;
  }
  bool has(const Feature& f) const {
    for (const auto& p : pairs)
      if (p.feature == f) return true;
    return false;
  }
};

TEST(BinExport2Features, IdaShapedFileWithoutSample) {
  // The file's bytes are read whole, and a sample with no bytes is passed, so every feature must
  // come from the message itself.
  std::ifstream in(std::string(VELK_TEST_DATA) + "/binexport2/ida_shape.BinExport", std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto message = parse_binexport2(bytes);
  BinExport2FeatureExtractor extractor(message, Sample::of_bytes("none", {}));

  const auto functions = extractor.get_functions();
  // The base address equals the first function's start, 0x401000.
  ASSERT_EQ(functions.size(), 2u);  // the thunk is no function
  EXPECT_EQ(functions[0].address.value(), 0x401000u);
  EXPECT_EQ(functions[1].address.value(), 0x401030u);
  EXPECT_EQ(extractor.get_base_address().value(), 0x401000u);

  Found function, blocks, insns;
  for (const auto& f : functions) {
    extractor.extract_function_features(f, [&](const Feature& x, const Address& a) { function.pairs.push_back({x, a}); });
    for (const auto& bb : extractor.get_basic_blocks(f)) {
      extractor.extract_basic_block_features(f, bb, [&](const Feature& x, const Address& a) { blocks.pairs.push_back({x, a}); });
      for (const auto& i : extractor.get_instructions(f, bb))
        extractor.extract_insn_features(f, bb, i, [&](const Feature& x, const Address& a) { insns.pairs.push_back({x, a}); });
    }
  }
  // Function scope: the call from helper, through call-graph vertex 0; names.
  EXPECT_TRUE(function.has(Characteristic("calls to"), 0x401030));
  EXPECT_TRUE(function.has(FunctionName("start"), 0x401000));
  EXPECT_TRUE(function.has(FunctionName("helper"), 0x401030));
  // A block that jumps to itself gives "tight loop" at block scope, only for the block at
  // 0x401012, and no "loop" at function scope.
  EXPECT_FALSE(function.has(Characteristic("loop")));  // a block looping on itself is a tight loop only
  EXPECT_TRUE(blocks.has(Characteristic("tight loop"), 0x401012));
  EXPECT_FALSE(blocks.has(Characteristic("tight loop"), 0x401000));

  struct Expect {
    Feature feature;
    uint64_t address;
    bool present;
  } expected[] = {
      {Mnemonic("push"), 0x401000, true},
      {Mnemonic("retn"), 0x40101C, true},
      {Number(0x28), 0x401003, false},  // sub esp, 0x28: a stack adjustment
      {Offset(-8), 0x401006, true},     // mov eax, ds:[ecx-8]
      {OperandOffset(1, -8), 0x401006, true},
      {String("ntdll.dll"), 0x401006, true},
      {Number(5), 0x401009, true},  // mov ss:[ebp+var_8], 5
      {OperandNumber(1, 5), 0x401009, true},
      {Offset(-8), 0x401009, false},  // a frame access is no structure offset
      {Characteristic("nzxor"), 0x401010, true},
      {API("CreateFileA"), 0x401012, true},  // through the thunk, without "__imp_"
      {API("CreateFile"), 0x401012, true},
      {Characteristic("calls from"), 0x401020, true},
      {Number(0x28), 0x401017, true},  // add eax, 0x28
      {Offset(0x28), 0x401017, true},
      {Offset(0), 0x40101A, true},  // mov ds:[eax], ecx
      {OperandOffset(1, 0), 0x40101A, true},
      {Characteristic("calls from"), 0x401000, true},
      {Characteristic("recursive call"), 0x401000, false},
  };
  // Each row checks one feature at one exact instruction address, and rows marked false check that
  // it is absent.
  for (const auto& e : expected)
    EXPECT_EQ(insns.has(e.feature, e.address), e.present) << e.feature.str() << " at " << std::hex << e.address;
}

// ---------------------------------------------------------------------------------------
// Instruction features of single instructions: each case is one instruction of a function
// of its own, read without a sample (the exporter's architecture chooses the handlers).

struct InsnCase {
  const char* what;
  // build adds one instruction to the builder and returns its index. present and absent list
  // features expected anywhere among that instruction's features.
  std::function<int(Builder&)> build;  // adds the instruction, returns its index
  std::vector<Feature> present;
  std::vector<Feature> absent;
};

// Each instruction becomes a function of its own: one block, one flow graph, and one call-graph
// vertex at 0x1000 + 0x10*k. The architecture name selects the handlers.
void check_insn_cases(const char* architecture, const std::vector<InsnCase>& cases) {
  Builder b;
  b.m.mutable_meta_information()->set_executable_id("00");
  b.m.mutable_meta_information()->set_architecture_name(architecture);
  std::vector<int> insns;
  for (const auto& c : cases) insns.push_back(c.build(b));
  for (size_t k = 0; k < insns.size(); ++k) {
    auto* insn = b.m.mutable_instruction(insns[k]);
    // Each instruction gets an explicit address 0x10 apart and four raw bytes, so no address has
    // to follow from another.
    insn->set_address(0x1000 + 0x10 * k);
    insn->set_raw_bytes("abcd");
    auto* bb = b.m.add_basic_block();
    bb->add_instruction_index()->set_begin_index(insns[k]);
    auto* fg = b.m.add_flow_graph();
    fg->add_basic_block_index(b.m.basic_block_size() - 1);
    fg->set_entry_basic_block_index(b.m.basic_block_size() - 1);
    b.m.mutable_call_graph()->add_vertex()->set_address(0x1000 + 0x10 * k);
  }
  // One executable section covers 0x1000 to 0x1FFF, so an immediate such as 0x1800 points into it
  // and must not become a Number.
  auto section = b.m.add_section();  // 0x1000 is mapped: an address, no number
  section->set_address(0x1000);
  section->set_size(0x1000);
  section->set_flag_x(true);
  BinExport2FeatureExtractor extractor(std::make_shared<Message>(b.m), Sample::of_bytes("none", {}));
  const auto functions = extractor.get_functions();
  // The loop below pairs functions[k] with cases[k], which relies on one function per case in case
  // order.
  ASSERT_EQ(functions.size(), cases.size());
  for (size_t k = 0; k < cases.size(); ++k) {
    Found found;
    const auto& f = functions[k];
    const auto bb = extractor.get_basic_blocks(f).at(0);
    const auto insn = extractor.get_instructions(f, bb).at(0);
    extractor.extract_insn_features(f, bb, insn, [&](const Feature& x, const Address& a) { found.pairs.push_back({x, a}); });
    for (const Feature& x : cases[k].present) EXPECT_TRUE(found.has(x)) << cases[k].what << ": " << x.str();
    for (const Feature& x : cases[k].absent) EXPECT_FALSE(found.has(x)) << cases[k].what << ": " << x.str();
  }
}

// two builds an instruction with exactly two operands, the most common shape below.
int two(Builder& b, const char* mnemonic, int a, int c) { return b.insn(mnemonic, {a, c}); }

TEST(BinExport2Features, IntelInstructionPatterns) {
  // On x86-32, 0xFFFFFFF8 reads as -8. An ebp-based access gives no Offset, while the same access
  // through ecx does; esp arithmetic gives no Number, and an xor with a repeated register gives no
  // nzxor.
  check_insn_cases("x86-32", {
      {"mov dword [eax+8], 5", [](Builder& b) { return two(b, "mov", b.mem("eax", 8), b.op({b.imm(5)})); },
       {Number(5), OperandNumber(1, 5), Offset(8), OperandOffset(0, 8)}, {}},
      {"mov [ebx], eax", [](Builder& b) {
         const int p = b.expr(Expr::SIZE_PREFIX, "b4");
         const int d = b.expr(Expr::DEREFERENCE, "[", 0, p);
         return two(b, "mov", b.op({p, d, b.reg("ebx", d)}), b.op({b.reg("eax")}));
       }, {Offset(0), OperandOffset(1, 0)}, {OperandOffset(0, 0)}},
      {"mov eax, [ebp-8]", [](Builder& b) { return two(b, "mov", b.op({b.reg("eax")}), b.mem("ebp", 0xFFFFFFF8)); },
       {}, {Offset(-8), Offset(0xFFFFFFF8)}},
      {"mov eax, [ecx-8]", [](Builder& b) { return two(b, "mov", b.op({b.reg("eax")}), b.mem("ecx", 0xFFFFFFF8)); },
       {Offset(-8), OperandOffset(1, -8)}, {}},
      {"add esp, 0x10", [](Builder& b) { return two(b, "add", b.op({b.reg("esp")}), b.op({b.imm(0x10)})); },
       {}, {Number(0x10)}},
      {"add eax, 0x10", [](Builder& b) { return two(b, "add", b.op({b.reg("eax")}), b.op({b.imm(0x10)})); },
       {Number(0x10), OperandNumber(1, 0x10), Offset(0x10), OperandOffset(1, 0x10)}, {}},
      {"push 0x1800 (mapped)", [](Builder& b) { return b.insn("push", {b.op({b.imm(0x1800)})}); }, {}, {Number(0x1800)}},
      {"xor eax, eax", [](Builder& b) { const int r = b.op({b.reg("eax")}); return two(b, "xor", r, r); },
       {}, {Characteristic("nzxor")}},
      {"xor eax, ecx", [](Builder& b) { return two(b, "xor", b.op({b.reg("eax")}), b.op({b.reg("ecx")})); },
       {Characteristic("nzxor")}, {}},
      {"xor eax, ebp at a function's start", [](Builder& b) { return two(b, "xor", b.op({b.reg("eax")}), b.op({b.reg("ebp")})); },
       {}, {Characteristic("nzxor")}},
      {"jmp eax", [](Builder& b) { return b.insn("jmp", {b.op({b.reg("eax")})}); }, {Characteristic("indirect call")}, {}},
      {"call [eax+8]", [](Builder& b) { return b.insn("call", {b.mem("eax", 8)}); }, {Characteristic("indirect call")}, {}},
      {"call 0x1000", [](Builder& b) { return b.insn("call", {b.op({b.imm(0x1000)})}); }, {}, {Characteristic("indirect call")}},
      {"imul eax, ecx, 0x41C64E6D", [](Builder& b) {
         return b.insn("imul", {b.op({b.reg("eax")}), b.op({b.reg("ecx")}), b.op({b.imm(0x41C64E6D)})});
       }, {Number(0x41C64E6D), OperandNumber(2, 0x41C64E6D)}, {}},
      {"lea eax, [esi+0x20]", [](Builder& b) { return two(b, "lea", b.op({b.reg("eax")}), b.mem("esi", 0x20)); },
       {Number(0x20), Offset(0x20), OperandOffset(1, 0x20)}, {}},
  });
}

TEST(BinExport2Features, AArch64InstructionPatterns) {
  // [base, #imm], optionally with write-back
  auto mem = [](Builder& b, const char* base, uint64_t imm, bool writeback) {
    std::vector<int> e;
    int parent = -1;
    if (writeback) e.push_back(parent = b.expr(Expr::OPERATOR, "!"));
    const int d = b.expr(Expr::DEREFERENCE, "[", 0, parent);
    const int comma = b.expr(Expr::OPERATOR, ",", 0, d);
    e.insert(e.end(), {d, comma, b.reg(base, comma), b.imm(imm, comma)});
    return b.op(e);
  };
  check_insn_cases("arm-64", {
      {"ldr x0, [x1, #0x18]", [&](Builder& b) { return two(b, "ldr", b.op({b.reg("x0")}), mem(b, "x1", 0x18, false)); },
       {Offset(0x18), OperandOffset(1, 0x18)}, {}},
      {"ldr x0, [sp, #0x18]", [&](Builder& b) { return two(b, "ldr", b.op({b.reg("x0")}), mem(b, "sp", 0x18, false)); },
       {}, {Offset(0x18)}},
      {"str x0, [x2, #-8]!", [&](Builder& b) {
         // static_cast<uint64_t>(-8) sets all 64 bits, and the extractor reports it as Offset(-8).
         return two(b, "str", b.op({b.reg("x0")}), mem(b, "x2", static_cast<uint64_t>(-8), true));
       }, {Offset(-8), OperandOffset(1, -8)}, {}},
      {"ldp x1, x2, [x3], #16", [](Builder& b) {
         // In the post-indexed form the bracket holds only x3, and the 16 is a separate fourth
         // operand, so the offset is reported for operand 3.
         const int d = b.expr(Expr::DEREFERENCE, "[");
         return b.insn("ldp", {b.op({b.reg("x1")}), b.op({b.reg("x2")}), b.op({d, b.reg("x3", d)}), b.op({b.imm(16)})});
       }, {Offset(16), OperandOffset(3, 16)}, {}},
      {"add x0, sp, #0x10", [](Builder& b) {
         return b.insn("add", {b.op({b.reg("x0")}), b.op({b.reg("sp")}), b.op({b.imm(0x10)})});
       }, {}, {Number(0x10)}},
      {"add x0, x1, #0x10", [](Builder& b) {
         return b.insn("add", {b.op({b.reg("x0")}), b.op({b.reg("x1")}), b.op({b.imm(0x10)})});
       }, {Number(0x10), OperandNumber(2, 0x10), Offset(0x10), OperandOffset(2, 0x10)}, {}},
      {"mov w0, #0x2a", [](Builder& b) { return two(b, "mov", b.op({b.reg("w0")}), b.op({b.imm(0x2A)})); },
       {Number(0x2A), OperandNumber(1, 0x2A)}, {}},
      {"eor x0, x1, x2", [](Builder& b) {
         return b.insn("eor", {b.op({b.reg("x0")}), b.op({b.reg("x1")}), b.op({b.reg("x2")})});
       }, {Characteristic("nzxor")}, {}},
      {"eor x0, x1, x1", [](Builder& b) {
         const int x1 = b.op({b.reg("x1")});
         return b.insn("eor", {b.op({b.reg("x0")}), x1, x1});
       }, {}, {Characteristic("nzxor")}},
      {"blr x2", [](Builder& b) { return b.insn("blr", {b.op({b.reg("x2")})}); }, {Characteristic("indirect call")}, {}},
      {"br x17", [](Builder& b) { return b.insn("br", {b.op({b.reg("x17")})}); }, {}, {Characteristic("indirect call")}},
  });
}

// A program of ours compiled for AArch64 and exported by make_aarch64_binexport.py, with its
// sample: addresses as aarch64-linux-gnu-objdump lists them.
TEST(BinExport2Features, AArch64Program) {
  const std::string dir = std::string(VELK_TEST_DATA) + "/binexport2/aarch64/";
  // Unlike the earlier tests, the sample is opened here, so the global features report the aarch64
  // architecture and the elf format.
  BinExport2FeatureExtractor extractor(get_binexport2(dir + "xor.BinExport"), Sample::open(dir + "xor"));
  Found globals, insns;
  extractor.extract_global_features([&](const Feature& x, const Address& a) { globals.pairs.push_back({x, a}); });
  EXPECT_TRUE(globals.has(Arch("aarch64")));
  EXPECT_TRUE(globals.has(Format("elf")));
  for (const auto& f : extractor.get_functions())
    for (const auto& bb : extractor.get_basic_blocks(f))
      for (const auto& i : extractor.get_instructions(f, bb))
        extractor.extract_insn_features(f, bb, i, [&](const Feature& x, const Address& a) { insns.pairs.push_back({x, a}); });
  // Accesses based on sp give no Offset, with or without write-back. The call to printf is reached
  // through its thunk, and "calls from" marks the call to encode.
  struct Expect {
    Feature feature;
    uint64_t address;
    bool present;
  } expected[] = {
      {Offset(8), 0x760, true},  // ldr x2, [x0, #8]
      {OperandOffset(1, 8), 0x760, true},
      {Offset(24), 0x770, true},                   // ldr x4, [x0, #24]
      {Characteristic("nzxor"), 0x77C, true},      // eor w3, w3, w5
      {Offset(-16), 0x798, false},                 // stp x29, x30, [sp, #-16]!
      {Characteristic("indirect call"), 0x7A8, true},  // blr x2
      {Number(0x234), 0x7B0, true},                // add x0, x0, #0x234
      {Offset(0x234), 0x7B0, true},
      {Offset(16), 0x7B4, false},                  // ldp x29, x30, [sp], #16
      {Characteristic("calls from"), 0x75C, true},  // bl encode
      {API("printf"), 0x824, true},                // bl printf@plt, through the thunk
      {Mnemonic("eor"), 0x77C, true},
  };
  for (const auto& e : expected)
    EXPECT_EQ(insns.has(e.feature, e.address), e.present) << e.feature.str() << " at " << std::hex << e.address;
}

}  // namespace
