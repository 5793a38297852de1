// Tests of the YAML reader for rule files: scalar typing (a table shared with
// scripts/check_yaml_typing.py, which checks it against the Python loader), tree shape,
// positions and styles, repeated keys, merges, aliases, tags and the refusals.
#include "velk/rules/yaml.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

namespace velk::yaml {
namespace {

// ---------------------------------------------------------------------------------------
// Typing table

struct ScalarCase {
  // Row number of the case in scalars.tsv, counted from 1 and including comment and blank lines,
  // so it names the exact line of the file; the test names are built from it.
  int line;
  std::string scalar;  // as written after "v: "
  // One of the type names MatchesTable checks, or "error" when parsing must throw; anything else
  // fails the case as unknown.
  std::string type;
  // Expected value after unescape; for "bigint" only its first character (the sign) is used, and
  // for "timestamp" it is not read at all.
  std::string value;
};

// Turns the escapes backslash-t and backslash-n into tab and newline; any other escaped character
// is kept as itself (so two backslashes give one), and a lone backslash at the end is copied
// unchanged. Example: a, backslash, t, b becomes "a<tab>b".
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char c = text[++i];
      out.push_back(c == 't' ? '\t' : c == 'n' ? '\n' : c);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Reads the shared typing table from the test data directory as tab-separated rows of scalar, type
// and value. If the file cannot be opened, getline fails at once and the result is empty, which
// HasEnoughRows reports.
std::vector<ScalarCase> load_scalar_table() {
  std::ifstream in(std::string(VELK_TEST_DATA) + "/yaml/scalars.tsv");
  std::vector<ScalarCase> cases;
  std::string line;
  // The counter advances for every line read, skipped ones included, so it stays equal to the line
  // number in the file.
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    size_t begin = 0;
    while (true) {
      // Every tab splits a field, so two tabs in a row give an empty field. When no tab remains,
      // tab is npos and substr takes the rest of the line.
      size_t tab = line.find('\t', begin);
      fields.push_back(line.substr(begin, tab - begin));
      if (tab == std::string::npos) break;
      begin = tab + 1;
    }
    // A row with too few fields is padded with a marker text that matches no type or value, so the
    // case fails visibly; fields past the third are dropped.
    if (fields.size() != 3) fields.resize(3, "<malformed row>");
    cases.push_back({number, fields[0], fields[1], unescape(fields[2])});
  }
  return cases;
}

// gtest calls this to print the parameter in failure messages, so they show the scalar as written.
void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.scalar; }

class ScalarTyping : public testing::TestWithParam<ScalarCase> {};

// With no rows the parameterized suite would have no instances and could pass silently, so a
// minimum row count is required.
TEST(ScalarTable, HasEnoughRows) { EXPECT_GE(load_scalar_table().size(), 40u); }

TEST_P(ScalarTyping, MatchesTable) {
  const ScalarCase& c = GetParam();
  SCOPED_TRACE("scalar: " + c.scalar);
  // The scalar is parsed as the value of key v in a one-line mapping, the same form the table's
  // "as written after" comment describes.
  const std::string document = "v: " + c.scalar + "\n";
  if (c.type == "error") {
    EXPECT_THROW(parse(document), YamlError);
    return;
  }
  Node root = parse(document);
  const Node* v = root.find("v");
  ASSERT_NE(v, nullptr);
  if (c.type == "null") {
    EXPECT_EQ(v->kind, Kind::Null);
  } else if (c.type == "bool") {
    ASSERT_EQ(v->kind, Kind::Bool);
    EXPECT_EQ(v->boolean, c.value == "true");
  } else if (c.type == "int") {
    ASSERT_EQ(v->kind, Kind::Int);
    EXPECT_EQ(v->integer.to_string(), c.value);
  } else if (c.type == "bigint") {
    ASSERT_EQ(v->kind, Kind::BigInt);
    // Only the sign is compared, taken from the leading '-' of the table value.
    EXPECT_EQ(v->integer.negative, c.value[0] == '-');
  } else if (c.type == "float") {
    ASSERT_EQ(v->kind, Kind::Float);
    double expected = 0;
    // from_chars also reads "inf", "-inf" and "nan"; if it fails to parse, expected stays 0.
    std::from_chars(c.value.data(), c.value.data() + c.value.size(), expected);
    // NaN never compares equal to itself, so for NaN only NaN-ness is checked.
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(v->real));
    } else {
      EXPECT_EQ(v->real, expected);
      // 0.0 and -0.0 compare equal, so the sign bit is checked separately.
      EXPECT_EQ(std::signbit(v->real), std::signbit(expected));
    }
  } else if (c.type == "timestamp") {
    ASSERT_EQ(v->kind, Kind::Timestamp);
    // A timestamp node keeps its text as written, so it is compared with the scalar itself.
    EXPECT_EQ(v->text, c.scalar);
  } else if (c.type == "str") {
    ASSERT_EQ(v->kind, Kind::String);
    EXPECT_EQ(v->text, c.value);
  } else {
    ADD_FAILURE() << "unknown type in table: " << c.type;
  }
}

// Names each instance "line_N" from its table row, giving unique valid test names that point back
// to the row.
INSTANTIATE_TEST_SUITE_P(Table, ScalarTyping, testing::ValuesIn(load_scalar_table()),
                         [](const testing::TestParamInfo<ScalarCase>& info) {
                           return "line_" + std::to_string(info.param.line);
                         });

// ---------------------------------------------------------------------------------------
// Tree shape, positions and styles

constexpr std::string_view RULE = R"(# a comment before the document
rule:
  meta:
    name: create TCP socket  # trailing comment
    namespace: communication/socket/tcp/create
    authors:
      - someone@example.com
    scopes:
      static: basic block
      dynamic: call
  features:
    - or:
      - and:
        - number: 6 = IPPROTO_TCP
        - number: 0x10
        - api: ws2_32.socket
      - string: "/tcp/i"
        description: quoted
)";

// Collects key texts in entry order, so the assertions below check order as well as content.
std::vector<std::string> keys_of(const Node& mapping) {
  std::vector<std::string> keys;
  for (const auto& entry : mapping.entries) keys.push_back(entry.key.text);
  return keys;
}

TEST(YamlTree, ReadsARuleFileInOrderWithPositions) {
  Node root = parse(RULE);
  ASSERT_TRUE(root.is_mapping());
  EXPECT_EQ(root.start.line, 2u);
  EXPECT_EQ(root.start.column, 1u);
  EXPECT_EQ(root.style, Style::Block);

  const Node* rule = root.find("rule");
  ASSERT_NE(rule, nullptr);
  EXPECT_EQ(keys_of(*rule), (std::vector<std::string>{"meta", "features"}));
  const Node& meta = *rule->find("meta");
  EXPECT_EQ(keys_of(meta),
            (std::vector<std::string>{"name", "namespace", "authors", "scopes"}));
  const Node& name = *meta.find("name");
  EXPECT_EQ(name.text, "create TCP socket");
  EXPECT_EQ(name.start.line, 4u);
  // "    name: " takes ten characters, so the value begins in column 11.
  EXPECT_EQ(name.start.column, 11u);
  // source returns the value's span of the original text, which stops before the trailing comment.
  EXPECT_EQ(name.source(RULE), "create TCP socket");
  EXPECT_EQ(meta.find("scopes")->find("static")->text, "basic block");
  ASSERT_TRUE(meta.find("authors")->is_sequence());
  EXPECT_EQ(meta.find("authors")->items.at(0).text, "someone@example.com");

  const Node& features = *rule->find("features");
  ASSERT_EQ(features.size(), 1u);
  const Node& or_list = *features.items[0].find("or");
  ASSERT_EQ(or_list.size(), 2u);
  const Node& and_list = *or_list.items[0].find("and");
  ASSERT_EQ(and_list.size(), 3u);
  const Node& with_description = *and_list.items[0].find("number");
  // A plain scalar that only starts with a number is a whole string, not an int.
  EXPECT_EQ(with_description.kind, Kind::String);
  EXPECT_EQ(with_description.text, "6 = IPPROTO_TCP");
  const Node& hex = *and_list.items[1].find("number");
  EXPECT_EQ(hex.kind, Kind::Int);
  EXPECT_EQ(hex.integer.to_uint64(), 16u);
  EXPECT_EQ(hex.text, "0x10");
  EXPECT_EQ(hex.start.line, 15u);
  EXPECT_EQ(hex.start.column, 19u);

  const Node& string_node = or_list.items[1];
  EXPECT_EQ(keys_of(string_node), (std::vector<std::string>{"string", "description"}));
  const Node& quoted = *string_node.find("string");
  EXPECT_EQ(quoted.style, Style::DoubleQuoted);
  EXPECT_EQ(quoted.text, "/tcp/i");
  // text holds the unquoted value while source keeps the quotes as written.
  EXPECT_EQ(quoted.source(RULE), "\"/tcp/i\"");
  // Comments are the text between nodes: the span of the meta mapping holds the trailing
  // comment of its first line.
  EXPECT_NE(meta.source(RULE).find("# trailing comment"), std::string_view::npos);
}

TEST(YamlTree, FlowCollectionsAndNullValues) {
  // The trailing comma in the flow list adds no item, "d:" with nothing after it is null and "{}"
  // is an empty mapping.
  Node root = parse("a: [1, {b: c}, ]\nd:\ne: {}\n");
  const Node& a = *root.find("a");
  EXPECT_EQ(a.style, Style::Flow);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a.items[1].style, Style::Flow);
  EXPECT_EQ(a.items[1].find("b")->text, "c");
  EXPECT_TRUE(root.find("d")->is_null());
  EXPECT_TRUE(root.find("e")->is_mapping());
  EXPECT_EQ(root.find("e")->size(), 0u);
  EXPECT_EQ(root.find("missing"), nullptr);
  // find on a sequence gives null rather than searching its items.
  EXPECT_EQ(a.find("a"), nullptr);  // not a mapping
}

TEST(YamlTree, EmptyStreamsGiveNull) {
  // An empty stream, a newline, a comment alone and an empty document between "---" and "..." all
  // parse to a null root.
  for (std::string_view text : {"", "\n", "# only a comment\n", "---\n...\n"}) {
    SCOPED_TRACE(std::string(text));
    EXPECT_TRUE(parse(text).is_null());
  }
}

// The root need not be a mapping: a bare scalar or a block sequence is the whole document.
TEST(YamlTree, TopLevelScalarAndSequence) {
  EXPECT_EQ(parse("42").integer.to_uint64(), 42u);
  EXPECT_EQ(parse("- a\n- b\n").size(), 2u);
}

struct StyleCase {
  const char* name;
  std::string document;
  Style style;
  // Expected span of the original text, with quotes or block header included.
  std::string source;
  // Expected value after unquoting, folding or chomping.
  std::string text;
};

void PrintTo(const StyleCase& c, std::ostream* os) { *os << c.name; }

class ScalarStyles : public testing::TestWithParam<StyleCase> {};

TEST_P(ScalarStyles, RecordsStyleSourceAndValue) {
  const StyleCase& c = GetParam();
  Node root = parse(c.document);
  const Node* v = root.find("v");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->style, c.style);
  EXPECT_EQ(v->source(c.document), c.source);
  EXPECT_EQ(v->text, c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Styles, ScalarStyles,
    testing::Values(
        StyleCase{"plain", "v: 0x10\n", Style::Plain, "0x10", "0x10"},
        StyleCase{"plain_multiline", "v: a\n  b\n", Style::Plain, "a\n  b", "a b"},
        StyleCase{"single", "v: 'it''s'\n", Style::SingleQuoted, "'it''s'", "it's"},
        StyleCase{"double", "v: \"a\\tb\"\n", Style::DoubleQuoted, "\"a\\tb\"", "a\tb"},
        StyleCase{"literal", "v: |\n  x\n  y\nw: 1\n", Style::Literal, "|\n  x\n  y\n", "x\ny\n"},
        StyleCase{"folded", "v: >-\n  x\n  y\nw: 1\n", Style::Folded, ">-\n  x\n  y\n", "x y"},
        StyleCase{"after_tag", "v: !!str 12\n", Style::Plain, "12", "12"},
        StyleCase{"after_anchor_and_tag", "v: &a !!str 'q'\n", Style::SingleQuoted, "'q'", "q"},
        StyleCase{"multibyte", "\xC3\xA9: x\nv: '\xC3\xA9\xC3\xA9'\n", Style::SingleQuoted,
                  "'\xC3\xA9\xC3\xA9'", "\xC3\xA9\xC3\xA9"}),
    [](const testing::TestParamInfo<StyleCase>& info) { return info.param.name; });

TEST(YamlTree, ColumnsCountCharactersAndOffsetsCountBytes) {
  // A byte order mark, then a two-byte character in a key.
  const std::string text = "\xEF\xBB\xBF\xC3\xA9t\xC3\xA9: 'x'\n";
  Node root = parse(text);
  const MapEntry& entry = root.entries.at(0);
  EXPECT_EQ(entry.key.start.offset, 3u);
  EXPECT_EQ(entry.key.start.column, 1u);
  EXPECT_EQ(entry.value.start.column, 6u);
  // The value sits after the key and ": ", at column 3+2+1 = 6 but offset 3+5+2 = 10.
  EXPECT_EQ(entry.value.start.offset, 10u);
  EXPECT_EQ(entry.value.source(text), "'x'");
}

// ---------------------------------------------------------------------------------------
// Repeated keys and merges

TEST(YamlKeys, RepeatedKeyKeepsLastValueAtFirstPosition) {
  // The second "a" replaces the value but not the position, so the order stays a, b.
  Node root = parse("a: 1\nb: 2\na: 3\n");
  EXPECT_EQ(keys_of(root), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(root.find("a")->integer.to_uint64(), 3u);
  EXPECT_EQ(root.entries[0].key.start.line, 1u);  // the first key node is kept
}

TEST(YamlKeys, KeysCompareByValue) {
  // 1, 0x1, 1.0 and true are one key; "1" (text) is another.
  Node root = parse("1: a\n0x1: b\n'1': c\n1.0: d\ntrue: e\n");
  // Only two entries remain: the first spelling "1" keeps its key node and the last value "e"
  // wins, while the quoted '1' is a separate string key.
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root.entries[0].key.text, "1");
  EXPECT_EQ(root.entries[0].value.text, "e");
  EXPECT_EQ(root.entries[1].key.kind, Kind::String);
  EXPECT_EQ(root.entries[1].value.text, "c");
  // Null keys are one key too.
  EXPECT_EQ(parse("~: a\nnull: b\n").size(), 1u);
}

TEST(YamlKeys, RepeatedKeysInLargeMappings) {
  // Large mappings find repeated keys through a hash index.
  std::string text;
  // 1000 distinct keys k0 to k999, followed by repeats of every seventh key (k0, k7, ... k994).
  for (int i = 0; i < 1000; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  for (int i = 0; i < 1000; i += 7) text += "k" + std::to_string(i) + ": again\n";
  // 0x10 and 16 are the same integer, so they must also meet as one key in a large mapping, giving
  // 1000 + 1 entries.
  text += "0x10: hex\n16: decimal\n";
  Node root = parse(text);
  ASSERT_EQ(root.size(), 1001u);
  EXPECT_EQ(root.entries[7].key.text, "k7");
  EXPECT_EQ(root.entries[7].value.text, "again");
  // k8 was never repeated, so it keeps its first value.
  EXPECT_EQ(root.entries[8].value.integer.to_uint64(), 8u);
  EXPECT_EQ(root.entries[1000].key.text, "0x10");
  EXPECT_EQ(root.entries[1000].value.text, "decimal");
}

TEST(YamlKeys, MergeKeys) {
  Node root = parse(
      "a: &a {x: 1, y: 1}\n"
      "b: &b {y: 2, z: 2}\n"
      "one:\n  w: 0\n  <<: *a\n  y: 3\n"
      "list:\n  <<: [*a, *b]\n"
      "quoted:\n  '<<': text\n");
  const Node& one = *root.find("one");
  // The merged keys x and y come first, then the mapping's own w; y keeps its merged position but
  // takes the mapping's own value 3.
  EXPECT_EQ(keys_of(one), (std::vector<std::string>{"x", "y", "w"}));
  EXPECT_EQ(one.find("y")->integer.to_uint64(), 3u);  // own entries win
  const Node& list = *root.find("list");
  // With a list of mappings y comes from the first mapping, and the resulting order is y, z, x.
  EXPECT_EQ(keys_of(list), (std::vector<std::string>{"y", "z", "x"}));
  EXPECT_EQ(list.find("y")->integer.to_uint64(), 1u);  // earlier mappings win
  // A quoted "<<" is an ordinary key and triggers no merge; a bare "=" is also read as ordinary
  // text.
  EXPECT_EQ(root.find("quoted")->find("<<")->text, "text");
  EXPECT_EQ(parse("=: v\n").find("=")->text, "v");
}

// ---------------------------------------------------------------------------------------
// Aliases

TEST(YamlAliases, AliasIsACopyOfTheAnchoredNode) {
  Node root = parse("a: &x [1, {b: c}]\nd: *x\n");
  const Node& a = *root.find("a");
  const Node& d = *root.find("d");
  EXPECT_FALSE(a.from_alias);
  // Only the copy made from the alias is marked; the anchored node itself is not.
  EXPECT_TRUE(d.from_alias);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d.items[1].find("b")->text, "c");
  // The copy keeps the anchored node's position rather than the position of the alias.
  EXPECT_EQ(d.start, a.start);
  // An alias as a key works too.
  Node keyed = parse("a: &k name\n*k : value\n");
  EXPECT_EQ(keyed.find("name")->text, "value");
}

TEST(YamlAliases, BillionLaughsIsRefused) {
  // Ten levels with ten references each: l9 would expand to 10^10 copies of "lol", which the
  // reader must refuse rather than build.
  std::string text = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? ", " : "") + prev;
    text += "]\n";
  }
  try {
    parse(text);
    FAIL() << "expected an error";
  } catch (const YamlError& e) {
    EXPECT_NE(e.problem().find("aliases expand to more than"), std::string::npos) << e.what();
  }
}

TEST(YamlAliases, HugeScalarRepeatedByAliasesIsRefused) {
  // 80 copies of 256 KiB: more bytes than the cap allows, with few nodes.
  std::string text = "a: &a " + std::string(256 * 1024, 'x') + "\nb: [";
  for (int i = 0; i < 80; ++i) text += "*a, ";
  text += "]\n";
  EXPECT_THROW(parse(text), YamlError);
}

// ---------------------------------------------------------------------------------------
// Errors

struct ErrorCase {
  const char* name;
  std::string text;
  // Expected 1-based position of the error, as reported by line() and column().
  size_t line;
  size_t column;
  std::string problem;  // a part of the problem text
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class YamlErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(YamlErrors, ReportProblemAndPosition) {
  const ErrorCase& c = GetParam();
  try {
    Node root = parse(c.text);
    // Reached only when parse succeeds; kind_name gives the kind that came back instead of an
    // error.
    FAIL() << "expected an error, got a " << kind_name(root.kind);
  } catch (const YamlError& e) {
    EXPECT_NE(e.problem().find(c.problem), std::string::npos) << e.what();
    EXPECT_EQ(e.line(), c.line) << e.what();
    EXPECT_EQ(e.column(), c.column) << e.what();
    // The problem text must also appear in what(), which carries the position along with it.
    EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos);
    // A value error, like every refusal of an input.
    const ValueError& as_value_error = e;
    (void)as_value_error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YamlErrors,
    testing::Values(
        ErrorCase{"syntax", "a: b\n  c: d\n", 2, 4, "mapping values are not allowed"},
        ErrorCase{"unclosed_flow", "a: [1, 2\nb: 3\n", 2, 2, "did not find expected"},
        ErrorCase{"bad_indentation", "a:\n  - b\n c: d\n", 3, 2, "did not find expected key"},
        ErrorCase{"invalid_utf8", "a: b\nc: d\xFF\n", 2, 5, "invalid leading UTF-8 octet"},
        ErrorCase{"truncated_utf8", "a: \xC3", 1, 4, "incomplete UTF-8 octet sequence"},
        ErrorCase{"overlong_utf8", "a: \xC0\xAF\n", 1, 4, "UTF-8"},
        ErrorCase{"surrogate_utf8", "a: \xED\xA0\x80\n", 1, 4, "invalid Unicode character"},
        ErrorCase{"utf16_bom", "\xFF\xFE" "a\0:\0 \0b\0", 1, 1, "UTF-8"},
        ErrorCase{"control_character", "a: \x01\n", 1, 4, "control characters are not allowed"},
        ErrorCase{"second_document", "a: 1\n---\nb: 2\n", 2, 1, "found another document"},
        ErrorCase{"unhashable_key", "? [a]\n: b\n", 1, 3, "found unhashable key"},
        ErrorCase{"undefined_alias", "a: *nothing\n", 1, 4, "found undefined alias 'nothing'"},
        ErrorCase{"duplicate_anchor", "a: &x 1\nb: &x 2\n", 2, 4, "found duplicate anchor 'x'"},
        ErrorCase{"recursive_alias", "a: &x [1, *x]\n", 1, 11, "refers to a node that contains it"},
        ErrorCase{"merge_scalar", "a:\n  <<: 1\n", 2, 7, "expected a mapping or list of mappings"},
        ErrorCase{"merge_list_of_scalars", "a:\n  <<: [1]\n", 2, 8, "expected a mapping for merging"},
        ErrorCase{"merge_as_value", "a: <<\n", 1, 4, "only allowed as a mapping key"},
        ErrorCase{"invalid_date", "a: 2021-02-30\n", 1, 4, "invalid date or time"},
        ErrorCase{"invalid_binary", "a: 0b_\n", 1, 4, "invalid integer"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

struct TagCase {
  const char* name;
  std::string text;
  bool accepted;
  // Only checked when accepted is true; rejected cases must just throw.
  Kind kind;  // when accepted
};

void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

class YamlTags : public testing::TestWithParam<TagCase> {};

TEST_P(YamlTags, StandardTagsOnlyAndNeverObjects) {
  const TagCase& c = GetParam();
  if (!c.accepted) {
    EXPECT_THROW(parse(c.text), YamlError);
    return;
  }
  // Accepted tags either keep the node's own kind or retype a scalar, as !!int does for the quoted
  // '0x10'.
  Node root = parse(c.text);
  EXPECT_EQ(root.kind, c.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, YamlTags,
    testing::Values(
        TagCase{"str_on_number", "!!str 0x10", true, Kind::String},
        TagCase{"int_on_quoted", "!!int '0x10'", true, Kind::Int},
        TagCase{"float_on_integer_text", "!!float '2'", true, Kind::Float},
        TagCase{"timestamp", "!!timestamp 2001-12-14", true, Kind::Timestamp},
        TagCase{"seq", "!!seq [1]", true, Kind::Sequence},
        TagCase{"map", "!!map {a: 1}", true, Kind::Mapping},
        TagCase{"verbatim_str", "!<tag:yaml.org,2002:str> 1", true, Kind::String},
        TagCase{"non_specific_collection", "! [1]", true, Kind::Sequence},
        TagCase{"python_object", "!!python/object/apply:os.system [ls]", false, Kind::Null},
        TagCase{"python_name", "!!python/name:os.system ''", false, Kind::Null},
        TagCase{"local_tag", "!thing 1", false, Kind::Null},
        TagCase{"custom_prefix", "%TAG !e! tag:example.com,2000:\n---\n!e!x 1", false, Kind::Null},
        TagCase{"binary", "!!binary aGVsbG8=", false, Kind::Null},
        TagCase{"set", "!!set {a: null}", false, Kind::Null},
        TagCase{"omap", "!!omap [{a: 1}]", false, Kind::Null},
        TagCase{"map_on_sequence", "!!map [1]", false, Kind::Null},
        TagCase{"int_on_sequence", "!!int [1]", false, Kind::Null},
        TagCase{"int_on_text", "!!int 'ten'", false, Kind::Null},
        TagCase{"bool_on_text", "!!bool 'maybe'", false, Kind::Null}),
    [](const testing::TestParamInfo<TagCase>& info) { return info.param.name; });

TEST(YamlTags, RecordsTheTag) {
  // The tag as written is recorded separately from the resulting kind: !!str gives Str, a bare "!"
  // gives NonSpecific and no tag gives None.
  EXPECT_EQ(parse("!!str 1").tag, Tag::Str);
  EXPECT_EQ(parse("! 1").tag, Tag::NonSpecific);
  EXPECT_EQ(parse("1").tag, Tag::None);
}

// ---------------------------------------------------------------------------------------
// Nesting

TEST(YamlNesting, DeepFlowNestingIsAnErrorNotACrash) {
  // 10000 nested flow sequences on one line, far beyond the limit.
  std::string text(10000, '[');
  text += std::string(10000, ']');
  try {
    parse(text);
    FAIL() << "expected an error";
  } catch (const YamlError& e) {
    EXPECT_NE(e.problem().find("nested more than 512"), std::string::npos) << e.what();
    EXPECT_EQ(e.line(), 1u);
    // Each '[' takes one column, so the bracket that opens level MAX_NESTING_DEPTH + 1 is at that
    // column.
    EXPECT_EQ(e.column(), MAX_NESTING_DEPTH + 1);
  }
}

TEST(YamlNesting, DeepBlockNestingIsAnErrorNotACrash) {
  std::string text;
  // Each "- " opens a block sequence inside the previous one, 10000 levels deep.
  for (int i = 0; i < 10000; ++i) text += "- ";
  text += "x\n";
  EXPECT_THROW(parse(text), YamlError);
}

TEST(YamlNesting, LimitIsExact) {
  auto nested = [](size_t depth) {
    return std::string(depth, '[') + "x" + std::string(depth, ']');
  };
  // Exactly MAX_NESTING_DEPTH levels must parse, and one more must fail.
  Node node = parse(nested(MAX_NESTING_DEPTH));
  for (size_t i = 0; i < MAX_NESTING_DEPTH; ++i) {
    ASSERT_EQ(node.size(), 1u);
    // The child is moved out into a temporary first, because assigning node from its own item
    // would move from a member of the object being overwritten.
    Node inner = std::move(node.items[0]);
    node = std::move(inner);
  }
  EXPECT_EQ(node.text, "x");
  EXPECT_THROW(parse(nested(MAX_NESTING_DEPTH + 1)), YamlError);
}

TEST(YamlNesting, AliasCannotExceedTheLimit) {
  // 300 levels anchored, then copied under 300 more.
  std::string deep = std::string(300, '[') + "x" + std::string(300, ']');
  std::string text = "a: &d " + deep + "\nb: " + std::string(300, '[') + "*d" +
                     std::string(300, ']') + "\n";
  EXPECT_THROW(parse(text), YamlError);
}

// ---------------------------------------------------------------------------------------
// Building by hand

TEST(YamlNode, IntegerConversions) {
  // INT64_MIN has no positive int64 counterpart, so these checks cover the sign and magnitude
  // round trip at that edge.
  EXPECT_EQ(Integer::from_int64(INT64_MIN).to_string(), "-9223372036854775808");
  EXPECT_TRUE(Integer::from_int64(INT64_MIN).fits_int64());
  EXPECT_EQ(Integer::from_int64(INT64_MIN).to_int64(), INT64_MIN);
  EXPECT_EQ(Integer::from_int64(-5).to_int64(), -5);
  EXPECT_FALSE(Integer::from_uint64(UINT64_MAX).fits_int64());
  EXPECT_EQ(Integer::from_uint64(UINT64_MAX).to_string(), "18446744073709551615");
  // A negative zero is stored as plain zero, equal to a default Integer.
  EXPECT_EQ(Node::from_integer(Integer{true, 0}).integer, Integer{});  // no negative zero
  // Minus (2^64 - 1) lies below INT64_MIN, so the node becomes BigInt.
  EXPECT_EQ(Node::from_integer(Integer{true, UINT64_MAX}).kind, Kind::BigInt);
}

TEST(YamlNode, HandBuiltScalarsReadBackAsThemselves) {
  for (const Node& node : {Node::from_bool(true), Node::from_int64(-16), Node::from_double(1.0),
                           Node::from_double(1e300), Node::from_double(-INFINITY),
                           Node::from_double(NAN), Node::null()}) {
    SCOPED_TRACE(node.text);
    // The node's text is its rendered form; reading it back must give the same kind, so 1.0 must
    // stay a float rather than an int.
    Node back = parse(node.text);
    EXPECT_EQ(back.kind, node.kind);
    // NaN is never equal to itself, so its value is not compared, only its kind.
    if (node.is_float() && !std::isnan(node.real)) EXPECT_EQ(back.real, node.real);
  }
}

TEST(YamlNode, SetAndEraseKeepOrder) {
  Node meta = parse("name: a\nlib: false\nscopes: {}\n");
  // Setting an existing key replaces its value in place, while a new key is appended at the end.
  meta.set("lib", Node::from_bool(true));
  meta.set("velk/path", Node::from_string("/rules/a.yml"));
  EXPECT_EQ(keys_of(meta), (std::vector<std::string>{"name", "lib", "scopes", "velk/path"}));
  EXPECT_TRUE(meta.find("lib")->boolean);
  EXPECT_TRUE(meta.erase("name"));
  // erase reports whether a key was removed, so a second erase of the same key returns false.
  EXPECT_FALSE(meta.erase("name"));
  EXPECT_EQ(keys_of(meta), (std::vector<std::string>{"lib", "scopes", "velk/path"}));
}

}  // namespace
}  // namespace velk::yaml
