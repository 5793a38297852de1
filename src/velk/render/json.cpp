#include "velk/render/json.h"

namespace velk::render::json {

std::string render(const Metadata& meta, const RuleIndex& rules, const MatchResults& matches) {
  return ResultDocument::from_velk(meta, rules, matches).to_json();
}

}  // namespace velk::render::json
