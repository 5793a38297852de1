// The result document: the exact JSON text (member order, omitted members, escapes), every
// validation error of the reader, alternative member names, the unbounded range maximum,
// building match trees from engine results (rule and namespace references, subscopes,
// captures) and the round trip document -> JSON -> document -> engine results -> document.
// Also the metadata and layout of a run, collected from in-memory extractors.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "velk/engine.h"
#include "velk/features/extractors/testing.h"
#include "velk/loader.h"
#include "velk/render/json.h"
#include "velk/render/result_document.h"
#include "velk/rules/rule_metadata.h"
#include "velk/rules/rules.h"
#include "velk/rules/ruleset.h"

namespace velk::render {
namespace {

using ojson = nlohmann::ordered_json;
using rules::Rule;
using rules::Scope;

// Wraps an absolute virtual address in the frozen form the document stores; abs_(0x401000) is
// written as {"type":"absolute","value":4198400}.
FrozenAddress abs_(uint64_t va) { return freeze::from_velk(AbsoluteVirtualAddress(va)); }

// Builds a successful feature match node with the given locations and captures. Its children stay
// empty, yet the JSON still writes "children":[] for it.
Match feature_match(Feature f, std::vector<FrozenAddress> locations, Match::Captures captures = {}) {
  Match m;
  m.success = true;
  m.node = FeatureNode{f};
  m.locations = std::move(locations);
  m.captures = std::move(captures);
  return m;
}

// Builds a statement match node. success defaults to true, and locations stay empty unless set
// afterwards, as small_document does for the range child.
Match statement_match(StatementRecord s, std::vector<Match> children, bool success = true) {
  Match m;
  m.success = success;
  m.node = StatementNode{std::move(s)};
  m.children = std::move(children);
  return m;
}

// Static metadata with every static member filled in: base 0x400000, one function at 0x401000 with
// one block at 0x401010, a file count of 3, one function count of 7 and one library function. The
// expected text in WritesMembersInOrderAndLeavesOutAbsentOnes depends on each of these values.
Metadata static_meta() {
  StaticAnalysis a;
  a.format = "pe";
  a.arch = "i386";
  a.os = "windows";
  a.extractor = "X";
  a.rules = {"/r"};
  a.base_address = abs_(0x400000);
  a.layout.functions = {FunctionLayout{abs_(0x401000), {BasicBlockLayout{abs_(0x401010)}}}};
  a.feature_counts = StaticFeatureCounts{3, {FunctionFeatureCount{abs_(0x401000), 7}}};
  a.library_functions = {LibraryFunction{abs_(0x402000), "memcpy"}};
  // The timestamp has 6 microseconds, which the writer shows as the six-digit fraction ".000006".
  return StaticMetadata(Timestamp{2024, 1, 2, 3, 4, 5, 6}, "7.4.0", std::vector<std::string>{"-j", "x.exe"},
                        Sample{"m", "s1", "s2", "/tmp/x.exe"}, std::move(a));
}

// One rule "r1" with one match at 0x401000. Its root is an "and" of an API feature, an unbounded
// range over a mnemonic, and a substring with a description and one capture. The read cases mutate
// this document's JSON, so the paths rules.r1.matches[0][1] and its children[0], [1] and [2] refer
// to these three nodes.
ResultDocument small_document() {
  ResultDocument doc;
  doc.meta = static_meta();
  RuleMatches r;
  r.meta.name = "r1";
  r.meta.authors = {"a"};
  r.meta.scopes.static_ = Scope::FUNCTION;
  r.meta.attack = {AttackSpec::from_str("Collection::Screen Capture [T1113]")};
  r.source = "a\n";
  // The range uses Range::NO_MAX, which the writer emits as the decimal 9223372036854775808.
  Match root = statement_match(
      CompoundStatement{"and", std::nullopt},
      {feature_match(API("CreateFileA"), {abs_(0x401010)}),
       statement_match(RangeStatement{std::nullopt, 2, Range::NO_MAX, Mnemonic("xor")}, {}),
       feature_match(Substring("tmp", "why"), {abs_(0x401020)}, {{"C:\\tmp", {abs_(0x401020)}}})});
  // statement_match takes no locations, so the range child's two locations are set here, and they
  // are written in this order.
  root.children[1].locations = {abs_(0x401002), abs_(0x401005)};
  // The rule name is both the key in doc.rules and meta.name; the "rule entry" read cases rely on
  // the key "r1".
  r.matches.emplace_back(abs_(0x401000), std::move(root));
  doc.rules.emplace_back("r1", std::move(r));
  return doc;
}

// ---------------------------------------------------------------------------------------
// Writing

TEST(ResultDocumentJson, WritesMembersInOrderAndLeavesOutAbsentOnes) {
  // Members come in a fixed order. The rule meta has no "namespace" member because none was set,
  // and the "and" statement carries only its type because its description is nullopt. Addresses
  // are written in decimal: 0x400000 is 4194304, 0x401000 is 4198400, 0x401010 is 4198416 and
  // 0x402000 is 4202496.
  const std::string expected =
      R"({"meta":{"timestamp":"2024-01-02T03:04:05.000006","version":"7.4.0","argv":["-j","x.exe"],)"
      R"("sample":{"md5":"m","sha1":"s1","sha256":"s2","path":"/tmp/x.exe"},"flavor":"static",)"
      R"("analysis":{"format":"pe","arch":"i386","os":"windows","extractor":"X","rules":["/r"],)"
      R"("base_address":{"type":"absolute","value":4194304},)"
      R"("layout":{"functions":[{"address":{"type":"absolute","value":4198400},)"
      R"("matched_basic_blocks":[{"address":{"type":"absolute","value":4198416}}]}]},)"
      R"("feature_counts":{"file":3,"functions":[{"address":{"type":"absolute","value":4198400},"count":7}]},)"
      R"("library_functions":[{"address":{"type":"absolute","value":4202496},"name":"memcpy"}]}},)"
      R"("rules":{"r1":{"meta":{"name":"r1","authors":["a"],"scopes":{"static":"function"},)"
      R"("attack":[{"parts":["Collection","Screen Capture"],"tactic":"Collection","technique":"Screen Capture",)"
      R"("subtechnique":"","id":"T1113"}],"mbc":[],"references":[],"examples":[],"description":"",)"
      R"("lib":false,"is_subscope_rule":false,"maec":{}},"source":"a\n",)"
      R"("matches":[[{"type":"absolute","value":4198400},{"success":true,)"
      R"("node":{"type":"statement","statement":{"type":"and"}},"children":[)"
      R"({"success":true,"node":{"type":"feature","feature":{"type":"api","api":"CreateFileA"}},"children":[],)"
      R"("locations":[{"type":"absolute","value":4198416}],"captures":{}},)"
      R"({"success":true,"node":{"type":"statement","statement":{"type":"range","min":2,)"
      R"("max":9223372036854775808,"child":{"type":"mnemonic","mnemonic":"xor"}}},"children":[],)"
      R"("locations":[{"type":"absolute","value":4198402},{"type":"absolute","value":4198405}],"captures":{}},)"
      R"({"success":true,"node":{"type":"feature","feature":{"type":"substring","substring":"tmp",)"
      R"("description":"why"}},"children":[],"locations":[{"type":"absolute","value":4198432}],)"
      R"("captures":{"C:\\tmp":[{"type":"absolute","value":4198432}]}}],"locations":[],"captures":{}}]]}}})";
  // The whole text is compared, so any change of member order, spacing or escaping fails here.
  EXPECT_EQ(small_document().to_json(), expected);
}

TEST(ResultDocumentJson, WritesDynamicMetadataAndOptionalMembers) {
  // A dynamic analysis has processes instead of functions and no base address or library
  // functions, and neither of those members appears in the text below.
  DynamicAnalysis a;
  a.format = "cape";
  a.arch = "amd64";
  a.os = "windows";
  a.extractor = "CapeExtractor";
  // A process address is written with its second argument first: ProcessAddress(1234, 4) gives
  // [4,1234]. The thread appends 5 and the call appends 7.
  Address process = ProcessAddress(1234, 4);
  Address thread = ThreadAddress(process, 5);
  a.layout.processes = {ProcessLayout{freeze::from_velk(process), "a.exe",
                                      {ThreadLayout{freeze::from_velk(thread),
                                                    {CallLayout{freeze::from_velk(DynamicCallAddress(thread, 7)),
                                                                "CreateFileW(x) -> 1"}}}}}};
  a.feature_counts = DynamicFeatureCounts{2, {ProcessFeatureCount{freeze::from_velk(process), 9}}};
  // argv is nullopt, so the "argv" member is left out. A zero fraction leaves the timestamp
  // without a fractional part, and an empty rules list is still written as [].
  Metadata meta = DynamicMetadata(Timestamp{2024, 12, 31, 23, 59, 58, 0}, "7.4.0", std::nullopt,
                                  Sample{"", "", "", "/r.json"}, std::move(a));
  EXPECT_EQ(to_json(meta),
            R"({"timestamp":"2024-12-31T23:59:58","version":"7.4.0",)"
            R"("sample":{"md5":"","sha1":"","sha256":"","path":"/r.json"},"flavor":"dynamic",)"
            R"("analysis":{"format":"cape","arch":"amd64","os":"windows","extractor":"CapeExtractor","rules":[],)"
            R"("layout":{"processes":[{"address":{"type":"process","value":[4,1234]},"name":"a.exe",)"
            R"("matched_threads":[{"address":{"type":"thread","value":[4,1234,5]},)"
            R"("matched_calls":[{"address":{"type":"call","value":[4,1234,5,7]},"name":"CreateFileW(x) -> 1"}]}]}]},)"
            R"("feature_counts":{"file":2,"processes":[{"address":{"type":"process","value":[4,1234]},"count":9}]}}})");

  // Only the namespace and the MAEC members that are set are written, and "scopes" holds only the
  // dynamic entry because no static scope was given.
  RuleMetadata rm;
  rm.name = "n";
  rm.namespace_ = "a/b";
  rm.scopes.dynamic = Scope::CALL;
  rm.lib = true;
  rm.maec.malware_family = "fam";
  rm.maec.analysis_conclusion_ov = "x";
  rm.mbc = {MBCSpec::from_str("Anti-Behavioral Analysis::Debugger Detection::Timing [B0001.032]")};
  EXPECT_EQ(to_json(rm),
            R"({"name":"n","namespace":"a/b","authors":[],"scopes":{"dynamic":"call"},"attack":[],)"
            R"("mbc":[{"parts":["Anti-Behavioral Analysis","Debugger Detection","Timing"],)"
            R"("objective":"Anti-Behavioral Analysis","behavior":"Debugger Detection","method":"Timing",)"
            R"("id":"B0001.032"}],"references":[],"examples":[],"description":"","lib":true,)"
            R"("is_subscope_rule":false,"maec":{"analysis_conclusion_ov":"x","malware_family":"fam"}})");

  // A subscope statement writes its scope by its text name ("basic block"). The failed "some"
  // child writes success false together with its count.
  Match m = statement_match(SubscopeStatement{"d", Scope::BASIC_BLOCK},
                            {statement_match(SomeStatement{std::nullopt, 2}, {}, false)});
  // NO_ADDRESS freezes to an address of type "no address" with no value member. A property feature
  // writes "access" before "property".
  m.children.push_back(feature_match(Property("Name", "read"), {freeze::from_velk(NO_ADDRESS)}));
  EXPECT_EQ(to_json(m),
            R"({"success":true,"node":{"type":"statement","statement":{"type":"subscope","description":"d",)"
            R"("scope":"basic block"}},"children":[{"success":false,"node":{"type":"statement",)"
            R"("statement":{"type":"some","count":2}},"children":[],"locations":[],"captures":{}},)"
            R"({"success":true,"node":{"type":"feature","feature":{"type":"property","access":"read",)"
            R"("property":"Name"}},"children":[],"locations":[{"type":"no address"}],"captures":{}}],)"
            R"("locations":[],"captures":{}})");
}

TEST(ResultDocumentJson, StringsAreUtf8WithEscapesAndInvalidBytesReplaced) {
  // Each case pairs an input byte string with the exact quoted JSON the writer must append for it.
  struct Case {
    std::string name, input, expected;
  };
  const std::vector<Case> cases = {
      {"ascii", "abc", R"("abc")"},
      {"escapes", "q\"b\\n\n\r\t\b\f", R"("q\"b\\n\n\r\t\b\f")"},
      {"control", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
      {"non-ascii as is", "Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "\"Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"lone continuation", "a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"truncated sequence", "a\xE2\x82", "\"a\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"overlong", "\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"surrogate", "\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"beyond unicode", "\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    // append_json_string appends to out, and out starts empty for each case, so it ends up holding
    // only the quoted string.
    append_json_string(out, c.input);
    EXPECT_EQ(out, c.expected) << c.name;
    // Always valid JSON.
    EXPECT_NO_THROW(ojson::parse(out)) << c.name;
  }
}

TEST(ResultDocumentJson, FeatureTextWithInvalidUtf8StillGivesAReadableDocument) {
  ResultDocument doc = small_document();
  // Puts a String feature that ends in an invalid byte into the first child. The writer replaces
  // the byte, so reading the text back gives that replacement in the feature's text instead of an
  // error.
  doc.rules[0].second.matches[0].second.children[0].node = FeatureNode{String(std::string("ab\xFF", 3))};
  std::string text = doc.to_json();
  ResultDocument back = ResultDocument::from_json(text);
  // The first child must still read back as a feature node; std::get throws if it became anything
  // else.
  const auto& node = std::get<FeatureNode>(back.rules[0].second.matches[0].second.children[0].node);
  EXPECT_EQ(node.feature.text(), "ab\xEF\xBF\xBD");
}

// ---------------------------------------------------------------------------------------
// Reading

TEST(ResultDocumentRead, ReadsWhatItWrites) {
  // The document read back equals the one written, so every member of small_document survives the
  // JSON.
  ResultDocument doc = small_document();
  EXPECT_EQ(ResultDocument::from_json(doc.to_json()), doc);
}

// A mutation of the small document's JSON and the error it must give ("" for none).
struct ReadCase {
  // Names the case in failure messages.
  std::string name;
  // Edits the parsed JSON of the small document in place.
  std::function<void(ojson&)> mutate;
  // A substring that the thrown message must contain; empty means the text must read without
  // error.
  std::string error;
};

// Paths into the small document's JSON. operator[] creates a member if it is absent, so these
// always return a reference.
ojson& rule_json(ojson& d) { return d["rules"]["r1"]; }
// The match is the second element of the first [address, match] pair.
ojson& root_match(ojson& d) { return rule_json(d)["matches"][0][1]; }

// Each case changes one thing in a copy of the JSON. Errors name the path of the offending value,
// with dotted member names and [n] for list items; a name that is not a plain word is quoted in
// brackets, as in rules["create file"].
std::vector<ReadCase> read_cases() {
  return {
      {"valid", [](ojson&) {}, ""},
      {"unknown top-level key", [](ojson& d) { d["extra"] = 1; }, "invalid result document: unknown key \"extra\""},
      {"missing rules", [](ojson& d) { d.erase("rules"); }, "invalid result document: missing required key \"rules\""},
      {"document not an object", [](ojson& d) { d = ojson::array(); }, "invalid result document: expected an object, got a list"},
      {"unknown key in sample", [](ojson& d) { d["meta"]["sample"]["size"] = 1; },
       "meta.sample: unknown key \"size\""},
      {"missing version", [](ojson& d) { d["meta"].erase("version"); }, "meta: missing required key \"version\""},
      {"version not text", [](ojson& d) { d["meta"]["version"] = 7; }, "meta.version: expected a string, got an integer"},
      {"argv missing", [](ojson& d) { d["meta"].erase("argv"); }, ""},
      {"argv null", [](ojson& d) { d["meta"]["argv"] = nullptr; }, ""},
      {"argv item not text", [](ojson& d) { d["meta"]["argv"][1] = false; },
       "meta.argv[1]: expected a string, got a boolean"},
      {"timestamp with zone", [](ojson& d) { d["meta"]["timestamp"] = "2024-01-02T03:04:05+01:00"; },
       "meta.timestamp: \"2024-01-02T03:04:05+01:00\" is not a date and time"},
      {"timestamp not a date", [](ojson& d) { d["meta"]["timestamp"] = "2023-02-29T00:00:00"; },
       "meta.timestamp: \"2023-02-29T00:00:00\" is not a date and time"},
      {"unknown flavor", [](ojson& d) { d["meta"]["flavor"] = "hybrid"; },
       "meta.flavor: expected \"static\" or \"dynamic\", got \"hybrid\""},
      {"flavor does not fit analysis", [](ojson& d) { d["meta"]["flavor"] = "dynamic"; },
       "meta.flavor: flavor \"dynamic\" does not fit the static analysis"},
      {"static analysis without base address",
       [](ojson& d) { d["meta"]["analysis"].erase("base_address"); },
       "meta.analysis: missing required key \"base_address\""},
      {"dynamic analysis with a static layout",
       [](ojson& d) {
         // Removes both static-only members and switches the flavor, so the first thing the reader
         // rejects is the "functions" list in a layout that is now read as dynamic.
         auto& a = d["meta"]["analysis"];
         a.erase("base_address");
         a.erase("library_functions");
         d["meta"]["flavor"] = "dynamic";
       },
       "meta.analysis.layout: unknown key \"functions\""},
      {"negative count", [](ojson& d) { d["meta"]["analysis"]["feature_counts"]["file"] = -1; },
       "meta.analysis.feature_counts.file: expected a non-negative integer, got -1"},
      {"fractional count", [](ojson& d) { d["meta"]["analysis"]["feature_counts"]["functions"][0]["count"] = 1.5; },
       "meta.analysis.feature_counts.functions[0].count: expected an integer, got a number"},
      {"bad address type", [](ojson& d) { d["meta"]["analysis"]["base_address"]["type"] = "virtual"; },
       "meta.analysis.base_address: invalid frozen address: unknown type \"virtual\""},
      {"address of the wrong shape",
       [](ojson& d) { d["meta"]["analysis"]["layout"]["functions"][0]["address"] = {{"type", "process"}, {"value", 5}}; },
       "meta.analysis.layout.functions[0].address: invalid frozen address"},
      {"unknown key in a block layout",
       [](ojson& d) { d["meta"]["analysis"]["layout"]["functions"][0]["matched_basic_blocks"][0]["name"] = "x"; },
       "meta.analysis.layout.functions[0].matched_basic_blocks[0]: unknown key \"name\""},
      {"library function without name", [](ojson& d) { d["meta"]["analysis"]["library_functions"][0].erase("name"); },
       "meta.analysis.library_functions[0]: missing required key \"name\""},
      {"rules not an object", [](ojson& d) { d["rules"] = ojson::array(); }, "rules: expected an object, got a list"},
      {"rule entry unknown key", [](ojson& d) { rule_json(d)["path"] = "x"; }, "rules.r1: unknown key \"path\""},
      {"rule name with blanks in the path",
       [](ojson& d) {
         // r is a copy, taken before d["rules"] is replaced by an object that holds only the
         // renamed entry without its source.
         ojson r = rule_json(d);
         r.erase("source");
         d["rules"] = {{"create file", r}};
       },
       "rules[\"create file\"]: missing required key \"source\""},
      {"rule meta without authors", [](ojson& d) { rule_json(d)["meta"].erase("authors"); },
       "rules.r1.meta: missing required key \"authors\""},
      {"rule meta without maec", [](ojson& d) { rule_json(d)["meta"].erase("maec"); },
       "rules.r1.meta: missing required key \"maec\""},
      {"rule meta without optional members",
       [](ojson& d) {
         // lib and is_subscope_rule may be absent, and scopes may be empty, without any error.
         auto& m = rule_json(d)["meta"];
         m.erase("lib");
         m.erase("is_subscope_rule");
         m["scopes"] = ojson::object();
       },
       ""},
      {"rule meta unknown key", [](ojson& d) { rule_json(d)["meta"]["velk/path"] = "/x"; },
       "rules.r1.meta: unknown key \"velk/path\""},
      {"both names of a member", [](ojson& d) { rule_json(d)["meta"]["att&ck"] = ojson::array(); },
       "rules.r1.meta: both \"attack\" and \"att&ck\" given"},
      {"lib not a boolean", [](ojson& d) { rule_json(d)["meta"]["lib"] = "yes"; },
       "rules.r1.meta.lib: expected a boolean, got a string"},
      {"unknown scope", [](ojson& d) { rule_json(d)["meta"]["scopes"]["static"] = "module"; },
       "rules.r1.meta.scopes.static: \"module\" is not a scope"},
      {"unknown scope flavor", [](ojson& d) { rule_json(d)["meta"]["scopes"]["hybrid"] = "file"; },
       "rules.r1.meta.scopes: unknown key \"hybrid\""},
      {"attack entry without id", [](ojson& d) { rule_json(d)["meta"]["attack"][0].erase("id"); },
       "rules.r1.meta.attack[0]: missing required key \"id\""},
      {"maec unknown key", [](ojson& d) { rule_json(d)["meta"]["maec"]["family"] = "x"; },
       "rules.r1.meta.maec: unknown key \"family\""},
      {"match pair of three", [](ojson& d) { rule_json(d)["matches"][0].push_back(1); },
       "rules.r1.matches[0]: expected a list of an address and a match, got a list"},
      {"match not an object", [](ojson& d) { rule_json(d)["matches"][0][1] = 5; },
       "rules.r1.matches[0][1]: expected an object, got an integer"},
      {"success not a boolean", [](ojson& d) { root_match(d)["success"] = 1; },
       "rules.r1.matches[0][1].success: expected a boolean, got an integer"},
      {"match unknown key", [](ojson& d) { root_match(d)["rule"] = "x"; },
       "rules.r1.matches[0][1]: unknown key \"rule\""},
      {"match without captures", [](ojson& d) { root_match(d).erase("captures"); },
       "rules.r1.matches[0][1]: missing required key \"captures\""},
      {"captures not an object", [](ojson& d) { root_match(d)["captures"] = ojson::array(); },
       "rules.r1.matches[0][1].captures: expected an object, got a list"},
      {"capture locations not addresses", [](ojson& d) { root_match(d)["children"][2]["captures"]["C:\\tmp"] = {1}; },
       "rules.r1.matches[0][1].children[2].captures[\"C:\\\\tmp\"][0]: invalid frozen address"},
      {"unknown node type", [](ojson& d) { root_match(d)["node"]["type"] = "rule"; },
       "rules.r1.matches[0][1].node.type: expected \"statement\" or \"feature\", got \"rule\""},
      {"node without type or member", [](ojson& d) { root_match(d)["node"] = ojson::object(); },
       "rules.r1.matches[0][1].node: expected a statement node or a feature node"},
      {"node type defaults from its member",
       [](ojson& d) { root_match(d)["children"][0]["node"].erase("type"); root_match(d)["node"].erase("type"); }, ""},
      {"statement node with a feature", [](ojson& d) { root_match(d)["node"]["feature"] = ojson::object(); },
       "rules.r1.matches[0][1].node: unknown key \"feature\""},
      {"compound statement without type", [](ojson& d) { root_match(d)["node"]["statement"].erase("type"); },
       "rules.r1.matches[0][1].node.statement: missing required key \"type\""},
      {"compound statement with a count", [](ojson& d) { root_match(d)["node"]["statement"]["count"] = 1; },
       "rules.r1.matches[0][1].node.statement: unknown key \"count\""},
      {"compound statement of any type", [](ojson& d) { root_match(d)["node"]["statement"]["type"] = "xor"; }, ""},
      {"some without count", [](ojson& d) { root_match(d)["node"]["statement"]["type"] = "some"; },
       "rules.r1.matches[0][1].node.statement: missing required key \"count\""},
      {"some told by its count", [](ojson& d) { root_match(d)["node"]["statement"] = {{"count", 2}}; }, ""},
      {"range with negative min", [](ojson& d) { root_match(d)["children"][1]["node"]["statement"]["min"] = -2; },
       "rules.r1.matches[0][1].children[1].node.statement.min: expected a non-negative integer, got -2"},
      {"range max beyond 64 bits",
       [](ojson& d) { root_match(d)["children"][1]["node"]["statement"]["max"] = ojson::parse("18446744073709551616"); },
       "rules.r1.matches[0][1].children[1].node.statement.max: expected an integer, got a number"},
      {"range without child", [](ojson& d) { root_match(d)["children"][1]["node"]["statement"].erase("child"); },
       "rules.r1.matches[0][1].children[1].node.statement: missing required key \"child\""},
      {"subscope of an unknown scope",
       [](ojson& d) { root_match(d)["node"]["statement"] = {{"type", "subscope"}, {"scope", "module"}}; },
       "rules.r1.matches[0][1].node.statement.scope: \"module\" is not a scope"},
      {"feature of the wrong value type",
       [](ojson& d) { root_match(d)["children"][0]["node"]["feature"] = {{"type", "number"}, {"number", "16"}}; },
       "rules.r1.matches[0][1].children[0].node.feature: invalid feature"},
      {"feature regex that does not compile",
       [](ojson& d) { root_match(d)["children"][0]["node"]["feature"] = {{"type", "regex"}, {"regex", "/(/"}}; },
       "rules.r1.matches[0][1].children[0].node.feature: invalid regular expression"},
      {"child match with a missing member", [](ojson& d) { root_match(d)["children"][0].erase("locations"); },
       "rules.r1.matches[0][1].children[0]: missing required key \"locations\""},
  };
}

// base is parsed once, and every case starts from a fresh copy of it. Cases with an empty error
// must read without throwing. The others must throw a message that contains the expected text and
// begins with "invalid result document: ", however deep the path. Only ResultDocumentError is
// caught, so any other exception fails the whole test.
TEST(ResultDocumentRead, ValidationErrors) {
  const ojson base = ojson::parse(small_document().to_json());
  for (const auto& c : read_cases()) {
    ojson j = base;
    c.mutate(j);
    std::string error;
    try {
      // Only the throw matters; the document read is discarded.
      ResultDocument::from_json(j.dump());
    } catch (const ResultDocumentError& e) {
      error = e.what();
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.name;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
      EXPECT_EQ(error.rfind("invalid result document: ", 0), 0u) << c.name << ": " << error;
    }
  }
}

// Empty text, a cut-off object, trailing text after a complete value and a lone invalid byte all
// fail at parsing, before any member is checked, with the "not JSON" message. ADD_FAILURE reports
// any input that reads.
TEST(ResultDocumentRead, TextThatIsNotJson) {
  for (std::string_view text : {"", "{\"meta\":", "{\"meta\": {}} trailing", "\xFF"}) {
    try {
      ResultDocument::from_json(text);
      ADD_FAILURE() << "read: " << text;
    } catch (const ResultDocumentError& e) {
      EXPECT_NE(std::string(e.what()).find("invalid result document: not JSON"), std::string::npos) << e.what();
    }
  }
}

// Builds a chain of MAX_MATCH_DEPTH + 5 nested matches, each the only child of the next, and reads
// it with match_from_json. The expected message names 1024 levels.
TEST(ResultDocumentRead, DeepTreesAreRefused) {
  ojson match = ojson::parse(R"({"success":true,"node":{"type":"statement","statement":{"type":"and"}},)"
                             R"("children":[],"locations":[],"captures":{}})");
  ojson nested = match;
  for (size_t i = 0; i < MAX_MATCH_DEPTH + 5; ++i) {
    // Each step wraps the chain built so far as the single child of a fresh copy of the leaf
    // match.
    ojson outer = match;
    outer["children"].push_back(std::move(nested));
    nested = std::move(outer);
  }
  try {
    match_from_json(nested);
    ADD_FAILURE() << "read";
  } catch (const ResultDocumentError& e) {
    EXPECT_NE(std::string(e.what()).find("nested deeper than 1024 levels"), std::string::npos) << e.what();
  }
}

// meta uses the first names and alt the alternative ones: "att&ck" for attack, "velk/subscope" for
// is_subscope_rule, and hyphens in place of underscores in the MAEC keys. Both must read to equal
// records.
TEST(ResultDocumentRead, AcceptsAlternativeNames) {
  // Starts from the JSON of a default RuleMetadata, so every required member is present.
  ojson meta = ojson::parse(to_json(RuleMetadata{}));
  ojson alt = meta;
  meta["attack"] = ojson::parse(R"([{"parts":["E"],"tactic":"E","technique":"","subtechnique":"","id":"T1"}])");
  meta["is_subscope_rule"] = true;
  meta["maec"] = ojson::parse(R"({"analysis_conclusion":"a","analysis_conclusion_ov":"b","malware_family":"c",)"
                              R"("malware_category":"d","malware_category_ov":"e"})");
  alt.erase("attack");
  alt.erase("is_subscope_rule");
  alt["att&ck"] = meta["attack"];
  alt["velk/subscope"] = true;
  alt["maec"] = ojson::parse(R"({"analysis-conclusion":"a","analysis-conclusion-ov":"b","malware-family":"c",)"
                             R"("malware-category":"d","malware-category-ov":"e"})");
  RuleMetadata a = rule_metadata_from_json(meta);
  RuleMetadata b = rule_metadata_from_json(alt);
  EXPECT_EQ(a, b);
  EXPECT_EQ(b.maec.malware_category_ov, "e");
  EXPECT_TRUE(b.is_subscope_rule);
  // Written under the first name only.
  EXPECT_EQ(to_json(b), to_json(a));
  // Neither alternative spelling appears anywhere in the written text.
  EXPECT_EQ(to_json(b).find("att&ck"), std::string::npos);
  EXPECT_EQ(to_json(b).find("analysis-conclusion"), std::string::npos);
}

// The three maxima are the unbounded value 2^63, the largest uint64 and 0. Each is written as
// plain decimal digits and read back exactly, so the unbounded marker is not confused with the
// largest value.
TEST(ResultDocumentRead, RangeMaximumOfTwoToTheSixtyThird) {
  for (uint64_t max : {Range::NO_MAX, uint64_t{18446744073709551615u}, uint64_t{0}}) {
    // The range's child is a Number feature; the minimum is 0 in every case.
    Match m = statement_match(RangeStatement{std::nullopt, 0, max, Number(16)}, {});
    std::string text = to_json(m);
    EXPECT_NE(text.find("\"max\":" + std::to_string(max)), std::string::npos) << text;
    Match back = match_from_json(ojson::parse(text));
    EXPECT_EQ(std::get<RangeStatement>(std::get<StatementNode>(back.node).statement).max, max);
  }
  // Kept when converted to the engine and back.
  Match m = statement_match(RangeStatement{"d", 2, Range::NO_MAX, String("x")}, {});
  std::vector<Node> statements;
  // to_velk appends the engine nodes it creates to statements. The checks below take the range
  // from the result and from the last node in statements.
  Result r = m.to_velk(statements);
  const auto& range = static_cast<const Range&>(*r.get_statement());
  // The engine's range keeps 2^63 as its max and prints it as "infinity".
  EXPECT_EQ(range.max(), uint64_t{9223372036854775808u});
  EXPECT_NE(range.str().find("min=2, max=infinity"), std::string::npos) << range.str();
  // Both the stored node and the result's node convert back to the same statement node,
  // description included.
  EXPECT_EQ(node_from_velk(statements.back()), m.node);
  EXPECT_EQ(node_from_velk(r), m.node);
}

// The same document text is stored plain and gzip-compressed. from_file reads both to the same
// document, and a missing file raises IOError rather than ResultDocumentError.
TEST(ResultDocumentRead, FromFilePlainAndGzip) {
  const std::string text = small_document().to_json();
  const auto dir = std::filesystem::temp_directory_path() / "velk_test_result_document";
  std::filesystem::create_directories(dir);
  const auto plain = dir / "doc.json";
  const auto gz = dir / "doc.json.gz";
  // Binary mode writes the text byte for byte; the temporary stream is flushed and closed at the
  // end of the statement, before from_file reads the file.
  std::ofstream(plain, std::ios::binary) << text;
  // "wb" opens the file for writing compressed data.
  gzFile f = gzopen(gz.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // gzwrite takes its length as unsigned, hence the cast.
  gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
  gzclose(f);
  EXPECT_EQ(ResultDocument::from_file(plain), small_document());
  EXPECT_EQ(ResultDocument::from_file(gz), small_document());
  EXPECT_THROW(ResultDocument::from_file(dir / "missing.json"), IOError);
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------
// Records

TEST(ResultDocumentRecords, AttackAndMbcEntries) {
  // Each text is parsed both as an ATT&CK entry and as an MBC entry. The first three fields map to
  // tactic, technique and subtechnique, and to objective, behavior and method.
  struct Case {
    std::string text;
    std::vector<std::string> parts;
    std::string first, second, third, id;
  };
  // The part before the bracket is split on "::" and the bracketed text is the id. Without a
  // bracket the last "::" piece becomes the id: "Execution" gives parts {""}, and "A::B" gives
  // parts {"A",""} with id "B". For "A [[x]]]" the id is x, and a fourth part is kept only in
  // parts.
  const std::vector<Case> cases = {
      {"Collection::Screen Capture [T1113]", {"Collection", "Screen Capture"}, "Collection", "Screen Capture", "", "T1113"},
      {"Defense Evasion::Obfuscated Files or Information::Indicator Removal from Tools [T1027.005]",
       {"Defense Evasion", "Obfuscated Files or Information", "Indicator Removal from Tools"},
       "Defense Evasion", "Obfuscated Files or Information", "Indicator Removal from Tools", "T1027.005"},
      {"Execution", {""}, "", "", "", "Execution"},
      {"A::B", {"A", ""}, "A", "", "", "B"},
      {"A [[x]]]", {"A"}, "A", "", "", "x"},
      {"A::B::C::D [E]", {"A", "B", "C", "D"}, "A", "B", "C", "E"},
  };
  for (const auto& c : cases) {
    AttackSpec a = AttackSpec::from_str(c.text);
    EXPECT_EQ(a.parts, c.parts) << c.text;
    EXPECT_EQ(a.tactic, c.first) << c.text;
    EXPECT_EQ(a.technique, c.second) << c.text;
    EXPECT_EQ(a.subtechnique, c.third) << c.text;
    EXPECT_EQ(a.id, c.id) << c.text;
    // The text from to_velk parses back to an equal entry in every case.
    EXPECT_EQ(AttackSpec::from_str(a.to_velk()), a) << c.text;
    MBCSpec m = MBCSpec::from_str(c.text);
    EXPECT_EQ(m.parts, c.parts) << c.text;
    EXPECT_EQ(m.objective, c.first) << c.text;
    EXPECT_EQ(m.behavior, c.second) << c.text;
    EXPECT_EQ(m.method, c.third) << c.text;
    EXPECT_EQ(m.id, c.id) << c.text;
    EXPECT_EQ(MBCSpec::from_str(m.to_velk()), m) << c.text;
  }
}

TEST(ResultDocumentRecords, Timestamps) {
  struct Case {
    std::string text;
    std::optional<Timestamp> parsed;
    std::string written;
  };
  // A timestamp has no zone, a T separator, two-digit fields and at most six fraction digits. A
  // shorter fraction is padded to six digits, so ".5" is 500000 microseconds, and an all-zero
  // fraction is left out when written. The day is checked against the month and the year.
  const std::vector<Case> cases = {
      {"2024-01-02T03:04:05", Timestamp{2024, 1, 2, 3, 4, 5, 0}, "2024-01-02T03:04:05"},
      {"2024-01-02T03:04:05.000001", Timestamp{2024, 1, 2, 3, 4, 5, 1}, "2024-01-02T03:04:05.000001"},
      {"2024-01-02T03:04:05.5", Timestamp{2024, 1, 2, 3, 4, 5, 500000}, "2024-01-02T03:04:05.500000"},
      {"2024-01-02T03:04:05.000000", Timestamp{2024, 1, 2, 3, 4, 5, 0}, "2024-01-02T03:04:05"},
      {"2024-02-29T23:59:59", Timestamp{2024, 2, 29, 23, 59, 59, 0}, "2024-02-29T23:59:59"},
      {"2023-02-29T00:00:00", std::nullopt, ""},
      {"2024-01-02 03:04:05", std::nullopt, ""},
      {"2024-01-02T24:00:00", std::nullopt, ""},
      {"2024-01-02T03:04:05.", std::nullopt, ""},
      {"2024-01-02T03:04:05.1234567", std::nullopt, ""},
      {"2024-01-02T03:04:05Z", std::nullopt, ""},
      {"2024-1-02T03:04:05", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // parse returns nullopt for a refused text, and only a parsed value is printed back.
    auto ts = Timestamp::parse(c.text);
    EXPECT_EQ(ts, c.parsed) << c.text;
    if (ts) EXPECT_EQ(ts->str(), c.written) << c.text;
  }
  // now() must print to a text that parses back to the same value, fraction included.
  Timestamp now = Timestamp::now();
  EXPECT_EQ(Timestamp::parse(now.str()), now);
}

// Parses one rule from YAML text; the rules in these tests come from rule_text or from literals.
Rule parse_rule(const std::string& text) { return Rule::from_yaml(text); }

TEST(ResultDocumentRecords, RuleMetadataOfARule) {
  // with_all sets every metadata key. A number among the authors gives its text, a dynamic scope
  // of "unsupported" gives no dynamic scope, and maec/malware-family and velk/subscope fill the
  // MAEC field and the subscope flag.
  Rule with_all = parse_rule(
      "rule:\n"
      "  meta:\n"
      "    name: r\n"
      "    namespace: a/b\n"
      "    authors: [x@example.com, 7]\n"
      "    description: d\n"
      "    lib: true\n"
      "    scopes: {static: function, dynamic: unsupported}\n"
      "    att&ck: ['Collection::Screen Capture [T1113]']\n"
      "    mbc: ['Discovery::Code Discovery::Enumerate PE Sections [B0046.001]']\n"
      "    references: [r1]\n"
      "    examples: [e1:0x401000]\n"
      "    maec/malware-family: fam\n"
      "    velk/subscope: true\n"
      "  features:\n"
      "    - api: CreateFileA\n");
  // from_velk reads the record from the parsed rule's meta mapping.
  RuleMetadata m = RuleMetadata::from_velk(with_all);
  EXPECT_EQ(m.name, "r");
  EXPECT_EQ(m.namespace_, "a/b");
  EXPECT_EQ(m.authors, (std::vector<std::string>{"x@example.com", "7"}));
  EXPECT_EQ(m.scopes.static_, Scope::FUNCTION);
  EXPECT_EQ(m.scopes.dynamic, std::nullopt);
  ASSERT_EQ(m.mbc.size(), 1u);
  EXPECT_EQ(m.mbc[0].method, "Enumerate PE Sections");
  EXPECT_EQ(m.examples, std::vector<std::string>{"e1:0x401000"});
  EXPECT_TRUE(m.lib);
  EXPECT_TRUE(m.is_subscope_rule);
  EXPECT_EQ(m.maec.malware_family, "fam");
  // The meta mapping of the record gives it again through both readers.
  EXPECT_EQ(rules::rule_metadata_from_meta(m.to_velk()), m);

  // Without authors and with values of other types the record is still built.
  Rule sparse = parse_rule(
      "rule:\n"
      "  meta:\n"
      "    name: s\n"
      "    description: [not, text]\n"
      "    lib: yes-ish\n"
      "    scopes: {static: unsupported, dynamic: call}\n"
      "  features:\n"
      "    - api: CreateFileA\n");
  // from_velk tolerates members of the wrong type: a list description gives "", a non-boolean lib
  // gives false, and absent authors give an empty list. The strict rule_metadata_from_meta below
  // throws for the same meta instead.
  RuleMetadata s = RuleMetadata::from_velk(sparse);
  EXPECT_TRUE(s.authors.empty());
  EXPECT_EQ(s.description, "");
  EXPECT_FALSE(s.lib);
  EXPECT_TRUE(s.maec.empty());
  // Even when they hold defaults, lib, is_subscope_rule and an empty maec object are all written.
  EXPECT_NE(to_json(s).find(R"("lib":false,"is_subscope_rule":false,"maec":{})"), std::string::npos) << to_json(s);
  EXPECT_THROW(rules::rule_metadata_from_meta(sparse.meta()), rules::RuleMetadataError);
}

// ---------------------------------------------------------------------------------------
// Building from engine results, and the round trip

// Rules parsed from text plus the rules lifted from their subscopes, kept in one vector
// that is not resized afterwards (the index points into it).
struct RuleBook {
  // Parsed rules come first, and lifted rules are appended after them.
  std::vector<Rule> rules;

  explicit RuleBook(const std::vector<std::string>& texts) {
    for (const auto& t : texts) rules.push_back(parse_rule(t));
    // The loop reads the size on every pass, so rules lifted from lifted rules are extracted too.
    for (size_t i = 0; i < rules.size(); ++i) {
      // extract_subscope_rules returns before any push_back, so rules[i] is not used after the
      // vector may reallocate.
      std::vector<Rule> lifted = rules[i].extract_subscope_rules();
      for (auto& r : lifted) rules.push_back(std::move(r));
    }
  }
  // Linear search by name. It throws std::out_of_range with the name when the rule is absent,
  // which fails the calling test.
  const Rule& operator[](std::string_view name) const {
    for (const auto& r : rules)
      if (r.name == name) return r;
    throw std::out_of_range(std::string(name));
  }
  // Finds a lifted rule by the "velk/parent" meta entry that names its parent, and returns the
  // first such rule.
  const Rule& lifted_from(std::string_view parent) const {
    for (const auto& r : rules)
      if (const auto* p = r.get_meta("velk/parent"); p && p->text == parent) return r;
    throw std::out_of_range(std::string(parent));
  }
};

// Builds rule YAML. scopes must come indented by six spaces, and features and extra_meta by four,
// each line ending in a newline. authors is always [test].
std::string rule_text(const std::string& name, const std::string& scopes, const std::string& features,
                      const std::string& extra_meta = "") {
  return "rule:\n  meta:\n    name: " + name + "\n    authors: [test]\n" + extra_meta + "    scopes:\n" + scopes +
         "  features:\n" + features;
}

// Scope lines for rule_text; the function scope has no dynamic scope.
const std::string FUNCTION_SCOPE = "      static: function\n      dynamic: unsupported\n";
const std::string FILE_SCOPE = "      static: file\n      dynamic: file\n";

// A function at 0x401000 with blocks at 0x401000 (two xor) and 0x401010 (CreateFileA and
// a path string): matched bottom-up like the static search does.
struct StaticRun {
  // book is declared before index, and members initialise in declaration order, so book.rules
  // exists when index is built from it in the initializer list.
  RuleBook book;
  RuleIndex index;
  MatchResults matches;

  // "create file" needs the API, a substring of tmp and no DeleteFileA, and its optional number is
  // never present. "file io" references the namespace host-interaction/file-system, the rule
  // "create file" and a basic-block subscope, which is lifted into its own rule.
  StaticRun()
      : book({
            rule_text("create file", FUNCTION_SCOPE,
                      "    - and:\n"
                      "      - api: kernel32.CreateFileA\n"
                      "      - optional:\n"
                      "        - number: 0x40 = FILE_FLAG\n"
                      "      - substring: tmp\n"
                      "      - not:\n"
                      "        - api: DeleteFileA\n",
                      "    namespace: host-interaction/file-system/create\n"
                      "    att&ck: ['Collection::Data from Local System [T1005]']\n"
                      "    maec/malware-category: launcher\n"),
            rule_text("xor loop", FUNCTION_SCOPE, "    - count(mnemonic(xor)): 2 or more\n",
                      "    namespace: host-interaction/file-system/obfuscate\n"),
            rule_text("file io", FUNCTION_SCOPE,
                      "    - and:\n"
                      "      - match: host-interaction/file-system\n"
                      "      - match: create file\n"
                      "      - basic block:\n"
                      "        - 2 or more:\n"
                      "          - mnemonic: xor\n"
                      "          - mnemonic: add\n"
                      "          - characteristic: nzxor\n"),
            rule_text("does file io", FILE_SCOPE, "    - match: file io\n", "    lib: true\n"),
        }),
        index(book.rules) {
    // f and bb1 share 0x401000 because the first block starts the function.
    const Address f = AbsoluteVirtualAddress(0x401000);
    const Address bb1 = AbsoluteVirtualAddress(0x401000), bb2 = AbsoluteVirtualAddress(0x401010);
    // Block 1 holds two xor and one nzxor, so the lifted "2 or more" subscope matches there and
    // not in block 2. Block 2 holds the API and two strings that both contain tmp.
    FeatureSet block1{{Mnemonic("xor"), AddressSet{AbsoluteVirtualAddress(0x401002), AbsoluteVirtualAddress(0x401005)}},
                      {Characteristic("nzxor"), AddressSet{AbsoluteVirtualAddress(0x401005)}}};
    FeatureSet block2{{API("CreateFileA"), AddressSet{AbsoluteVirtualAddress(0x401012)}},
                      {String("C:\\tmp\\a"), AddressSet{AbsoluteVirtualAddress(0x401014)}},
                      {String("/tmp/b"), AddressSet{AbsoluteVirtualAddress(0x401018)}}};
    // Only the rule lifted from "file io" has basic-block scope, so it is the only rule run on
    // blocks.
    const Rule* lifted = &book.lifted_from("file io");
    std::vector<const Rule*> block_rules{lifted};
    FeatureSet function;
    // For each block, the lifted rule's matches are indexed into the function's features at the
    // block address and kept in matches, and the block's own features join the function's set. The
    // function rules then see both.
    for (const auto& [bb, features] : {std::pair{bb1, &block1}, std::pair{bb2, &block2}}) {
      auto [extended, found] = match(block_rules, *features, bb);
      for (const auto& e : found)
        for (const auto& [a, r] : e.matches) index_rule_matches(function, book[e.name], AddressSet{a});
      matches.merge(found);
      function.merge(*features);
    }
    // The three function rules are matched together at 0x401000 against the merged set.
    std::vector<const Rule*> function_rules{&book["create file"], &book["xor loop"], &book["file io"]};
    auto [function_features, function_matches] = match(function_rules, function, f);
    matches.merge(function_matches);
    FeatureSet file;
    // Function matches are indexed into the file's features, so "does file io" can match at
    // NO_ADDRESS.
    for (const auto& e : function_matches)
      for (const auto& [a, r] : e.matches) index_rule_matches(file, book[e.name], AddressSet{a});
    std::vector<const Rule*> file_rules{&book["does file io"]};
    auto [file_features, file_matches] = match(file_rules, file, NO_ADDRESS);
    matches.merge(file_matches);
  }
};

// Returns the first child whose node satisfies pred, and throws out_of_range when none does.
const Match& child_with_node(const Match& m, std::function<bool(const NodeRecord&)> pred) {
  for (const auto& c : m.children)
    if (pred(c.node)) return c;
  throw std::out_of_range("no such child");
}

// True only for a feature node of kind k; statement nodes give false.
bool is_feature_kind(const NodeRecord& n, FeatureKind k) {
  auto f = std::get_if<FeatureNode>(&n);
  return f && f->feature.kind() == k;
}

// The built document lists every matched rule except the lifted one, expands rule and namespace
// references into copies of the referenced trees, and shows the lifted rule as a subscope
// statement.
TEST(ResultDocumentBuild, MatchTreesExpandReferencesAndShowSubscopes) {
  StaticRun run;
  ResultDocument doc = ResultDocument::from_velk(static_meta(), run.index, run.matches);

  // Every rule but the lifted one, in match order.
  std::vector<std::string> names;
  for (const auto& [name, rm] : doc.rules) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"create file", "xor loop", "file io", "does file io"}));

  // find returns a pointer to the entry; it is dereferenced at once because the rule is known to
  // have matched.
  const RuleMatches& create = *doc.find("create file");
  EXPECT_EQ(create.source, run.book["create file"].definition());
  EXPECT_EQ(create.meta.namespace_, "host-interaction/file-system/create");
  EXPECT_EQ(create.meta.maec.malware_category, "launcher");
  ASSERT_EQ(create.matches.size(), 1u);
  const Match& root = create.matches[0].second;
  EXPECT_TRUE(root.locations.empty());  // logic statements have none
  // The substring captured every matching string, with its locations.
  const Match& sub = child_with_node(root, [](const NodeRecord& n) { return is_feature_kind(n, FeatureKind::Substring); });
  // The substring match captures both strings containing tmp, each with its own location, and its
  // locations hold both addresses.
  EXPECT_EQ(sub.captures, (Match::Captures{{"C:\\tmp\\a", {abs_(0x401014)}}, {"/tmp/b", {abs_(0x401018)}}}));
  EXPECT_EQ(sub.locations, (std::vector<FrozenAddress>{abs_(0x401014), abs_(0x401018)}));
  // optional, and not with its absent feature.
  const Match& opt = child_with_node(root, [](const NodeRecord& n) {
    auto s = std::get_if<StatementNode>(&n);
    return s && statement_type(s->statement) == "optional";
  });
  EXPECT_TRUE(opt.success);
  EXPECT_FALSE(opt.children.at(0).success);
  // not succeeds because its child failed, and that failed child has no locations.
  const Match& negation = child_with_node(root, [](const NodeRecord& n) {
    auto s = std::get_if<StatementNode>(&n);
    return s && statement_type(s->statement) == "not";
  });
  EXPECT_TRUE(negation.success);
  EXPECT_FALSE(negation.children.at(0).success);
  EXPECT_TRUE(negation.children.at(0).locations.empty());

  // Its three children are the namespace reference, the rule reference and the subscope, in the
  // order the rule gives them.
  const Match& io = doc.find("file io")->matches.at(0).second;
  ASSERT_EQ(io.children.size(), 3u);
  // The namespace reference holds the trees of both rules of the namespace that matched there.
  const Match& ns = io.children[0];
  // ns holds the "create file" tree first and the "xor loop" tree second, both from their matches
  // at 0x401000.
  ASSERT_EQ(ns.children.size(), 2u);
  EXPECT_EQ(ns.children[0], root);
  EXPECT_EQ(ns.children[1], doc.find("xor loop")->matches.at(0).second);
  // The rule reference holds the rule's tree.
  ASSERT_EQ(io.children[1].children.size(), 1u);
  EXPECT_EQ(io.children[1].children[0], root);
  // The lifted basic-block rule shows as a subscope statement whose children are its match.
  const Match& subscope = io.children[2];
  EXPECT_EQ(subscope.node, NodeRecord(StatementNode{SubscopeStatement{std::nullopt, Scope::BASIC_BLOCK}}));
  EXPECT_EQ(subscope.locations, std::vector<FrozenAddress>{abs_(0x401000)});
  ASSERT_EQ(subscope.children.size(), 1u);
  EXPECT_EQ(statement_type(std::get<StatementNode>(subscope.children[0].node).statement), "some");
  // The lifted rule's generated name appears nowhere in the written text.
  EXPECT_EQ(doc.to_json().find(run.book.lifted_from("file io").name), std::string::npos);

  // The file rule's tree goes down through "file io" to the subscope.
  const Match& file = doc.find("does file io")->matches.at(0).second;
  // The reference in the file rule expands to a tree equal to the "file io" match, subscope
  // included.
  EXPECT_EQ(file.children.at(0), io);
}

// The JSON with the locations of every match and the keys of every capture map sorted.
ojson normalized(const std::string& text) {
  std::function<void(ojson&)> walk = [&](ojson& j) {
    if (j.is_object()) {
      if (j.contains("locations") && j["locations"].is_array())
        std::sort(j["locations"].begin(), j["locations"].end(),
                  [](const ojson& a, const ojson& b) { return a.dump() < b.dump(); });
      if (j.contains("captures") && j["captures"].is_object()) {
        std::vector<std::pair<std::string, ojson>> items;
        for (auto& [k, v] : j["captures"].items()) items.emplace_back(k, v);
        std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        ojson sorted = ojson::object();
        for (auto& [k, v] : items) sorted[k] = v;
        j["captures"] = sorted;
      }
      for (auto& [k, v] : j.items()) walk(v);
    } else if (j.is_array()) {
      for (auto& v : j) walk(v);
    }
  };
  ojson j = ojson::parse(text);
  walk(j);
  return j;
}

// json::render writes straight from the engine results, and json::write gives the same text in
// pieces. Reading that text back and converting it to the engine gives results that render to the
// same text, up to the order of locations and captures.
TEST(ResultDocumentBuild, RoundTripThroughJsonAndEngineResults) {
  StaticRun run;
  const std::string first = json::render(static_meta(), run.index, run.matches);
  EXPECT_EQ(first.rfind("{\"meta\":", 0), 0u);
  // The text written straight from the results is the built document's, subscopes,
  // namespaces, captures and all.
  std::string direct;
  json::write(static_meta(), run.index, run.matches, [&](std::string_view piece) { direct += piece; });
  EXPECT_EQ(direct, first);

  ResultDocument read = ResultDocument::from_json(first);
  RebuiltResults rebuilt = read.to_velk();
  // The metadata comes back equal and all four listed rules are rebuilt.
  EXPECT_EQ(rebuilt.meta, static_meta());
  EXPECT_EQ(rebuilt.rules.size(), 4u);
  // Moving the rebuilt results keeps the statements the results point at.
  RebuiltResults moved = std::move(rebuilt);
  // Rendered with the original index, so the rebuilt results must name rules that the index holds.
  const std::string again = json::render(moved.meta, run.index, moved.matches);
  EXPECT_EQ(normalized(again), normalized(first));

  // "optional" came back as a some statement of count 0.
  const Result& create = moved.matches.find("create file")->at(0).second;
  bool found_optional = false;
  // Only the root's direct children are searched, and the test fails if no Some statement is
  // found.
  for (const Result& child : create.children)
    if (const Statement* s = child.get_statement(); s && s->kind() == Statement::Kind::SOME) {
      EXPECT_EQ(static_cast<const Some*>(s)->count(), 0u);
      found_optional = true;
    }
  EXPECT_TRUE(found_optional);
  // Captures are carried by the rebuilt substring result.
  for (const Result& child : create.children)
    if (child.is_matched_substring()) EXPECT_EQ(child.matches->size(), 2u);
}

TEST(ResultDocumentBuild, ConvertingBackNeedsKnownStatementsAndParsingSources) {
  struct Case {
    std::string name;
    std::function<void(ResultDocument&)> mutate;
    std::string error;
  };
  // Each case breaks one part of a built document, and to_velk must throw a ResultDocumentError
  // containing the text. Compound types are checked by name, "not" and "subscope" need a child,
  // and the source must parse as a rule with a scope. rules[0] is "create file", the first rule in
  // match order, which is why the path names it.
  const std::vector<Case> cases = {
      {"unknown compound type",
       [](ResultDocument& d) { d.rules[0].second.matches[0].second.node = StatementNode{CompoundStatement{"xor", {}}}; },
       "unexpected statement type \"xor\""},
      {"not without child",
       [](ResultDocument& d) {
         auto& m = d.rules[0].second.matches[0].second;
         m.node = StatementNode{CompoundStatement{"not", {}}};
         m.children.clear();
       },
       "a \"not\" statement needs a child"},
      {"subscope without child",
       [](ResultDocument& d) {
         auto& m = d.rules[0].second.matches[0].second;
         m.node = StatementNode{SubscopeStatement{{}, Scope::FUNCTION}};
         m.children.clear();
       },
       "a \"subscope\" statement needs a child"},
      {"source that does not parse", [](ResultDocument& d) { d.rules[0].second.source = "rule: [1"; },
       "invalid result document: rules[\"create file\"].source: invalid rule:"},
      {"source without scopes",
       [](ResultDocument& d) { d.rules[0].second.source = "rule:\n  meta:\n    name: x\n  features:\n    - api: a\n"; },
       "please specify at least one of this rule's (static/dynamic) scopes"},
  };
  StaticRun run;
  // base is built once, and each case mutates its own copy.
  const ResultDocument base = ResultDocument::from_velk(static_meta(), run.index, run.matches);
  for (const auto& c : cases) {
    ResultDocument d = base;
    c.mutate(d);
    try {
      // Success is a failure of the case; the conversion must throw.
      d.to_velk();
      ADD_FAILURE() << c.name;
    } catch (const ResultDocumentError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// Results that no search would produce raise RuntimeError from from_velk, not ResultDocumentError.
TEST(ResultDocumentBuild, InconsistentResultsAreInternalErrors) {
  StaticRun run;
  // A rule of the results that the rule set does not hold.
  {
    MatchResults m = run.matches;
    // run.matches is copied, and "no such rule" is absent from run.index.
    m["no such rule"].emplace_back(NO_ADDRESS, Result(true, API("x")));
    EXPECT_THROW(ResultDocument::from_velk(static_meta(), run.index, m), RuntimeError);
  }
  // A reference to a rule that has no match where the reference matched.
  {
    MatchResults m;
    // The reference at absolute 1 needs a "file io" match at that address, and m holds none, so
    // the message names absolute(0x1).
    m["does file io"].emplace_back(NO_ADDRESS, Result(true, MatchedRule("file io"), AddressSet{AbsoluteVirtualAddress(1)}));
    try {
      ResultDocument::from_velk(static_meta(), run.index, m);
      ADD_FAILURE();
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("rule \"file io\" has no match at absolute(0x1)"), std::string::npos)
          << e.what();
    }
  }
  // A document whose rule refers to itself (never produced by a search) is refused instead
  // of being expanded forever.
  {
    MatchResults m;
    // The reference inside "file io" at address 1 points to the very match that holds it.
    m["file io"].emplace_back(AbsoluteVirtualAddress(1),
                              Result(true, MatchedRule("file io"), AddressSet{AbsoluteVirtualAddress(1)}));
    try {
      ResultDocument::from_velk(static_meta(), run.index, m);
      ADD_FAILURE();
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find("the reference to \"file io\" refers back to itself"), std::string::npos)
          << e.what();
    }
  }
  // A chain of rules that each refer to the previous one twice doubles at every step, and a
  // long chain nests deeply: both refused before anything is built.
  struct Chain {
    int rules, references;
    std::string error;
  };
  // With 60 rules and 2 references each, the top tree would hold 2^60 copies of r0's tree, far
  // over 67108864 (2^26). With 600 rules and 1 reference each, every rule adds a statement level
  // and a reference level, some 1200 levels, over 1024.
  for (const Chain& c : std::vector<Chain>{{60, 2, "more than 67108864 match nodes, references expanded"},
                                           {600, 1, "nested deeper than 1024 levels"}}) {
    // Chain rules are named r0, r1 and so on.
    auto name = [](int i) { return "r" + std::to_string(i); };
    std::vector<std::string> texts{rule_text(name(0), FUNCTION_SCOPE, "    - api: a\n")};
    // Rule ri is an "and" holding one reference to r(i-1); r0 is a plain API rule.
    for (int i = 1; i <= c.rules; ++i)
      texts.push_back(rule_text(name(i), FUNCTION_SCOPE, "    - and:\n      - match: " + name(i - 1) + "\n"));
    RuleBook book(texts);
    RuleIndex index(book.rules);
    // The top of the chain first, so that its tree is the first one checked.
    MatchResults m;
    const Address at = AbsoluteVirtualAddress(0x10);
    for (int i = c.rules; i >= 1; --i) {
      std::vector<Result> children;
      // The children are references to r(i-1) at the same address, which is where r(i-1) has its
      // match.
      for (int k = 0; k < c.references; ++k) children.emplace_back(true, MatchedRule(name(i - 1)), AddressSet{at});
      // Each result uses the parsed rule's own statement, so the results fit the rule index.
      m[name(i)].emplace_back(at, Result(true, book[name(i)].statement.statement(), std::move(children)));
    }
    // r0 is the only rule with a feature match, and every reference in the chain ends at it.
    m[name(0)].emplace_back(at, Result(true, API("a"), AddressSet{at}));
    try {
      ResultDocument::from_velk(static_meta(), index, m);
      ADD_FAILURE() << c.error;
    } catch (const RuntimeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// A rule referred to at every call of a long trace, by a rule that matches in many threads:
// its trees are built once and shared, while the document reads and writes as if each
// reference had its own copy.
MatchResults fan_in_results(const RuleBook& book, uint64_t calls, uint64_t threads) {
  MatchResults m;
  AddressSet all;
  for (uint64_t i = 0; i < calls; ++i) {
    const Address at = AbsoluteVirtualAddress(0x1000 + i);
    all.insert(at);
    m["call"].emplace_back(at, Result(true, API("a"), AddressSet{at}));
  }
  for (uint64_t t = 0; t < threads; ++t) {
    std::vector<Result> children;
    children.emplace_back(true, MatchedRule("call"), all);
    m["thread"].emplace_back(AbsoluteVirtualAddress(0x100000 + t),
                             Result(true, book["thread"].statement.statement(), std::move(children)));
  }
  return m;
}

TEST(ResultDocumentBuild, ReferencedTreesAreSharedAndWrittenAsCopies) {
  // "call" lies in namespace test/calls, so "picky" reaches it only through a namespace reference.
  RuleBook book({rule_text("call", FUNCTION_SCOPE, "    - api: a\n", "    namespace: test/calls\n"),
                 rule_text("thread", FUNCTION_SCOPE, "    - and:\n      - match: call\n"),
                 rule_text("picky", FUNCTION_SCOPE, "    - and:\n      - match: test/calls\n")});
  RuleIndex index(book.rules);

  // 110 threads of 20000 calls: 2.2 million nodes written out, some 40000 built.
  MatchResults large = fan_in_results(book, 20000, 110);
  // A namespace reference at two of the calls lists their trees in the order of the
  // rule's matches.
  std::reverse(large["call"].begin(), large["call"].end());
  std::vector<Result> picked;
  picked.emplace_back(true, MatchedRule("test/calls"),
                      AddressSet{AbsoluteVirtualAddress(0x1005), AbsoluteVirtualAddress(0x1009)});
  large["picky"].emplace_back(AbsoluteVirtualAddress(0x200000),
                              Result(true, book["picky"].statement.statement(), std::move(picked)));
  ResultDocument doc = ResultDocument::from_velk(static_meta(), index, large);
  const Match& namespace_reference = doc.find("picky")->matches[0].second.children[0];
  ASSERT_EQ(namespace_reference.children.size(), 2u);
  // A call tree is a single feature node, so its copies have no children.
  EXPECT_EQ(namespace_reference.children[0].children.size(), 0u);
  EXPECT_EQ(namespace_reference.children[0].locations, std::vector<FrozenAddress>{abs_(0x1009)});
  EXPECT_EQ(namespace_reference.children[1].locations, std::vector<FrozenAddress>{abs_(0x1005)});
  const auto& threads = doc.find("thread")->matches;
  ASSERT_EQ(threads.size(), 110u);
  const Match& first = threads[0].second.children[0];
  const Match& last = threads[109].second.children[0];
  ASSERT_EQ(first.children.size(), 20000u);
  // children.shared(7) exposes the tree behind the copy; both threads hold the same pointer for
  // the same call.
  ASSERT_NE(first.children.shared(7), nullptr);
  EXPECT_EQ(first.children.shared(7)->get(), last.children.shared(7)->get());
  EXPECT_EQ(first.children[7], doc.find("call")->matches[20000 - 1 - 7].second);

  // Changing one reference's copy leaves the others as they were.
  ResultDocument changed = doc;
  // Writing through one element gives that reference its own tree: the change shows only here, not
  // in the other thread's copy and not in doc.
  auto& reference = changed.rules[1].second.matches[0].second.children[0];
  ASSERT_EQ(changed.rules[1].first, "thread");
  reference.children[7].success = false;
  EXPECT_FALSE(reference.children[7].success);
  EXPECT_TRUE(changed.find("thread")->matches[1].second.children[0].children[7].success);
  EXPECT_TRUE(doc.find("thread")->matches[0].second.children[0].children[7].success);

  // Written out, every reference has its copy: the text reads back to an equal document
  // (which owns its copies) that writes the same text.
  ResultDocument small = ResultDocument::from_velk(static_meta(), index, fan_in_results(book, 3, 2));
  const std::string text = small.to_json();
  const ResultDocument read = ResultDocument::from_json(text);
  EXPECT_EQ(read, small);
  EXPECT_EQ(read.to_json(), text);
  // Index [1][1] is the second thread's match, whose reference lists all 3 call copies in the
  // text.
  EXPECT_EQ(normalized(text)["rules"]["thread"]["matches"][1][1]["children"][0]["children"].size(), 3u);

  // Written piece by piece, a document of some megabytes comes out in several pieces that
  // together are its text; so does the text written straight from the match results,
  // without building the document.
  MatchResults mid_results = fan_in_results(book, 3000, 4);
  std::vector<Result> two;
  two.emplace_back(true, MatchedRule("test/calls"),
                   AddressSet{AbsoluteVirtualAddress(0x1005), AbsoluteVirtualAddress(0x1009)});
  mid_results["picky"].emplace_back(AbsoluteVirtualAddress(0x200000),
                                    Result(true, book["picky"].statement.statement(), std::move(two)));
  ResultDocument mid = ResultDocument::from_velk(static_meta(), index, mid_results);
  // Collects each piece passed to the sink; joined concatenates the pieces back into one text.
  auto pieces_of = [](const std::function<void(const TextSink&)>& write) {
    std::vector<std::string> pieces;
    write([&](std::string_view piece) { pieces.emplace_back(piece); });
    return pieces;
  };
  auto joined = [](const std::vector<std::string>& pieces) {
    std::string text;
    for (const auto& piece : pieces) text += piece;
    return text;
  };
  const auto built = pieces_of([&](const TextSink& out) { mid.write_json(out); });
  // write_json_document writes from the match results without building a document, and must give
  // the built document's text.
  const auto direct = pieces_of([&](const TextSink& out) { write_json_document(static_meta(), index, mid_results, out); });
  EXPECT_GT(built.size(), 1u);
  EXPECT_GT(direct.size(), 1u);
  EXPECT_EQ(joined(built), mid.to_json());
  EXPECT_EQ(joined(direct), mid.to_json());
}

// read_result_document reads a rendered file and checks every rule it names against the given
// index. With all rules loaded, the 4 rule entries come back.
TEST(ResultDocumentBuild, ReadingAnInputDocumentNeedsItsRulesLoaded) {
  StaticRun run;
  const auto path = std::filesystem::temp_directory_path() / "velk_test_result_input.json";
  std::ofstream(path, std::ios::binary) << json::render(static_meta(), run.index, run.matches);
  EXPECT_EQ(read_result_document(path, run.index).matches.size(), 4u);

  // Leaves out "xor loop", which the document names, so the read must fail with that rule's name
  // in the message.
  std::vector<const Rule*> fewer;
  for (const auto& r : run.book.rules)
    if (r.name != "xor loop") fewer.push_back(&r);
  try {
    read_result_document(path, RuleIndex(fewer));
    ADD_FAILURE();
  } catch (const ResultDocumentError& e) {
    EXPECT_NE(std::string(e.what()).find("names the rule \"xor loop\", which is not among the rules loaded"),
              std::string::npos)
        << e.what();
  }
  std::filesystem::remove(path);
}

// ---------------------------------------------------------------------------------------
// Metadata and layout of a run

namespace ts = features::extractors::test_support;
using features::extractors::FeaturePair;
using features::extractors::SampleHashes;

TEST(Loader, CollectsStaticMetadata) {
  // The static extractor's global features give format, arch and OS. OS is listed twice, and the
  // first one (windows) is taken.
  ts::InMemoryStaticFeatureExtractor ex(SampleHashes{"m5", "s1", "s256"}, AbsoluteVirtualAddress(0x400000));
  ex.extractor_name = "VivisectFeatureExtractor";
  ex.global_features = {{OS("windows"), NO_ADDRESS}, {Arch("i386"), NO_ADDRESS}, {Format("pe"), NO_ADDRESS},
                        {OS("linux"), NO_ADDRESS}};
  // counts passes the feature counts and library functions through to the analysis unchanged.
  capabilities::StaticCounts counts{capabilities::StaticFeatureCounts{5, {{abs_(0x401000), 3}}},
                                    {{abs_(0x402000), "memcpy"}}};
  Metadata meta = loader::collect_metadata({"-j", "a b.exe"}, "rel/a b.exe", "auto", "auto",
                                           {"rules", "/abs/more"}, ex, counts);
  EXPECT_EQ(meta.flavor, Flavor::STATIC);
  EXPECT_EQ(meta.version, "7.4.0");
  EXPECT_EQ(meta.argv, (std::vector<std::string>{"-j", "a b.exe"}));
  // A relative sample path is made absolute against the current directory.
  EXPECT_EQ(meta.sample, (Sample{"m5", "s1", "s256", (std::filesystem::current_path() / "rel/a b.exe").generic_string()}));
  const StaticAnalysis& a = *meta.static_analysis();
  EXPECT_EQ(a.format, "pe");
  EXPECT_EQ(a.arch, "i386");
  EXPECT_EQ(a.os, "windows");  // the first OS feature
  EXPECT_EQ(a.extractor, "VivisectFeatureExtractor");
  // A relative rules path is made absolute in the same way, and an absolute one is kept.
  EXPECT_EQ(a.rules, (std::vector<std::string>{(std::filesystem::current_path() / "rules").generic_string(), "/abs/more"}));
  EXPECT_EQ(a.base_address, abs_(0x400000));
  EXPECT_EQ(a.feature_counts, (StaticFeatureCounts{5, {FunctionFeatureCount{abs_(0x401000), 3}}}));
  EXPECT_EQ(a.library_functions, (std::vector<LibraryFunction>{LibraryFunction{abs_(0x402000), "memcpy"}}));
  // The layout is filled in later by set_layout, so it starts empty here.
  EXPECT_TRUE(a.layout.functions.empty());

  // Without global features: the given format and OS, or "unknown" for "auto".
  ex.global_features.clear();
  struct Case {
    std::string format, os, want_format, want_os;
  };
  // Without global features, a given format and OS are used as they are, "auto" becomes "unknown",
  // and arch is always "unknown". An empty argv gives no argv.
  for (const Case& c : std::vector<Case>{{"auto", "auto", "unknown", "unknown"}, {"sc32", "linux", "sc32", "linux"}}) {
    Metadata m = loader::collect_metadata({}, "/x", c.format, c.os, {}, ex, counts);
    EXPECT_EQ(m.static_analysis()->format, c.want_format);
    EXPECT_EQ(m.static_analysis()->arch, "unknown");
    EXPECT_EQ(m.static_analysis()->os, c.want_os);
    EXPECT_FALSE(m.argv.has_value());
  }
  // Dynamic counts with a static extractor raise RuntimeError.
  EXPECT_THROW(loader::collect_metadata({}, "/x", "pe", "auto", {}, ex, capabilities::DynamicCounts{}), RuntimeError);
}

TEST(Loader, CollectsDynamicMetadata) {
  ts::InMemoryDynamicFeatureExtractor ex(SampleHashes{"a", "b", "c"});
  ex.extractor_name = "CapeExtractor";
  ex.global_features = {{Format("pe"), NO_ADDRESS}, {Arch("amd64"), NO_ADDRESS}, {OS("windows"), NO_ADDRESS}};
  capabilities::DynamicCounts counts{
      capabilities::DynamicFeatureCounts{4, {{freeze::from_velk(ProcessAddress(8, 4)), 2}}}};
  // The Format feature pe is used rather than the given "cape", and a dynamic extractor gives the
  // dynamic flavor.
  Metadata meta = loader::collect_metadata({"r.json"}, "/in/r.json", "cape", "auto", {"/rules"}, ex, counts);
  EXPECT_EQ(meta.flavor, Flavor::DYNAMIC);
  const DynamicAnalysis& a = *meta.dynamic_analysis();
  EXPECT_EQ(a.format, "pe");
  EXPECT_EQ(a.arch, "amd64");
  EXPECT_EQ(a.extractor, "CapeExtractor");
  EXPECT_EQ(a.feature_counts,
            (DynamicFeatureCounts{4, {ProcessFeatureCount{freeze::from_velk(ProcessAddress(8, 4)), 2}}}));
  EXPECT_EQ(meta.sample, (Sample{"a", "b", "c", "/in/r.json"}));
  // The record validates as a document's metadata.
  EXPECT_EQ(metadata_from_json(ojson::parse(to_json(meta))), meta);
}

// Function 0x1000 has three blocks, 0x2000 has one, and 0x3000 has one and is a library function.
TEST(Loader, StaticLayoutListsFunctionsWithMatchedBlocks) {
  ts::InMemoryStaticFeatureExtractor ex;
  auto& f1 = ex.add_function(AbsoluteVirtualAddress(0x1000));
  f1.add_block(AbsoluteVirtualAddress(0x1000));
  f1.add_block(AbsoluteVirtualAddress(0x1010));
  f1.add_block(AbsoluteVirtualAddress(0x1020));
  ex.add_function(AbsoluteVirtualAddress(0x2000)).add_block(AbsoluteVirtualAddress(0x2000));
  auto& f3 = ex.add_function(AbsoluteVirtualAddress(0x3000));
  f3.add_block(AbsoluteVirtualAddress(0x3000));
  f3.library_name = "memset";

  RuleBook book({rule_text("bb", "      static: basic block\n      dynamic: unsupported\n", "    - api: a\n"),
                 rule_text("fn", FUNCTION_SCOPE, "    - api: a\n")});
  RuleIndex index(book.rules);
  MatchResults only_functions;
  only_functions["fn"].emplace_back(AbsoluteVirtualAddress(0x1000), Result(true, API("a")));
  // A function-scope match alone puts nothing in the layout, because only functions with a
  // basic-block match are listed.
  EXPECT_TRUE(loader::compute_static_layout(index, ex, only_functions).functions.empty());

  MatchResults m = only_functions;
  // Block matches at 0x1020, 0x1000 and 0x3000 are given out of order. The layout lists functions
  // and blocks by address, leaves out block 0x1010 and the unmatched function 0x2000, and includes
  // the library function 0x3000.
  for (uint64_t a : {0x1020, 0x1000, 0x3000}) m["bb"].emplace_back(AbsoluteVirtualAddress(a), Result(true, API("a")));
  auto layout = loader::compute_layout(index, ex, m);
  const auto& s = std::get<StaticLayout>(layout);
  EXPECT_EQ(s, (StaticLayout{{FunctionLayout{abs_(0x1000), {BasicBlockLayout{abs_(0x1000)}, BasicBlockLayout{abs_(0x1020)}}},
                              FunctionLayout{abs_(0x3000), {BasicBlockLayout{abs_(0x3000)}}}}}));

  Metadata meta = static_meta();
  // set_layout stores a static layout in static metadata; a dynamic layout there raises
  // RuntimeError.
  loader::set_layout(meta, layout);
  EXPECT_EQ(meta.static_analysis()->layout, s);
  EXPECT_THROW(loader::set_layout(meta, DynamicLayout{}), RuntimeError);
}

TEST(Loader, DynamicLayoutListsCallsFoundAnywhereInMatchTrees) {
  ts::InMemoryDynamicFeatureExtractor ex;
  // Process 100 has threads 5 and 6, and process 200 has thread 7.
  auto& p1 = ex.add_process(100, 1, "a.exe");
  auto& t1 = p1.add_thread(5);
  t1.add_call(0, "OpenFile(x) -> 1");
  t1.add_call(1, "ReadFile(1) -> 0");
  t1.add_call(2, "CloseHandle(1) -> 0");
  p1.add_thread(6).add_call(0, "Sleep(5)");
  auto& p2 = ex.add_process(200, 1, "b.exe");
  p2.add_thread(7).add_call(0, "ExitProcess(0)");
  // c12 and c10 are calls 2 and 0 of thread 5 in process 100.
  const Address c12 = DynamicCallAddress(ThreadAddress(ProcessAddress(100, 1), 5), 2);
  const Address c10 = DynamicCallAddress(ThreadAddress(ProcessAddress(100, 1), 5), 0);

  // An empty index is enough, because the layout is taken from the match locations at any depth.
  RuleIndex index;
  MatchResults m;
  // A process match whose tree holds calls only deep down, in a child's child.
  std::vector<Result> inner;
  inner.emplace_back(true, API("CloseHandle"), AddressSet{c12});
  inner.emplace_back(true, API("OpenFile"), AddressSet{c10});
  std::vector<Result> outer;
  // These results carry nullptr in place of a statement; only their children hold call locations.
  outer.emplace_back(true, nullptr, std::move(inner));
  m["p"].emplace_back(ProcessAddress(100, 1), Result(true, nullptr, std::move(outer)));
  // A match located at the second process itself, without any call: not in the layout.
  m["q"].emplace_back(ProcessAddress(200, 1), Result(true, API("x"), AddressSet{ProcessAddress(200, 1)}));

  // Only processes and threads with a matched call are listed. Calls are ordered by id, so c10
  // comes before c12 although it was added after it, and each is named by the extractor's text for
  // that call.
  const auto layout = std::get<DynamicLayout>(loader::compute_layout(index, ex, m));
  ASSERT_EQ(layout.processes.size(), 1u);
  const ProcessLayout& p = layout.processes[0];
  EXPECT_EQ(p.name, "a.exe");
  EXPECT_EQ(p.address, freeze::from_velk(ProcessAddress(100, 1)));
  ASSERT_EQ(p.matched_threads.size(), 1u);
  EXPECT_EQ(p.matched_threads[0].matched_calls,
            (std::vector<CallLayout>{CallLayout{freeze::from_velk(c10), "OpenFile(x) -> 1"},
                                     CallLayout{freeze::from_velk(c12), "CloseHandle(1) -> 0"}}));
}

// A whole static run: search, metadata, layout and the JSON report, read back.
TEST(Loader, SearchResultsBecomeADocument) {
  // One rule whose basic-block subscope needs socket and number 6 in the same block. Both sit in
  // block 0x401010, and connect sits in block 0x401000.
  std::vector<Rule> rules;
  rules.push_back(parse_rule(rule_text("socket in a block", FUNCTION_SCOPE,
                                       "    - and:\n"
                                       "      - api: connect\n"
                                       "      - basic block:\n"
                                       "        - and:\n"
                                       "          - api: socket\n"
                                       "          - number: 6\n")));
  rules::RuleSet set(std::move(rules));
  ts::InMemoryStaticFeatureExtractor ex(SampleHashes{"m", "s1", "s2"}, AbsoluteVirtualAddress(0x400000));
  ex.global_features = {{Format("pe"), NO_ADDRESS}, {Arch("i386"), NO_ADDRESS}, {OS("windows"), NO_ADDRESS}};
  auto& f = ex.add_function(AbsoluteVirtualAddress(0x401000));
  f.add_block(AbsoluteVirtualAddress(0x401000)).add_insn(AbsoluteVirtualAddress(0x401000), {{API("connect"), AbsoluteVirtualAddress(0x401000)}});
  auto& bb = f.add_block(AbsoluteVirtualAddress(0x401010));
  bb.add_insn(AbsoluteVirtualAddress(0x401010), {{API("socket"), AbsoluteVirtualAddress(0x401010)}});
  bb.add_insn(AbsoluteVirtualAddress(0x401014), {{Number(6), AbsoluteVirtualAddress(0x401014)}});

  // find_capabilities runs the search. Its counts feed the metadata, and its matches feed both the
  // layout and the JSON.
  const capabilities::Capabilities found = capabilities::find_capabilities(set, ex, true);
  Metadata meta = loader::collect_metadata({"-j", "x"}, "/x", "auto", "auto", {"/rules"}, ex, found.counts);
  RuleIndex index(set.rules());
  loader::set_layout(meta, loader::compute_layout(index, ex, found.matches));
  ResultDocument doc = ResultDocument::from_json(json::render(meta, index, found.matches));

  // Only the block where the lifted rule matched appears in the layout.
  EXPECT_EQ(doc.meta.static_analysis()->layout,
            (StaticLayout{{FunctionLayout{abs_(0x401000), {BasicBlockLayout{abs_(0x401010)}}}}}));
  ASSERT_EQ(doc.rules.size(), 1u);  // the lifted block rule is not listed
  const Match& root = doc.rules[0].second.matches.at(0).second;
  // (The rule set's optimiser may reorder the and.)
  const Match& subscope =
      child_with_node(root, [](const NodeRecord& n) { return std::holds_alternative<StatementNode>(n); });
  EXPECT_EQ(subscope.node, NodeRecord(StatementNode{SubscopeStatement{std::nullopt, Scope::BASIC_BLOCK}}));
  ASSERT_EQ(subscope.children.size(), 1u);
  // The subscope holds the lifted rule's "and", whose two children are the socket and number
  // features.
  EXPECT_EQ(subscope.children[0].children.size(), 2u);
}

}  // namespace
}  // namespace velk::render
