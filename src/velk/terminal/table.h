// Tables of styled text for the reports, laid out for a given width.
//
// A boxed table looks like this (Frame::HeavyHead; the header part is drawn with heavy
// lines, the body with light ones):
//
//   ┏━━━━━━━━━━━━━━━━━━━━━━┳━━━━━━━━━━━┓
//   ┃ Capability           ┃ Namespace ┃
//   ┡━━━━━━━━━━━━━━━━━━━━━━╇━━━━━━━━━━━┩
//   │ create TCP socket    │ comm/tcp  │
//   │ second line          │           │
//   └──────────────────────┴───────────┘
//
// Frame::Light draws every line light, and a HeavyHead table without a header row does
// too. Frame::None is a borderless grid: columns separated by `gap` blanks, no padding at
// the outer edges, trailing blanks left out.
//
// Column widths:
//  1. Natural width of a column: its widest line (header included when shown), at least
//     the column's min_width.
//  2. A table narrower than min(min_width, max_width) is widened to that: the extra columns
//     go to the columns in proportion to their natural widths plus padding (remainders to
//     the largest fractions, the leftmost first on ties).
//  3. A table wider than max_width is narrowed. First by wrapping between words: each
//     column gives up width in proportion to what it can lose before a word (or its
//     min_width) no longer fits. When that is not enough, the widest columns are cut down
//     evenly and long words are broken, down to one character per column; a table that
//     still does not fit is left wider than max_width.
// Cells are wrapped to their column's width; a cell's own line breaks are kept, rows are as
// high as their highest cell, text is at the top of a row. Layout is the same with and
// without escape sequences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "velk/terminal/text.h"

namespace velk::terminal {

enum class Align : uint8_t { Left, Right, Center };
enum class Frame : uint8_t { HeavyHead, Light, None };

struct Column {
  Text header;
  Align align = Align::Left;
  // Columns of text the column keeps at least (padding not included) while the table fits.
  size_t min_width = 0;
  // Put under the header's own styles.
  Style header_style = STYLE_BOLD;
};

class Table {
 public:
  Table() = default;
  explicit Table(std::vector<Column> columns) : columns(std::move(columns)) {}

  // A borderless grid of `count` columns without a header row, two blanks between columns.
  static Table grid(size_t count);

  Table& add_column(Column column);
  // A row of cells, left to right; missing cells are empty. More cells than columns is a
  // programming error (std::invalid_argument).
  Table& add_row(std::vector<Text> cells);

  std::vector<Column> columns;
  std::vector<std::vector<Text>> rows;
  Frame frame = Frame::HeavyHead;
  bool show_header = true;
  // A light rule between body rows.
  bool row_separators = false;
  // Columns the whole table takes at least, frame included (limited by the width given
  // when rendering).
  size_t min_width = 0;
  // Blanks on each side of a cell inside a frame.
  size_t padding = 1;
  // Blanks between the columns of a Frame::None grid.
  size_t gap = 2;
};

// Widths of the columns' text (padding and frame excluded) for a table rendered in at most
// `max_width` columns.
std::vector<size_t> column_widths(const Table& table, size_t max_width);

// The table as lines, each ending with "\n"; empty for a table without columns.
std::string render_table(const Table& table, size_t max_width, Ansi mode);

}  // namespace velk::terminal
