#include "velk/capabilities/static.h"

#include <fmt/format.h>

#include <chrono>

#include "velk/log.h"
#include "velk/progress.h"

namespace velk::capabilities {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get_logger("velk.capabilities.static");
  return l;
}

size_t count_non_subscope_matches(const RuleSet& rules, const MatchResults& results) {
  size_t n = 0;
  for (const auto& entry : results)
    if (!rules[entry.name].is_subscope_rule()) n += entry.matches.size();
  return n;
}

}  // namespace

uint64_t library_function_percentage(uint64_t n_libs, uint64_t n) {
  if (n == 0) return 0;
  // Exact rational rounding: 12.5 must become 12 and 37.5 38, which a float may miss.
  const uint64_t scaled = 100 * n_libs;
  uint64_t q = scaled / n;
  const uint64_t r = scaled % n;
  if (2 * r > n || (2 * r == n && q % 2 == 1)) ++q;
  return q;
}

std::string library_functions_postfix(uint64_t n_libs, uint64_t n) {
  return fmt::format("skipped {} library functions, {}%", n_libs, library_function_percentage(n_libs, n));
}

InstructionCapabilities find_instruction_capabilities(const RuleSet& rules, StaticFeatureExtractor& extractor,
                                                      const FunctionHandle& f, const BBHandle& bb,
                                                      const InsnHandle& insn) {
  InstructionCapabilities out;
  add_features(out.features, [&](auto sink) { extractor.extract_insn_features(f, bb, insn, sink); });
  add_features(out.features, [&](auto sink) { extractor.extract_global_features(sink); });
  out.matches = match_and_index(rules, rules::Scope::INSTRUCTION, out.features, insn.address);
  return out;
}

BasicBlockCapabilities find_basic_block_capabilities(const RuleSet& rules, StaticFeatureExtractor& extractor,
                                                     const FunctionHandle& f, const BBHandle& bb) {
  BasicBlockCapabilities out;
  for (const InsnHandle& insn : extractor.get_instructions(f, bb)) {
    InstructionCapabilities i = find_instruction_capabilities(rules, extractor, f, bb, insn);
    out.features.merge(i.features);
    out.insn_matches.merge(i.matches);
  }
  add_features(out.features, [&](auto sink) { extractor.extract_basic_block_features(f, bb, sink); });
  add_features(out.features, [&](auto sink) { extractor.extract_global_features(sink); });
  out.matches = match_and_index(rules, rules::Scope::BASIC_BLOCK, out.features, bb.address);
  return out;
}

CodeCapabilities find_code_capabilities(const RuleSet& rules, StaticFeatureExtractor& extractor,
                                        const FunctionHandle& f) {
  CodeCapabilities out;
  FeatureSet features;
  for (const BBHandle& bb : extractor.get_basic_blocks(f)) {
    BasicBlockCapabilities b = find_basic_block_capabilities(rules, extractor, f, bb);
    features.merge(b.features);
    out.bb_matches.merge(b.matches);
    out.insn_matches.merge(b.insn_matches);
  }
  add_features(features, [&](auto sink) { extractor.extract_function_features(f, sink); });
  add_features(features, [&](auto sink) { extractor.extract_global_features(sink); });
  // Nothing encloses a function but the file, which gets the matches separately.
  out.function_matches = rules.match(rules::Scope::FUNCTION, features, f.address).results;
  out.feature_count = features.size();
  return out;
}

Capabilities find_static_capabilities(const RuleSet& rules, StaticFeatureExtractor& extractor,
                                      bool disable_progress) {
  MatchResults function_matches, bb_matches, insn_matches;
  StaticCounts counts;

  const std::vector<FunctionHandle> functions = extractor.get_functions();
  const uint64_t n_funcs = functions.size();
  uint64_t n_libs = 0;
  {
    VelkProgressBar progress(
        ProgressTask{"matching", n_funcs, "functions", library_functions_postfix(0, 0)},
        ProgressOptions{.enabled = !disable_progress, .transient = true});
    for (const FunctionHandle& f : functions) {
      const uint64_t va = f.address.value();
      if (extractor.is_library_function(f.address)) {
        std::string name = extractor.get_function_name(f.address);
        VELK_DEBUG(logger(), "skipping library function {:#x} ({})", va, log::escape_markup(name));
        counts.library_functions.push_back({freeze::from_velk(f.address), std::move(name)});
        ++n_libs;
        progress.set_postfix(library_functions_postfix(n_libs, n_funcs));
        progress.advance();
        continue;
      }

      const auto start = std::chrono::steady_clock::now();
      CodeCapabilities code = find_code_capabilities(rules, extractor, f);
      counts.feature_counts.functions.push_back({freeze::from_velk(f.address), code.feature_count});
      if (logger().enabled(log::Level::Debug)) {
        const size_t match_count = count_non_subscope_matches(rules, code.function_matches) +
                                   count_non_subscope_matches(rules, code.bb_matches) +
                                   count_non_subscope_matches(rules, code.insn_matches);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        VELK_DEBUG(logger(), "analyzed function {:#x} and extracted {} features, {} matches in {:.2f}s", va,
                   code.feature_count, match_count, seconds);
      }
      function_matches.merge(code.function_matches);
      bb_matches.merge(code.bb_matches);
      insn_matches.merge(code.insn_matches);
      progress.advance();
    }
  }

  // The file scope sees where each code rule matched, not the code's raw features.
  FeatureSet lower;
  index_matches(lower, rules, function_matches);
  index_matches(lower, rules, bb_matches);
  index_matches(lower, rules, insn_matches);
  FileCapabilities file = find_file_capabilities(rules, extractor, lower);
  counts.feature_counts.file = file.feature_count;

  Capabilities out;
  out.matches.merge(insn_matches);
  out.matches.merge(bb_matches);
  out.matches.merge(function_matches);
  out.matches.merge(file.matches);
  out.counts = std::move(counts);
  return out;
}

}  // namespace velk::capabilities
