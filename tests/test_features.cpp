// Features: identity, text forms, JSON forms, ordering, the special evaluations, feature
// sets, results and performance counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "velk/exceptions.h"
#include "velk/features/common.h"
#include "velk/features/common_json.h"
#include "velk/perf.h"

namespace velk {
namespace {

// Table-driven GoogleTest cases that pin down how features behave: when two of them count as
// equal, their text and JSON forms, sort order, evaluation against an extracted FeatureSet, and
// the FeatureSet container itself. Most tests loop over a vector of cases under SCOPED_TRACE, so a
// failure names its case. Evaluation tests build a FeatureSet that maps each feature to the
// addresses where it was seen. They then check the returned Result's success flag, its locations
// and, for substring and regex rules, its matches map. The perf counters are process-wide, so the
// one test that reads them resets them before and after.
const Address A1 = AbsoluteVirtualAddress(0x1000);
const Address A2 = AbsoluteVirtualAddress(0x2000);
const Address A3 = AbsoluteVirtualAddress(0x3000);

// Runs f and returns the message of the ValueError it throws, or an empty string if f returns
// normally. Other exception types are not caught and fail the test.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValueError& e) {
    return e.what();
  }
  return "";
}

// ---------------------------------------------------------------------------------------
// Identity

struct IdentityCase {
  const char* name;
  Feature a, b;
  bool equal;
};

// Each case checks equality in both directions, so a one-sided operator== would show up. It
// compares hashes only for equal pairs, because unequal features may still collide. The cases show
// the identity rules. Kind and value count, and 16 equals 16.0, but u64 max differs from -1, so
// sign is kept. A description never counts, while property access does.
TEST(FeatureIdentity, EqualityAndHash) {
  const std::vector<IdentityCase> cases = {
      {"number_int_vs_double", Number(16), Number(16.0), true},
      {"number_negative_int_vs_double", Number(-3), Number(-3.0), true},
      {"number_zero_vs_negative_zero", Number(0), Number(-0.0), true},
      {"number_fraction", Number(16), Number(16.5), false},
      {"number_u64_max_vs_minus_one", Number(~uint64_t{0}), Number(-1), false},
      {"number_vs_operand_number", Number(16), OperandNumber(0, 16), false},
      {"operand_index_counts", OperandNumber(0, 5), OperandNumber(1, 5), false},
      {"operand_same", OperandNumber(2, 5), OperandNumber(2, 5.0), true},
      {"offset_vs_number", Offset(8), Number(8), false},
      {"api_description_ignored", API("CreateFileA", "open a file"), API("CreateFileA"), true},
      {"api_values", API("CreateFileA"), API("CreateFileW"), false},
      {"property_access_counts", Property("X"), Property("X", "read"), false},
      {"property_read_vs_write", Property("X", FeatureAccess::READ), Property("X", FeatureAccess::WRITE), false},
      {"property_same_access", Property("X", "write"), Property("X", FeatureAccess::WRITE, "d"), true},
      {"string_vs_substring", String("abc"), Substring("abc"), false},
      {"string_vs_regex", String("/abc/"), Regex("/abc/"), false},
      {"text_vs_bytes", String("MZ"), Bytes("MZ"), false},
      {"import_vs_export", Import("a"), Export("a"), false},
      {"basic_blocks", BasicBlock(), BasicBlock("a block"), true},
      {"os", OS("windows"), OS(OS_WINDOWS), true},
      {"match", MatchedRule("a/b"), MatchedRule("a/b"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
    // Equal features must hash equally, or FeatureSet lookups such as the Number(double) search in
    // the rehashing test would miss.
    if (c.equal) EXPECT_EQ(c.a.hash(), c.b.hash());
  }
}

// Because descriptions are ignored by identity, the second add lands on the existing entry. The
// entry keeps the first description ("first") and gains the second address.
TEST(FeatureIdentity, FeatureSetKeepsFirstOfFeaturesDifferingInDescription) {
  FeatureSet fs;
  fs.add(API("CreateFileA", "first"), A1);
  fs.add(API("CreateFileA", "second"), A2);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs.entry(0).feature.description(), std::optional<std::string_view>("first"));
  EXPECT_EQ(fs.entry(0).addresses.size(), 2u);
}

TEST(FeatureIdentity, Accessors) {
  EXPECT_EQ(OperandOffset(1, 8).name(), "operand[1].offset");
  EXPECT_EQ(OperandNumber(4, 8).index(), 4);
  EXPECT_EQ(Property("X", "read").name(), "property");
  EXPECT_EQ(Property("X", "read").access(), FeatureAccess::READ);
  EXPECT_EQ(FunctionName("memcpy").name(), "function-name");
  EXPECT_EQ(MatchedRule("x").name(), "match");
  EXPECT_EQ(BasicBlock().name(), "basicblock");
  EXPECT_EQ(BasicBlock().number(), NumberValue(0));
  EXPECT_EQ(Bytes(std::vector<uint8_t>{0x4d, 0x5a}).bytes(), "MZ");
  EXPECT_EQ(API("x").with_description("d").description(), std::optional<std::string_view>("d"));
  EXPECT_FALSE(API("x", "d").with_description(std::nullopt).has_description());
  EXPECT_TRUE(is_global_feature(OS("linux")));
  EXPECT_TRUE(is_global_feature(Arch("amd64")));
  EXPECT_TRUE(is_global_feature(Format("pe")));
  EXPECT_FALSE(is_global_feature(API("x")));
  EXPECT_TRUE(Number(-5).number().is_negative());
  // in_range includes both bounds. For example, 32768 and -32768 pass against (-32768, 32768),
  // while 32769 and -32769 fail.
  EXPECT_TRUE(Number(32768).number().in_range(-32768, 32768));
  EXPECT_FALSE(Number(32769).number().in_range(-32768, 32768));
  EXPECT_TRUE(Number(-32768).number().in_range(-32768, 32768));
  EXPECT_FALSE(Number(-32769).number().in_range(-32768, 32768));
  // An unsigned value near u64 max stays in range of (0, u64 max), so a large unsigned value is
  // not read as negative here.
  EXPECT_TRUE(Number(0xFFFFFFFFFFFFFF00ULL).number().in_range(0, ~uint64_t{0}));
}

TEST(FeatureConstruction, Errors) {
  // Only the access message is compared exactly; the other cases only require that some ValueError
  // was thrown.
  EXPECT_EQ(error_of([] { Property("X", "execute"); }), "property access type execute not valid");
  // Index 5 is rejected while index 4 is accepted in the accessor test, so operand indices stop
  // below 5. Negative indices are rejected too.
  EXPECT_NE(error_of([] { OperandNumber(5, 1); }), "");
  EXPECT_NE(error_of([] { OperandNumber(-1, 1); }), "");
  // Offsets must be integral, so a fractional value fails.
  EXPECT_NE(error_of([] { Offset(1.5); }), "");
  // Numeric kinds cannot be built from text; they go through from_number instead.
  EXPECT_NE(error_of([] { Feature::from_text(FeatureKind::Number, "1"); }), "");
  EXPECT_EQ(Feature::from_text(FeatureKind::Import, "kernel32.CreateFileA"), Import("kernel32.CreateFileA"));
  // from_number takes the kind, the value, an optional description and then the operand index.
  EXPECT_EQ(Feature::from_number(FeatureKind::OperandOffset, 8, std::nullopt, 1), OperandOffset(1, 8));
}

// StringFactory picks Regex or String from the text alone and keeps the text unchanged. Text that
// starts with a slash and has a closing slash (with optional flags after it) becomes a Regex, and
// a lone "/" counts too. "/x" and "abc/" stay strings.
TEST(FeatureConstruction, StringFactory) {
  struct Case {
    const char* value;
    FeatureKind kind;
  };
  const std::vector<Case> cases = {
      {"/abc/", FeatureKind::Regex}, {"/abc/i", FeatureKind::Regex}, {"/", FeatureKind::Regex},
      {"/x", FeatureKind::String},   {"abc", FeatureKind::String},    {"abc/", FeatureKind::String},
      {"", FeatureKind::String},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Feature f = StringFactory(c.value);
    EXPECT_EQ(f.kind(), c.kind);
    EXPECT_EQ(f.text(), c.value);
  }
}

TEST(FeatureConstruction, InvalidRegex) {
  // The message quotes the pattern without its flags ("/abc(/" from "/abc(/i"), then a space and
  // the detail, which is why only the prefix is compared.
  EXPECT_TRUE(error_of([] { Regex("/abc(/i"); }).starts_with("invalid regular expression: /abc(/ "));
  EXPECT_TRUE(error_of([] { Regex("/[z-a]/"); }).starts_with("invalid regular expression: /[z-a]/ "));
  EXPECT_TRUE(error_of([] { StringFactory("/(/"); }).starts_with("invalid regular expression: "));
}

// ---------------------------------------------------------------------------------------
// Text forms

struct TextCase {
  const char* name;
  Feature feature;
  std::string text;
};

// str() and fmt formatting must give the same text. Integers print as signed uppercase hex, for
// example -16 as "-0x10". Doubles print in shortest form, and an integral double keeps ".0". Only
// the number cases show a description, after " = ". Empty, substring and regex descriptions do not
// appear. String and substring values are escaped, and property access is written as "/read".
TEST(FeatureText, Forms) {
  const std::vector<TextCase> cases = {
      {"api", API("CreateFileA"), "api(CreateFileA)"},
      {"number_described", Number(16, "size of header"), "number(0x10 = size of header)"},
      {"number_negative", Number(-16), "number(-0x10)"},
      {"number_double", Number(1.5), "number(1.5)"},
      {"number_integral_double", Number(16.0), "number(16.0)"},
      {"number_small_double", Number(1e-05), "number(1e-05)"},
      {"number_u64_max", Number(~uint64_t{0}), "number(0xFFFFFFFFFFFFFFFF)"},
      {"offset", Offset(-8), "offset(-0x8)"},
      {"operand_offset", OperandOffset(1, 8), "operand[1].offset(0x8)"},
      {"operand_number", OperandNumber(0, 255), "operand[0].number(0xFF)"},
      {"characteristic", Characteristic("nzxor"), "characteristic(nzxor)"},
      {"bytes", Bytes("\x0a\x40\xb1"), "bytes(0A 40 B1)"},
      {"property_read", Property("System.IO.File::Length", "read"), "property/read(System.IO.File::Length)"},
      {"property", Property("Length"), "property(Length)"},
      {"empty_description", API("x", ""), "api(x)"},
      {"basic_block_described", BasicBlock("a block"), "basic block"},
      {"substring_described", Substring("Create", "no shown"), "substring(Create)"},
      {"substring_escaped", Substring("a\"b"), "substring(a\\\"b)"},
      {"regex", Regex("/crea+te/i", "ignored"), "regex(string =~ /crea+te/i)"},
      {"string_escaped", String("say \"hi\"\n"), "string(say \\\"hi\\\"\\n)"},
      {"function_name", FunctionName("memcpy"), "function-name(memcpy)"},
      {"match", MatchedRule("host-interaction/file-system"), "match(host-interaction/file-system)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.feature.str(), c.text);
    EXPECT_EQ(fmt::format("{}", c.feature), c.text);
  }
}

TEST(FeatureText, EscapeString) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain", "CreateFileA", "CreateFileA"},
      {"backslash", "C:\\Windows\\'x'", "C:\\\\Windows\\\\'x'"},
      {"line_breaks_tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"double_quote", "\"q\"", "\\\"q\\\""},
      {"single_quote", "it's", "it's"},
      {"control", std::string("a\x00" "b\x1f\x7f", 5), "a\\x00b\\x1f\\x7f"},
      {"c1_control", "\xc2\x85", "\\x85"},
      {"format_soft_hyphen", "\xc2\xad", "\\xad"},
      {"format_zero_width_joiner", "\xe2\x80\x8d", "\\u200d"},
      {"non_breaking_space", "a\xc2\xa0z", "a\\xa0z"},
      {"line_separator", "\xe2\x80\xa8", "\\u2028"},
      {"private_use", "\xee\x80\x80", "\\ue000"},
      {"private_use_plane_15", "\xf3\xb0\x80\x80", "\\U000f0000"},
      {"unassigned", "\xf1\x80\x80\x80\xcd\xb8", "\\U00040000\\u0378"},
      {"letters_kept", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"},
      {"emoji_kept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"invalid_utf8", "a\xff" "b", "a\\xffb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escape_string(c.in), c.out);
  }
}

TEST(FeatureText, HexHelpers) {
  EXPECT_EQ(hex(255), "0xFF");
  EXPECT_EQ(hex(-16), "-0x10");
  // INT64_MIN gives "-0x8000000000000000", so hex must not negate it as a signed value, which
  // would overflow.
  EXPECT_EQ(hex(int64_t{INT64_MIN}), "-0x8000000000000000");
  EXPECT_EQ(hex(~uint64_t{0}), "0xFFFFFFFFFFFFFFFF");
  EXPECT_EQ(hex(0), "0x0");
  // bytes_to_str gives lowercase pairs with no gaps and keeps embedded zero bytes, because the
  // length is given explicitly.
  EXPECT_EQ(bytes_to_str(std::string("\x0a\x40\xb1\x00", 4)), "0a40b100");
  // hex_string takes hex text rather than raw bytes, then uppercases it and puts a space between
  // pairs.
  EXPECT_EQ(hex_string("0a40b1"), "0A 40 B1");
  EXPECT_EQ(hex_string(""), "");
}

// format_double gives the shortest text that reads back as the same double. The exponent form
// applies from 1e16 upward and below 0.0001, always with a sign and at least two digits ("1e-05",
// "1e+16"). Fixed output such as 1e15 keeps ".0". Negative zero keeps its sign.
TEST(FeatureText, ShortestDoubles) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.5, "1.5"},       {0.1, "0.1"},     {1e-05, "1e-05"},  {0.0001, "0.0001"},
      {16.0, "16.0"},     {-2.5, "-2.5"},   {1e16, "1e+16"},   {1e15, "1000000000000000.0"},
      {123.456, "123.456"}, {1.5e300, "1.5e+300"}, {-0.0, "-0.0"}, {2.5e-7, "2.5e-07"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_double(v), text) << text;
}

// ---------------------------------------------------------------------------------------
// JSON forms and ordering

struct JsonCase {
  const char* name;
  Feature feature;
  std::string json;
};

// The JSON key order is type, then any index or access key, then the value key, then description,
// and description is written as null when absent. Some value keys differ from the type name, such
// as "import_", "class_" and "function_name". Numbers keep their integer or double form, and u64
// max is written unsigned. Read-back also compares is_double, because == treats 16 and 16.0 as
// equal and would not catch a lost double form.
TEST(FeatureJson, WritesEveryKindAndReadsItBack) {
  const std::vector<JsonCase> cases = {
      {"import", Import("kernel32.CreateFileA"), R"({"type":"import","import_":"kernel32.CreateFileA","description":null})"},
      {"os", OS("windows"), R"({"type":"os","os":"windows","description":null})"},
      {"arch", Arch("amd64"), R"({"type":"arch","arch":"amd64","description":null})"},
      {"format", Format("pe"), R"({"type":"format","format":"pe","description":null})"},
      {"match", MatchedRule("a/b"), R"({"type":"match","match":"a/b","description":null})"},
      {"characteristic", Characteristic("nzxor"), R"({"type":"characteristic","characteristic":"nzxor","description":null})"},
      {"export", Export("DllMain"), R"({"type":"export","export":"DllMain","description":null})"},
      {"section", Section(".text"), R"({"type":"section","section":".text","description":null})"},
      {"function_name", FunctionName("memcpy"), R"({"type":"function name","function_name":"memcpy","description":null})"},
      {"substring", Substring("abc"), R"({"type":"substring","substring":"abc","description":null})"},
      {"regex", Regex("/a.c/i"), R"({"type":"regex","regex":"/a.c/i","description":null})"},
      {"string", String("a\"b\n\xc3\xa9"), "{\"type\":\"string\",\"string\":\"a\\\"b\\n\xc3\xa9\",\"description\":null}"},
      {"class", Class("System.IO.File"), R"({"type":"class","class_":"System.IO.File","description":null})"},
      {"namespace", Namespace("System.IO"), R"({"type":"namespace","namespace":"System.IO","description":null})"},
      {"basic_block", BasicBlock(), R"({"type":"basic block","description":null})"},
      {"api", API("CreateFileA", "open"), R"({"type":"api","api":"CreateFileA","description":"open"})"},
      {"property", Property("Length"), R"({"type":"property","access":null,"property":"Length","description":null})"},
      {"property_read", Property("Length", "read"), R"({"type":"property","access":"read","property":"Length","description":null})"},
      {"number", Number(16), R"({"type":"number","number":16,"description":null})"},
      {"number_negative", Number(-16), R"({"type":"number","number":-16,"description":null})"},
      {"number_double", Number(1.5), R"({"type":"number","number":1.5,"description":null})"},
      {"number_integral_double", Number(16.0), R"({"type":"number","number":16.0,"description":null})"},
      {"number_u64_max", Number(~uint64_t{0}), R"({"type":"number","number":18446744073709551615,"description":null})"},
      {"bytes", Bytes("\x0a\x40\xb1"), R"({"type":"bytes","bytes":"0a40b1","description":null})"},
      {"offset", Offset(-8), R"({"type":"offset","offset":-8,"description":null})"},
      {"mnemonic", Mnemonic("xor"), R"({"type":"mnemonic","mnemonic":"xor","description":null})"},
      {"operand_number", OperandNumber(1, 5), R"({"type":"operand number","index":1,"operand_number":5,"description":null})"},
      {"operand_offset", OperandOffset(2, 8), R"({"type":"operand offset","index":2,"operand_offset":8,"description":null})"},
      {"empty_description", API("x", ""), R"({"type":"api","api":"x","description":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feature_json_text(c.feature), c.json);
    EXPECT_EQ(feature_to_json(c.feature).dump(), c.json);
    Feature back = feature_from_json(nlohmann::json::parse(c.json));
    EXPECT_EQ(back, c.feature);
    EXPECT_EQ(back.str(), c.feature.str());
    EXPECT_EQ(back.description(), c.feature.description());
    // number() is called on every kind here, so it must work even for non-numeric features.
    EXPECT_EQ(back.number().is_double(), c.feature.number().is_double());
    EXPECT_EQ(nlohmann::ordered_json::parse(c.json).get<Feature>(), c.feature);
    nlohmann::json plain = c.feature;  // through the adl_serializer, keys sorted
    EXPECT_EQ(plain.get<Feature>(), c.feature);
  }
}

// On read, the value key decides the kind and "type" is ignored; for example, "type":"api" with a
// "string" key gives String("s"). Spaced or underscore-free key variants are accepted, unknown
// keys such as "extra" are skipped, and bytes hex may mix case. An empty object gives a
// BasicBlock. A null description reads as no description.
TEST(FeatureJson, ReadsAlternativeKeysAndIgnoresType) {
  const std::vector<std::pair<std::string, Feature>> cases = {
      {R"({"type":"import","import":"kernel32.CreateFileA"})", Import("kernel32.CreateFileA")},
      {R"({"type":"class","class":"C"})", Class("C")},
      {R"({"type":"function name","function name":"f"})", FunctionName("f")},
      {R"({"type":"operand number","index":0,"operand number":3})", OperandNumber(0, 3)},
      {R"({"type":"operand offset","index":4,"operand offset":3})", OperandOffset(4, 3)},
      {R"({"type":"api","string":"s","extra":1})", String("s")},
      {R"({"bytes":"4D5a"})", Bytes("MZ")},
      {R"({"type":"number","number":16,"description":null})", Number(16)},
      {R"({})", BasicBlock()},
      {R"({"type":"property","property":"P","access":"write"})", Property("P", "write")},
  };
  for (const auto& [text, feature] : cases) {
    SCOPED_TRACE(text);
    Feature f = feature_from_json(nlohmann::json::parse(text));
    EXPECT_EQ(f, feature);
    EXPECT_FALSE(f.has_description());
  }
}

// Each input must raise ValueError, since error_of catches nothing else. The inputs include a
// value of the wrong JSON type, odd-length or non-hex bytes, an operand with no index or with
// index 5, a bad access, a non-string description, an invalid regex and a top-level value that is
// not an object.
TEST(FeatureJson, RejectsWrongValueTypes) {
  const std::vector<std::string> cases = {
      R"({"api":5})",
      R"({"number":"16"})",
      R"({"offset":1.5})",
      R"({"bytes":"4D5"})",
      R"({"bytes":"zz"})",
      R"({"operand_number":1})",
      R"({"operand_number":1,"index":5})",
      R"({"property":"P","access":"execute"})",
      R"({"api":"x","description":3})",
      R"({"regex":"/(/"})",
      R"("api")",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_NE(error_of([&] { feature_from_json(nlohmann::json::parse(text)); }), "");
  }
}

// std::sort uses the features' operator<, which compares JSON text. That is why "16" sorts before
// "9", the basic block lands between api and characteristic by its type string, and operands order
// by index first, since "index" comes before the value key.
TEST(FeatureOrder, ByJsonText) {
  std::vector<Feature> features = {Number(9),          Number(16),       API("b"), API("a"),
                                   Characteristic("x"), BasicBlock(),     OperandNumber(1, 0),
                                   OperandNumber(0, 9), String("a\"")};
  std::sort(features.begin(), features.end());
  std::vector<std::string> got;
  for (const auto& f : features) got.push_back(f.str());
  const std::vector<std::string> expected = {
      "api(a)", "api(b)", "basic block", "characteristic(x)",
      // numbers compare as text: 16 before 9
      "number(0x10)", "number(0x9)", "operand[0].number(0x9)", "operand[1].number(0x0)", "string(a\\\")"};
  EXPECT_EQ(got, expected);
}

// ---------------------------------------------------------------------------------------
// Evaluation

TEST(FeatureEvaluate, DefaultIsMembership) {
  // The Mnemonic entry has an empty address set, so the empty-but-present case below can be
  // tested.
  FeatureSet fs{{API("CreateFileA"), {A1, A2}}, {Mnemonic("xor"), {}}};
  // Default evaluation is a lookup by identity. The hit carries the set's addresses but the rule's
  // own feature, which is why the rule's "described" description shows up.
  Result hit = API("CreateFileA", "described").evaluate(fs);
  EXPECT_TRUE(hit);
  EXPECT_EQ(hit.locations, (AddressSet{A1, A2}));
  EXPECT_TRUE(hit.children.empty());
  ASSERT_NE(hit.feature(), nullptr);
  EXPECT_EQ(hit.feature()->description(), std::optional<std::string_view>("described"));
  EXPECT_EQ(hit.get_statement(), nullptr);

  Result empty = Mnemonic("xor").evaluate(fs);
  EXPECT_TRUE(empty) << "present with no addresses is present";
  EXPECT_TRUE(empty.locations.empty());

  Result miss = API("CreateFileW").evaluate(fs);
  EXPECT_FALSE(miss);
  EXPECT_TRUE(miss.locations.empty());
  // Kind is part of identity, so a plain Number rule does not match an operand number even with
  // the same value. A double rule still matches an integer entry.
  EXPECT_FALSE(Number(16).evaluate(FeatureSet{{OperandNumber(0, 16), {A1}}}));
  EXPECT_TRUE(Number(16.0).evaluate(FeatureSet{{Number(16), {A1}}}));
}

// OS "any" matches on either side, while Arch "any" gets no special handling and matches only an
// extracted Arch("any"). On success the locations come from the matched entry, which here is
// NO_ADDRESS.
TEST(FeatureEvaluate, GlobalFeatures) {
  struct Case {
    const char* name;
    Feature rule;
    Feature extracted;
    bool success;
  };
  const std::vector<Case> cases = {
      {"os_equal", OS("windows"), OS("windows"), true},
      {"os_rule_vs_extracted_any", OS("windows"), OS("any"), true},
      {"os_rule_any", OS("any"), OS("linux"), true},
      {"os_different", OS("windows"), OS("linux"), false},
      {"arch_any_is_plain", Arch("any"), Arch("amd64"), false},
      {"arch_any_extracted", Arch("any"), Arch("any"), true},
      {"arch_vs_extracted_any", Arch("amd64"), Arch("any"), false},
      {"format_equal", Format("pe"), Format("pe"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureSet fs{{API("x"), {A1}}, {c.extracted, {NO_ADDRESS}}};
    Result r = c.rule.evaluate(fs);
    EXPECT_EQ(r.success, c.success);
    if (c.success) EXPECT_EQ(r.locations, AddressSet(NO_ADDRESS));
  }
}

// A Bytes rule matches when an extracted Bytes entry starts with the rule's bytes. The scan
// follows set order and stops at the first match, so A2 is left out even though its run also
// matches. An empty rule is a prefix of any run. String entries holding the same bytes are not
// scanned.
TEST(FeatureEvaluate, BytesPrefix) {
  FeatureSet fs{{Bytes("\x01\x02"), {A3}},
                {Bytes(std::string("\xe8\x00\x00\x00\x00\x90", 6)), {A1}},
                {Bytes(std::string("\xe8\x00\x00\x00\x00\xcc", 6)), {A2}}};
  Result r = Bytes(std::string("\xe8\x00\x00\x00\x00", 5)).evaluate(fs);
  EXPECT_TRUE(r);
  EXPECT_EQ(r.locations, AddressSet(A1)) << "only the first matching run, in set order";
  EXPECT_FALSE(Bytes(std::string("\xe8\x00\x00\x00\x00\x90\x90", 7)).evaluate(fs)) << "longer than the run";
  EXPECT_TRUE(Bytes("").evaluate(fs));
  EXPECT_FALSE(Bytes("\x01").evaluate(FeatureSet{{String("\x01"), {A1}}}));
}

TEST(FeatureEvaluate, Substring) {
  FeatureSet fs{{String("CreateFileA"), {A1}},
                {API("CreateProcess"), {A3}},
                {String("createfilea"), {A2}},
                {String("CreateMutex"), {A2, A3}}};
  // Matching is case-sensitive and scans only string kinds, so "createfilea" and
  // API("CreateProcess") never match. With short-circuit on by default, the scan stops after
  // "CreateFileA".
  Result first = Substring("Create").evaluate(fs);
  EXPECT_TRUE(first);
  EXPECT_TRUE(first.is_matched_substring());
  ASSERT_TRUE(first.matches);
  ASSERT_EQ(first.matches->size(), 1u);
  EXPECT_EQ(first.matches->begin()->text.view(), "CreateFileA");
  EXPECT_EQ(first.locations, AddressSet(A1));

  // With short-circuit off, every matching string is collected, each with its own addresses, and
  // locations is the union of them all (A1, A2, A3).
  Result all = Substring("Create").evaluate(fs, /*short_circuit=*/false);
  ASSERT_EQ(all.matches->size(), 2u);
  EXPECT_EQ(*all.matches->find(intern("CreateMutex")), (AddressSet{A2, A3}));
  EXPECT_EQ(all.locations, (AddressSet{A1, A2, A3}));
  EXPECT_EQ(matched_str(*all.feature(), *all.matches),
            "substring(\"Create\", matches = \"CreateFileA\", \"CreateMutex\")");

  // A failed substring evaluation still holds a matches map, which is empty, so callers can
  // dereference matches without a null check.
  Result none = Substring("Create").evaluate(FeatureSet{{String("createfilea"), {A1}}});
  EXPECT_FALSE(none);
  ASSERT_TRUE(none.matches);
  EXPECT_TRUE(none.matches->empty());
  EXPECT_TRUE(none.locations.empty());
  EXPECT_TRUE(none.is_matched_substring());
}

// A Regex entry also counts as a string kind for substring scans. Its text "/xyz/" includes the
// slashes and contains "xy".
TEST(FeatureEvaluate, SubstringScansEveryStringKind) {
  FeatureSet fs{{Regex("/xyz/"), {A1}}};
  EXPECT_TRUE(Substring("xy").evaluate(fs));
}

// The regex cases cover case flags, dot matching newline, unanchored search, an empty pattern,
// escapes, groups, lazy quantifiers, Unicode caseless matching and an invalid UTF-8 subject. Each
// pattern sees an API and a String with the same text, and success must report only A1, so API
// entries are not searched. search() must agree with evaluate.
TEST(FeatureEvaluate, Regex) {
  struct Case {
    const char* name;
    const char* pattern;
    std::string text;
    bool success;
  };
  const std::vector<Case> cases = {
      {"caseless", "/create/i", "CreateFileA", true},
      {"case_sensitive", "/create/", "CreateFileA", false},
      {"dot_matches_newline", "/a.b/", "a\nb", true},
      {"not_anchored", "/File/", "CreateFileA", true},
      {"anchored_pattern", "/^File/", "CreateFileA", false},
      {"empty_pattern", "/", "anything", true},
      {"empty_pattern_caseless", "/i", "anything", true},
      {"escapes", "/\\d{3}\\s\\w+\\b/", "call 123 foo", true},
      {"alternation_groups", "/(ab|cd)+e/", "xcdabe", true},
      {"lazy", "/a.*?b/", "aXXb", true},
      {"unicode_caseless", "/\xc3\xa9t\xc3\xa9/i", "\xc3\x89T\xc3\x89", true},
      {"invalid_utf8_subject", "/ab/", "\xff" "ab", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeatureSet fs{{API(c.text), {A2}}, {String(c.text), {A1}}};
    Result r = Regex(c.pattern).evaluate(fs);
    EXPECT_EQ(r.success, c.success);
    EXPECT_TRUE(r.is_matched_regex());
    if (c.success) EXPECT_EQ(r.locations, AddressSet(A1)) << "only string kinds are searched";
    EXPECT_EQ(Regex(c.pattern).search(c.text), c.success);
  }
  FeatureSet fs{{String("CreateFileA"), {A1}}};
  Result r = Regex("/Create/").evaluate(fs);
  // Regex matches print with "string =~" before the pattern, followed by the quoted matched texts.
  EXPECT_EQ(matched_str(*r.feature(), *r.matches), "regex(string =~ /Create/, matches = \"CreateFileA\")");
}

TEST(FeatureEvaluate, PerformanceCounters) {
  // Counters are global, so they are reset here to count only the seven calls below, and reset
  // again at the end so later tests start from zero.
  perf::reset();
  FeatureSet fs{{API("x"), {A1}}, {String("abc"), {A1}}};
  API("x").evaluate(fs);
  API("y").evaluate(fs);
  Substring("b").evaluate(fs);
  Regex("/b/").evaluate(fs);
  Bytes("\x01\x02\x03").evaluate(fs);
  OperandNumber(2, 1).evaluate(fs);
  OS("any").evaluate(fs);
  const auto& c = perf::counters();
  auto count = [&](const std::string& name) {
    auto it = c.find(name);
    return it == c.end() ? uint64_t{0} : it->second;
  };
  // Every evaluate call bumps "evaluate.feature" plus a counter named after the rule's kind. Bytes
  // also gets one per rule length (3 here), and operand counters carry the index.
  EXPECT_EQ(count("evaluate.feature"), 7u);
  EXPECT_EQ(count("evaluate.feature.api"), 2u);
  EXPECT_EQ(count("evaluate.feature.substring"), 1u);
  EXPECT_EQ(count("evaluate.feature.regex"), 1u);
  EXPECT_EQ(count("evaluate.feature.bytes"), 1u);
  EXPECT_EQ(count("evaluate.feature.bytes.3"), 1u);
  EXPECT_EQ(count("evaluate.feature.operand[2].number"), 1u);
  EXPECT_EQ(count("evaluate.feature.os"), 1u);
  perf::reset();
}

// ---------------------------------------------------------------------------------------
// Results and feature sets

TEST(Result, TruthAndEquality) {
  Result yes(true, API("x"));
  Result also_yes(true, API("x"));
  Result no(false, API("x"));
  // Comparing a Result with a bool, on either side, compares its success flag.
  EXPECT_TRUE(yes == true);
  EXPECT_TRUE(true == yes);
  EXPECT_TRUE(no == false);
  EXPECT_FALSE(no == true);
  // Comparing two Results is false in every case here, even a Result with itself, so equal content
  // cannot be checked with ==.
  EXPECT_FALSE(yes == also_yes);
  EXPECT_FALSE(yes == yes);
  EXPECT_TRUE(static_cast<bool>(yes));
  EXPECT_FALSE(static_cast<bool>(no));

  const Statement* node = nullptr;
  // This constructor takes a Statement pointer (null here), child results and locations; such a
  // Result is not a feature result.
  Result parent(true, node, {yes, no}, AddressSet{A1});
  EXPECT_FALSE(parent.is_feature());
  EXPECT_EQ(parent.children.size(), 2u);
}

TEST(FeatureSet, InsertionOrderLookupAndMerge) {
  FeatureSet fs;
  fs.add(Mnemonic("mov"), A2);
  fs.add(API("a"), A1);
  fs.add(String("s"), A1);
  // operator[] inserts the feature with an empty address set, and the entry still counts as
  // present.
  fs[Characteristic("loop")];
  fs.add(Mnemonic("mov"), A1);
  std::vector<std::string> order;
  for (const auto& [f, addresses] : fs) order.push_back(f.str());
  // Iteration follows first insertion, so re-adding mov at A1 merges the addresses but does not
  // move mov's entry.
  EXPECT_EQ(order, (std::vector<std::string>{"mnemonic(mov)", "api(a)", "string(s)", "characteristic(loop)"}));
  EXPECT_EQ(*fs.find(Mnemonic("mov")), (AddressSet{A1, A2}));
  EXPECT_TRUE(fs.contains(Characteristic("loop")));
  EXPECT_EQ(fs.find(Characteristic("nzxor")), nullptr);
  // string_positions indexes only String entries; api and characteristic are left out.
  ASSERT_EQ(fs.string_positions().size(), 1u);
  EXPECT_EQ(fs.entry(fs.string_positions()[0]).feature, String("s"));

  FeatureSet other{{API("b"), {A3}}, {Mnemonic("mov"), {A3}}};
  FeatureSet copy = fs;
  // merge appends features the set does not yet hold at the end (api(b) at index 4) and unions the
  // addresses of the ones it does.
  copy.merge(other);
  EXPECT_EQ(copy.size(), 5u);
  EXPECT_EQ(copy.entry(4).feature, API("b"));
  EXPECT_EQ(*copy.find(Mnemonic("mov")), (AddressSet{A1, A2, A3}));
  EXPECT_EQ(*fs.find(Mnemonic("mov")), (AddressSet{A1, A2})) << "the copy is independent";
  EXPECT_FALSE(copy == fs);

  FeatureSet reordered{{API("a"), {A1}}, {String("s"), {A1}}, {Characteristic("loop"), {}}, {Mnemonic("mov"), {A2, A1}}};
  // Set equality ignores the order of entries and of addresses, but needs the same features with
  // the same address sets.
  EXPECT_TRUE(reordered == fs);
}

// 10000 distinct entries force the table to grow several times, after which every lookup must
// still succeed.
TEST(FeatureSet, ManyFeaturesSurviveRehashing) {
  FeatureSet fs;
  for (int i = 0; i < 5000; ++i) {
    fs.add(Number(i), AbsoluteVirtualAddress(static_cast<uint64_t>(i)));
    fs.add(API("api" + std::to_string(i)), AbsoluteVirtualAddress(static_cast<uint64_t>(i)));
  }
  EXPECT_EQ(fs.size(), 10000u);
  for (int i = 0; i < 5000; ++i) {
    // Lookup with a double finds the integer entries, because 16 and 16.0 are one feature.
    ASSERT_TRUE(fs.contains(Number(static_cast<double>(i))));
    ASSERT_TRUE(fs.contains(API("api" + std::to_string(i))));
  }
  EXPECT_FALSE(fs.contains(Number(5000)));
  // Same text but a different kind, so String("api1") is not found next to API("api1").
  EXPECT_FALSE(fs.contains(String("api1")));
}

}  // namespace
}  // namespace velk
