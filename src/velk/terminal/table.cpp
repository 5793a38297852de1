/*
 * Lays out and draws text tables. column_widths measures the cells of each column (line, word and
 * character widths) and fits them into the available width in stages. Renderer then draws the
 * frame rules and the rows, wrapping each cell to its column width, and render_table joins the two
 * steps. Rows are padded to the column count when added. The table's frame, header setting,
 * padding and gap decide both the width overhead and how lines are drawn.
 */
#include "velk/terminal/table.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

namespace velk::terminal {

namespace {

// No terminal is this wide; keeps the width arithmetic far from overflow whatever width a
// caller passes.
constexpr size_t MAX_TABLE_WIDTH = 1u << 16;

// Pieces of one horizontal border: left end, repeated fill, the junction between columns, right
// end.
struct Rule {
  std::string_view left, fill, cross, right;
};
// Vertical separators of one content line.
struct Walls {
  std::string_view left, middle, right;
};
struct Box {
  Rule top;
  Walls head;
  Rule head_rule;
  Walls body;
  Rule row_rule;
  Rule bottom;
  Rule bottom_after_head;  // closes a table that has a header row and no body rows
};

// Heavy lines around the header row and light ones for the body; the header rule changes from
// heavy above to light below.
constexpr Box HEAVY_HEAD_BOX = {
    {"┏", "━", "┳", "┓"}, {"┃", "┃", "┃"}, {"┡", "━", "╇", "┩"}, {"│", "│", "│"},
    {"├", "─", "┼", "┤"}, {"└", "─", "┴", "┘"}, {"┗", "━", "┻", "┛"},
};
constexpr Box LIGHT_BOX = {
    {"┌", "─", "┬", "┐"}, {"│", "│", "│"}, {"├", "─", "┼", "┤"}, {"│", "│", "│"},
    {"├", "─", "┼", "┤"}, {"└", "─", "┴", "┘"}, {"└", "─", "┴", "┘"},
};

// Splits `total` in proportion to `weights` (equal shares when every weight is zero): each
// share rounded down, the units left over to the largest remainders, leftmost first.
std::vector<size_t> distribute(size_t total, const std::vector<size_t>& weights) {
  size_t n = weights.size();
  std::vector<size_t> shares(n, 0);
  // With no columns or nothing to split, every share is zero.
  if (n == 0 || total == 0) return shares;
  // 128-bit arithmetic keeps total times weight exact for any size_t inputs.
  unsigned __int128 sum = 0;
  for (size_t w : weights) sum += w;
  std::vector<size_t> effective = weights;
  if (sum == 0) {
    std::fill(effective.begin(), effective.end(), 1);
    sum = n;
  }
  std::vector<unsigned __int128> remainders(n);
  size_t given = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned __int128 product = static_cast<unsigned __int128>(total) * effective[i];
    shares[i] = static_cast<size_t>(product / sum);
    remainders[i] = product % sum;
    given += shares[i];
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // The stable sort keeps ties in column order, so equal remainders favour the leftmost column.
  // Example: 10 over weights 1,1,1 gives 3,3,3 with one unit left, which goes to the first column:
  // 4,3,3.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return remainders[a] > remainders[b]; });
  // Each remainder is below sum, so the rounded-down shares fall short by fewer than n units and
  // this loop passes over order at most once.
  for (size_t k = 0; given < total; k = (k + 1) % n, ++given) ++shares[order[k]];
  return shares;
}

size_t frame_overhead(const Table& table) {
  size_t n = table.columns.size();
  if (n == 0) return 0;
  size_t gap = std::min(table.gap, MAX_TABLE_WIDTH), padding = std::min(table.padding, MAX_TABLE_WIDTH);
  // Boxed example: 3 columns with padding 1 take 4 walls plus 6 spaces, 10 columns in all;
  // unframed tables take only the gaps between columns.
  if (table.frame == Frame::None) return gap * (n - 1);
  return n + 1 + 2 * padding * n;
}

Text header_of(const Column& column) {
  Text header = column.header;
  header.stylize(column.header_style);
  return header;
}

void append_repeated(std::string& out, std::string_view piece, size_t count) {
  for (size_t i = 0; i < count; ++i) out += piece;
}

class Renderer {
 public:
  Renderer(const Table& table, std::vector<size_t> widths, Ansi mode)
      : table_(table),
        widths_(std::move(widths)),
        mode_(mode),
        box_(table.frame == Frame::Light || !table.show_header ? LIGHT_BOX : HEAVY_HEAD_BOX),
        padding_(std::min(table.padding, MAX_TABLE_WIDTH)),
        gap_(std::min(table.gap, MAX_TABLE_WIDTH)) {}

  // Draws the top rule, header, header rule, body rows and bottom rule in that order; out_ is
  // moved out, so run is meant to be called once per Renderer.
  std::string run() {
    bool boxed = table_.frame != Frame::None;
    if (boxed) rule(box_.top);
    if (table_.show_header) {
      std::vector<Text> headers;
      for (const auto& c : table_.columns) headers.push_back(header_of(c));
      row(headers, box_.head);
      // A header with no body rows is closed right under the header, using the bottom corners that
      // match the header lines.
      if (boxed && table_.rows.empty()) {
        rule(box_.bottom_after_head);
        return std::move(out_);
      }
      if (boxed) rule(box_.head_rule);
    }
    for (size_t r = 0; r < table_.rows.size(); ++r) {
      if (boxed && r > 0 && table_.row_separators) rule(box_.row_rule);
      row(table_.rows[r], box_.body);
    }
    if (boxed) rule(box_.bottom);
    return std::move(out_);
  }

 private:
  void rule(const Rule& r) {
    out_ += r.left;
    for (size_t i = 0; i < widths_.size(); ++i) {
      // Each segment spans the column width plus padding on both sides, matching the content
      // lines.
      append_repeated(out_, r.fill, widths_[i] + 2 * padding_);
      out_ += i + 1 < widths_.size() ? r.cross : r.right;
    }
    out_ += '\n';
  }

  void row(const std::vector<Text>& cells, const Walls& walls) {
    size_t n = widths_.size();
    std::vector<std::vector<Text>> lines(n);
    size_t height = 1;
    for (size_t i = 0; i < n; ++i) {
      // A column past the row's cells gets one empty line; each cell is wrapped to its column
      // width, and the row is as tall as its tallest cell.
      lines[i] = i < cells.size() ? cells[i].wrap(widths_[i]) : std::vector<Text>{Text()};
      height = std::max(height, lines[i].size());
    }
    bool boxed = table_.frame != Frame::None;
    for (size_t k = 0; k < height; ++k) {
      // A grid line ends after the last column that has text there.
      size_t end = n;
      // Unframed grids leave out trailing empty cells on each line, so no line ends in blanks.
      if (!boxed) {
        end = 0;
        for (size_t i = 0; i < n; ++i)
          if (k < lines[i].size() && !lines[i][k].empty()) end = i + 1;
      }
      if (boxed) out_ += walls.left;
      for (size_t i = 0; i < end; ++i) {
        const Text* line = k < lines[i].size() ? &lines[i][k] : nullptr;
        // Width is taken from the plain text, so style escapes never count as columns.
        size_t used = line ? text_width(line->plain()) : 0;
        size_t fill = widths_[i] > used ? widths_[i] - used : 0;
        size_t before = 0;
        switch (table_.columns[i].align) {
          case Align::Left: break;
          case Align::Right: before = fill; break;
          // Centring puts the odd extra space after the text: a fill of 5 gives 2 before and 3
          // after.
          case Align::Center: before = fill / 2; break;
        }
        size_t after = fill - before;
        // The last cell of an unframed line gets no trailing fill.
        if (!boxed && i + 1 == end) after = 0;
        if (boxed) out_.append(padding_, ' ');
        else if (i > 0) out_.append(gap_, ' ');
        out_.append(before, ' ');
        if (line) line->render_to(out_, mode_);
        out_.append(after, ' ');
        if (boxed) {
          out_.append(padding_, ' ');
          out_ += i + 1 < n ? walls.middle : walls.right;
        }
      }
      out_ += '\n';
    }
  }

  const Table& table_;
  std::vector<size_t> widths_;
  Ansi mode_;
  const Box& box_;
  size_t padding_;
  size_t gap_;
  std::string out_;
};

}  // namespace

// A borderless layout grid: no header, no padding, two spaces between columns.
Table Table::grid(size_t count) {
  Table t;
  t.columns.resize(count);
  t.frame = Frame::None;
  t.show_header = false;
  t.padding = 0;
  t.gap = 2;
  return t;
}

Table& Table::add_column(Column column) {
  columns.push_back(std::move(column));
  return *this;
}

Table& Table::add_row(std::vector<Text> cells) {
  // Rows are padded to the current column count; a column added later leaves earlier rows short,
  // and row() draws the missing cells as empty.
  if (cells.size() > columns.size())
    throw std::invalid_argument("table row has more cells than the table has columns");
  cells.resize(columns.size());
  rows.push_back(std::move(cells));
  return *this;
}

std::vector<size_t> column_widths(const Table& table, size_t max_width) {
  size_t n = table.columns.size();
  if (n == 0) return {};
  max_width = std::min(max_width, MAX_TABLE_WIDTH);
  size_t padding = std::min(table.padding, MAX_TABLE_WIDTH);

  // natural: widest line; soft: narrowest width that breaks no word and keeps min_width;
  // hard: narrowest width that still holds every character.
  std::vector<size_t> natural(n), soft(n), hard(n);
  for (size_t i = 0; i < n; ++i) {
    TextMeasure m;
    auto add = [&](const Text& t) {
      TextMeasure c = measure(t);
      m.line = std::max(m.line, c.line);
      m.word = std::max(m.word, c.word);
      m.character = std::max(m.character, c.character);
    };
    if (table.show_header) add(table.columns[i].header);
    for (const auto& row : table.rows)
      if (i < row.size()) add(row[i]);
    size_t min_width = std::min(table.columns[i].min_width, MAX_TABLE_WIDTH);
    natural[i] = std::max(m.line, min_width);
    soft[i] = std::max(m.word, min_width);
    // hard never exceeds natural and is at least 1.
    hard[i] = std::min(natural[i], std::max<size_t>(m.character, 1));
  }
  size_t overhead = frame_overhead(table);
  size_t total = 0;
  for (size_t w : natural) total += w;

  // A table narrower than its min_width (capped at max_width) is widened, with the extra shared in
  // proportion to each column's natural width plus its padding.
  size_t wanted = std::min(table.min_width, max_width);
  if (total + overhead < wanted) {
    std::vector<size_t> weights(n);
    bool boxed = table.frame != Frame::None;
    for (size_t i = 0; i < n; ++i) weights[i] = natural[i] + (boxed ? 2 * padding : 0);
    auto extra = distribute(wanted - overhead - total, weights);
    for (size_t i = 0; i < n; ++i) natural[i] += extra[i];
    return natural;
  }
  if (total + overhead <= max_width) return natural;

  // Room left for cell text once walls, padding or gaps are taken; an overhead larger than
  // max_width leaves none.
  size_t room = max_width > overhead ? max_width - overhead : 0;
  size_t soft_total = 0;
  for (size_t w : soft) soft_total += w;
  if (soft_total <= room) {
    // Wrapping between words is enough: each column gives in proportion to its slack.
    std::vector<size_t> slack(n);
    for (size_t i = 0; i < n; ++i) slack[i] = natural[i] - soft[i];
    // Example: room 20, natural 15 and 10, soft 5 and 8. The slack is 10 and 2, so the cut of 5 is
    // shared as 4 and 1, giving 11 and 9.
    auto cut = distribute(total - room, slack);
    for (size_t i = 0; i < n; ++i) natural[i] -= cut[i];
    return natural;
  }

  // Words must be broken: cut the widest columns down to a common level, as high as fits.
  auto at_level = [&](size_t level, size_t i) { return std::max(hard[i], std::min(soft[i], level)); };
  auto sum_at = [&](size_t level) {
    size_t s = 0;
    for (size_t i = 0; i < n; ++i) s += at_level(level, i);
    return s;
  };
  // When even the hard widths overflow, they are returned as they are and the table is wider than
  // max_width.
  if (sum_at(0) > room) return hard;
  size_t lo = 0, hi = *std::max_element(soft.begin(), soft.end());
  while (lo < hi) {  // the highest level whose total fits
    // Rounding mid up lets lo = mid always make progress; the search ends at the highest level
    // whose summed widths fit in room.
    size_t mid = lo + (hi - lo + 1) / 2;
    if (sum_at(mid) <= room) lo = mid;
    else hi = mid - 1;
  }
  std::vector<size_t> widths(n);
  for (size_t i = 0; i < n; ++i) widths[i] = at_level(lo, i);
  size_t left = room - sum_at(lo);
  // Spare columns go one each, left to right, to columns held at the level that could still grow
  // toward their soft width.
  for (size_t i = 0; i < n && left > 0; ++i)
    if (widths[i] == lo && soft[i] > lo) {
      ++widths[i];
      --left;
    }
  return widths;
}

std::string render_table(const Table& table, size_t max_width, Ansi mode) {
  // A table without columns renders as nothing, even if it has rows.
  if (table.columns.empty()) return {};
  return Renderer(table, column_widths(table, max_width), mode).run();
}

}  // namespace velk::terminal
