// Frozen feature files and the null extractors: round trips of static and dynamic
// extractors (every feature kind, every address kind, descriptions, unit order), the
// alternative key spellings the reader accepts, and every way a file or document is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velk/exceptions.h"
#include "velk/features/extractors/null.h"
#include "velk/features/extractors/testing.h"
#include "velk/features/freeze/address.h"
#include "velk/features/freeze/freeze.h"
#include "velk/helpers.h"
#include "velk/main.h"

namespace velk::freeze {
namespace {

using features::extractors::FeaturePair;
using features::extractors::KeyError;
using features::extractors::SampleHashes;
using features::extractors::test_support::InMemoryDynamicFeatureExtractor;
using features::extractors::test_support::InMemoryStaticFeatureExtractor;
using ::testing::HasSubstr;
using json = nlohmann::ordered_json;

// Wraps an integer as an absolute virtual address, the kind that most units and features here use.
velk::Address va(uint64_t v) { return AbsoluteVirtualAddress(v); }

// Strings of md5, sha1 and sha256 length (32, 40 and 64 hex digits), so the three fields are told
// apart after a round trip.
const SampleHashes HASHES = {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef01234567",
                             "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"};

// ---------------------------------------------------------------------------------------
// Snapshots: everything an extractor serves, as text in which descriptions, the kinds of
// addresses and 16 versus 16.0 all show (Feature and Address equality ignore them).

std::string pair_text(const Feature& f, const velk::Address& a) {
  // Both the feature and the address go through their JSON forms, so the details that equality
  // ignores appear in the text.
  return feature_json_text(f) + " @ " + from_velk(a).to_json().dump();
}

// Runs one extraction step with a sink that appends each pair as one line after the given indent.
void add_pairs(std::vector<std::string>& lines, const std::string& indent,
               const std::function<void(features::extractors::FeatureSink)>& produce) {
  produce([&](const Feature& f, const velk::Address& a) { lines.push_back(indent + pair_text(f, a)); });
}

// Walks the extractor the way a consumer does: base address, global and file features, then each
// function, its blocks and their instructions. Unit headers are recorded and features are indented
// by depth, so two snapshots are equal only when contents and order both agree.
std::vector<std::string> snapshot(StaticFeatureExtractor& ex) {
  std::vector<std::string> lines;
  lines.push_back("base " + from_velk(ex.get_base_address()).to_json().dump());
  add_pairs(lines, "global ", [&](auto s) { ex.extract_global_features(s); });
  add_pairs(lines, "file ", [&](auto s) { ex.extract_file_features(s); });
  for (const auto& f : ex.get_functions()) {
    lines.push_back("function " + f.address.str());
    add_pairs(lines, "  ", [&](auto s) { ex.extract_function_features(f, s); });
    for (const auto& bb : ex.get_basic_blocks(f)) {
      lines.push_back("  block " + bb.address.str());
      add_pairs(lines, "    ", [&](auto s) { ex.extract_basic_block_features(f, bb, s); });
      for (const auto& insn : ex.get_instructions(f, bb)) {
        lines.push_back("    insn " + insn.address.str());
        add_pairs(lines, "      ", [&](auto s) { ex.extract_insn_features(f, bb, insn, s); });
      }
    }
  }
  return lines;
}

// The dynamic walk has no base address. It records the process and call names, which the static
// walk has no counterpart for.
std::vector<std::string> snapshot(DynamicFeatureExtractor& ex) {
  std::vector<std::string> lines;
  add_pairs(lines, "global ", [&](auto s) { ex.extract_global_features(s); });
  add_pairs(lines, "file ", [&](auto s) { ex.extract_file_features(s); });
  for (const auto& p : ex.get_processes()) {
    lines.push_back("process " + p.address.str() + " " + ex.get_process_name(p));
    add_pairs(lines, "  ", [&](auto s) { ex.extract_process_features(p, s); });
    for (const auto& t : ex.get_threads(p)) {
      lines.push_back("  thread " + t.address.str());
      add_pairs(lines, "    ", [&](auto s) { ex.extract_thread_features(p, t, s); });
      for (const auto& c : ex.get_calls(p, t)) {
        lines.push_back("    call " + c.address.str() + " " + ex.get_call_name(p, t, c));
        add_pairs(lines, "      ", [&](auto s) { ex.extract_call_features(p, t, c, s); });
      }
    }
  }
  return lines;
}

// A static extractor with every feature kind and every static address kind, its units in
// ascending order (as the null extractor serves them).
std::unique_ptr<InMemoryStaticFeatureExtractor> rich_static_extractor() {
  // The base address 0x400000 must come back as an absolute address.
  auto ex = std::make_unique<InMemoryStaticFeatureExtractor>(HASHES, va(0x400000));
  // Each of the three global features has no address.
  ex->global_features = {{OS(OS_WINDOWS), NO_ADDRESS}, {Arch(ARCH_I386), NO_ADDRESS}, {Format(FORMAT_PE), NO_ADDRESS}};
  ex->file_features = {
      {Format(FORMAT_PE), NO_ADDRESS},
      {Import("kernel32.CreateFileA"), va(0x402000)},
      {Export("Start"), va(0x401000)},
      {Section(".text"), va(0x401000)},
      {String("tab\there \"quoted\" \\ line\nend \x01 caf\xC3\xA9 \xE2\x9C\x93"), FileOffsetAddress(0x200)},
      {Characteristic("embedded pe"), FileOffsetAddress(0x1000)},
      {FunctionName("main", "entry point"), va(0x401000)},
      {Class("System.IO.File"), DNTokenAddress(0x02000001)},
      {Namespace("System.IO"), DNTokenAddress(0x02000001)},
  };
  // f1 gets function features, one block with two instructions, and one empty block.
  auto& f1 = ex->add_function(va(0x401000), {{Characteristic("loop"), va(0x401000)},
                                             {Characteristic("calls to"), va(0x402010)},
                                             {MatchedRule("some/namespace"), va(0x401000)}});
  auto& b1 = f1.add_block(va(0x401000), {{BasicBlock(), va(0x401000)},
                                         {Characteristic("tight loop", "spins"), va(0x401000)}});
  // Number(16) and Number(16.0) are kept apart. Number(from_u64 of all ones) tests the largest
  // unsigned value. Offsets and operand offsets are negative, so signed values must survive too.
  b1.add_insn(va(0x401000), {{Mnemonic("mov"), va(0x401000)},
                             {Number(16), va(0x401000)},
                             {Number(16.0), va(0x401000)},
                             {Number(1.5, "a half more"), va(0x401000)},
                             {Number(NumberValue::from_u64(0xFFFFFFFFFFFFFFFF)), va(0x401000)},
                             {Offset(-8), va(0x401000)},
                             {OperandNumber(1, 0x10), va(0x401000)},
                             {OperandOffset(0, -4), va(0x401000)}});
  // The bytes include a zero, so the bytes must not be handled as a C string. One property has an
  // access kind and one has none.
  b1.add_insn(va(0x401005), {{API("CreateFileA"), va(0x401005)},
                             {Characteristic("calls from"), va(0x402000)},
                             {Bytes(std::string_view("\x00\xff\x10\xAB", 4)), va(0x401005)},
                             {Property("System.IO.File::Length", FeatureAccess::READ), va(0x401005)},
                             {Property("System.Text.Encoding::UTF8"), va(0x401005)},
                             {Substring("needle"), va(0x401005)},
                             {Regex("/cre.te/i"), va(0x401005)}});
  f1.add_block(va(0x401010));  // a block without features or instructions
  // Relative addresses (negative included) as feature locations.
  ex->add_function(va(0x402000), {{Characteristic("forwarded export"), RelativeVirtualAddress(-16)},
                                  {Characteristic("nzxor"), RelativeVirtualAddress(0x2000)}});
  // .NET-style units: token and token-offset addresses.
  auto& f2 = ex->add_function(DNTokenAddress(0x06000001), {{Characteristic("recursive call"), DNTokenAddress(0x06000001)}});
  auto& b2 = f2.add_block(DNTokenAddress(0x06000001));
  b2.add_insn(DNTokenOffsetAddress(0x06000001, 0x1a), {{API("System.IO.File::Open"), DNTokenOffsetAddress(0x06000001, 0x1a)}});
  return ex;
}

std::unique_ptr<InMemoryDynamicFeatureExtractor> rich_dynamic_extractor() {
  // Dynamic extractors take only the hashes; they have no base address.
  auto ex = std::make_unique<InMemoryDynamicFeatureExtractor>(HASHES);
  ex->global_features = {{OS(OS_WINDOWS), NO_ADDRESS}, {Arch(ARCH_AMD64), NO_ADDRESS}, {Format(FORMAT_CAPE), NO_ADDRESS}};
  ex->file_features = {{Import("ws2_32.connect"), NO_ADDRESS}, {String("http://example.test/"), NO_ADDRESS}};
  // add_process takes the pid first, then the parent pid, and ProcessAddress keeps the same order.
  auto& p1 = ex->add_process(1000, 4, "first.exe", {{String("C:\\first.exe"), ProcessAddress(1000, 4)}});
  auto& t1 = p1.add_thread(7, {{Characteristic("thread feature", "seen at the thread"), ThreadAddress(ProcessAddress(1000, 4), 7)}});
  t1.add_call(0, "CreateFileA(lpFileName: \"x\") -> 0x10",
              {{API("CreateFileA"), DynamicCallAddress(t1.address, 0)}, {Number(16), DynamicCallAddress(t1.address, 0)}});
  t1.add_call(1, "CloseHandle(hObject: 0x10) -> 1", {{API("CloseHandle"), DynamicCallAddress(t1.address, 1)}});
  p1.add_thread(9);  // a thread without calls
  // The parent of the second process is 1000, the pid of the first.
  auto& p2 = ex->add_process(2000, 1000, "second.exe");
  p2.add_thread(1).add_call(5, "Sleep(dwMilliseconds: 1000) -> 0",
                            {{API("Sleep"), DynamicCallAddress(ThreadAddress(ProcessAddress(2000, 1000), 1), 5)}});
  return ex;
}

// compress2 writes a zlib stream with its header and Adler-32 check. A buffer of compressBound
// size lets one call always fit the output.
std::string zlib_compress(std::string_view text) {
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
                      text.size(), Z_DEFAULT_COMPRESSION),
            Z_OK);
  out.resize(size);
  return out;
}

// The layout load expects: MAGIC, then the zlib stream. It lets the tests build files from any
// text, invalid documents included.
std::string frozen_file(std::string_view document) { return std::string(MAGIC) + zlib_compress(document); }

// ---------------------------------------------------------------------------------------
// Round trips

TEST(FreezeRoundTrip, StaticExtractorKeepsEveryFeatureAddressAndDescription) {
  auto original = rich_static_extractor();
  // dump gives the file bytes (magic and compressed stream); dumps gives the JSON text.
  const std::string file = dump(*original);
  EXPECT_TRUE(is_freeze(file));

  auto loaded = load(file);
  ASSERT_NE(loaded->as_static(), nullptr);
  auto& ex = *loaded->as_static();
  // Whatever the writer was, a loaded file serves through the null static extractor.
  EXPECT_EQ(ex.name(), "NullStaticFeatureExtractor");
  EXPECT_EQ(ex.get_sample_hashes(), HASHES);
  EXPECT_EQ(ex.get_base_address().kind(), AddressKind::ABSOLUTE);
  EXPECT_EQ(snapshot(ex), snapshot(*original));

  // Reading and writing again gives the same document, up to the extractor's name.
  std::string again = dumps(ex);
  // The writer's name is the only part that may differ, so it is swapped in the first document
  // before the two texts are compared.
  std::string first = dumps(*original);
  const std::string name = "\"name\":\"" + original->name() + "\"";
  ASSERT_NE(first.find(name), std::string::npos);
  first.replace(first.find(name), name.size(), "\"name\":\"NullStaticFeatureExtractor\"");
  EXPECT_EQ(again, first);
}

TEST(FreezeRoundTrip, DynamicExtractorKeepsProcessesThreadsCallsAndNames) {
  auto original = rich_dynamic_extractor();
  // The checks below read the JSON text directly.
  const std::string text = dumps(*original);
  // Thread features are recorded under their thread; dynamic files have no base address.
  EXPECT_THAT(text, HasSubstr(R"({"thread":{"type":"thread","value":[4,1000,7]},"address":)"));
  EXPECT_THAT(text, HasSubstr(R"("base_address":{"type":"no address","value":null})"));
  EXPECT_THAT(text, HasSubstr(R"("flavor":"dynamic")"));

  // The loaded extractor is the null dynamic one and must answer every query like the original.
  auto loaded = load(dump(*original));
  ASSERT_NE(loaded->as_dynamic(), nullptr);
  EXPECT_EQ(loaded->name(), "NullDynamicFeatureExtractor");
  EXPECT_EQ(loaded->get_sample_hashes(), HASHES);
  EXPECT_EQ(snapshot(*loaded->as_dynamic()), snapshot(*original));
  // loads_dynamic gives the concrete type, whose processes field holds both processes.
  EXPECT_EQ(loads_dynamic(text)->processes.size(), 2u);
}

TEST(FreezeRoundTrip, UnitsComeBackInAscendingAddressOrder) {
  InMemoryStaticFeatureExtractor original;
  original.global_features = {{OS(OS_LINUX), NO_ADDRESS}};
  for (uint64_t f : {0x3000, 0x1000, 0x2000}) {
    auto& fn = original.add_function(va(f), {{Characteristic("loop"), va(f)}});
    // The block at f + 0x20 is added before the one at f, and the functions come in the order
    // 0x3000, 0x1000, 0x2000, so the ascending order below must come from the writer or the
    // reader.
    for (uint64_t b : {f + 0x20, f}) fn.add_block(va(b)).add_insn(va(b + 1)).features = {{Mnemonic("nop"), va(b + 1)}};
  }
  auto loaded = loads_static(dumps(original));
  std::vector<std::string> order;
  for (const auto& f : loaded->get_functions()) {
    order.push_back(f.address.str());
    for (const auto& bb : loaded->get_basic_blocks(f)) order.push_back(bb.address.str());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"absolute(0x1000)", "absolute(0x1000)", "absolute(0x1020)",
                                             "absolute(0x2000)", "absolute(0x2000)", "absolute(0x2020)",
                                             "absolute(0x3000)", "absolute(0x3000)", "absolute(0x3020)"}));

  // The processes are added as pid 30, 10 and 20 with parents 1, 1 and 0. Sorted by (ppid, pid)
  // they become (0, 20) b, (1, 10) a, (1, 30) c.
  InMemoryDynamicFeatureExtractor dyn;
  dyn.add_process(30, 1, "c");
  dyn.add_process(10, 1, "a").add_thread(2);
  dyn.add_process(10, 1, "a").threads.clear();  // repeated: the last object counts
  dyn.add_process(20, 0, "b");
  auto dloaded = loads_dynamic(dumps(dyn));
  std::vector<std::string> names;
  for (const auto& p : dloaded->get_processes()) names.push_back(dloaded->get_process_name(p));
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c"}));  // (ppid, pid) order
  // Index 1 is "a", whose last written object had its threads cleared.
  EXPECT_TRUE(dloaded->get_threads(dloaded->get_processes()[1]).empty());
}

TEST(FreezeRoundTrip, EmptyExtractors) {
  InMemoryStaticFeatureExtractor empty_static;
  // An extractor with nothing in it must still write a file that loads.
  auto s = load(dump(empty_static));
  ASSERT_NE(s->as_static(), nullptr);
  EXPECT_TRUE(s->as_static()->get_functions().empty());
  // An extractor with no base address writes NO_ADDRESS and reads it back equal.
  EXPECT_EQ(s->as_static()->get_base_address(), NO_ADDRESS);
  EXPECT_EQ(snapshot(*s->as_static()), snapshot(empty_static));
  // Default-constructed hashes round-trip as the empty SampleHashes.
  EXPECT_EQ(s->get_sample_hashes(), SampleHashes{});

  InMemoryDynamicFeatureExtractor empty_dynamic;
  auto d = load(dump(empty_dynamic));
  ASSERT_NE(d->as_dynamic(), nullptr);
  EXPECT_TRUE(d->as_dynamic()->get_processes().empty());
}

TEST(FreezeRoundTrip, LibraryFunctionsAreSearchedLikeAnyOther) {
  InMemoryStaticFeatureExtractor original;
  auto& lib = original.add_function(va(0x1000), {{Characteristic("loop"), va(0x1000)}});
  lib.library_name = "memcpy";
  ASSERT_TRUE(original.is_library_function(va(0x1000)));

  auto loaded = loads_static(dumps(original));
  ASSERT_EQ(loaded->get_functions().size(), 1u);
  // Library marks are not kept, so the loaded function is an ordinary one and asking its name
  // throws KeyError.
  EXPECT_FALSE(loaded->is_library_function(va(0x1000)));
  EXPECT_THROW(loaded->get_function_name(va(0x1000)), KeyError);
}

TEST(FreezeRoundTrip, BytesAreLowerCaseHexAndNumbersKeepTheirType) {
  InMemoryStaticFeatureExtractor original;
  original.file_features = {{Bytes(std::string_view("\xDE\xAD\x00\x0F", 4)), FileOffsetAddress(0)},
                            {Number(16), NO_ADDRESS},
                            {Number(1.5), NO_ADDRESS}};
  const std::string text = dumps(original);
  // Bytes are written as lower-case hex, two digits per byte, zero bytes included.
  EXPECT_THAT(text, HasSubstr(R"("bytes":"dead000f")"));
  // 16 is written without a fraction and 1.5 as a decimal. Reading restores the integer or double
  // kind from that.
  EXPECT_THAT(text, HasSubstr(R"("number":16,)"));
  EXPECT_THAT(text, HasSubstr(R"("number":1.5,)"));
  auto loaded = loads_static(text);
  ASSERT_EQ(loaded->file_features.size(), 3u);
  EXPECT_EQ(loaded->file_features[0].feature.bytes(), std::string_view("\xDE\xAD\x00\x0F", 4));
  // The integer 16 must not come back as a double, and 1.5 must not be truncated.
  EXPECT_TRUE(loaded->file_features[1].feature.number().is_integer());
  EXPECT_TRUE(loaded->file_features[2].feature.number().is_double());
}

TEST(FreezeRoundTrip, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
  InMemoryStaticFeatureExtractor original;
  // "\xFF\xFE" gives two replacement characters and the lone trailing "\xC3" gives one. Each
  // U+FFFD is the three bytes EF BF BD.
  original.file_features = {{String("ok \xFF\xFE end \xC3"), FileOffsetAddress(0)}};
  original.add_function(va(1), {{API("caf\xC3\xA9"), va(1)}});
  auto loaded = loads_static(dumps(original));
  EXPECT_EQ(loaded->file_features.at(0).feature.text(), "ok \xEF\xBF\xBD\xEF\xBF\xBD end \xEF\xBF\xBD");
  EXPECT_EQ(loaded->functions.at(va(1)).features.at(0).feature.text(), "caf\xC3\xA9");  // valid text untouched
}

TEST(FreezeRoundTrip, AFilteredExtractorFreezesOnlyItsFunctions) {
  // FunctionFilter holds a shared_ptr, so the unique_ptr is converted.
  auto original = std::shared_ptr<InMemoryStaticFeatureExtractor>(rich_static_extractor());
  // Only the function at 0x402000 is kept. File features are not filtered.
  features::extractors::FunctionFilter filtered(original, {0x402000});
  auto loaded = loads_static(dumps(filtered));
  ASSERT_EQ(loaded->functions.size(), 1u);
  EXPECT_TRUE(loaded->functions.contains(va(0x402000)));
  EXPECT_EQ(loaded->file_features.size(), original->file_features.size());
}

// ---------------------------------------------------------------------------------------
// Reading: spellings and defaults

// The same static document written with the canonical keys and with every alternative the
// reader accepts, plus keys it does not know.
constexpr const char* CANONICAL_STATIC = R"({
  "version": 3, "base_address": {"type": "absolute", "value": 4194304},
  "sample_hashes": {"md5": "a", "sha1": "b", "sha256": "c"},
  "flavor": "static", "extractor": {"name": "X", "version": "7.4.0"},
  "features": {
    "global_": [{"feature": {"type": "os", "os": "windows", "description": null}}],
    "file": [{"address": {"type": "no address", "value": null},
              "feature": {"type": "import", "import_": "k32.Sleep", "description": null}},
             {"address": {"type": "file", "value": 2},
              "feature": {"type": "function name", "function_name": "f", "description": null}},
             {"address": {"type": "file", "value": 3},
              "feature": {"type": "class", "class_": "C", "description": null}}],
    "functions": [{"address": {"type": "absolute", "value": 16},
      "features": [{"function": {"type": "absolute", "value": 16}, "address": {"type": "absolute", "value": 16},
                    "feature": {"type": "operand number", "index": 1, "operand_number": 5, "description": null}}],
      "basic_blocks": [{"address": {"type": "absolute", "value": 16},
        "features": [{"basic_block": {"type": "absolute", "value": 16}, "address": {"type": "absolute", "value": 16},
                      "feature": {"type": "basic block", "description": null}}],
        "instructions": []}]}]}})";

// The same document with other spellings. Keys use spaces, some lack trailing underscores,
// descriptions and the no-address value are missing, and the extractor version is missing. Unknown
// keys, nested values and an extra hash appear as well.
constexpr const char* ALTERNATIVE_STATIC = R"({
  "comment": "keys the reader does not know are ignored",
  "version": 3, "base address": {"type": "absolute", "value": 4194304},
  "sample_hashes": {"md5": "a", "sha1": "b", "sha256": "c", "crc": "d"},
  "flavor": "static", "extractor": {"name": "X"},
  "features": {
    "global": [{"feature": {"type": "os", "os": "windows"}}],
    "file": [{"address": {"type": "no address"}, "feature": {"type": "import", "import": "k32.Sleep"}},
             {"address": {"type": "file", "value": 2}, "feature": {"type": "function name", "function name": "f"}},
             {"address": {"type": "file", "value": 3}, "feature": {"type": "class", "class": "C"}}],
    "functions": [{"address": {"type": "absolute", "value": 16}, "extra": [1, [2, {"x": null}]],
      "features": [{"function": {"type": "absolute", "value": 16}, "address": {"type": "absolute", "value": 16},
                    "feature": {"type": "operand number", "index": 1, "operand number": 5}}],
      "basic blocks": [{"address": {"type": "absolute", "value": 16},
        "features": [{"basic block": {"type": "absolute", "value": 16}, "address": {"type": "absolute", "value": 16},
                      "feature": {"type": "basic block"}}],
        "instructions": []}]}]}})";

// Both spellings must load to identical snapshots, and the unknown "crc" hash is dropped.
TEST(FreezeRead, AcceptsEveryAlternativeSpellingAndTheDefaults) {
  auto canonical = loads_static(CANONICAL_STATIC);
  auto alternative = loads_static(ALTERNATIVE_STATIC);
  EXPECT_EQ(snapshot(*alternative), snapshot(*canonical));
  EXPECT_EQ(alternative->get_sample_hashes(), (SampleHashes{"a", "b", "c"}));
  // Writing both gives the same text, so nothing of the input spelling survives a read.
  EXPECT_EQ(dumps(*alternative), dumps(*canonical));
}

TEST(FreezeRead, ARepeatedUnitAddressKeepsTheLastObject) {
  // Function 0 is copied with its feature and block lists emptied and appended at the same address
  // 16. Only the second object may remain.
  json doc = json::parse(CANONICAL_STATIC);
  json second = doc["features"]["functions"][0];
  second["features"] = json::array();
  second["basic_blocks"] = json::array();
  doc["features"]["functions"].push_back(second);
  auto ex = loads_static(doc.dump());
  ASSERT_EQ(ex->functions.size(), 1u);
  EXPECT_TRUE(ex->functions.begin()->second.features.empty());
  EXPECT_TRUE(ex->functions.begin()->second.basic_blocks.empty());
}

TEST(FreezeRead, HandlesOfAnotherExtractorAreRefused) {
  auto ex = loads_static(CANONICAL_STATIC);
  // A handle made by hand, not obtained from this extractor, with a null pointer. Lookups with it
  // must throw KeyError rather than dereference it.
  const features::extractors::FunctionHandle stranger{va(0x999), {}, nullptr};
  EXPECT_THROW(ex->get_basic_blocks(stranger), KeyError);
  EXPECT_THROW(ex->extract_function_features(stranger, [](const Feature&, const velk::Address&) {}), KeyError);
}

// ---------------------------------------------------------------------------------------
// Refused files and documents

const char* MINIMAL_DYNAMIC = R"json({"version": 3, "base_address": {"type": "no address", "value": null},
  "sample_hashes": {"md5": "", "sha1": "", "sha256": ""}, "flavor": "dynamic",
  "extractor": {"name": "X", "version": "7.4.0"},
  "features": {"global_": [], "file": [],
    "processes": [{"address": {"type": "process", "value": [4, 100]}, "name": "p.exe", "features": [],
      "threads": [{"address": {"type": "thread", "value": [4, 100, 7]}, "features": [],
        "calls": [{"address": {"type": "call", "value": [4, 100, 7, 0]}, "name": "Sleep()", "features": []}]}]}]}})json";

// One refused document: a mutation applied to a parsed base and the ValueError message expected.
struct DocumentCase {
  const char* name;
  const char* base;  // CANONICAL_STATIC or MINIMAL_DYNAMIC
  std::function<void(json&)> change;
  std::string expected;
  bool exact = false;  // the whole message, else a part of it
};

// Lets gtest print a failing case by its name instead of by raw struct bytes.
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

class FreezeRefusedDocument : public ::testing::TestWithParam<DocumentCase> {};

// Each change is run through loads on the text and through load on a file built with frozen_file,
// so both entry points must report the same message.
TEST_P(FreezeRefusedDocument, FailsWithItsMessage) {
  const auto& c = GetParam();
  json doc = json::parse(c.base);
  c.change(doc);
  const std::string text = doc.dump();
  for (bool through_file : {false, true}) {
    SCOPED_TRACE(through_file ? "load" : "loads");
    try {
      // Reaching ADD_FAILURE means the document was accepted. A ValueError lands in the catch. Any
      // other exception escapes and fails the test.
      through_file ? load(frozen_file(text)) : loads(text);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      if (c.exact)
        EXPECT_EQ(std::string(e.what()), c.expected);
      else
        EXPECT_THAT(e.what(), HasSubstr(c.expected));
    }
  }
}

// Messages name the path to the offending value, for example
// features.functions[0].basic_blocks[0]. Cases not marked exact check only a part of the message.
// A version given as text "3" is refused with the same words as an unknown number.
const DocumentCase REFUSED_DOCUMENTS[] = {
    {"version_2", CANONICAL_STATIC, [](json& d) { d["version"] = 2; }, "unsupported freeze format version: 2", true},
    {"version_as_text", CANONICAL_STATIC, [](json& d) { d["version"] = "3"; },
     "unsupported freeze format version: 3", true},
    {"version_missing", CANONICAL_STATIC, [](json& d) { d.erase("version"); },
     "invalid freeze document: missing key \"version\"", true},
    {"flavor_unknown", CANONICAL_STATIC, [](json& d) { d["flavor"] = "sideways"; },
     "unsupported freeze format flavor: sideways", true},
    {"flavor_not_text", MINIMAL_DYNAMIC, [](json& d) { d["flavor"] = nullptr; },
     "unsupported freeze format flavor: null", true},
    {"static_with_processes", CANONICAL_STATIC,
     [](json& d) {
       d["features"].erase("functions");
       d["features"]["processes"] = json::array();
     },
     "invalid freeze document: features: missing key \"functions\"", true},
    {"dynamic_with_functions", MINIMAL_DYNAMIC,
     [](json& d) {
       d["features"].erase("processes");
       d["features"]["functions"] = json::array();
     },
     "invalid freeze document: features: missing key \"processes\"", true},
    {"not_an_object", CANONICAL_STATIC, [](json& d) { d = json::array({1}); },
     "invalid freeze document: expected an object, got array", true},
    {"hash_missing", CANONICAL_STATIC, [](json& d) { d["sample_hashes"].erase("sha1"); },
     "invalid freeze document: sample_hashes: missing key \"sha1\"", true},
    {"hash_not_text", CANONICAL_STATIC, [](json& d) { d["sample_hashes"]["md5"] = 5; },
     "invalid freeze document: sample_hashes.md5: expected a string, got number", true},
    {"extractor_name_missing", CANONICAL_STATIC, [](json& d) { d["extractor"].erase("name"); },
     "invalid freeze document: extractor: missing key \"name\"", true},
    {"base_address_missing", CANONICAL_STATIC, [](json& d) { d.erase("base_address"); },
     "invalid freeze document: missing key \"base_address\"", true},
    {"functions_not_a_list", CANONICAL_STATIC, [](json& d) { d["features"]["functions"] = json::object(); },
     "invalid freeze document: features.functions: expected a list, got object", true},
    {"function_address_missing", CANONICAL_STATIC, [](json& d) { d["features"]["functions"][0].erase("address"); },
     "invalid freeze document: features.functions[0]: missing key \"address\"", true},
    {"block_owner_missing", CANONICAL_STATIC,
     [](json& d) { d["features"]["functions"][0]["basic_blocks"][0]["features"][0].erase("basic_block"); },
     "invalid freeze document: features.functions[0].basic_blocks[0].features[0]: missing key \"basic_block\"",
     true},
    {"instructions_missing", CANONICAL_STATIC,
     [](json& d) { d["features"]["functions"][0]["basic_blocks"][0].erase("instructions"); },
     "invalid freeze document: features.functions[0].basic_blocks[0]: missing key \"instructions\"", true},
    {"global_feature_missing", CANONICAL_STATIC, [](json& d) { d["features"]["global_"][0].erase("feature"); },
     "invalid freeze document: features.global_[0]: missing key \"feature\"", true},
    {"feature_value_wrong_type", CANONICAL_STATIC,
     [](json& d) { d["features"]["file"][0]["feature"]["import_"] = 5; },
     "invalid freeze document: features.file[0].feature: invalid feature: \"import_\" must be a string, got number",
     true},
    {"feature_value_a_list", CANONICAL_STATIC,
     [](json& d) { d["features"]["file"][0]["feature"]["import_"] = json::array({json::array({1})}); },
     "invalid feature: \"import_\" must be a string, got array"},
    {"feature_type_missing", CANONICAL_STATIC, [](json& d) { d["features"]["file"][0]["feature"].erase("type"); },
     "invalid freeze document: features.file[0].feature: missing key \"type\"", true},
    {"feature_type_unknown", CANONICAL_STATIC, [](json& d) { d["features"]["global_"][0]["feature"]["type"] = "osx"; },
     "invalid freeze document: features.global_[0].feature: unknown feature type \"osx\"", true},
    {"feature_type_disagrees", CANONICAL_STATIC,
     [](json& d) { d["features"]["global_"][0]["feature"]["type"] = "arch"; },
     "feature of type \"arch\" holds the value of a \"os\" feature"},
    {"feature_without_value", CANONICAL_STATIC,
     [](json& d) { d["features"]["global_"][0]["feature"].erase("os"); }, "feature of type \"os\" has no value"},
    {"feature_not_an_object", CANONICAL_STATIC, [](json& d) { d["features"]["global_"][0]["feature"] = "os"; },
     "invalid freeze document: features.global_[0].feature: expected an object, got string", true},
    {"bytes_not_hex", CANONICAL_STATIC,
     [](json& d) { d["features"]["file"][0]["feature"] = {{"type", "bytes"}, {"bytes", "zz"}}; },
     "must hold pairs of hexadecimal digits"},
    {"address_unknown_type", CANONICAL_STATIC, [](json& d) { d["features"]["file"][1]["address"]["type"] = "disk"; },
     "invalid freeze document: features.file[1].address: invalid frozen address: unknown type \"disk\"", true},
    {"address_wrong_shape", CANONICAL_STATIC,
     [](json& d) { d["features"]["functions"][0]["address"]["value"] = json::array({1, 2}); },
     "invalid freeze document: features.functions[0].address: invalid frozen address:"},
    {"address_negative", CANONICAL_STATIC, [](json& d) { d["features"]["file"][1]["address"]["value"] = -1; },
     "features.file[1].address: invalid frozen address: negative integer -1"},
    {"process_address_of_another_kind", MINIMAL_DYNAMIC,
     [](json& d) { d["features"]["processes"][0]["address"] = {{"type", "absolute"}, {"value", 1}}; },
     "invalid freeze document: features.processes[0].address: expected a \"process\" address, got \"absolute\"",
     true},
    {"thread_value_an_integer", MINIMAL_DYNAMIC,
     [](json& d) { d["features"]["processes"][0]["threads"][0]["address"]["value"] = 7; },
     "features.processes[0].threads[0].address: invalid frozen address:"},
    {"process_id_zero", MINIMAL_DYNAMIC,
     [](json& d) { d["features"]["processes"][0]["address"]["value"] = json::array({4, 0}); },
     "features.processes[0].address: invalid frozen address: process id 0"},
    {"call_name_missing", MINIMAL_DYNAMIC,
     [](json& d) { d["features"]["processes"][0]["threads"][0]["calls"][0].erase("name"); },
     "invalid freeze document: features.processes[0].threads[0].calls[0]: missing key \"name\"", true},
    {"process_name_not_text", MINIMAL_DYNAMIC, [](json& d) { d["features"]["processes"][0]["name"] = 1; },
     "features.processes[0].name: expected a string, got number"},
};

// Instances are named after their case, so the generated test names are readable.
INSTANTIATE_TEST_SUITE_P(Documents, FreezeRefusedDocument, ::testing::ValuesIn(REFUSED_DOCUMENTS),
                         [](const auto& info) { return std::string(info.param.name); });

// The inner try checks the message and rethrows, so EXPECT_THROW still sees the ValueError type.
TEST(FreezeRead, FlavorSpecificReadersRefuseTheOtherFlavor) {
  EXPECT_THROW(
      {
        try {
          loads_static(MINIMAL_DYNAMIC);
        } catch (const ValueError& e) {
          EXPECT_STREQ(e.what(), "expected a static freeze document, got flavor: dynamic");
          throw;
        }
      },
      ValueError);
  EXPECT_THROW(
      {
        try {
          loads_dynamic(CANONICAL_STATIC);
        } catch (const ValueError& e) {
          EXPECT_STREQ(e.what(), "expected a dynamic freeze document, got flavor: static");
          throw;
        }
      },
      ValueError);
  // The flavor-neutral loads accepts either flavor and returns the matching kind.
  EXPECT_NE(loads(MINIMAL_DYNAMIC)->as_dynamic(), nullptr);
  EXPECT_NE(loads(CANONICAL_STATIC)->as_static(), nullptr);
}

struct FileCase {
  const char* name;
  std::function<std::string()> bytes;
  std::string expected;
};

TEST(FreezeLoad, RefusedFiles) {
  const std::string good = frozen_file(CANONICAL_STATIC);
  const std::string compressed = zlib_compress(CANONICAL_STATIC);
  // Files without the eight magic bytes fail before decompression, plain JSON included. A file
  // with the magic but a bad stream reports the zlib error.
  const std::vector<FileCase> cases = {
      {"empty", [] { return std::string(); }, "missing magic header"},
      {"short_magic", [] { return std::string("velk000"); }, "missing magic header"},
      {"other_magic", [&] { return "VELK0000" + compressed; }, "missing magic header"},
      {"plain_json", [] { return std::string(CANONICAL_STATIC); }, "missing magic header"},
      {"magic_only", [] { return std::string(MAGIC); },
       "invalid compressed data in frozen feature file: incomplete or truncated stream"},
      {"not_zlib", [] { return std::string(MAGIC) + "{\"version\": 3}"; },
       "invalid compressed data in frozen feature file: incorrect header check"},
      {"truncated", [&] { return good.substr(0, good.size() / 2); },
       "invalid compressed data in frozen feature file: incomplete or truncated stream"},
      {"damaged_checksum", [&] { std::string b = good; b.back() ^= 0x55; return b; },
       "invalid compressed data in frozen feature file: incorrect data check"},
      {"trailing_data", [&] { return good + "x"; },
       "invalid compressed data in frozen feature file: unexpected data after the compressed stream"},
      {"invalid_json", [] { return frozen_file("{\"version\": 3,"); }, "invalid JSON in frozen feature document: "},
      {"not_utf8", [] { return frozen_file("{\"version\": 3, \"x\": \"\xff\"}"); },
       "invalid JSON in frozen feature document: The input is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      load(c.bytes());
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      // An expected text ending in ": " is only a prefix, because the JSON library's own message
      // follows it.
      if (c.expected.ends_with(": "))
        EXPECT_THAT(e.what(), HasSubstr(c.expected));
      else
        EXPECT_EQ(std::string(e.what()), c.expected);
    }
  }
  // The unaltered file loads, so the failures above come from the damage alone.
  EXPECT_NO_THROW(load(good));
}

TEST(FreezeLoad, DecompressedSizeIsCapped) {
  const std::string doc = CANONICAL_STATIC;
  const std::string file = frozen_file(doc);
  // A cap equal to the document size passes, so the limit is inclusive.
  EXPECT_NO_THROW(load(file, doc.size()));  // exactly at the cap
  try {
    load(file, doc.size() - 1);
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "frozen feature document is larger than the limit of " + std::to_string(doc.size() - 1) + " bytes");
  }
  // A small file that inflates far beyond the cap stops at the cap.
  const std::string bomb = frozen_file(std::string(size_t{4} << 20, ' '));
  // 4 MiB of spaces compresses to under 16 KiB. With a 256 KiB cap, the inflated size must be
  // refused.
  EXPECT_LT(bomb.size(), size_t{16} << 10);
  EXPECT_THROW(load(bomb, size_t{256} << 10), ValueError);
}

TEST(FreezeWrite, RefusesAnExtractorOfNeitherKind) {
  // Derives only from the base class, so it is neither a static nor a dynamic extractor.
  struct Neither : FeatureExtractor {
    Neither() : FeatureExtractor(SampleHashes{}) {}
  } neither;
  try {
    dumps(neither);
    ADD_FAILURE() << "accepted";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid feature extractor");
  }
  // dump refuses it as well, with the same exception type.
  EXPECT_THROW(dump(neither), ValueError);
}

TEST(FreezeMagic, IsFreeze) {
  // The magic is the eight bytes "velk0000" at the start. Longer input passes, while seven bytes
  // or a shifted start fail.
  EXPECT_TRUE(is_freeze(std::string_view("velk0000")));
  EXPECT_TRUE(is_freeze(std::string_view("velk0000 and more")));
  EXPECT_FALSE(is_freeze(std::string_view("velk000")));
  EXPECT_FALSE(is_freeze(std::string_view("xvelk0000")));
  EXPECT_FALSE(is_freeze(std::string_view("")));
  // The span overload. The byte after the magic shows that what follows it is not inspected.
  const uint8_t bytes[] = {'v', 'e', 'l', 'k', '0', '0', '0', '0', 0x78};
  EXPECT_TRUE(is_freeze(std::span<const uint8_t>(bytes)));
}

// ---------------------------------------------------------------------------------------
// The driver's way in: detection by magic and the backend "freeze"

class FreezeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random seed and the test name make the directory unique across runs and tests.
    dir_ = std::filesystem::temp_directory_path() /
           ("velk-test-freeze-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto path = dir_ / name;
    // Binary mode keeps the bytes unchanged.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(FreezeFile, DetectedByMagicAndLoadedThroughTheFreezeBackend) {
  auto original = rich_dynamic_extractor();
  const auto path = write("report.bin", dump(*original));
  // The .bin name gives no hint, so the freeze format must be recognised from the magic.
  EXPECT_EQ(helpers::get_auto_format(path), "freeze");

  auto ex = velk::get_extractor(path, "freeze", "auto", "freeze", {}, false, true, path);
  ASSERT_NE(ex->as_dynamic(), nullptr);
  EXPECT_EQ(snapshot(*ex->as_dynamic()), snapshot(*original));

  // A missing file is an IOError. A file with the magic but garbage after it is a ValueError.
  EXPECT_THROW(load_from_path(dir_ / "missing.frz"), IOError);
  EXPECT_THROW(velk::get_extractor(write("bad.frz", "velk0000garbage"), "freeze", "auto", "freeze", {}, false, true,
                                   std::nullopt),
               ValueError);
}

}  // namespace
}  // namespace velk::freeze
