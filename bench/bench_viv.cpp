// Throughput of the code-analysis backend's feature extraction against the engine's own
// analysis of the same program, in the same run. For each program (the largest committed
// PE fixture and a system library of several megabytes, when present):
//   analyze/<name>   load and analyse with kestrel (the baseline);
//   extract/<name>   on one analysed workspace, every feature a search asks for: file
//                    features, then for every non-library function its instruction,
//                    basic-block and function features, pushed into a counting sink.
// extract reports instructions per second (items) and x_analysis: its processor time per
// pass divided by the processor time of one analysis, the best of three measured
// beforehand in the same process, so a value below 1 means extraction costs less than the
// analysis it works on. Processor time, not wall time, keeps the ratio steady on a busy
// machine.
#include <benchmark/benchmark.h>

#include <ctime>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "kestrel_programs.h"
#include "kestrel/kestrel.h"
#include "velk/features/extractors/viv/extractor.h"

namespace {

using velk::Address;
using velk::Feature;
using velk::features::extractors::FeatureSink;
using velk::features::extractors::viv::VivisectFeatureExtractor;

using bench::Program;

std::shared_ptr<kestrel::Workspace> analyzed(const std::vector<uint8_t>& bytes) {
  std::shared_ptr<kestrel::Workspace> ws = kestrel::load(bytes, kestrel::InputKind::AUTO);
  ws->analyze();
  return ws;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void analyze(benchmark::State& state, std::string path) {
  const auto bytes = kestrel::read_file(path);
  for (auto _ : state) benchmark::DoNotOptimize(analyzed(bytes)->functions().size());
}

// One pass as the static search makes it; answers the number of instructions walked.
uint64_t extract_all(VivisectFeatureExtractor& ex, uint64_t& features) {
  auto count = [&features](const Feature&, const Address&) { ++features; };
  ex.extract_file_features(count);
  uint64_t insns = 0;
  for (const auto& f : ex.get_functions()) {
    if (ex.is_library_function(f.address)) continue;
    for (const auto& bb : ex.get_basic_blocks(f)) {
      for (const auto& insn : ex.get_instructions(f, bb)) {
        ex.extract_insn_features(f, bb, insn, count);
        ++insns;
      }
      ex.extract_basic_block_features(f, bb, count);
    }
    ex.extract_function_features(f, count);
  }
  return insns;
}

void extract(benchmark::State& state, std::string path) {
  auto bytes = kestrel::read_file(path);
  double analysis_s = 0;
  std::shared_ptr<kestrel::Workspace> ws;
  for (int i = 0; i < 3; ++i) {
    const double t0 = cpu_seconds();
    ws = analyzed(bytes);
    const double t = cpu_seconds() - t0;
    analysis_s = i == 0 ? t : std::min(analysis_s, t);
  }
  VivisectFeatureExtractor ex(std::move(ws), std::move(bytes), "auto");
  uint64_t insns = 0, features = 0;
  double extract_s = 0;
  for (auto _ : state) {
    const double t0 = cpu_seconds();
    insns += extract_all(ex, features);
    extract_s += cpu_seconds() - t0;
  }
  benchmark::DoNotOptimize(features);
  state.SetItemsProcessed(static_cast<int64_t>(insns));
  state.counters["x_analysis"] = extract_s / static_cast<double>(state.iterations()) / analysis_s;
  state.counters["features_per_pass"] = static_cast<double>(features) / static_cast<double>(state.iterations());
}

int register_all = [] {
  for (const auto& p : bench::kestrel_programs()) {
    benchmark::RegisterBenchmark(("analyze/" + p.name).c_str(), analyze, p.path)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("extract/" + p.name).c_str(), extract, p.path)->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace
