/*
 * Builds the run's metadata and layout records for the result document from an extractor plus a
 * search's counts and match results, and probes samples for format, architecture, OS and a cut ELF
 * program-header table. collect_metadata reads the extractor's global features and then calls
 * get_sample_analysis, which picks the static or dynamic record from as_static/as_dynamic and
 * requires the matching alternative of the counts variant. The layout is computed separately by
 * compute_layout and attached afterwards with set_layout, which needs an analysis of the same
 * kind. Each path-probing form opens a Sample and hands it to the matching Sample form.
 */
#include "velk/loader.h"

#include <fmt/format.h>

#include <optional>
#include <unordered_set>

#include "velk/features/extractors/common.h"
#include "velk/features/extractors/elf.h"
#include "velk/features/freeze/address.h"
#include "velk/util/mapped_file.h"
#include "velk/version.h"

namespace velk::loader {

namespace {

// fs::absolute resolves a relative path against the current directory without normalizing it, and
// generic_string writes "/" separators, so the document's paths look the same on every platform.
std::string absolute_generic(const fs::path& path) { return fs::absolute(path).generic_string(); }

// The search's counts as document records (the same members).
render::StaticFeatureCounts document_counts(const capabilities::StaticFeatureCounts& c) {
  // The file count is copied as is; the function list starts empty and is filled in the search's
  // order.
  render::StaticFeatureCounts out{c.file, {}};
  out.functions.reserve(c.functions.size());
  for (const auto& f : c.functions) out.functions.push_back(render::FunctionFeatureCount{f.address, f.count});
  return out;
}

render::DynamicFeatureCounts document_counts(const capabilities::DynamicFeatureCounts& c) {
  render::DynamicFeatureCounts out{c.file, {}};
  out.processes.reserve(c.processes.size());
  for (const auto& p : c.processes) out.processes.push_back(render::ProcessFeatureCount{p.address, p.count});
  return out;
}

}  // namespace

Analysis get_sample_analysis(std::string_view format, std::string_view arch, std::string_view os,
                             FeatureExtractor& extractor, const std::vector<std::string>& rules,
                             const capabilities::Counts& counts) {
  // The static case is tested first. An extractor that is neither static nor dynamic falls through
  // to the ValueError at the end.
  if (StaticFeatureExtractor* s = extractor.as_static()) {
    const auto* c = std::get_if<capabilities::StaticCounts>(&counts);
    if (!c) throw RuntimeError("the counts of a dynamic search do not fit a static extractor");
    render::StaticAnalysis a;
    a.format = format;
    a.arch = arch;
    a.os = os;
    a.extractor = s->name();
    a.rules = rules;
    // Only the static record carries a base address and library functions; the dynamic record
    // below has neither.
    a.base_address = freeze::from_velk(s->get_base_address());
    a.feature_counts = document_counts(c->feature_counts);
    a.library_functions.reserve(c->library_functions.size());
    for (const auto& f : c->library_functions) a.library_functions.push_back(render::LibraryFunction{f.address, f.name});
    return a;
  }
  if (DynamicFeatureExtractor* d = extractor.as_dynamic()) {
    const auto* c = std::get_if<capabilities::DynamicCounts>(&counts);
    if (!c) throw RuntimeError("the counts of a static search do not fit a dynamic extractor");
    render::DynamicAnalysis a;
    a.format = format;
    a.arch = arch;
    a.os = os;
    a.extractor = d->name();
    a.rules = rules;
    a.feature_counts = document_counts(c->feature_counts);
    return a;
  }
  throw ValueError("invalid extractor type");
}

render::Metadata collect_metadata(const std::vector<std::string>& argv, const fs::path& input_path,
                                  std::string_view input_format, std::string_view os,
                                  const std::vector<fs::path>& rule_paths, FeatureExtractor& extractor,
                                  const capabilities::Counts& counts) {
  const auto& hashes = extractor.get_sample_hashes();
  std::optional<std::string> format, arch, extracted_os;
  // The callback keeps the first feature of each kind and ignores later ones, so a sample giving
  // two architectures reports the one the extractor yields first.
  extractor.extract_global_features([&](const Feature& f, const Address&) {
    if (f.kind() == FeatureKind::Format && !format) format = std::string(f.text());
    if (f.kind() == FeatureKind::Arch && !arch) arch = std::string(f.text());
    if (f.kind() == FeatureKind::OS && !extracted_os) extracted_os = std::string(f.text());
  });
  // With input_format "auto" and no Format feature, the result is FORMAT_UNKNOWN; with an explicit
  // input format such as a shellcode one, that value is kept.
  if (!format) format = std::string(input_format == FORMAT_AUTO ? FORMAT_UNKNOWN : input_format);
  if (!arch) arch = std::string(FORMAT_UNKNOWN);
  if (!extracted_os) extracted_os = std::string(os == OS_AUTO ? FORMAT_UNKNOWN : os);

  std::vector<std::string> rules;
  rules.reserve(rule_paths.size());
  for (const auto& p : rule_paths) rules.push_back(absolute_generic(p));

  render::Metadata meta;
  meta.timestamp = render::Timestamp::now();
  meta.version = std::string(VERSION);
  // An empty argv leaves the field at its default, so it stays out of the document.
  if (!argv.empty()) meta.argv = argv;
  // Standard input has no path to make absolute: it stays "-".
  const std::string sample_path =
      input_path == Sample::STDIN_PATH ? std::string(Sample::STDIN_PATH) : absolute_generic(input_path);
  meta.sample = render::Sample{hashes.md5, hashes.sha1, hashes.sha256, sample_path};
  // The analysis is built with an empty layout; compute_layout and set_layout fill it later.
  meta.analysis = get_sample_analysis(*format, *arch, *extracted_os, extractor, rules, counts);
  // The flavor follows the variant alternative that get_sample_analysis chose, so the two cannot
  // disagree.
  meta.flavor = std::holds_alternative<render::StaticAnalysis>(meta.analysis) ? render::Flavor::STATIC
                                                                               : render::Flavor::DYNAMIC;
  return meta;
}

render::StaticLayout compute_static_layout(const render::RuleIndex& rules, StaticFeatureExtractor& extractor,
                                           const MatchResults& matches) {
  // First pass: collect the top-level match addresses of rules with basic-block scope. A match
  // entry whose rule is missing from the index is an error rather than being skipped.
  std::unordered_set<Address> matched_blocks;
  for (const auto& entry : matches) {
    const rules::Rule* rule = rules.find(entry.name);
    if (!rule) throw RuntimeError(fmt::format("rule \"{}\" of the match results is not in the rule set", entry.name));
    if (!rule->scopes.contains(rules::Scope::BASIC_BLOCK)) continue;
    for (const auto& [address, result] : entry.matches) matched_blocks.insert(address);
  }

  render::StaticLayout layout;
  // Without any matched block, the walk over every function and block is skipped and the layout
  // stays empty.
  if (matched_blocks.empty()) return layout;
  std::unordered_set<Address> seen_functions;
  for (const auto& f : extractor.get_functions()) {
    // A function address the extractor yields twice is laid out only once.
    if (!seen_functions.insert(f.address).second) continue;
    render::FunctionLayout function{freeze::from_velk(f.address), {}};
    for (const auto& bb : extractor.get_basic_blocks(f))
      if (matched_blocks.contains(bb.address))
        function.matched_basic_blocks.push_back(render::BasicBlockLayout{freeze::from_velk(bb.address)});
    // Functions with no matched block are left out, so only functions that hold a match appear.
    if (!function.matched_basic_blocks.empty()) layout.functions.push_back(std::move(function));
  }
  return layout;
}

namespace {

// Recurses through the whole match tree, so the depth follows the tree's depth. Only CALL-kind
// addresses are gathered, from every node and not only the root.
void collect_call_locations(const Result& result, std::unordered_set<Address>& calls) {
  for (const Address& a : result.locations)
    if (a.kind() == AddressKind::CALL) calls.insert(a);
  for (const Result& child : result.children) collect_call_locations(child, calls);
}

}  // namespace

render::DynamicLayout compute_dynamic_layout(const render::RuleIndex&, DynamicFeatureExtractor& extractor,
                                             const MatchResults& matches) {
  // Rule scope plays no part here: every rule's matches are searched, since a call can be a
  // location in any node.
  std::unordered_set<Address> matched_calls;
  for (const auto& entry : matches)
    for (const auto& [address, result] : entry.matches) collect_call_locations(result, matched_calls);

  render::DynamicLayout layout;
  if (matched_calls.empty()) return layout;
  // Threads without a matched call, and processes without such threads, are omitted. Call and
  // process names are fetched only for the entries that are kept.
  for (const auto& p : extractor.get_processes()) {
    std::vector<render::ThreadLayout> threads;
    for (const auto& t : extractor.get_threads(p)) {
      std::vector<render::CallLayout> calls;
      for (const auto& c : extractor.get_calls(p, t))
        if (matched_calls.contains(c.address))
          calls.push_back(render::CallLayout{freeze::from_velk(c.address), extractor.get_call_name(p, t, c)});
      if (!calls.empty()) threads.push_back(render::ThreadLayout{freeze::from_velk(t.address), std::move(calls)});
    }
    if (!threads.empty())
      layout.processes.push_back(
          render::ProcessLayout{freeze::from_velk(p.address), extractor.get_process_name(p), std::move(threads)});
  }
  return layout;
}

Layout compute_layout(const render::RuleIndex& rules, FeatureExtractor& extractor, const MatchResults& matches) {
  // The dispatch order matches get_sample_analysis, so the layout and the analysis agree in kind
  // for the same extractor.
  if (StaticFeatureExtractor* s = extractor.as_static()) return compute_static_layout(rules, *s, matches);
  if (DynamicFeatureExtractor* d = extractor.as_dynamic()) return compute_dynamic_layout(rules, *d, matches);
  throw RuntimeError("cannot compute the layout of an extractor that is neither static nor dynamic");
}

void set_layout(render::Metadata& meta, Layout layout) {
  // The layout is moved into the analysis record, so the argument is left empty afterwards.
  if (auto* s = std::get_if<render::StaticLayout>(&layout)) {
    render::StaticAnalysis* a = meta.static_analysis();
    if (!a) throw RuntimeError("a static layout does not fit a dynamic analysis");
    a->layout = std::move(*s);
    return;
  }
  render::DynamicAnalysis* a = meta.dynamic_analysis();
  if (!a) throw RuntimeError("a dynamic layout does not fit a static analysis");
  // Layout has only two alternatives, so reaching this line means it holds a DynamicLayout and
  // std::get cannot throw.
  a->layout = std::move(std::get<render::DynamicLayout>(layout));
}

namespace {

// The value of the first feature of a list of Format, Arch or OS pairs.
std::string first_value(const std::vector<features::extractors::FeaturePair>& pairs) {
  // An empty list gives "unknown"; with several entries only the first one counts.
  return pairs.empty() ? std::string("unknown") : std::string(pairs.front().feature.text());
}

}  // namespace

// Zero or several detected formats both count as unsupported; the same rule applies to
// architectures and OSes below.
bool is_supported_format(const Sample& sample) { return sample.formats().size() == 1; }
bool is_supported_arch(const Sample& sample) { return sample.archs().size() == 1; }
std::string get_arch(const Sample& sample) { return first_value(sample.archs()); }
bool is_supported_os(const Sample& sample) { return sample.oses().size() == 1; }
std::string get_os(const Sample& sample) { return first_value(sample.oses()); }

bool has_cut_program_header_table(const Sample& sample) {
  const auto bytes = sample.bytes();
  // The ELF magic is checked first so that only ELF data reaches the ELF parser. Input shorter
  // than 4 bytes, or non-ELF input, gives false.
  if (bytes.size() < 4 || bytes[0] != 0x7f || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') return false;
  return features::extractors::elf::ELF(bytes).program_header_table_cut();
}

// Each path form opens the sample anew, so probing format, architecture and OS through paths reads
// the file once per call.
bool is_supported_format(const fs::path& path) { return is_supported_format(*Sample::open(path)); }
bool is_supported_arch(const fs::path& path) { return is_supported_arch(*Sample::open(path)); }
std::string get_arch(const fs::path& path) { return get_arch(*Sample::open(path)); }
bool is_supported_os(const fs::path& path) { return is_supported_os(*Sample::open(path)); }
std::string get_os(const fs::path& path) { return get_os(*Sample::open(path)); }
bool has_cut_program_header_table(const fs::path& path) { return has_cut_program_header_table(*Sample::open(path)); }

}  // namespace velk::loader
