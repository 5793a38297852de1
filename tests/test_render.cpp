// The text reports over two documents of our own, one static and one dynamic, compared with
// golden files (VELK_REGENERATE_GOLDENS=1 rewrites tests/data/golden/render_*), and the
// edge cases one by one: rule order, hidden sub-rules, library headings, location
// suffixes, match-tree pruning, address and call forms, colour and links.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "velk/features/common.h"
#include "velk/render/default.h"
#include "velk/render/result_document.h"
#include "velk/render/utils.h"
#include "velk/render/verbose.h"
#include "velk/render/vverbose.h"

namespace velk::render {
namespace {

namespace fs = std::filesystem;
using rules::Scope;
using rules::Scopes;

// ---------------------------------------------------------------------------------------
// Building documents

FrozenAddress abs_(uint64_t va) { return freeze::from_velk(AbsoluteVirtualAddress(va)); }
// Frozen form of a file offset, which the verbose report prints as file+0x...
FrozenAddress file_(uint64_t off) { return freeze::from_velk(FileOffsetAddress(off)); }
// Every process here uses the same second ProcessAddress argument, so processes differ only by
// pid.
FrozenAddress proc_(uint64_t pid) { return freeze::from_velk(ProcessAddress(pid, 4)); }
// Thread and call addresses nest their parents, so the renderers can print pid, tid and call
// together, as in process{pid:1234,tid:5,call:7}.
FrozenAddress thread_(uint64_t pid, uint64_t tid) { return freeze::from_velk(ThreadAddress(ProcessAddress(pid, 4), tid)); }
FrozenAddress call_(uint64_t pid, uint64_t tid, uint64_t id) {
  return freeze::from_velk(DynamicCallAddress(ThreadAddress(ProcessAddress(pid, 4), tid), id));
}

// Builds a feature leaf. Locations are kept only for a successful match, so failed leaves, like
// those under not and optional, render without an @ list.
Match feat(Feature f, std::vector<FrozenAddress> locations = {}, bool success = true) {
  Match m;
  m.success = success;
  m.node = FeatureNode{f};
  if (success) m.locations = std::move(locations);
  return m;
}

// Statement node with children and no locations; range statements get theirs assigned afterwards.
Match stmt(StatementRecord s, std::vector<Match> children, bool success = true) {
  Match m;
  m.success = success;
  m.node = StatementNode{std::move(s)};
  m.children = std::move(children);
  return m;
}

// The type string ("and", "or", "not", "optional") selects the compound statement. The description
// is printed after = in the very verbose report, as in "not: = not the wide API".
Match compound(std::string type, std::vector<Match> children, bool success = true,
               std::optional<std::string> description = std::nullopt) {
  return stmt(CompoundStatement{std::move(type), std::move(description)}, std::move(children), success);
}

// Minimal rule: name, namespace and scopes, one author, and a source holding only the meta header.
// Tests fill in the matches and other meta afterwards.
RuleMatches rule(std::string name, std::optional<std::string> ns, Scopes scopes) {
  RuleMatches r;
  r.meta.name = std::move(name);
  r.meta.namespace_ = std::move(ns);
  r.meta.authors = {"render-tests@velk.example"};
  r.meta.scopes = scopes;
  r.source = "rule:\n  meta:\n    name: " + r.meta.name + "\n";
  return r;
}

// Scopes holds the static scope first and the dynamic one second; these helpers leave the other
// half empty.
Scopes static_scope(Scope s) { return Scopes{s, std::nullopt}; }
Scopes dynamic_scope(Scope s) { return Scopes{std::nullopt, s}; }

// The name is copied out before r is moved into the pair, so the key never reads a moved-from
// string.
void add(ResultDocument& doc, RuleMatches r) {
  std::string name = r.meta.name;
  doc.rules.emplace_back(std::move(name), std::move(r));
}

// Feature counts are 12 for the file and 30 and 20 for the two functions, 62 in all, which is the
// total the verbose report prints.
Metadata static_meta() {
  StaticAnalysis a;
  a.format = "pe";
  a.arch = "i386";
  a.os = "windows";
  a.extractor = "KestrelFeatureExtractor";
  a.rules = {"/opt/velk/rules", "/home/u/my-rules"};
  a.base_address = abs_(0x400000);
  a.layout.functions = {FunctionLayout{abs_(0x401000), {BasicBlockLayout{abs_(0x401010)}}},
                        FunctionLayout{abs_(0x402000), {}}};
  a.feature_counts = StaticFeatureCounts{12, {FunctionFeatureCount{abs_(0x401000), 30},
                                              FunctionFeatureCount{abs_(0x402000), 20}}};
  a.library_functions = {LibraryFunction{abs_(0x403000), "memcpy"}};
  // The Sample strings have 32, 40 and 64 characters, the lengths of the three hashes. The sample
  // link in ColourAndLinksOnlyWhenAsked uses the 32-character one.
  return StaticMetadata(Timestamp{2026, 3, 4, 5, 6, 7, 0}, "7.4.0", std::vector<std::string>{"-vv", "x.exe"},
                        Sample{"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef01234567",
                               "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", "/samples/x.exe"},
                        std::move(a));
}

// A static document: a rule used by another one (hidden from the capability table), a
// library rule with three matches, a MAEC rule at file scope with a regex and ranges, a
// rule without namespace with a subscope, "some" and a substring, a subscope rule.
ResultDocument static_document() {
  ResultDocument doc;
  doc.meta = static_meta();

  // Inserted first, so doc.rules[0] is this rule, which UnexpectedMbcPrefixIsAnError changes. Its
  // tree holds an optional with a failing child, a not with a failing child and an or with one
  // failing branch, the cases that NotAndOptional checks.
  RuleMatches tcp = rule("create TCP socket", "communication/socket/tcp/create", static_scope(Scope::FUNCTION));
  tcp.meta.attack = {AttackSpec::from_str("Command and Control::Application Layer Protocol [T1071]")};
  tcp.meta.mbc = {MBCSpec::from_str("Communication::Socket Communication::Create TCP Socket [C0001.011]")};
  tcp.meta.description = "creates a TCP socket";
  tcp.matches.emplace_back(
      abs_(0x401000),
      compound("and", {feat(API("ws2_32.socket"), {abs_(0x401020)}),
                       feat(Number(6, "IPPROTO_TCP"), {abs_(0x401018)}),
                       compound("optional", {feat(Number(1, "SOCK_STREAM"), {abs_(0x401016)})}),
                       compound("optional", {feat(Number(2, "SOCK_DGRAM"), {}, false)}),
                       compound("not", {feat(API("ws2_32.WSASocketW"), {}, false)}, true, "not the wide API"),
                       compound("or", {feat(Mnemonic("push"), {}, false), feat(Mnemonic("call"), {abs_(0x401020)})})}));
  add(doc, std::move(tcp));

  // Basic-block rule matched through MatchedRule by "send data on socket". The default report
  // therefore hides it but still counts its ATT&CK and MBC entries.
  RuleMatches stack = rule("contain obfuscated stackstrings", "anti-analysis/obfuscation/string/stackstring",
                           static_scope(Scope::BASIC_BLOCK));
  stack.meta.attack = {AttackSpec::from_str("Defense Evasion::Obfuscated Files or Information [T1027]")};
  stack.meta.mbc = {MBCSpec::from_str("Anti-Static Analysis::Executable Code Obfuscation [B0032]")};
  // Reused as the child of each MatchedRule reference below, so the referenced rule's tree appears
  // under the reference.
  Match stack_tree = feat(Characteristic("stack string"), {abs_(0x401010)});
  stack.matches.emplace_back(abs_(0x401010), stack_tree);
  add(doc, std::move(stack));

  RuleMatches send = rule("send data on socket", "communication/socket/send", static_scope(Scope::FUNCTION));
  send.meta.attack = {AttackSpec::from_str("Execution::Shared Modules [T1129]"),
                      AttackSpec::from_str("Execution::Command and Scripting Interpreter::Windows Command Shell [T1059.003]")};
  send.meta.references = {"https://velk.example/docs/send", "RFC 793"};
  // Six unsorted locations. The very verbose report sorts them, shows the first four (0x401030,
  // 0x401035, 0x401040, 0x401050), then prints "and 2 more...".
  std::vector<FrozenAddress> six = {abs_(0x401050), abs_(0x401030), abs_(0x401060),
                                    abs_(0x401040), abs_(0x401070), abs_(0x401035)};
  // Two matching functions give "(2 matches)" in the default table.
  for (uint64_t f : {0x401000u, 0x402000u}) {
    Match reference = feat(MatchedRule("contain obfuscated stackstrings"), {abs_(0x401010)});
    reference.children = {stack_tree};
    send.matches.emplace_back(abs_(f), compound("and", {reference, feat(API("ws2_32.send"), six)}));
  }
  add(doc, std::move(send));

  // Library rule matched out of address order. The very verbose report shows only the match at the
  // lowest address, 0x404000, together with the count of three.
  RuleMatches zlib = rule("linked against ZLIB", "linking/static/zlib", static_scope(Scope::FUNCTION));
  zlib.meta.lib = true;
  for (uint64_t f : {0x405000u, 0x404000u, 0x406000u})
    zlib.matches.emplace_back(abs_(f), feat(String("inflate 1.2.13 Copyright 1995-2022 Mark Adler"), {abs_(f + 8)}));
  add(doc, std::move(zlib));

  // File-scope rule with MAEC values, matched at the global address; it is kept out of the
  // capability table.
  RuleMatches family = rule("reference Foo configuration", "malware-family/foo", static_scope(Scope::FILE));
  family.meta.maec.malware_family = "Foo";
  family.meta.maec.malware_category = "launcher";
  Match regex = feat(Regex("/foo\\d+/i"), {file_(0x100), file_(0x200), file_(0x300)});
  // Capture locations are given out of order. The rendering sorts them and lists "FOO22" before
  // "foo1", as HeadingsAndRanges expects.
  regex.captures = {{"foo1", {file_(0x100)}}, {"FOO22", {file_(0x300), file_(0x200)}}};
  // Range from 2 with no maximum, rendered "2 or more". The locations are set directly because
  // stmt leaves them empty.
  Match xors = stmt(RangeStatement{std::nullopt, 2, Range::NO_MAX, Mnemonic("xor")}, {});
  xors.locations = {abs_(0x401005), abs_(0x401002)};
  // Range 2 to 5 described as "few", over a string holding a tab, which is rendered escaped as \t.
  Match tabs = stmt(RangeStatement{"few", 2, 5, String("a\tb", "tabbed")}, {});
  tabs.locations = {file_(0x40), file_(0x50)};
  // A range of exactly 0 renders as ": 0" with no locations.
  Match no_calls = stmt(RangeStatement{std::nullopt, 0, 0, Characteristic("calls from")}, {});
  family.matches.emplace_back(FrozenAddress(),
                              compound("and", {regex, xors, tabs, no_calls, feat(OS("windows"), {FrozenAddress()}),
                                               feat(Format("pe"), {FrozenAddress()})}));
  add(doc, std::move(family));

  // No namespace, so the default report lists this rule before the namespaced ones.
  RuleMatches parse = rule("parse PE header", std::nullopt, static_scope(Scope::FUNCTION));
  Match substring = feat(Substring("PE"), {abs_(0x402010)});
  substring.captures = {{"PE\\0\\0", {abs_(0x402010)}}, {"NOT PE", {abs_(0x402020)}}};
  // The subscope's tree, also used as the match of the lifted rule below.
  Match inner = compound("and", {feat(Mnemonic("cmp"), {abs_(0x402004)}),
                                 feat(OperandNumber(1, 0x4550), {abs_(0x402004)}),
                                 feat(Property("System.IO.File::Exists", FeatureAccess::READ), {abs_(0x402008)})});
  // The "some" statement needs 2 of its children: one of them fails (the Bytes pattern), and one
  // is a substring with two captures.
  parse.matches.emplace_back(
      abs_(0x402000),
      compound("and", {stmt(SubscopeStatement{"header check", Scope::BASIC_BLOCK}, {inner}),
                       stmt(SomeStatement{std::nullopt, 2},
                            {feat(Offset(0x3C), {abs_(0x402002)}), feat(Bytes("MZ\x90"), {}, false),
                             substring}),
                       feat(Import("kernel32.IsDebuggerPresent"), {abs_(0x400100)})}));
  add(doc, std::move(parse));

  // Marked as a subscope rule, so the very verbose report leaves it out, as HeadingsAndRanges
  // checks.
  RuleMatches lifted = rule("parse PE header/1", std::nullopt, static_scope(Scope::BASIC_BLOCK));
  lifted.meta.is_subscope_rule = true;
  lifted.matches.emplace_back(abs_(0x401010), inner);
  add(doc, std::move(lifted));
  return doc;
}

// One process, pid 1234 named a.exe, with thread 5 and calls 7, 8 and 9. Pid 2000 has a feature
// count but no layout entry, so it prints as process{pid:2000} and its name lookup throws.
Metadata dynamic_meta() {
  DynamicAnalysis a;
  a.format = "cape";
  a.arch = "amd64";
  a.os = "windows";
  a.extractor = "CapeExtractor";
  a.rules = {"/opt/velk/rules"};
  ProcessLayout p{proc_(1234), "a.exe", {}};
  ThreadLayout t{thread_(1234, 5), {}};
  // When rendered, these call strings are split into lines by verbose::call_lines.
  t.matched_calls = {CallLayout{call_(1234, 5, 7), "CreateFileW(lpFileName=x.txt, dwFlags=0x1) -> 0x20"},
                     CallLayout{call_(1234, 5, 8), "GetTickCount() -> 5"},
                     CallLayout{call_(1234, 5, 9), "WriteFile(hFile=0x20, nBytes=3) -> 1"}};
  p.matched_threads = {t};
  a.layout.processes = {p};
  a.feature_counts = DynamicFeatureCounts{2, {ProcessFeatureCount{proc_(1234), 40}, ProcessFeatureCount{proc_(2000), 3}}};
  // Unlike the static timestamp, this one has a nonzero last field.
  return DynamicMetadata(Timestamp{2026, 3, 4, 5, 6, 7, 123456}, "7.4.0", std::vector<std::string>{"-v", "report.json"},
                         Sample{"aa", "bb", "cc", "/reports/report.json"}, std::move(a));
}

// A dynamic document: a call-scope rule matched by two calls of one thread, a process rule
// matched in a process the layout does not name, a thread rule, a rule whose static scope
// is file and dynamic scope process.
ResultDocument dynamic_document() {
  ResultDocument doc;
  doc.meta = dynamic_meta();

  // Call-scope rule matched by calls 9 and 7 of one thread; the verbose report lists that thread
  // once.
  RuleMatches file = rule("write file", "host-interaction/file-system/write", dynamic_scope(Scope::CALL));
  file.meta.mbc = {MBCSpec::from_str("File System::Writes File [C0052]")};
  for (uint64_t id : {9u, 7u})
    file.matches.emplace_back(call_(1234, 5, id),
                              compound("or", {feat(API("WriteFile"), {call_(1234, 5, id)}),
                                              feat(API("CreateFileW"), {call_(1234, 5, id)})}));
  add(doc, std::move(file));

  // An ATT&CK entry with a tactic only.
  RuleMatches timing = rule("check for time delay", "anti-analysis/anti-debugging", dynamic_scope(Scope::PROCESS));
  timing.meta.attack = {AttackSpec::from_str("Execution")};
  std::vector<FrozenAddress> calls = {call_(1234, 5, 9), call_(1234, 5, 8), call_(1234, 5, 7)};
  timing.matches.emplace_back(proc_(1234), feat(API("GetTickCount"), {call_(1234, 5, 8)}));
  // The range statement's locations are set on the stored match after it is added, since stmt
  // leaves them empty.
  timing.matches.emplace_back(proc_(2000), stmt(RangeStatement{std::nullopt, 3, Range::NO_MAX, API("kernel32.Sleep")}, {}));
  timing.matches.back().second.locations = {proc_(2000)};
  add(doc, std::move(timing));

  RuleMatches thread = rule("run in thread", std::nullopt, dynamic_scope(Scope::THREAD));
  // Thread rule whose one feature has three call locations.
  thread.matches.emplace_back(thread_(1234, 5), feat(API("CreateFileW"), calls));
  add(doc, std::move(thread));

  // Static scope file, dynamic scope process. In this dynamic document the rule lists processes;
  // under static metadata it shows as file scope without a match list.
  RuleMatches both = rule("contain an embedded PE file", "executable/subfile/pe", Scopes{Scope::FILE, Scope::PROCESS});
  both.meta.attack = {AttackSpec::from_str("Defense Evasion::Obfuscated Files or Information [T1027]")};
  both.matches.emplace_back(proc_(1234), feat(Characteristic("embedded pe"), {proc_(1234)}));
  add(doc, std::move(both));
  return doc;
}

// Only a library rule matches, so every report ends with "no capabilities found".
ResultDocument empty_document() {
  ResultDocument doc;
  doc.meta = static_meta();
  RuleMatches zlib = rule("linked against ZLIB", "linking/static/zlib", static_scope(Scope::FUNCTION));
  zlib.meta.lib = true;
  zlib.matches.emplace_back(abs_(0x404000), feat(String("inflate"), {abs_(0x404008)}));
  add(doc, std::move(zlib));
  return doc;
}

// ---------------------------------------------------------------------------------------
// Rendering without escape sequences at 80 columns, like a report piped to a file.

std::string default_text(const ResultDocument& doc, terminal::Ansi mode = {}) {
  Console console(mode, 80);
  default_::render_to(doc, console);
  return console.take();
}
std::string verbose_text(const ResultDocument& doc) {
  Console console({}, 80);
  verbose::render_to(doc, console);
  return console.take();
}
std::string vverbose_text(const ResultDocument& doc) {
  Console console({}, 80);
  vverbose::render_to(doc, console);
  return console.take();
}

// Any value of VELK_REGENERATE_GOLDENS, even an empty one, rewrites the file and returns without
// comparing, so a regenerating run always passes. Binary mode keeps the comparison byte for byte
// on every platform.
void check_golden(const std::string& name, const std::string& actual) {
  const fs::path path = fs::path(VELK_TEST_DATA) / "golden" / name;
  if (std::getenv("VELK_REGENERATE_GOLDENS")) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // ASSERT ends the test when the golden file is missing.
  ASSERT_TRUE(in) << "missing golden file " << path << " (run with VELK_REGENERATE_GOLDENS=1)";
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "golden file " << path;
}

// The document is a function, so each test builds a fresh one.
struct GoldenCase {
  std::string name;
  std::function<ResultDocument()> document;
};

class RenderGolden : public testing::TestWithParam<GoldenCase> {};

// Each document checks four golden files: the three text reports and the JSON.
TEST_P(RenderGolden, MatchesGoldenFiles) {
  const ResultDocument doc = GetParam().document();
  const std::string& name = GetParam().name;
  check_golden("render_" + name + "_default.txt", default_text(doc));
  check_golden("render_" + name + "_verbose.txt", verbose_text(doc));
  check_golden("render_" + name + "_vverbose.txt", vverbose_text(doc));
  check_golden("render_" + name + ".json", doc.to_json());
  // The JSON form reads back as the same document, which renders the same.
  const ResultDocument again = ResultDocument::from_json(doc.to_json());
  // The round trip is compared through the very verbose text rather than field by field.
  EXPECT_EQ(vverbose_text(again), vverbose_text(doc));
}

// Test names come from the case names: static, dynamic and empty.
INSTANTIATE_TEST_SUITE_P(Documents, RenderGolden,
                         testing::Values(GoldenCase{"static", static_document}, GoldenCase{"dynamic", dynamic_document},
                                         GoldenCase{"empty", empty_document}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Default report

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The metadata table still appears; the message follows its closing corner, and no capability or
// technique table is printed.
TEST(RenderDefault, NoCapabilitiesShowsMetadataAndMessageOnly) {
  const std::string text = default_text(empty_document());
  EXPECT_TRUE(contains(text, "│ sha256 "));
  EXPECT_TRUE(text.ends_with("┘\nno capabilities found\n")) << text;
  for (std::string_view header : {"ATT&CK", "MAEC", "MBC", "Capability"}) EXPECT_FALSE(contains(text, header));
}

// Tactics are upper-cased and sorted. Within EXECUTION, the technique starting "Command and
// Scripting Interpreter" comes before "Shared Modules".
TEST(RenderDefault, TacticsAndTechniquesAreSorted) {
  const std::string text = default_text(static_document());
  const size_t cmd = text.find("Command and Scripting Interpreter::Windows Command");
  const size_t shared = text.find("Shared Modules [T1129]");
  ASSERT_NE(cmd, std::string::npos);
  ASSERT_NE(shared, std::string::npos);
  EXPECT_LT(cmd, shared);
  EXPECT_LT(text.find("COMMAND AND CONTROL"), text.find("DEFENSE EVASION"));
  EXPECT_LT(text.find("DEFENSE EVASION"), text.find("EXECUTION"));
}

// "create TCP socket" has one match, so it gets no count suffix, unlike "send data on socket" with
// two.
TEST(RenderDefault, SubRulesAreHiddenButTheirTechniquesCount) {
  const std::string text = default_text(static_document());
  EXPECT_FALSE(contains(text, "contain obfuscated stackstrings"));
  EXPECT_TRUE(contains(text, "Obfuscated Files or Information [T1027]"));
  EXPECT_TRUE(contains(text, "Executable Code Obfuscation [B0032]"));
  EXPECT_TRUE(contains(text, "send data on socket (2 matches)"));
  EXPECT_TRUE(contains(text, "create TCP socket "));
  EXPECT_FALSE(contains(text, "create TCP socket ("));
  // Library and MAEC rules stay out of the capability table; MAEC values are shown.
  EXPECT_FALSE(contains(text, "linked against ZLIB"));
  EXPECT_FALSE(contains(text, "reference Foo configuration"));
  EXPECT_TRUE(contains(text, "malware-family"));
  // A rule without namespace comes first.
  EXPECT_LT(text.find("parse PE header"), text.find("create TCP socket"));
}

// Ansi::all(true) turns on colour and hyperlinks. Each link is an OSC 8 sequence: ESC ]8;; then
// the target, then ESC backslash.
TEST(RenderDefault, ColourAndLinksOnlyWhenAsked) {
  const std::string plain = default_text(static_document());
  EXPECT_FALSE(contains(plain, "\x1b"));
  const std::string styled = default_text(static_document(), terminal::Ansi::all(true));
  // The sub-technique T1059.003 becomes the path T1059/003.
  EXPECT_TRUE(contains(styled, "\x1b]8;;https://attack.mitre.org/techniques/T1059/003/\x1b\\"));
  // The MBC link path is the objective and behaviour, lower-cased, with spaces turned into
  // hyphens.
  EXPECT_TRUE(contains(styled, "\x1b]8;;https://github.com/MBCProject/mbc-markdown/blob/main/micro-behaviors/"
                               "communication/socket-communication.md\x1b\\"));
  // The rule link percent-encodes the spaces in the rule name.
  EXPECT_TRUE(contains(styled, "\x1b]8;;https://velk.example/rules/send%20data%20on%20socket/\x1b\\"));
  EXPECT_TRUE(contains(styled, "\x1b]8;;https://www.virustotal.com/gui/file/0123456789abcdef0123456789abcdef\x1b\\"));
  // ESC[36m is the SGR code for cyan text.
  EXPECT_TRUE(contains(styled, "\x1b[36m"));
}

// An MBC id with an X prefix on rules[0] makes render_mbc throw ValueError.
TEST(RenderDefault, UnexpectedMbcPrefixIsAnError) {
  ResultDocument doc = static_document();
  doc.rules[0].second.meta.mbc.push_back(MBCSpec::from_str("Communication::Thing [X0001]"));
  Console console;
  EXPECT_THROW(default_::render_mbc(doc, console), ValueError);
}

// ---------------------------------------------------------------------------------------
// Verbose report

TEST(RenderVerbose, FormatAddress) {
  struct Case {
    FrozenAddress address;
    std::string text;
  };
  // Addresses print as upper-case hex without leading zeros. Relative addresses are prefixed "base
  // address+", file offsets "file+", and the empty FrozenAddress prints "global".
  const std::vector<Case> cases = {
      {abs_(0x2A0), "0x2A0"},
      {freeze::from_velk(RelativeVirtualAddress(0x10)), "base address+0x10"},
      {file_(0xF00), "file+0xF00"},
      {freeze::from_velk(DNTokenAddress(0x6000001)), "token(0x6000001)"},
      {freeze::from_velk(DNTokenOffsetAddress(0x6000001, 0x2C)), "token(0x6000001)+0x2C"},
      {proc_(1234), "process{pid:1234}"},
      {thread_(1234, 5), "process{pid:1234,tid:5}"},
      {call_(1234, 5, 7), "process{pid:1234,tid:5,call:7}"},
      {FrozenAddress(), "global"},
  };
  for (const Case& c : cases) EXPECT_EQ(verbose::format_address(c.address), c.text);
}

TEST(RenderVerbose, CallLines) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
  };
  // Arguments are split at top-level ", " only, so a(b) stays whole. Each argument ends with a
  // comma, an empty list gives a lone "  ," line, and the text after ")" is kept.
  const std::vector<Case> cases = {
      {"CreateFileW(lpFileName=x.txt, dwFlags=0x1) -> 0x20",
       {"CreateFileW(", "  lpFileName=x.txt,", "  dwFlags=0x1,", ") -> 0x20"}},
      {"GetTickCount() -> 5", {"GetTickCount(", "  ,", ") -> 5"}},
      {"f(a(b), c)", {"f(", "  a(b),", "  c,", ")"}},
      {"NoArguments", {"NoArguments(", "  ,", ")"}},
  };
  for (const Case& c : cases) EXPECT_EQ(verbose::call_lines(c.name), c.lines) << c.name;
}

// The process name comes from the dynamic layout and is placed before the pid form.
TEST(RenderVerbose, NamesFromTheLayout) {
  const Metadata meta = dynamic_meta();
  const DynamicLayout& layout = meta.dynamic_analysis()->layout;
  EXPECT_EQ(verbose::render_process(layout, proc_(1234)).plain(), "a.exe{pid:1234}");
  EXPECT_EQ(verbose::render_thread(layout, thread_(1234, 5)).plain(), "a.exe{pid:1234,tid:5}");
  // render_call adds the call's lines from call_lines below the address.
  EXPECT_EQ(verbose::render_call(layout, call_(1234, 5, 8)).plain(),
            "a.exe{pid:1234,tid:5,call:8}\nGetTickCount(\n  ,\n) -> 5");
  // A process without matched calls is not in the layout.
  EXPECT_EQ(verbose::render_process(layout, proc_(2000)).plain(), "process{pid:2000}");
  // get_process_name throws for a pid missing from the layout, and render_call throws for a call
  // id that is not among the matched calls.
  EXPECT_THROW(verbose::get_process_name(layout, proc_(2000)), ValueError);
  EXPECT_THROW(verbose::render_call(layout, call_(1234, 5, 99)), ValueError);
}

TEST(RenderVerbose, NoCapabilities) {
  const std::string text = verbose_text(empty_document());
  // 62 is the sum of the static counts, 12 + 30 + 20.
  EXPECT_TRUE(text.ends_with("total feature count     62\n\nno capabilities found\n\n")) << text;
}

TEST(RenderVerbose, MatchLocations) {
  const std::string stat = verbose_text(static_document());
  // Match addresses are listed one per line, with continuation lines aligned under the first.
  EXPECT_TRUE(contains(stat, "matches    0x401000\n           0x402000\n")) << stat;
  // A call rule lists the thread once; a file-and-process rule lists processes only in a
  // dynamic document.
  const std::string dyn = verbose_text(dynamic_document());
  // The call rule matched at calls 9 and 7 lists their thread once, followed by a blank line.
  EXPECT_TRUE(contains(dyn, "scope      call\nmatches    a.exe{pid:1234,tid:5}\n\n")) << dyn;
  EXPECT_TRUE(contains(dyn, "scope      process\nmatches    a.exe{pid:1234}\n           process{pid:2000}\n")) << dyn;
  // Swapping in static metadata makes the file-and-process rule report its static scope, file,
  // with no match list.
  ResultDocument as_static = dynamic_document();
  as_static.meta = static_meta();
  const std::string file = verbose_text(as_static);
  EXPECT_TRUE(contains(file, "scope      file\n\n")) << file;
}

// ---------------------------------------------------------------------------------------
// Very verbose report

TEST(RenderVverbose, Locations) {
  struct Case {
    std::string name;
    std::vector<FrozenAddress> locations;
    std::string text;
  };
  // Locations are sorted and at most four are shown. For calls, only the lowest-numbered call is
  // rendered, followed by the count of the rest.
  const std::vector<Case> cases = {
      {"none", {}, ""},
      {"one", {abs_(0x10)}, " @ 0x10"},
      {"four sorted", {abs_(0x40), abs_(0x10), abs_(0x30), abs_(0x20)}, " @ 0x10, 0x20, 0x30, 0x40"},
      {"six", {abs_(0x60), abs_(0x50), abs_(0x40), abs_(0x10), abs_(0x30), abs_(0x20)},
       " @ 0x10, 0x20, 0x30, 0x40, and 2 more..."},
      {"one call", {call_(1234, 5, 8)}, " @ a.exe{pid:1234,tid:5,call:8}\n    GetTickCount(\n      ,\n    ) -> 5"},
      {"calls", {call_(1234, 5, 9), call_(1234, 5, 8)},
       " @ a.exe{pid:1234,tid:5,call:8}\n    GetTickCount(\n      ,\n    ) -> 5\n    and 1 more..."},
  };
  // The layout supplies the process name and the call text for call locations.
  const Metadata meta = dynamic_meta();
  const DynamicLayout& layout = meta.dynamic_analysis()->layout;
  for (const Case& c : cases) {
    // A fresh Console for each case, so str() holds only that case's output.
    Console console;
    vverbose::render_locations(console, layout, c.locations, 1);
    EXPECT_EQ(console.str(), c.text) << c.name;
  }
}

TEST(RenderVverbose, NotAndOptional) {
  const std::string text = vverbose_text(static_document());
  // The absent feature under a "not", without locations; the optional with a matching child
  // only; the one without is left out; only the successful branch of an "or".
  EXPECT_TRUE(contains(text, "    not: = not the wide API\n      api: ws2_32.WSASocketW\n")) << text;
  EXPECT_TRUE(contains(text, "    optional:\n      number: 0x1 = SOCK_STREAM @ 0x401016\n"));
  EXPECT_FALSE(contains(text, "SOCK_DGRAM"));
  EXPECT_FALSE(contains(text, "mnemonic: push"));
  // The six locations of ws2_32.send appear sorted, with four shown.
  EXPECT_TRUE(contains(text, "api: ws2_32.send @ 0x401030, 0x401035, 0x401040, 0x401050, and 2 more...\n"));
}

TEST(RenderVverbose, HeadingsAndRanges) {
  const std::string text = vverbose_text(static_document());
  EXPECT_TRUE(contains(text, "linked against ZLIB (3 matches, only showing first match of library rule)\n"));
  // The library rule's only shown match is the lowest function, 0x404000, not the first one added,
  // 0x405000.
  EXPECT_TRUE(contains(text, "function @ 0x404000\n"));
  EXPECT_FALSE(contains(text, "function @ 0x405000"));
  // The containing function comes from the layout in static_meta, which lists block 0x401010 under
  // function 0x401000.
  EXPECT_TRUE(contains(text, "basic block @ 0x401010 in function 0x401000\n"));
  EXPECT_TRUE(contains(text, "count(mnemonic(xor)): 2 or more @ 0x401002, 0x401005\n"));
  EXPECT_TRUE(contains(text, "count(string(\"a\\tb\" = tabbed)): between 2 and 5 = few @ file+0x40, file+0x50\n"));
  EXPECT_TRUE(contains(text, "count(characteristic(calls from)): 0\n"));
  // Captures are listed with their locations sorted, "FOO22" before "foo1".
  EXPECT_TRUE(contains(text, "  regex: /foo\\d+/i\n    - \"FOO22\" @ file+0x200, file+0x300\n    - \"foo1\" @ file+0x100\n"))
      << text;
  EXPECT_FALSE(contains(text, "parse PE header/1"));
}

TEST(RenderVverbose, CallRulesLeaveOutFeatureLocations) {
  const std::string text = vverbose_text(dynamic_document());
  // A call-scope rule heads each match with the call's own text, and its feature lines carry no @
  // list.
  EXPECT_TRUE(contains(text, "call @ a.exe{pid:1234,tid:5,call:7}\n  CreateFileW(\n    lpFileName=x.txt,\n")) << text;
  EXPECT_TRUE(contains(text, "    api: CreateFileW\n"));
}

// Giving the file-scope rule a second match makes render_rules throw RuntimeError.
TEST(RenderVverbose, InternalErrors) {
  ResultDocument doc = static_document();
  for (auto& [name, r] : doc.rules)
    if (name == "reference Foo configuration") r.matches.push_back(r.matches.front());
  Console console;
  EXPECT_THROW(vverbose::render_rules(console, doc), RuntimeError);

  const ResultDocument empty = empty_document();
  // A context with an empty layout; render_feature throws RuntimeError for a BasicBlock feature.
  const vverbose::Context ctx{empty, empty.rules.front().second, DynamicLayout{}};
  EXPECT_THROW(vverbose::render_feature(console, ctx, feat(BasicBlock()), BasicBlock(), 0), RuntimeError);
}

TEST(RenderVverbose, HangingIndent) {
  // The first line is left alone. With an indent of 2, later non-blank lines get four spaces,
  // while the empty line and the whitespace-only line stay unchanged.
  EXPECT_EQ(vverbose::hanging_indent(Text("a\nb\n\n  \nc"), 2).plain(), "a\n    b\n\n  \n    c");
}

}  // namespace
}  // namespace velk::render
