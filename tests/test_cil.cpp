// The CIL decoder (opcode table, operand kinds, bodies that end inside an instruction or hold
// an unused opcode) and the "dotnet" backend over the fixtures of tests/data/dotnet:
// methods.dll (C#, one behaviour per method plus a switch, nested try blocks, a decoding
// loop and generics) and opcodes.dll (IL for what C# does not emit).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "file_extractor_checks.h"
#include "velk/features/extractors/dnfile/extractor.h"
#include "velk/formats/cil.h"

namespace {

using namespace velk;
using namespace velk::features::extractors;
using namespace velk::features::extractors::dnfile;
using namespace velk::features::extractors::file_checks;
namespace cil = velk::formats::cil;
using Bytes = std::vector<uint8_t>;

Bytes fixture(const std::string& name) { return read_file(std::string(VELK_TEST_DATA) + "/dotnet/" + name); }

// ----------------------------------------------------------------------------------------
// Decoder

TEST(CilDecoder, OpcodeTableHasEveryEcma335Opcode) {
  size_t one = 0, two = 0;
  for (uint16_t op = 0; op < 0x100; ++op) one += cil::opcode_info(op).has_value();
  for (uint16_t op = 0xFE00; op <= 0xFEFF; ++op) two += cil::opcode_info(op).has_value();
  // 225 values up to 0xE0 less the 34 unused ones; 0x00-0x1E less 0x08, 0x10 and 0x1B.
  EXPECT_EQ(one, 191u);
  EXPECT_EQ(two, 28u);
  EXPECT_FALSE(cil::opcode_info(0xFE).has_value());
  EXPECT_EQ(cil::opcode_info(0xDC)->mnemonic, "endfinally");
  EXPECT_EQ(cil::opcode_info(0xFE1E)->mnemonic, "readonly.");
}

struct DecodeCase {
  const char* name;
  Bytes code;
  std::vector<std::string> text;  // format_instruction of each instruction
};

TEST(CilDecoder, OperandKinds) {
  const std::vector<DecodeCase> cases = {
      {"implied constants", {0x15, 0x16, 0x1E}, {"ldc.i4.m1", "ldc.i4.0", "ldc.i4.8"}},
      {"ldc.i4.s is signed", {0x1F, 0xFF, 0x1F, 0x7F}, {"ldc.i4.s -1", "ldc.i4.s 127"}},
      {"ldc.i4 and ldc.i8", {0x20, 0x78, 0x56, 0x34, 0x12, 0x21, 0xF0, 0xDE, 0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12},
       {"ldc.i4 305419896", "ldc.i8 1311768467463790320"}},
      {"floats", {0x22, 0x00, 0x00, 0xC0, 0x3F, 0x23, 0, 0, 0, 0, 0, 0, 0xD0, 0xBF}, {"ldc.r4 1.5", "ldc.r8 -0.25"}},
      {"short branch forward, long branch back", {0x2B, 0x00, 0x38, 0xF9, 0xFF, 0xFF, 0xFF},
       {"br.s IL_0002", "br IL_0000"}},
      {"tokens", {0x28, 0x01, 0x00, 0x00, 0x0A, 0x72, 0x09, 0x00, 0x00, 0x70, 0x29, 0x02, 0x00, 0x00, 0x11},
       {"call 0x0A000001", "ldstr 0x70000009", "calli 0x11000002"}},
      {"two-byte opcodes", {0xFE, 0x06, 0x01, 0x00, 0x00, 0x06, 0xFE, 0x0C, 0x02, 0x01, 0xFE, 0x12, 0x04, 0xFE, 0x14},
       {"ldftn 0x06000001", "ldloc 258", "unaligned. 4", "tail."}},
      // The example of the format notes: a switch at offset 1 ends at 0x16.
      {"switch", {0x00, 0x45, 4, 0, 0, 0, 5, 0, 0, 0, 8, 0, 0, 0, 0x0B, 0, 0, 0, 0x0E, 0, 0, 0, 0x2A},
       {"nop", "switch (IL_001b, IL_001e, IL_0021, IL_0024)", "ret"}},
      {"empty switch", {0x45, 0, 0, 0, 0, 0x2A}, {"switch ()", "ret"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const cil::DecodedBody body = cil::decode(c.code);
    EXPECT_EQ(body.error, "");
    std::vector<std::string> text;
    uint32_t next = 0;
    for (const auto& insn : body.instructions) {
      text.push_back(cil::format_instruction(body, insn));
      EXPECT_EQ(insn.offset, next);  // instructions follow each other
      next = body.end_of(insn);
    }
    EXPECT_EQ(next, c.code.size());
    EXPECT_EQ(text, c.text);
  }
}

TEST(CilDecoder, BadCodeEndsTheMethodAndKeepsWhatCameBefore) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{0x00, 0x24}, "unknown opcode 0x24 at offset 0x1"},
      {{0x00, 0xFE}, "two-byte opcode cut at offset 0x1"},
      {{0x00, 0xFE, 0x08}, "unknown opcode 0xfe08 at offset 0x1"},
      {{0x00, 0x20, 0x01, 0x02}, "operand of ldc.i4 cut at offset 0x1"},
      {{0x00, 0x45, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, "switch of 2 targets cut at offset 0x1"},
      {{0x00, 0x45, 0xFF, 0xFF, 0xFF, 0xFF}, "switch of 4294967295 targets cut at offset 0x1"},
  };
  for (const auto& [code, error] : cases) {
    const cil::DecodedBody body = cil::decode(code);
    EXPECT_EQ(body.error, error);
    ASSERT_EQ(body.instructions.size(), 1u) << error;
    EXPECT_EQ(body.instructions[0].opcode, 0x00);
    EXPECT_TRUE(body.switch_targets.empty());
  }
}

// Every body of both fixtures decodes to its end; the IL fixture has every prefix, jmp,
// calli, typed references, arglist and a filter and fault handler.
TEST(CilDecoder, FixtureBodiesDecodeToTheirEnd) {
  for (const char* name : {"methods.dll", "opcodes.dll", "features.exe"}) {
    const Bytes bytes = fixture(name);
    const DnFile file(bytes);
    const auto bodies = get_dotnet_managed_method_bodies(file);
    ASSERT_FALSE(bodies.empty()) << name;
    for (const auto& [token, body] : bodies) {
      const cil::DecodedBody code = cil::decode(body.code);
      EXPECT_EQ(code.error, "") << name << " " << std::hex << token;
      ASSERT_FALSE(code.instructions.empty());
      EXPECT_EQ(code.end_of(code.instructions.back()), body.code.size());
    }
  }
  const Bytes bytes = fixture("opcodes.dll");
  const DnFile file(bytes);
  std::vector<std::string> seen;
  for (const auto& [token, body] : get_dotnet_managed_method_bodies(file))
    for (const auto& insn : cil::decode(body.code).instructions) seen.emplace_back(cil::opcode_info(insn.opcode)->mnemonic);
  for (const char* m : {"tail.", "jmp", "calli", "unaligned.", "volatile.", "constrained.", "readonly.", "localloc",
                        "cpblk", "initblk", "mkrefany", "refanytype", "refanyval", "arglist", "endfilter", "rethrow",
                        "sizeof", "ckfinite", "brfalse.s", "switch", "ldc.r4", "ldc.r8", "ldc.i8"})
    EXPECT_NE(std::find(seen.begin(), seen.end(), m), seen.end()) << m;
}

// ----------------------------------------------------------------------------------------
// The dotnet backend

class DnfileExtractor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ex_ = new DnfileFeatureExtractor(fixture("methods.dll")); }
  static void TearDownTestSuite() { delete ex_; }

  // The function of a method, by its text form.
  FunctionHandle function(const std::string& method) {
    if (functions_.empty()) functions_ = ex_->get_functions();
    for (const auto& t : get_dotnet_managed_methods(ex_->file())) {
      if (t.str() != method) continue;
      for (const auto& f : functions_)
        if (f.address == DNTokenAddress(t.token)) return f;
    }
    ADD_FAILURE() << "no function " << method;
    return {};
  }

  // Every instruction feature of the function, then its function features.
  std::vector<FeaturePair> insn_features(const FunctionHandle& f) {
    std::vector<FeaturePair> out;
    for (const auto& bb : ex_->get_basic_blocks(f))
      for (const auto& insn : ex_->get_instructions(f, bb))
        for (auto& p : collect_features([&](FeatureSink s) { ex_->extract_insn_features(f, bb, insn, s); }))
          out.push_back(std::move(p));
    return out;
  }
  std::vector<FeaturePair> function_features(const FunctionHandle& f) {
    return collect_features([&](FeatureSink s) { ex_->extract_function_features(f, s); });
  }
  static bool has(const std::vector<FeaturePair>& pairs, const Feature& f) {
    return std::any_of(pairs.begin(), pairs.end(), [&](const FeaturePair& p) { return p.feature == f; });
  }

  static DnfileFeatureExtractor* ex_;
  std::vector<FunctionHandle> functions_;
};
DnfileFeatureExtractor* DnfileExtractor::ex_ = nullptr;

TEST_F(DnfileExtractor, FunctionsBlocksAndInstructionAddresses) {
  EXPECT_EQ(ex_->name(), "DnfileFeatureExtractor");
  EXPECT_EQ(ex_->get_base_address(), NO_ADDRESS);
  const auto globals = global_features(*ex_);
  EXPECT_EQ(globals.size(), 4u);
  EXPECT_EQ(globals[0].feature, Format(FORMAT_DOTNET));
  EXPECT_EQ(globals[1].feature, Format(FORMAT_PE));
  // P/Invoke declarations have no body and are no functions.
  const auto functions = ex_->get_functions();
  EXPECT_EQ(functions.size(), get_dotnet_managed_method_bodies(ex_->file()).size());
  for (const auto& t : get_dotnet_managed_methods(ex_->file()))
    if (t.member == "VirtualAlloc")
      for (const auto& f : functions) EXPECT_NE(f.address, DNTokenAddress(t.token));
  for (const auto& f : functions) {
    const auto blocks = ex_->get_basic_blocks(f);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].address, f.address);
    const auto insns = ex_->get_instructions(f, blocks[0]);
    ASSERT_FALSE(insns.empty());
    // Offsets count from the first code byte, whatever the header.
    EXPECT_EQ(insns[0].address, DNTokenOffsetAddress(f.address.value(), 0));
  }
  // A fat body (locals, try blocks) and a tiny one both start at offset 0; Guarded has the
  // clauses of two nested try blocks.
  const auto guarded = function("Fixture.Methods.Shapes::Guarded");
  const auto* m = guarded.inner.get<DnMethod>();
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(m->body.fat);
  EXPECT_EQ(m->body.clauses.size(), 4u);  // two catches and a finally, inside a catch
  EXPECT_FALSE(function("Fixture.Methods.Shapes::Recurse").inner.get<DnMethod>()->body.fat);
}

TEST_F(DnfileExtractor, CallGraph) {
  const auto recurse = function("Fixture.Methods.Shapes::Recurse");
  const auto features = function_features(recurse);
  EXPECT_EQ(addresses_of(features, Characteristic("recursive call")), std::vector<Address>{recurse.address});
  EXPECT_FALSE(addresses_of(features, Characteristic("calls to")).empty());
  // Use calls Max<int> through a MethodSpec: an API feature of Max, a calls-from edge to
  // the MethodSpec token, and no calls-to edge at Max.
  const auto use = function("Fixture.Methods.Shapes::Use");
  EXPECT_TRUE(has(insn_features(use), API("Fixture.Methods.Shapes::Max")));
  const auto from = addresses_of(function_features(use), Characteristic("calls from"));
  EXPECT_TRUE(std::any_of(from.begin(), from.end(), [](const Address& a) { return a.value() >> 24 == 0x2B; }));
  const auto to_max = addresses_of(function_features(function("Fixture.Methods.Shapes::Max")), Characteristic("calls to"));
  EXPECT_EQ(std::find(to_max.begin(), to_max.end(), use.address), to_max.end());
}

TEST_F(DnfileExtractor, InstructionFeatures) {
  struct Case {
    const char* method;
    std::vector<Feature> present;
    std::vector<Feature> absent;
  };
  const std::vector<Case> cases = {
      {"Fixture.Methods.Shapes::Classify",
       {Number(10), Number(-1), Number(0x12345678), Number(int64_t{0x123456789ABC}), Number(2.5),
        Property("Fixture.Methods.Shapes::calls", FeatureAccess::READ),
        Property("Fixture.Methods.Shapes::calls", FeatureAccess::WRITE), Property("Fixture.Methods.Shapes::calls"),
        Class("Fixture.Methods.Shapes"), Namespace("Fixture.Methods")},
       {}},
      // A user string of four characters gives a String, shorter ones none.
      {"Fixture.Methods.Shapes::Use", {String("abcd")}, {}},
      {"Fixture.Methods.Shapes::Decode",
       {Property("System.String::Chars", FeatureAccess::READ), Property("System.String::Chars"),
        Property("System.String::Length", FeatureAccess::READ), API("System.Text.StringBuilder::Append"),
        API("System.Text.StringBuilder::ctor"), Class("System.Text.StringBuilder"), Namespace("System.Text")},
       {API("System.String::Chars"), API("System.String::get_Chars")}},
      {"Fixture.Methods.Network::Get",
       {API("System.Net.WebRequest::Create"), Property("System.Net.HttpWebRequest::UserAgent", FeatureAccess::WRITE),
        Class("System.Net.HttpWebRequest"), Namespace("System.Net"), String("Fixture/1.0")},
       {API("System.Net.HttpWebRequest::UserAgent")}},
      // P/Invoke: the native names without library, and the unmanaged call.
      {"Fixture.Methods.Native::Run",
       {API("VirtualAlloc"), Characteristic("unmanaged call"), Number(0x3000), Number(0x40),
        API("System.Runtime.InteropServices.Marshal::GetDelegateForFunctionPointer")},
       {API("kernel32.VirtualAlloc")}},
      {"Fixture.Methods.Native::Uptime", {API("GetTickCount"), Characteristic("unmanaged call")}, {API("Ticks")}},
      {"Fixture.Methods.Native::RunThread", {API("CreateThread")}, {}},
      {"Fixture.Methods.Host::Describe",
       {Property("System.Environment::MachineName", FeatureAccess::READ), API("System.Threading.Thread::Sleep"),
        Number(1500)},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto features = insn_features(function(c.method));
    for (const auto& f : c.present) EXPECT_TRUE(has(features, f)) << f;
    for (const auto& f : c.absent) EXPECT_FALSE(has(features, f)) << f;
  }
  // A property feature comes with access first, then without, at the same instruction.
  const auto get = insn_features(function("Fixture.Methods.Network::Get"));
  const auto with = addresses_of(get, Property("System.Net.HttpWebRequest::UserAgent", FeatureAccess::WRITE));
  EXPECT_EQ(with, addresses_of(get, Property("System.Net.HttpWebRequest::UserAgent")));
  ASSERT_EQ(with.size(), 1u);
  EXPECT_EQ(with[0].token(), function("Fixture.Methods.Network::Get").address.value());
}

TEST_F(DnfileExtractor, ForkGivesTheSameFeatures) {
  const auto fork = ex_->fork();
  const auto f = function("Fixture.Methods.Native::Run");
  const auto bb = ex_->get_basic_blocks(f)[0];
  for (const auto& insn : ex_->get_instructions(f, bb))
    EXPECT_EQ(collect_features([&](FeatureSink s) { ex_->extract_insn_features(f, bb, insn, s); }),
              collect_features([&](FeatureSink s) { fork->extract_insn_features(f, bb, insn, s); }));
}

// Damaged copies: the extractor lists what decodes and never throws for bad metadata.
TEST(DnfileMalformed, ExtractorWalksDamagedAssemblies) {
  for (const char* name : {"malformed/huge_row_counts.exe", "malformed/heap_offsets_past_end.exe",
                           "malformed/cyclic_nesting.exe", "malformed/all_64_tables.exe",
                           "malformed/cut_in_tables.exe", "malformed/unknown_table.exe"}) {
    SCOPED_TRACE(name);
    DnfileFeatureExtractor ex(fixture(name));
    size_t n = file_features(ex).size();
    for (const auto& f : ex.get_functions())
      for (const auto& bb : ex.get_basic_blocks(f))
        for (const auto& insn : ex.get_instructions(f, bb))
          n += collect_features([&](FeatureSink s) { ex.extract_insn_features(f, bb, insn, s); }).size();
    EXPECT_GT(n, 0u);
  }
}

}  // namespace
