// What the three text reports share: the colour functions, the console they write into,
// the order of rules and the selection of the capability rules, and the texts of ATT&CK and
// MBC entries.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "velk/render/result_document.h"
#include "velk/terminal/table.h"
#include "velk/terminal/text.h"

namespace velk::render {

using terminal::Text;

// Where the hyperlinks of the reports point.
// File report pages of an online file-scanning service: base + "/gui/file/" + digest.
inline constexpr std::string_view FILE_SCAN_URL = "https://www.virustotal.com";
// Technique pages of the ATT&CK catalogue: base + "/techniques/" + id with "." as "/" + "/".
inline constexpr std::string_view ATTACK_URL = "https://attack.mitre.org";
// Behaviour pages of the MBC catalogue: base + [ "/micro-behaviors" ] + "/objective/behavior.md".
inline constexpr std::string_view MBC_URL = "https://github.com/MBCProject/mbc-markdown/blob/main";

// Rule names in the verbose reports (cyan).
Text bold(std::string_view s);
// Feature values in the very verbose report (green).
Text bold2(std::string_view s);
// Call arguments in the dynamic reports (dim).
Text mute(std::string_view s);
// Yellow; not used by the reports.
Text warn(std::string_view s);

// The output a report is rendered into. Its escape choice and width are fixed when it is
// made; for_stdout() takes them from standard output and the driver's colour setting:
// styles and links when the driver lets escape sequences through (a terminal, or
// --color always), the terminal's width, or 80 columns when standard output is not a
// terminal.
class Console {
 public:
  explicit Console(terminal::Ansi mode = {}, size_t width = 80) : writer_(mode, width) {}
  static Console for_stdout();

  terminal::Ansi mode() const { return writer_.mode(); }
  size_t width() const { return writer_.width(); }

  Console& write(const Text& text) {
    writer_.write(text);
    return *this;
  }
  Console& writeln(const Text& text = {}) {
    writer_.writeln(text);
    return *this;
  }
  Console& write_table(const terminal::Table& table) {
    writer_.write_table(table);
    return *this;
  }
  const std::string& str() const { return writer_.str(); }
  std::string take() { return writer_.take(); }

 private:
  terminal::TextWriter writer_;
};

// The columns of standard output: the terminal's width, 80 when it is not a terminal.
size_t stdout_width();

// A table of the default report: a bordered table with two headed columns, widened to at
// least 100 columns, its first column at least 20 wide.
terminal::Table report_table(std::string_view left_header, std::string_view right_header);

// Keeps the first column of a grid (its labels) unbroken: a narrow output wraps the values.
void keep_labels(terminal::Table& grid);

// A rule of the document with its namespace ("" when it has none).
struct SortedRule {
  std::string_view ns;
  std::string_view name;
  const RuleMatches* rule;
};

// The rules by namespace, then name, both compared by character code; rules without
// namespace first.
std::vector<SortedRule> sort_rules(const std::vector<std::pair<std::string, RuleMatches>>& rules);

bool has_maec(const RuleMetadata& meta);
// The rules in sort_rules order without library, subscope and MAEC rules.
std::vector<SortedRule> capability_rules(const ResultDocument& doc);
// The rules with at least one MAEC value, in document order.
std::vector<SortedRule> maec_rules(const ResultDocument& doc);

// "Tactic::Technique [T0001]".
std::string format_parts_id(const AttackSpec& spec);
std::string format_parts_id(const MBCSpec& spec);

// The scope of a rule for a document's flavor (the static scope of a static document).
std::optional<rules::Scope> flavor_scope(const ResultDocument& doc, const RuleMetadata& meta);

}  // namespace velk::render
