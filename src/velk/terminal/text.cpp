/*
 * Holds a Text as one cleaned byte string, plus runs that each record their end offset, their
 * style and a one-based index into a list of link targets, and measures, slices, wraps and renders
 * it. Input reaches text_ either through clean_into or as bytes already taken from a Text. The
 * width code can therefore assume that only printable ASCII, newlines and valid non-control UTF-8
 * remain. Slicing and wrapping work on byte offsets of plain() and rebuild new Texts through
 * append_clean, which merges neighbouring runs of equal style and link. Rendering walks the runs
 * once, opening and closing SGR and OSC 8 sequences as style or link change and at every line end.
 */
#include "velk/terminal/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <utility>

#include "velk/terminal/markup.h"
#include "velk/terminal/table.h"

namespace velk::terminal {

namespace {

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view OSC8_OPEN = "\x1b]8;;";
constexpr std::string_view OSC8_END = "\x1b\\";       // string terminator
constexpr std::string_view OSC8_CLOSE = "\x1b]8;;\x1b\\";

// Bytes 0x20 to 0x7E are one byte and one column each; they are the fast path for cleaning,
// char_at and text_width.
bool printable_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// Appends `in` to `out` in the form a Text holds (see Text::append).
void clean_into(std::string& out, std::string_view in) {
  // Runs of printable ASCII are copied with one append; every other byte or sequence is handled on
  // its own by the cases below, so the loop advances on each pass.
  size_t i = 0, n = in.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (printable_ascii(c)) {
      size_t j = i + 1;
      while (j < n && printable_ascii(static_cast<unsigned char>(in[j]))) ++j;
      out.append(in.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '\n') {
      out += '\n';
      ++i;
      continue;
    }
    if (c == '\t') {
      out += ' ';
      ++i;
      continue;
    }
    if (c == '\r') {
      ++i;
      continue;
    }
    // Only bytes below 0x80 that are not printable and not a newline, tab or carriage return get
    // here, and each becomes one U+FFFD (three bytes).
    if (c < 0x80) {  // the other C0 controls and DEL
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // Bytes from 0x80 up start a multibyte sequence: utf8proc_iterate decodes one code point and
    // returns its length in bytes, or a value of zero or less for an invalid or truncated
    // sequence.
    utf8proc_int32_t cp = 0;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(in.data() + i),
                                static_cast<utf8proc_ssize_t>(n - i), &cp);
    // Only the offending byte is replaced and skipped, so decoding resumes at the next byte; two
    // stray continuation bytes in a row give two U+FFFD.
    if (len <= 0) {  // not UTF-8
      out += REPLACEMENT;
      ++i;
      continue;
    }
    // A C1 control is a valid two-byte sequence, so the whole sequence is replaced by one U+FFFD.
    if (cp >= 0x80 && cp <= 0x9F) {  // a C1 control (some terminals read U+009B as CSI)
      out += REPLACEMENT;
      i += static_cast<size_t>(len);
      continue;
    }
    out.append(in.substr(i, static_cast<size_t>(len)));
    i += static_cast<size_t>(len);
  }
}

// A URL as it may stand inside an OSC 8 sequence: bytes outside the printable ASCII range
// (and blanks) percent-encoded, so that it cannot end the sequence early.
std::string clean_url(std::string_view url) {
  // An existing '%' is kept, so an already encoded "a%20b" stays as it is instead of becoming
  // "a%2520b"; a byte such as 0xC3 becomes "%C3".
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c > 0x20 && c < 0x7F) {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

// One character of clean text at s[i]: its length in bytes and its width in columns.
std::pair<size_t, size_t> char_at(std::string_view s, size_t i) {
  // Among ASCII controls, clean text holds only the newline, which counts zero columns.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, printable_ascii(c) ? 1u : 0u};
  utf8proc_int32_t cp = 0;
  auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // An undecodable byte counts as one byte and one column, so callers always advance.
  if (len <= 0) return {1, 1};
  // utf8proc_charwidth gives 2 for wide characters and 0 for combining marks and the like; any
  // width that is not positive counts as zero columns.
  int w = utf8proc_charwidth(cp);
  return {static_cast<size_t>(len), w > 0 ? static_cast<size_t>(w) : 0u};
}

}  // namespace

// Codes follow SGR numbering: 1 bold, 2 dim, 3 italic, 4 underline, then a foreground colour.
// Color::Black is 1 in the enum and is subtracted, so Black maps to 30 and Cyan (6) to 30 + 6 - 1
// = 36.
std::string Style::sgr_params() const {
  std::string out;
  auto add = [&](int code) {
    if (!out.empty()) out += ';';
    out += std::to_string(code);
  };
  if (attributes & ATTR_BOLD) add(1);
  if (attributes & ATTR_DIM) add(2);
  if (attributes & ATTR_ITALIC) add(3);
  if (attributes & ATTR_UNDERLINE) add(4);
  if (color != Color::Default) add(30 + static_cast<int>(color) - static_cast<int>(Color::Black));
  return out;
}

// Newlines count zero columns, so for a multi-line string this gives the sum of the lines' widths,
// not the widest line.
size_t text_width(std::string_view clean) {
  size_t width = 0, i = 0;
  while (i < clean.size()) {
    unsigned char c = static_cast<unsigned char>(clean[i]);
    if (printable_ascii(c)) {
      ++width;
      ++i;
      continue;
    }
    auto [len, w] = char_at(clean, i);
    width += w;
    i += len;
  }
  return width;
}

// One pass over plain(): line and word widths are reset at each newline after folding into the
// maxima. For "  ab cd" the leading blanks join the first word, so word is 4 ("  ab"), line is 7
// and character is 1.
TextMeasure measure(const Text& text) {
  TextMeasure m;
  std::string_view s = text.plain();
  size_t line = 0, word = 0, i = 0;
  bool line_start = true;  // only blanks so far on this line
  while (i < s.size()) {
    char c = s[i];
    if (c == '\n') {
      m.line = std::max(m.line, line);
      m.word = std::max(m.word, word);
      line = word = 0;
      line_start = true;
      ++i;
      continue;
    }
    auto [len, w] = char_at(s, i);
    i += len;
    m.character = std::max(m.character, w);
    line += w;
    // A blank after a line's first non-blank ends the current word and counts toward no word; a
    // second blank in a row just resets an already empty word.
    if (c == ' ' && !line_start) {
      m.word = std::max(m.word, word);
      word = 0;
      continue;
    }
    if (c != ' ') line_start = false;
    word += w;
  }
  m.line = std::max(m.line, line);
  m.word = std::max(m.word, word);
  return m;
}

std::string percent_encode(std::string_view text, std::string_view safe) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                ch == '_' || ch == '.' || ch == '-' || ch == '~' ||
                safe.find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

// --- Text -----------------------------------------------------------------------------

Text Text::link(std::string_view text, std::string_view url, Style style) {
  Text t;
  t.append_link(text, url, style);
  return t;
}

std::string_view Text::url_of(uint32_t link) const {
  return link == 0 ? std::string_view() : std::string_view(links_[link - 1]);
}

// Extends the last run when style and link target match, so appending "ab" and then "cd" in one
// style leaves one run ending at 4; link targets are compared by URL text, not by index.
void Text::add_run(size_t end, Style style, std::string_view url) {
  if (!runs_.empty() && runs_.back().style == style && url_of(runs_.back().link) == url) {
    runs_.back().end = end;
    return;
  }
  uint32_t link = 0;
  if (!url.empty()) {
    // Only the latest link is reused: a link usually spans neighbouring runs, and a full
    // search would make texts with many links quadratic.
    if (links_.empty() || links_.back() != url) links_.emplace_back(url);
    // The stored index is the new size, one past the target's position, so 0 stays free for "no
    // link".
    link = static_cast<uint32_t>(links_.size());
  }
  runs_.push_back({end, style, link});
}

// Empty pieces add no run, so run ends strictly increase; slice's binary search over run ends
// relies on that.
void Text::append_clean(std::string_view text, Style style, std::string_view url) {
  if (text.empty()) return;
  text_.append(text);
  add_run(text_.size(), style, url);
}

// A run is added only if cleaning produced bytes: an empty string or a lone carriage return adds
// nothing.
Text& Text::append(std::string_view text, Style style) {
  size_t before = text_.size();
  clean_into(text_, text);
  if (text_.size() > before) add_run(text_.size(), style, {});
  return *this;
}

Text& Text::append_link(std::string_view text, std::string_view url, Style style) {
  size_t before = text_.size();
  clean_into(text_, text);
  if (text_.size() > before) add_run(text_.size(), style, clean_url(url));
  return *this;
}

// Copies run by run through append_clean, so the first copied run may merge with this text's last
// run, and link targets are carried over as URL text.
Text& Text::append_text(const Text& other) {
  size_t start = 0;
  for (const Run& r : other.runs_) {
    append_clean(std::string_view(other.text_).substr(start, r.end - start), r.style,
                 other.url_of(r.link));
    start = r.end;
  }
  return *this;
}

// Runs that differed only in an attribute `style` adds become equal and are merged (a bold run
// next to a plain one, stylized with STYLE_BOLD, gives one run); text_ and links_ are untouched.
Text& Text::stylize(Style style) {
  std::vector<Run> merged;
  merged.reserve(runs_.size());
  for (Run r : runs_) {
    r.style = style | r.style;
    if (!merged.empty() && merged.back().style == r.style && merged.back().link == r.link)
      merged.back().end = r.end;
    else
      merged.push_back(r);
  }
  runs_ = std::move(merged);
  return *this;
}

size_t Text::width() const { return measure(*this).line; }

// The views point into text_ and links_ and stay valid only while this Text is unchanged.
std::vector<Text::Span> Text::spans() const {
  std::vector<Span> out;
  size_t start = 0;
  for (const Run& r : runs_) {
    out.push_back({std::string_view(text_).substr(start, r.end - start), r.style, url_of(r.link)});
    start = r.end;
  }
  return out;
}

// Links are compared by URL text, so two Texts whose links_ lists differ in order or duplicates
// can still be equal.
bool operator==(const Text& a, const Text& b) {
  if (a.text_ != b.text_ || a.runs_.size() != b.runs_.size()) return false;
  for (size_t i = 0; i < a.runs_.size(); ++i) {
    const auto &ra = a.runs_[i], &rb = b.runs_[i];
    if (ra.end != rb.end || ra.style != rb.style || a.url_of(ra.link) != b.url_of(rb.link))
      return false;
  }
  return true;
}

// Offsets are bytes, so callers pass character boundaries; end is clamped to the size, and an
// empty or reversed range gives an empty Text.
Text Text::slice(size_t begin, size_t end) const {
  Text out;
  end = std::min(end, text_.size());
  if (begin >= end) return out;
  // The first run that ends after `begin`.
  auto it = std::upper_bound(runs_.begin(), runs_.end(), begin,
                             [](size_t pos, const Run& r) { return pos < r.end; });
  // The byte where that run starts: 0 for the first run, otherwise the previous run's end.
  size_t start = it == runs_.begin() ? 0 : std::prev(it)->end;
  // Each run overlapping [begin, end) contributes its overlap: with runs ending at 3 and 7,
  // slice(2, 5) takes byte 2 from the first run and bytes 3 to 4 from the second.
  for (; it != runs_.end() && start < end; ++it) {
    size_t lo = std::max(start, begin), hi = std::min(it->end, end);
    if (lo < hi) out.append_clean(std::string_view(text_).substr(lo, hi - lo), it->style, url_of(it->link));
    start = it->end;
  }
  return out;
}

// The piece after the last newline is always pushed, so a text ending in "\n" ends with an empty
// line.
std::vector<Text> Text::lines() const {
  std::vector<Text> out;
  size_t pos = 0;
  while (true) {
    size_t nl = text_.find('\n', pos);
    if (nl == std::string::npos) {
      out.push_back(slice(pos, text_.size()));
      break;
    }
    out.push_back(slice(pos, nl));
    pos = nl + 1;
  }
  return out;
}

// Lays out one source line [begin, end) as blank runs followed by words. line_start, line_end and
// line_width describe the line being filled, and emit copies it out as a slice that keeps styles
// and links.
void Text::wrap_line(size_t begin, size_t end, size_t width, std::vector<Text>& out) const {
  std::string_view s(text_);
  size_t line_start = begin, line_end = begin, line_width = 0;
  auto emit = [&] { out.push_back(slice(line_start, line_end)); };
  // Starts a new line with [from, to) of `w` columns, breaking it between characters when it
  // is too wide; the last piece stays open for the words that follow.
  auto place = [&](size_t from, size_t to, size_t w) {
    line_start = line_end = from;
    line_width = 0;
    // A piece that fits becomes the open line whole.
    if (w <= width) {
      line_end = to;
      line_width = w;
      return;
    }
    size_t i = from;
    while (i < to) {
      auto [len, cw] = char_at(s, i);
      // The line_end > line_start test never emits an empty line, so a character wider than
      // `width` still lands on a line and the loop advances.
      if (line_width + cw > width && line_end > line_start) {
        emit();
        line_start = i;
        line_width = 0;
      }
      i += len;
      line_end = i;
      line_width += cw;
    }
  };

  // For an empty source line the loop does not run and the final emit pushes one empty Text.
  bool first = true;
  size_t i = begin;
  while (i < end) {
    size_t blanks = i;
    while (i < end && s[i] == ' ') ++i;
    size_t word = i;
    while (i < end && s[i] != ' ') ++i;
    size_t blank_width = word - blanks;
    // When the first piece is only blanks, they are kept up to `width` of them (one column each);
    // later trailing blanks are kept only if they fit on the open line, otherwise dropped.
    if (word == i) {  // blanks at the end of the line
      if (first) {
        line_start = blanks;
        line_end = blanks + std::min(blank_width, width);
      } else if (line_width + blank_width <= width) {
        line_end = i;
        line_width += blank_width;
      }
      break;
    }
    size_t word_width = text_width(s.substr(word, i - word));
    if (first) {
      // Leading blanks stay in front of the first word (an indented line stays indented).
      place(blanks, i, blank_width + word_width);
      first = false;
    } else if (line_width + blank_width + word_width <= width) {
      line_end = i;
      line_width += blank_width + word_width;
    } else {
      emit();
      place(word, i, word_width);
    }
  }
  emit();
}

std::vector<Text> Text::wrap(size_t width) const {
  std::vector<Text> out;
  size_t pos = 0;
  while (true) {
    size_t nl = text_.find('\n', pos);
    size_t end = nl == std::string::npos ? text_.size() : nl;
    wrap_line(pos, end, width, out);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// With both escape kinds off, the output is exactly text_, newlines included.
void Text::render_to(std::string& out, Ansi mode) const {
  if (!mode.color && !mode.links) {
    out += text_;
    return;
  }
  Style current;
  uint32_t current_link = 0;
  // Styles and links end at every line end, so that what is put in front of the next line
  // (padding, frames, indentation) is never styled or linked.
  auto close = [&] {
    if (!current.plain()) out += ANSI_RESET;
    if (current_link != 0) out += OSC8_CLOSE;
    current = {};
    current_link = 0;
  };
  size_t start = 0;
  for (const Run& r : runs_) {
    std::string_view piece = std::string_view(text_).substr(start, r.end - start);
    start = r.end;
    // Disabled features are reduced to the plain style or link 0 here, so the change detection
    // below never writes their escapes.
    Style style = mode.color ? r.style : Style{};
    uint32_t link = mode.links ? r.link : 0;
    while (!piece.empty()) {
      size_t nl = piece.find('\n');
      std::string_view segment = piece.substr(0, nl);
      if (!segment.empty()) {
        if (link != current_link) {
          // The link encloses the style: end the style first.
          if (!current.plain()) {
            out += ANSI_RESET;
            current = {};
          }
          if (current_link != 0) out += OSC8_CLOSE;
          if (link != 0) {
            out += OSC8_OPEN;
            out += url_of(link);
            out += OSC8_END;
          }
          current_link = link;
        }
        // A style change always resets before writing the full new style, because sgr_params only
        // sets attributes; going from bold to dim writes a reset and then dim.
        if (style != current) {
          if (!current.plain()) out += ANSI_RESET;
          if (!style.plain()) {
            out += "\x1b[";
            out += style.sgr_params();
            out += 'm';
          }
          current = style;
        }
        out += segment;
      }
      if (nl == std::string_view::npos) break;
      close();
      out += '\n';
      piece.remove_prefix(nl + 1);
    }
  }
  // The final close leaves no style or link open after the text.
  close();
}

std::string Text::render(Ansi mode) const {
  std::string out;
  // Only a size hint for the escapes; render_to appends and the string grows as needed.
  out.reserve(text_.size() + runs_.size() * 12);
  render_to(out, mode);
  return out;
}

// --- TextWriter -----------------------------------------------------------------------

TextWriter& TextWriter::write(const Text& text) {
  text.render_to(out_, mode_);
  return *this;
}

// The newline is written after render_to has closed any style or link, so it is never styled.
TextWriter& TextWriter::writeln(const Text& text) {
  text.render_to(out_, mode_);
  out_ += '\n';
  return *this;
}

TextWriter& TextWriter::write_rendered(std::string_view text) {
  out_.append(text);
  return *this;
}

TextWriter& TextWriter::write_table(const Table& table) {
  out_ += render_table(table, width_, mode_);
  return *this;
}

}  // namespace velk::terminal
