/*
 * Renders the default text report into a console: render_to writes five sections in a fixed order,
 * metadata, ATT&CK, MAEC, MBC, then capabilities. The ATT&CK and MBC sections collect entries from
 * capability_rules into sorted maps and share render_entries, which makes one table row per group
 * with a linked identifier on each line. render_capabilities first gathers, through walk_subrules,
 * every name that a capability rule's successful match tree references. It then leaves those rules
 * out of the list. Every section reads only the ResultDocument.
 */
#include "velk/render/default.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "velk/exceptions.h"
#include "velk/settings.h"

namespace velk::render::default_ {

using terminal::Table;

namespace {

// The cast through unsigned char keeps bytes above 0x7F valid arguments for std::toupper.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Lower case, blanks as "-": the file name of an MBC catalogue page.
std::string mbc_slug(std::string_view s) {
  // "Process Injection" becomes "process-injection"; other characters such as "/" are kept as they
  // are.
  std::string out(s);
  for (char& c : out) {
    if (c == ' ')
      c = '-';
    else
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Trims in two passes, every leading and trailing "[" first, then every leading and trailing "]":
// "[T1055]" loses its "[" in the first pass and its "]" in the second, giving "T1055".
std::string strip_brackets(std::string_view id) {
  while (!id.empty() && id.front() == '[') id.remove_prefix(1);
  while (!id.empty() && id.back() == '[') id.remove_suffix(1);
  while (!id.empty() && id.front() == ']') id.remove_prefix(1);
  while (!id.empty() && id.back() == ']') id.remove_suffix(1);
  return std::string(id);
}

Text link_cell(std::string_view text, std::string_view url) { return Text::link(text, url); }

// Sub-technique dots become path separators: "T1055.012" gives ATTACK_URL +
// "/techniques/T1055/012/".
std::string attack_url(std::string_view id) {
  std::string path(id);
  std::replace(path.begin(), path.end(), '.', '/');
  return fmt::format("{}/techniques/{}/", ATTACK_URL, path);
}

std::string mbc_url(std::string_view id, std::string_view objective, std::string_view behavior) {
  // Checked before front(), which may not be called on an empty view.
  if (id.empty()) throw ValueError("unexpected MBC prefix");
  std::string_view extra;
  // The first letter picks the catalogue section: C under /micro-behaviors, and B, E, F and T at
  // the top level. For example "C0002" with objective "Communication" and behavior "HTTP
  // Communication" gives MBC_URL + "/micro-behaviors/communication/http-communication.md".
  switch (id.front()) {
    case 'C':
      extra = "/micro-behaviors";
      break;
    case 'B':
    case 'E':
    case 'F':
    case 'T':
      break;
    default:
      throw ValueError("unexpected MBC prefix");
  }
  return fmt::format("{}{}/{}/{}.md", MBC_URL, extra, mbc_slug(objective), mbc_slug(behavior));
}

// (technique, subtechnique, id) by tactic, or (behavior, method, id) by objective.
using Entries = std::map<std::string, std::set<std::tuple<std::string, std::string, std::string>>>;

// One row per group: the group upper-cased, and one line per entry in the right cell.
template <typename UrlOf>
void render_entries(const Entries& groups, std::string_view left, std::string_view right, Console& console,
                    UrlOf url_of) {
  // No groups means no table at all, rather than an empty one.
  if (groups.empty()) return;
  Table table = report_table(left, right);
  // Map and set are ordered, so groups come out alphabetically and entries by name, then
  // sub-entry, then identifier. Identical tuples from several rules collapse into one line.
  for (const auto& [group, entries] : groups) {
    Text cell;
    bool first = true;
    for (const auto& [name, sub, id] : entries) {
      if (!first) cell.append("\n");
      first = false;
      cell.append(name, terminal::STYLE_CYAN);
      if (!sub.empty()) cell.append("::").append(sub);
      // url_of also receives the group because MBC links need the objective; the ATT&CK lambda
      // ignores it.
      cell.append(" [").append_link(id, url_of(group, name, id)).append("]");
    }
    table.add_row({Text(upper(group), terminal::STYLE_CYAN), std::move(cell)});
  }
  console.write_table(table);
}

void walk_subrules(const Match& match, std::unordered_set<std::string>& out) {
  // Failed branches are skipped, so an unmatched reference adds nothing. A feature node ends the
  // descent: a MatchedRule feature's text, a rule or namespace name, is recorded, and the node's
  // children are not searched.
  if (!match.success) return;
  if (const auto* feature = std::get_if<FeatureNode>(&match.node)) {
    if (feature->feature.kind() == FeatureKind::MatchedRule) out.emplace(feature->feature.text());
    return;
  }
  for (const Match& child : match.children) walk_subrules(child, out);
}

}  // namespace

std::string render(const Metadata& meta, const RuleIndex& rules, const MatchResults& matches) {
  return render_default(ResultDocument::from_velk(meta, rules, matches));
}

std::string render_default(const ResultDocument& doc) {
  Console console = Console::for_stdout();
  render_to(doc, console);
  return console.take();
}

void render_to(const ResultDocument& doc, Console& console) {
  // render_mbc can throw ValueError after the metadata, ATT&CK and MAEC sections are already in
  // the console; the capabilities section is then not written.
  render_meta(doc, console);
  render_attack(doc, console);
  render_maec(doc, console);
  render_mbc(doc, console);
  render_capabilities(doc, console);
}

void render_meta(const ResultDocument& doc, Console& console) {
  const Metadata& meta = doc.meta;
  std::string_view os, format, arch;
  // Static analysis metadata wins when present; with neither kind, os, format and arch stay empty
  // and show as blank cells.
  if (const auto* a = meta.static_analysis()) {
    os = a->os, format = a->format, arch = a->arch;
  } else if (const auto* d = meta.dynamic_analysis()) {
    os = d->os, format = d->format, arch = d->arch;
  }
  Table table;
  table.add_column(terminal::Column{});
  table.add_column(terminal::Column{});
  table.show_header = false;
  table.min_width = 100;
  auto digest = [](std::string_view value) {
    return link_cell(value, fmt::format("{}/gui/file/{}", FILE_SCAN_URL, value));
  };
  table.add_row({"md5", digest(meta.sample.md5)});
  table.add_row({"sha1", digest(meta.sample.sha1)});
  table.add_row({"sha256", digest(meta.sample.sha256)});
  table.add_row({"analysis", Text(flavor_name(meta.flavor))});
  table.add_row({"os", Text(os)});
  table.add_row({"format", Text(format)});
  table.add_row({"arch", Text(arch)});
  table.add_row({"path", Text(meta.sample.path)});
  console.write_table(table);
}

void render_attack(const ResultDocument& doc, Console& console) {
  Entries tactics;
  for (const SortedRule& r : capability_rules(doc))
    for (const AttackSpec& spec : r.rule->meta.attack)
      tactics[spec.tactic].emplace(spec.technique, spec.subtechnique, strip_brackets(spec.id));
  render_entries(tactics, "ATT&CK Tactic", "ATT&CK Technique", console,
                 [](const std::string&, const std::string&, const std::string& id) { return attack_url(id); });
}

void render_mbc(const ResultDocument& doc, Console& console) {
  Entries objectives;
  for (const SortedRule& r : capability_rules(doc))
    for (const MBCSpec& spec : r.rule->meta.mbc)
      objectives[spec.objective].emplace(spec.behavior, spec.method, strip_brackets(spec.id));
  render_entries(objectives, "MBC Objective", "MBC Behavior", console,
                 [](const std::string& objective, const std::string& behavior, const std::string& id) {
                   return mbc_url(id, objective, behavior);
                 });
}

void render_maec(const ResultDocument& doc, Console& console) {
  // In the order of the rows.
  std::array<std::set<std::string>, 5> values;
  for (const SortedRule& r : maec_rules(doc)) {
    const MaecMetadata& m = r.rule->meta.maec;
    // Same order as NAMES below, so values[i] collects the field named NAMES[i]; the sets drop
    // repeats across rules and sort the values.
    const std::array<const std::optional<std::string>*, 5> members = {
        &m.analysis_conclusion, &m.analysis_conclusion_ov, &m.malware_category, &m.malware_category_ov,
        &m.malware_family};
    for (size_t i = 0; i < members.size(); ++i)
      if (*members[i]) values[i].insert(**members[i]);
  }
  static constexpr std::array<std::string_view, 5> NAMES = {
      "analysis-conclusion", "analysis-conclusion-ov", "malware-category", "malware-category-ov", "malware-family"};
  Table table = report_table("MAEC Category", "MAEC Value");
  for (size_t i = 0; i < values.size(); ++i) {
    // A category without values gets no row, and a table without rows is not written.
    if (values[i].empty()) continue;
    Text cell;
    bool first = true;
    for (const std::string& v : values[i]) {
      if (!first) cell.append("\n");
      first = false;
      cell.append(v);
    }
    table.add_row({Text(NAMES[i], terminal::STYLE_CYAN), std::move(cell)});
  }
  if (!table.rows.empty()) console.write_table(table);
}

std::unordered_set<std::string> find_subrule_matches(const ResultDocument& doc) {
  std::unordered_set<std::string> out;
  for (const SortedRule& r : capability_rules(doc))
    for (const auto& [address, match] : r.rule->matches) walk_subrules(match, out);
  return out;
}

void render_capabilities(const ResultDocument& doc, Console& console) {
  const std::unordered_set<std::string> subrules = find_subrule_matches(doc);
  Table table = report_table("Capability", "Namespace");
  for (const SortedRule& r : capability_rules(doc)) {
    // A rule referenced by another capability rule appears only through that rule.
    if (subrules.contains(std::string(r.name))) continue;
    Text name = Text::link(
        r.name, fmt::format("{}/rules/{}/", settings::PROJECT_URL, terminal::percent_encode(r.name)),
        terminal::STYLE_CYAN);
    // A single match adds nothing; otherwise the count follows the name, so 3 matches give "name
    // (3 matches)".
    const size_t count = r.rule->matches.size();
    if (count != 1) name.append(fmt::format(" ({} matches)", count));
    table.add_row({std::move(name), Text(r.ns)});
  }
  // An empty table means no capability survived the filter, so a message takes its place.
  if (table.rows.empty())
    console.writeln(Text("no capabilities found", terminal::STYLE_CYAN));
  else
    console.write_table(table);
}

}  // namespace velk::render::default_
