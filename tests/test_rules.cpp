// Rule files: every validation error with its message, the value forms of features
// (numbers, strings, bytes, API names, COM names, counts, descriptions), subscope
// extraction, dependencies, metadata validation of rule files, and hostile input.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "velk/engine.h"
#include "velk/features/com/com.h"
#include "velk/log.h"
#include "velk/perf.h"
#include "velk/rules/rule_metadata.h"
#include "velk/rules/rules.h"

namespace velk::rules {
namespace {

// A rule document with the given features section (indented under "features:").
std::string doc(const std::string& features, const std::string& static_scope = "function",
                const std::string& dynamic_scope = "process", const std::string& extra_meta = "") {
  // Concatenates a complete rule document. The meta section always holds name "test rule", then
  // extra_meta, then scopes. As a result, meta keys read back in that order, which
  // KeepsMetaInOrderAndTheDefinition relies on. The features text must carry its own four-space
  // indent and trailing newline. For example, doc("    - api: A\n") yields a function/process rule
  // whose only feature is api(A).
  return "rule:\n"
         "  meta:\n"
         "    name: test rule\n" +
         extra_meta +
         "    scopes:\n"
         "      static: " +
         static_scope +
         "\n"
         "      dynamic: " +
         dynamic_scope +
         "\n"
         "  features:\n" +
         features;
}

// The message of the InvalidRule that parsing raises, or "" when the rule parses.
std::string error_of(const std::string& text) {
  // Only InvalidRule is caught here. Any other exception type escapes to gtest and fails the
  // calling test instead of being reported as a message.
  try {
    Rule::from_yaml(text);
  } catch (const InvalidRule& e) {
    // Checks that every InvalidRule formats what() as the fixed prefix plus msg(), so callers can
    // compare msg() alone.
    EXPECT_EQ(std::string(e.what()), "invalid rule: " + e.msg());
    return e.msg();
  }
  // The empty result doubles as "accepted", so an expected message of "" asserts that the rule
  // parses, as FeaturesValidForEitherScope does.
  return "";
}

// Lets any InvalidRule propagate, so a rule meant to be valid that fails to parse aborts the test
// with the parser's message.
Rule parse(const std::string& text) { return Rule::from_yaml(text); }

// The root feature of a one-feature rule.
Feature root_feature(const std::string& features, const std::string& static_scope = "function") {
  // Parses a one-feature rule under the given static scope, with the dynamic scope left at
  // process.
  Rule r = parse(doc(features, static_scope));
  EXPECT_TRUE(r.statement.is_feature()) << r.statement.str();
  // Falls back to a default Feature when the root is a statement, so the test reports a mismatch
  // instead of dereferencing a null feature pointer.
  return r.statement.is_feature() ? *r.statement.feature() : Feature();
}

// One parameter of RuleErrorTest: a whole document and the exact msg() it must raise.
struct ErrorCase {
  std::string name;
  std::string text;     // a whole rule document
  std::string message;  // the InvalidRule message
  // Prints only the case name, so gtest failure output stays short even for cases whose text holds
  // hundreds of characters, such as BytesTooLong.
  friend void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }
};

// Uses the case name as the parameterised test suffix, so names must be unique within a suite and
// contain only letters, digits and underscores.
std::string error_case_name(const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; }

class RuleErrorTest : public testing::TestWithParam<ErrorCase> {};

// An ErrorCase expecting "" would pass on a valid rule, so every case here names a non-empty
// message.
TEST_P(RuleErrorTest, RaisesInvalidRuleWithMessage) { EXPECT_EQ(error_of(GetParam().text), GetParam().message); }

// A feature valid at every scope used by these tests except global, used where the feature itself
// is not under test.
const std::string ONE_API = "    - api: CreateFileA\n";

// Unlike doc, this adds no name or scopes, so cases can leave out or misshape either one; the
// caller's meta text needs four-space indentation.
std::string meta_doc(const std::string& meta, const std::string& features = ONE_API) {
  return "rule:\n  meta:\n" + meta + "  features:\n" + features;
}

// The document layout, the meta section and the scopes.
INSTANTIATE_TEST_SUITE_P(
    MetaAndScopes, RuleErrorTest,
    testing::Values(
        ErrorCase{"LegacyScope",
                  meta_doc("    name: old\n    scope: function\n    scopes: {static: function, dynamic: process}\n"),
                  "legacy rule detected (rule.meta.scope), please update to the new syntax: old"},
        ErrorCase{"NoScopes", meta_doc("    name: x\n"),
                  "please specify at least one of this rule's (static/dynamic) scopes"},
        ErrorCase{"ScopesNotAMapping", meta_doc("    name: x\n    scopes: function\n"),
                  "the scopes field must contain a dictionary specifying the scopes"},
        ErrorCase{"NoStaticScope", meta_doc("    name: x\n    scopes: {dynamic: process}\n"),
                  "static scope must be provided"},
        ErrorCase{"NoDynamicScope", meta_doc("    name: x\n    scopes: {static: function}\n"),
                  "dynamic scope must be provided"},
        ErrorCase{"ThirdScopeKey",
                  meta_doc("    name: x\n    scopes: {static: function, dynamic: process, other: file}\n"),
                  "scope flavors can be either static or dynamic"},
        ErrorCase{"BothUnsupported", doc(ONE_API, "unsupported", "unsupported"),
                  "invalid scopes value. At least one scope must be specified"},
        ErrorCase{"BothEmpty", doc(ONE_API, "", "~"), "invalid scopes value. At least one scope must be specified"},
        ErrorCase{"DynamicScopeAsStatic", doc(ONE_API, "process", "unsupported"),
                  "process is not a valid static scope"},
        ErrorCase{"StaticScopeAsDynamic", doc(ONE_API, "unsupported", "basic block"),
                  "basic block is not a valid dynamic scope"},
        ErrorCase{"UnknownScope", doc(ONE_API, "bogus", "process"), "bogus is not a valid static scope"},
        ErrorCase{"NoFeature", doc("    []\n"), "rule must begin with a single top level statement"},
        ErrorCase{"TwoTopLevelFeatures", doc("    - api: A\n    - api: B\n"),
                  "rule must begin with a single top level statement"},
        ErrorCase{"FeaturesNotAList", doc("    api: A\n"), "rule must begin with a single top level statement"},
        ErrorCase{"AttackNotAList", doc(ONE_API, "function", "process", "    att&ck: Execution [T1203]\n"),
                  "ATT&CK mapping must be a list"},
        ErrorCase{"MbcNotAList", doc(ONE_API, "function", "process", "    mbc: {a: b}\n"),
                  "MBC mapping must be a list"},
        ErrorCase{"TopLevelSubscope", doc("    - basic block:\n      - api: A\n"),
                  "top level statement may not be a subscope"},
        ErrorCase{"TopLevelFunctionBlock", doc("    - function:\n      - api: A\n", "file", "unsupported"),
                  "top level statement may not be a subscope"}),
    error_case_name);

// Statements and subscopes.
INSTANTIATE_TEST_SUITE_P(
    Statements, RuleErrorTest,
    testing::Values(
        ErrorCase{"TooManyKeys", doc("    - and:\n      - api: A\n      description: d\n      other: x\n"),
                  "too many statements"},
        ErrorCase{"TwoDescriptions",
                  doc("    - and:\n      - description: one\n      - api: A\n      - description: two\n"),
                  "statements can only have one description"},
        ErrorCase{"NotWithTwoChildren", doc("    - not:\n      - api: A\n      - api: B\n"),
                  "not statement must have exactly one child statement"},
        ErrorCase{"NotWithoutChildren", doc("    - not:\n      - description: nothing\n"),
                  "not statement must have exactly one child statement"},
        ErrorCase{"SubscopeWithTwoChildren",
                  doc("    - and:\n      - basic block:\n        - api: A\n        - api: B\n"),
                  "subscope must have exactly one child statement"},
        ErrorCase{"ProcessOutsideFile", doc("    - and:\n      - process:\n        - api: A\n", "function", "call"),
                  "process subscope supported only for file scope"},
        ErrorCase{"ThreadOutsideProcess", doc("    - and:\n      - thread:\n        - api: A\n", "function", "call"),
                  "thread subscope supported only for the process scope"},
        ErrorCase{"CallOutsideThread", doc("    - and:\n      - call:\n        - api: A\n", "function", "call"),
                  "call subscope supported only for the process and thread scopes"},
        ErrorCase{"FunctionOutsideFile", doc("    - and:\n      - function:\n        - api: A\n"),
                  "function subscope supported only for file scope"},
        ErrorCase{"BasicBlockOutsideFunction",
                  doc("    - and:\n      - basic block:\n        - api: A\n", "instruction", "unsupported"),
                  "basic block subscope supported only for function scope"},
        ErrorCase{"InstructionOutsideCode",
                  doc("    - and:\n      - instruction:\n        - api: A\n", "file", "process"),
                  "instruction subscope supported only for function and basic block scope"},
        // The children of a subscope are checked against the subscope's scope alone.
        ErrorCase{"NestedSubscopeScope",
                  doc("    - and:\n      - function:\n        - and:\n          - function:\n            - api: A\n",
                      "file", "unsupported"),
                  "function subscope supported only for file scope"},
        ErrorCase{"UnknownKey", doc("    - apis: A\n"), "unexpected statement: apis"},
        ErrorCase{"DescriptionFirst", doc("    - description: d\n"), "unexpected statement: description"},
        ErrorCase{"DescriptionFirstInList", doc("    - or:\n      - api: A\n      - description: d\n        api: B\n"),
                  "unexpected statement: description"}),
    error_case_name);

// Feature values, descriptions and scope checks.
INSTANTIATE_TEST_SUITE_P(
    Features, RuleErrorTest,
    testing::Values(
        ErrorCase{"AmbiguousString", doc("    - string: 123\n"),
                  "ambiguous string value 123, must be defined as explicit string"},
        ErrorCase{"AmbiguousStringBoolean", doc("    - string: yes\n"),
                  "ambiguous string value yes, must be defined as explicit string"},
        ErrorCase{"OperandIndexNotInteger", doc("    - operand[x].number: 1\n"), "operand index must be an integer"},
        ErrorCase{"OperandOffsetIndexNotInteger", doc("    - operand[].offset: 1\n"),
                  "operand index must be an integer"},
        ErrorCase{"UnexpectedOs", doc("    - os: windows10\n"), "unexpected os value windows10"},
        ErrorCase{"OsWithInlineDescription", doc("    - os: windows = the os\n"),
                  "unexpected os value windows = the os"},
        ErrorCase{"UnexpectedFormat", doc("    - format: macho\n"), "unexpected format value macho"},
        ErrorCase{"UnexpectedArch", doc("    - arch: x86\n"), "unexpected arch value x86"},
        ErrorCase{"UnexpectedAccess", doc("    - property/execute: Foo::Bar\n"),
                  "unexpected property/execute access execute"},
        ErrorCase{"UnexpectedComType", doc("    - com/object: IUnknown\n"), "unexpected COM type: object"},
        ErrorCase{"UnknownComName", doc("    - com/class: NoSuchClass\n"),
                  "'NoSuchClass' doesn't exist in COM class database"},
        ErrorCase{"ComNameIsCaseSensitive", doc("    - com/interface: iunknown\n"),
                  "'iunknown' doesn't exist in COM interface database"},
        ErrorCase{"TwoDescriptionsOnFeature", doc("    - number: 0x10 = size\n      description: other\n"),
                  "unexpected value: \"0x10 = size\", only one description allowed (inline description with ` = `)"},
        ErrorCase{"EmptyInlineDescription", doc("    - api: \"CreateFileA = \"\n"),
                  "unexpected value: \"CreateFileA = \", description cannot be empty"},
        ErrorCase{"NumberNotNumeric", doc("    - number: ten = the count\n"),
                  "unexpected value: \"ten\", must begin with numerical value"},
        ErrorCase{"OffsetNotNumeric", doc("    - offset: \"0x\"\n"),
                  "unexpected value: \"0x\", must begin with numerical value"},
        ErrorCase{"NegativeHexText", doc("    - number: \"-0x10\"\n"),
                  "unexpected value: \"-0x10\", must begin with numerical value"},
        ErrorCase{"BytesNotHex", doc("    - bytes: 4D 5G\n"),
                  "unexpected bytes value: must be a valid hex sequence: \"4D 5G\""},
        ErrorCase{"BytesOddDigits", doc("    - bytes: 4D5\n"),
                  "unexpected bytes value: must be a valid hex sequence: \"4D5\""},
        ErrorCase{"BytesTooLong", doc("    - bytes: " + std::string(514, 'A') + "\n"),
                  "unexpected bytes value: byte sequences must be no larger than 256 bytes"},
        ErrorCase{"NzxorAtFileScope", doc("    - characteristic: nzxor\n", "file", "process"),
                  "feature characteristic(nzxor) not supported for scopes static-scope: file, dynamic-scope: process"},
        ErrorCase{"NzxorAtFileScopeOnly", doc("    - characteristic: nzxor\n", "file", "unsupported"),
                  "feature characteristic(nzxor) not supported for scopes static-scope: file"},
        ErrorCase{"UnknownCharacteristic", doc("    - characteristic: teleport\n"),
                  "feature characteristic(teleport) not supported for scopes static-scope: function, "
                  "dynamic-scope: process"},
        ErrorCase{"ImportAtFunctionScope", doc("    - import: kernel32.CreateFileA\n", "function", "unsupported"),
                  "feature import(kernel32.CreateFileA) not supported for scopes static-scope: function"},
        ErrorCase{"MnemonicAtCallScope", doc("    - mnemonic: xor\n", "unsupported", "call"),
                  "feature mnemonic(xor) not supported for scopes dynamic-scope: call"},
        ErrorCase{"ApiInGlobalScope", doc("    - api: A\n", "global", "unsupported"),
                  "feature api(A) not supported for scopes static-scope: global"},
        ErrorCase{"SubscopeChildAgainstSubscopeScope",
                  doc("    - and:\n      - instruction:\n        - characteristic: loop\n"),
                  "feature characteristic(loop) not supported for scopes static-scope: instruction"}),
    error_case_name);

// Counts and ranges.
INSTANTIATE_TEST_SUITE_P(
    Counts, RuleErrorTest,
    testing::Values(
        ErrorCase{"UnknownCountTerm", doc("    - count(apis(A)): 2\n"), "unexpected statement: apis"},
        ErrorCase{"UnknownRangeForm", doc("    - count(api(A)): many\n"), "unexpected range: many"},
        ErrorCase{"RangeNotANumber", doc("    - count(api(A)): x or more\n"), "unexpected range: x or more"},
        ErrorCase{"RangeFloat", doc("    - count(api(A)): 1.5\n"), "unexpected range: 1.5"},
        ErrorCase{"RangeMaxBelowMin", doc("    - count(basic blocks): (10, 2)\n"), "range max less than min"},
        ErrorCase{"RangeNegativeMin", doc("    - count(mnemonic(xor)): (-1, 2)\n"), "range min less than zero"},
        ErrorCase{"RangeNegativeMax", doc("    - count(mnemonic(xor)): (, -2)\n"), "range max less than zero"},
        ErrorCase{"RangeUnclosed", doc("    - count(mnemonic(xor)): (1, 2\n"), "invalid range: (1, 2"},
        ErrorCase{"RangeBadSide", doc("    - count(mnemonic(xor)): (a, 2)\n"), "invalid range: (a, 2)"},
        ErrorCase{"CountedFeatureScope", doc("    - count(characteristic(nzxor)): 2\n", "file", "unsupported"),
                  "feature characteristic(nzxor) not supported for scopes static-scope: file"},
        ErrorCase{"CountedBlocksAtBasicBlockScope", doc("    - count(basic blocks): 2\n", "basic block", "unsupported"),
                  "feature basic block not supported for scopes static-scope: basic block"}),
    error_case_name);

// Only the prefix is compared because the rest of the message comes from the regular expression
// engine's own error text.
TEST(RuleErrors, InvalidRegexKeepsTheFeatureError) {
  std::string msg = error_of(doc("    - string: /ab(c/\n"));
  // The prefix shows that the offending pattern, slashes included, is echoed back in the message.
  EXPECT_TRUE(msg.starts_with("invalid regular expression: /ab(c/")) << msg;
}

// Cases whose wording the format leaves open: they must be invalid rules all the same.
TEST(RuleErrors, MalformedDocumentsAreInvalidRules) {
  // Each text must raise InvalidRule with some non-empty message; the exact wording is left
  // unchecked. The list covers missing or wrongly typed sections, malformed "N or more" counts,
  // operand indexes and values of the wrong type, and description entries that are not text.
  const std::vector<std::string> texts = {
      "",
      "just text",
      "- a\n- b\n",
      "rule: 5\n",
      "rule:\n  features:\n    - api: A\n",
      "rule:\n  meta: []\n  features:\n    - api: A\n",
      "rule:\n  meta:\n    scopes: {static: function, dynamic: process}\n  features:\n    - api: A\n",
      "rule:\n  meta:\n    name: [a]\n    scopes: {static: function, dynamic: process}\n  features:\n    - api: A\n",
      "rule:\n  meta:\n    name: x\n    scopes: {static: function, dynamic: process}\n",
      doc("    - 2x or more:\n      - api: A\n"),
      doc("    - -1 or more:\n      - api: A\n"),
      doc("    - 99999999999999999999999 or more:\n      - api: A\n"),
      doc("    - operand[5].number: 1\n"),
      doc("    - operand[-1].offset: 1\n"),
      doc("    - operand[0].number: 1.5\n"),
      doc("    - operand[0].number: true\n"),
      doc("    - basic blocks: 2\n"),
      doc("    - count(basic blocks(x)): 2\n"),
      doc("    - count(api): 2\n"),
      doc("    - count(operand[0].number(1)): 2\n"),
      doc("    - count(api(A)): -1\n"),
      doc("    - count(api(A)): 99999999999999999999999\n"),
      doc("    - and: x\n"),
      doc("    - and:\n"),
      doc("    - not: {api: A}\n"),
      doc("    - and:\n      - 5\n"),
      doc("    - and:\n      - {}\n"),
      doc("    - api:\n"),
      doc("    - api: [a, b]\n"),
      doc("    - number: yes\n"),
      doc("    - number: 123456789012345678901234567890\n"),
      doc("    - offset: 1.5\n"),
      doc("    - number:\n"),
      doc("    - api: A\n      description: [x]\n"),
      doc("    - and:\n      - description: {a: b}\n      - api: A\n"),
  };
  // Runs every text even after one is accepted, so a single run lists all accepted inputs.
  for (const auto& text : texts) {
    std::string msg = error_of(text);
    // Prints the whole accepted document, since several entries differ only in one value.
    EXPECT_FALSE(msg.empty()) << "accepted:\n" << text;
  }
}

// ---------------------------------------------------------------------------------------
// Scopes

TEST(Scopes, UnsupportedMeansAbsent) {
  // The word "unsupported" for a flavour leaves that optional empty rather than storing a scope.
  Rule r = parse(doc(ONE_API, "function", "unsupported"));
  EXPECT_EQ(r.scopes.static_, Scope::FUNCTION);
  EXPECT_FALSE(r.scopes.dynamic.has_value());
  // The scopes text lists only the flavours that are present, so a static-only rule omits any
  // dynamic part.
  EXPECT_EQ(r.scopes.str(), "static-scope: function");
  // repr() includes the scopes while str() shows only the name.
  EXPECT_EQ(r.repr(), "Rule(scope=static-scope: function, name=test rule)");
  EXPECT_EQ(r.str(), "Rule(name=test rule)");

  // Dynamic-only rule: contains() checks the stored scopes, so FUNCTION is absent even though
  // call-level code runs inside functions.
  Rule d = parse(doc(ONE_API, "unsupported", "call"));
  EXPECT_EQ(d.scopes.str(), "dynamic-scope: call");
  EXPECT_TRUE(d.scopes.contains(Scope::CALL));
  EXPECT_FALSE(d.scopes.contains(Scope::FUNCTION));
}

TEST(Scopes, TextWithoutAnyScopeFails) {
  // A default-constructed Scopes has neither flavour, and formatting it throws instead of
  // returning an empty string.
  try {
    (void)Scopes{}.str();
    // Reached only if str() returns normally, which would mean an empty Scopes formatted without
    // error.
    FAIL();
  } catch (const InvalidRule& e) {
    EXPECT_EQ(e.msg(), "invalid rules class. at least one scope must be specified");
  }
}

TEST(Scopes, GlobalScopesPassValidation) {
  // Global is accepted for both flavours, and os is a feature allowed there (compare OsAtGlobal
  // and ApiInGlobalScope).
  Rule r = parse(doc("    - os: windows\n", "global", "global"));
  EXPECT_EQ(r.scopes.static_, Scope::GLOBAL);
  EXPECT_EQ(r.scopes.dynamic, Scope::GLOBAL);
}

TEST(Scopes, NamesRoundTrip) {
  // Assumes the Scope enumerators run contiguously from zero to SCOPE_COUNT - 1, so every one
  // round-trips through its name.
  for (size_t i = 0; i < SCOPE_COUNT; ++i) {
    auto s = static_cast<Scope>(i);
    EXPECT_EQ(scope_from_name(scope_name(s)), s);
  }
  EXPECT_EQ(scope_name(Scope::BASIC_BLOCK), "basic block");
  // Names use the spaced spelling from rule files. The underscore form is rejected, so
  // scope_from_name yields an empty result.
  EXPECT_FALSE(scope_from_name("basic_block"));
}

// ---------------------------------------------------------------------------------------
// Feature values

struct ValueCase {
  // Used as the gtest parameter name, so it must be unique and identifier-like.
  std::string name;
  // Features text exactly as it follows "features:", with its own indentation and newline.
  std::string features;
  Feature expected;
  std::string description;  // "" for none
  // File-only features such as import, export and section override this with "file", and os uses
  // "global".
  std::string static_scope = "function";
  friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }
};

class FeatureValueTest : public testing::TestWithParam<ValueCase> {};

// Each case builds a one-feature rule and compares the root feature, its kind and its description
// text.
TEST_P(FeatureValueTest, Builds) {
  const ValueCase& c = GetParam();
  Feature f = root_feature(c.features, c.static_scope);
  EXPECT_EQ(f, c.expected) << f.str();
  // Checks the kind apart from equality, so a value that compares equal across kinds would still
  // be caught.
  EXPECT_EQ(f.kind(), c.expected.kind());
  // An absent description and an empty one both read as "", which is harmless because an empty
  // inline description is rejected at parse time.
  EXPECT_EQ(std::string(f.description().value_or("")), c.description);
}

// Builds a byte string from integers 0 to 255, each narrowed to char, so values such as 0xC0
// survive as raw bytes.
std::string bytes_of(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Number values differ by form. An unquoted 010 is a YAML integer read as octal 8, while a quoted
// "010" goes through text parsing and gives decimal 10. An unquoted -0x10 gives -16, but the
// quoted "-0x10" is rejected. Bytes take hex digits even when YAML types them as a number: "90"
// becomes the single byte 0x90. An api value loses a module prefix, except for ordinals (#) and
// names containing "::".
INSTANTIATE_TEST_SUITE_P(
    Values, FeatureValueTest,
    testing::Values(
        ValueCase{"NumberHexWithInlineDescription", "    - number: 0x10 = size\n", Number(16), "size"},
        ValueCase{"NumberPlainHex", "    - number: 0x10\n", Number(16), ""},
        ValueCase{"NumberDecimal", "    - number: 16\n", Number(16), ""},
        ValueCase{"NumberOctal", "    - number: 010\n", Number(8), ""},
        ValueCase{"NumberQuotedDecimalText", "    - number: \"010\"\n", Number(10), ""},
        ValueCase{"NumberNegativePlainHex", "    - number: -0x10\n", Number(-16), ""},
        ValueCase{"NumberLargestUnsigned", "    - number: 0xFFFFFFFFFFFFFFFF\n", Number(UINT64_MAX), ""},
        ValueCase{"NumberFloat", "    - number: 1.5\n", Number(1.5), ""},
        ValueCase{"NumberDescriptionKey", "    - number: 4\n      description: four\n", Number(4), "four"},
        ValueCase{"NumberTextUnderscores", "    - number: \"1_000 = thousand\"\n", Number(1000), "thousand"},
        ValueCase{"Offset", "    - offset: 0x8 = field\n", Offset(8), "field"},
        ValueCase{"OperandNumber", "    - operand[1].number: 0x10\n", OperandNumber(1, 16), ""},
        ValueCase{"OperandOffsetText", "    - operand[4].offset: -8 = back\n", OperandOffset(4, -8), "back"},
        ValueCase{"StringKeepsSeparator", "    - string: a = b\n", String("a = b"), ""},
        ValueCase{"StringDescriptionKey", "    - string: abc\n      description: d\n", String("abc"), "d"},
        ValueCase{"StringQuotedNumber", "    - string: \"123\"\n", String("123"), ""},
        ValueCase{"RegexCaseInsensitive", "    - string: /abc/i\n", Regex("/abc/i"), ""},
        ValueCase{"NotQuiteARegex", "    - string: /x\n", String("/x"), ""},
        ValueCase{"Substring", "    - substring: abc = part\n", Substring("abc"), "part"},
        ValueCase{"ApiTrimsModule", "    - api: kernel32.CreateFileA\n", API("CreateFileA"), ""},
        ValueCase{"ApiOrdinalKeepsModule", "    - api: ws2_32.#1\n", API("ws2_32.#1"), ""},
        ValueCase{"ApiDotNetKeepsDots", "    - api: System.IO.File::Delete\n", API("System.IO.File::Delete"), ""},
        ValueCase{"ApiDotNetOneDot", "    - api: System.Convert::FromBase64String\n",
                  API("System.Convert::FromBase64String"), ""},
        ValueCase{"ApiWithDescription", "    - api: ntdll.NtOpenProcess = open\n", API("NtOpenProcess"), "open"},
        ValueCase{"ApiNumberTakenAsWritten", "    - api: 0x10\n", API("0x10"), ""},
        ValueCase{"Bytes", "    - bytes: 4D 5A 90\n", Bytes(bytes_of({0x4D, 0x5A, 0x90})), ""},
        ValueCase{"BytesLowerCaseWithDescription", "    - bytes: 4d5a = MZ\n", Bytes(bytes_of({0x4D, 0x5A})), "MZ"},
        ValueCase{"BytesMax", "    - bytes: " + std::string(512, 'f') + "\n", Bytes(std::string(256, '\xff')), ""},
        ValueCase{"BytesTypedAsNumber", "    - bytes: 90\n", Bytes(bytes_of({0x90})), ""},
        ValueCase{"Mnemonic", "    - mnemonic: xor\n", Mnemonic("xor"), ""},
        ValueCase{"Characteristic", "    - characteristic: tight loop\n", Characteristic("tight loop"), ""},
        ValueCase{"Os", "    - os: windows\n", OS("windows"), ""},
        ValueCase{"OsDragonfly", "    - os: dragonfly BSD\n", OS("dragonfly BSD"), ""},
        ValueCase{"Format", "    - format: dotnet\n", Format("dotnet"), ""},
        ValueCase{"Arch", "    - arch: any\n", Arch("any"), ""},
        ValueCase{"Property", "    - property: System.Env::Name\n", Property("System.Env::Name"), ""},
        ValueCase{"PropertyRead", "    - property/read: System.Env::Name = env\n",
                  Property("System.Env::Name", "read"), "env"},
        ValueCase{"PropertyWrite", "    - property/write: A::B\n", Property("A::B", "write"), ""},
        ValueCase{"Class", "    - class: System.Net.WebClient\n", Class("System.Net.WebClient"), ""},
        ValueCase{"Namespace", "    - namespace: System.Net\n", Namespace("System.Net"), ""},
        ValueCase{"Match", "    - match: create file\n", MatchedRule("create file"), ""},
        ValueCase{"Import", "    - import: kernel32.CreateFileA\n", Import("kernel32.CreateFileA"), "", "file"},
        ValueCase{"Export", "    - export: DllMain\n", Export("DllMain"), "", "file"},
        ValueCase{"Section", "    - section: .text = code\n", Section(".text"), "code", "file"},
        ValueCase{"FunctionName", "    - function-name: memcpy\n", FunctionName("memcpy"), "", "file"},
        ValueCase{"EmbeddedPe", "    - characteristic: embedded pe\n", Characteristic("embedded pe"), "", "file"},
        ValueCase{"SubstringAtFile", "    - substring: http\n", Substring("http"), "", "file"},
        ValueCase{"OsAtGlobal", "    - os: linux\n", OS("linux"), "", "global"}),
    [](const testing::TestParamInfo<ValueCase>& info) { return info.param.name; });

// A feature passes when either the static or the dynamic scope supports it, so only rules where
// every present scope rejects the feature fail.
TEST(FeatureValues, FeaturesValidForEitherScope) {
  // nzxor is no file feature, but the rule's static scope is function.
  EXPECT_EQ(error_of(doc("    - characteristic: nzxor\n", "function", "process")), "");
  // api is no file feature, but the dynamic scope is process.
  EXPECT_EQ(error_of(doc("    - api: A\n", "file", "process")), "");
}

TEST(FeatureValues, ComInterfaceGivesTextAndMemoryBytes) {
  // The description key beside com/interface is dropped; the expansion supplies its own
  // descriptions on the children.
  Rule r = parse(doc("    - com/interface: IUnknown\n      description: ignored\n"));
  const Statement* s = r.statement.statement();
  ASSERT_NE(s, nullptr);
  // A COM name expands into an or of two features, the GUID as text and the GUID as raw bytes, so
  // either form in a sample matches.
  EXPECT_EQ(s->kind(), Statement::Kind::OR);
  EXPECT_FALSE(s->description().has_value());
  auto children = s->get_children();
  ASSERT_EQ(children.size(), 2u);
  ASSERT_TRUE(children[0].feature() && children[1].feature());
  EXPECT_EQ(*children[0].feature(), String("00000000-0000-0000-C000-000000000046"));
  EXPECT_EQ(children[0].feature()->description(), "IID_IUnknown as GUID string");
  // For this GUID the first three groups are zero, so byte order is indistinguishable here; the
  // next test checks the reordering.
  EXPECT_EQ(*children[1].feature(),
            Bytes(bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46})));
  EXPECT_EQ(children[1].feature()->description(), "IID_IUnknown as bytes");
}

TEST(FeatureValues, ComClassBytesAreInGuidMemoryOrder) {
  // Calls the translation directly, without a rule document, and reads the children of the or it
  // returns.
  Node n = translate_com_feature("ShellLink", com::ComType::CLASS);
  auto children = n.statement()->get_children();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].feature()->text(), "00021401-0000-0000-C000-000000000046");
  // The text group 00021401 becomes 01 14 02 00, so the first group is stored byte-reversed. The
  // groups 0000 0000 here are zero, and C000-000000000046 is kept in text order.
  EXPECT_EQ(children[1].feature()->bytes(),
            bytes_of({0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0, 0, 0, 0, 0, 0, 0x46}));
  EXPECT_EQ(children[1].feature()->description(), "CLSID_ShellLink as bytes");
}

TEST(FeatureValues, ComLookupFailureIsLogged) {
  // The sink lambda captures nothing, so it reaches the collected messages through this static
  // vector.
  static std::vector<std::string> messages;
  // Cleared first so repeated runs of the test do not accumulate messages from earlier iterations.
  messages.clear();
  log::set_sink([](const log::Record& r) {
    // Keeps only error-level records, so lower-level logging during the lookup does not affect the
    // comparison.
    if (r.level == log::Level::Error) messages.emplace_back(r.message);
  });
  EXPECT_THROW(translate_com_feature("Nope", com::ComType::INTERFACE), InvalidRule);
  // Removes the capturing sink before asserting, so later tests do not append their errors to this
  // vector.
  log::set_sink(nullptr);
  // The failed lookup both logs this exact text, leading space included, and throws InvalidRule.
  EXPECT_EQ(messages, std::vector<std::string>{" Nope doesn't exist in COM interface database"});
}

// ---------------------------------------------------------------------------------------
// Descriptions and statements

TEST(Statements, DescriptionElementDescribesTheStatement) {
  // A "description" list entry describes the enclosing and statement; it is removed from the
  // children, leaving two.
  Rule r = parse(doc("    - and:\n      - api: A\n      - description: both\n      - api: B\n"));
  const Statement* s = r.statement.statement();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->description(), "both");
  EXPECT_EQ(s->get_children().size(), 2u);
  // The description prints as " = both" after the last child inside the parentheses.
  EXPECT_EQ(r.statement.str(), "and(api(A),api(B) = both)");
}

TEST(Statements, DescriptionKeyBesideStatementIsIgnored) {
  // A description key placed as a sibling of the statement key is ignored rather than rejected,
  // unlike a second description entry in the list.
  Rule r = parse(doc("    - or:\n      - api: A\n      description: ignored\n"));
  EXPECT_FALSE(r.statement.statement()->description().has_value());
}

TEST(Statements, PopStatementDescriptionEntry) {
  // Works on the raw YAML sequence: it removes the description entry from list.items and returns
  // its text.
  yaml::Node list = yaml::parse("- api: A\n- description: d\n- api: B\n");
  EXPECT_EQ(pop_statement_description_entry(list), "d");
  EXPECT_EQ(list.items.size(), 2u);
  // A second call finds no description entry left and returns nullopt without changing the list.
  EXPECT_EQ(pop_statement_description_entry(list), std::nullopt);
  yaml::Node two = yaml::parse("- description: a\n- description: b\n");
  // Two description entries in one list are an error, not a first-wins choice.
  EXPECT_THROW(pop_statement_description_entry(two), InvalidRule);
}

TEST(Statements, DuplicateFeaturesKeepTheFirst) {
  // The later duplicate api(A) with its own description is dropped entirely. The kept child is the
  // first one, without a description, so equality of features ignores descriptions.
  Rule r = parse(doc("    - or:\n      - api: A\n      - number: 1\n      - api: A\n        description: again\n"));
  auto children = r.statement.statement()->get_children();
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(*children[0].feature(), API("A"));
  EXPECT_FALSE(children[0].feature()->description().has_value());
  // A long list (searched through a hash set) keeps the first of each, in order.
  std::string wide = "    - or:\n";
  // Names repeat every 64th index. i=63 gives F31, a duplicate of i=31. i=127 gives F63, which is
  // new because i=63 produced F31. i=191 gives F95, a duplicate of i=95. That leaves 198 distinct
  // names.
  for (int i = 0; i < 200; ++i) wide += "      - api: F" + std::to_string(i % 64 == 63 ? i / 2 : i) + "\n";
  Rule w = parse(doc(wide));
  std::vector<std::string> names;
  for (const Node& c : w.statement.statement()->get_children()) names.push_back(std::string(c.feature()->text()));
  std::vector<std::string> expected;
  std::set<std::string> seen;
  // Computes the expected order independently: each name is kept at its first appearance, using a
  // std::set to detect repeats.
  for (int i = 0; i < 200; ++i) {
    std::string name = "F" + std::to_string(i % 64 == 63 ? i / 2 : i);
    if (seen.insert(name).second) expected.push_back(std::move(name));
  }
  EXPECT_EQ(expected.size(), 198u);  // F31 and F95 come twice
  // Order matters here, so duplicate removal must not reorder the survivors.
  EXPECT_EQ(names, expected);
  // Statements are never equal to each other: both nots stay.
  Rule s = parse(doc("    - and:\n      - not:\n        - api: A\n      - not:\n        - api: A\n"));
  EXPECT_EQ(s.statement.statement()->get_children().size(), 2u);
}

struct StatementCase {
  std::string name;
  std::string features;
  // The expected str() of the whole statement tree.
  std::string text;  // the tree's text form
  // Defaults to function/process; subscope cases override these so the nesting is legal.
  std::string static_scope = "function";
  std::string dynamic_scope = "process";
  friend void PrintTo(const StatementCase& c, std::ostream* os) { *os << c.name; }
};

class StatementTest : public testing::TestWithParam<StatementCase> {};

TEST_P(StatementTest, Builds) {
  const StatementCase& c = GetParam();
  // Passes both scopes through, so each case's subscopes are validated against its own scope pair.
  Rule r = parse(doc(c.features, c.static_scope, c.dynamic_scope));
  EXPECT_EQ(r.statement.str(), c.text);
}

// Counted ranges map as follows: "N or more" gives min N and max infinity; "N or fewer" gives min
// 0; a bare N gives min = max = N; "(a, b)" sets both bounds; a missing min becomes 0 and a
// missing max becomes infinity. "optional" and "N or more" blocks both print as some(...). A
// subscope with several children wraps them in an and, which takes the description entry.
INSTANTIATE_TEST_SUITE_P(
    Trees, StatementTest,
    testing::Values(
        StatementCase{"Or", "    - or:\n      - api: A\n      - api: B\n", "or(api(A),api(B))"},
        StatementCase{"Not", "    - not:\n      - api: A\n", "not(api(A))"},
        StatementCase{"SomeWithDescription", "    - 2 or more:\n      - api: A\n      - api: B\n"
                      "      - description: two\n", "some(api(A),api(B) = two)"},
        StatementCase{"Optional", "    - optional:\n      - api: A\n", "some(api(A))"},
        StatementCase{"EmptyAnd", "    - and: []\n", "and()"},
        StatementCase{"CountOrMore", "    - count(mnemonic(xor)): 2 or more\n",
                      "range(mnemonic(xor), min=2, max=infinity)"},
        StatementCase{"CountOrFewer", "    - count(api(kernel32.Sleep)): 3 or fewer\n",
                      "range(api(Sleep), min=0, max=3)"},
        StatementCase{"CountExact", "    - count(characteristic(nzxor)): 0\n",
                      "range(characteristic(nzxor), min=0, max=0)"},
        StatementCase{"CountBlocksRange", "    - count(basic blocks): (2, 10)\n", "range(basic block, min=2, max=10)"},
        StatementCase{"CountRangeNoMin", "    - count(basic blocks): (, 3)\n", "range(basic block, min=0, max=3)"},
        StatementCase{"CountRangeMinOnly", "    - count(basic blocks): (5)\n",
                      "range(basic block, min=5, max=infinity)"},
        StatementCase{"CountStringKeepsSeparator", "    - count(string(a = b)): 2\n",
                      "range(string(a = b), min=2, max=2)"},
        StatementCase{"CountStringParens", "    - count(string(f(x))): 1\n", "range(string(f(x)), min=1, max=1)"},
        StatementCase{"CountNumber", "    - count(number(0x10 = size)): 2\n",
                      "range(number(0x10 = size), min=2, max=2)"},
        StatementCase{"CountRegex", "    - count(string(/a.c/)): 1\n", "range(regex(string =~ /a.c/), min=1, max=1)"},
        StatementCase{"CountBytes", "    - count(bytes(00 01)): 1\n", "range(bytes(00 01), min=1, max=1)"},
        StatementCase{"InstructionSeveralChildren",
                      "    - and:\n      - instruction:\n        - mnemonic: mov\n        - number: 1\n"
                      "        - description: load\n",
                      "and(subscope(and(mnemonic(mov),number(0x1)) = load))"},
        StatementCase{"InstructionOneChild", "    - or:\n      - instruction:\n        - mnemonic: mov\n",
                      "or(subscope(mnemonic(mov)))"},
        StatementCase{"BasicBlockInFunction", "    - and:\n      - basic block:\n        - characteristic: tight loop\n",
                      "and(subscope(characteristic(tight loop)))"},
        StatementCase{"FunctionInFile", "    - and:\n      - function:\n        - api: A\n",
                      "and(subscope(api(A)))", "file", "unsupported"},
        StatementCase{"ProcessThreadCall",
                      "    - and:\n      - process:\n        - thread:\n          - call:\n            - api: A\n",
                      "and(subscope(subscope(subscope(api(A)))))", "unsupported", "file"},
        StatementCase{"ThreadInProcess", "    - and:\n      - thread:\n        - api: A\n",
                      "and(subscope(api(A)))", "unsupported", "process"},
        StatementCase{"CallInThread", "    - and:\n      - call:\n        - api: A\n", "and(subscope(api(A)))",
                      "unsupported", "thread"}),
    [](const testing::TestParamInfo<StatementCase>& info) { return info.param.name; });

TEST(Statements, CountCarriesTheInlineDescriptionTwice) {
  // The inline description sits inside the counted feature's parentheses.
  Rule r = parse(doc("    - count(api(A = first)): 2\n"));
  // The static_cast relies on the root being a Range, which the next assertion checks on the
  // base-class kind.
  const auto* range = static_cast<const Range*>(r.statement.statement());
  ASSERT_EQ(range->kind(), Statement::Kind::RANGE);
  // The inline text "first" is stored both on the Range and on its child feature.
  EXPECT_EQ(range->description(), "first");
  EXPECT_EQ(range->child().description(), "first");
  EXPECT_EQ(range->min(), 2u);
  // A bare count of 2 means exactly two, so min and max are equal.
  EXPECT_EQ(range->max(), 2u);
}

TEST(Statements, SubscopeScopes) {
  Rule r = parse(doc("    - and:\n      - basic block:\n        - api: A\n"));
  // The and's first child is the basic block subscope; the cast relies on the kind assertion that
  // follows.
  const auto* sub = static_cast<const Subscope*>(r.statement.statement()->get_children()[0].statement());
  ASSERT_EQ(sub->kind(), Statement::Kind::SUBSCOPE);
  EXPECT_EQ(sub->scope(), Scope::BASIC_BLOCK);
}

// ---------------------------------------------------------------------------------------
// Helpers

TEST(ParseInt, Forms) {
  // A nullopt value means parse_int must reject the text.
  struct Case {
    std::string text;
    std::optional<NumberValue> value;
  };
  // These cases cover the text-number rules. Only lowercase "0x" marks hex, and it cannot be
  // negative. Leading zeros stay decimal, so "010" is 10. Single underscores may appear only
  // between digits or right after 0x. Surrounding spaces and a leading "+" are allowed. Values
  // must fit in [INT64_MIN, UINT64_MAX], so one past either end is rejected. Decimal fractions are
  // rejected.
  const std::vector<Case> cases = {
      {"0x10", NumberValue(16)},
      {"0xff ", NumberValue(255)},
      {"16", NumberValue(16)},
      {" -16 ", NumberValue(-16)},
      {"+7", NumberValue(7)},
      {"010", NumberValue(10)},
      {"1_000", NumberValue(1000)},
      {"0x_ff", NumberValue(255)},
      {"18446744073709551615", NumberValue(UINT64_MAX)},
      {"-9223372036854775808", NumberValue(INT64_MIN)},
      {"18446744073709551616", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"0X10", std::nullopt},
      {"-0x10", std::nullopt},
      {"0x", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"ten", std::nullopt},
      {"", std::nullopt},
      {"1.5", std::nullopt},
  };
  // Compares presence first, so a wrongly accepted text reports which case failed even when no
  // value is expected.
  for (const auto& c : cases) {
    auto v = parse_int(c.text);
    EXPECT_EQ(v.has_value(), c.value.has_value()) << c.text;
    // Compares values only when both are present, so a presence mismatch is not reported twice.
    if (v && c.value) {
      EXPECT_EQ(*v, *c.value) << c.text;
    }
  }
}

TEST(ParseRange, Forms) {
  using R = std::pair<std::optional<uint64_t>, std::optional<uint64_t>>;
  EXPECT_EQ(parse_range("(2, 10)"), (R{2, 10}));
  EXPECT_EQ(parse_range("(, 3)"), (R{std::nullopt, 3}));
  EXPECT_EQ(parse_range("(5)"), (R{5, std::nullopt}));
  EXPECT_EQ(parse_range("(5,)"), (R{5, std::nullopt}));
  // Empty parentheses are accepted here with both sides missing.
  EXPECT_EQ(parse_range("()"), (R{std::nullopt, std::nullopt}));
  // Bounds use the same number parsing, so hex works: (0x10, 0x20) gives 16 and 32.
  EXPECT_EQ(parse_range("(0x10, 0x20)"), (R{16, 32}));
  struct Bad {
    std::string text, message;
  };
  // The parentheses are required, negative sides are rejected per side, and a max below the min is
  // rejected.
  for (const Bad& b : std::vector<Bad>{{"2, 10", "invalid range: 2, 10"},
                                       {"(2, 10", "invalid range: (2, 10"},
                                       {"(", "invalid range: ("},
                                       {"(-1,)", "range min less than zero"},
                                       {"(,-1)", "range max less than zero"},
                                       {"(3, 2)", "range max less than min"}}) {
    // Each bad text must throw; falling through to ADD_FAILURE records the text and continues with
    // the rest of the list.
    try {
      parse_range(b.text);
      ADD_FAILURE() << b.text;
    } catch (const InvalidRule& e) {
      EXPECT_EQ(e.msg(), b.message);
    }
  }
}

TEST(ParseBytes, Limits) {
  // An empty text gives an empty byte string rather than an error.
  EXPECT_EQ(parse_bytes(""), "");
  EXPECT_EQ(parse_bytes("00 ff"), bytes_of({0, 0xff}));
  // 512 hex digits give 256 bytes, the largest accepted size; 514 digits give 257 bytes and throw.
  EXPECT_EQ(parse_bytes(std::string(512, '0')).size(), 256u);
  EXPECT_THROW(parse_bytes(std::string(514, '0')), InvalidRule);
  // The "0x" prefix is not accepted, because "x" is not a hex digit.
  EXPECT_THROW(parse_bytes("0x10"), InvalidRule);
}

TEST(TrimDllPart, Forms) {
  // The module prefix before the dot is dropped for plain imports.
  EXPECT_EQ(trim_dll_part("kernel32.CreateFileA"), "CreateFileA");
  EXPECT_EQ(trim_dll_part("CreateFileA"), "CreateFileA");
  // An ordinal after the dot keeps its module, since the ordinal alone would not name a function.
  EXPECT_EQ(trim_dll_part("ws2_32.#1"), "ws2_32.#1");
  // Names with "::" keep every dot, so .NET namespaces stay whole.
  EXPECT_EQ(trim_dll_part("System.IO.File::Delete"), "System.IO.File::Delete");
  EXPECT_EQ(trim_dll_part("System.Convert::FromBase64String"), "System.Convert::FromBase64String");
}

TEST(ParseFeature, Keys) {
  // Maps a plain feature key to its kind. The plural "basic blocks" used in counts maps to
  // BasicBlock.
  EXPECT_EQ(parse_feature("function-name"), FeatureKind::FunctionName);
  EXPECT_EQ(parse_feature("basic blocks"), FeatureKind::BasicBlock);
  EXPECT_EQ(parse_feature("match"), FeatureKind::MatchedRule);
  // Keys carrying an access suffix or an operand index are not handled by this lookup and return
  // nullopt, and "regex" is not a key.
  EXPECT_EQ(parse_feature("property/read"), std::nullopt);
  EXPECT_EQ(parse_feature("operand[0].number"), std::nullopt);
  EXPECT_EQ(parse_feature("regex"), std::nullopt);
}

// ---------------------------------------------------------------------------------------
// Rule operations

TEST(Rule, SubscopeExtraction) {
  // File-scoped rule with two function subscopes, one directly under the and and one inside an or,
  // plus a plain string feature.
  Rule r = parse(doc("    - and:\n      - function:\n        - api: A\n      - or:\n        - function:\n"
                     "          - api: B\n      - string: x\n",
                     "file", "unsupported"));
  // Each subscope becomes its own rule, and the original tree is rewritten to match those rules by
  // name.
  std::vector<Rule> lifted = r.extract_subscope_rules();
  ASSERT_EQ(lifted.size(), 2u);
  std::set<std::string> names;
  for (const Rule& sub : lifted) {
    names.insert(sub.name);
    // A lifted name is the parent name, a slash, and 32 lowercase hex digits; "test rule/" is 10
    // characters, giving 42 in total.
    ASSERT_EQ(sub.name.size(), std::string("test rule/").size() + 32);
    EXPECT_TRUE(sub.name.starts_with("test rule/"));
    std::string suffix = sub.name.substr(10);
    EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos);
    // With the dashes removed from a version 4 UUID, index 12 holds the version digit and index 16
    // holds the variant digit.
    EXPECT_EQ(suffix[12], '4') << "version 4";
    EXPECT_NE(std::string("89ab").find(suffix[16]), std::string::npos) << "RFC 4122 variant";
    // The lifted rule's static scope is the subscope's scope, and the dynamic scope is absent
    // because function is a static scope.
    EXPECT_EQ(sub.scopes.static_, Scope::FUNCTION);
    EXPECT_FALSE(sub.scopes.dynamic);
    EXPECT_TRUE(sub.is_subscope_rule());
    ASSERT_TRUE(sub.get_meta("lib"));
    // Lifted rules are marked lib, name the parent in velk/parent, repeat their own name in meta,
    // and have no source text.
    EXPECT_TRUE(sub.get_meta("lib")->boolean);
    EXPECT_EQ(sub.get_meta("velk/parent")->text, "test rule");
    EXPECT_EQ(sub.get_meta("name")->text, sub.name);
    EXPECT_EQ(sub.get_meta("scopes")->find("static")->text, "function");
    // The absent dynamic scope is written into the meta as an explicit null rather than omitted.
    EXPECT_TRUE(sub.get_meta("scopes")->find("dynamic")->is_null());
    EXPECT_TRUE(sub.definition().empty());
  }
  EXPECT_EQ(names.size(), 2u);
  // Lifted rules come back in tree order: the direct subscope first, then the one inside the or.
  EXPECT_EQ(lifted[0].statement.str(), "api(A)");
  EXPECT_EQ(lifted[1].statement.str(), "api(B)");
  // Each subscope is replaced in place by a match feature, so the or stays and the string feature
  // is untouched.
  EXPECT_EQ(r.statement.str(), "and(match(" + lifted[0].name + "),or(match(" + lifted[1].name + ")),string(x))");
  EXPECT_FALSE(r.is_subscope_rule());
  // Once rewritten, the rule has no subscopes left, so extracting again returns nothing.
  EXPECT_TRUE(r.extract_subscope_rules().empty());
}

TEST(Rule, NestedSubscopesStayInTheLiftedRule) {
  // Dynamic-only rule whose process subscope contains an and holding a thread subscope.
  Rule r = parse(doc("    - and:\n      - process:\n        - and:\n          - thread:\n            - api: A\n",
                     "unsupported", "file"));
  // Extraction lifts one level per call: only the process subscope is lifted, and the thread
  // subscope stays inside it.
  std::vector<Rule> lifted = r.extract_subscope_rules();
  ASSERT_EQ(lifted.size(), 1u);
  EXPECT_EQ(lifted[0].scopes.dynamic, Scope::PROCESS);
  // The lifted rule is dynamic only, so its static scope is written as null in the meta.
  EXPECT_EQ(lifted[0].get_meta("scopes")->find("static")->is_null(), true);
  // Extracting again from the lifted rule lifts the thread subscope and names that lifted rule as
  // parent.
  std::vector<Rule> next = lifted[0].extract_subscope_rules();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].scopes.dynamic, Scope::THREAD);
  EXPECT_EQ(next[0].get_meta("velk/parent")->text, lifted[0].name);
}

TEST(Rule, SubscopeDirectlyInsideSubscopeIsLiftedToo) {
  // The thread subscope is the process subscope's only child, with no and between them.
  Rule r = parse(doc("    - and:\n      - process:\n        - thread:\n            - api: A\n", "unsupported", "file"));
  std::vector<Rule> process_rules = r.extract_subscope_rules();
  ASSERT_EQ(process_rules.size(), 1u);
  // Before its own extraction, the lifted process rule's root is the thread Subscope itself.
  EXPECT_EQ(process_rules[0].statement.statement()->kind(), Statement::Kind::SUBSCOPE);
  std::vector<Rule> thread_rules = process_rules[0].extract_subscope_rules();
  ASSERT_EQ(thread_rules.size(), 1u);
  // The replacement for a subscope at the root is wrapped in an and, so the root is a statement
  // holding the match.
  EXPECT_EQ(process_rules[0].statement.str(), "and(match(" + thread_rules[0].name + "))");
  FeatureSet fs;
  // The rewritten root must evaluate without throwing even when the feature set is empty.
  EXPECT_NO_THROW(process_rules[0].evaluate(fs));
}

TEST(Rule, SubscopeOfUnknownScopeFails) {
  std::vector<Node> children;
  // A Subscope built in code with a cast integer rather than a named scope, which the YAML parser
  // would never produce.
  children.emplace_back(std::make_unique<Subscope>(static_cast<Scope>(42), Node(API("A"))));
  // Constructor arguments are the name, the scopes, the root node and the meta mapping, here
  // empty.
  Rule r("r", Scopes{Scope::FILE, std::nullopt}, Node(std::make_unique<And>(std::move(children))),
         yaml::Node::mapping());
  try {
    r.extract_subscope_rules();
    FAIL();
  } catch (const InvalidRule& e) {
    // Only the ends of the message are checked, leaving open how the invalid scope value is
    // printed.
    EXPECT_TRUE(e.msg().starts_with("scope ") && e.msg().ends_with(" is not a valid subscope")) << e.msg();
  }
}

TEST(Rule, Dependencies) {
  Rule lib1 = parse(doc("    - api: A\n"));
  lib1.name = "lib one";
  Rule lib2 = parse(doc("    - api: B\n"));
  lib2.name = "lib two";
  NamespaceIndex index;
  // Maps a namespace to the rules in it, so a match on "host" stands for both lib rules.
  index["host"] = {&lib1, &lib2};
  index["both"] = {&lib2};  // a namespace that is also a rule name counts as the namespace

  Rule r = parse(doc("    - and:\n      - match: host\n      - or:\n        - match: other rule\n"
                     "        - not:\n          - match: lib one\n      - count(match(both)): 2\n"
                     "      - api: C\n"));
  // Namespace matches expand to their rules, and unknown names such as "other rule" are kept as
  // written. Matches under not and inside a count are included. Each name appears once even though
  // lib one and lib two are each reached twice.
  EXPECT_EQ(r.get_dependencies(index), (std::vector<std::string>{"lib one", "lib two", "other rule"}));
  // A rule without match features has no dependencies.
  EXPECT_TRUE(parse(doc("    - api: A\n")).get_dependencies(index).empty());
}

TEST(Rule, ExtractAllFeatures) {
  // Features sit at several depths: directly under and, inside or, counted inside a Range, and
  // under not.
  Rule r = parse(doc("    - and:\n      - api: A\n      - or:\n        - api: A\n          description: again\n"
                     "        - count(mnemonic(xor)): 2\n      - not:\n        - number: 1\n"));
  std::vector<Feature> features = r.extract_all_features();
  // api(A) appears twice but is returned once. The second copy's description does not make it
  // distinct, and the counted mnemonic and the negated number are included.
  EXPECT_EQ(features, (std::vector<Feature>{API("A"), Mnemonic("xor"), Number(1)}));
  EXPECT_EQ(parse(doc("    - api: A\n")).extract_all_features(), std::vector<Feature>{API("A")});
}

TEST(Rule, MetaFlags) {
  // Only a namespace exactly equal to internal/limitation/file marks a file limitation rule; a
  // deeper namespace does not.
  Rule lim = parse(doc("    - import: x\n", "file", "unsupported", "    namespace: internal/limitation/file\n"));
  EXPECT_TRUE(lim.is_file_limitation_rule());
  Rule other = parse(doc(ONE_API, "function", "process", "    namespace: internal/limitation/file/x\n"));
  EXPECT_FALSE(other.is_file_limitation_rule());
  EXPECT_FALSE(parse(doc(ONE_API)).is_file_limitation_rule());
  // The velk/subscope-rule key is read for its value, so false leaves the rule ordinary.
  EXPECT_FALSE(parse(doc(ONE_API, "function", "process", "    velk/subscope-rule: false\n")).is_subscope_rule());
}

TEST(Rule, KeepsMetaInOrderAndTheDefinition) {
  std::string text = doc(ONE_API, "function", "process", "    authors:\n      - someone\n    custom: 5\n");
  Rule r = parse(text);
  // definition() returns the source text unchanged, not a reformatted copy.
  EXPECT_EQ(r.definition(), text);
  ASSERT_TRUE(r.meta().is_mapping());
  std::vector<std::string> keys;
  for (const auto& e : r.meta().entries) keys.push_back(e.key.text);
  // Meta keys keep source order, so extra_meta from doc lands between name and scopes.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "authors", "custom", "scopes"}));
}

TEST(Rule, ToYamlReadsBackToTheSameRuleAndIsStable) {
  const std::string text =
      "# capability: a socket and a connection\n"
      "rule:\n"
      "  meta:\n"
      "    scopes:\n"
      "      static: function\n"
      "      dynamic: unsupported\n"
      "    authors:\n"
      "      - 'velk developers'  # quoted on purpose\n"
      "    name: \"connect TCP socket\"\n"
      "    namespace: communication/socket\n"
      "  features:\n"
      "    - and:\n"
      "      # the two calls\n"
      "      - api: ws2_32.socket\n"
      "      - number: 0x6 = IPPROTO_TCP\n"
      "      - string: '/conn(ect)?/i'\n";
  // The source has a comment line before rule, meta keys in a non-standard order, a single-quoted
  // author with a trailing comment, and a comment inside the features list.
  Rule r = Rule::from_yaml(text);
  std::string formatted = r.to_yaml();
  // Formatting keeps comments and the original quoting, so a reviewer's notes survive rewriting.
  EXPECT_NE(formatted.find("# the two calls"), std::string::npos) << formatted;
  EXPECT_NE(formatted.find("'velk developers'  # quoted on purpose"), std::string::npos) << formatted;
  // Whatever order the source used, name must come before namespace in the output.
  EXPECT_LT(formatted.find("name:"), formatted.find("namespace:"));
  Rule back = Rule::from_yaml(formatted);
  EXPECT_EQ(back.name, r.name);
  EXPECT_EQ(back.statement.str(), r.statement.str());
  EXPECT_EQ(back.scopes, r.scopes);
  // Formatting the already formatted text again gives identical text, so repeated formatting makes
  // no further changes.
  EXPECT_EQ(back.to_yaml(), formatted);
}

TEST(Rule, CloneIsDeep) {
  Rule r = parse(doc("    - and:\n      - api: A\n"));
  // The copy must own a separate statement tree while keeping the same text and definition.
  Rule c = r.clone();
  EXPECT_EQ(c.statement.str(), r.statement.str());
  // Different statement pointers show the tree was copied rather than shared.
  EXPECT_NE(c.statement.statement(), r.statement.statement());
  EXPECT_EQ(c.definition(), r.definition());
}

TEST(Rule, EvaluateCounts) {
  // Clears the global counters, because earlier tests also evaluate rules and would inflate them.
  perf::reset();
  Rule r = parse(doc("    - api: A\n"));
  FeatureSet fs;
  // The feature is recorded at one address, enough for api(A) to match.
  fs.add(API("A"), AbsoluteVirtualAddress(1));
  EXPECT_TRUE(r.evaluate(fs).success);
  EXPECT_EQ(perf::counters()["evaluate.feature.rule"], 1u);
  // One rule evaluation and two feature-level evaluations are counted for this one-feature rule.
  EXPECT_EQ(perf::counters()["evaluate.feature"], 2u);
}

// ---------------------------------------------------------------------------------------
// Rule metadata and rule files

TEST(RuleMetadata, AttackAndMbcEntries) {
  // The text splits on "::" into tactic and technique, with the bracketed id taken from the end;
  // no third part leaves the subtechnique empty.
  AttackSpec a = AttackSpec::from_str("Collection::Screen Capture [T1113]");
  EXPECT_EQ(a.parts, (std::vector<std::string>{"Collection", "Screen Capture"}));
  EXPECT_EQ(a.tactic, "Collection");
  EXPECT_EQ(a.technique, "Screen Capture");
  EXPECT_EQ(a.subtechnique, "");
  EXPECT_EQ(a.id, "T1113");
  // Without "::" and brackets, the whole text lands in id and parts holds a single empty string.
  AttackSpec e = AttackSpec::from_str("Execution");
  EXPECT_EQ(e.parts, std::vector<std::string>{""});
  EXPECT_EQ(e.tactic, "");
  EXPECT_EQ(e.id, "Execution");
  // MBC entries split into objective, behavior and method the same way, and the id keeps its
  // dotted suffix.
  MBCSpec m = MBCSpec::from_str("Anti-Behavioral Analysis::Debugger Detection::Timing [B0001.032]");
  EXPECT_EQ(m.objective, "Anti-Behavioral Analysis");
  EXPECT_EQ(m.behavior, "Debugger Detection");
  EXPECT_EQ(m.method, "Timing");
  EXPECT_EQ(m.id, "B0001.032");
}

TEST(RuleMetadata, ReadsTheMeta) {
  // The meta mixes flow and block lists, a boolean lib and a maec key, to test each reader.
  Rule r = parse(doc(ONE_API, "function", "unsupported",
                     "    namespace: host/file\n    authors: [a, b]\n    lib: true\n    description: d\n"
                     "    att&ck:\n      - Discovery::File and Directory Discovery [T1083]\n"
                     "    maec/malware-family: fam\n"));
  RuleMetadata m = rule_metadata_from_rule(r);
  EXPECT_EQ(m.name, "test rule");
  EXPECT_EQ(m.namespace_, "host/file");
  EXPECT_EQ(m.authors, (std::vector<std::string>{"a", "b"}));
  // The scopes come from the parsed rule, so unsupported dynamic becomes an empty optional.
  EXPECT_EQ(m.scopes, (Scopes{Scope::FUNCTION, std::nullopt}));
  ASSERT_EQ(m.attack.size(), 1u);
  EXPECT_EQ(m.attack[0].id, "T1083");
  EXPECT_TRUE(m.lib);
  EXPECT_FALSE(m.is_subscope_rule);
  EXPECT_EQ(m.description, "d");
  EXPECT_EQ(m.maec.malware_family, "fam");
  // A maec key absent from the meta leaves its field empty.
  EXPECT_FALSE(m.maec.malware_category);
}

// Writes rule files into a shared temporary directory and reads them back through the path-aware
// loader.
class RuleFileTest : public testing::Test {
 protected:
  std::filesystem::path write(const std::string& name, const std::string& content) {
    // All files share one directory, and writing a name again replaces the earlier content.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "velk_test_rules";
    std::filesystem::create_directories(dir);
    std::filesystem::path p = dir / name;
    // Binary mode writes the bytes unchanged, which the not-UTF-8 case needs.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  // The text of the InvalidRuleWithPath raised for the file, or "".
  std::string file_error(const std::filesystem::path& p) {
    try {
      Rule::from_yaml_file(p);
    } catch (const InvalidRuleWithPath& e) {
      // The exception carries the path as given, so the message prefix can be rebuilt from it.
      EXPECT_EQ(e.path(), p.string());
      // Returns the full what() text, prefix and path included, not just the message.
      return e.what();
    }
    return "";
  }
};

TEST_F(RuleFileTest, ReadsAValidRule) {
  // File loading also validates metadata, so unlike plain doc text this rule needs an authors
  // list.
  auto p = write("ok.yml", doc(ONE_API, "function", "process", "    authors: [someone]\n"));
  Rule r = Rule::from_yaml_file(p);
  EXPECT_EQ(r.name, "test rule");
}

TEST_F(RuleFileTest, ErrorsCarryThePath) {
  struct Case {
    std::string name, content, message;
  };
  // The first four cases would parse with from_yaml but fail the metadata checks that only file
  // loading applies. bad_yaml leaves the message open. In not_utf8, "rule:\n", "  meta:\n" and "
  // name: " take 6 + 8 + 10 = 24 bytes, so the 0xff byte sits at offset 24.
  const std::vector<Case> cases = {
      {"no_authors.yml", doc(ONE_API), "rule metadata: authors: field required"},
      {"authors_text.yml", doc(ONE_API, "function", "process", "    authors: someone\n"),
       "rule metadata: authors: must be a list of texts, not string"},
      {"attack_entry.yml", doc(ONE_API, "function", "process", "    authors: [a]\n    att&ck: [5]\n"),
       "rule metadata: att&ck[0]: must be text, not int"},
      {"lib_text.yml", doc(ONE_API, "function", "process", "    authors: [a]\n    lib: maybe\n"),
       "rule metadata: lib: must be a boolean, not string"},
      {"bad_rule.yml", doc("    - apis: A\n", "function", "process", "    authors: [a]\n"),
       "unexpected statement: apis"},
      {"bad_yaml.yml", "rule: [\n", ""},
      {"not_utf8.yml", "rule:\n  meta:\n    name: \xff\xfe\n", "not valid UTF-8: cannot decode byte 0xff at offset 24"},
  };
  for (const auto& c : cases) {
    auto p = write(c.name, c.content);
    std::string text = file_error(p);
    // Every error names the file after the fixed prefix, followed by ": " and the message.
    std::string prefix = "invalid rule: " + p.string() + ": ";
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    // An empty expected message checks only the prefix, for YAML errors whose wording comes from
    // the reader.
    if (!c.message.empty()) {
      EXPECT_EQ(text, prefix + c.message);
    }
  }
}

TEST_F(RuleFileTest, MissingFileIsAnIOError) {
  // A file that cannot be read raises IOError, not a rule error.
  EXPECT_THROW(Rule::from_yaml_file("/nonexistent/velk/rule.yml"), IOError);
}

// ---------------------------------------------------------------------------------------
// Hostile input: always an InvalidRule, never a crash.

TEST(HostileInput, EndsWithInvalidRule) {
  // Ten thousand unclosed flow sequences.
  std::string deep_flow(10'000, '[');
  // Ten thousand unclosed {and: [ openings, nesting statements far beyond any real rule.
  std::string deep_statements = doc("    - ");
  for (int i = 0; i < 10'000; ++i) deep_statements += "{and: [";
  std::string deep_block;
  // Line i is indented by i spaces, so each key nests under the one before, a thousand levels
  // deep.
  for (int i = 0; i < 1'000; ++i) deep_block += std::string(static_cast<size_t>(i), ' ') + "a:\n";
  // One 50 MB text, built in place: large allocations are slow on some machines.
  std::string huge = doc("    - string: \"");
  // Grows the string in place by 50 MiB of x characters between the quotes, instead of building a
  // separate 50 MiB temporary and appending it.
  huge.resize(huge.size() + (50u << 20), 'x');
  huge += "\"\n";
  std::string garbage;
  // A fixed seed makes the random bytes the same on every run, so a failure can be reproduced.
  uint32_t state = 12345;
  for (int i = 0; i < (1 << 20); ++i) {
    state = state * 1103515245u + 12345u;
    // Takes the top byte of each state, since the low bits of this kind of generator repeat with
    // short periods.
    garbage.push_back(static_cast<char>(state >> 24));
  }

  // The views refer to the local strings above and to literals, all of which outlive the loop.
  const std::vector<std::pair<std::string, std::string_view>> inputs = {
      {"not UTF-8", "rule:\n  meta:\n    name: \xc3\x28\n"},
      {"lone surrogate", "rule:\n  meta:\n    name: \xed\xa0\x80\n"},
      {"not YAML", "rule: {meta: [}\n"},
      {"tab indentation", "rule:\n\tmeta: x\n"},
      {"two documents", "rule: 1\n---\nrule: 2\n"},
      {"unknown tag", "rule: !!python/object:os.system {}\n"},
      {"flow nesting", deep_flow},
      {"block nesting", deep_block},
      {"statement nesting", deep_statements},
      {"50 MB rule", huge},
      {"1 MB of random bytes", garbage},
  };
  // Every input must end in InvalidRule with a message; acceptance or any other std::exception
  // fails the case by name.
  for (const auto& [name, text] : inputs) {
    try {
      Rule::from_yaml(text);
      ADD_FAILURE() << name << ": accepted";
    } catch (const InvalidRule& e) {
      EXPECT_FALSE(e.msg().empty()) << name;
    } catch (const std::exception& e) {
      // Names the exception's type, so a stray library error such as a bad allocation is told
      // apart from a parser bug.
      ADD_FAILURE() << name << ": " << exception_type_name(e) << ": " << e.what();
    }
  }
}

TEST(HostileInput, StatementDepthIsCappedForHandBuiltDocuments) {
  // Deeper than the YAML reader allows, so only a document built in memory gets here.
  yaml::Node node = yaml::Node::mapping();
  // The innermost node is a single api feature mapping.
  node.set("api", yaml::Node::from_string("A"));
  // Each pass wraps the current node as the only item of an and, giving MAX_STATEMENT_DEPTH + 5
  // levels.
  for (size_t i = 0; i < MAX_STATEMENT_DEPTH + 5; ++i) {
    yaml::Node list = yaml::Node::sequence();
    // The node is moved into the list and then reassigned, so each level owns the one below it.
    list.items.push_back(std::move(node));
    node = yaml::Node::mapping();
    node.set("and", std::move(list));
  }
  try {
    // Calls the statement builder directly, skipping the YAML reader, whose own nesting limit
    // would stop the document first.
    build_statements(node, Scopes{Scope::FUNCTION, std::nullopt});
    FAIL();
  } catch (const InvalidRule& e) {
    // Only the prefix is checked; the message may go on to give the depth or the limit.
    EXPECT_TRUE(e.msg().starts_with("statements nested too deeply")) << e.msg();
  }
}

TEST(HostileInput, DeepButAllowedNestingParses) {
  std::string features;
  std::string indent = "    ";
  // A hundred nested ands, each indented two spaces deeper, is accepted by both the YAML reader
  // and the statement builder.
  for (int i = 0; i < 100; ++i) {
    features += indent + "- and:\n";
    indent += "  ";
  }
  features += indent + "- api: A\n";
  Rule r = parse(doc(features));
  FeatureSet fs;
  fs.add(API("A"), AbsoluteVirtualAddress(1));
  // The deep tree must also evaluate, matching api(A) through all hundred levels.
  EXPECT_TRUE(r.evaluate(fs, false).success);
}

}  // namespace
}  // namespace velk::rules
