// Tests of the rule writer: whole files against expected texts (comments, quoting, number
// notation, meta order, layout), the meta update (hidden, new, removed and changed keys),
// the final fix-ups, and two properties over a table of rule texts: the output reads back
// as the same data, and formatting it again changes nothing.
#include "velk/rules/rule_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "velk/exceptions.h"

namespace velk::rules {
namespace {

using yaml::Kind;
using yaml::Node;

// The meta the program holds for `text`: the file's meta mapping (or an empty one).
Node file_meta(std::string_view text) {
  // Parse errors from yaml::parse propagate. A missing rule key, a missing meta, or a meta that is
  // not a mapping (a list, say) all give an empty mapping, so callers can always set keys on the
  // result.
  Node root = yaml::parse(text);
  const Node* rule = root.find("rule");
  const Node* meta = rule ? rule->find("meta") : nullptr;
  return meta && meta->is_mapping() ? *meta : Node::mapping();
}

// Only a string value counts as a name. A missing key or a non-string value such as an int gives
// "unnamed", and that becomes the name handed to the writer.
std::string name_of(const Node& meta) {
  const Node* name = meta.find("name");
  return name && name->is_string() ? name->text : "unnamed";
}

// Formats `text` with its own meta after `edit`, under the meta's name.
std::string format(std::string_view text, const std::function<void(Node&)>& edit = {}) {
  // The edit works on the meta read from the same text, so with no edit the writer receives
  // exactly the file's own meta and only layout may change. The name is taken after the edit, so a
  // renamed meta is written under its new name.
  Node meta = file_meta(text);
  if (edit) edit(meta);
  return format_rule_yaml(text, meta, name_of(meta));
}

// Kinds must match first, so Int 1 and Float 1.0 differ. Two NaNs count as equal because NaN never
// compares equal to itself. Any remaining kind (strings) compares by text.
bool same_scalar(const Node& a, const Node& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null: return true;
    case Kind::Bool: return a.boolean == b.boolean;
    case Kind::Int: return a.integer == b.integer;
    case Kind::Float: return a.real == b.real || (std::isnan(a.real) && std::isnan(b.real));
    default: return a.text == b.text;
  }
}

// Where two trees differ (mappings compare as sets of entries), or nothing.
std::optional<std::string> difference(const Node& a, const Node& b, const std::string& path = "") {
  // Returns only the first difference found, as a path such as ".rule.meta.name" followed by what
  // differs. Sequences compare item by item in order; mappings compare by size, then each key of
  // `a` is looked up in `b`.
  if (a.kind != b.kind) return path + ": " + std::string(yaml::kind_name(a.kind)) + " / " +
                               std::string(yaml::kind_name(b.kind));
  if (a.is_sequence()) {
    if (a.items.size() != b.items.size()) return path + ": lengths differ";
    for (size_t i = 0; i < a.items.size(); ++i) {
      if (auto d = difference(a.items[i], b.items[i], path + "[" + std::to_string(i) + "]")) return d;
    }
    return std::nullopt;
  }
  if (a.is_mapping()) {
    if (a.entries.size() != b.entries.size()) return path + ": sizes differ";
    for (const auto& entry : a.entries) {
      const Node* other = nullptr;
      for (const auto& candidate : b.entries) {
        // The loop does not stop at a match, so if `b` holds the same key twice, the later entry
        // is the one compared.
        if (same_scalar(entry.key, candidate.key)) other = &candidate.value;
      }
      if (!other) return path + ": no key " + entry.key.text;
      if (auto d = difference(entry.value, *other, path + "." + entry.key.text)) return d;
    }
    return std::nullopt;
  }
  if (!same_scalar(a, b)) return path + ": '" + a.text + "' / '" + b.text + "'";
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Whole files

constexpr std::string_view TCP_SOCKET_RULE = R"(# Detects creation of a TCP socket.
rule:
  features:   # the logic
    # either API
    - or:
      - and:
        - api: ws2_32.socket  # by name
        - number: 6 = IPPROTO_TCP
        - number: 0x1
          description: SOCK_STREAM
      - api: 'ws2_32.#23'
      - string: "tcp\tsocket"
        description: double quoted with escape
      - offset: -0x10
      - description: either form
      # no more alternatives
  x-extra: {reviewed: true, by: [alice, bob]}
  meta:
    scopes:
      static: function
      dynamic: call
    examples:
      - 0123456789abcdef0123456789abcdef:0x401000
    zz-custom: kept   # custom key
    # who wrote it
    authors:
      - analyst@example.com
    att&ck:
      - Command and Control::Application Layer Protocol [T1071]
    name: create TCP socket
    namespace: communication/socket/tcp/create
    description: "creates a TCP socket"
    mbc:
      - Communication::Socket Communication::Create TCP Socket [C0001.011]
    aa-custom: 'also kept'
# end of file
)";

// Meta first in the fixed key order, then the other keys by code point; meta and features
// last in the rule; comments, quotes and 0x notation kept; flow mapping written as block.
constexpr std::string_view TCP_SOCKET_FORMATTED = R"(# Detects creation of a TCP socket.
rule:
  x-extra:
    reviewed: true
    by:
      - alice
      - bob
  meta:
    name: create TCP socket
    namespace: communication/socket/tcp/create
    # who wrote it
    authors:
      - analyst@example.com
    description: "creates a TCP socket"
    scopes:
      static: function
      dynamic: call
    att&ck:
      - Command and Control::Application Layer Protocol [T1071]
    mbc:
      - Communication::Socket Communication::Create TCP Socket [C0001.011]
    examples:
      - 0123456789abcdef0123456789abcdef:0x401000
    aa-custom: 'also kept'
    zz-custom: kept   # custom key
  features:   # the logic
    # either API
    - or:
      - and:
        - api: ws2_32.socket  # by name
        - number: 6 = IPPROTO_TCP
        - number: 0x1
          description: SOCK_STREAM
      - api: 'ws2_32.#23'
      - string: "tcp\tsocket"
        description: double quoted with escape
      - offset: -0x10
      - description: either form
      # no more alternatives
# end of file
)";

// Four-column indentation, flow collections and multi-line scalars.
constexpr std::string_view FLOW_RULE = R"(rule:
    meta: {name: flow meta, scopes: {static: file, dynamic: file}, authors: [a, b]}
    features:
        -   or:
                -   string: /some
                        regex/i
                -   characteristic: embedded pe
                -   and: []
                -   description: |
                        text kept
                          with indentation
                -   section: >-
                        folded
                        text
)";

// Indentation becomes two columns per level and flow collections become block form, except the
// empty `and: []`. Meta keys follow the fixed order (name, authors, scopes). Continuation lines of
// the multi-line plain scalar and of the block scalars move with their new column, while their
// relative indentation is kept.
constexpr std::string_view FLOW_FORMATTED = R"(rule:
  meta:
    name: flow meta
    authors:
      - a
      - b
    scopes:
      static: file
      dynamic: file
  features:
    - or:
      - string: /some
          regex/i
      - characteristic: embedded pe
      - and: []
      - description: |
          text kept
            with indentation
      - section: >-
          folded
          text
)";

// `name` becomes the test name through the instantiation's lambda, so it may hold only letters,
// digits and underscores.
struct FileCase {
  std::string name;
  std::string_view input;
  std::string_view expected;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class FormatFile : public testing::TestWithParam<FileCase> {};

// Two of the four cases feed an expected text back in, which checks that each expected text is
// already a fixed point of the formatter.
TEST_P(FormatFile, GivesExpectedText) { EXPECT_EQ(format(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Files, FormatFile,
    testing::Values(FileCase{"tcp_socket", TCP_SOCKET_RULE, TCP_SOCKET_FORMATTED},
                    FileCase{"tcp_socket_formatted", TCP_SOCKET_FORMATTED, TCP_SOCKET_FORMATTED},
                    FileCase{"flow", FLOW_RULE, FLOW_FORMATTED},
                    FileCase{"flow_formatted", FLOW_FORMATTED, FLOW_FORMATTED}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// The meta update

constexpr std::string_view SMALL_RULE = R"(rule:
  meta:
    name: small
    # where the rule lives
    namespace: a/b  # first namespace
    authors:
      - someone
    scopes:
      static: function
      dynamic: unsupported
    # to be removed
    examples:
      - sample.exe_
  features:
    - api: CreateFileA
)";

// `edit` runs on the meta read from SMALL_RULE. An empty function leaves that meta as read.
struct MetaCase {
  std::string name;
  std::function<void(Node&)> edit;
  std::string expected_meta;  // the lines between "  meta:" and "  features:"
};

void PrintTo(const MetaCase& c, std::ostream* os) { *os << c.name; }

class MetaUpdate : public testing::TestWithParam<MetaCase> {};

TEST_P(MetaUpdate, WritesMeta) {
  const MetaCase& c = GetParam();
  // The features part is identical in every case, so only the meta lines vary between
  // expectations.
  std::string expected = "rule:\n  meta:\n" + c.expected_meta + "  features:\n    - api: CreateFileA\n";
  EXPECT_EQ(format(SMALL_RULE, c.edit), expected);
}

// The tail shared by most cases. The "# to be removed" line sits above examples and is kept or
// dropped together with that key.
const std::string SMALL_META_REST = R"(    authors:
      - someone
    scopes:
      static: function
      dynamic: unsupported
    # to be removed
    examples:
      - sample.exe_
)";

// Several cases show where keys land. Keys in the fixed order take their slot: lib goes between
// authors and scopes, references between scopes and examples. Keys outside that order follow it,
// sorted by code point. The false velk/nursery is therefore appended after examples.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetaUpdate,
    testing::Values(
        MetaCase{"unchanged", {},
                 "    name: small\n    # where the rule lives\n    namespace: a/b  # first namespace\n" +
                     SMALL_META_REST},
        MetaCase{"hidden_keys_left_out",
                 [](Node& m) {
                   // Neither key shows in the expected text. velk/path is left out although its
                   // value is a non-empty string, and velk/nursery is left out because it is true.
                   m.set("velk/path", Node::from_string("/rules/small.yml"));
                   m.set("velk/nursery", Node::from_bool(true));
                 },
                 "    name: small\n    # where the rule lives\n    namespace: a/b  # first namespace\n" +
                     SMALL_META_REST},
        MetaCase{"false_hidden_key_kept",
                 [](Node& m) { m.set("velk/nursery", Node::from_bool(false)); },
                 "    name: small\n    # where the rule lives\n    namespace: a/b  # first namespace\n" +
                     SMALL_META_REST + "    velk/nursery: false\n"},
        MetaCase{"new_keys_added",
                 [](Node& m) {
                   // Both of these velk/ keys do appear in the expected text, so only some keys
                   // under that prefix are hidden.
                   m.set("velk/subscope-rule", Node::from_bool(true));
                   m.set("velk/parent", Node::from_string("parent rule"));
                   m.set("lib", Node::from_bool(true));
                   Node refs = Node::sequence();
                   refs.items.push_back(Node::from_string("https://example.com/a#b"));
                   // The expected list quotes three of these. 'yes' is single-quoted because a
                   // plain yes can be read as a boolean. The colon-space text is single-quoted
                   // with its apostrophe doubled. The newline text needs double quotes with an
                   // escape.
                   refs.items.push_back(Node::from_string("yes"));
                   refs.items.push_back(Node::from_string("it's: quoted"));
                   refs.items.push_back(Node::from_string("line\nbreak"));
                   m.set("references", refs);
                   // Sorts first among the unordered keys because the digit '0' precedes every
                   // letter in code point order.
                   m.set("0-count", Node::from_int64(-16));
                   m.set("ratio", Node::from_double(0.5));
                   // A node read from text keeps its source spelling, so it is written as 0x10
                   // rather than 16.
                   m.set("hex", yaml::parse("0x10"));  // read elsewhere: notation kept
                 },
                 "    name: small\n    # where the rule lives\n    namespace: a/b  # first namespace\n" +
                     std::string(R"(    authors:
      - someone
    lib: true
    scopes:
      static: function
      dynamic: unsupported
    references:
      - https://example.com/a#b
      - 'yes'
      - 'it''s: quoted'
      - "line\nbreak"
    # to be removed
    examples:
      - sample.exe_
    0-count: -16
    hex: 0x10
    ratio: 0.5
    velk/parent: parent rule
    velk/subscope-rule: true
)")},
        MetaCase{"key_removed_with_its_comment", [](Node& m) { m.erase("examples"); },
                 R"(    name: small
    # where the rule lives
    namespace: a/b  # first namespace
    authors:
      - someone
    scopes:
      static: function
      dynamic: unsupported
)"},
        MetaCase{"changed_value_keeps_comments",
                 [](Node& m) { m.set("namespace", Node::from_string("c/d")); },
                 "    name: small\n    # where the rule lives\n    namespace: c/d  # first namespace\n" +
                     SMALL_META_REST},
        MetaCase{"scalar_becomes_list",
                 [](Node& m) {
                   // The expected text keeps the old value line's trailing comment on the key line
                   // and puts the list below it.
                   Node list = Node::sequence();
                   list.items.push_back(Node::from_string("x"));
                   m.set("namespace", list);
                 },
                 "    name: small\n    # where the rule lives\n    namespace:  # first namespace\n"
                 "      - x\n" + SMALL_META_REST},
        MetaCase{"name_from_the_rule",
                 [](Node& m) { m.set("name", Node::from_string("renamed: rule")); },
                 "    name: 'renamed: rule'\n    # where the rule lives\n"
                 "    namespace: a/b  # first namespace\n" + SMALL_META_REST}),
    [](const auto& info) { return info.param.name; });

// The name argument wins over the meta. With no name key, "name: given name" is inserted as the
// first meta line, ahead of the comment that belonged to namespace.
TEST(MetaUpdate, NameIsSetEvenWhenMetaLacksIt) {
  Node meta = file_meta(SMALL_RULE);
  meta.erase("name");
  std::string out = format_rule_yaml(SMALL_RULE, meta, "given name");
  EXPECT_NE(out.find("  meta:\n    name: given name\n    # where"), std::string::npos) << out;
}

// A file without a meta gets one inserted before features, with the name first and then the given
// keys.
TEST(MetaUpdate, MetaMissingFromFileIsAdded) {
  Node meta = Node::mapping();
  meta.set("namespace", Node::from_string("x"));
  EXPECT_EQ(format_rule_yaml("rule:\n  features:\n    - api: a\n", meta, "n"),
            "rule:\n  meta:\n    name: n\n    namespace: x\n  features:\n    - api: a\n");
}

// The plain `yes` in the file is read as boolean true, so this key is dropped just as an edited-in
// true is. The velk/path line stays here.
TEST(MetaUpdate, HiddenKeyInFileLeftOutWhenTrue) {
  constexpr std::string_view text =
      "rule:\n  meta:\n    name: n\n    velk/nursery: yes\n    velk/path: ''\n  features: []\n";
  EXPECT_EQ(format(text), "rule:\n  meta:\n    name: n\n    velk/path: ''\n  features: []\n");
}

// ---------------------------------------------------------------------------------------
// Round trip and idempotence over a table of texts

struct TextCase {
  // `name` is the gtest name suffix and follows the same character rule as FileCase.
  std::string name;
  std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public testing::TestWithParam<TextCase> {};

// Checks three things at once: the output parses back to the input's data with only the meta
// replaced, a second pass changes nothing, and the text ends in exactly one newline.
TEST_P(RoundTrip, ReadsBackAsSameDataAndIsStable) {
  const std::string& text = GetParam().text;
  Node meta = file_meta(text);
  // The added path must not reach the output, because expected_meta lacks it and difference would
  // then report differing sizes.
  meta.set("velk/path", Node::from_string("/rules/x.yml"));
  std::string name = name_of(meta);
  std::string out = format_rule_yaml(text, meta, name);

  Node expected = yaml::parse(text);
  Node expected_meta = file_meta(text);
  // The writer always writes a name, "unnamed" when the file has none as a string, so the expected
  // tree needs the same entry.
  expected_meta.set("name", Node::from_string(name));
  // Every text in the table has a rule mapping, so find returns non-null here.
  expected.find("rule")->set("meta", expected_meta);
  Node back;
  ASSERT_NO_THROW(back = yaml::parse(out)) << out;
  auto diff = difference(expected, back);
  // gtest streams the message only when the expectation fails, so *diff is read only when diff
  // holds a value.
  EXPECT_FALSE(diff) << *diff << "\n" << out;

  // The second pass uses expected_meta, which lacks velk/path, to match what the first pass wrote
  // out.
  EXPECT_EQ(format_rule_yaml(out, expected_meta, name), out);
  // A file ending in "\n\n" would fail the second half, and one without a final break would fail
  // the first.
  EXPECT_TRUE(out.ends_with("\n") && !out.ends_with("\n\n")) << out;
}

// Besides the whole-file texts, the table covers several harder inputs: chomping and
// explicit-indent block scalars at the end of a file without a break, anchors with merge keys and
// tags, CRLF inside a quoted scalar, and texts the fix-ups would match. It also holds a
// 1100-character key, over YAML's 1024-character limit for implicit keys, so it can only be read
// back in explicit `?` form.
INSTANTIATE_TEST_SUITE_P(
    Texts, RoundTrip,
    testing::Values(
        TextCase{"tcp_socket", std::string(TCP_SOCKET_RULE)},
        TextCase{"flow", std::string(FLOW_RULE)},
        TextCase{"block_scalars", R"(rule:
  meta:
    name: block scalars
    description: |+
        kept with one break
    keep-more: |+
      two breaks

    strip: |-
      no break
    explicit: |2
        two more columns
    folded: >
      one
      line

      two
  features:
    - and:
        - string: |
            deeper
        - description: >-
              at the end)"},
        TextCase{"tags_anchors_merges", R"(base: &base {static: function, dynamic: call}
rule:
  meta:
    name: &n anchored
    alias: *n
    scopes:
      <<: *base
      dynamic: process
    tagged: !!str 0x10
    plain-tag: ! 12
    stamp: 2001-12-14
    float-text: !!float '1'
  features:
    - number: !!int "0x10"
    - number: -0x10
    - number: 0b1010
    - number: 010
    - number: 1_000
)"},
        TextCase{"crlf_and_bom", "\xEF\xBB\xBF# bom\r\nrule:\r\n  meta:\r\n    name: crlf # c\r\n"
                                 "    description: two\r\n      lines\r\n  features:\r\n"
                                 "    - string: 'a\r\n       b'\r\n"},
        TextCase{"texts_the_fixups_would_touch", R"(rule:
  features:
    - or:
      - string: "x  description: y"
      - string: "!!int '0x-10'"
      - string: |
          a   description: b
      - description: plain  description:z
  description: beside the features
  meta:
    name: touchy
    namespace: features  # "features" before the meta's description
    description: in the region now
    extra:
      description: nested
other:
  description: top level
)"},
        TextCase{"keys_and_nulls", "rule:\n  meta:\n    name: keys\n    ? " + std::string(1100, 'k') +
                                       "\n    : long key\n    '': empty key\n    ~: null key\n"
                                       "    'yes': quoted key\n    1: int key\n    '-': dash\n"
                                       "    empty:\n    list: [[a, b], [], {}, -, ':']\n"
                                       "  features: []\n"},
        TextCase{"unicode", "rule:\n  meta:\n    name: \"unicode \\u2028 line separator\"\n"
                            "    description: héllo wörld ☃\n    escaped: \"\\x85\\t\\e\"\n"
                            "  features:\n    - string: \"日本\"\n"},
        TextCase{"comments_everywhere", R"(# top
rule: # after rule
  # before meta
  meta:
    name: comments
    # before authors
    authors: # after authors
      - a # after a
      # end of authors
    # end of meta
  # before features
  features:
    - and: # after and
      # first child
      - api: a
      - or:
        - api: b
          # end of b's mapping
        # end of or
      # end of and
    # end of features
# bottom
)"},
        TextCase{"nested_sequences", R"(rule:
  meta:
    name: nested
    matrix:
      - - 1
        - 2
      - - - deep
  features:
    - and:
      - or:
        - and:
          - api: a
          - not:
            - api: b
        - count(basic blocks): 2 or more
        - count(mnemonic(xor)): (2, 10)
)"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------
// Particular places

TEST(Layout, FeatureDescriptionUnderItsKey) {
  // A description that follows a feature in the same mapping stays indented under that feature's
  // key, and a lone description item stays a list entry. The text is already in output form.
  constexpr std::string_view text = R"(rule:
  meta:
    name: d
  features:
    - and:
      - number: 0x10
        description: size
      - description: all of them
)";
  EXPECT_EQ(format(text), text);
}

// The rule-level description is moved ahead of meta and its key is double-quoted. In the string,
// one of the two spaces before "description:" becomes \x20, so the fix-up that shifts "
// description:" lines after features no longer matches there.
TEST(Layout, TextsTheFixupsWouldTouchAreEscaped) {
  constexpr std::string_view text = R"(rule:
  meta:
    name: d
  features:
    - string: "a  description: b"
  description: x
)";
  EXPECT_EQ(format(text), R"(rule:
  "description": x
  meta:
    name: d
  features:
    - string: "a \x20description: b"
)");
}

TEST(Layout, ScalarsOutOfFlowContextAreQuotedWhenNeeded) {
  // In block context a lone "-" would read as an empty sequence entry, so it is single-quoted.
  // "-x" stays plain.
  EXPECT_EQ(format("rule: {meta: {name: n}, features: [-, -x, a]}\n"),
            "rule:\n  meta:\n    name: n\n  features:\n    - '-'\n    - -x\n    - a\n");
}

TEST(Layout, BlockScalarAtEndWithoutBreak) {
  // The input's last block scalar has no final break. The output adds the file's final newline and
  // switches to |- chomping, so the value still reads back as "x" without a newline.
  std::string out = format("rule:\n  meta:\n    name: n\n  features:\n    - string: |\n        x");
  EXPECT_EQ(out, "rule:\n  meta:\n    name: n\n  features:\n    - string: |-\n        x\n");
  EXPECT_EQ(yaml::parse(out).find("rule")->find("features")->items[0].find("string")->text, "x");
}

// Bad YAML surfaces as yaml::YamlError. Each other case gives ValueError: a top-level sequence, a
// rule that is a scalar, a file without a rule key, and a meta argument that is not a mapping.
TEST(Errors, RefusesWhatIsNotARule) {
  Node meta = Node::mapping();
  EXPECT_THROW(format_rule_yaml("rule: [unclosed", meta, "n"), yaml::YamlError);
  EXPECT_THROW(format_rule_yaml("- a\n- b\n", meta, "n"), ValueError);
  EXPECT_THROW(format_rule_yaml("rule: text\n", meta, "n"), ValueError);
  EXPECT_THROW(format_rule_yaml("other: {}\n", meta, "n"), ValueError);
  EXPECT_THROW(format_rule_yaml("rule: {}\n", Node::sequence(), "n"), ValueError);
}

// ---------------------------------------------------------------------------------------
// Fix-ups

struct FixupCase {
  // `input` goes straight to postprocess_rule_yaml, with no parsing first.
  std::string name;
  std::string input;
  std::string expected;
};

void PrintTo(const FixupCase& c, std::ostream* os) { *os << c.name; }

class Fixups : public testing::TestWithParam<FixupCase> {};

// The fix-ups work on raw text, so these inputs need not be rules or even valid YAML.
TEST_P(Fixups, Apply) { EXPECT_EQ(postprocess_rule_yaml(GetParam().input), GetParam().expected); }

// Trailing breaks, CR included, collapse to one final "\n". Every "  description:" at or after the
// first occurrence of "features" gains two columns, even when "features" appears earlier on the
// same line; one before it is untouched. Tagged '0x-' ints become plain negative hex only when at
// least one hex digit follows and all the characters are hex digits, so '0x-' and '0x-1G' keep
// their tags.
INSTANTIATE_TEST_SUITE_P(
    Cases, Fixups,
    testing::Values(
        FixupCase{"one_break_added", "a: 1", "a: 1\n"},
        FixupCase{"breaks_collapsed", "a: 1\n\n\r\n", "a: 1\n"},
        FixupCase{"descriptions_from_features_on",
                  "meta:\n  description: m\nfeatures:\n  - x: 1\n  description: f\n",
                  "meta:\n  description: m\nfeatures:\n  - x: 1\n    description: f\n"},
        FixupCase{"features_inside_a_line",
                  "  description: a\nx: no features  description: b\n",
                  "  description: a\nx: no features    description: b\n"},
        FixupCase{"no_features_no_shift", "  description: a\n", "  description: a\n"},
        FixupCase{"negative_hex", "a: !!int '0x-1F'\nb: !!int '0x-ff' !!int '0x-0'\n",
                  "a: -0x1F\nb: -0xff -0x0\n"},
        FixupCase{"not_negative_hex", "a: !!int '0x-'\nb: !!int '0x-1G'\nc: !!int '0x10'\n",
                  "a: !!int '0x-'\nb: !!int '0x-1G'\nc: !!int '0x10'\n"},
        FixupCase{"crlf", "a: 1\r\nb: 2\r\n", "a: 1\nb: 2\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velk::rules
