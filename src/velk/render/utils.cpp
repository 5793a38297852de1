/*
 * Holds the helpers the reports share: colour wrappers that tag text with a fixed style, a console
 * whose escape mode and width come from standard output, table presets, and the ordering and
 * filtering of a document's rules. sort_rules returns views and pointers into the rule list it is
 * given. capability_rules and maec_rules both read the document's rule list, so their results stay
 * valid only while that document lives.
 */
#include "velk/render/utils.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "velk/util/output.h"

namespace velk::render {

using terminal::Column;
using terminal::Table;

Text bold(std::string_view s) { return Text(s, terminal::STYLE_CYAN); }
Text bold2(std::string_view s) { return Text(s, terminal::STYLE_GREEN); }
Text mute(std::string_view s) { return Text(s, terminal::STYLE_DIM); }
Text warn(std::string_view s) { return Text(s, terminal::STYLE_YELLOW); }

// Falls back to 80 columns in three cases: output is not a terminal, the window-size query fails,
// or the query reports zero columns.
size_t stdout_width() {
  if (!util::stdout_is_terminal()) return 80;
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

Console Console::for_stdout() {
  // Escape sequences are enabled or disabled all together, depending on whether standard output
  // strips them.
  return Console(terminal::Ansi::all(!util::stdout_strips_ansi()), stdout_width());
}

Table report_table(std::string_view left_header, std::string_view right_header) {
  Table table;
  Column left{Text(left_header)};
  // The first column keeps the width of a header padded to 20 characters.
  left.min_width = 20;
  table.add_column(std::move(left));
  table.add_column(Column{Text(right_header)});
  table.min_width = 100;
  return table;
}

void keep_labels(Table& grid) {
  // The first column's minimum width becomes the widest first cell, so labels never wrap; with
  // labels "md5" and "library function count" it is 22. Empty rows are skipped, and a grid without
  // columns is left unchanged.
  size_t width = 0;
  for (const auto& row : grid.rows)
    if (!row.empty()) width = std::max(width, row.front().width());
  if (!grid.columns.empty()) grid.columns.front().min_width = width;
}

std::vector<SortedRule> sort_rules(const std::vector<std::pair<std::string, RuleMatches>>& rules) {
  std::vector<SortedRule> out;
  out.reserve(rules.size());
  for (const auto& [name, rule] : rules)
    out.push_back(SortedRule{rule.meta.namespace_ ? std::string_view(*rule.meta.namespace_) : std::string_view(),
                             name, &rule});
  // Stable, so rules with equal namespace and name keep their input order.
  std::stable_sort(out.begin(), out.end(), [](const SortedRule& a, const SortedRule& b) {
    if (a.ns != b.ns) return a.ns < b.ns;
    return a.name < b.name;
  });
  return out;
}

bool has_maec(const RuleMetadata& meta) { return !meta.maec.empty(); }

std::vector<SortedRule> capability_rules(const ResultDocument& doc) {
  std::vector<SortedRule> out;
  for (const SortedRule& r : sort_rules(doc.rules)) {
    const RuleMetadata& meta = r.rule->meta;
    if (meta.lib || meta.is_subscope_rule || has_maec(meta)) continue;
    out.push_back(r);
  }
  return out;
}

std::vector<SortedRule> maec_rules(const ResultDocument& doc) {
  std::vector<SortedRule> out;
  for (const auto& [name, rule] : doc.rules) {
    if (!has_maec(rule.meta)) continue;
    out.push_back(SortedRule{rule.meta.namespace_ ? std::string_view(*rule.meta.namespace_) : std::string_view(),
                             name, &rule});
  }
  return out;
}

// The same text as the rule file writes.
std::string format_parts_id(const AttackSpec& spec) { return spec.to_velk(); }
std::string format_parts_id(const MBCSpec& spec) { return spec.to_velk(); }

std::optional<rules::Scope> flavor_scope(const ResultDocument& doc, const RuleMetadata& meta) {
  return doc.meta.is_static() ? meta.scopes.static_ : meta.scopes.dynamic;
}

}  // namespace velk::render
