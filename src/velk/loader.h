// The loader's work after a search: the metadata of the run (sample hashes, format,
// architecture, OS, extractor, rule paths, feature counts, library functions) and the
// layout that places matched basic blocks in their functions and matched calls in their
// threads and processes, for the result document (render/result_document.h).
//
// This file holds only these operations for now; choosing and building extractors joins
// them here later.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velk/engine.h"
#include "velk/features/extractors/base_extractor.h"
#include "velk/render/result_document.h"

namespace velk::loader {

namespace fs = std::filesystem;
using features::extractors::DynamicFeatureExtractor;
using features::extractors::FeatureExtractor;
using features::extractors::StaticFeatureExtractor;

using Analysis = std::variant<render::StaticAnalysis, render::DynamicAnalysis>;
using Layout = std::variant<render::StaticLayout, render::DynamicLayout>;

// The metadata of a run over `extractor`: hashes from the extractor; format, architecture
// and OS from its first global Format, Arch and OS features, else "unknown" (format, when
// the input format is "auto", and OS, when `os` is "auto") or the given value. The sample
// path and rule paths are made absolute with "/" separators; argv is left out when empty;
// the layout is empty (see compute_layout). Static extractors need StaticCounts, dynamic
// ones DynamicCounts (RuntimeError otherwise); any other extractor is a ValueError
// "invalid extractor type".
render::Metadata collect_metadata(const std::vector<std::string>& argv, const fs::path& input_path,
                                  std::string_view input_format, std::string_view os,
                                  const std::vector<fs::path>& rule_paths, FeatureExtractor& extractor,
                                  const render::Counts& counts);

// The analysis record with the given values, the extractor's name and (static) base
// address, the counts, and an empty layout.
Analysis get_sample_analysis(std::string_view format, std::string_view arch, std::string_view os,
                             FeatureExtractor& extractor, const std::vector<std::string>& rules,
                             const render::Counts& counts);

// Every function (restrictions applied by the extractor) that holds a block where a rule of
// basic-block scope matched, in function order, with those blocks in block order.
render::StaticLayout compute_static_layout(const render::RuleIndex& rules, StaticFeatureExtractor& extractor,
                                           const MatchResults& matches);
// Every process, thread and call, in the extractor's order, down to the calls found among
// the locations of any node of any match tree; calls with their names, processes with theirs.
render::DynamicLayout compute_dynamic_layout(const render::RuleIndex& rules, DynamicFeatureExtractor& extractor,
                                             const MatchResults& matches);
// One of the two by the extractor's kind (RuntimeError for any other extractor).
Layout compute_layout(const render::RuleIndex& rules, FeatureExtractor& extractor, const MatchResults& matches);

// Puts the layout into the metadata's analysis (of the same kind; RuntimeError otherwise).
void set_layout(render::Metadata& meta, Layout layout);

}  // namespace velk::loader
