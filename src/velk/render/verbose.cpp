/*
 * Renders the verbose text report of a result document: a metadata grid for the static or dynamic
 * analysis, then one block per capability rule with its namespace, description, scope and match
 * locations. render and render_verbose write into a console sized from standard output and return
 * the text. render_to writes the metadata first and the rules second, each followed by a blank
 * line. Dynamic addresses become process, thread and call text through the analysis layout, which
 * is searched by the (ppid, pid) pair at the front of each address.
 */
#include "velk/render/verbose.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "velk/exceptions.h"
#include "velk/features/common.h"

namespace velk::render::verbose {

using terminal::Table;

namespace {

// (ppid, pid) of a process, thread or call address.
bool same_process(const FrozenAddress& a, uint64_t ppid, uint64_t pid) {
  // Only the first two values are compared, so thread and call addresses of a process also match
  // that process.
  return a.value_size() >= 2 && a.value_at(0) == ppid && a.value_at(1) == pid;
}

const ProcessLayout* find_process(const DynamicLayout& layout, const FrozenAddress& address) {
  if (address.value_size() < 2) return nullptr;
  const uint64_t ppid = address.value_at(0), pid = address.value_at(1);
  // Only layout entries of process kind are considered, and the first one whose pair matches is
  // returned; addresses with fewer than two values find nothing.
  for (const ProcessLayout& p : layout.processes)
    if (p.address.kind() == AddressKind::PROCESS && same_process(p.address, ppid, pid)) return &p;
  return nullptr;
}

std::string process_name_or_default(const DynamicLayout& layout, const FrozenAddress& address) {
  const ProcessLayout* p = find_process(layout, address);
  return p ? p->name : std::string("process");
}

std::string timestamp_text(const Timestamp& t) {
  std::string s = t.str();
  if (auto pos = s.find('T'); pos != std::string::npos) s[pos] = ' ';
  return s;
}

Text lines_text(const std::vector<std::string>& lines) {
  Text out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Lines are joined with newlines and no trailing one; an empty list gives empty text.
    if (i) out.append("\n");
    out.append(lines[i]);
  }
  return out;
}

void add_meta_row(Table& grid, std::string_view label, Text value) {
  grid.add_row({Text(label, terminal::STYLE_DIM), std::move(value)});
}

// The rows both blocks share, up to "extractor".
void add_common_rows(Table& grid, const Metadata& meta, std::string_view os, std::string_view format,
                     std::string_view arch, std::string_view extractor) {
  add_meta_row(grid, "md5", Text(meta.sample.md5));
  add_meta_row(grid, "sha1", Text(meta.sample.sha1));
  add_meta_row(grid, "sha256", Text(meta.sample.sha256));
  add_meta_row(grid, "path", Text(meta.sample.path));
  add_meta_row(grid, "timestamp", Text(timestamp_text(meta.timestamp)));
  add_meta_row(grid, "velk version", Text(meta.version));
  add_meta_row(grid, "os", Text(os));
  add_meta_row(grid, "format", Text(format));
  add_meta_row(grid, "arch", Text(arch));
  add_meta_row(grid, "analysis", Text(flavor_name(meta.flavor)));
  add_meta_row(grid, "extractor", Text(extractor));
}

}  // namespace

std::string format_address(const FrozenAddress& a) {
  switch (a.kind()) {
    case AddressKind::ABSOLUTE:
      return hex(a.value_at(0));
    case AddressKind::RELATIVE:
      // A negative relative value is reinterpreted as a signed 64-bit number before hex
      // formatting, so an offset below the base prints as a negative amount rather than a huge
      // unsigned one.
      return "base address+" + (a.value_is_negative() ? hex(static_cast<int64_t>(a.value_at(0))) : hex(a.value_at(0)));
    case AddressKind::FILE_OFFSET:
      return "file+" + hex(a.value_at(0));
    case AddressKind::DN_TOKEN:
      return fmt::format("token({})", hex(a.value_at(0)));
    case AddressKind::DN_TOKEN_OFFSET:
      return fmt::format("token({})+{}", hex(a.value_at(0)), hex(a.value_at(1)));
    case AddressKind::PROCESS:
      // The first value is the parent pid and is not shown; pid, tid and the call value follow at
      // positions 1 to 3.
      return fmt::format("process{{pid:{}}}", a.value_at(1));
    case AddressKind::THREAD:
      return fmt::format("process{{pid:{},tid:{}}}", a.value_at(1), a.value_at(2));
    case AddressKind::CALL:
      return fmt::format("process{{pid:{},tid:{},call:{}}}", a.value_at(1), a.value_at(2), a.value_at(3));
    case AddressKind::NO_ADDRESS:
      return "global";
  }
  return "global";
}

std::string get_process_name(const DynamicLayout& layout, const FrozenAddress& address) {
  const ProcessLayout* p = find_process(layout, address);
  if (!p) throw ValueError("name not found for process");
  return p->name;
}

std::string get_call_name(const DynamicLayout& layout, const FrozenAddress& address) {
  // The name is found only by exact address equality among the matched calls of the matched
  // threads of the address's process; a missing process or call raises ValueError.
  if (const ProcessLayout* p = find_process(layout, address))
    for (const ThreadLayout& t : p->matched_threads)
      for (const CallLayout& c : t.matched_calls)
        if (c.address == address) return c.name;
  throw ValueError("name not found for call");
}

Text render_process(const DynamicLayout& layout, const FrozenAddress& address) {
  // Missing pid or tid values print as 0, and a process absent from the layout is named "process".
  return Text(fmt::format("{}{{pid:{}}}", process_name_or_default(layout, address),
                          address.value_size() >= 2 ? address.value_at(1) : 0));
}

Text render_thread(const DynamicLayout& layout, const FrozenAddress& address) {
  return Text(fmt::format("{}{{pid:{},tid:{}}}", process_name_or_default(layout, address),
                          address.value_size() >= 2 ? address.value_at(1) : 0,
                          address.value_size() >= 3 ? address.value_at(2) : 0));
}

std::vector<std::string> call_lines(std::string_view name) {
  // Splits at the first '(' and the last ')': "Open(a, b) ok" gives "Open(", "  a,", "  b,", ")
  // ok". Arguments are split on ", " and each gets a trailing comma. A name without '(' keeps the
  // whole name as the function and yields the single argument line "  ,".
  std::string_view function = name, rest;
  if (auto open = name.find('('); open != std::string_view::npos) {
    function = name.substr(0, open);
    rest = name.substr(open + 1);
  }
  std::string_view args = rest, trailing;
  if (auto close = rest.rfind(')'); close != std::string_view::npos) {
    args = rest.substr(0, close);
    trailing = rest.substr(close + 1);
  }
  std::vector<std::string> lines;
  lines.push_back(std::string(function) + "(");
  // An empty argument text counts as one empty argument.
  size_t start = 0;
  while (true) {
    const size_t sep = args.find(", ", start);
    const std::string_view arg = args.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    lines.push_back(fmt::format("  {},", arg));
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  lines.push_back(")" + std::string(trailing));
  return lines;
}

Text render_call(const DynamicLayout& layout, const FrozenAddress& address) {
  // Requires a call address with four values, which are read without size checks; get_call_name
  // throws before anything is built if the call is not in the layout.
  const std::string call = get_call_name(layout, address);
  Text out(fmt::format("{}{{pid:{},tid:{},call:{}}}", process_name_or_default(layout, address),
                       address.value_at(1), address.value_at(2), address.value_at(3)));
  for (const std::string& line : call_lines(call)) {
    out.append("\n");
    // Each line of the split call is appended dimmed below the location.
    out.append_text(mute(line));
  }
  return out;
}

// ---------------------------------------------------------------------------------------

std::string render(const Metadata& meta, const RuleIndex& rules, const MatchResults& matches) {
  // Builds the result document from the raw results first, then renders it like any other
  // document.
  return render_verbose(ResultDocument::from_velk(meta, rules, matches));
}

std::string render_verbose(const ResultDocument& doc) {
  Console console = Console::for_stdout();
  render_to(doc, console);
  return console.take();
}

void render_to(const ResultDocument& doc, Console& console) {
  render_meta(console, doc);
  console.writeln();
  render_rules(console, doc);
  console.writeln();
}

void render_meta(Console& console, const ResultDocument& doc) {
  // Raises ValueError when the document's flavor has no matching analysis block, for example a
  // static flavor with only a dynamic analysis present.
  if (doc.meta.is_static() && doc.meta.static_analysis())
    render_static_meta(console, doc.meta);
  else if (doc.meta.is_dynamic() && doc.meta.dynamic_analysis())
    render_dynamic_meta(console, doc.meta);
  else
    throw ValueError("invalid meta analysis");
}

void render_static_meta(Console& console, const Metadata& meta) {
  const StaticAnalysis& a = *meta.static_analysis();
  Table grid = Table::grid(2);
  add_common_rows(grid, meta, a.os, a.format, a.arch, a.extractor);
  add_meta_row(grid, "base address", Text(format_address(a.base_address)));
  add_meta_row(grid, "rules", lines_text(a.rules));
  // The total is the file-level count plus every function's count: a file count of 10 with two
  // functions counting 3 and 4 gives 17, and the function count shown is 2.
  uint64_t total = a.feature_counts.file;
  for (const FunctionFeatureCount& f : a.feature_counts.functions) total += f.count;
  add_meta_row(grid, "function count", Text(std::to_string(a.feature_counts.functions.size())));
  add_meta_row(grid, "library function count", Text(std::to_string(a.library_functions.size())));
  add_meta_row(grid, "total feature count", Text(std::to_string(total)));
  keep_labels(grid);
  console.write_table(grid);
}

void render_dynamic_meta(Console& console, const Metadata& meta) {
  const DynamicAnalysis& a = *meta.dynamic_analysis();
  Table grid = Table::grid(2);
  add_common_rows(grid, meta, a.os, a.format, a.arch, a.extractor);
  add_meta_row(grid, "rules", lines_text(a.rules));
  uint64_t total = a.feature_counts.file;
  // The same sum as in the static grid, taken over processes instead of functions.
  for (const ProcessFeatureCount& p : a.feature_counts.processes) total += p.count;
  add_meta_row(grid, "process count", Text(std::to_string(a.feature_counts.processes.size())));
  add_meta_row(grid, "total feature count", Text(std::to_string(total)));
  keep_labels(grid);
  console.write_table(grid);
}

void render_rules(Console& console, const ResultDocument& doc) {
  // Library, subscope and MAEC rules are left out; if nothing remains, a single line is written
  // instead of any rule blocks.
  const std::vector<SortedRule> rules = capability_rules(doc);
  if (rules.empty()) {
    console.writeln(bold("no capabilities found"));
    return;
  }
  const DynamicLayout empty_layout;
  const DynamicAnalysis* dynamic = doc.meta.dynamic_analysis();
  // Static documents have no dynamic analysis, so an empty layout is searched and every lookup in
  // it finds nothing.
  const DynamicLayout& layout = dynamic ? dynamic->layout : empty_layout;

  for (const SortedRule& r : rules) {
    const RuleMatches& rule = *r.rule;
    Text heading = bold(r.name);
    // Any count other than one is shown, zero included: 3 matches give " (3 matches)".
    if (rule.matches.size() != 1) heading.append(fmt::format(" ({} matches)", rule.matches.size()));
    console.writeln(heading);

    Table grid = Table::grid(2);
    if (rule.meta.namespace_) add_meta_row(grid, "namespace", Text(*rule.meta.namespace_));
    if (!rule.meta.description.empty()) add_meta_row(grid, "description", Text(rule.meta.description));
    const std::optional<rules::Scope> scope = flavor_scope(doc, rule.meta);
    if (scope) add_meta_row(grid, "scope", Text(rules::scope_name(*scope)));
    // A rule without a scope for this flavor yields an empty optional, which compares unequal to
    // FILE, so its matches are listed too; only file-scope rules list none.
    if (scope != rules::Scope::FILE) {
      Text lines;
      auto add_line = [&lines](const Text& line) {
        if (!lines.empty()) lines.append("\n");
        lines.append_text(line);
      };
      // Static documents always print plain addresses; dynamic ones choose the renderer by scope.
      if (doc.meta.is_static()) {
        for (const auto& [address, match] : rule.matches) add_line(Text(format_address(address)));
      } else if (scope == rules::Scope::PROCESS) {
        for (const auto& [address, match] : rule.matches) add_line(render_process(layout, address));
      } else if (scope == rules::Scope::THREAD) {
        for (const auto& [address, match] : rule.matches) add_line(render_thread(layout, address));
      } else if (scope == rules::Scope::CALL) {
        // Each thread that holds a matching call, once.
        std::vector<std::array<uint64_t, 3>> seen;
        // Call matches collapse to their thread: two matches in calls of the same (ppid, pid, tid)
        // produce one thread line. Addresses of other kinds are printed as plain addresses.
        for (const auto& [address, match] : rule.matches) {
          if (address.kind() != AddressKind::CALL) {
            add_line(Text(format_address(address)));
            continue;
          }
          const std::array<uint64_t, 3> thread = {address.value_at(0), address.value_at(1), address.value_at(2)};
          if (std::find(seen.begin(), seen.end(), thread) != seen.end()) continue;
          seen.push_back(thread);
          add_line(render_thread(layout, address));
        }
      } else {
        for (const auto& [address, match] : rule.matches) add_line(Text(format_address(address)));
      }
      add_meta_row(grid, "matches", std::move(lines));
    }
    // Labels are widened only when the grid has rows; an empty grid is still written, followed by
    // a blank line.
    if (!grid.rows.empty()) keep_labels(grid);
  console.write_table(grid);
    console.writeln();
  }
}

}  // namespace velk::render::verbose
