// Styled text and tables for the reports: text cleaning, widths and wrapping, rendering
// with and without escape sequences (styles, OSC 8 links), and table layout as golden
// output. Every golden table is also checked for invariants that hold for any table: all
// lines equally wide, no wider than the width asked for when the content allows, and the
// coloured rendering equal to the plain one once escapes are removed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "velk/terminal/console.h"
#include "velk/terminal/markup.h"
#include "velk/terminal/table.h"
#include "velk/terminal/text.h"

namespace {

using namespace velk::terminal;

// PLAIN turns off every escape and FULL turns on both colour and links. Most tests render with one
// or the other.
constexpr Ansi PLAIN = Ansi::all(false);
constexpr Ansi FULL = Ansi::all(true);

std::vector<std::string> plain_lines(const std::vector<Text>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.plain());
  return out;
}

// Splits on '\n' without producing a trailing empty piece: "a\n" gives {"a"}, "a\n\nb" gives {"a",
// "", "b"}, and empty text gives no lines.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// ---- Text ------------------------------------------------------------------------------

struct RenderCase {
  std::string name;
  // Stored as a function so that each run builds a fresh Text.
  std::function<Text()> build;
  std::string plain;
  std::string full;  // colour and links
};

// Lets gtest print a case by its name instead of dumping the bytes of the function object.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class TextRender : public testing::TestWithParam<RenderCase> {};

TEST_P(TextRender, WithAndWithoutEscapes) {
  const auto& c = GetParam();
  Text t = c.build();
  // plain() and a PLAIN rendering must agree. Stripping escapes from FULL must give the same text
  // back, and escapes must add no columns to the width.
  EXPECT_EQ(t.plain(), c.plain);
  EXPECT_EQ(t.render(PLAIN), c.plain);
  EXPECT_EQ(t.render(FULL), c.full);
  EXPECT_EQ(strip_ansi(t.render(FULL)), c.plain);
  EXPECT_EQ(cell_width(t.render(FULL)), cell_width(c.plain));
}

INSTANTIATE_TEST_SUITE_P(
    Text, TextRender,
    testing::ValuesIn(std::vector<RenderCase>{
        {"plain", [] { return Text("abc"); }, "abc", "abc"},
        {"cyan", [] { return Text("rule", STYLE_CYAN); }, "rule", "\x1b[36mrule\x1b[0m"},
        {"green", [] { return Text("0x10", STYLE_GREEN); }, "0x10", "\x1b[32m0x10\x1b[0m"},
        {"dim", [] { return Text("arg", STYLE_DIM); }, "arg", "\x1b[2marg\x1b[0m"},
        {"yellow", [] { return Text("w", STYLE_YELLOW); }, "w", "\x1b[33mw\x1b[0m"},
        {"bold_cyan", [] { return Text("x", STYLE_BOLD | STYLE_CYAN); }, "x", "\x1b[1;36mx\x1b[0m"},
        {"mixed_runs",
         [] { return Text("name", STYLE_CYAN).append(" (2 matches)").append("!", STYLE_BOLD); },
         "name (2 matches)!", "\x1b[36mname\x1b[0m (2 matches)\x1b[1m!\x1b[0m"},
        {"same_style_runs_merge",
         [] { return Text("ab", STYLE_DIM).append("cd", STYLE_DIM); }, "abcd",
         "\x1b[2mabcd\x1b[0m"},
        {"link",
         [] { return Text::link("T1129", "https://example.test/techniques/T1129/"); }, "T1129",
         "\x1b]8;;https://example.test/techniques/T1129/\x1b\\T1129\x1b]8;;\x1b\\"},
        {"styled_link_between_plain",
         [] {
           // The link opens outside the colour, and its OSC 8 pair wraps the SGR start and reset.
           return Text("[").append_link("id", "u://x", STYLE_CYAN).append("]");
         },
         "[id]", "[\x1b]8;;u://x\x1b\\\x1b[36mid\x1b[0m\x1b]8;;\x1b\\]"},
        {"link_across_style_change",
         [] {
           // Adjacent pieces with the same URL share one link even though their style differs. The
           // link therefore closes once, after "cd", while the colour resets after "ab".
           return Text::link("ab", "u://x", STYLE_CYAN).append_link("cd", "u://x");
         },
         "abcd", "\x1b]8;;u://x\x1b\\\x1b[36mab\x1b[0mcd\x1b]8;;\x1b\\"},
        {"styles_end_at_line_ends",
         [] { return Text("one\ntwo", STYLE_DIM); }, "one\ntwo",
         "\x1b[2mone\x1b[0m\n\x1b[2mtwo\x1b[0m"},
        {"url_cannot_end_the_sequence",
         [] { return Text::link("x", "u://a b\x1b\\\x07"); }, "x",
         "\x1b]8;;u://a%20b%1B\\%07\x1b\\x\x1b]8;;\x1b\\"},
        {"empty", [] { return Text("", STYLE_CYAN); }, "", ""},
    }),
    [](const auto& info) { return info.param.name; });

// Colour and links are separate switches: either can be rendered without the other.
TEST(TextRender, ColourWithoutLinks) {
  Text t = Text::link("name", "u://x", STYLE_CYAN).append(" tail");
  EXPECT_EQ(t.render({.color = true, .links = false}), "\x1b[36mname\x1b[0m tail");
  EXPECT_EQ(t.render({.color = false, .links = true}), "\x1b]8;;u://x\x1b\\name\x1b]8;;\x1b\\ tail");
}

// Tabs become a blank and CR LF becomes LF. ESC, NUL, DEL, C1 controls and bytes that are not
// UTF-8 each become U+FFFD, one per bad byte, so a cut two-byte prefix yields two replacements.
TEST(TextClean, ControlCharactersAndInvalidBytes) {
  struct Case {
    std::string input, plain;
  };
  const std::vector<Case> cases = {
      {"a\tb", "a b"},
      {"a\r\nb", "a\nb"},
      {"\x1b[31mred", "\xEF\xBF\xBD[31mred"},         // no escape sequence gets through
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"x\x7f", "x\xEF\xBF\xBD"},
      {"\xc2\x9b" "2J", "\xEF\xBF\xBD" "2J"},           // C1 control (CSI)
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // not UTF-8
      {"\xe4\xb8", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // cut character
      {"caf\xc3\xa9 \xe6\xbc\xa2", "caf\xc3\xa9 \xe6\xbc\xa2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.input).plain(), c.plain) << c.input;
    // Link text is cleaned the same way as plain text.
    EXPECT_EQ(Text::link(c.input, "u://x").plain(), c.plain) << c.input;
  }
}

// Width is counted in terminal columns. An ideograph or emoji takes 2, a combining mark takes 0,
// and a multi-line text is as wide as its widest line.
TEST(TextWidth, ColumnsNotBytes) {
  struct Case {
    std::string text;
    size_t width;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"abc", 3},
      {"\xe6\xbc\xa2\xe5\xad\x97", 4},           // two CJK ideographs
      {"\xf0\x9f\x98\x80!", 3},                   // emoji, then one column
      {"e\xcc\x81", 1},                           // e and a combining acute accent
      {"ab\nabcd\nabc", 4},                       // the widest line
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.text).width(), c.width) << c.text;
  // Styles and links add no columns: 3 + 2 = 5.
  EXPECT_EQ(Text("abc", STYLE_BOLD | STYLE_CYAN).append_link("de", "u://x").width(), 5u);
}

TEST(TextMeasure, WordsKeepLeadingBlanks) {
  // line is the widest line, "  ab cdef" at 9. word is the widest word with its leading blanks, "
  // ab" or "cdef" at 4. character is the widest single character, the ideograph at 2.
  TextMeasure m = measure(Text("  ab cdef\nxyz  \n\xe6\xbc\xa2"));
  EXPECT_EQ(m.line, 9u);
  EXPECT_EQ(m.word, 4u);
  EXPECT_EQ(m.character, 2u);
  // Six blanks plus "ab" count as one 8-column word, so blanks belong to the word after them.
  EXPECT_EQ(measure(Text("      ab")).word, 8u);
}

struct WrapCase {
  std::string name;
  std::string text;
  size_t width;
  std::vector<std::string> lines;
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class TextWrap : public testing::TestWithParam<WrapCase> {};

TEST_P(TextWrap, Lines) {
  const auto& c = GetParam();
  // Wrapping goes through the same cleaning and width rules as width() above.
  auto lines = Text(c.text).wrap(c.width);
  EXPECT_EQ(plain_lines(lines), c.lines);
  for (const auto& l : lines) {
    // A line of one character wider than the limit is let through. At most four bytes in plain
    // text means a single UTF-8 character, as in the wide_char_wider_than_width case.
    bool single_wide_char = measure(l).character > c.width && l.plain().size() <= 4;
    if (!single_wide_char) EXPECT_LE(l.width(), c.width) << l.plain();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Text, TextWrap,
    testing::ValuesIn(std::vector<WrapCase>{
        {"fits_unchanged", "two words  ", 11, {"two words  "}},
        {"at_word_boundaries", "the quick brown fox jumps", 10, {"the quick", "brown fox", "jumps"}},
        {"blanks_at_breaks_dropped", "aaa    bbb", 5, {"aaa", "bbb"}},
        {"trailing_blanks_that_do_not_fit", "abc   ", 4, {"abc"}},
        {"long_word_broken", "abcdefghij xy", 4, {"abcd", "efgh", "ij", "xy"}},
        {"broken_word_tail_joins_next_word", "abcdefg hi", 5, {"abcde", "fg hi"}},
        {"explicit_breaks_kept", "one\n\ntwo three", 5, {"one", "", "two", "three"}},
        {"indent_kept", "  a b c d", 5, {"  a b", "c d"}},
        {"only_blanks", "      ", 3, {"   "}},
        {"empty", "", 5, {""}},
        {"cjk_by_columns", "\xe6\xbc\xa2\xe5\xad\x97\xe6\xbc\xa2", 4,
         {"\xe6\xbc\xa2\xe5\xad\x97", "\xe6\xbc\xa2"}},
        {"wide_char_never_split", "a\xe6\xbc\xa2", 2, {"a", "\xe6\xbc\xa2"}},
        {"wide_char_wider_than_width", "\xe6\xbc\xa2x", 1, {"\xe6\xbc\xa2", "x"}},
        {"combining_mark_stays_with_letter", "ae\xcc\x81" "b", 2, {"ae\xcc\x81", "b"}},
    }),
    [](const auto& info) { return info.param.name; });

TEST(TextWrap, StylesAndLinksFollowThePieces) {
  Text t = Text("plain ").append("cyan words", STYLE_CYAN).append_link(" linked", "u://x");
  // At width 8 each line is one piece. The blanks at the breaks are dropped, including the one
  // that starts the linked span.
  auto lines = t.wrap(8);
  ASSERT_EQ(plain_lines(lines), (std::vector<std::string>{"plain", "cyan", "words", "linked"}));
  EXPECT_EQ(lines[0].render(FULL), "plain");
  // "cyan words" splits into two lines, and each keeps the colour with its own reset.
  EXPECT_EQ(lines[1].render(FULL), "\x1b[36mcyan\x1b[0m");
  // The wrapped piece keeps its link, opened and closed on that line.
  EXPECT_EQ(lines[3].render(FULL), "\x1b]8;;u://x\x1b\\linked\x1b]8;;\x1b\\");
}

TEST(TextEdit, SliceLinesStylizeAppend) {
  Text t = Text("ab", STYLE_CYAN).append("cd").append_link("ef", "u://x", STYLE_DIM);
  // Slicing works on positions in the plain text, "abcdef"[1,5) = "bcde", and each part keeps its
  // style and link.
  EXPECT_EQ(t.slice(1, 5), Text("b", STYLE_CYAN).append("cd").append_link("e", "u://x", STYLE_DIM));
  // An end past the text is clamped to the end.
  EXPECT_EQ(t.slice(4, 100), Text::link("ef", "u://x", STYLE_DIM));
  EXPECT_TRUE(t.slice(3, 3).empty());

  Text two = Text("a\nb", STYLE_GREEN);
  // Splitting on the newline keeps the style on both lines.
  auto lines = two.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], Text("b", STYLE_GREEN));

  // A header in bold keeps the colour of its parts.
  Text header = Text("x", STYLE_CYAN).append("y");
  // stylize adds bold to each span. The cyan "x" renders as 1;36 and the unstyled "y" as 1 alone.
  header.stylize(STYLE_BOLD);
  EXPECT_EQ(header.render(FULL), "\x1b[1;36mx\x1b[0m\x1b[1my\x1b[0m");

  Text joined = Text("a", STYLE_DIM);
  // append_text merges the dim "b" into the dim "a" but keeps the linked "c" as its own span,
  // which gives exactly two spans.
  joined.append_text(Text("b", STYLE_DIM).append_link("c", "u://y"));
  EXPECT_EQ(joined, Text("ab", STYLE_DIM).append_link("c", "u://y"));
  ASSERT_EQ(joined.spans().size(), 2u);
  EXPECT_EQ(joined.spans()[1].link, "u://y");
  // Equality compares styles, not just the plain text.
  EXPECT_NE(Text("a", STYLE_DIM), Text("a"));
}

TEST(PercentEncode, PathParts) {
  EXPECT_EQ(percent_encode("create TCP socket"), "create%20TCP%20socket");
  // Unreserved characters and "/" pass through by default.
  EXPECT_EQ(percent_encode("a/b_c.d-e~f"), "a/b_c.d-e~f");
  // The second argument sets the characters kept, so with "" even "/" is encoded.
  EXPECT_EQ(percent_encode("a/b", ""), "a%2Fb");
  // Each byte is encoded in upper-case hex, so "é" becomes its two UTF-8 bytes.
  EXPECT_EQ(percent_encode("(x)&\xc3\xa9"), "%28x%29%26%C3%A9");
}

// ---- Tables ----------------------------------------------------------------------------

Table capability_table() {
  Table t;
  // The table asks for 100 columns but is never wider than the console: the goldens give 100 at
  // width 120 and 80 at width 80.
  t.min_width = 100;
  t.add_column({.header = "Capability", .min_width = 20});
  t.add_column({.header = "Namespace"});
  t.add_row({Text("create TCP socket", STYLE_CYAN).append(" (3 matches)"),
             "communication/socket/tcp"});
  t.add_row({Text("read file", STYLE_CYAN), ""});
  return t;
}

Table digest_table() {
  Table t;
  t.min_width = 100;
  // With the header hidden the golden uses the light frame throughout, with no heavy header rule.
  t.show_header = false;
  t.add_column({.min_width = 20});
  t.add_column({});
  t.add_row({"sha256", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"});
  t.add_row({"path", "/samples/a b.exe"});
  return t;
}

Table description_table() {
  // No min_width is set, so only the 80-column console limits this table and the description wraps
  // at word boundaries.
  Table t;
  t.add_column({.header = "Rule", .min_width = 20});
  t.add_column({.header = "Description"});
  t.add_row({"parse PE header",
             "the program reads the headers of a portable executable image to locate its "
             "sections and resolves the addresses of imported functions by walking the "
             "import directory by hand"});
  return t;
}

Table attack_table() {
  Table t;
  t.min_width = 100;
  t.add_column({.header = "ATT&CK Tactic", .min_width = 20});
  t.add_column({.header = "ATT&CK Technique"});
  // The "\n" in the middle makes this cell two lines, so the DISCOVERY row starts below both.
  Text techniques = Text("Command and Scripting Interpreter", STYLE_CYAN)
                        .append("::Windows Command Shell [")
                        .append_link("T1059.003", "https://example.test/techniques/T1059/003/")
                        .append("]\n")
                        .append("Shared Modules", STYLE_CYAN)
                        .append(" [")
                        .append_link("T1129", "https://example.test/techniques/T1129/")
                        .append("]");
  t.add_row({Text("EXECUTION", STYLE_CYAN), techniques});
  t.add_row({Text("DISCOVERY", STYLE_CYAN), "File and Directory Discovery [T1083]"});
  return t;
}

Table wide_characters_table() {
  Table t;
  t.add_column({.header = "Name"});
  // Right alignment is measured in columns, so the two-column ideograph in the third row sits
  // flush right like the digits.
  t.add_column({.header = "Value", .align = Align::Right});
  t.add_row({"\xe6\xbc\xa2\xe5\xad\x97", "1"});                 // CJK, four columns
  t.add_row({"smile \xf0\x9f\x98\x80", "22"});                  // emoji, two columns
  t.add_row({"e\xcc\x81t\xc3\xa9", "\xe6\xbc\xa2"});            // combining mark
  return t;
}

Table natural_wide_table() {
  Table t;
  // The natural width of the row is above the 100 minimum, and the golden keeps it, because the
  // console at 200 has room.
  t.min_width = 100;
  t.add_column({.header = "Capability", .min_width = 20});
  t.add_column({.header = "Namespace"});
  t.add_row({"reference analysis tools strings and check for debuggers (12 matches)",
             "anti-analysis/anti-debugging/debugger-detection"});
  return t;
}

Table separated_table() {
  Table t;
  // A light frame with separators between rows. A two-line cell such as "c\nc2" stays within one
  // row between separators.
  t.frame = Frame::Light;
  t.row_separators = true;
  t.add_column({.header = "Key"});
  t.add_column({.header = "Count", .align = Align::Right});
  t.add_column({.header = "Mid", .align = Align::Center});
  t.add_row({"alpha", "1", "x"});
  t.add_row({"b", "1234", "yyyy"});
  t.add_row({"c\nc2", "5", ""});
  return t;
}

Table single_column(std::vector<Text> cells, std::string header = "Only") {
  Table t;
  t.add_column({.header = Text(header)});
  for (auto& c : cells) t.add_row({c});
  return t;
}

Table header_only() {
  Table t;
  // With no rows the golden closes straight after the header with a heavy bottom rule.
  t.add_column({.header = "MAEC Category"});
  t.add_column({.header = "MAEC Value"});
  return t;
}

Table meta_grid() {
  // The grid golden has no frame. The label column is as wide as "description" plus two blanks,
  // and a value that does not fit wraps under itself in the right column.
  Table t = Table::grid(2);
  t.add_row({Text("md5", STYLE_DIM), "d41d8cd98f00b204e9800998ecf8427e"});
  t.add_row({Text("rules", STYLE_DIM), "/opt/rules/a\n/opt/rules/b"});
  t.add_row({Text("description", STYLE_DIM),
             "a value too long for the line is wrapped under itself in the right column"});
  // An empty value leaves the line ending after the label, with no trailing blanks.
  t.add_row({Text("empty", STYLE_DIM), ""});
  return t;
}

struct TableCase {
  std::string name;
  std::function<Table()> build;
  size_t width;
  Ansi mode;
  std::string expected;
};

// A golden table: the text after the first line end of a raw literal, with "␛" standing
// for the escape character.
std::string golden(std::string_view text) {
  // Dropping the first newline lets each raw literal start on the line after R"(.
  if (!text.empty() && text.front() == '\n') text.remove_prefix(1);
  std::string out;
  // The U+241B symbol, which appears as ␛ in the goldens, is replaced by a real ESC byte.
  constexpr std::string_view MARK = "\u241B";
  size_t pos = 0;
  while (true) {
    size_t at = text.find(MARK, pos);
    // When no mark is left, at - pos is huge, and substr clamps it to take the rest of the text.
    out.append(text.substr(pos, at - pos));
    if (at == std::string_view::npos) break;
    out += '\x1b';
    pos = at + MARK.size();
  }
  return out;
}

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class TableGolden : public testing::TestWithParam<TableCase> {};

TEST_P(TableGolden, Renders) {
  const auto& c = GetParam();
  Table table = c.build();
  std::string out = render_table(table, c.width, c.mode);
  EXPECT_EQ(out, c.expected) << "actual:\n" << out;

  // Invariants of every table.
  ASSERT_TRUE(out.empty() || out.back() == '\n');
  auto lines = split_lines(out);
  std::string plain = render_table(table, c.width, PLAIN);
  std::string full = render_table(table, c.width, FULL);
  EXPECT_EQ(strip_ansi(full), plain);
  // Only framed tables have a line width to check. The grid has no frame, so its lines need not be
  // equally long.
  if (table.frame != Frame::None && !lines.empty()) {
    size_t first = cell_width(lines[0]);
    for (const auto& l : lines) EXPECT_EQ(cell_width(l), first) << l;
    size_t sum = 0;
    for (size_t w : column_widths(table, c.width)) sum += w;
    // One rule at each edge and one between each pair of columns, plus padding on both sides of
    // each column. For two columns with padding 1 that is 3 + 4 = 7.
    size_t overhead = table.columns.size() + 1 + 2 * table.padding * table.columns.size();
    EXPECT_EQ(first, sum + overhead);
  }
  for (const auto& l : lines) {
    // Three columns cannot hold the frame, padding and a two-column ideograph (6 columns at
    // least), so that case alone may exceed its width.
    if (c.name != "cell_longer_than_tiny_width") EXPECT_LE(cell_width(l), c.width) << l;
  }
}

// The goldens below are kept verbatim, trailing blanks included.
INSTANTIATE_TEST_SUITE_P(
    Tables, TableGolden,
    testing::ValuesIn(std::vector<TableCase>{
        {"widened_to_minimum", capability_table, 120, PLAIN,
         golden(R"(
┏━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┳━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┓
┃ Capability                                          ┃ Namespace                                  ┃
┡━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━╇━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┩
│ create TCP socket (3 matches)                       │ communication/socket/tcp                   │
│ read file                                           │                                            │
└─────────────────────────────────────────────────────┴────────────────────────────────────────────┘
)")},
        {"widened_only_to_console_width", capability_table, 80, PLAIN,
         golden(R"(
┏━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┳━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┓
┃ Capability                               ┃ Namespace                         ┃
┡━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━╇━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┩
│ create TCP socket (3 matches)            │ communication/socket/tcp          │
│ read file                                │                                   │
└──────────────────────────────────────────┴───────────────────────────────────┘
)")},
        {"natural_width_above_minimum", natural_wide_table, 200, PLAIN,
         golden(R"(
┏━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┳━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┓
┃ Capability                                                            ┃ Namespace                                       ┃
┡━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━╇━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┩
│ reference analysis tools strings and check for debuggers (12 matches) │ anti-analysis/anti-debugging/debugger-detection │
└───────────────────────────────────────────────────────────────────────┴─────────────────────────────────────────────────┘
)")},
        {"wrapped_at_words", description_table, 80, PLAIN,
         golden(R"(
┏━━━━━━━━━━━━━━━━━━━━━━┳━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┓
┃ Rule                 ┃ Description                                           ┃
┡━━━━━━━━━━━━━━━━━━━━━━╇━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┩
│ parse PE header      │ the program reads the headers of a portable           │
│                      │ executable image to locate its sections and resolves  │
│                      │ the addresses of imported functions by walking the    │
│                      │ import directory by hand                              │
└──────────────────────┴───────────────────────────────────────────────────────┘
)")},
        {"long_word_broken", digest_table, 80, PLAIN,
         golden(R"(
┌──────────────────────┬───────────────────────────────────────────────────────┐
│ sha256               │ 0123456789abcdef0123456789abcdef0123456789abcdef01234 │
│                      │ 56789abcdef                                           │
│ path                 │ /samples/a b.exe                                      │
└──────────────────────┴───────────────────────────────────────────────────────┘
)")},
        {"multi_line_cells", attack_table, 100, PLAIN,
         golden(R"(
┏━━━━━━━━━━━━━━━━━━━━━━━┳━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┓
┃ ATT&CK Tactic         ┃ ATT&CK Technique                                                         ┃
┡━━━━━━━━━━━━━━━━━━━━━━━╇━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┩
│ EXECUTION             │ Command and Scripting Interpreter::Windows Command Shell [T1059.003]     │
│                       │ Shared Modules [T1129]                                                   │
│ DISCOVERY             │ File and Directory Discovery [T1083]                                     │
└───────────────────────┴──────────────────────────────────────────────────────────────────────────┘
)")},
        {"multi_line_cells_coloured", attack_table, 100, FULL,
         golden(R"(
┏━━━━━━━━━━━━━━━━━━━━━━━┳━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┓
┃ ␛[1mATT&CK Tactic␛[0m         ┃ ␛[1mATT&CK Technique␛[0m                                                         ┃
┡━━━━━━━━━━━━━━━━━━━━━━━╇━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┩
│ ␛[36mEXECUTION␛[0m             │ ␛[36mCommand and Scripting Interpreter␛[0m::Windows Command Shell [␛]8;;https://example.test/techniques/T1059/003/␛\T1059.003␛]8;;␛\]     │
│                       │ ␛[36mShared Modules␛[0m [␛]8;;https://example.test/techniques/T1129/␛\T1129␛]8;;␛\]                                                   │
│ ␛[36mDISCOVERY␛[0m             │ File and Directory Discovery [T1083]                                     │
└───────────────────────┴──────────────────────────────────────────────────────────────────────────┘
)")},
        {"wide_characters", wide_characters_table, 80, PLAIN,
         golden(R"(
┏━━━━━━━━━━┳━━━━━━━┓
┃ Name     ┃ Value ┃
┡━━━━━━━━━━╇━━━━━━━┩
│ 漢字     │     1 │
│ smile 😀 │    22 │
│ été      │    漢 │
└──────────┴───────┘
)")},
        {"styled_with_colour", capability_table, 60, FULL,
         golden(R"(
┏━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┳━━━━━━━━━━━━━━━━━━━━━━━━━━┓
┃ ␛[1mCapability␛[0m                    ┃ ␛[1mNamespace␛[0m                ┃
┡━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━╇━━━━━━━━━━━━━━━━━━━━━━━━━━┩
│ ␛[36mcreate TCP socket␛[0m (3 matches) │ communication/socket/tcp │
│ ␛[36mread file␛[0m                     │                          │
└───────────────────────────────┴──────────────────────────┘
)")},
        {"styled_without_colour", capability_table, 60, PLAIN,
         golden(R"(
┏━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┳━━━━━━━━━━━━━━━━━━━━━━━━━━┓
┃ Capability                    ┃ Namespace                ┃
┡━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━╇━━━━━━━━━━━━━━━━━━━━━━━━━━┩
│ create TCP socket (3 matches) │ communication/socket/tcp │
│ read file                     │                          │
└───────────────────────────────┴──────────────────────────┘
)")},
        {"colour_without_links", attack_table, 60, Ansi{.color = true, .links = false},
         golden(R"(
┏━━━━━━━━━━━━━━━━━━━━━━┳━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┓
┃ ␛[1mATT&CK Tactic␛[0m        ┃ ␛[1mATT&CK Technique␛[0m                  ┃
┡━━━━━━━━━━━━━━━━━━━━━━╇━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━┩
│ ␛[36mEXECUTION␛[0m            │ ␛[36mCommand and Scripting␛[0m             │
│                      │ ␛[36mInterpreter␛[0m::Windows Command      │
│                      │ Shell [T1059.003]                 │
│                      │ ␛[36mShared Modules␛[0m [T1129]            │
│ ␛[36mDISCOVERY␛[0m            │ File and Directory Discovery      │
│                      │ [T1083]                           │
└──────────────────────┴───────────────────────────────────┘
)")},
        {"light_frame_separators_alignment", separated_table, 80, PLAIN,
         golden(R"(
┌───────┬───────┬──────┐
│ Key   │ Count │ Mid  │
├───────┼───────┼──────┤
│ alpha │     1 │  x   │
├───────┼───────┼──────┤
│ b     │  1234 │ yyyy │
├───────┼───────┼──────┤
│ c     │     5 │      │
│ c2    │       │      │
└───────┴───────┴──────┘
)")},
        {"header_only", header_only, 80, PLAIN,
         golden(R"(
┏━━━━━━━━━━━━━━━┳━━━━━━━━━━━━┓
┃ MAEC Category ┃ MAEC Value ┃
┗━━━━━━━━━━━━━━━┻━━━━━━━━━━━━┛
)")},
        {"single_column", [] { return single_column({"one", "two words"}); }, 80, PLAIN,
         golden(R"(
┏━━━━━━━━━━━┓
┃ Only      ┃
┡━━━━━━━━━━━┩
│ one       │
│ two words │
└───────────┘
)")},
        {"cell_longer_than_width",
         [] { return single_column({"abcdefghijklmnopqrstuvwxyz0123456789 end"}); }, 20, PLAIN,
         golden(R"(
┏━━━━━━━━━━━━━━━━━━┓
┃ Only             ┃
┡━━━━━━━━━━━━━━━━━━┩
│ abcdefghijklmnop │
│ qrstuvwxyz012345 │
│ 6789 end         │
└──────────────────┘
)")},
        {"cell_longer_than_tiny_width",
         [] { return single_column({"\xe6\xbc\xa2\xe5\xad\x97"}, "H"); }, 3, PLAIN,
         golden(R"(
┏━━━━┓
┃ H  ┃
┡━━━━┩
│ 漢 │
│ 字 │
└────┘
)")},
        {"grid", meta_grid, 50, FULL,
         golden(R"(
␛[2mmd5␛[0m          d41d8cd98f00b204e9800998ecf8427e
␛[2mrules␛[0m        /opt/rules/a
             /opt/rules/b
␛[2mdescription␛[0m  a value too long for the line is
             wrapped under itself in the right
             column
␛[2mempty␛[0m
)")},
        {"grid_plain", meta_grid, 50, PLAIN,
         golden(R"(
md5          d41d8cd98f00b204e9800998ecf8427e
rules        /opt/rules/a
             /opt/rules/b
description  a value too long for the line is
             wrapped under itself in the right
             column
empty
)")},
    }),
    [](const auto& info) { return info.param.name; });

TEST(Table, WithoutColumnsRendersNothing) {
  Table t;
  // A table with no columns renders as an empty string, even with escapes turned on.
  EXPECT_EQ(render_table(t, 80, FULL), "");
  EXPECT_TRUE(column_widths(t, 80).empty());
}

TEST(Table, RowsAreCompletedOrRejected) {
  Table t;
  t.add_column({.header = "a"});
  t.add_column({.header = "b"});
  // A short row is filled with empty cells up to the column count, while a row with too many cells
  // throws.
  t.add_row({"x"});
  ASSERT_EQ(t.rows.back().size(), 2u);
  EXPECT_TRUE(t.rows.back()[1].empty());
  EXPECT_THROW(t.add_row({"1", "2", "3"}), std::invalid_argument);
}

struct WidthCase {
  std::string name;
  std::vector<std::string> cells;  // one row
  std::vector<size_t> min_widths;
  size_t table_min;
  size_t max_width;
  std::vector<size_t> widths;
};

void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.name; }

class ColumnWidths : public testing::TestWithParam<WidthCase> {};

TEST_P(ColumnWidths, Layout) {
  const auto& c = GetParam();
  Table t;
  // With the header hidden, only the one row's cells set the natural widths.
  t.show_header = false;
  t.min_width = c.table_min;
  for (size_t m : c.min_widths) t.add_column({.min_width = m});
  std::vector<Text> row(c.cells.begin(), c.cells.end());
  t.add_row(row);
  EXPECT_EQ(column_widths(t, c.max_width), c.widths);
}

// Frame of two columns: 7 columns (three rules, four blanks of padding).
INSTANTIATE_TEST_SUITE_P(
    Tables, ColumnWidths,
    testing::ValuesIn(std::vector<WidthCase>{
        {"natural", {"abc", "defgh"}, {0, 0}, 0, 80, {3, 5}},
        {"min_width_of_column", {"abc", "d"}, {20, 0}, 0, 80, {20, 1}},
        // 30 + 7 widened to 100: 63 columns in proportion to 12 and 22 (padding included).
        {"widened_in_proportion", {std::string(10, 'a'), std::string(20, 'b')}, {0, 0}, 100, 120,
         {10 + 22, 20 + 41}},
        {"widened_to_console_width_only", {"a", "b"}, {0, 0}, 100, 40, {17, 16}},
        // 60 + 60 + 7 in 67: words of 5 wrap, each column gives 30.
        {"shrunk_in_proportion_to_slack",
         {"aaaaa bbbbb ccccc ddddd eeeee fffff ggggg hhhhh iiiii jjjjj",
          "aaaaa bbbbb ccccc ddddd eeeee fffff ggggg hhhhh iiiii jjjjj"},
         {0, 0}, 0, 67, {30, 30}},
        // The label keeps its minimum; only the wrappable column gives.
        {"minimum_kept_while_wrapping", {"sha256", "aaaa bbbb cccc dddd eeee ffff gggg hhhh"},
         {20, 0}, 0, 40, {20, 13}},
        // Words cannot fit: the widest column is cut first.
        {"widest_cut_first", {"sha256", std::string(64, 'f')}, {20, 0}, 0, 80, {20, 53}},
        {"cut_evenly", {std::string(50, 'a'), std::string(50, 'b')}, {0, 0}, 0, 40, {17, 16}},
        {"one_character_per_column_at_least", {"abc", "def"}, {0, 0}, 0, 3, {1, 1}},
        {"empty_columns", {"", ""}, {0, 0}, 0, 80, {0, 0}},
    }),
    [](const auto& info) { return info.param.name; });

TEST(TextWriter, CollectsTextAndTables) {
  TextWriter w(FULL, 40);
  // write calls chain onto one line, and writeln ends it. The DIM "c" gets its own escape pair on
  // the next line.
  w.write(Text("a", STYLE_CYAN)).write(" b").writeln().writeln(Text("c", STYLE_DIM));
  // Pre-rendered text is copied as given, escapes included.
  w.write_rendered("\x1b[1mraw\x1b[0m\n");
  Table t = single_column({"x"}, "H");
  // The table is rendered at the writer's width and mode, which is why the expectation calls
  // render_table(t, 40, FULL).
  w.write_table(t);
  EXPECT_EQ(w.str(), "\x1b[36ma\x1b[0m b\n\x1b[2mc\x1b[0m\n\x1b[1mraw\x1b[0m\n" +
                         render_table(t, 40, FULL));
  EXPECT_EQ(w.width(), 40u);

  TextWriter plain;
  // A default TextWriter renders plain, so the dim style leaves no escapes. take returns what was
  // written.
  plain.writeln(Text("c", STYLE_DIM));
  EXPECT_EQ(plain.take(), "c\n");
}

TEST(ConsoleText, StylesFollowTheConsole) {
  // A memory console marked as a terminal turns on both colour and links, and print_styled ends
  // with a newline.
  Console terminal(Console::Memory{.terminal = true, .width = 100});
  EXPECT_TRUE(terminal.ansi().color);
  EXPECT_TRUE(terminal.ansi().links);
  terminal.print_styled(Text::link("x", "u://x", STYLE_CYAN));
  EXPECT_EQ(terminal.captured(), "\x1b]8;;u://x\x1b\\\x1b[36mx\x1b[0m\x1b]8;;\x1b\\\n");

  Console pipe(Console::Memory{.terminal = false});
  // A console that is not a terminal prints plain text.
  pipe.print_styled(Text::link("x", "u://x", STYLE_CYAN));
  EXPECT_EQ(pipe.captured(), "x\n");
  // Forcing colour with Always turns on links as well.
  pipe.set_color_mode(ColorMode::Always);
  EXPECT_TRUE(pipe.ansi().links);
}

}  // namespace
