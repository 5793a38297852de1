// Styled text for the reports: a Text is plain characters plus runs of style (colour, bold,
// dim, ...) and hyperlink targets, built up piece by piece and rendered at the end either
// with ANSI escape sequences (SGR for styles, OSC 8 for links) or as the bare characters.
// Widths are terminal columns (wide East Asian characters and emoji take two), never bytes,
// and never count escape sequences, because a Text holds none: what is appended is cleaned
// of control characters and invalid UTF-8 so that text from a sample or a report cannot
// move the cursor or break a table's layout.
//
// TextWriter collects rendered output (text lines and tables) for one destination whose
// colour choice and width are fixed, which is what the report renderers write into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::terminal {

class Table;

enum class Color : uint8_t { Default, Black, Red, Green, Yellow, Blue, Magenta, Cyan, White };

struct Style {
  static constexpr uint8_t ATTR_BOLD = 1;
  static constexpr uint8_t ATTR_DIM = 2;
  static constexpr uint8_t ATTR_ITALIC = 4;
  static constexpr uint8_t ATTR_UNDERLINE = 8;

  Color color = Color::Default;
  uint8_t attributes = 0;  // ATTR_* bits

  constexpr bool plain() const { return color == Color::Default && attributes == 0; }
  // Both styles at once: the attributes of both, and the colour of `other` when it has one.
  constexpr Style operator|(Style other) const {
    return {other.color != Color::Default ? other.color : color,
            static_cast<uint8_t>(attributes | other.attributes)};
  }
  friend constexpr bool operator==(Style, Style) = default;
  // SGR parameters ("1;36" for bold cyan); empty for the plain style.
  std::string sgr_params() const;
};

inline constexpr Style STYLE_PLAIN{};
inline constexpr Style STYLE_BOLD{Color::Default, Style::ATTR_BOLD};
inline constexpr Style STYLE_DIM{Color::Default, Style::ATTR_DIM};
inline constexpr Style STYLE_ITALIC{Color::Default, Style::ATTR_ITALIC};
inline constexpr Style STYLE_UNDERLINE{Color::Default, Style::ATTR_UNDERLINE};
inline constexpr Style STYLE_CYAN{Color::Cyan, 0};
inline constexpr Style STYLE_GREEN{Color::Green, 0};
inline constexpr Style STYLE_YELLOW{Color::Yellow, 0};
inline constexpr Style STYLE_RED{Color::Red, 0};

// Which escape sequences rendering writes: styles (SGR) and hyperlinks (OSC 8). Off, the
// output is the plain characters with exactly the same layout.
struct Ansi {
  bool color = false;
  bool links = false;
  static constexpr Ansi all(bool on) { return {on, on}; }
};

class Text {
 public:
  Text() = default;
  Text(std::string_view text, Style style = {}) { append(text, style); }
  Text(const char* text) : Text(std::string_view(text)) {}
  Text(const std::string& text) : Text(std::string_view(text)) {}

  // Text shown as a hyperlink to `url`.
  static Text link(std::string_view text, std::string_view url, Style style = {});

  // Appends characters in a style. Tabs become blanks; carriage returns are dropped; other
  // control characters, C1 controls and bytes that are not UTF-8 become U+FFFD. "\n" starts
  // a new line.
  Text& append(std::string_view text, Style style = {});
  Text& append_link(std::string_view text, std::string_view url, Style style = {});
  Text& append_text(const Text& other);
  // Puts `style` under every run: a run keeps its own colour and gains the attributes.
  Text& stylize(Style style);

  // The characters without any styling.
  const std::string& plain() const { return text_; }
  bool empty() const { return text_.empty(); }
  // Terminal columns of the widest line.
  size_t width() const;
  // The lines between "\n" characters (one empty line for an empty text).
  std::vector<Text> lines() const;
  // The part between two byte offsets of plain(), with its styles and links.
  Text slice(size_t begin, size_t end) const;
  // Lines of at most `width` columns: explicit line breaks are kept, lines are broken at
  // blanks (the blanks at a break are dropped), and a word wider than `width` is broken
  // between characters. Leading blanks of a line are kept. A single character wider than
  // `width` gets a line of its own. A line that fits is returned as it is.
  std::vector<Text> wrap(size_t width) const;

  std::string render(Ansi mode) const;
  void render_to(std::string& out, Ansi mode) const;

  // The runs of the text, for inspection: characters of one style and one link (empty for
  // none); neighbouring runs differ in one of them.
  struct Span {
    std::string_view text;
    Style style;
    std::string_view link;
  };
  std::vector<Span> spans() const;

  friend bool operator==(const Text& a, const Text& b);

 private:
  struct Run {
    size_t end;         // offset in text_ one past the run
    Style style;
    uint32_t link = 0;  // index into links_ plus one; 0 for none
  };

  // Appends characters that are already clean.
  void append_clean(std::string_view text, Style style, std::string_view url);
  void add_run(size_t end, Style style, std::string_view url);
  std::string_view url_of(uint32_t link) const;
  void wrap_line(size_t begin, size_t end, size_t width, std::vector<Text>& out) const;

  std::string text_;
  std::vector<Run> runs_;
  std::vector<std::string> links_;
};

// Widths measured for laying text out: the widest line, the widest word (a line's leading
// blanks belong to its first word) and the widest single character, in columns.
struct TextMeasure {
  size_t line = 0;
  size_t word = 0;
  size_t character = 0;
};
TextMeasure measure(const Text& text);

// Columns of clean text (as held by a Text).
size_t text_width(std::string_view clean);

// Percent-encodes every byte except letters, digits, "_.-~" and the bytes in `safe`, for a
// path part of a URL ("a b/c" gives "a%20b/c" with the default `safe`).
std::string percent_encode(std::string_view text, std::string_view safe = "/");

// Collects rendered output for one destination: its escape choice and its width (for
// tables) are fixed when it is made.
class TextWriter {
 public:
  explicit TextWriter(Ansi mode = {}, size_t width = 80) : mode_(mode), width_(width) {}

  Ansi mode() const { return mode_; }
  size_t width() const { return width_; }

  TextWriter& write(const Text& text);
  TextWriter& writeln(const Text& text = {});
  // Text that is already rendered (escape sequences are passed through).
  TextWriter& write_rendered(std::string_view text);
  // The table laid out for this writer's width; it ends with a line end.
  TextWriter& write_table(const Table& table);

  const std::string& str() const { return out_; }
  // The output so far; the writer is left empty.
  std::string take() {
    std::string out = std::move(out_);
    out_.clear();
    return out;
  }
  void clear() { out_.clear(); }

 private:
  Ansi mode_;
  size_t width_;
  std::string out_;
};

}  // namespace velk::terminal
