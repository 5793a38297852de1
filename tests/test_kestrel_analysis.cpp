// kestrel analysis on raw-code fixtures assembled from tests/data/kestrel/*.asm, where
// every expected address is known from the source: function starts, no-return handling,
// thunks, jump tables, branch flags, cross references and locations.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>

#include <zlib.h>

#include "kestrel/loader.h"

using namespace kestrel;

namespace {

std::vector<uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(VELK_TEST_DATA) + "/kestrel/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A data map holding import slots, as a PE or ELF loader would make it.
void add_slots(Workspace& ws, Addr at, const std::vector<std::pair<std::string, std::string>>& imports) {
  MemoryMap m;
  m.start = at;
  m.size = 0x1000;
  m.perms = PERM_READ | PERM_WRITE;
  m.name = "slots";
  ws.memory().add_map(std::move(m));
  for (size_t i = 0; i < imports.size(); ++i)
    ws.add_import(Import{at + i * ws.pointer_size(), imports[i].first, imports[i].second, false, {}});
}

bool has_xref(const std::vector<Xref>& xs, Addr from, XrefType type, uint32_t flags) {
  return std::any_of(xs.begin(), xs.end(), [&](const Xref& x) {
    return x.from == from && x.type == type && x.flags == flags;
  });
}

class Flow32 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bytes = fixture("flow32.bin");
    ws = load_raw(bytes, Arch::I386);
    add_slots(*ws, 0x20000, {{"kernel32", "Sleep"}, {"kernel32", "ExitProcess"}});
    ws->analyze();
  }
  std::unique_ptr<Workspace> ws;
};

TEST_F(Flow32, FunctionStarts) {
  EXPECT_EQ(ws->function_starts(),
            (std::vector<Addr>{0x10000, 0x10048, 0x10057, 0x1005F, 0x10068, 0x10070}));
}

TEST_F(Flow32, NoReturnPropagatesThroughCallsAndThunks) {
  struct Case { Addr entry; bool noreturn; } cases[] = {
      {0x10000, false}, {0x10048, false},  // returns; calls through a slot that returns
      {0x1005F, true},                     // self-loop
      {0x10057, true},                     // only reaches the self-loop
      {0x10068, true},                     // thunk of ExitProcess
      {0x10070, true},                     // calls that thunk
  };
  for (const auto& c : cases) EXPECT_EQ(ws->is_noreturn(c.entry), c.noreturn) << std::hex << c.entry;
  // The junk after calls that never return is not code.
  EXPECT_FALSE(ws->location_at(0x10025));
  EXPECT_FALSE(ws->location_at(0x1005E));
  auto call = ws->location_at(0x10020);
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->no_fall_through);
  const BasicBlock* b = ws->block_at(0x10020);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->insn_count, 1u);
  EXPECT_EQ(b->size, 5u);
}

TEST_F(Flow32, ThunkMarking) {
  EXPECT_TRUE(ws->is_thunk(0x10068));
  EXPECT_EQ(ws->function_at(0x10068)->thunk_import, "kernel32.ExitProcess");
  EXPECT_FALSE(ws->is_thunk(0x10048));
  EXPECT_FALSE(ws->is_thunk(0x10070));
}

TEST_F(Flow32, AbsoluteJumpTable) {
  std::vector<Addr> expect{0x10012, 0x10019, 0x10020, 0x10027};
  auto table = ws->jump_table(0x1000B);
  EXPECT_EQ(std::vector<Addr>(table.begin(), table.end()), expect);
  auto insn = ws->decode(0x1000B);
  ASSERT_TRUE(insn);
  auto br = ws->branches(*insn);
  ASSERT_EQ(br.size(), 4u);
  for (size_t i = 0; i < br.size(); ++i) {
    EXPECT_EQ(br[i].target, expect[i]);
    EXPECT_EQ(br[i].flags, uint32_t{BRANCH_JUMP_TABLE});
  }
  EXPECT_TRUE(has_xref(ws->xrefs_to(0x10019), 0x1000B, XrefType::CODE, BRANCH_JUMP_TABLE));
  EXPECT_TRUE(has_xref(ws->xrefs_to(0x10038), 0x1000B, XrefType::DATA, 0));
  // Every case block belongs to the function, the entry block listed first.
  auto blocks = ws->blocks(*ws->function_at(0x10000));
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.front()->start, 0x10000u);
  for (Addr t : expect)
    EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(), [&](const BasicBlock* b) { return b->start == t; }));
}

TEST_F(Flow32, CrossReferences) {
  // Call through an import slot: a code reference to the slot.
  EXPECT_TRUE(has_xref(ws->xrefs_to(0x20000), 0x10050, XrefType::CODE,
                       BRANCH_PROCEDURE_CALL | BRANCH_DEREFERENCE));
  // The thunk's jump references its slot; the call to the thunk references the thunk.
  auto from = ws->first_code_xref_from(0x10068);
  ASSERT_TRUE(from);
  EXPECT_EQ(from->to, 0x20004u);
  EXPECT_EQ(from->flags, uint32_t{BRANCH_DEREFERENCE});
  EXPECT_TRUE(has_xref(ws->xrefs_to(0x10068), 0x10070, XrefType::CODE, BRANCH_PROCEDURE_CALL));
  // Conditional and plain jumps.
  EXPECT_TRUE(has_xref(ws->xrefs_to(0x1002E), 0x10009, XrefType::CODE, BRANCH_CONDITIONAL));
  EXPECT_TRUE(has_xref(ws->xrefs_to(0x10030), 0x10017, XrefType::CODE, 0));
  EXPECT_TRUE(has_xref(ws->xrefs_to(0x1005F), 0x1005F, XrefType::CODE, 0));
  // Fall-through is never a reference.
  for (const Xref& x : ws->all_xrefs()) EXPECT_FALSE(x.flags & BRANCH_FALL_THROUGH);
}

TEST_F(Flow32, Locations) {
  auto before_case = ws->location_before(0x10012);
  ASSERT_TRUE(before_case);
  EXPECT_EQ(before_case->address, 0x1000Bu);
  EXPECT_TRUE(before_case->is_instruction);
  EXPECT_TRUE(before_case->no_fall_through);
  auto before_pop = ws->location_before(0x10035);
  ASSERT_TRUE(before_pop);
  EXPECT_EQ(before_pop->address, 0x10030u);
  EXPECT_FALSE(before_pop->no_fall_through);
  EXPECT_FALSE(ws->location_before(0x10038));  // table data
  auto fs = ws->decode(0x1004D);
  ASSERT_TRUE(fs);
  EXPECT_EQ(fs->prefix_name(), "fs");
  EXPECT_EQ(fs->mnemonic_text(), "mov");
}

class Flow64 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bytes = fixture("flow64.bin");
    ws = load_raw(bytes, Arch::AMD64);
    ws->add_import(Import{0x100C0, "libc.so.6", "puts", false, {}});
    ws->analyze();
  }
  std::unique_ptr<Workspace> ws;
};

TEST_F(Flow64, FunctionDiscovery) {
  // entry, direct call targets, tail-call target, callback by lea, orphan by prologue,
  // end-branch stub.
  EXPECT_EQ(ws->function_starts(),
            (std::vector<Addr>{0x10000, 0x10060, 0x10070, 0x10080, 0x10090, 0x100A0, 0x100B0}));
  EXPECT_FALSE(ws->is_noreturn(0x10070));  // recursive, returns
}

TEST_F(Flow64, RelativeJumpTableAndTailCall) {
  auto table = ws->jump_table(0x10016);
  EXPECT_EQ(std::vector<Addr>(table.begin(), table.end()),
            (std::vector<Addr>{0x10018, 0x1001F, 0x10026, 0x10034, 0x10040}));
  auto blocks = ws->blocks(*ws->function_at(0x10000));
  EXPECT_TRUE(std::none_of(blocks.begin(), blocks.end(), [](const BasicBlock* b) { return b->start == 0x10080; }));
  EXPECT_TRUE(has_xref(ws->xrefs_to(0x10080), 0x10041, XrefType::CODE, 0));
  EXPECT_TRUE(has_xref(ws->xrefs_to(0x10070), 0x10076, XrefType::CODE, BRANCH_PROCEDURE_CALL));
}

TEST_F(Flow64, EndBranchStubIsThunk) {
  EXPECT_TRUE(ws->is_thunk(0x100B0));
  EXPECT_EQ(ws->function_at(0x100B0)->name, "libc.so.6.puts");
  auto x = ws->first_code_xref_from(0x100B4);
  ASSERT_TRUE(x);
  EXPECT_EQ(x->to, 0x100C0u);
}

struct BranchCase {
  const char* name;
  Arch arch;
  std::vector<uint8_t> bytes;
  std::vector<Branch> expect;
};

TEST(KestrelBranches, FlagsByInstructionKind) {
  const Addr at = 0x1000;
  const std::vector<BranchCase> cases = {
      {"mov", Arch::I386, {0xB8, 1, 0, 0, 0}, {{0x1005, true, BRANCH_FALL_THROUGH}}},
      {"jz", Arch::I386, {0x74, 0x05}, {{0x1002, true, BRANCH_FALL_THROUGH}, {0x1007, true, BRANCH_CONDITIONAL}}},
      {"jmp", Arch::I386, {0xEB, 0x10}, {{0x1012, true, 0}}},
      {"call", Arch::I386, {0xE8, 0, 1, 0, 0}, {{0x1005, true, BRANCH_FALL_THROUGH}, {0x1105, true, BRANCH_PROCEDURE_CALL}}},
      {"call slot", Arch::I386, {0xFF, 0x15, 0x00, 0x20, 0, 0},
       {{0x1006, true, BRANCH_FALL_THROUGH}, {0x2000, true, BRANCH_PROCEDURE_CALL | BRANCH_DEREFERENCE}}},
      {"jmp slot", Arch::I386, {0xFF, 0x25, 0x00, 0x20, 0, 0}, {{0x2000, true, BRANCH_DEREFERENCE}}},
      {"call rip slot", Arch::AMD64, {0xFF, 0x15, 0x10, 0, 0, 0},
       {{0x1006, true, BRANCH_FALL_THROUGH}, {0x1016, true, BRANCH_PROCEDURE_CALL | BRANCH_DEREFERENCE}}},
      {"call eax", Arch::I386, {0xFF, 0xD0}, {{0x1002, true, BRANCH_FALL_THROUGH}, {0, false, BRANCH_PROCEDURE_CALL}}},
      {"jmp eax", Arch::I386, {0xFF, 0xE0}, {{0, false, 0}}},
      {"ret", Arch::I386, {0xC3}, {}},
      {"hlt", Arch::I386, {0xF4}, {}},
      {"loop", Arch::I386, {0xE2, 0xFE}, {{0x1002, true, BRANCH_FALL_THROUGH}, {0x1000, true, BRANCH_CONDITIONAL}}},
  };
  for (const auto& c : cases) {
    Decoder d(c.arch);
    Instruction insn;
    ASSERT_TRUE(d.decode(at, c.bytes, insn)) << c.name;
    std::array<Branch, 2> br;
    size_t n = insn.branches(br);
    ASSERT_EQ(n, c.expect.size()) << c.name;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(br[i].has_target, c.expect[i].has_target) << c.name;
      if (c.expect[i].has_target) EXPECT_EQ(br[i].target, c.expect[i].target) << c.name;
      EXPECT_EQ(br[i].flags, c.expect[i].flags) << c.name;
    }
  }
}

struct OperandCase {
  const char* name;
  Arch arch;
  std::vector<uint8_t> bytes;
  size_t index;
  OperandKind kind;
  uint64_t value;
  int64_t disp;
  uint8_t size;
};

TEST(KestrelOperands, KindsAndValues) {
  const std::vector<OperandCase> cases = {
      {"push -1 is unsigned at its width", Arch::I386, {0x6A, 0xFF}, 0, OperandKind::IMMEDIATE, 0xFFFFFFFF, 0, 4},
      {"add eax, -1", Arch::I386, {0x83, 0xC0, 0xFF}, 1, OperandKind::IMMEDIATE, 0xFFFFFFFF, 0, 4},
      {"mov al, 0x41", Arch::I386, {0xB0, 0x41}, 1, OperandKind::IMMEDIATE, 0x41, 0, 1},
      {"mov eax, [esi-4]", Arch::I386, {0x8B, 0x46, 0xFC}, 1, OperandKind::DISPLACEMENT, 0, -4, 4},
      {"mov eax, [0x402000]", Arch::I386, {0xA1, 0x00, 0x20, 0x40, 0x00}, 1, OperandKind::ABSOLUTE, 0x402000, 0x402000, 4},
      {"mov eax, [ecx*4+0x400000]", Arch::I386, {0x8B, 0x04, 0x8D, 0, 0, 0x40, 0}, 1, OperandKind::SCALED_INDEX, 0x400000, 0x400000, 4},
      {"mov rax, [rip+0x10]", Arch::AMD64, {0x48, 0x8B, 0x05, 0x10, 0, 0, 0}, 1, OperandKind::RIP_RELATIVE, 0x1017, 0x10, 8},
      {"call rel", Arch::AMD64, {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}, 0, OperandKind::PC_RELATIVE, 0x1000, 0, 4},
  };
  for (const auto& c : cases) {
    Decoder d(c.arch);
    Instruction insn;
    ASSERT_TRUE(d.decode(0x1000, c.bytes, insn)) << c.name;
    ASSERT_LT(c.index, insn.operand_count) << c.name;
    const Operand& op = insn.operands[c.index];
    EXPECT_EQ(op.kind, c.kind) << c.name;
    EXPECT_EQ(op.value, c.value) << c.name;
    EXPECT_EQ(op.disp, c.disp) << c.name;
    EXPECT_EQ(op.size, c.size) << c.name;
  }
}

TEST(KestrelMemory, MapsReadsAndStrings) {
  Memory mem;
  MemoryMap m;
  m.start = 0x1000;
  m.size = 0x30000000ull;  // a huge virtual size costs nothing: the tail reads as zero
  m.perms = PERM_READ;
  const char text[] = "hello world\0abc\0H\0e\0l\0l\0o\0\0\0noend";
  m.bytes.assign(text, text + sizeof(text) - 1);
  ASSERT_TRUE(mem.add_map(m));
  EXPECT_EQ(mem.ascii_string_length(0x1000), 11u);
  EXPECT_EQ(mem.ascii_string_length(0x100C), 0u);       // "abc": too short
  EXPECT_EQ(mem.utf16_string_length(0x1010), 10u);
  EXPECT_EQ(mem.ascii_string_length(0x1010), 0u);
  EXPECT_EQ(mem.utf16_string_length(0x1000), 0u);
  EXPECT_EQ(mem.ascii_string_length(0x101C), 5u);       // terminated by the zero fill
  EXPECT_EQ(mem.read_u32(0x1000), 0x6C6C6568u);
  EXPECT_EQ(mem.read_u64(0x20000000), 0u);
  EXPECT_FALSE(mem.read_u8(0xFFF));
  // An overlapping map is cut to its free part; one entirely inside is dropped.
  MemoryMap inner;
  inner.start = 0x2000;
  inner.size = 0x10;
  EXPECT_FALSE(mem.add_map(inner));
  MemoryMap before;
  before.start = 0x800;
  before.size = 0x1000;
  before.bytes.assign(0x1000, 0xAA);
  EXPECT_TRUE(mem.add_map(before));
  EXPECT_EQ(mem.map_at(0x800)->size, 0x800u);
  EXPECT_EQ(mem.read_u8(0x1000), 'h');
}

struct HostileCase {
  const char* name;
  Arch arch;
  std::vector<uint8_t> bytes;
};

TEST(KestrelHostile, OddCodeIsAnalysedWithoutHarm) {
  const std::vector<HostileCase> cases = {
      {"self jump", Arch::I386, {0xEB, 0xFE}},
      {"jump into own instruction", Arch::I386, {0xEB, 0xFF, 0xC0, 0xC3}},
      {"overlapping streams", Arch::AMD64, {0x74, 0x01, 0xE8, 0x31, 0xC0, 0xC3, 0x90, 0x90, 0x90}},
      {"table everywhere", Arch::I386, {0x83, 0xF8, 0x7F, 0x77, 0x07, 0xFF, 0x24, 0x85, 0, 0, 0, 0, 0xC3}},
      {"unbounded table", Arch::AMD64, {0xFF, 0x24, 0xC5, 0x00, 0x00, 0x01, 0x00}},
      {"recursion", Arch::I386, {0xE8, 0xFB, 0xFF, 0xFF, 0xFF}},
      {"empty", Arch::I386, {}},
      {"all zero", Arch::AMD64, std::vector<uint8_t>(4096, 0)},
      {"all 0xff", Arch::AMD64, std::vector<uint8_t>(4096, 0xFF)},
  };
  for (const auto& c : cases) {
    auto ws = load_raw(c.bytes, c.arch);
    ws->analyze();
    for (const Function& f : ws->functions()) {
      for (const BasicBlock* b : ws->blocks(f)) {
        auto insns = ws->instructions(*b);
        EXPECT_EQ(insns.size(), b->insn_count) << c.name;
      }
    }
    // Code that decodes at the entry always makes a function there.
    if (ws->decode(RAW_LOAD_ADDRESS)) EXPECT_TRUE(ws->function_at(RAW_LOAD_ADDRESS)) << c.name;
  }
}

}  // namespace

namespace {

// Start code calls a "mov ebx, [esp]; ret" stub that lies inside its own unwind range:
//   10000 call 10008 / 10005 hlt / 10006 nop; nop / 10008 mov ebx, [esp] / 1000b ret
// With the range known the stub is part of the caller (which still never returns);
// without it, the call target is a function of its own.
TEST(KestrelDiscovery, CallIntoOwnUnwindRangeIsALocalSubroutine) {
  const std::vector<uint8_t> code = {0xE8, 0x03, 0, 0, 0, 0xF4, 0x90, 0x90, 0x8B, 0x1C, 0x24, 0xC3};
  struct Case {
    const char* name;
    bool range;
    std::vector<Addr> starts;
    bool caller_noreturn;
  };
  const Addr base = RAW_LOAD_ADDRESS;
  const std::vector<Case> cases = {
      {"range covers the stub", true, {base}, true},
      {"no range", false, {base, base + 8}, true},
  };
  for (const auto& c : cases) {
    auto ws = load_raw(code, Arch::I386);
    if (c.range) ws->add_function_range(base, base + code.size());
    ws->analyze();
    EXPECT_EQ(ws->function_starts(), c.starts) << c.name;
    const Function* f = ws->function_at(base);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(bool(f->flags & FUNC_NORETURN), c.caller_noreturn) << c.name;
    if (c.range) {
      auto blocks = ws->blocks(*f);
      ASSERT_EQ(blocks.size(), 2u) << c.name;
      EXPECT_EQ(blocks[0]->start, base);
      EXPECT_EQ(blocks[1]->start, base + 8);
      EXPECT_EQ(blocks[1]->insn_count, 2u);
    }
  }
}

TEST(KestrelSave, RoundTripAndInputCheck) {
  auto bytes = fixture("gt/c_gcc_O2_amd64.bin");
  auto ws = load(bytes, InputKind::AUTO);
  ws->analyze();
  std::string path = std::string(VELK_BINARY_DIR) + "/kestrel_save_test.kws";
  ws->save(path);
  auto back = Workspace::load_saved(path, bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->function_starts(), ws->function_starts());
  EXPECT_EQ(back->all_xrefs().size(), ws->all_xrefs().size());
  EXPECT_EQ(back->imports().size(), ws->imports().size());
  const Function& f = ws->functions().back();
  EXPECT_EQ(back->blocks(*back->function_at(f.entry)).size(), ws->blocks(f).size());
  auto loc = ws->location_before(f.entry + 1);
  EXPECT_EQ(back->location_before(f.entry + 1).has_value(), loc.has_value());
  // Other input bytes: the saved file is not used.
  auto other = bytes;
  other.back() ^= 1;
  EXPECT_FALSE(Workspace::load_saved(path, other));
  // A directory that cannot be written to is an I/O error.
  EXPECT_THROW(ws->save("/nonexistent-dir/x.kws"), velk::IOError);
}

// A saved workspace whose function starts outside code (its file changed after saving) is
// not used: analysis never makes such a function.
TEST(KestrelSave, FunctionOutsideCodeIsRefused) {
  auto bytes = fixture("gt/c_gcc_O2_amd64.bin");
  auto ws = load(bytes, InputKind::AUTO);
  ws->analyze();
  const std::string path = std::string(VELK_BINARY_DIR) + "/kestrel_save_outside.kws";
  ws->save(path);
  std::ifstream in(path, std::ios::binary);
  std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Head: magic (8), version (4), SHA-256 (32), body size (8); then the zlib stream.
  constexpr size_t HEAD = 52;
  uint64_t size = 0;
  std::memcpy(&size, file.data() + 44, 8);
  std::string body(size, '\0');
  uLongf n = size;
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(body.data()), &n, reinterpret_cast<const Bytef*>(file.data() + HEAD),
                       file.size() - HEAD),
            Z_OK);
  // The last function's record: entry, flags, first block, block count.
  const Function& f = ws->functions().back();
  std::string record(20, '\0');
  std::memcpy(record.data(), &f.entry, 8);
  std::memcpy(record.data() + 8, &f.flags, 4);
  std::memcpy(record.data() + 12, &f.block_first, 4);
  std::memcpy(record.data() + 16, &f.block_count, 4);
  const size_t at = body.find(record);
  ASSERT_NE(at, std::string::npos);
  const Addr header = ws->image_base();  // the ELF header: mapped, no code
  std::memcpy(body.data() + at, &header, 8);
  uLongf zn = compressBound(body.size());
  std::string z(zn, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(z.data()), &zn, reinterpret_cast<const Bytef*>(body.data()), body.size()),
            Z_OK);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << file.substr(0, HEAD) << z.substr(0, zn);
  EXPECT_FALSE(Workspace::load_saved(path, bytes));
}

TEST(KestrelLoaders, ImportsExportsAndThunksOfRealPrograms) {
  auto elf = load(fixture("gt/c_gcc_O2_amd64.bin"), InputKind::AUTO);
  elf->analyze();
  EXPECT_EQ(elf->format(), Format::ELF);
  const Import* exit_import = nullptr;
  for (const Import& i : elf->imports())
    if (i.symbol == "exit") exit_import = &i;
  ASSERT_TRUE(exit_import);
  // The PLT stub of exit is a thunk that never returns.
  bool found = false;
  for (const Function& f : elf->functions()) {
    if (f.thunk_import == exit_import->name) {
      found = true;
      EXPECT_TRUE(f.flags & FUNC_NORETURN);
    }
  }
  EXPECT_TRUE(found);

  auto pe = load(fixture("gt/c_mingw_O2_pe32.bin"), InputKind::AUTO);
  pe->analyze();
  EXPECT_EQ(pe->format(), Format::PE);
  EXPECT_EQ(pe->image_base(), 0x400000u);
  bool exit_process = false;
  for (const Import& i : pe->imports()) exit_process |= i.name == "msvcrt.exit" && i.slot > pe->image_base();
  EXPECT_TRUE(exit_process);
  EXPECT_THROW(load(std::vector<uint8_t>{'M', 'Z', 0, 0}, InputKind::PE), CorruptFile);
  EXPECT_THROW(load(std::vector<uint8_t>{1, 2, 3}, InputKind::AUTO), velk::UnsupportedFormatError);
}

}  // namespace

namespace {

// Tables of pseudo-random data inside code (tables64.asm, tables32.asm): data decodes to
// many instruction runs that end in a return or a jump, and a start heuristic that takes
// them fills a table with false functions. No function may start inside a table, and the
// real functions are all found: those the entry reaches, and those behind a table that
// nothing references (after an end-branch marker, after nop padding).
TEST(KestrelDiscovery, NoFunctionStartsInsideTablesInCode) {
  struct Table { Addr start, end; };
  struct Case {
    const char* file;
    Arch arch;
    std::vector<Table> tables;
    std::vector<Addr> starts;
  };
  const std::vector<Case> cases = {
      {"tables64.bin", Arch::AMD64, {{0x10100, 0x11100}, {0x11180, 0x12180}},
       {0x10000, 0x10040, 0x11110, 0x11140, 0x121A0}},
      {"tables32.bin", Arch::I386, {{0x10040, 0x11040}}, {0x10000, 0x11050}},
  };
  for (const auto& c : cases) {
    auto ws = load_raw(fixture(c.file), c.arch);
    ws->analyze();
    EXPECT_EQ(ws->function_starts(), c.starts) << c.file;
    for (const Table& t : c.tables) {
      for (Addr a : ws->function_starts()) EXPECT_FALSE(a >= t.start && a < t.end) << c.file << " " << std::hex << a;
      // Nothing decoded there either: the table's bytes are known as data.
      for (Addr a = t.start; a < t.end; a += 0x100)
        EXPECT_FALSE(ws->code_byte(a) & Workspace::CODE_LENGTH) << c.file << " " << std::hex << a;
    }
  }
}

}  // namespace

// A stop request ends the analysis between functions with Cancelled; without one the same
// workspace is analysed in full.
TEST(KestrelAnalysis, StopRequestCancels) {
  const auto bytes = fixture("flow64.bin");
  std::atomic<bool> stop{true};
  AnalysisOptions opt;
  opt.stop = &stop;
  EXPECT_THROW(load_raw(bytes, Arch::AMD64)->analyze(opt), Cancelled);
  stop = false;
  auto ws = load_raw(bytes, Arch::AMD64);
  ws->analyze(opt);
  EXPECT_FALSE(ws->function_starts().empty());
}

// Blocks built on two threads (each builds the blocks of its half of the functions, and
// blocks both halves reach are kept once) are the blocks one thread builds: the same
// functions, blocks, successors, flags and cross references, in the same order.
TEST(KestrelAnalysis, BlocksBuiltOnTwoThreadsAreThoseOfOne) {
  std::ifstream in(std::string(VELK_TEST_DATA) + "/elf/hello_static", std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto analysed = [&](unsigned threads) {
    auto ws = load(bytes, InputKind::AUTO);
    AnalysisOptions opt;
    opt.threads = threads;
    ws->analyze(opt);
    return ws;
  };
  const auto one = analysed(1), two = analysed(2);
  size_t insns = 0;
  ASSERT_EQ(one->functions().size(), two->functions().size());
  for (size_t i = 0; i < one->functions().size(); ++i) {
    const Function& f = one->functions()[i];
    const Function& g = two->functions()[i];
    SCOPED_TRACE(f.entry);
    ASSERT_EQ(f.entry, g.entry);
    EXPECT_EQ(f.flags, g.flags);
    EXPECT_EQ(f.name, g.name);
    const auto fb = one->blocks(f), gb = two->blocks(g);
    ASSERT_EQ(fb.size(), gb.size());
    for (size_t j = 0; j < fb.size(); ++j) {
      EXPECT_EQ(fb[j]->start, gb[j]->start);
      EXPECT_EQ(fb[j]->size, gb[j]->size);
      EXPECT_EQ(fb[j]->insn_count, gb[j]->insn_count);
      const auto fs = one->successors(*fb[j]), gs = two->successors(*gb[j]);
      EXPECT_TRUE(std::equal(fs.begin(), fs.end(), gs.begin(), gs.end()));
      insns += fb[j]->insn_count;
    }
  }
  EXPECT_GE(insns, PARALLEL_BLOCKS_MIN_INSNS);  // large enough to be shared out
  const auto fx = one->all_xrefs(), gx = two->all_xrefs();
  ASSERT_EQ(fx.size(), gx.size());
  for (size_t i = 0; i < fx.size(); ++i) {
    EXPECT_EQ(fx[i].from, gx[i].from);
    EXPECT_EQ(fx[i].to, gx[i].to);
    EXPECT_EQ(fx[i].flags, gx[i].flags);
  }
}

// A switch over a byte of memory: the compare of that byte, before it is loaded as the
// index, bounds the table, so the words after the four entries (which lead into the middle
// of the cases) are no entries and start no blocks.
TEST(KestrelDiscovery, JumpTableBoundByACompareOfTheLoadedByte) {
  const auto bytes = fixture("bound64.bin");
  auto ws = load_raw(bytes, Arch::AMD64);
  ws->analyze();
  const auto table = ws->jump_table(0x10020);
  EXPECT_EQ(std::vector<Addr>(table.begin(), table.end()),
            (std::vector<Addr>{0x10022, 0x10029, 0x10030, 0x10037}));
  const Function* f = ws->function_at(0x10000);
  ASSERT_TRUE(f);
  for (const BasicBlock* b : ws->blocks(*f))
    for (Addr inside : {0x10024, 0x1002B, 0x10032, 0x10039}) EXPECT_NE(b->start, static_cast<Addr>(inside));
}
