// Whole runs of `velk -q -j LOG` on DRAKVUF logs (as a user starts it, embedded rules)
// against one bare line-by-line simdjson parse of the same log, in the same run. The bare
// parse (the file read in chunks, split into lines, each line parsed into simdjson's DOM)
// is the floor for any reader of the log; the ratio says how many such parses a whole run
// costs. The run's peak resident memory is compared with the log's size.
//
// Logs: VELK_BENCH_DRAKVUF_FILES, paths separated by ':' (nothing runs without it). A large
// synthetic log comes from scripts/make_large_drakvuf_log.py, for example
//   scripts/make_large_drakvuf_log.py /tmp/drakvuf.log 1100
//   VELK_BENCH_DRAKVUF_FILES=/tmp/drakvuf.log build/bench_drakvuf_run
//
// Counters: log_mb, lines_s (the bare parse, the baseline), model_s (velk's log model:
// every line read, kept records validated and stored), features_s (model_s plus every
// feature of every call, process and the file), velk_s (the whole run), ratio (velk_s /
// lines_s; the target is at most 5), model_x and features_x (their ratios to lines_s),
// peak_mb (the run's peak resident memory) and x_input (peak memory over the log size; the
// target is below 0.25). Each time is the fastest of three iterations.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "velk/features/extractors/drakvuf/extractor.h"
#include "velk/util/byte_source.h"
#include "velk_runs.h"

namespace {

namespace fs = std::filesystem;
using namespace velk::features::extractors;

using bench::now_s;

void drakvuf_run(benchmark::State& state, fs::path path) {
  // Each time is the fastest of the iterations: the noise of the rest of the machine only
  // ever adds to a time.
  constexpr double NONE = std::numeric_limits<double>::infinity();
  double lines_s = NONE, model_s = NONE, features_s = NONE;
  bench::RunTotals runs;
  for (auto _ : state) {
    {
      const double t0 = now_s();
      auto source = velk::util::open_maybe_gzip(path).source;
      velk::util::LineReader lines(*source, drakvuf::MAX_LOG_LINE_SIZE);
      simdjson::dom::parser parser;
      std::string line;
      bool too_long = false;
      size_t objects = 0;
      while (lines.next(line, too_long)) {
        simdjson::dom::element root;
        if (!parser.parse(line).get(root)) objects += root.is_object();
      }
      benchmark::DoNotOptimize(objects);
      lines_s = std::min(lines_s, now_s() - t0);
    }
    {
      const double t0 = now_s();
      auto source = velk::util::open_maybe_gzip(path).source;
      auto extractor = drakvuf::DrakvufExtractor::from_report(*source);
      const double model = now_s() - t0;
      model_s = std::min(model_s, model);
      size_t features = 0;
      auto count = [&](const velk::Feature&, const velk::Address&) { ++features; };
      extractor->extract_file_features(count);
      for (const auto& p : extractor->get_processes()) {
        extractor->extract_process_features(p, count);
        for (const auto& t : extractor->get_threads(p))
          for (const auto& c : extractor->get_calls(p, t)) extractor->extract_call_features(p, t, c, count);
      }
      benchmark::DoNotOptimize(features);
      features_s = std::min(features_s, now_s() - t0);
    }
    if (const int status = runs.add(path)) {
      state.SkipWithError(("velk exited with status " + std::to_string(status)).c_str());
      return;
    }
  }
  const double velk_s = runs.fastest;
  const long peak_kb = runs.peak_kb;
  const double mb = static_cast<double>(fs::file_size(path)) / 1e6;
  state.counters["log_mb"] = mb;
  state.counters["lines_s"] = lines_s;
  state.counters["model_s"] = model_s;
  state.counters["features_s"] = features_s;
  state.counters["velk_s"] = velk_s;
  state.counters["ratio"] = velk_s / lines_s;
  state.counters["model_x"] = model_s / lines_s;
  state.counters["features_x"] = features_s / lines_s;
  state.counters["peak_mb"] = static_cast<double>(peak_kb) / 1e3;
  state.counters["x_input"] = static_cast<double>(peak_kb) / 1e3 / mb;
}

int register_all = [] {
  for (const fs::path& p : bench::files_from_env("VELK_BENCH_DRAKVUF_FILES").value_or(std::vector<fs::path>{})) {
    benchmark::RegisterBenchmark(("drakvuf_run/" + p.filename().string()).c_str(), drakvuf_run, p)
        ->Unit(benchmark::kSecond)
        ->UseRealTime()
        ->Iterations(3);
  }
  return 0;
}();

}  // namespace
