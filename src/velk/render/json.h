// The JSON report (-j): the result document as compact JSON.
#pragma once

#include <string>

#include "velk/engine.h"
#include "velk/render/result_document.h"

namespace velk::render::json {

// The document built from the metadata, the rules and the match results, as compact JSON
// without a line end (the driver adds one). Starts with {"meta":.
std::string render(const Metadata& meta, const RuleIndex& rules, const MatchResults& matches);

}  // namespace velk::render::json
