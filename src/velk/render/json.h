// The JSON report (-j): the result document as compact JSON.
#pragma once

#include <string>
#include <string_view>

#include "velk/engine.h"
#include "velk/render/result_document.h"

namespace velk::render::json {

// The document built from the metadata, the rules and the match results, as compact JSON
// without a line end (the driver adds one). Starts with {"meta":.
std::string render(const Metadata& meta, const RuleIndex& rules, const MatchResults& matches);
// The same text handed to `out` in pieces as it is written, so that a document of hundreds
// of megabytes is never held whole.
void write(const Metadata& meta, const RuleIndex& rules, const MatchResults& matches, const TextSink& out);

}  // namespace velk::render::json
