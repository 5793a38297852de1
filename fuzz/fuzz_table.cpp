// Tables of arbitrary cell text (report strings, paths and rule names reach the tables
// unfiltered). The first four bytes choose the shape, the rest is split into cells at 0x1F
// and each cell into differently styled pieces at 0x1E. Checks, besides not crashing:
//  - rendering with escapes and removing them gives the plain rendering;
//  - the output is valid UTF-8 (nothing from the cells gets through as a control byte);
//  - every line of a boxed table is exactly as wide as the column widths say, at least the
//    table's minimum (limited by the width) and, unless no column can be narrower, no wider
//    than the width; grid lines are never wider than the widths.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <utf8proc.h>

#include "velk/terminal/markup.h"
#include "velk/terminal/table.h"
#include "velk/terminal/text.h"

using namespace velk::terminal;

namespace {

// Enough cells for several rows of every shape; more adds nothing but time.
constexpr size_t MAX_CELLS = 64;

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

Text make_cell(std::string_view bytes, size_t index) {
  static constexpr Style STYLES[] = {STYLE_PLAIN, STYLE_CYAN, STYLE_BOLD | STYLE_DIM, STYLE_GREEN,
                                     STYLE_YELLOW};
  Text cell;
  size_t piece = 0, pos = 0;
  while (true) {
    size_t end = bytes.find('\x1e', pos);
    std::string_view part = bytes.substr(pos, end == std::string_view::npos ? end : end - pos);
    Style style = STYLES[(index + piece) % 5];
    if ((index + piece) % 3 == 2)
      cell.append_link(part, part, style);  // the text as its own URL: arbitrary bytes there too
    else
      cell.append(part, style);
    if (end == std::string_view::npos) break;
    pos = end + 1;
    ++piece;
  }
  return cell;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) std::abort();  // every line ends with a line end
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t columns = 1 + data[0] % 4;
  size_t max_width = data[1];
  uint8_t flags = data[2];

  Table table;
  table.frame = static_cast<Frame>(flags % 3);
  table.show_header = (flags & 4) != 0;
  table.row_separators = (flags & 8) != 0;
  table.min_width = (flags & 16) ? 100 : 0;
  table.padding = (flags >> 7) & 1;
  for (size_t i = 0; i < columns; ++i) {
    Column c;
    c.align = static_cast<Align>((flags >> 5) % 3 == 0 ? (i % 3) : (flags >> 5) % 3);
    if (i == 0) c.min_width = data[3] % 25;
    table.add_column(std::move(c));
  }

  std::vector<Text> cells;
  std::string_view rest = input.substr(4);
  size_t pos = 0;
  while (cells.size() < MAX_CELLS) {
    size_t end = rest.find('\x1f', pos);
    std::string_view bytes = rest.substr(pos, end == std::string_view::npos ? end : end - pos);
    cells.push_back(make_cell(bytes, cells.size()));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  for (const auto& cell : cells)
    if (strip_ansi(cell.render(Ansi::all(true))) != cell.plain()) std::abort();

  size_t next = 0;
  if (table.show_header)
    for (size_t i = 0; i < columns && next < cells.size(); ++i) table.columns[i].header = cells[next++];
  while (next < cells.size()) {
    std::vector<Text> row;
    for (size_t i = 0; i < columns && next < cells.size(); ++i) row.push_back(cells[next++]);
    table.add_row(std::move(row));
  }

  std::string plain = render_table(table, max_width, Ansi::all(false));
  std::string full = render_table(table, max_width, Ansi::all(true));
  if (strip_ansi(full) != plain) std::abort();
  if (!valid_utf8(plain) || !valid_utf8(full)) std::abort();

  auto widths = column_widths(table, max_width);
  size_t total = 0, widest = 0;
  for (size_t w : widths) {
    total += w;
    widest = std::max(widest, w);
  }
  bool boxed = table.frame != Frame::None;
  total += boxed ? columns + 1 + 2 * table.padding * columns : table.gap * (columns - 1);
  for (std::string_view line : lines_of(plain)) {
    size_t w = cell_width(line);
    if (boxed ? w != total : w > total) std::abort();
  }
  if (boxed && total < std::min<size_t>(table.min_width, max_width)) std::abort();
  // Wider than asked only when the columns are down to one character (two for wide ones).
  if (total > max_width && widest > 2) std::abort();
  return 0;
}
