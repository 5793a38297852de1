// The loader's work after a search: the metadata of the run (sample hashes, format,
// architecture, OS, extractor, rule paths, feature counts, library functions) and the
// layout that places matched basic blocks in their functions and matched calls in their
// threads and processes, for the result document (render/result_document.h).
//
// It also probes samples before an extractor is chosen: format, architecture and OS from
// the file's bytes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velk/capabilities/common.h"
#include "velk/engine.h"
#include "velk/features/extractors/base_extractor.h"
#include "velk/features/extractors/sample.h"
#include "velk/render/result_document.h"

namespace velk::loader {

namespace fs = std::filesystem;
using features::extractors::DynamicFeatureExtractor;
using features::extractors::FeatureExtractor;
using features::extractors::StaticFeatureExtractor;

// Probing a sample. The path forms read the file (IOError when it cannot); the Sample forms
// use the sample's bytes and keep what they detect in it. The PE and ELF header parsers may
// raise their format errors for a malformed header.
using features::extractors::Sample;
bool is_supported_format(const Sample& sample);
bool is_supported_arch(const Sample& sample);
std::string get_arch(const Sample& sample);
bool is_supported_os(const Sample& sample);
std::string get_os(const Sample& sample);
bool has_cut_program_header_table(const Sample& sample);
// True when the first 256 bytes give exactly one format.
bool is_supported_format(const fs::path& path);
// True when the whole file gives exactly one architecture.
bool is_supported_arch(const fs::path& path);
// The first architecture the file gives, else "unknown".
std::string get_arch(const fs::path& path);
// True when the whole file gives exactly one OS.
bool is_supported_os(const fs::path& path);
// The first OS the file gives, else "unknown".
std::string get_os(const fs::path& path);
// True for an ELF file whose program-header table runs past the end of the file: such a
// file is malformed, whatever OS its other parts suggest.
bool has_cut_program_header_table(const fs::path& path);

using Analysis = std::variant<render::StaticAnalysis, render::DynamicAnalysis>;
using Layout = std::variant<render::StaticLayout, render::DynamicLayout>;

// The metadata of a run over `extractor`: hashes from the extractor; format, architecture
// and OS from its first global Format, Arch and OS features, else "unknown" (format, when
// the input format is "auto", and OS, when `os` is "auto") or the given value. The sample
// path and rule paths are made absolute with "/" separators; argv is left out when empty;
// the layout is empty (see compute_layout). `counts` are those of the search: static
// extractors need StaticCounts, dynamic ones DynamicCounts (RuntimeError otherwise); any
// other extractor is a ValueError "invalid extractor type".
render::Metadata collect_metadata(const std::vector<std::string>& argv, const fs::path& input_path,
                                  std::string_view input_format, std::string_view os,
                                  const std::vector<fs::path>& rule_paths, FeatureExtractor& extractor,
                                  const capabilities::Counts& counts);

// The analysis record with the given values, the extractor's name and (static) base
// address, the counts, and an empty layout.
Analysis get_sample_analysis(std::string_view format, std::string_view arch, std::string_view os,
                             FeatureExtractor& extractor, const std::vector<std::string>& rules,
                             const capabilities::Counts& counts);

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
