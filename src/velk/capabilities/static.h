// The static capability search: instructions, basic blocks and functions of a static
// extractor, bottom up, then the file. Each unit's features are gathered fresh, matched
// against the rules of its scope, and merged into the enclosing unit's set together with
// the match features, so a block sees its instructions' features and matches and a
// function everything of its blocks. Function-scope matches are not indexed into the
// function's set; the file scope sees only the match features of all code matches (at
// their addresses), never raw code features. Library functions are skipped and listed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "velk/capabilities/common.h"

namespace velk::capabilities {

using features::extractors::BBHandle;
using features::extractors::FunctionHandle;
using features::extractors::InsnHandle;

struct InstructionCapabilities {
  FeatureSet features;  // with the match features of the instruction's matches
  MatchResults matches;
};

struct BasicBlockCapabilities {
  FeatureSet features;  // the block's and its instructions', with match features
  MatchResults matches;
  MatchResults insn_matches;
};

struct CodeCapabilities {
  MatchResults function_matches;
  MatchResults bb_matches;
  MatchResults insn_matches;
  size_t feature_count = 0;  // distinct features of the function
};

InstructionCapabilities find_instruction_capabilities(const RuleSet& rules, StaticFeatureExtractor& extractor,
                                                      const FunctionHandle& f, const BBHandle& bb,
                                                      const InsnHandle& insn);
BasicBlockCapabilities find_basic_block_capabilities(const RuleSet& rules, StaticFeatureExtractor& extractor,
                                                     const FunctionHandle& f, const BBHandle& bb);
CodeCapabilities find_code_capabilities(const RuleSet& rules, StaticFeatureExtractor& extractor,
                                        const FunctionHandle& f);

// The whole walk; the counts are StaticCounts. The functions are walked on up to `threads`
// threads when the extractor can fork (0: as many as the machine has processors, at most
// four; 1: the calling thread alone), with the same matches and counts in every case.
Capabilities find_static_capabilities(const RuleSet& rules, StaticFeatureExtractor& extractor,
                                      bool disable_progress = false, size_t threads = 0);

// 100 * n_libs / n rounded to the nearest integer, a tie to the even one (0 when n is 0).
uint64_t library_function_percentage(uint64_t n_libs, uint64_t n);
// The progress postfix: "skipped 1 library functions, 50%".
std::string library_functions_postfix(uint64_t n_libs, uint64_t n);

}  // namespace velk::capabilities
