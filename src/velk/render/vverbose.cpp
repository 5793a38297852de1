/*
 * Builds the very verbose report: the metadata block of the verbose report, then for each
 * non-subscope rule a heading, a grid of its metadata, and for each match the tree of statements
 * and features behind it. render_to calls render_rules, which writes a heading line per match
 * location and hands the match to render_match. render_match picks which nodes to show by mode and
 * recurses into children one indent deeper; render_node sends each node to render_statement or
 * render_feature. Both of those can end with render_locations. The Context passed down the tree
 * carries the document, the rule and the dynamic layout that call locations are drawn from.
 */
#include "velk/render/vverbose.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "velk/exceptions.h"
#include "velk/features/common.h"
#include "velk/render/verbose.h"

namespace velk::render::vverbose {

using terminal::Table;
using verbose::format_address;

namespace {

// Two blanks per level: indent 3 gives six blanks.
std::string blanks(size_t indent) { return std::string(2 * indent, ' '); }

// True only for a statement node holding a compound statement of type "optional"; feature nodes
// and other statement kinds give false.
bool is_optional(const Match& match) {
  const auto* s = std::get_if<StatementNode>(&match.node);
  if (!s) return false;
  const auto* c = std::get_if<CompoundStatement>(&s->statement);
  return c && c->type == "optional";
}

bool is_not(const Match& match) {
  const auto* s = std::get_if<StatementNode>(&match.node);
  if (!s) return false;
  const auto* c = std::get_if<CompoundStatement>(&s->statement);
  return c && c->type == "not";
}

// False for a match without children.
bool any_child_succeeded(const Match& match) {
  return std::any_of(match.children.begin(), match.children.end(), [](const Match& c) { return c.success; });
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Doubles go through format_double, negatives through the signed value and all else through the
// unsigned one, so a negative -1 prints as "-1" rather than as its unsigned bits.
std::string number_decimal(NumberValue v) {
  if (v.is_double()) return format_double(v.as_double());
  if (v.is_negative()) return std::to_string(v.i64());
  return std::to_string(v.u64());
}

// The value of a range's child, or nothing when it is zero or empty.
std::optional<Text> range_value(const Feature& f) {
  // A missing value leaves the parentheses out of the range line: a basic-block child, a number of
  // zero, or empty bytes or text.
  switch (f.kind()) {
    case FeatureKind::BasicBlock:
      return std::nullopt;
    case FeatureKind::Number:
    case FeatureKind::Offset:
    case FeatureKind::OperandNumber:
    case FeatureKind::OperandOffset:
      if (f.number() == NumberValue(0)) return std::nullopt;
      return bold2(number_decimal(f.number()));
    case FeatureKind::Bytes:
      if (f.bytes().empty()) return std::nullopt;
      return bold2(bytes_to_str(f.bytes()));
    case FeatureKind::String:
      if (f.text().empty()) return std::nullopt;
      return bold2(render_string_value(f.text()));
    default:
      if (f.text().empty()) return std::nullopt;
      return bold2(f.text());
  }
}

// Only a dynamic document whose rule has the dynamic CALL scope; render_feature then writes no
// locations for the rule's features.
bool is_call_rule(const Context& ctx) {
  return ctx.doc.meta.is_dynamic() && ctx.rule.meta.scopes.dynamic == rules::Scope::CALL;
}

}  // namespace

std::string render_string_value(std::string_view s) { return "\"" + escape_string(s) + "\""; }

// A line after the first gets the pad only if it holds a non-blank character, so blank lines stay
// empty: "a\nb" at indent 1 becomes "a\n  b".
Text hanging_indent(const Text& text, size_t indent) {
  const std::vector<Text> lines = text.lines();
  Text out;
  const std::string pad = blanks(indent);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) {
      out.append("\n");
      const std::string& plain = lines[i].plain();
      if (plain.find_first_not_of(' ') != std::string::npos) out.append(pad);
    }
    out.append_text(lines[i]);
  }
  return out;
}

void render_locations(Console& console, const DynamicLayout& layout, const std::vector<FrozenAddress>& locations,
                      size_t indent) {
  // No locations writes nothing, not even " @ ".
  if (locations.empty()) return;
  // Sorted copy, so the output does not depend on the order the locations were collected in.
  std::vector<FrozenAddress> sorted = locations;
  std::sort(sorted.begin(), sorted.end());
  console.write(" @ ");
  // A call location shows only the smallest call with its layout and counts the rest: three calls
  // give the call, then "and 2 more..." on a line of its own, indented like the call's lines.
  if (sorted.front().kind() == AddressKind::CALL) {
    Text text = verbose::render_call(layout, sorted.front());
    if (sorted.size() > 1) text.append(fmt::format("\nand {} more...", sorted.size() - 1));
    console.write(hanging_indent(text, indent + 1));
    return;
  }
  // Six addresses give the first four and ", and 2 more...".
  if (sorted.size() > 4) {
    std::vector<std::string> first;
    for (size_t i = 0; i < 4; ++i) first.push_back(format_address(sorted[i]));
    console.write(Text(join(first, ", ") + fmt::format(", and {} more...", sorted.size() - 4)));
    return;
  }
  std::vector<std::string> all;
  for (const FrozenAddress& a : sorted) all.push_back(format_address(a));
  console.write(Text(join(all, ", ")));
}

void render_statement(Console& console, const Context& ctx, const Match& match, const StatementRecord& statement,
                      size_t indent) {
  // Only range statements write locations; every statement line ends at the writeln below.
  console.write(blanks(indent));
  auto describe = [&console](const std::optional<std::string>& description) {
    if (description) console.write(Text(" = " + *description));
  };
  if (const auto* s = std::get_if<SubscopeStatement>(&statement)) {
    console.write(fmt::format("{}:", rules::scope_name(s->scope)));
    describe(s->description);
  } else if (const auto* c = std::get_if<CompoundStatement>(&statement)) {
    console.write(Text(c->type + ":"));
    describe(c->description);
  } else if (const auto* some = std::get_if<SomeStatement>(&statement)) {
    console.write(fmt::format("{} or more:", some->count));
    describe(some->description);
  } else if (const auto* r = std::get_if<RangeStatement>(&statement)) {
    // Example: a number child 5 with min 2 and max 2 gives "count(number(5)): 2". min 0 and max 5
    // gives "5 or fewer". min 3 with no maximum gives "3 or more". min 1 and max 4 gives "between
    // 1 and 4". min == max is tested first, so min 0 and max 0 gives "0".
    Text line("count(");
    line.append(feature_json_type(r->child.kind()));
    if (std::optional<Text> value = range_value(r->child)) {
      line.append("(").append_text(*value);
      if (auto d = r->child.description()) line.append(" = ").append(*d);
      line.append(")");
    }
    line.append("): ");
    if (r->min == r->max)
      line.append(std::to_string(r->min));
    else if (r->min == 0)
      line.append(fmt::format("{} or fewer", r->max));
    else if (r->max == Range::NO_MAX)
      line.append(fmt::format("{} or more", r->min));
    else
      line.append(fmt::format("between {} and {}", r->min, r->max));
    console.write(line);
    describe(r->description);
    render_locations(console, ctx.layout, match.locations, indent);
  }
  console.writeln();
}

void render_feature(Console& console, const Context& ctx, const Match& match, const Feature& feature, size_t indent) {
  // A basic-block feature has no line of its own here and throws.
  if (feature.kind() == FeatureKind::BasicBlock) throw RuntimeError("cannot render basic block feature directly");
  console.write(blanks(indent));
  std::string key(feature_json_type(feature.kind()));

  // The pattern goes on its own line, then one line per capture, sorted by the captured text. Each
  // capture gets its locations unless the rule is a call rule.
  if (feature.kind() == FeatureKind::Regex || feature.kind() == FeatureKind::Substring) {
    console.writeln(Text(key + ": ").append(feature.text()));
    // Pointers to the captures, so sorting copies none of the location lists.
    std::vector<const std::pair<std::string, std::vector<FrozenAddress>>*> captures;
    for (const auto& capture : match.captures) captures.push_back(&capture);
    std::sort(captures.begin(), captures.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* capture : captures) {
      console.write(blanks(indent + 1)).write("- ").write(bold2(render_string_value(capture->first)));
      if (!is_call_rule(ctx)) render_locations(console, ctx.layout, capture->second, indent);
      console.writeln();
    }
    return;
  }

  std::string value;
  switch (feature.kind()) {
    case FeatureKind::String:
      value = render_string_value(feature.text());
      break;
    case FeatureKind::Number:
    case FeatureKind::Offset:
    case FeatureKind::OperandNumber:
    case FeatureKind::OperandOffset:
      value = feature.number().str();
      break;
    case FeatureKind::Bytes:
      value = bytes_to_str(feature.bytes());
      break;
    default:
      value = std::string(feature.text());
  }
  // Access-qualified properties become "property/<access>", and operand features carry their
  // operand index in the key, e.g. "operand[1].number".
  if (feature.kind() == FeatureKind::Property) {
    if (auto access = feature.access()) key = fmt::format("property/{}", feature_access_name(*access));
  } else if (feature.kind() == FeatureKind::OperandNumber) {
    key = fmt::format("operand[{}].number", feature.index());
  } else if (feature.kind() == FeatureKind::OperandOffset) {
    key = fmt::format("operand[{}].offset", feature.index());
  }
  Text line(key + ": ");
  line.append_text(bold2(value));
  if (auto d = feature.description()) line.append(" = ").append(*d);
  console.write(line);
  // Global features and features of call rules get no locations.
  if (!is_global_feature(feature) && !is_call_rule(ctx)) render_locations(console, ctx.layout, match.locations, indent);
  console.writeln();
}

void render_node(Console& console, const Context& ctx, const Match& match, size_t indent) {
  if (const auto* s = std::get_if<StatementNode>(&match.node))
    render_statement(console, ctx, match, s->statement, indent);
  else
    render_feature(console, ctx, match, std::get<FeatureNode>(match.node).feature, indent);
}

void render_match(Console& console, const Context& ctx, const Match& match, size_t indent, Mode mode) {
  // Under a "not" the children are shown in the other mode. In success mode, a "not" that
  // succeeded is shown, followed by the children that failed.
  Mode child_mode = mode;
  if (mode == Mode::SUCCESS) {
    if (!match.success) return;
    // An optional that succeeded only because it may match nothing is left out, along with its
    // subtree.
    if (is_optional(match) && !any_child_succeeded(match)) return;
    if (is_not(match)) child_mode = Mode::FAILURE;
  } else {
    if (match.success) return;
    // In failure mode, an optional that a child matched is left out.
    if (is_optional(match) && any_child_succeeded(match)) return;
    if (is_not(match)) child_mode = Mode::SUCCESS;
  }
  render_node(console, ctx, match, indent);
  for (const Match& child : match.children) render_match(console, ctx, child, indent + 1, child_mode);
}

void render_rules(Console& console, const ResultDocument& doc) {
  // Basic block -> function, for the headings of basic-block matches.
  std::unordered_map<FrozenAddress, FrozenAddress> functions;
  if (const StaticAnalysis* a = doc.meta.static_analysis())
    for (const FunctionLayout& f : a->layout.functions)
      for (const BasicBlockLayout& bb : f.matched_basic_blocks) functions.emplace(bb.address, f.address);
  // Static documents get an empty layout, so that the Context's layout reference is always bound.
  const DynamicLayout empty_layout;
  const DynamicAnalysis* dynamic = doc.meta.dynamic_analysis();
  const DynamicLayout& layout = dynamic ? dynamic->layout : empty_layout;

  bool shown = false;
  for (const SortedRule& r : sort_rules(doc.rules)) {
    const RuleMatches& rule = *r.rule;
    const RuleMetadata& meta = rule.meta;
    // Subscope rules are skipped. If every rule is one, shown stays false and the report says "no
    // capabilities found".
    if (meta.is_subscope_rule) continue;
    shown = true;

    Text heading = bold(r.name);
    const size_t count = rule.matches.size();
    // A library rule with several matches is marked as showing only its first match, which the
    // break at the end of the match loop enforces.
    if (count == 1) {
      if (meta.lib) heading.append(" (library rule)");
    } else if (meta.lib) {
      heading.append(fmt::format(" ({} matches, only showing first match of library rule)", count));
    } else {
      heading.append(fmt::format(" ({} matches)", count));
    }
    console.writeln(heading);

    Table grid = Table::grid(2);
    auto row = [&grid](std::string_view label, std::string value) {
      grid.add_row({Text(label, terminal::STYLE_DIM), Text(value)});
    };
    // The namespace row appears only for non-library rules, and is empty when no namespace is set.
    if (!meta.lib) row("namespace", meta.namespace_.value_or(""));
    // The value without "_ov" takes priority; the "_ov" value is used only when the other is
    // absent.
    if (const auto& v = meta.maec.analysis_conclusion ? meta.maec.analysis_conclusion : meta.maec.analysis_conclusion_ov)
      row("maec/analysis-conclusion", *v);
    if (meta.maec.malware_family) row("maec/malware-family", *meta.maec.malware_family);
    if (const auto& v = meta.maec.malware_category ? meta.maec.malware_category : meta.maec.malware_category_ov)
      row("maec/malware-category", *v);
    // The author row is always written, even with no authors.
    row("author", join(meta.authors, ", "));
    const std::optional<rules::Scope> scope = flavor_scope(doc, meta);
    if (scope) row("scope", std::string(rules::scope_name(*scope)));
    if (!meta.attack.empty()) {
      std::vector<std::string> items;
      for (const AttackSpec& spec : meta.attack) items.push_back(format_parts_id(spec));
      row("att&ck", join(items, ", "));
    }
    if (!meta.mbc.empty()) {
      std::vector<std::string> items;
      for (const MBCSpec& spec : meta.mbc) items.push_back(format_parts_id(spec));
      row("mbc", join(items, ", "));
    }
    if (!meta.references.empty()) row("references", join(meta.references, ", "));
    if (!meta.description.empty()) row("description", meta.description);
    keep_labels(grid);
  console.write_table(grid);

    const Context ctx{doc, rule, layout};
    // A file-scope rule must have exactly one match. Its tree is written at indent 0 without a
    // location heading.
    if (scope == rules::Scope::FILE) {
      if (count != 1) throw RuntimeError(fmt::format("unexpected file scope match count: {}", count));
      render_match(console, ctx, rule.matches.front().second, 0);
    } else {
      std::vector<const std::pair<FrozenAddress, Match>*> matches;
      for (const auto& m : rule.matches) matches.push_back(&m);
      // Matches are ordered by address, with equal addresses kept in their stored order.
      std::stable_sort(matches.begin(), matches.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* m : matches) {
        const FrozenAddress& location = m->first;
        // Without a scope for the document's flavor, the heading line starts with " @ ".
        if (scope) console.write(Text(rules::scope_name(*scope)));
        console.write(" @ ");
        // Static documents print the plain address. A basic block also names its function when the
        // map built above holds that block.
        if (doc.meta.is_static()) {
          Text text(format_address(location));
          if (scope == rules::Scope::BASIC_BLOCK)
            if (auto f = functions.find(location); f != functions.end())
              text.append(" in function ").append(format_address(f->second));
          console.write(text);
        } else if (scope == rules::Scope::PROCESS) {
          console.write(verbose::render_process(layout, location));
        } else if (scope == rules::Scope::THREAD) {
          console.write(verbose::render_thread(layout, location));
        } else if (scope == rules::Scope::CALL && location.kind() == AddressKind::CALL) {
          console.write(hanging_indent(verbose::render_call(layout, location), 1));
        } else {
          console.write(Text(format_address(location)));
        }
        console.writeln();
        render_match(console, ctx, m->second, 1);
        // Library rules stop after their first match, in address order.
        if (meta.lib) break;
      }
    }
    console.writeln();
  }
  if (!shown) console.writeln(bold("no capabilities found"));
}

// Builds the result document first, then produces the same output as render_vverbose.
std::string render(const Metadata& meta, const RuleIndex& rules, const MatchResults& matches) {
  return render_vverbose(ResultDocument::from_velk(meta, rules, matches));
}

std::string render_vverbose(const ResultDocument& doc) {
  // The console's text is taken and returned rather than printed.
  Console console = Console::for_stdout();
  render_to(doc, console);
  return console.take();
}

void render_to(const ResultDocument& doc, Console& console) {
  // The verbose report's metadata block, then a blank line, the rules and a closing blank line.
  verbose::render_meta(console, doc);
  console.writeln();
  render_rules(console, doc);
  console.writeln();
}

}  // namespace velk::render::vverbose
