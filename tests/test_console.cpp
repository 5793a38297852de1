// The terminal library, the log record layout and the progress display: markup rendering
// with and without colour, escape removal and widths, the live line kept below log lines
// on a terminal, and the progress columns as text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velk/log.h"
#include "velk/progress.h"
#include "velk/terminal/console.h"
#include "velk/terminal/markup.h"

namespace {

using namespace velk::terminal;

// A tiny terminal: applies "\r", "\n", "\x1b[2K" and "\x1b[K" to a screen of lines and
// ignores colours, so a test can check what the user finally sees.
std::vector<std::string> screen_of(std::string_view bytes) {
  // A screen is a list of lines, each a list of cells holding one UTF-8 character. Column
  // positions therefore count characters, not bytes. The screen starts with one empty line.
  std::vector<std::vector<std::string>> lines(1);
  size_t row = 0, col = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    char c = bytes[i];
    // A carriage return only moves the cursor to column 0; the text already on the line stays
    // until it is overwritten or erased.
    if (c == '\r') {
      col = 0;
      ++i;
    } else if (c == '\n') {
      // A newline moves down one row and adds the row if it is new, without erasing anything.
      // Output ending in "\n" therefore leaves a last, empty line.
      ++row;
      col = 0;
      if (lines.size() <= row) lines.resize(row + 1);
      ++i;
    } else if (c == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      size_t j = i + 2;
      while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7E)) ++j;
      std::string_view params = bytes.substr(i + 2, j - i - 2);
      // A sequence cut off by the end of the input is treated like a colour change, which this
      // screen ignores.
      char final = j < bytes.size() ? bytes[j] : 'm';
      if (final == 'K') {
        auto& line = lines[row];
        // "\x1b[2K" empties the whole line. Any other K form cuts the line at the cursor, so text
        // left of the cursor stays.
        if (params == "2") line.clear();
        else if (line.size() > col) line.resize(col);
      }
      // This skips the final byte. For a cut sequence j equals the size, so i moves past the end
      // and the loop stops.
      i = j + 1;
    } else {
      // The lead byte gives the character's length: 0xF0 and above is 4 bytes, 0xE0 is 3 and 0xC0
      // is 2. For example "━" (E2 94 81) fills one cell. Other bytes take one cell each.
      size_t len = 1;
      unsigned char u = static_cast<unsigned char>(c);
      if (u >= 0xF0) len = 4;
      else if (u >= 0xE0) len = 3;
      else if (u >= 0xC0) len = 2;
      auto& line = lines[row];
      // Writing past the end of the line pads the gap with spaces, then the cell at the cursor is
      // overwritten.
      if (line.size() <= col) line.resize(col + 1, " ");
      line[col++] = std::string(bytes.substr(i, len));
      i += len;
    }
  }
  std::vector<std::string> out;
  for (auto& l : lines) {
    std::string s;
    for (auto& cell : l) s += cell;
    out.push_back(s);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Markup

struct MarkupCase {
  const char* name;
  std::string markup;
  std::string plain;
  std::string ansi;
};

class MarkupTest : public ::testing::TestWithParam<MarkupCase> {};

// Stripping the escapes from the coloured form must give the plain form, so colour never changes
// the visible text.
TEST_P(MarkupTest, RendersPlainAndColoured) {
  const auto& c = GetParam();
  EXPECT_EQ(render_markup(c.markup, false), c.plain);
  EXPECT_EQ(render_markup(c.markup, true), c.ansi);
  EXPECT_EQ(strip_ansi(render_markup(c.markup, true)), c.plain);
}

// Each styled span starts with a reset and then its full style. The nested case therefore sends
// "1;32" for the inner span and "1" again after it. The hex #102030 becomes 48;2;16;32;48, since
// 0x10, 0x20 and 0x30 are 16, 32 and 48.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkupTest,
    ::testing::Values(
        MarkupCase{"no_tags", "plain text", "plain text", "plain text"},
        MarkupCase{"dim_closed_by_name", "a [dim]b[/dim] c", "a b c",
                   "a \x1b[0m\x1b[2mb\x1b[0m c"},
        MarkupCase{"generic_close", "[cyan]x[/] y", "x y", "\x1b[0m\x1b[36mx\x1b[0m y"},
        MarkupCase{"combined_style", "[bold red]E[/bold red]", "E",
                   "\x1b[0m\x1b[1;31mE\x1b[0m"},
        MarkupCase{"nested", "[bold]a[green]b[/green]c[/bold]", "abc",
                   "\x1b[0m\x1b[1ma\x1b[0m\x1b[1;32mb\x1b[0m\x1b[1mc\x1b[0m"},
        MarkupCase{"unclosed_is_reset_at_end", "[yellow]w", "w", "\x1b[0m\x1b[33mw\x1b[0m"},
        MarkupCase{"escaped_bracket", "\\[dim] kept", "[dim] kept", "[dim] kept"},
        MarkupCase{"escaped_backslash_then_tag", "a\\\\[dim]b[/]", "a\\b",
                   "a\\\x1b[0m\x1b[2mb\x1b[0m"},
        MarkupCase{"unknown_tag_is_text", "at [0x401000] and [foo bar]",
                   "at [0x401000] and [foo bar]", "at [0x401000] and [foo bar]"},
        MarkupCase{"unmatched_close_is_text", "x[/dim]", "x[/dim]", "x[/dim]"},
        MarkupCase{"open_bracket_without_close", "a [b", "a [b", "a [b"},
        MarkupCase{"lone_backslashes_kept", "C:\\dir\\f", "C:\\dir\\f", "C:\\dir\\f"},
        MarkupCase{"background_and_hex", "[white on #102030]x[/]", "x",
                   "\x1b[0m\x1b[37;48;2;16;32;48mx\x1b[0m"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Markup, EscapeMakesAnyTextLiteral) {
  // escape_markup then render_markup returns the original text in both modes. This covers a
  // trailing backslash, doubled backslashes and a bare "[/]".
  for (std::string text : {"[red]x[/]", "path\\[dim]", "a\\", "\\\\[x]", "[/]", "plain"}) {
    EXPECT_EQ(render_markup(velk::log::escape_markup(text), true), text) << text;
    EXPECT_EQ(render_markup(velk::log::escape_markup(text), false), text) << text;
  }
}

TEST(Markup, StylesParse) {
  // A style becomes SGR parameters, and an empty style gives an empty set. A lone "on", an unknown
  // colour word, a bad hex digit or a colour number outside 0..255 give no result.
  EXPECT_EQ(parse_style("bold red"), "1;31");
  EXPECT_EQ(parse_style("bright_cyan on blue"), "96;44");
  EXPECT_EQ(parse_style("color(208)"), "38;5;208");
  EXPECT_EQ(parse_style(""), "");
  EXPECT_FALSE(parse_style("on"));
  EXPECT_FALSE(parse_style("reddish"));
  EXPECT_FALSE(parse_style("#12345g"));
  EXPECT_FALSE(parse_style("color(256)"));
  EXPECT_EQ(styled("x", "dim", false), "x");
  // Unlike render_markup, styled puts no reset before the style, only after the text.
  EXPECT_EQ(styled("x", "dim", true), "\x1b[2mx\x1b[0m");
}

TEST(Ansi, StripRemovesEscapeSequences) {
  // CSI sequences are removed while a bare carriage return stays. OSC sequences ended by ESC
  // backslash or by BEL are removed too. A lone ESC at the end is dropped, and non-ASCII text is
  // untouched.
  EXPECT_EQ(strip_ansi("\x1b[1;31mred\x1b[0m \x1b[2K\rok"), "red \rok");
  EXPECT_EQ(strip_ansi("\x1b]8;;https://example.org\x1b\\link\x1b]8;;\x1b\\"), "link");
  EXPECT_EQ(strip_ansi("\x1b]0;title\atext"), "text");
  EXPECT_EQ(strip_ansi("a\x1b"), "a");
  EXPECT_EQ(strip_ansi("no escapes: ümlaut"), "no escapes: ümlaut");
}

TEST(Ansi, WidthAndTruncation) {
  // Width counts terminal columns of the visible text: escapes take none, box-drawing characters
  // one, CJK characters two and a combining mark none. Bytes that are not UTF-8 take one each.
  EXPECT_EQ(cell_width("\x1b[1mabc\x1b[0m"), 3u);
  EXPECT_EQ(cell_width("━━•"), 3u);
  EXPECT_EQ(cell_width("日本"), 4u);
  EXPECT_EQ(cell_width("e\xcc\x81"), 1u);  // e + combining acute
  EXPECT_EQ(cell_width("\xff\xfe"), 2u);   // not UTF-8: one column per byte
  EXPECT_EQ(truncate_cells("abcdef", 3), "abc");
  // Escape sequences are kept and cost no columns. Only visible characters are counted against the
  // limit.
  EXPECT_EQ(truncate_cells("\x1b[2mabcdef\x1b[0m", 2), "\x1b[2mab\x1b[0m");
  // "本" would need columns 3 and 4 of a limit of 3, so a wide character is dropped whole rather
  // than split.
  EXPECT_EQ(truncate_cells("日本語", 3), "日");
  EXPECT_EQ(truncate_cells("ab", 5), "ab");
  // An escape sequence cut off by the end is dropped, not completed by the closing reset.
  EXPECT_EQ(truncate_cells("ab\x1b", 80), "ab");
  EXPECT_EQ(truncate_cells("ab\x1b[1", 80), "ab");
  EXPECT_EQ(cell_width(truncate_cells("\x1b[1mab\x1b", 80)), 2u);
}

// ---------------------------------------------------------------------------------------
// Console

TEST(Console, NonTerminalNeverDrawsLiveLine) {
  // A Memory console records its output for captured(). As a non-terminal it has no colour and
  // never writes the live line, while print renders the markup plainly and adds a newline.
  Console console(Console::Memory{.terminal = false, .width = 40});
  EXPECT_FALSE(console.color());
  console.set_live("progress 10%");
  console.print("[bold]one[/bold]");
  console.clear_live();
  EXPECT_EQ(console.captured(), "one\n");
}

TEST(Console, ColourModes) {
  // Colour follows the terminal flag by default, and set_color_mode overrides it either way.
  Console terminal(Console::Memory{.terminal = true});
  Console pipe(Console::Memory{.terminal = false});
  EXPECT_TRUE(terminal.color());
  EXPECT_FALSE(pipe.color());
  terminal.set_color_mode(ColorMode::Never);
  pipe.set_color_mode(ColorMode::Always);
  EXPECT_FALSE(terminal.color());
  EXPECT_TRUE(pipe.color());
  pipe.print("[red]x[/]");
  EXPECT_EQ(pipe.captured(), "\x1b[0m\x1b[31mx\x1b[0m\n");
}

TEST(Console, LinesAppearAboveTheLiveLine) {
  // The captured bytes are replayed through screen_of, so the test checks what stays visible, not
  // the bytes. Each printed line must erase the live line, take its row and then redraw the live
  // line below. After clear_live the live row is empty but still present.
  Console console(Console::Memory{.terminal = true, .width = 30});
  console.print_text("first");
  console.set_live("live 1");
  console.print_text("second");
  console.set_live("live 2");
  console.print_text("third");
  auto screen = screen_of(console.captured());
  EXPECT_EQ(screen, (std::vector<std::string>{"first", "second", "third", "live 2"}));
  console.clear_live();
  screen = screen_of(console.captured());
  EXPECT_EQ(screen, (std::vector<std::string>{"first", "second", "third", ""}));
}

TEST(Console, LiveLineIsCutToTheWidth) {
  // A width of 10 leaves 9 visible characters of the live line.
  Console console(Console::Memory{.terminal = true, .width = 10});
  console.set_live("0123456789abcdef");
  auto screen = screen_of(console.captured());
  // One column stays free so the terminal never wraps the live line.
  EXPECT_EQ(screen.back(), "012345678");
}

TEST(Console, UnfinishedLineHidesTheLiveLine) {
  // After a write without a newline the live line stays hidden, so "partial " and "done" join on
  // one row. Once the line is finished, the latest live text is drawn below it.
  Console console(Console::Memory{.terminal = true, .width = 40});
  console.set_live("spinning");
  console.write("partial ");
  console.set_live("spinning 2");
  console.write("done\n");
  auto screen = screen_of(console.captured());
  EXPECT_EQ(screen, (std::vector<std::string>{"partial done", "spinning 2"}));
}

// ---------------------------------------------------------------------------------------
// Log records

TEST(LogRecord, LayoutPlain) {
  // At width 60, "WARNING  velk.loader: rules cached" takes 34 columns and "loader.cpp:123" takes
  // 14. That leaves 12 spaces, so the location ends exactly at the width. Only the file's base
  // name is kept, and the markup tags are rendered away.
  velk::log::Record r{velk::log::Level::Warning, "velk.loader", "rules [dim]cached[/dim]",
                      "/src/velk/loader.cpp", 123};
  std::string line = velk::log::format_record(r, 60, false);
  EXPECT_EQ(line, "WARNING  velk.loader: rules cached            loader.cpp:123");
  EXPECT_EQ(line.size(), 60u);
}

TEST(LogRecord, LayoutColouredHasSameVisibleText) {
  velk::log::Record r{velk::log::Level::Info, "velk", "hello [bold]world[/]", "a/b/main.cpp", 7};
  std::string plain = velk::log::format_record(r, 50, false);
  // The coloured form differs from the plain one only by escapes and has the same width of 50. The
  // logger name is dimmed.
  std::string coloured = velk::log::format_record(r, 50, true);
  EXPECT_NE(plain, coloured);
  EXPECT_EQ(strip_ansi(coloured), plain);
  EXPECT_EQ(cell_width(coloured), 50u);
  EXPECT_NE(coloured.find("\x1b[2mvelk\x1b[0m"), std::string::npos);  // name dimmed
}

TEST(LogRecord, LongAndMultiLineMessages) {
  using velk::log::Level;
  // A message wider than the line is not cut: one space separates it from the location, and the
  // line runs past the width. Continuation lines of a multi-line message are indented nine
  // columns, and the location stays on the first line. For example, "DEBUG    velk: a" (16) plus 7
  // spaces plus "m.cpp:2" (7) makes 30.
  const std::string long_message(70, 'x');
  velk::log::Record longr{Level::Error, "velk", long_message, "m.cpp", 1};
  EXPECT_EQ(velk::log::format_record(longr, 40, false),
            "ERROR    velk: " + long_message + " m.cpp:1");
  velk::log::Record multi{Level::Debug, "velk", "a\nb", "m.cpp", 2};
  EXPECT_EQ(velk::log::format_record(multi, 30, false),
            "DEBUG    velk: a       m.cpp:2\n         b");
}

TEST(LogRecord, LevelNames) {
  using velk::log::Level;
  EXPECT_EQ(velk::log::level_name(Level::Critical), "CRITICAL");
  velk::log::Record r{Level::Critical, "v", "m", "f.cpp", 1};
  // "CRITICAL" fills eight columns, so only one space follows it before the logger name.
  EXPECT_TRUE(velk::log::format_record(r, 80, false).starts_with("CRITICAL v: m"));
}

// The sink is a plain function pointer and cannot capture, so it reaches the test's vector through
// this global. It keeps only the message text.
std::vector<std::string>* g_captured = nullptr;
void capture_sink(const velk::log::Record& r) { g_captured->push_back(std::string(r.message)); }

TEST(Logger, LevelsAndInheritance) {
  using velk::log::Level;
  std::vector<std::string> records;
  g_captured = &records;
  velk::log::set_sink(capture_sink);
  auto old = velk::log::root_level();

  // get_logger returns the same object for the same name. The child has no level of its own and
  // follows the root level as it changes, while "quiet" keeps Critical whatever the root is.
  auto& child = velk::log::get_logger("velk.test.child");
  EXPECT_EQ(&child, &velk::log::get_logger("velk.test.child"));
  auto& quiet = velk::log::get_logger("velk.test.framework");
  quiet.set_level(Level::Critical);

  velk::log::set_root_level(Level::Info);
  VELK_DEBUG(child, "hidden {}", 1);
  VELK_INFO(child, "shown {}", 2);
  velk::log::set_root_level(Level::Debug);
  VELK_DEBUG(child, "shown {}", 3);
  VELK_ERROR(quiet, "hidden");
  VELK_CRITICAL(quiet, "shown {}", 4);
  velk::log::set_root_level(Level::Warning);
  VELK_INFO(child, "hidden");

  EXPECT_EQ(records, (std::vector<std::string>{"shown 2", "shown 3", "shown 4"}));
  // The sink and root level are restored so later tests do not write through g_captured, which
  // points at a vector that ends with this test.
  velk::log::set_sink(nullptr);
  velk::log::set_root_level(old);
}

// ---------------------------------------------------------------------------------------
// Progress columns

velk::ProgressState state(uint64_t done, uint64_t total, std::optional<double> speed = {},
                          std::string_view unit = "functions") {
  velk::ProgressState s;
  s.description = "matching";
  s.completed = done;
  s.total = total;
  s.speed = speed;
  s.unit = unit;
  return s;
}

struct ColumnCase {
  const char* name;
  // Every column renders a ProgressState with a colour flag, so the free function and the static
  // render members fit one pointer type.
  std::string (*column)(const velk::ProgressState&, bool);
  velk::ProgressState state;
  std::string expected;
};
// Names the case in gtest output instead of dumping the struct's bytes.
void PrintTo(const ColumnCase& c, std::ostream* os) { *os << c.name; }

class ProgressColumnTest : public ::testing::TestWithParam<ColumnCase> {};

TEST_P(ProgressColumnTest, Text) {
  const auto& c = GetParam();
  EXPECT_EQ(c.column(c.state, false), c.expected);
  // Only the bar differs in colour: its remaining part is drawn instead of left blank.
  std::string coloured = strip_ansi(c.column(c.state, true));
  if (std::string_view(c.name).starts_with("bar_"))
    EXPECT_EQ(cell_width(coloured), cell_width(c.expected));
  else
    EXPECT_EQ(coloured, c.expected);
}

using namespace velk::progress;
// Fixes the bar width at 10 cells so bar_column fits the column signature.
std::string bar10(const velk::ProgressState& s, bool color) { return bar_column(s, color, 10); }

// 1/8 is 12.5% and prints 12, while 3/8 is 37.5% and prints 38 (ties to even). A task of total 0
// shows 0%. Nine left at 2.0/s is 4.5 s, rounded up to 0:00:05. The bar at 1/4 of 10 cells is 2.5,
// drawn as two full cells and a half cell. M/N pads the done count to the width of the total, and
// an empty unit shows "it" in the rate.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressColumnTest,
    ::testing::Values(
        ColumnCase{"m_of_n_aligned_with_unit", MofNCompleteColumnWithUnit::render, state(7, 120),
                   "  7/120 functions"},
        ColumnCase{"m_of_n_without_unit", MofNCompleteColumnWithUnit::render, state(3, 3, {}, ""), "3/3"},
        ColumnCase{"rate_unknown", RateColumn::render, state(0, 5, {}, ""), "00.0 it/s"},
        ColumnCase{"rate_zero", RateColumn::render, state(0, 5, 0.0), "00.0 functions/s"},
        ColumnCase{"rate_one_decimal", RateColumn::render, state(1, 5, 12.34, "processes"),
                   "12.3 processes/s"},
        ColumnCase{"percentage_tie_to_even_down", percentage_column, state(1, 8), " 12%"},
        ColumnCase{"percentage_tie_to_even_up", percentage_column, state(3, 8), " 38%"},
        ColumnCase{"percentage_done", percentage_column, state(8, 8), "100%"},
        ColumnCase{"percentage_empty_task", percentage_column, state(0, 0), "  0%"},
        ColumnCase{"remaining_unknown", remaining_column, state(1, 10), "-:--:--"},
        ColumnCase{"remaining_zero_speed", remaining_column, state(1, 10, 0.0), "-:--:--"},
        ColumnCase{"remaining_rounds_up", remaining_column, state(1, 10, 2.0), "0:00:05"},
        ColumnCase{"remaining_finished", remaining_column, state(10, 10), "0:00:00"},
        ColumnCase{"bar_half", bar10, state(5, 10), "━━━━━     "},
        ColumnCase{"bar_half_cell", bar10, state(1, 4), "━━╸       "},
        ColumnCase{"bar_full_and_overshoot", bar10, state(12, 10), "━━━━━━━━━━"},
        ColumnCase{"postfix", PostfixColumn::render,
                   [] {
                     // The lambda builds a state with a postfix inside the case list's single
                     // expression.
                     auto s = state(1, 2);
                     s.postfix = "skipped 1 library functions, 50%";
                     return s;
                   }(),
                   "skipped 1 library functions, 50%"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgressColumns, Durations) {
  // Seconds are truncated (59.9 gives 0:00:59), and negative durations print as zero. Hours keep
  // counting past 24 and past two digits.
  EXPECT_EQ(format_duration(0), "0:00:00");
  EXPECT_EQ(format_duration(59.9), "0:00:59");
  EXPECT_EQ(format_duration(3725.5), "1:02:05");
  EXPECT_EQ(format_duration(-3), "0:00:00");
  EXPECT_EQ(format_duration(100 * 3600.0), "100:00:00");
}

TEST(ProgressColumns, ColouredBarShowsTheRemainingPart) {
  // At 5/10 the done part is magenta and the remaining part grey, beginning with "╺" where the
  // done part stops.
  EXPECT_EQ(bar10(state(5, 10), true),
            "\x1b[35m━━━━━\x1b[0m\x1b[90m╺━━━━\x1b[0m");
}

TEST(ProgressColumns, WholeLine) {
  // Half of a 40-cell bar is 20 full cells and 20 spaces. Elapsed 1.2 s prints 0:00:01, and one
  // item left at 1.0/s also gives 0:00:01. In the last check, the postfix " skipped 0 library
  // functions, 0%" adds 32 columns, so the coloured line is as wide as the plain line with its
  // postfix.
  auto s = state(1, 2, 1.0);
  s.elapsed = 1.2;
  s.spinner_frame = 11;
  std::string bar;
  for (int i = 0; i < 20; ++i) bar += "━";
  std::string expected = "⠙ matching  50% " + bar + std::string(20, ' ') +
                         " 1/2 functions • 0:00:01 < 0:00:01 • 1.0 functions/s";
  EXPECT_EQ(render_progress_line(s, false), expected);
  s.postfix = "skipped 0 library functions, 0%";
  EXPECT_EQ(render_progress_line(s, false), expected + " skipped 0 library functions, 0%");
  EXPECT_EQ(cell_width(render_progress_line(s, true)), cell_width(expected) + 32);
}

// ---------------------------------------------------------------------------------------
// Progress on a console

Console* g_log_target = nullptr;
// Sends each log record, formatted at the console's width and colour, through print_text, so it
// lands above the live line like any printed line.
void console_target_sink(const velk::log::Record& r) {
  g_log_target->print_text(velk::log::format_record(r, g_log_target->width(), g_log_target->color()));
}

TEST(ProgressBar, LogLinesAndProgressShareATerminal) {
  // A width of 200 keeps any line from being cut. With auto_refresh off, the bar is drawn only by
  // the refresh calls, so the screen is the same on every run. After two advances of three, the
  // bar shows 67% (66.67 rounded).
  Console console(Console::Memory{.terminal = true, .width = 200});
  g_log_target = &console;
  velk::log::set_sink(console_target_sink);
  auto& logger = velk::log::get_logger("velk.test.progress");
  {
    velk::VelkProgressBar bar({.description = "matching", .total = 3, .unit = "functions"},
                              {.auto_refresh = false}, &console);
    VELK_WARNING(logger, "first");
    bar.advance();
    bar.refresh();
    VELK_WARNING(logger, "second");
    bar.set_postfix("skipped 1 library functions, 33%");
    bar.advance();
    bar.refresh();
    auto screen = screen_of(console.captured());
    ASSERT_EQ(screen.size(), 3u);
    EXPECT_TRUE(screen[0].starts_with("WARNING  velk.test.progress: first")) << screen[0];
    EXPECT_TRUE(screen[1].starts_with("WARNING  velk.test.progress: second")) << screen[1];
    EXPECT_NE(screen[2].find("matching  67%"), std::string::npos) << screen[2];
    EXPECT_NE(screen[2].find("2/3 functions"), std::string::npos) << screen[2];
    EXPECT_TRUE(screen[2].ends_with("skipped 1 library functions, 33%")) << screen[2];
  }
  // The sink is reset before the console goes out of scope, so later log records do not reach a
  // destroyed console through g_log_target.
  velk::log::set_sink(nullptr);
  // Transient: gone once the bar is destroyed; the log lines stay.
  auto screen = screen_of(console.captured());
  EXPECT_EQ(screen.size(), 3u);
  EXPECT_EQ(screen[2], "");
  EXPECT_TRUE(screen[1].starts_with("WARNING  velk.test.progress: second"));
}

TEST(ProgressBar, DisabledOrNotATerminalDrawsNothing) {
  Console terminal(Console::Memory{.terminal = true});
  Console pipe(Console::Memory{.terminal = false});
  {
    // A disabled bar and a bar on a non-terminal console both still count progress but write
    // nothing.
    velk::VelkProgressBar off({.description = "matching", .total = 2}, {.enabled = false}, &terminal);
    velk::VelkProgressBar piped({.description = "matching", .total = 2}, {}, &pipe);
    off.advance(2);
    piped.advance();
    off.refresh();
    piped.refresh();
    EXPECT_EQ(off.completed(), 2u);
  }
  EXPECT_EQ(terminal.captured(), "");
  EXPECT_EQ(pipe.captured(), "");
}

TEST(ProgressBar, NonTransientLeavesTheLastState) {
  // With transient off, the final drawing stays on the screen. That gives two rows: the finished
  // bar and the empty line after its newline.
  Console console(Console::Memory{.terminal = true, .width = 200});
  {
    velk::VelkProgressBar bar({.description = "matching", .total = 1, .unit = "processes"},
                              {.transient = false, .auto_refresh = false}, &console);
    bar.advance();
  }
  auto screen = screen_of(console.captured());
  ASSERT_EQ(screen.size(), 2u);
  EXPECT_NE(screen[0].find("100%"), std::string::npos) << screen[0];
  EXPECT_NE(screen[0].find("1/1 processes"), std::string::npos) << screen[0];
}

TEST(Spinner, ShowsTextWhileRunningAndLeavesNothing) {
  Console console(Console::Memory{.terminal = true, .width = 80});
  {
    velk::Spinner spinner("analyzing program...", true, &console);
    // Only the part from the first space on is compared, so the spinner frame drawn before the
    // text is left unchecked.
    EXPECT_EQ(strip_ansi(spinner.render_line()).substr(strip_ansi(spinner.render_line()).find(' ')),
              " analyzing program...");
    console.print_text("log line");
    auto screen = screen_of(console.captured());
    ASSERT_EQ(screen.size(), 2u);
    EXPECT_EQ(screen[0], "log line");
    EXPECT_TRUE(screen[1].ends_with(" analyzing program...")) << screen[1];
  }
  // Destroying the spinner erases its line and leaves the printed log line above.
  EXPECT_EQ(screen_of(console.captured()), (std::vector<std::string>{"log line", ""}));
}

}  // namespace
