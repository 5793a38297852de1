#include "velk/capabilities/static.h"

#include <fmt/format.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <iterator>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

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

namespace {

// The walk of one search. The feature sets of the instruction, block and function scopes
// live as long as the walk and are cleared, not rebuilt, for every unit, so their storage
// is allocated a few times per search instead of once per instruction; the matches of
// each scope go straight into the accumulators of the whole walk.
//
// Most units give no rule of their scope a candidate, and a set no rule can match needs
// no set of its own. A block's features are first listed in the order its set would get
// them: each instruction's (an instruction with a feature the instruction index may
// select is matched in its own set first, and brings that set's features, match features
// included), the globals after the first instruction, then the block's own. When the
// block index may select none of them, the list goes straight into the function's set;
// otherwise the block's set is built from it and matched. Either way the function's set
// gets the same features, with the same addresses and in the same order, as merging
// every block's set would give it.
class CodeWalk {
 public:
  // The global features are asked for once: the extractor fixes them at construction.
  CodeWalk(const RuleSet& rules, StaticFeatureExtractor& extractor)
      : rules_(rules),
        extractor_(extractor),
        insn_index_(rules.feature_index(rules::Scope::INSTRUCTION)),
        block_index_(rules.feature_index(rules::Scope::BASIC_BLOCK)) {
    always_match_insns_ = !insn_index_.unindexed_rules().empty();
    always_match_blocks_ = !block_index_.unindexed_rules().empty();
    const auto globals =
        features::extractors::collect_features([&](auto sink) { extractor.extract_global_features(sink); });
    for (const auto& [feature, address] : globals) {
      const size_t h = feature.hash();
      global_items_.push_back(Item{feature, h, address});
      always_match_insns_ = always_match_insns_ || insn_index_.may_select(feature, h);
      always_match_blocks_ = always_match_blocks_ || block_index_.may_select(feature, h);
    }
  }

  // The instruction's features and matches: in insn_ (with match features), appended to
  // `matches`.
  void instruction(const FunctionHandle& f, const BBHandle& bb, const InsnHandle& insn, MatchResults& matches) {
    insn_.clear();
    add_features(insn_, [&](auto sink) { extractor_.extract_insn_features(f, bb, insn, sink); });
    match_instruction(insn, matches);
  }

  // The block's features (its instructions' included) in block_.
  void basic_block(const FunctionHandle& f, const BBHandle& bb, MatchResults& matches, MatchResults& insn_matches) {
    list_block(f, bb, insn_matches);
    match_block(bb, matches);
  }

  // Answers the number of distinct features of the function.
  size_t function(const FunctionHandle& f, MatchResults& function_matches, MatchResults& bb_matches,
                  MatchResults& insn_matches) {
    function_.clear();
    for (const BBHandle& bb : extractor_.get_basic_blocks(f)) {
      if (list_block(f, bb, insn_matches)) {
        match_block(bb, bb_matches);
        function_.merge(block_);
      } else {
        for (const Item& i : items_) function_.add(i.feature, i.hash, i.address);
      }
    }
    add_features(function_, [&](auto sink) { extractor_.extract_function_features(f, sink); });
    add_globals(function_);
    // Nothing encloses a function but the file, which gets the matches separately: the set
    // is not needed after its match, which may take it over instead of copying it.
    const size_t feature_count = function_.size();
    function_matches.merge(rules_.match(rules::Scope::FUNCTION, std::move(function_), f.address).results);
    function_.clear();
    return feature_count;
  }

  FeatureSet& insn_features() { return insn_; }
  FeatureSet& block_features() { return block_; }

 private:
  struct Item {
    Feature feature;
    size_t hash;
    Address address;
  };

  void match_instruction(const InsnHandle& insn, MatchResults& matches) {
    add_globals(insn_);
    matches.merge(match_and_index(rules_, rules::Scope::INSTRUCTION, insn_, insn.address));
  }

  // Lists the block's features in items_, matching the instructions that may match (into
  // insn_matches); answers whether the block index may select one of the features.
  bool list_block(const FunctionHandle& f, const BBHandle& bb, MatchResults& insn_matches) {
    items_.clear();
    bool block_may_match = always_match_blocks_;
    auto list = [&](const Feature& feature, size_t h, const Address& address) {
      items_.push_back(Item{feature, h, address});
      block_may_match = block_may_match || block_index_.may_select(feature, h);
    };
    bool has_globals = false;
    for (const InsnHandle& insn : extractor_.get_instructions(f, bb)) {
      const size_t first = items_.size();
      bool insn_may_match = always_match_insns_;
      auto keep = [&](const Feature& feature, const Address& address) {
        const size_t h = feature.hash();
        list(feature, h, address);
        insn_may_match = insn_may_match || insn_index_.may_select(feature, h);
        return true;
      };
      extractor_.extract_insn_features(f, bb, insn, features::extractors::FeatureSink(keep));
      if (insn_may_match) {
        insn_.clear();
        for (size_t i = first; i < items_.size(); ++i) insn_.add(items_[i].feature, items_[i].hash, items_[i].address);
        match_instruction(insn, insn_matches);
        // The instruction's set (globals and match features included) replaces its list.
        items_.resize(first);
        for (size_t i = 0; i < insn_.size(); ++i)
          for (const Address& a : insn_.entry(i).addresses) list(insn_.entry(i).feature, insn_.hash_of(i), a);
        has_globals = true;
      } else if (!has_globals) {
        for (const Item& g : global_items_) list(g.feature, g.hash, g.address);
        has_globals = true;
      }
    }
    extractor_.extract_basic_block_features(f, bb, features::extractors::FeatureSink([&](const Feature& feature,
                                                                                        const Address& address) {
      list(feature, feature.hash(), address);
      return true;
    }));
    if (!has_globals)
      for (const Item& g : global_items_) list(g.feature, g.hash, g.address);
    return block_may_match;
  }

  // The block's set from items_, matched.
  void match_block(const BBHandle& bb, MatchResults& matches) {
    block_.clear();
    for (const Item& i : items_) block_.add(i.feature, i.hash, i.address);
    matches.merge(match_and_index(rules_, rules::Scope::BASIC_BLOCK, block_, bb.address));
  }

  void add_globals(FeatureSet& features) const {
    for (const Item& g : global_items_) features.add(g.feature, g.hash, g.address);
  }

  const RuleSet& rules_;
  StaticFeatureExtractor& extractor_;
  const rules::RuleFeatureIndex& insn_index_;
  const rules::RuleFeatureIndex& block_index_;
  std::vector<Item> global_items_;
  bool always_match_insns_ = false;
  bool always_match_blocks_ = false;
  std::vector<Item> items_;
  FeatureSet insn_, block_, function_;
};

}  // namespace

InstructionCapabilities find_instruction_capabilities(const RuleSet& rules, StaticFeatureExtractor& extractor,
                                                      const FunctionHandle& f, const BBHandle& bb,
                                                      const InsnHandle& insn) {
  CodeWalk walk(rules, extractor);
  InstructionCapabilities out;
  walk.instruction(f, bb, insn, out.matches);
  out.features = std::move(walk.insn_features());
  return out;
}

BasicBlockCapabilities find_basic_block_capabilities(const RuleSet& rules, StaticFeatureExtractor& extractor,
                                                     const FunctionHandle& f, const BBHandle& bb) {
  CodeWalk walk(rules, extractor);
  BasicBlockCapabilities out;
  walk.basic_block(f, bb, out.matches, out.insn_matches);
  out.features = std::move(walk.block_features());
  return out;
}

CodeCapabilities find_code_capabilities(const RuleSet& rules, StaticFeatureExtractor& extractor,
                                        const FunctionHandle& f) {
  CodeWalk walk(rules, extractor);
  CodeCapabilities out;
  out.feature_count = walk.function(f, out.function_matches, out.bb_matches, out.insn_matches);
  return out;
}

namespace {

// Functions per unit of work of a search on several threads: enough units to keep the
// threads equally busy, and taking one costs nothing next to walking it.
constexpr size_t FUNCTIONS_PER_UNIT = 32;
// At most this many threads search one program.
constexpr size_t MAX_SEARCH_THREADS = 4;

// What one thread found in consecutive functions.
struct Unit {
  MatchResults function_matches, bb_matches, insn_matches;
  std::vector<FunctionFeatureCount> feature_counts;
  std::vector<LibraryFunction> library_functions;
};

// Walks the functions on this thread and on helpers that have extractors of their own
// (StaticFeatureExtractor::fork), a unit of consecutive functions at a time, and joins
// the units in function order: the matches and counts are those of a walk on one thread.
// `wanted` threads at most (0: one per processor, up to MAX_SEARCH_THREADS). Answers false,
// having walked nothing, when that makes one thread, there is one unit, or the extractor
// cannot fork.
bool walk_on_threads(const RuleSet& rules, StaticFeatureExtractor& extractor,
                     const std::vector<FunctionHandle>& functions, size_t wanted, VelkProgressBar& progress,
                     MatchResults& function_matches, MatchResults& bb_matches, MatchResults& insn_matches,
                     StaticCounts& counts) {
  const size_t units = (functions.size() + FUNCTIONS_PER_UNIT - 1) / FUNCTIONS_PER_UNIT;
  const size_t threads =
      std::min(wanted != 0 ? wanted : std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()),
                                                       MAX_SEARCH_THREADS),
               units);
  std::vector<std::unique_ptr<StaticFeatureExtractor>> helpers;
  while (helpers.size() + 1 < threads) {
    std::unique_ptr<StaticFeatureExtractor> fork = extractor.fork();
    if (!fork) break;
    helpers.push_back(std::move(fork));
  }
  if (helpers.empty()) return false;

  std::vector<Unit> done(units);
  std::atomic<size_t> next{0};
  std::mutex error_mutex;
  std::exception_ptr error;
  auto walk_units = [&](StaticFeatureExtractor& ex) noexcept {
    try {
      CodeWalk walk(rules, ex);
      for (size_t u; (u = next.fetch_add(1, std::memory_order_relaxed)) < units;) {
        Unit& out = done[u];
        const size_t end = std::min(functions.size(), (u + 1) * FUNCTIONS_PER_UNIT);
        for (size_t i = u * FUNCTIONS_PER_UNIT; i < end; ++i) {
          const FunctionHandle& f = functions[i];
          if (ex.is_library_function(f.address)) {
            out.library_functions.push_back({freeze::from_velk(f.address), ex.get_function_name(f.address)});
          } else {
            const size_t n = walk.function(f, out.function_matches, out.bb_matches, out.insn_matches);
            out.feature_counts.push_back({freeze::from_velk(f.address), n});
          }
          progress.advance();
        }
      }
    } catch (...) {
      std::lock_guard lock(error_mutex);
      if (!error) error = std::current_exception();
      next.store(units, std::memory_order_relaxed);  // the others stop after their unit
    }
  };
  std::vector<std::thread> running;
  for (auto& helper : helpers) {
    try {
      running.emplace_back(walk_units, std::ref(*helper));
    } catch (const std::system_error&) {
      break;  // no more threads: the units are shared by those that started
    }
  }
  walk_units(extractor);
  for (std::thread& t : running) t.join();
  if (error) std::rethrow_exception(error);

  for (Unit& u : done) {
    function_matches.merge(std::move(u.function_matches));
    bb_matches.merge(std::move(u.bb_matches));
    insn_matches.merge(std::move(u.insn_matches));
    auto& fc = counts.feature_counts.functions;
    fc.insert(fc.end(), u.feature_counts.begin(), u.feature_counts.end());
    auto& lf = counts.library_functions;
    lf.insert(lf.end(), std::make_move_iterator(u.library_functions.begin()),
              std::make_move_iterator(u.library_functions.end()));
  }
  progress.set_postfix(library_functions_postfix(counts.library_functions.size(), functions.size()));
  return true;
}

}  // namespace

Capabilities find_static_capabilities(const RuleSet& rules, StaticFeatureExtractor& extractor,
                                      bool disable_progress, size_t threads) {
  MatchResults function_matches, bb_matches, insn_matches;
  StaticCounts counts;

  {
    // The handles, and the caches they share, end with the walk.
    const std::vector<FunctionHandle> functions = extractor.get_functions();
    const uint64_t n_funcs = functions.size();
    uint64_t n_libs = 0;
    VelkProgressBar progress(
        ProgressTask{"matching", n_funcs, "functions", library_functions_postfix(0, 0)},
        ProgressOptions{.enabled = !disable_progress, .transient = true});
    // Debug output names each function as it is walked, in order: it keeps to one thread.
    const bool walked = !logger().enabled(log::Level::Debug) &&
                        walk_on_threads(rules, extractor, functions, threads, progress, function_matches, bb_matches,
                                        insn_matches, counts);
    CodeWalk walk(rules, extractor);
    for (const FunctionHandle& f : walked ? std::span<const FunctionHandle>() : std::span(functions)) {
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

      if (logger().enabled(log::Level::Debug)) {
        const auto start = std::chrono::steady_clock::now();
        CodeCapabilities code;
        code.feature_count = walk.function(f, code.function_matches, code.bb_matches, code.insn_matches);
        const size_t match_count = count_non_subscope_matches(rules, code.function_matches) +
                                   count_non_subscope_matches(rules, code.bb_matches) +
                                   count_non_subscope_matches(rules, code.insn_matches);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        VELK_DEBUG(logger(), "analyzed function {:#x} and extracted {} features, {} matches in {:.2f}s", va,
                   code.feature_count, match_count, seconds);
        counts.feature_counts.functions.push_back({freeze::from_velk(f.address), code.feature_count});
        function_matches.merge(std::move(code.function_matches));
        bb_matches.merge(std::move(code.bb_matches));
        insn_matches.merge(std::move(code.insn_matches));
      } else {
        const size_t feature_count = walk.function(f, function_matches, bb_matches, insn_matches);
        counts.feature_counts.functions.push_back({freeze::from_velk(f.address), feature_count});
      }
      progress.advance();
    }
  }

#ifdef __GLIBC__
  // What the walk's threads freed goes back to the system before the file's features, the
  // largest set of the search, are gathered.
  malloc_trim(0);
#endif
  // The file scope sees where each code rule matched, not the code's raw features.
  FeatureSet lower;
  index_matches(lower, rules, function_matches);
  index_matches(lower, rules, bb_matches);
  index_matches(lower, rules, insn_matches);
  FileCapabilities file = find_file_capabilities(rules, extractor, lower);
  counts.feature_counts.file = file.feature_count;

  Capabilities out;
  out.matches.merge(std::move(insn_matches));
  out.matches.merge(std::move(bb_matches));
  out.matches.merge(std::move(function_matches));
  out.matches.merge(std::move(file.matches));
  out.counts = std::move(counts);
  return out;
}

}  // namespace velk::capabilities
