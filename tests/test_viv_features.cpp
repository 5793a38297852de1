// Features of the code-analysis backend (VivisectFeatureExtractor) at instruction, basic-
// block, function and file scope, over raw-code fixtures assembled from
// tests/data/viv/*.asm (each case is a function at a known address) and over the PE and
// ELF fixtures of tests/data/pe and tests/data/elf.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrel/kestrel.h"
#include "velk/features/extractors/viv/extractor.h"
#include "velk/features/extractors/viv/helpers.h"
#include "velk/features/extractors/viv/indirect_calls.h"
#include "velk/capabilities/static.h"
#include "velk/main.h"
#include "velk/rules/ruleset.h"

using namespace velk;
using namespace velk::features::extractors;
using velk::features::extractors::viv::VivisectFeatureExtractor;

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened records a non-fatal test
// failure, and the function still returns; the stream yields nothing then, so the vector is empty.
std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Joins the VELK_TEST_DATA directory with a relative name, so "viv/insn32.bin" becomes
// VELK_TEST_DATA + "/viv/insn32.bin".
std::string data_path(const std::string& rel) { return std::string(VELK_TEST_DATA) + "/" + rel; }

// Import slots the raw fixtures call through, as a loader would map them.
void add_slots(kestrel::Workspace& ws, uint64_t at, const std::vector<std::pair<std::string, std::string>>& imports) {
  // The map is one readable and writable 0x1000-byte region, so calls through a slot read a mapped
  // address. Slot i lies at `at + i * pointer_size`; with a four-byte pointer, CreateFileA sits at
  // 0x20000 and ord1 at 0x20004.
  kestrel::MemoryMap m;
  m.start = at;
  m.size = 0x1000;
  m.perms = kestrel::PERM_READ | kestrel::PERM_WRITE;
  m.name = "slots";
  ws.memory().add_map(std::move(m));
  for (size_t i = 0; i < imports.size(); ++i)
    ws.add_import(kestrel::Import{at + i * ws.pointer_size(), imports[i].first, imports[i].second, false, {}});
}

// The same address is marked as a library function in raw_extractor and is checked by name and by
// the library-function tests below.
constexpr uint64_t LIB_MEMCPY_32 = 0x11706;  // lib_memcpy in insn32.asm

// Builds an extractor over a raw-code fixture. The import slots at 0x20000 go in before analyze(),
// so the analysis runs over a workspace that already holds them. Only i386 gets the library mark,
// because LIB_MEMCPY_32 lies in the 32-bit fixture. The bytes move into the extractor together
// with the workspace; `os` defaults to "auto".
std::shared_ptr<VivisectFeatureExtractor> raw_extractor(const std::string& name, kestrel::Arch arch,
                                                        std::string_view os = "auto") {
  std::vector<uint8_t> bytes = read_bytes(data_path("viv/" + name));
  std::shared_ptr<kestrel::Workspace> ws = kestrel::load_raw(bytes, arch);
  add_slots(*ws, 0x20000, {{"kernel32", "CreateFileA"}, {"ws2_32", "ord1"}});
  ws->analyze();
  if (arch == kestrel::Arch::I386) ws->set_library_function(LIB_MEMCPY_32, "_memcpy");
  return std::make_shared<VivisectFeatureExtractor>(std::move(ws), std::move(bytes), os);
}

// Unlike raw_extractor, the extractor receives the file path rather than the bytes, the input kind
// is detected from the file, and the OS is always "auto".
std::shared_ptr<VivisectFeatureExtractor> file_extractor(const std::string& rel) {
  std::shared_ptr<kestrel::Workspace> ws = kestrel::load_file(data_path(rel), kestrel::InputKind::AUTO);
  ws->analyze();
  return std::make_shared<VivisectFeatureExtractor>(std::move(ws), std::filesystem::path(data_path(rel)), "auto");
}

// A function-local static: the 32-bit extractor is built once, on the first call, and every test
// in this binary shares it. Any test that changes it changes what later tests see.
std::shared_ptr<VivisectFeatureExtractor>& raw32() {
  static auto ex = raw_extractor("insn32.bin", kestrel::Arch::I386);
  return ex;
}
// The 64-bit counterpart of raw32. It has no library function set and is shared the same way.
std::shared_ptr<VivisectFeatureExtractor>& raw64() {
  static auto ex = raw_extractor("insn64.bin", kestrel::Arch::AMD64);
  return ex;
}

// A linear scan over the enumerated functions. It matches only a function's start address, so an
// address inside a function gives nullopt.
std::optional<FunctionHandle> find_function(VivisectFeatureExtractor& ex, uint64_t va) {
  for (const FunctionHandle& f : ex.get_functions())
    if (f.address.value() == va) return f;
  return std::nullopt;
}

// The features of the nth instruction with that mnemonic in the function at `func`.
std::vector<FeaturePair> insn_features(VivisectFeatureExtractor& ex, uint64_t func, std::string_view mnemonic,
                                       int nth, uint64_t* address = nullptr) {
  // A missing function records a failure and returns an empty list. A test's "present" checks then
  // fail, while its "absent" checks pass trivially.
  const auto f = find_function(ex, func);
  if (!f) {
    ADD_FAILURE() << "no function at " << hex(func);
    return {};
  }
  // Features are gathered for every instruction with the mnemonic, not just the nth. Each list is
  // paired with its instruction address so that the list can be ordered by address.
  std::vector<std::pair<uint64_t, std::vector<FeaturePair>>> found;
  for (const BBHandle& bb : ex.get_basic_blocks(*f))
    for (const InsnHandle& insn : ex.get_instructions(*f, bb)) {
      const auto decoded = ex.workspace().decode(insn.address.value());
      // Instructions that do not decode, or whose mnemonic text differs, are skipped.
      if (!decoded || decoded->mnemonic_text() != mnemonic) continue;
      found.emplace_back(insn.address.value(),
                         collect_features([&](FeatureSink s) { ex.extract_insn_features(*f, bb, insn, s); }));
    }
  // Sorting by address makes `nth` count in program order, whatever order the blocks are
  // enumerated in. Index 0 is the lowest-addressed match.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // If only two matching instructions exist, nth 2 records a failure and returns empty. The
  // out-parameter is then left untouched.
  if (nth >= static_cast<int>(found.size())) {
    ADD_FAILURE() << "no " << mnemonic << " #" << nth << " in function " << hex(func);
    return {};
  }
  if (address) *address = found[nth].first;
  return found[nth].second;
}

// Every feature of a function as the search gathers it: instructions, blocks, function.
std::vector<FeaturePair> function_scope_features(VivisectFeatureExtractor& ex, const FunctionHandle& f) {
  // The order of the output mirrors the search: each block's instruction features, then that
  // block's features, and after all blocks the function features. Every feature keeps the address
  // the extractor gave it.
  std::vector<FeaturePair> out;
  auto add = [&](const Feature& ft, const Address& a) { out.push_back({ft, a}); };
  for (const BBHandle& bb : ex.get_basic_blocks(f)) {
    for (const InsnHandle& insn : ex.get_instructions(f, bb)) ex.extract_insn_features(f, bb, insn, add);
    ex.extract_basic_block_features(f, bb, add);
  }
  ex.extract_function_features(f, add);
  return out;
}

// Library functions are skipped, so raw32's `_memcpy` contributes nothing. The remaining function
// lists are concatenated in enumeration order.
std::vector<FeaturePair> program_features(VivisectFeatureExtractor& ex) {
  std::vector<FeaturePair> out;
  for (const FunctionHandle& f : ex.get_functions()) {
    if (ex.is_library_function(f.address)) continue;
    auto fs = function_scope_features(ex, f);
    out.insert(out.end(), fs.begin(), fs.end());
  }
  return out;
}

// Matches the feature at any address.
bool has(const std::vector<FeaturePair>& fs, const Feature& f) {
  return std::any_of(fs.begin(), fs.end(), [&](const FeaturePair& p) { return p.feature == f; });
}
// Matches the feature only at the given absolute virtual address.
bool has_at(const std::vector<FeaturePair>& fs, const Feature& f, uint64_t va) {
  return std::any_of(fs.begin(), fs.end(), [&](const FeaturePair& p) {
    return p.feature == f && p.address == AbsoluteVirtualAddress(va);
  });
}
// Counts features of one kind at any address, for example all String features of an instruction.
size_t count_kind(const std::vector<FeaturePair>& fs, FeatureKind k) {
  return static_cast<size_t>(
      std::count_if(fs.begin(), fs.end(), [&](const FeaturePair& p) { return p.feature.kind() == k; }));
}

// Renders one line per pair, "  feature @ address", for use in failure messages.
std::string describe(const std::vector<FeaturePair>& fs) {
  std::string s;
  for (const auto& p : fs) s += "  " + p.feature.str() + " @ " + p.address.str() + "\n";
  return s;
}

// ---------------------------------------------------------------------------------------
// Instruction features, one table over both raw fixtures

struct InsnCase {
  // Also used as the test-name suffix, so it must be unique and consist only of letters, digits
  // and underscores.
  std::string name;
  // Selects raw64 when true and raw32 when false.
  bool amd64;
  // Start address of the function that holds the instruction.
  uint64_t function;
  std::string mnemonic;
  // Zero-based index among instructions with this mnemonic, ordered by address.
  int nth;
  // Each of these must appear at some address among the instruction's features.
  std::vector<Feature> present;
  // None of these may appear at any address.
  std::vector<Feature> absent;
};

// Lets gtest print a parameter by its case name instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const InsnCase& c) { return os << c.name; }

class InsnFeatures : public ::testing::TestWithParam<InsnCase> {};

// EXPECT rather than ASSERT, so every missing or unexpected feature of a case is reported in a
// single run.
TEST_P(InsnFeatures, PresentAndAbsent) {
  const InsnCase& c = GetParam();
  VivisectFeatureExtractor& ex = c.amd64 ? *raw64() : *raw32();
  const auto fs = insn_features(ex, c.function, c.mnemonic, c.nth);
  for (const Feature& f : c.present) EXPECT_TRUE(has(fs, f)) << "missing " << f.str() << " in\n" << describe(fs);
  for (const Feature& f : c.absent) EXPECT_FALSE(has(fs, f)) << "unexpected " << f.str() << " in\n" << describe(fs);
}

// Shared by several cases below; a feature compares by value, so one constant serves every check.
const Feature NZXOR = Characteristic("nzxor");
const Feature INDIRECT = Characteristic("indirect call");

// Cases read as follows. A register xored with itself is no nzxor, and neither is a frame- or
// stack-pointer xor near entry or before return, since those are cookie code. A push of -1 gives
// 0xFFFFFFFF at operand width, never -1. Adds to the stack pointer give no number and no offset.
// Frame slots such as [ebp-8] give no offset. An import-slot call gives the API with and without
// its A suffix, but not the dll-qualified form. A call to an ordinal thunk gives only "ws2_32.#1".
INSTANTIATE_TEST_SUITE_P(
    Raw, InsnFeatures,
    ::testing::Values(
        // nzxor and the security-cookie test
        InsnCase{"xor_same_register", false, 0x10100, "xor", 0, {Mnemonic("xor")}, {NZXOR}},
        InsnCase{"pxor_same_register", false, 0x10100, "pxor", 0, {}, {NZXOR}},
        InsnCase{"xor_two_registers", false, 0x10200, "xor", 0, {NZXOR}, {}},
        InsnCase{"xor_frame_pointer_near_entry_is_cookie", false, 0x10300, "xor", 0, {}, {NZXOR}},
        InsnCase{"xor_frame_pointer_mid_block", false, 0x10400, "xor", 0, {NZXOR}, {}},
        InsnCase{"xor_frame_pointer_before_return_is_cookie", false, 0x11800, "xor", 0, {}, {NZXOR}},
        InsnCase{"xorps_two_registers", false, 0x10500, "xorps", 0, {NZXOR}, {}},
        InsnCase{"xor_stack_pointer_near_entry_is_cookie_64", true, 0x10400, "xor", 0, {}, {NZXOR}},
        // numbers
        InsnCase{"push_unmapped_is_number", false, 0x10600, "push", 0,
                 {Number(0x400), OperandNumber(0, 0x400)}, {Offset(0x400)}},
        InsnCase{"push_mapped_is_address", false, 0x10600, "push", 1, {}, {Number(0x10010)}},
        InsnCase{"add_stack_pointer_is_cleanup", false, 0x10600, "add", 0, {}, {Number(0x10), Offset(0x10)}},
        InsnCase{"add_register_is_number_and_offset", false, 0x10600, "add", 1,
                 {Number(0x10), OperandNumber(1, 0x10), Offset(0x10), OperandOffset(1, 0x10)}, {}},
        InsnCase{"sign_extended_immediate_unsigned_at_width", false, 0x10600, "push", 2,
                 {Number(uint64_t{0xFFFFFFFF})}, {Number(-1)}},
        InsnCase{"mov_immediate", false, 0x10600, "mov", 0,
                 {Number(0x12345678), OperandNumber(1, 0x12345678)}, {Offset(0x12345678)}},
        InsnCase{"imm64", true, 0x10500, "mov", 0, {Number(uint64_t{0x1122334455667788})}, {}},
        InsnCase{"add_rsp_is_cleanup", true, 0x10500, "add", 0, {}, {Number(0x28)}},
        InsnCase{"sub_rsp_is_number", true, 0x10500, "sub", 0, {Number(0x28), OperandNumber(1, 0x28)}, {}},
        // offsets
        InsnCase{"memory_at_register_is_offset_zero", false, 0x10700, "mov", 0,
                 {Offset(0), OperandOffset(1, 0)}, {}},
        InsnCase{"frame_slot_is_no_offset", false, 0x10700, "mov", 1, {}, {Offset(-8), OperandOffset(1, -8)}},
        InsnCase{"lea_is_offset_and_number", false, 0x10700, "lea", 0,
                 {Offset(0x20), OperandOffset(1, 0x20), Number(0x20), OperandNumber(1, 0x20)}, {}},
        InsnCase{"scaled_index_offset", false, 0x10700, "mov", 2, {Offset(0x10), OperandOffset(1, 0x10)}, {}},
        InsnCase{"negative_displacement", false, 0x10700, "mov", 3, {Offset(-4), OperandOffset(1, -4)}, {}},
        // call $+5, PEB, segments
        InsnCase{"call_plus_5", false, 0x10B00, "call", 0, {Characteristic("call $+5")}, {INDIRECT}},
        InsnCase{"fs_absolute_0x30", false, 0x10C00, "mov", 0,
                 {Characteristic("peb access"), Characteristic("fs access")}, {Characteristic("gs access")}},
        InsnCase{"fs_displacement_0x30", false, 0x10C00, "mov", 1,
                 {Characteristic("peb access"), Characteristic("fs access"), Offset(0x30)}, {}},
        InsnCase{"gs_0x60", true, 0x10100, "mov", 0,
                 {Characteristic("peb access"), Characteristic("gs access")}, {Characteristic("fs access")}},
        // APIs
        InsnCase{"call_through_import_slot", false, 0x10D00, "call", 0,
                 {API("CreateFileA"), API("CreateFile")},
                 {API("kernel32.CreateFileA"), INDIRECT, Characteristic("cross section flow")}},
        InsnCase{"call_to_thunk_of_ordinal", false, 0x10E00, "call", 0, {API("ws2_32.#1")}, {API("#1")}},
        InsnCase{"call_to_endbranch_stub", false, 0x10F00, "call", 0, {API("CreateFileA")}, {}},
        InsnCase{"call_register_loaded_from_slot", false, 0x11000, "call", 0, {API("CreateFileA"), INDIRECT}, {}},
        InsnCase{"call_register_after_pop", false, 0x11100, "call", 0, {INDIRECT}, {API("CreateFileA")}},
        InsnCase{"call_displacement_is_indirect", false, 0x11600, "call", 0, {INDIRECT}, {}},
        InsnCase{"call_library_function", false, 0x11700, "call", 0, {API("_memcpy"), API("memcpy")}, {}},
        InsnCase{"call_rip_relative_slot", true, 0x10200, "call", 0, {API("CreateFileA")}, {INDIRECT}},
        InsnCase{"call_register_loaded_rip_relative", true, 0x10600, "call", 0, {API("CreateFileA"), INDIRECT}, {}},
        // strings and bytes through pointers
        InsnCase{"pointer_to_pointer_to_string", false, 0x11500, "mov", 0, {String("kernel32.dll")}, {}},
        InsnCase{"utf16_string", false, 0x11500, "push", 1, {String("wide")}, {}},
        InsnCase{"rip_relative_string", true, 0x10300, "lea", 0, {String("hello world")}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(VivInsn, ThreeCharacterTextIsNoString) {
  // The first push in 0x11500 refers to text too short to count; no String feature of any kind may
  // appear.
  const auto fs = insn_features(*raw32(), 0x11500, "push", 0);
  EXPECT_EQ(count_kind(fs, FeatureKind::String), 0u) << describe(fs);
}

TEST(VivInsn, BytesOfNonStringDataUpToTheEndOfMemory) {
  // The third push points at data that is not text. The Bytes feature must carry exactly these
  // sixteen bytes.
  const auto fs = insn_features(*raw32(), 0x11500, "push", 2);
  const std::vector<uint8_t> blob = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                     0x90, 0x91, 0x92, 0x93, 0xFE, 0xFD, 0xFC, 0xFB};
  EXPECT_TRUE(has(fs, Bytes(std::span<const uint8_t>(blob)))) << describe(fs);
  // A call's operands give no bytes.
  EXPECT_EQ(count_kind(insn_features(*raw32(), 0x10D00, "call", 0), FeatureKind::Bytes), 0u);
}

// "calls from" is placed at the call's target, not at the call itself.
TEST(VivInsn, CallsFromCarryTheTargetAddress) {
  uint64_t at = 0;
  // `call $+5` targets the next instruction, so with a five-byte call at `at` the target is `at +
  // 5`.
  auto fs = insn_features(*raw32(), 0x10B00, "call", 0, &at);
  EXPECT_TRUE(has_at(fs, Characteristic("calls from"), at + 5)) << describe(fs);
  // Through an import slot: the slot, not the called code.
  fs = insn_features(*raw32(), 0x10D00, "call", 0);
  // The first import slot, CreateFileA, sits at 0x20000 in both raw fixtures, so both widths
  // expect that address.
  EXPECT_TRUE(has_at(fs, Characteristic("calls from"), 0x20000)) << describe(fs);
  fs = insn_features(*raw64(), 0x10200, "call", 0);
  EXPECT_TRUE(has_at(fs, Characteristic("calls from"), 0x20000)) << describe(fs);
  // Everything else sits at the instruction.
  fs = insn_features(*raw32(), 0x10D00, "call", 0, &at);
  // `at` is rewritten by this call, so the API address checked is that of the import-slot call.
  EXPECT_TRUE(has_at(fs, API("CreateFileA"), at));
}

TEST(VivInsn, RecursiveCall) {
  // "recursive call" is placed at the function's own start, 0x11400, rather than at the call site.
  // A call to another function must not produce it.
  const auto fs = insn_features(*raw32(), 0x11400, "call", 0);
  EXPECT_TRUE(has_at(fs, Characteristic("recursive call"), 0x11400)) << describe(fs);
  EXPECT_FALSE(has(insn_features(*raw32(), 0x10D00, "call", 0), Characteristic("recursive call")));
}

TEST(VivInsn, JumpInsideThunkGivesNoApiButCrossSectionFlow) {
  VivisectFeatureExtractor& ex = *raw32();
  // 0x10E06 is the thunk that the ordinal case calls. The ASSERT stops the test if analysis did
  // not mark it as a thunk, since the later checks would then say nothing.
  const uint64_t thunk = 0x10E06;
  ASSERT_TRUE(ex.workspace().is_thunk(thunk));
  const auto fs = insn_features(ex, thunk, "jmp", 0);
  // The API belongs to the caller of the thunk, as the call_to_thunk_of_ordinal case shows, not to
  // the jump inside it.
  EXPECT_FALSE(has(fs, API("ws2_32.#1"))) << describe(fs);
  EXPECT_TRUE(has(fs, Characteristic("cross section flow"))) << describe(fs);
}

// ---------------------------------------------------------------------------------------
// Basic-block and function features

struct ScopeCase {
  std::string name;
  uint64_t function;
  // Each present feature must appear at exactly its paired address.
  std::vector<std::pair<Feature, uint64_t>> present;  // feature at address
  // Each absent feature must not appear at any address.
  std::vector<Feature> absent;
};
std::ostream& operator<<(std::ostream& os, const ScopeCase& c) { return os << c.name; }

class ScopeFeatures : public ::testing::TestWithParam<ScopeCase> {};

// Every scope case runs on raw32 and looks at the whole function scope: instructions, blocks and
// the function itself.
TEST_P(ScopeFeatures, PresentAndAbsent) {
  const ScopeCase& c = GetParam();
  const auto f = find_function(*raw32(), c.function);
  ASSERT_TRUE(f);
  const auto fs = function_scope_features(*raw32(), *f);
  for (const auto& [feature, va] : c.present)
    EXPECT_TRUE(has_at(fs, feature, va)) << "missing " << feature.str() << " at " << hex(va) << " in\n" << describe(fs);
  for (const Feature& ft : c.absent) EXPECT_FALSE(has(fs, ft)) << "unexpected " << ft.str() << " in\n" << describe(fs);
}

const Feature STACK_STRING = Characteristic("stack string");
const Feature TIGHT_LOOP = Characteristic("tight loop");
const Feature LOOP = Characteristic("loop");

// The two-dword case also requires a BasicBlock feature at the function start, which proves the
// function was found and scanned, so the missing stack string is a real absence. The tight loop is
// placed at the self-looping block, 0x11205, not at the function start. "calls to" for the
// function at 0x10100 is placed at the calling site, 0x10000.
INSTANTIATE_TEST_SUITE_P(
    Raw32, ScopeFeatures,
    ::testing::Values(ScopeCase{"three_dwords_are_stack_string", 0x10800, {{STACK_STRING, 0x10800}}, {}},
                      ScopeCase{"two_dwords_are_not", 0x10900, {{BasicBlock(), 0x10900}}, {STACK_STRING}},
                      ScopeCase{"utf16_letter_tips_over", 0x10A00, {{STACK_STRING, 0x10A00}}, {}},
                      ScopeCase{"self_loop_is_tight_not_loop", 0x11200, {{TIGHT_LOOP, 0x11205}}, {LOOP}},
                      ScopeCase{"two_blocks_are_loop_not_tight", 0x11300, {{LOOP, 0x11300}}, {TIGHT_LOOP}},
                      ScopeCase{"calls_to_at_calling_site", 0x10100,
                                {{Characteristic("calls to"), 0x10000}}, {LOOP}}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Extractor contract: global features, enumeration, library functions

TEST(VivExtractor, ShellcodeGlobalFeatures) {
  // With the OS left as "auto", raw code yields only its architecture: no OS and no format.
  auto fs = collect_features([&](FeatureSink s) { raw32()->extract_global_features(s); });
  EXPECT_EQ(fs, (std::vector<FeaturePair>{{Arch("i386"), NO_ADDRESS}}));
  // A fresh extractor, so the shared raw64 is not altered. The vectors are compared whole, so the
  // order matters: OS first, then arch.
  auto linux64 = raw_extractor("insn64.bin", kestrel::Arch::AMD64, "linux");
  fs = collect_features([&](FeatureSink s) { linux64->extract_global_features(s); });
  EXPECT_EQ(fs, (std::vector<FeaturePair>{{OS("linux"), NO_ADDRESS}, {Arch("amd64"), NO_ADDRESS}}));
  EXPECT_EQ(raw32()->get_base_address(), AbsoluteVirtualAddress(kestrel::RAW_LOAD_ADDRESS));
  EXPECT_EQ(raw32()->name(), "VivisectFeatureExtractor");
}

TEST(VivExtractor, EnumerationsRepeatAndStartWithTheEntryBlock) {
  VivisectFeatureExtractor& ex = *raw32();
  // Two enumerations must agree element by element and be sorted by address.
  const auto a = ex.get_functions(), b = ex.get_functions();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].address, b[i].address);
  EXPECT_TRUE(std::is_sorted(a.begin(), a.end(), [](const auto& x, const auto& y) { return x.address < y.address; }));
  for (const FunctionHandle& f : a) {
    // The first block of each function must start at the function's address, and repeated block
    // enumeration must give an equal list.
    const auto blocks = ex.get_basic_blocks(f);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.front().address, f.address);
    EXPECT_EQ(ex.get_basic_blocks(f), blocks);
  }
}

TEST(VivExtractor, LibraryFunctionsAreNamed) {
  VivisectFeatureExtractor& ex = *raw32();
  // The library mark set in raw_extractor makes this address a library function named `_memcpy`.
  EXPECT_TRUE(ex.is_library_function(AbsoluteVirtualAddress(LIB_MEMCPY_32)));
  EXPECT_EQ(ex.get_function_name(AbsoluteVirtualAddress(LIB_MEMCPY_32)), "_memcpy");
  EXPECT_FALSE(ex.is_library_function(AbsoluteVirtualAddress(0x10100)));
  // The file scope names the library function twice, with and without its leading underscore, both
  // at its address. Raw code carries no PE format.
  const auto fs = collect_features([&](FeatureSink s) { ex.extract_file_features(s); });
  EXPECT_TRUE(has_at(fs, FunctionName("_memcpy"), LIB_MEMCPY_32));
  EXPECT_TRUE(has_at(fs, FunctionName("memcpy"), LIB_MEMCPY_32));
  EXPECT_FALSE(has(fs, Format("pe")));
}

TEST(VivExtractor, ForeignHandlesAreRefused) {
  // The handle is built by hand with an address of a real function, but its backend data did not
  // come from this extractor, so block enumeration throws InvalidArgument.
  FunctionHandle foreign{AbsoluteVirtualAddress(0x10100), BackendData::integer(1), nullptr};
  EXPECT_THROW(raw32()->get_basic_blocks(foreign), InvalidArgument);
}

TEST(VivHelpers, OrdinalNames) {
  // Only "ord" followed by digits becomes "#digits". "ordinary", a bare "ord" and ordinary names
  // come back unchanged.
  EXPECT_EQ(viv::normalize_ordinal("ord12"), "#12");
  EXPECT_EQ(viv::normalize_ordinal("ordinary"), "ordinary");
  EXPECT_EQ(viv::normalize_ordinal("ord"), "ord");
  EXPECT_EQ(viv::normalize_ordinal("CreateFileA"), "CreateFileA");
}

TEST(VivHelpers, PointerChainStopsAtStringsAndSelfPointers) {
  const kestrel::Workspace& ws = raw32()->workspace();
  // The chain starts at the given address and follows one pointer to the name at 0x11900, stopping
  // there.
  const auto chain = viv::derefs(ws, 0x11910);  // ptr_to_name -> name
  EXPECT_EQ(std::vector<uint64_t>(chain.view().begin(), chain.view().end()), (std::vector<uint64_t>{0x11910, 0x11900}));
  // From an unmapped address the chain is empty; it does not even hold the start address.
  EXPECT_EQ(viv::derefs(ws, 0x400).size, 0u);  // not mapped
}

// ---------------------------------------------------------------------------------------
// PE and ELF files

TEST(VivPe, ExportsAndForwardedExports) {
  // Both widths of the same export fixture run through identical checks; SCOPED_TRACE names the
  // file in any failure.
  for (const char* name : {"pe/exports32.dll", "pe/exports64.dll"}) {
    SCOPED_TRACE(name);
    auto ex = file_extractor(name);
    const auto fs = collect_features([&](FeatureSink s) { ex->extract_file_features(s); });
    EXPECT_TRUE(has(fs, Export("fixture_add"))) << describe(fs);
    const auto& fwd = ex->workspace().file().forwarded_exports;
    ASSERT_FALSE(fwd.empty());
    // The forwarded export's address is the image base plus its RVA. The test expects the first
    // forwarded entry to be the ntdll one.
    const uint64_t va = ex->workspace().image_base() + fwd.front().rva;
    EXPECT_TRUE(has_at(fs, Export("ntdll.RtlAllocateHeap"), va)) << describe(fs);
    EXPECT_TRUE(has_at(fs, Characteristic("forwarded export"), va));
    EXPECT_TRUE(has(fs, Format("pe")));
    // The PE format is reported at both file and global scope, and the OS only at global scope.
    const auto global = collect_features([&](FeatureSink s) { ex->extract_global_features(s); });
    EXPECT_TRUE(has(global, Format("pe")));
    EXPECT_TRUE(has(global, OS("windows")));
  }
}

TEST(VivPe, ImportsByOrdinalAndApisAtCallSites) {
  for (const char* name : {"pe/capabilities32.exe", "pe/capabilities64.exe"}) {
    SCOPED_TRACE(name);
    auto ex = file_extractor(name);
    const auto file = collect_features([&](FeatureSink s) { ex->extract_file_features(s); });
    // An ordinal import appears only as "dll.#n": neither a bare "#14" nor the raw "ord14"
    // spelling.
    EXPECT_TRUE(has(file, Import("ws2_32.#14"))) << describe(file);
    EXPECT_FALSE(has(file, Import("#14")));
    EXPECT_FALSE(has(file, Import("ws2_32.ord14")));
    // A named import appears in four forms: with and without the dll, and with and without its W
    // suffix.
    for (const char* n : {"kernel32.CreateFileW", "CreateFileW", "kernel32.CreateFile", "CreateFile"})
      EXPECT_TRUE(has(file, Import(n))) << n;
    EXPECT_TRUE(has(file, Section(".text")));
    // Code features exclude library functions. PE files give no FunctionName features at all.
    const auto code = program_features(*ex);
    for (const char* api : {"CreateFileW", "CreateFile", "ws2_32.#14", "RegSetValueExW", "WriteProcessMemory"})
      EXPECT_TRUE(has(code, API(api))) << api;
    EXPECT_EQ(count_kind(code, FeatureKind::FunctionName), 0u);  // PE has no symbol-table names
  }
}

TEST(VivPe, EmbeddedPeFiles) {
  auto ex = file_extractor("pe/embedded64.exe");
  const auto fs = collect_features([&](FeatureSink s) { ex->extract_file_features(s); });
  size_t hits = 0;
  // Exactly two embedded PE images must be reported; a third or a missing one fails.
  for (const auto& p : fs) hits += p.feature == Characteristic("embedded pe");
  EXPECT_EQ(hits, 2u) << describe(fs);
}

TEST(VivElf, FunctionNamesFromTheSymbolTable) {
  auto ex = file_extractor("elf/hello_dyn");
  // A main_va of zero means the symbol table has no "main", and the ASSERT stops the test.
  uint64_t main_va = 0;
  for (const auto& s : ex->workspace().symbols())
    if (s.name == "main") main_va = s.address;
  ASSERT_NE(main_va, 0u);
  const auto f = find_function(*ex, main_va);
  ASSERT_TRUE(f);
  const auto fs = collect_features([&](FeatureSink s) { ex->extract_function_features(*f, s); });
  EXPECT_TRUE(has_at(fs, FunctionName("main"), main_va)) << describe(fs);
  const auto global = collect_features([&](FeatureSink s) { ex->extract_global_features(s); });
  EXPECT_TRUE(has(global, Format("elf")));
  EXPECT_TRUE(has(global, Arch("amd64")));
  const auto file = collect_features([&](FeatureSink s) { ex->extract_file_features(s); });
  // At least one file import must carry the "*." prefix.
  EXPECT_TRUE(std::any_of(file.begin(), file.end(), [](const FeaturePair& p) {
    return p.feature.kind() == FeatureKind::Import && p.feature.text().starts_with("*.");
  })) << describe(file);
}

TEST(VivElf, StrippedFileHasNoSymbolNames) {
  auto ex = file_extractor("elf/hello_stripped");
  const auto code = program_features(*ex);
  EXPECT_EQ(count_kind(code, FeatureKind::FunctionName), 0u);
  // The Mnemonic count shows that code features were produced, so zero function names is a real
  // absence, not an empty extraction.
  EXPECT_GT(count_kind(code, FeatureKind::Mnemonic), 0u);
}

// ---------------------------------------------------------------------------------------
// The driver's calls: get_workspace and the vivisect branch of get_extractor

TEST(VivDriver, InputChecksRaiseTheirErrors) {
  namespace fs = std::filesystem;
  // The text file is written under the build directory and removed at the end.
  const fs::path text = fs::path(VELK_BINARY_DIR) / "viv_not_a_program.txt";
  std::ofstream(text) << "just some text, no program here\n";
  auto extractor = [](const fs::path& p, std::string_view format, std::string_view os) {
    // Every call goes through the vivisect backend; only the path, format and OS vary.
    return velk::get_extractor(p, format, os, "vivisect", {}, false, true, std::nullopt);
  };
  // Auto-detection refuses text. Asking for dotnet through get_workspace raises ValueError
  // instead.
  EXPECT_THROW(extractor(text, "auto", "auto"), UnsupportedFormatError);
  EXPECT_THROW(velk::get_workspace(text, "auto", {}), UnsupportedFormatError);
  EXPECT_THROW(velk::get_workspace(text, "dotnet", {}), ValueError);
  // An ELF file whose OS cannot be told: refused unless the OS is named.
  const fs::path no_os = data_path("elf/os_none");
  // An ELF file whose OS cannot be detected is refused under "auto", and is accepted once "linux"
  // is named.
  EXPECT_THROW(extractor(no_os, "elf", "auto"), UnsupportedOSError);
  auto named = extractor(no_os, "elf", "linux");
  ASSERT_TRUE(named && named->as_static());
  EXPECT_EQ(named->name(), "VivisectFeatureExtractor");
  // Raw code skips every check.
  auto sc = extractor(text, "sc32", "auto");
  ASSERT_TRUE(sc && sc->as_static());
  EXPECT_EQ(sc->as_static()->get_base_address(), AbsoluteVirtualAddress(kestrel::RAW_LOAD_ADDRESS));
  fs::remove(text);
}

TEST(VivDriver, EngineCorruptFileIsTheCorruptFileError) {
  // The engine's CorruptFile counts as a corrupt-file error; an unrelated ValueError does not.
  EXPECT_TRUE(velk::is_corrupt_file_error(kestrel::CorruptFile("section outside the file")));
  EXPECT_FALSE(velk::is_corrupt_file_error(ValueError("other")));
}

}  // namespace

// The searches' shared record of what instructions define must not change a result,
// whatever order the searches run in: every register call and jump of a few programs,
// resolved without the record, then with one record over all of them, forwards and back.
TEST(VivIndirectCalls, SharedDefinitionsGiveTheSameResults) {
  // One call or jump through a register: the instruction's address and the register it reads.
  struct Site {
    uint64_t address;
    uint16_t reg;
  };
  // Collects every call and jmp whose first operand is a register, across all functions and their
  // blocks.
  auto sites_of = [](const kestrel::Workspace& ws) {
    std::vector<Site> out;
    for (const kestrel::Function& f : ws.functions())
      for (const kestrel::BasicBlock* b : ws.blocks(f))
        for (const kestrel::Instruction& insn : ws.instructions(*b))
          if ((insn.mnemonic == ZYDIS_MNEMONIC_CALL || insn.mnemonic == ZYDIS_MNEMONIC_JMP) && insn.operand_count &&
              insn.operands[0].kind == kestrel::OperandKind::REGISTER)
            out.push_back({insn.address, insn.operands[0].reg});
    return out;
  };
  // Two resolutions agree when found, value and definition all match.
  auto same = [](const viv::IndirectCallResolution& x, const viv::IndirectCallResolution& y) {
    return x.found == y.found && x.value == y.value && x.definition == y.definition;
  };
  size_t resolved = 0;
  // The PE sample may hold no register calls, so only the raw fixtures must yield sites.
  const auto pe = file_extractor("samples/tcp_client64.exe");
  for (auto* ex : {raw32().get(), raw64().get(), pe.get()}) {
    const kestrel::Workspace& ws = ex->workspace();
    const std::vector<Site> sites = sites_of(ws);
    if (ex != pe.get()) ASSERT_FALSE(sites.empty());
    std::vector<viv::IndirectCallResolution> plain;
    // The reference results, each resolved without a shared record.
    for (const Site& s : sites) plain.push_back(viv::resolve_indirect_call(ws, s.address, s.reg));
    // One record per workspace, reused across both passes. The second pass therefore starts from a
    // record already filled by the first.
    viv::RegisterDefinitions defs(ws);
    for (int pass = 0; pass < 2; ++pass)
      for (size_t k = 0; k < sites.size(); ++k) {
        // Pass 0 runs forwards and pass 1 backwards; with three sites, pass 1 visits 2, 1, 0.
        const size_t i = pass == 0 ? k : sites.size() - 1 - k;
        EXPECT_TRUE(same(plain[i], viv::resolve_indirect_call(ws, sites[i].address, sites[i].reg, &defs)))
            << std::hex << sites[i].address;
      }
    // Counts resolutions that found a nonzero value, so the final check shows the comparison
    // covered real resolutions.
    for (const auto& r : plain) resolved += r.found && r.value;
  }
  EXPECT_GT(resolved, 0u) << "the fixtures hold calls through registers loaded from import slots";
}

// A search walked by several threads, each with a fork of the extractor, finds what one
// thread finds: the same matches in the same order, the same counts. Three threads on a
// static program of a thousand functions, with the whole rule library; the fork's
// enumeration is that of the extractor.
TEST(VivExtractor, SearchOnThreadsFindsWhatOneThreadFinds) {
  auto ex = file_extractor("elf/hello_static");
  // The fork must enumerate the same functions in the same order as the original.
  const auto fork = ex->fork();
  ASSERT_TRUE(fork);
  const auto mine = ex->get_functions(), its = fork->get_functions();
  ASSERT_EQ(mine.size(), its.size());
  ASSERT_GT(mine.size(), 200u);
  for (size_t i = 0; i < mine.size(); ++i) ASSERT_EQ(mine[i].address, its[i].address);

  // Loads the whole rule library from the source tree.
  const rules::RuleSet rules = rules::get_rules({std::filesystem::path(VELK_SOURCE_ROOT) / "rules"}, std::nullopt, {}, false);
  // The two searches differ only in their last argument, 1 against 3.
  const capabilities::Capabilities one = capabilities::find_static_capabilities(rules, *ex, true, 1);
  const capabilities::Capabilities three = capabilities::find_static_capabilities(rules, *ex, true, 3);
  EXPECT_FALSE(one.matches.empty());
  // The same rules must match. For each rule, the matches must agree in order: address, locations
  // and number of children.
  ASSERT_EQ(one.matches.size(), three.matches.size());
  for (const auto& e : one.matches) {
    SCOPED_TRACE(std::string(e.name));
    const auto* found = three.matches.find(e.name);
    ASSERT_TRUE(found);
    const auto& theirs = *found;
    ASSERT_EQ(e.matches.size(), theirs.size());
    for (size_t i = 0; i < e.matches.size(); ++i) {
      EXPECT_EQ(e.matches[i].first, theirs[i].first);
      EXPECT_EQ(e.matches[i].second.locations, theirs[i].second.locations);
      EXPECT_EQ(e.matches[i].second.children.size(), theirs[i].second.children.size());
    }
  }
  // std::get throws if the counts are not static counts, which fails the test. File counts,
  // per-function counts and the library-function tally must agree.
  const auto& a = std::get<capabilities::StaticCounts>(one.counts);
  const auto& b = std::get<capabilities::StaticCounts>(three.counts);
  EXPECT_EQ(a.feature_counts.file, b.feature_counts.file);
  EXPECT_EQ(a.feature_counts.functions, b.feature_counts.functions);
  EXPECT_EQ(a.library_functions, b.library_functions);
}
