// The capability searches over in-memory extractors: how matches flow from instruction to
// block to function to file and from call to thread to process to file, library functions,
// function and process restrictions, empty extractors, the file-scope count, the
// file-limitation banner and the driver's decision to stop on a file limitation.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "velk/capabilities/common.h"
#include "velk/capabilities/dynamic.h"
#include "velk/capabilities/static.h"
#include "velk/features/extractors/testing.h"
#include "velk/log.h"
#include "velk/main.h"

namespace velk::capabilities {
namespace {

using features::extractors::FeaturePair;
using features::extractors::FunctionFilter;
using features::extractors::ProcessFilter;
using features::extractors::test_support::InMemoryDynamicFeatureExtractor;
using features::extractors::test_support::InMemoryStaticFeatureExtractor;
using rules::Rule;
using Strings = std::vector<std::string>;

// One rule document; `features` is the YAML of the root node indented by 4.
Rule make_rule(const std::string& name, const std::string& static_scope, const std::string& dynamic_scope,
               const std::string& features, const std::string& extra_meta = "") {
  // Builds the rule text by plain concatenation, so `extra_meta` must already be indented by 4 and
  // end in a newline, as `ns()` gives. `features` must be list items under `features:`. For
  // example, `make_rule("r", "file", "unsupported", "    - string: a\n")` yields a rule named r
  // with static scope file and dynamic scope unsupported.
  return Rule::from_yaml("rule:\n  meta:\n    name: " + name + "\n" + extra_meta +
                         "    authors:\n      - tests\n    scopes:\n      static: " + static_scope +
                         "\n      dynamic: " + dynamic_scope + "\n  features:\n" + features);
}
// The dynamic scope is "unsupported", so the rule only takes part in static searches.
Rule static_rule(const std::string& name, const std::string& scope, const std::string& features,
                 const std::string& extra_meta = "") {
  return make_rule(name, scope, "unsupported", features, extra_meta);
}
// The mirror of `static_rule`: the static scope is "unsupported", so only dynamic searches use the
// rule.
Rule dynamic_rule(const std::string& name, const std::string& scope, const std::string& features,
                  const std::string& extra_meta = "") {
  return make_rule(name, "unsupported", scope, features, extra_meta);
}
// Ends in a newline because `make_rule` appends the authors line right after `extra_meta`.
std::string ns(const std::string& n) { return "    namespace: " + n + "\n"; }

// The fold pushes the arguments left to right, so argument order is the rule set's order, which
// the limitation banner test relies on.
template <typename... R>
RuleSet rule_set(R&&... r) {
  // Rules are moved in when passed as temporaries.
  std::vector<Rule> rules;
  (rules.push_back(std::forward<R>(r)), ...);
  return RuleSet(std::move(rules));
}

// Keeps the iteration order of the results, so tests that compare against a fixed list also check
// the order of the matches.
Strings names(const MatchResults& results) {
  Strings out;
  for (const auto& e : results) out.push_back(e.name);
  return out;
}
// Gives an empty vector when the rule did not match, since `find` then returns null and the loop
// is skipped.
std::vector<Address> where(const MatchResults& results, const std::string& name) {
  std::vector<Address> out;
  // The addresses come out in the stored order of that rule's matches, and the results are
  // ignored.
  if (const auto* m = results.find(name))
    for (const auto& [a, r] : *m) out.push_back(a);
  return out;
}

// Shorthand for the feature/address pairs the in-memory extractors are filled with.
FeaturePair at(Feature f, Address a) { return {std::move(f), a}; }

// Captures log records of one test.
struct LogCapture {
  // Static so that the sink lambda can append without capturing anything. Only one capture should
  // be alive at a time, because each constructor clears what the previous one gathered.
  static inline std::vector<std::pair<log::Level, std::string>> records;
  // Member initializers run before the constructor body, so this reads the level before the
  // constructor changes it.
  log::Level saved = log::root_level();
  // Debug by default so that the per-function and per-process "analyzed ..." lines are kept.
  LogCapture(log::Level level = log::Level::Debug) {
    records.clear();
    log::set_root_level(level);
    log::set_sink([](const log::Record& r) { records.emplace_back(r.level, std::string(r.message)); });
  }
  // Detaches the sink and restores the level so that later tests log as before. The records stay
  // until the next capture clears them.
  ~LogCapture() {
    log::set_sink(nullptr);
    log::set_root_level(saved);
  }
  // Filters on the exact level and keeps the order, so a whole warning banner can be compared line
  // by line.
  static Strings messages(log::Level level) {
    Strings out;
    for (const auto& [l, m] : records)
      if (l == level) out.push_back(m);
    return out;
  }
  // Compares whole messages, not substrings.
  static bool has(const std::string& message) {
    for (const auto& [l, m] : records)
      if (m == message) return true;
    return false;
  }
};

// F1 is at once the function, its first block and that block's only instruction.
const Address F1 = AbsoluteVirtualAddress(0x1000);
// Start of F1's second block. Its instruction is at F1_I2, two bytes in, so block and instruction
// locations can be told apart.
const Address F1_BB2 = AbsoluteVirtualAddress(0x1010);
const Address F1_I2 = AbsoluteVirtualAddress(0x1012);
const Address F2 = AbsoluteVirtualAddress(0x2000);

// Function 0x1000: block 0x1000 (insn 0x1000 CreateFileA), block 0x1010 (insn 0x1012
// WriteFile). Function 0x2000: block 0x2000 (insn 0x2000 ReadFile). One file string.
std::unique_ptr<InMemoryStaticFeatureExtractor> two_functions() {
  auto ex = std::make_unique<InMemoryStaticFeatureExtractor>();
  // Globals carry no address and, judging by the counts below, join the feature set of every
  // function.
  ex->global_features = {at(OS(OS_WINDOWS), NO_ADDRESS), at(Arch(ARCH_I386), NO_ADDRESS)};
  // The only file-level feature. Code features such as "secret" must not reach the file scope.
  ex->file_features = {at(String("hello"), FileOffsetAddress(0x40))};
  auto& f1 = ex->add_function(F1);
  // `add_block` and `add_insn` return references, so a whole function can be built in one chain.
  f1.add_block(F1).add_insn(F1, {at(API("CreateFileA"), F1)});
  f1.add_block(F1_BB2).add_insn(F1_I2, {at(API("WriteFile"), F1_I2)});
  auto& f2 = ex->add_function(F2);
  // F2 holds ReadFile and the string "secret", which exist only inside code.
  f2.add_block(F2).add_insn(F2, {at(API("ReadFile"), F2), at(String("secret"), F2)});
  return ex;
}

// Rules at every static scope, chained through "match".
RuleSet static_rules() {
  // Only rules whose static scope matches a unit are tried there; the dynamic scope is unsupported
  // for all of them.
  return rule_set(
      static_rule("open file", "instruction", "    - api: CreateFileA\n", ns("host/file/open")),
      static_rule("block with open", "basic block", "    - match: open file\n"),
      // Uses a namespace: a/b matched at instruction scope in the same function.
      static_rule("open and write", "function",
                  "    - and:\n      - match: host/file\n      - api: WriteFile\n      - match: block with open\n"),
      static_rule("uses open and write", "function", "    - match: open and write\n"),
      // APIs of two different functions never meet at function scope.
      static_rule("open and read", "function", "    - and:\n      - api: CreateFileA\n      - api: ReadFile\n"),
      static_rule("file sees code matches", "file",
                  "    - and:\n      - match: uses open and write\n      - match: host/file/open\n"),
      // Raw code features stay below the file scope.
      static_rule("file sees raw string", "file", "    - string: secret\n"),
      static_rule("file string", "file", "    - string: hello\n"),
      static_rule("global everywhere", "instruction", "    - and:\n      - os: windows\n      - api: ReadFile\n"));
}

TEST(StaticSearch, MatchesFlowFromInstructionToFile) {
  RuleSet rules = static_rules();
  auto ex = two_functions();
  // A static extractor makes `caps.counts` hold `StaticCounts`.
  const Capabilities caps = find_static_capabilities(rules, *ex, true);

  // Instruction, block, function, file order; each rule once.
  EXPECT_EQ(names(caps.matches), (Strings{"open file", "global everywhere", "block with open", "open and write",
                                          "uses open and write", "file sees code matches", "file string"}));
  // "open file" matches at F1 only, because CreateFileA occurs only there.
  EXPECT_EQ(where(caps.matches, "open file"), std::vector<Address>{F1});
  // The OS global is present at every instruction, but ReadFile only at F2, so the match lands
  // there.
  EXPECT_EQ(where(caps.matches, "global everywhere"), std::vector<Address>{F2});
  EXPECT_EQ(where(caps.matches, "block with open"), std::vector<Address>{F1});
  EXPECT_EQ(where(caps.matches, "open and write"), std::vector<Address>{F1});
  EXPECT_EQ(where(caps.matches, "uses open and write"), std::vector<Address>{F1});
  // File-scope matches carry no address.
  EXPECT_EQ(where(caps.matches, "file sees code matches"), std::vector<Address>{NO_ADDRESS});

  // `std::get` would throw if the search had filled the dynamic variant.
  const auto& counts = std::get<StaticCounts>(caps.counts);
  EXPECT_TRUE(counts.library_functions.empty());
  ASSERT_EQ(counts.feature_counts.functions.size(), 2u);
  // Counts hold frozen addresses, so the expected value is converted the same way.
  EXPECT_EQ(counts.feature_counts.functions[0].address, freeze::from_velk(F1));
  // F1: CreateFileA, WriteFile, OS, Arch, match(open file), match(host/file/open),
  // match(host/file), match(host), match(block with open).
  EXPECT_EQ(counts.feature_counts.functions[0].count, 9u);
  // F2: ReadFile, "secret", OS, Arch, match(global everywhere).
  EXPECT_EQ(counts.feature_counts.functions[1].count, 5u);
  // File: string, OS, Arch, plus the names and namespaces of the six code matches:
  // open file, host/file/open, host/file, host, global everywhere, block with open,
  // open and write, uses open and write.
  EXPECT_EQ(counts.feature_counts.file, 3u + 8u);
}

// Units that no rule of their scope can select skip their own set; the block's set must
// still be exactly the merge of every instruction's set (features, addresses and order),
// with the block's features and the globals, and the function's the merge of its blocks',
// whichever instructions and blocks match.
TEST(StaticSearch, SetsEqualMergedLowerScopeSets) {
  // B is the function, its first block and that block's first instruction; B2 starts a second
  // block.
  const Address B = AbsoluteVirtualAddress(0x3000), I2 = AbsoluteVirtualAddress(0x3004),
                I3 = AbsoluteVirtualAddress(0x3008), B2 = AbsoluteVirtualAddress(0x3010);
  auto ex = std::make_unique<InMemoryStaticFeatureExtractor>();
  ex->global_features = {at(OS(OS_WINDOWS), NO_ADDRESS), at(Arch(ARCH_I386), NO_ADDRESS)};
  auto& fn = ex->add_function(B);
  // The block's own feature. The expected set below adds it after the instruction features.
  auto& bb = fn.add_block(B, {at(Characteristic("tight loop"), B)});
  // mov occurs at B, I2 and B2, and number(1) at B, I3 and B2: three each. The function rule
  // therefore holds only if both blocks' sets are merged with every address kept.
  bb.add_insn(B, {at(Mnemonic("mov"), B), at(Number(1), B)});
  bb.add_insn(I2, {at(Mnemonic("mov"), I2), at(API("CreateFileA"), I2), at(String("x"), I2)});
  bb.add_insn(I3, {at(Mnemonic("call"), I3), at(Number(1), I3)});
  fn.add_block(B2).add_insn(B2, {at(Number(1), B2), at(Mnemonic("mov"), B2)});
  // The extractor has just this one function, so `front()` is it.
  const auto f = ex->get_functions().front();
  const auto blocks = ex->get_basic_blocks(f);

  // Counts see every address of the function.
  auto with_counts = [](Rule r) {
    // Every case pairs its lower-scope rule with the same function rule, so each case must still
    // yield exactly that function match.
    return rule_set(std::move(r), static_rule("three movs and ones", "function",
                                              "    - and:\n      - count(mnemonic(mov)): 3\n"
                                              "      - count(number(1)): 3\n"));
  };
  struct Case {
    const char* name;
    RuleSet rules;
  };
  // The cases make different subsets of units match. "b" never matches (no number 2). "open" and
  // "s" match only I2. "any" matches every instruction. "win" matches through the globals. "loopy"
  // matches only the first block. "anyb" matches both blocks.
  Case cases[] = {
      {"no lower rule selects", with_counts(static_rule("b", "basic block", "    - number: 2\n"))},
      {"second instruction selected", with_counts(static_rule("open", "instruction", "    - api: CreateFileA\n"))},
      {"strings searched", with_counts(static_rule("s", "instruction", "    - substring: x\n"))},
      {"every instruction", with_counts(static_rule("any", "instruction", "    - not:\n      - api: nothing\n"))},
      {"globals selected", with_counts(static_rule("win", "instruction", "    - os: windows\n"))},
      {"first block selected", with_counts(static_rule("loopy", "basic block", "    - characteristic: tight loop\n"))},
      {"every block", with_counts(static_rule("anyb", "basic block", "    - not:\n      - api: nothing\n"))},
  };
  // The block's own matches come after its features.
  auto same = [](const FeatureSet& got, const FeatureSet& expected) {
    // A prefix check: the got set may be longer, but only by MatchedRule entries after all
    // expected ones.
    ASSERT_GE(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(got.entry(i).feature, expected.entry(i).feature) << i;
      EXPECT_EQ(got.entry(i).addresses, expected.entry(i).addresses) << i;
    }
    for (size_t i = expected.size(); i < got.size(); ++i)
      EXPECT_EQ(got.entry(i).feature.kind(), FeatureKind::MatchedRule) << i;
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built in the order the block set must reproduce: instruction sets in instruction order, then
    // the block feature, then the globals.
    FeatureSet expected;
    for (const auto& insn : ex->get_instructions(f, blocks[0]))
      expected.merge(find_instruction_capabilities(c.rules, *ex, f, blocks[0], insn).features);
    expected.add(Characteristic("tight loop"), B);
    expected.add(OS(OS_WINDOWS), NO_ADDRESS);
    expected.add(Arch(ARCH_I386), NO_ADDRESS);
    // The real block search runs here, with whatever matching or skipping the case's rules cause.
    FeatureSet block_set = find_basic_block_capabilities(c.rules, *ex, f, blocks[0]).features;
    same(block_set, expected);

    // Starts from the first block's set, then merges the remaining blocks in order, as the
    // function search is expected to.
    FeatureSet function_set = block_set;
    for (size_t i = 1; i < blocks.size(); ++i)
      function_set.merge(find_basic_block_capabilities(c.rules, *ex, f, blocks[i]).features);
    const CodeCapabilities code = find_code_capabilities(c.rules, *ex, f);
    // Only the size is compared, since the function search reports a count rather than the set.
    EXPECT_EQ(code.feature_count, function_set.size());
    EXPECT_EQ(names(code.function_matches), Strings{"three movs and ones"});
  }
}

TEST(StaticSearch, FileScopeSeesInstructionMatchAtItsAddress) {
  // An instruction match of the second block is located at its instruction, not at the
  // block or function.
  RuleSet rules = rule_set(static_rule("write", "instruction", "    - api: WriteFile\n"),
                           static_rule("write at insn", "file", "    - count(match(write)): 1\n"));
  // WriteFile is at F1_I2 in F1's second block.
  auto ex = two_functions();
  const Capabilities caps = find_static_capabilities(rules, *ex, true);
  EXPECT_EQ(where(caps.matches, "write"), std::vector<Address>{F1_I2});
  ASSERT_TRUE(caps.matches.contains("write at insn"));
  // `front().second` is the Result of the first location at which the file rule matched.
  const Result& r = caps.matches.find("write at insn")->front().second;
  // The root is the count itself, or an "and" around it.
  const Result& range = r.children.empty() ? r : r.children[0];
  // Locations are copied into a vector so the comparison also checks that there is exactly one.
  EXPECT_EQ(std::vector<Address>(range.locations.begin(), range.locations.end()),
            std::vector<Address>{F1_I2});
}

TEST(StaticSearch, LibraryFunctionIsSkippedAndListed) {
  RuleSet rules = static_rules();
  auto ex = two_functions();
  // `functions[1]` is F2, the second function added. A library name makes the search skip it.
  ex->functions[1].library_name = "memcpy";
  LogCapture logs;
  const Capabilities caps = find_static_capabilities(rules, *ex, true);

  // That rule could match only at F2, which is now skipped.
  EXPECT_FALSE(caps.matches.contains("global everywhere"));
  const auto& counts = std::get<StaticCounts>(caps.counts);
  ASSERT_EQ(counts.library_functions.size(), 1u);
  EXPECT_EQ(counts.library_functions[0], (LibraryFunction{freeze::from_velk(F2), "memcpy"}));
  // Skipped functions get no feature count entry.
  ASSERT_EQ(counts.feature_counts.functions.size(), 1u);
  EXPECT_EQ(counts.feature_counts.functions[0].address, freeze::from_velk(F1));
  EXPECT_TRUE(LogCapture::has("skipping library function 0x2000 (memcpy)"));
  // 1 skipped of 2 functions: 1/2 = 50%.
  EXPECT_EQ(library_functions_postfix(1, 2), "skipped 1 library functions, 50%");
}

TEST(StaticSearch, DebugLineNamesFunctionFeaturesAndMatches) {
  // With this single rule, F2's set is ReadFile, "secret", OS, Arch and match(read): 5 features
  // and 1 match.
  RuleSet rules = rule_set(static_rule("read", "instruction", "    - api: ReadFile\n"));
  auto ex = two_functions();
  LogCapture logs;
  find_static_capabilities(rules, *ex, true);
  bool found = false;
  for (const auto& m : LogCapture::messages(log::Level::Debug))
    found |= m.starts_with("analyzed function 0x2000 and extracted 5 features, 1 matches in ") && m.ends_with("s");
  EXPECT_TRUE(found);
}

struct PercentageCase {
  // Skipped library functions, all functions, and the expected whole percent.
  uint64_t n_libs, n, percent;
};
class LibraryPercentage : public testing::TestWithParam<PercentageCase> {};
// Each case is one call with the pair and one comparison; no other state is involved.
TEST_P(LibraryPercentage, RoundsHalfToEven) {
  EXPECT_EQ(library_function_percentage(GetParam().n_libs, GetParam().n), GetParam().percent);
}
// Halves go to the even neighbour: 1/8 = 12.5 gives 12, 3/8 = 37.5 gives 38, 5/8 = 62.5 gives 62,
// 3/200 = 1.5 gives 2, 1/200 = 0.5 gives 0. 0 of 0 gives 0 rather than dividing by zero.
INSTANTIATE_TEST_SUITE_P(Cases, LibraryPercentage,
                         testing::Values(PercentageCase{0, 0, 0}, PercentageCase{0, 5, 0}, PercentageCase{1, 2, 50},
                                         PercentageCase{1, 8, 12}, PercentageCase{3, 8, 38},
                                         PercentageCase{5, 8, 62}, PercentageCase{1, 3, 33},
                                         PercentageCase{2, 3, 67}, PercentageCase{1, 200, 0},
                                         PercentageCase{3, 200, 2}, PercentageCase{8, 8, 100}));

TEST(StaticSearch, FunctionRestrictionSeesOnlyThoseFunctionsButAllFileFeatures) {
  RuleSet rules = static_rules();
  // The filter takes shared ownership, so the unique pointer is converted.
  std::shared_ptr<InMemoryStaticFeatureExtractor> inner = two_functions();
  // Only the function at 0x2000 is passed through; file features and globals still are.
  FunctionFilter filtered(inner, {0x2000});
  const Capabilities caps = find_capabilities(rules, filtered, true);
  // F1's matches are gone, so "file sees code matches" fails; the file string is still seen.
  EXPECT_EQ(names(caps.matches), (Strings{"global everywhere", "file string"}));
  const auto& counts = std::get<StaticCounts>(caps.counts);
  ASSERT_EQ(counts.feature_counts.functions.size(), 1u);
  EXPECT_EQ(counts.feature_counts.functions[0].address, freeze::from_velk(F2));
}

TEST(StaticSearch, NoFunctionsGivesOnlyFileMatches) {
  RuleSet rules = static_rules();
  // No functions and no globals.
  InMemoryStaticFeatureExtractor ex;
  ex.file_features = {at(String("hello"), FileOffsetAddress(0x40))};
  const Capabilities caps = find_capabilities(rules, ex, true);
  EXPECT_EQ(names(caps.matches), Strings{"file string"});
  const auto& counts = std::get<StaticCounts>(caps.counts);
  EXPECT_TRUE(counts.feature_counts.functions.empty());
  // Only the "hello" string: with no globals, nothing else reaches the file scope.
  EXPECT_EQ(counts.feature_counts.file, 1u);
}

// --------------------------------------------------------------------------------------
// Dynamic

const Address P1 = ProcessAddress(100, 1);
// P1 and P2 differ only in their first argument, the pid given to `add_process` below.
const Address P2 = ProcessAddress(200, 1);

RuleSet dynamic_rules() {
  return rule_set(
      dynamic_rule("connect", "call", "    - api: connect\n", ns("comm/socket/tcp")),
      dynamic_rule("send after connect", "thread", "    - and:\n      - match: comm/socket\n      - api: send\n"),
      dynamic_rule("both in process", "process", "    - and:\n      - api: connect\n      - api: send\n"),
      dynamic_rule("process sees call match", "process", "    - match: connect\n"),
      dynamic_rule("file sees thread match", "file", "    - match: send after connect\n"),
      dynamic_rule("file sees raw string", "file", "    - string: evil.com\n"));
}

TEST(DynamicSearch, MatchesFlowFromCallToFile) {
  RuleSet rules = dynamic_rules();
  InMemoryDynamicFeatureExtractor ex;
  ex.global_features = {at(OS(OS_WINDOWS), NO_ADDRESS)};
  // Process 100: thread 1 calls connect then send. Process 200: connect and send in two
  // threads.
  auto& p1 = ex.add_process(100, 1, "a.exe");
  auto& t1 = p1.add_thread(1);
  // Call addresses are built from the thread address and the call index given to `add_call`.
  const Address c1 = DynamicCallAddress(t1.address, 0);
  t1.add_call(0, "connect()", {at(API("connect"), c1), at(String("evil.com"), c1)});
  t1.add_call(1, "send()", {at(API("send"), DynamicCallAddress(t1.address, 1))});
  auto& p2 = ex.add_process(200, 1, "b.exe");
  // P2's first thread is not kept in a variable, so its address is built directly.
  const Address c2 = DynamicCallAddress(ThreadAddress(P2, 5), 0);
  p2.add_thread(5).add_call(0, "connect()", {at(API("connect"), c2)});
  auto& t2b = p2.add_thread(6);
  t2b.add_call(0, "send()", {at(API("send"), DynamicCallAddress(t2b.address, 0))});

  LogCapture logs;
  // A dynamic extractor makes `caps.counts` hold `DynamicCounts`.
  const Capabilities caps = find_capabilities(rules, ex, true);
  // Thread, process, call, file order.
  EXPECT_EQ(names(caps.matches), (Strings{"send after connect", "both in process", "process sees call match",
                                          "connect", "file sees thread match"}));
  // In P2, connect and send are in different threads, so the thread rule matches only in P1's
  // thread.
  EXPECT_EQ(where(caps.matches, "send after connect"), std::vector<Address>{t1.address});
  // Process scope joins the calls of all its threads, so both processes match.
  EXPECT_EQ(where(caps.matches, "both in process"), (std::vector<Address>{P1, P2}));
  // The call-scope match is located at each connect call.
  EXPECT_EQ(where(caps.matches, "connect"), (std::vector<Address>{c1, c2}));

  const auto& counts = std::get<DynamicCounts>(caps.counts);
  ASSERT_EQ(counts.feature_counts.processes.size(), 2u);
  EXPECT_EQ(counts.feature_counts.processes[0].address, freeze::from_velk(P1));
  // P1: connect, "evil.com", send, OS, match(connect), comm/socket/tcp, comm/socket, comm,
  // match(send after connect).
  EXPECT_EQ(counts.feature_counts.processes[0].count, 9u);
  // P2: connect, send, OS and the four call-match features.
  EXPECT_EQ(counts.feature_counts.processes[1].count, 7u);
  // The per-process debug line gives P1's feature count of 9.
  EXPECT_TRUE(LogCapture::has("analyzed " + P1.str() + " and extracted 9 features"));
}

TEST(DynamicSearch, ProcessRestrictionAndEmptyTraces) {
  RuleSet rules = rule_set(dynamic_rule("connect", "call", "    - api: connect\n"),
                           dynamic_rule("file string", "file", "    - string: cfg\n"));
  // Each call makes a new extractor, so no case sees another's changes.
  auto make = [] {
    auto ex = std::make_shared<InMemoryDynamicFeatureExtractor>();
    ex->file_features = {at(String("cfg"), FileOffsetAddress(0x10))};
    auto& t = ex->add_process(100, 1, "a.exe").add_thread(1);
    t.add_call(0, "connect()", {at(API("connect"), DynamicCallAddress(t.address, 0))});
    return ex;
  };
  struct Case {
    std::string name;
    // A factory rather than an object, so each case builds its extractor inside the loop.
    std::function<std::shared_ptr<DynamicFeatureExtractor>()> extractor;
    Strings matches;
    size_t processes;
  };
  const std::vector<Case> cases = {
      {"unrestricted", make, {"connect", "file string"}, 1},
      {"restricted to the process", [&] { return std::make_shared<ProcessFilter>(make(), std::set<uint64_t>{100}); },
       {"connect", "file string"}, 1},
      {"restricted to a missing pid", [&] { return std::make_shared<ProcessFilter>(make(), std::set<uint64_t>{7}); },
       {"file string"}, 0},
      {"no processes",
       [&] {
         auto ex = make();
         // Leaves only the file features.
         ex->processes.clear();
         return ex;
       },
       {"file string"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = c.extractor();
    const Capabilities caps = find_capabilities(rules, *ex, true);
    EXPECT_EQ(names(caps.matches), c.matches);
    // A filtered-out process gets no count entry, just as one absent from the trace.
    EXPECT_EQ(std::get<DynamicCounts>(caps.counts).feature_counts.processes.size(), c.processes);
  }
}

// --------------------------------------------------------------------------------------
// File scope, limitations, dispatch

TEST(FileCapabilities, ZeroAddressKeepsFeatureWithoutLocation) {
  RuleSet rules = rule_set(static_rule("first string", "file", "    - string: MZ\n"),
                           static_rule("at zero count", "file", "    - count(string(MZ)): 0\n"));
  InMemoryStaticFeatureExtractor ex;
  // "MZ" is at file offset 0, while "x" has no address at all.
  ex.file_features = {at(String("MZ"), FileOffsetAddress(0)), at(String("x"), NO_ADDRESS)};
  // An empty lower set means no code matches reach the file scope.
  const FileCapabilities file = find_file_capabilities(rules, ex, FeatureSet{});
  EXPECT_TRUE(file.matches.contains("first string"));
  // Present with no locations: a count of 0 holds.
  EXPECT_TRUE(file.matches.contains("at zero count"));
  // Both strings count; neither address kind removes a feature.
  EXPECT_EQ(file.feature_count, 2u);
}

TEST(FileCapabilities, CountIncludesLowerScopeNamesAndNamespaces) {
  RuleSet rules = rule_set(static_rule("r1", "function", "    - api: A\n", ns("a/b")),
                           static_rule("r2", "function", "    - api: B\n", ns("a/c")),
                           static_rule("file rule", "file", "    - match: a\n"));
  InMemoryStaticFeatureExtractor ex;
  // 100 distinct numbers, each at its own offset.
  for (int i = 0; i < 100; ++i) ex.file_features.push_back(at(Number(i), FileOffsetAddress(0x100 + i)));
  FeatureSet lower;
  // Indexing a match adds the rule name and each level of its namespace: r1, a/b and a.
  index_rule_matches(lower, rules["r1"], AddressSet(F1));
  // Adds r2 and a/c; "a" is already there.
  index_rule_matches(lower, rules["r2"], AddressSet(F2));
  const FileCapabilities file = find_file_capabilities(rules, ex, lower);
  // 100 numbers + r1, a/b, a, r2, a/c = 105.
  EXPECT_EQ(file.feature_count, 105u);
  EXPECT_TRUE(file.matches.contains("file rule"));
}

// Frame line at the top and bottom of the banner.
const std::string DASHES(80, '-');
// Appended only when the run is standalone, as the cases show.
const std::string HINT = " Use -v or -vv if you really want to see the capabilities identified by velk.";

TEST(FileLimitation, BannerOfFirstMatchedLimitationRule) {
  const std::string limitation = ns("internal/limitation/file");
  struct Case {
    std::string name;
    Strings matched;
    bool standalone;
    bool expected;
    Strings lines;
  };
  const std::vector<Case> cases = {
      {"none matched", {"ordinary"}, true, false, {}},
      {"two matched: first in rule order, once",
       {"packed", "wrapped"},
       true,
       true,
       {DASHES, " packed with a packer", " second line", " Identified via rule: packed", " ", HINT, DASHES}},
      {"no description", {"wrapped"}, true, true, {DASHES, " ", " Identified via rule: wrapped", " ", HINT, DASHES}},
      {"not standalone", {"wrapped"}, false, true, {DASHES, " ", " Identified via rule: wrapped", DASHES}},
  };
  // "packed" comes before "wrapped" here, so when both match, only "packed" is reported.
  RuleSet rules = rule_set(
      static_rule("ordinary", "file", "    - string: a\n"),
      static_rule("packed", "file", "    - string: b\n",
                  limitation + "    description: \"packed with a packer\\nsecond line\"\n"),
      static_rule("wrapped", "file", "    - string: c\n", limitation));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MatchResults matches;
    // Reverse order in the results: the rule set's order decides.
    for (auto it = c.matched.rbegin(); it != c.matched.rend(); ++it) matches[*it];
    LogCapture logs;
    // The return value says whether any limitation rule matched.
    EXPECT_EQ(has_file_limitation(rules, matches, c.standalone), c.expected);
    // The banner is logged as warnings, one line each. The description splits on its newline into
    // lines each led by a space; a missing description gives a lone space.
    EXPECT_EQ(LogCapture::messages(log::Level::Warning), c.lines);
  }
}

TEST(FindCapabilities, RefusesAnExtractorOfNeitherKind) {
  // Derives from the base class only, so it is neither a static nor a dynamic extractor.
  struct Neither : FeatureExtractor {
    // Built with an empty argument to the base constructor.
    Neither() : FeatureExtractor({}) {}
    std::string name() const override { return "NeitherExtractor"; }
  };
  RuleSet rules = rule_set(static_rule("r", "file", "    - string: a\n"));
  Neither ex;
  // Reaching the line after the call fails the test, so the error is required.
  try {
    find_capabilities(rules, ex, true);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    // The message names the extractor through `name()`.
    EXPECT_STREQ(e.what(), "unexpected extractor type: NeitherExtractor");
  }
}

TEST(FileLimitation, DriverStopsWithStatus14UnlessVerboseOrJson) {
  // One file-scope rule in the limitation namespace that matches the UPX0 section.
  RuleSet rules = rule_set(static_rule("packed", "file", "    - section: UPX0\n", ns("internal/limitation/file")));
  auto packed = std::make_shared<InMemoryStaticFeatureExtractor>();
  packed->file_features = {at(Section("UPX0"), AbsoluteVirtualAddress(0x1000))};
  auto plain = std::make_shared<InMemoryStaticFeatureExtractor>();
  // A dynamic extractor is never checked, even with the feature.
  auto dynamic = std::make_shared<InMemoryDynamicFeatureExtractor>();
  // Same feature as the packed extractor, so only the extractor kind differs.
  dynamic->file_features = packed->file_features;

  struct Case {
    std::string name;
    std::shared_ptr<FeatureExtractor> extractor;
    bool verbose, vverbose, json;
    // The expected exit status; 0 means the call must return normally.
    int status;  // 0: returns
    bool found;
  };
  // Only the default output exits; each of -v, -vv and -j lets the call return, while still
  // reporting the limitation.
  const std::vector<Case> cases = {
      {"limitation, default output", packed, false, false, false, E_FILE_LIMITATION, true},
      {"limitation, -v", packed, true, false, false, 0, true},
      {"limitation, -vv", packed, false, true, false, 0, true},
      {"limitation, -j", packed, false, false, true, 0, true},
      {"no limitation", plain, false, false, false, 0, false},
      {"dynamic extractor", dynamic, false, false, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args args;
    args.verbose = c.verbose;
    args.vverbose = c.vverbose;
    args.json = c.json;
    LogCapture logs;
    // A return requires status 0 and the expected result. An exit requires the expected status and
    // the short-circuit log line.
    try {
      // The extractor is passed in a braced list.
      EXPECT_EQ(find_file_limitations_from_cli(args, rules, {c.extractor}), c.found);
      EXPECT_EQ(c.status, 0);
    } catch (const ShouldExitError& e) {
      EXPECT_EQ(e.status_code, c.status);
      EXPECT_TRUE(LogCapture::has("file limitation short circuit, won't analyze fully."));
    }
  }
}

}  // namespace
}  // namespace velk::capabilities
