// A whole static run of the default backend, split into its three parts, each against the
// engine's analysis of the same program in the same process. For each program (the
// largest committed PE fixture and a system library of several megabytes, when present):
//   run/<name>         every iteration runs, one after the other and each timed:
//                        analysis    load, analyse and apply the library signatures, as the
//                                    driver does (the baseline);
//                        extraction  on the analysed workspace and a fresh extractor, every
//                                    feature a search asks for: file features, then for
//                                    every non-library function its instruction,
//                                    basic-block and function features (and the global
//                                    features at each scope, as the search adds them),
//                                    pushed into a counting sink;
//                        search      the full capability search with the bundled rules
//                                    (loaded once, outside the timing) over a fresh
//                                    extractor of the workspace: extraction plus matching.
//                      Interleaving the three keeps their ratios steady when the machine's
//                      load changes during the run.
//   analysis/<name>, extraction/<name>, search/<name>: each part alone.
// Counters of run/: analysis_ms, extraction_ms, search_ms (means per iteration) and
// x_extraction, x_search (over the analysis). The target is x_search below 1: feature
// extraction and matching together cost less than the analysis.
// Wall (real) time: it is what a user waits for.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kestrel/kestrel.h"
#include "velk/capabilities/common.h"
#include "velk/features/extractors/viv/extractor.h"
#include "velk/main.h"
#include "velk/rules/ruleset.h"

namespace {

namespace fs = std::filesystem;
using velk::Address;
using velk::Feature;
using velk::features::extractors::viv::VivisectFeatureExtractor;

// Benchmarks are built without the tests' definitions: find the sources beside this file.
const fs::path& source_root() {
  static const fs::path root = fs::path(__FILE__).parent_path().parent_path();
  return root;
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Program {
  std::string name;
  fs::path path;
};

// The largest PE file among the committed fixtures, and a large system library.
std::vector<Program> programs() {
  std::vector<Program> out;
  fs::path largest;
  uintmax_t largest_size = 0;
  for (const auto& e : fs::recursive_directory_iterator(source_root() / "tests" / "data")) {
    if (!e.is_regular_file() || e.file_size() <= largest_size) continue;
    std::ifstream in(e.path(), std::ios::binary);
    char mz[2] = {};
    if (!in.read(mz, 2) || mz[0] != 'M' || mz[1] != 'Z') continue;
    largest = e.path();
    largest_size = e.file_size();
  }
  if (!largest.empty()) out.push_back({largest.filename().string(), largest});
  const fs::path lib = "/usr/lib/x86_64-linux-gnu/libcrypto.so.3";
  if (fs::exists(lib)) out.push_back({lib.filename().string(), lib});
  return out;
}

const std::vector<fs::path>& signatures() {
  static const std::vector<fs::path> sigs = velk::get_signatures(source_root() / "sigs");
  return sigs;
}

const velk::rules::RuleSet& rules() {
  static const std::shared_ptr<velk::rules::RuleSet> r =
      velk::get_rules({source_root() / "rules"}, fs::temp_directory_path(), false);
  return *r;
}

std::shared_ptr<kestrel::Workspace> analyzed(const fs::path& path) {
  return velk::get_workspace(path, "auto", signatures());
}

// Best wall time of three analyses, with the last workspace.
struct Baseline {
  double seconds = 0;
  std::shared_ptr<kestrel::Workspace> ws;
};

const Baseline& baseline(const fs::path& path) {
  static std::map<fs::path, Baseline> cache;
  auto it = cache.find(path);
  if (it != cache.end()) return it->second;
  Baseline b;
  for (int i = 0; i < 3; ++i) {
    const double t0 = now_s();
    b.ws = analyzed(path);
    const double t = now_s() - t0;
    b.seconds = i == 0 ? t : std::min(b.seconds, t);
  }
  return cache.emplace(path, std::move(b)).first->second;
}

void analysis(benchmark::State& state, fs::path path) {
  for (auto _ : state) benchmark::DoNotOptimize(analyzed(path)->functions().size());
}

// One pass in the search's order; answers the number of instructions walked.
uint64_t extract_all(VivisectFeatureExtractor& ex, uint64_t& features) {
  auto count = [&features](const Feature&, const Address&) {
    ++features;
    return true;
  };
  ex.extract_file_features(count);
  uint64_t insns = 0;
  for (const auto& f : ex.get_functions()) {
    if (ex.is_library_function(f.address)) continue;
    for (const auto& bb : ex.get_basic_blocks(f)) {
      for (const auto& insn : ex.get_instructions(f, bb)) {
        ex.extract_insn_features(f, bb, insn, count);
        ex.extract_global_features(count);
        ++insns;
      }
      ex.extract_basic_block_features(f, bb, count);
      ex.extract_global_features(count);
    }
    ex.extract_function_features(f, count);
    ex.extract_global_features(count);
  }
  return insns;
}

void extraction(benchmark::State& state, fs::path path) {
  const Baseline& base = baseline(path);
  const std::vector<uint8_t> bytes = kestrel::read_file(path.string());
  uint64_t insns = 0, features = 0;
  double seconds = 0;
  for (auto _ : state) {
    const double t0 = now_s();
    VivisectFeatureExtractor ex(base.ws, bytes, "auto");
    insns += extract_all(ex, features);
    seconds += now_s() - t0;
  }
  benchmark::DoNotOptimize(features);
  state.SetItemsProcessed(static_cast<int64_t>(insns));
  state.counters["analysis_ms"] = base.seconds * 1e3;
  state.counters["x_analysis"] = seconds / static_cast<double>(state.iterations()) / base.seconds;
  state.counters["features_per_pass"] = static_cast<double>(features) / static_cast<double>(state.iterations());
}

void search(benchmark::State& state, fs::path path) {
  const Baseline& base = baseline(path);
  const velk::rules::RuleSet& r = rules();
  const std::vector<uint8_t> bytes = kestrel::read_file(path.string());
  uint64_t matched = 0;
  double seconds = 0;
  for (auto _ : state) {
    const double t0 = now_s();
    VivisectFeatureExtractor ex(base.ws, bytes, "auto");
    matched += velk::capabilities::find_capabilities(r, ex, true).matches.size();
    seconds += now_s() - t0;
  }
  state.counters["analysis_ms"] = base.seconds * 1e3;
  state.counters["x_analysis"] = seconds / static_cast<double>(state.iterations()) / base.seconds;
  state.counters["rules_matched"] = static_cast<double>(matched) / static_cast<double>(state.iterations());
}

void run(benchmark::State& state, fs::path path) {
  const velk::rules::RuleSet& r = rules();
  const std::vector<uint8_t> bytes = kestrel::read_file(path.string());
  double analysis_s = 0, extraction_s = 0, search_s = 0;
  uint64_t features = 0, matched = 0;
  for (auto _ : state) {
    double t0 = now_s();
    const std::shared_ptr<kestrel::Workspace> ws = analyzed(path);
    double t1 = now_s();
    {
      VivisectFeatureExtractor ex(ws, bytes, "auto");
      extract_all(ex, features);
    }
    double t2 = now_s();
    {
      VivisectFeatureExtractor ex(ws, bytes, "auto");
      matched += velk::capabilities::find_capabilities(r, ex, true).matches.size();
    }
    double t3 = now_s();
    analysis_s += t1 - t0;
    extraction_s += t2 - t1;
    search_s += t3 - t2;
  }
  benchmark::DoNotOptimize(features);
  const double n = static_cast<double>(state.iterations());
  state.counters["analysis_ms"] = analysis_s / n * 1e3;
  state.counters["extraction_ms"] = extraction_s / n * 1e3;
  state.counters["search_ms"] = search_s / n * 1e3;
  state.counters["x_extraction"] = extraction_s / analysis_s;
  state.counters["x_search"] = search_s / analysis_s;
  state.counters["rules_matched"] = static_cast<double>(matched) / n;
}

int register_all = [] {
  for (const auto& p : programs()) {
    benchmark::RegisterBenchmark(("run/" + p.name).c_str(), run, p.path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("analysis/" + p.name).c_str(), analysis, p.path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("extraction/" + p.name).c_str(), extraction, p.path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("search/" + p.name).c_str(), search, p.path)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  return 0;
}();

}  // namespace
