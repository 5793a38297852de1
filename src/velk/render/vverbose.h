// The very verbose report (-vv): for every matched rule its metadata and, for every match,
// the tree of statements and features that made it match, with the locations of the
// features. Reuses the metadata block, address forms and call layout of the verbose report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velk/engine.h"
#include "velk/render/result_document.h"
#include "velk/render/utils.h"

namespace velk::render::vverbose {

enum class Mode { SUCCESS, FAILURE };
inline constexpr std::string_view MODE_SUCCESS = "success";
inline constexpr std::string_view MODE_FAILURE = "failure";

std::string render(const Metadata& meta, const RuleIndex& rules, const MatchResults& matches);
// The report for standard output; render_to writes into a console.
std::string render_vverbose(const ResultDocument& doc);
void render_to(const ResultDocument& doc, Console& console);

// Throws RuntimeError "unexpected file scope match count: N" for a file-scope rule that
// does not have exactly one match.
void render_rules(Console& console, const ResultDocument& doc);

// What the node lines need besides the node: the document (flavor, dynamic layout) and the
// rule whose tree is shown.
struct Context {
  const ResultDocument& doc;
  const RuleMatches& rule;
  const DynamicLayout& layout;
};

// The nodes of a tree that are shown: in success mode those that succeeded, in failure mode
// those that did not; "optional" only when one of its children decided it; the children of
// "not" in the other mode.
void render_match(Console& console, const Context& ctx, const Match& match, size_t indent = 0,
                  Mode mode = Mode::SUCCESS);
void render_node(Console& console, const Context& ctx, const Match& match, size_t indent);
void render_statement(Console& console, const Context& ctx, const Match& match, const StatementRecord& statement,
                      size_t indent);
// Throws RuntimeError "cannot render basic block feature directly" for a basic-block feature.
void render_feature(Console& console, const Context& ctx, const Match& match, const Feature& feature, size_t indent);
// " @ " and the locations in order ("0x10, 0x20, 0x30, 0x40, and 2 more..." beyond four;
// calls with their layout); nothing without locations.
void render_locations(Console& console, const DynamicLayout& layout, const std::vector<FrozenAddress>& locations,
                      size_t indent);

// Every line after the first indented by 2 * indent blanks, except lines that are empty or
// only blanks.
Text hanging_indent(const Text& text, size_t indent);
std::string render_string_value(std::string_view s);

}  // namespace velk::render::vverbose
