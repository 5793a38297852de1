/*
 * Implements the markup functions. Style words become SGR parameter strings through colour_params
 * and the attribute table. render_markup walks the text with a stack of open tags and writes out
 * the full style state after each tag. strip_ansi, cell_width and truncate_cells share escape_at
 * and next_char to skip escape sequences and measure characters in terminal columns. No state is
 * kept between calls.
 */
#include "velk/terminal/markup.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <array>
#include <charconv>
#include <vector>

namespace velk::terminal {

namespace {

struct NamedCode {
  std::string_view name;
  int code;
};

// Long and short spellings map to the same SGR code; lookup is a linear scan by exact,
// case-sensitive match.
constexpr std::array<NamedCode, 13> ATTRIBUTES = {{
    {"bold", 1}, {"b", 1}, {"dim", 2}, {"d", 2}, {"italic", 3}, {"i", 3}, {"underline", 4},
    {"u", 4}, {"blink", 5}, {"reverse", 7}, {"r", 7}, {"conceal", 8}, {"strike", 9},
}};

// Foreground codes of the 16 standard colours; the background is the code plus 10.
constexpr std::array<NamedCode, 19> COLOURS = {{
    {"black", 30},         {"red", 31},           {"green", 32},          {"yellow", 33},
    {"blue", 34},          {"magenta", 35},       {"cyan", 36},           {"white", 37},
    {"default", 39},       {"bright_black", 90},  {"grey", 90},           {"gray", 90},
    {"bright_red", 91},    {"bright_green", 92},  {"bright_yellow", 93},  {"bright_blue", 94},
    {"bright_magenta", 95}, {"bright_cyan", 96},  {"bright_white", 97},
}};

// Returns -1 for any non-hex character so the caller can reject the whole colour.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// SGR parameters of one colour word, as foreground (38/3x) or background (48/4x).
std::optional<std::string> colour_params(std::string_view word, bool background) {
  // Named colours are tried first; as a background a named colour adds 10, so "red" gives 41.
  for (const auto& c : COLOURS)
    if (c.name == word) return std::to_string(c.code + (background ? 10 : 0));
  // A "#rrggbb" word becomes a 24-bit colour: "#ff8800" as foreground gives "38;2;255;136;0".
  if (word.size() == 7 && word[0] == '#') {
    int rgb[3];
    for (int i = 0; i < 3; ++i) {
      int hi = hex_digit(word[1 + 2 * i]), lo = hex_digit(word[2 + 2 * i]);
      if (hi < 0 || lo < 0) return std::nullopt;
      rgb[i] = hi * 16 + lo;
    }
    return fmt::format("{};2;{};{};{}", background ? 48 : 38, rgb[0], rgb[1], rgb[2]);
  }
  if (word.starts_with("color(") && word.ends_with(")")) {
    // The body between "color(" and ")": for "color(12)" that is "12". An empty or partly numeric
    // body fails from_chars or the end check, and values outside 0-255 are rejected too.
    auto digits = word.substr(6, word.size() - 7);
    int n = -1;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size() || n < 0 || n > 255)
      return std::nullopt;
    return fmt::format("{};5;{}", background ? 48 : 38, n);
  }
  return std::nullopt;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

struct Escape {
  size_t length;  // at least 1
  bool complete;  // false when the text ends inside the sequence
};

// The escape sequence at text[i] (text[i] is ESC).
Escape escape_at(std::string_view text, size_t i) {
  size_t n = text.size();
  // A lone ESC as the last byte is one byte long and incomplete.
  if (i + 1 >= n) return {1, false};
  char kind = text[i + 1];
  if (kind == '[') {  // CSI: parameters, intermediates, one final byte
    size_t j = i + 2;
    // Parameter and intermediate bytes (0x20-0x3F) are skipped; without a final byte in 0x40-0x7E
    // the sequence is incomplete and covers everything scanned so far.
    while (j < n && static_cast<unsigned char>(text[j]) >= 0x20 &&
           static_cast<unsigned char>(text[j]) <= 0x3F)
      ++j;
    if (j < n && static_cast<unsigned char>(text[j]) >= 0x40 &&
        static_cast<unsigned char>(text[j]) <= 0x7E)
      return {j + 1 - i, true};
    return {j - i, false};
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    // OSC and the other string sequences end with BEL or ST (ESC \).
    size_t j = i + 2;
    while (j < n) {
      if (text[j] == '\a') return {j + 1 - i, true};
      if (text[j] == '\x1b' && j + 1 < n && text[j + 1] == '\\') return {j + 2 - i, true};
      ++j;
    }
    // An unterminated string sequence takes in the rest of the text.
    return {n - i, false};
  }
  // Any other ESC followed by a byte counts as a two-byte escape.
  return {2, true};
}

size_t escape_length(std::string_view text, size_t i) { return escape_at(text, i).length; }

// Decodes one code point at text[i]; returns its byte length and width in columns.
std::pair<size_t, size_t> next_char(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  // ASCII control characters and DEL take no column.
  if (c < 0x80) return {1, (c >= 0x20 && c != 0x7F) ? 1u : 0u};
  utf8proc_int32_t cp = 0;
  auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                              static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  // Bytes that are not valid UTF-8 are taken one at a time, each one column wide, so scanning
  // always advances.
  if (len <= 0) return {1, 1};
  return {static_cast<size_t>(len), static_cast<size_t>(utf8proc_charwidth(cp))};
}

struct OpenTag {
  std::string name;    // the tag as written, for "[/name]"
  std::string params;  // its SGR parameters
};

// Every change starts from a full reset and then re-applies each still-open tag in stack order, so
// closing a tag in the middle of the stack removes only its style; later parameters win where they
// conflict.
void emit_state(std::string& out, const std::vector<OpenTag>& stack) {
  out += ANSI_RESET;
  std::string params;
  for (const auto& t : stack) {
    if (t.params.empty()) continue;
    if (!params.empty()) params += ';';
    params += t.params;
  }
  if (!params.empty()) out += fmt::format("\x1b[{}m", params);
}

// Normalised tag text: words separated by single blanks, so "[bold  red]" closes with
// "[/bold red]".
std::string normalise(std::string_view tag) {
  std::string out;
  size_t i = 0;
  while (i < tag.size()) {
    while (i < tag.size() && is_blank(tag[i])) ++i;
    size_t start = i;
    while (i < tag.size() && !is_blank(tag[i])) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(tag.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> parse_style(std::string_view style) {
  std::string params;
  auto add = [&](std::string_view p) {
    if (!params.empty()) params += ';';
    params.append(p);
  };
  size_t i = 0;
  bool background_next = false;
  while (i < style.size()) {
    while (i < style.size() && is_blank(style[i])) ++i;
    size_t start = i;
    while (i < style.size() && !is_blank(style[i])) ++i;
    std::string_view word = style.substr(start, i - start);
    // Only reached when the style ends in blanks.
    if (word.empty()) break;
    // The word after "on" must be a colour; an attribute or unknown word there, as in "on bold",
    // fails the whole style.
    if (background_next) {
      auto p = colour_params(word, true);
      if (!p) return std::nullopt;
      add(*p);
      background_next = false;
      continue;
    }
    if (word == "on") {
      background_next = true;
      continue;
    }
    bool found = false;
    for (const auto& a : ATTRIBUTES)
      if (a.name == word) {
        add(std::to_string(a.code));
        found = true;
        break;
      }
    if (found) continue;
    auto p = colour_params(word, false);
    if (!p) return std::nullopt;
    add(*p);
  }
  if (background_next) return std::nullopt;  // "on" without a colour
  return params;
}

std::string style_code(std::string_view style) {
  auto params = parse_style(style);
  // An unknown style and an empty one both give no escape at all.
  if (!params || params->empty()) return {};
  return fmt::format("\x1b[{}m", *params);
}

std::string styled(std::string_view text, std::string_view style, bool color) {
  if (!color || text.empty()) return std::string(text);
  std::string code = style_code(style);
  if (code.empty()) return std::string(text);
  std::string out;
  out.reserve(code.size() + text.size() + ANSI_RESET.size());
  out += code;
  out.append(text);
  out += ANSI_RESET;
  return out;
}

std::string render_markup(std::string_view markup, bool color) {
  // Text with no bracket and no backslash cannot hold markup and is returned as it is.
  if (markup.find_first_of("[\\") == std::string_view::npos) return std::string(markup);
  std::string out;
  out.reserve(markup.size());
  std::vector<OpenTag> stack;
  bool styled_any = false;
  size_t i = 0, n = markup.size();
  while (i < n) {
    char c = markup[i];
    if (c == '\\') {
      size_t j = i;
      while (j < n && markup[j] == '\\') ++j;
      // Two backslashes before "[" print one backslash and the bracket is then read as a tag;
      // three print one backslash and a literal bracket. Backslashes not before "[" are copied
      // unchanged.
      size_t run = j - i;
      if (j < n && markup[j] == '[') {
        out.append(run / 2, '\\');
        if (run % 2 == 1) {
          out += '[';
          i = j + 1;
        } else {
          i = j;  // the bracket is read as a tag below
        }
      } else {
        out.append(markup.substr(i, run));
        i = j;
      }
      continue;
    }
    if (c != '[') {
      size_t j = markup.find_first_of("[\\", i);
      if (j == std::string_view::npos) j = n;
      out.append(markup.substr(i, j - i));
      i = j;
      continue;
    }
    // A tag runs to the next "]" with no "[" in between.
    size_t close = markup.find_first_of("[]", i + 1);
    // A "[" followed by another "[", or with no "]" after it, is literal; only that byte is
    // consumed.
    if (close == std::string_view::npos || markup[close] != ']') {
      out += '[';
      ++i;
      continue;
    }
    std::string_view content = markup.substr(i + 1, close - i - 1);
    bool handled = false;
    if (!content.empty() && content[0] == '/') {
      std::string name = normalise(content.substr(1));
      if (!stack.empty()) {
        if (name.empty()) {
          stack.pop_back();
          handled = true;
        } else {
          // Searches from the top, so "[/x]" closes the innermost "x" even when other tags were
          // opened after it; a close with no match, or any close on an empty stack, is printed as
          // written.
          for (size_t k = stack.size(); k-- > 0;)
            if (stack[k].name == name) {
              stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(k));
              handled = true;
              break;
            }
        }
      }
    } else if (!content.empty()) {
      auto params = parse_style(content);
      // A bracket counts as a tag only when it parses to a non-empty style: "[0x401000]" fails
      // parse_style and stays text.
      if (params && !params->empty()) {
        stack.push_back({normalise(content), std::move(*params)});
        handled = true;
      }
    }
    if (!handled) {
      // Only the "[" is consumed; the rest of a rejected tag, its "]" included, is copied as plain
      // text in the following passes.
      out += '[';
      ++i;
      continue;
    }
    // Without colour a recognised tag just disappears.
    if (color) {
      emit_state(out, stack);
      styled_any = true;
    }
    i = close + 1;
  }
  // A final reset is needed only while tags are still open; closing the last tag already wrote a
  // bare reset through emit_state.
  if (color && styled_any && !stack.empty()) out += ANSI_RESET;
  return out;
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  size_t backslashes = 0;
  for (char c : text) {
    // Backslashes are held back until the next character shows whether they stand before a
    // bracket.
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '[') {
      // Before "[" the run is doubled plus one, so render_markup halves it back and sees an odd
      // run: "\[" becomes three backslashes and a bracket, which render as "\[". Other runs are
      // copied as they are, since render_markup leaves them alone.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes, '\\');
  return out;
}

std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t esc = text.find('\x1b', i);
    if (esc == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, esc - i));
    // An incomplete sequence is dropped together with all the bytes escape_at counted in it.
    i = esc + escape_length(text, esc);
  }
  return out;
}

size_t cell_width(std::string_view text) {
  size_t width = 0, i = 0;
  while (i < text.size()) {
    if (text[i] == '\x1b') {
      i += escape_length(text, i);
      continue;
    }
    auto [len, w] = next_char(text, i);
    width += w;
    i += len;
  }
  return width;
}

std::string truncate_cells(std::string_view text, size_t width) {
  std::string out;
  size_t used = 0, i = 0;
  bool any_escape = false;
  while (i < text.size()) {
    if (text[i] == '\x1b') {
      // A sequence cut off by the end of the text is dropped: completed by the reset
      // below it would turn into another sequence plus visible text.
      auto [len, complete] = escape_at(text, i);
      if (complete) {
        out.append(text.substr(i, len));
        any_escape = true;
      }
      i += len;
      continue;
    }
    auto [len, w] = next_char(text, i);
    // Stops at the first character that would overflow: with width 3, "ab" followed by a
    // two-column character keeps only "ab". Zero-width characters are still kept once the width is
    // used up.
    if (used + w > width) break;
    out.append(text.substr(i, len));
    used += w;
    i += len;
  }
  // The reset is added whether or not the text was cut.
  if (any_escape) out += ANSI_RESET;
  return out;
}

}  // namespace velk::terminal
