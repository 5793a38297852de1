/*
 * render builds the whole ResultDocument and serializes it at once; write streams the same JSON
 * through write_json_document.
 */
#include "velk/render/json.h"

namespace velk::render::json {

std::string render(const Metadata& meta, const RuleIndex& rules, const MatchResults& matches) {
  return ResultDocument::from_velk(meta, rules, matches).to_json();
}

void write(const Metadata& meta, const RuleIndex& rules, const MatchResults& matches, const TextSink& out) {
  write_json_document(meta, rules, matches, out);
}

}  // namespace velk::render::json
