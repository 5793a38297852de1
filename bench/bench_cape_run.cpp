// Whole runs of `velk -q -j REPORT` on CAPE reports (as a user starts it, embedded rules)
// against one bare simdjson parse of the same report, in the same run. The bare parse (the
// report's bytes, decompressed when gzip, parsed into simdjson's DOM) is the floor for any
// reader of the report; the ratio says how many such parses a whole run costs.
//
// Reports: VELK_BENCH_CAPE_FILES, paths separated by ':' (nothing runs without it). A large
// synthetic report comes from scripts/make_large_cape_report.py, for example
//   scripts/make_large_cape_report.py /tmp/cape.json 210 --processes 400
//   VELK_BENCH_CAPE_FILES=/tmp/cape.json build/bench_cape_run
//
// Counters: report_mb (the JSON text), dom_s (the bare parse, the baseline), ondemand_s
// (simdjson's on-demand parser visiting every value, the other way to read it), model_s
// (velk's report model: validation of every record and the places of the calls),
// features_s (model_s plus every feature of every call, process and the file), velk_s (the
// whole run), ratio (velk_s / dom_s), model_x and features_x (their ratios to dom_s),
// peak_mb (the run's peak resident memory) and x_input (peak memory over the report size).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <filesystem>
#include <string>
#include <vector>

#include "velk/features/extractors/cape/extractor.h"
#include "velk/features/extractors/sample.h"
#include "velk_runs.h"


namespace {

namespace fs = std::filesystem;
using namespace velk::features::extractors;

using bench::now_s;

// Counts the values of an on-demand value, visiting every one.
size_t visit(simdjson::ondemand::value v) {
  size_t n = 1;
  switch (v.type().value_unsafe()) {
    case simdjson::ondemand::json_type::array:
      for (auto e : v.get_array().value_unsafe()) n += visit(e.value_unsafe());
      break;
    case simdjson::ondemand::json_type::object:
      for (auto f : v.get_object().value_unsafe()) n += visit(f.value().value_unsafe());
      break;
    case simdjson::ondemand::json_type::string:
      (void)v.get_string();
      break;
    default:
      (void)v.raw_json_token();
      break;
  }
  return n;
}

void cape_run(benchmark::State& state, fs::path path) {
  double dom_s = 0, ondemand_s = 0, model_s = 0, features_s = 0;
  bench::RunTotals runs;
  size_t text_size = 0;
  for (auto _ : state) {
    {
      const double t0 = now_s();
      const auto bytes = cape::ReportBytes::of_sample(Sample::open(path));
      simdjson::dom::parser parser;
      simdjson::dom::element root;
      if (parser.parse(reinterpret_cast<const uint8_t*>(bytes.text.data()), bytes.text.size(), false).get(root)) {
        state.SkipWithError("report does not parse");
        return;
      }
      benchmark::DoNotOptimize(root);
      dom_s += now_s() - t0;
      text_size = bytes.text.size();
    }
    {
      const double t0 = now_s();
      const auto bytes = cape::ReportBytes::of_sample(Sample::open(path));
      simdjson::ondemand::parser parser;
      auto doc = parser.iterate(simdjson::padded_string_view(bytes.text.data(), bytes.text.size(), bytes.capacity));
      benchmark::DoNotOptimize(visit(doc.get_value().value_unsafe()));
      ondemand_s += now_s() - t0;
    }
    {
      const double t0 = now_s();
      auto extractor = cape::CapeExtractor::from_report(cape::ReportBytes::of_sample(Sample::open(path)));
      model_s += now_s() - t0;
      size_t features = 0;
      auto count = [&](const velk::Feature&, const velk::Address&) { ++features; };
      extractor->extract_file_features(count);
      for (const auto& p : extractor->get_processes()) {
        extractor->extract_process_features(p, count);
        for (const auto& t : extractor->get_threads(p))
          for (const auto& c : extractor->get_calls(p, t)) extractor->extract_call_features(p, t, c, count);
      }
      benchmark::DoNotOptimize(features);
      features_s += now_s() - t0;
    }
    if (const int status = runs.add(path)) {
      state.SkipWithError(("velk exited with status " + std::to_string(status)).c_str());
      return;
    }
  }
  const double velk_s = runs.seconds;
  const long peak_kb = runs.peak_kb;
  const double n = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(text_size) / 1e6;
  state.counters["report_mb"] = mb;
  state.counters["dom_s"] = dom_s / n;
  state.counters["ondemand_s"] = ondemand_s / n;
  state.counters["model_s"] = model_s / n;
  state.counters["features_s"] = features_s / n;
  state.counters["velk_s"] = velk_s / n;
  state.counters["ratio"] = velk_s / dom_s;
  state.counters["model_x"] = model_s / dom_s;
  state.counters["features_x"] = features_s / dom_s;
  state.counters["peak_mb"] = static_cast<double>(peak_kb) / 1e3;
  state.counters["x_input"] = static_cast<double>(peak_kb) / 1e3 / mb;
}

int register_all = [] {
  for (const fs::path& p : bench::files_from_env("VELK_BENCH_CAPE_FILES").value_or(std::vector<fs::path>{})) {
    const int iterations = fs::file_size(p) > 20'000'000 ? 1 : 3;
    benchmark::RegisterBenchmark(("cape_run/" + p.filename().string()).c_str(), cape_run, p)
        ->Unit(benchmark::kSecond)
        ->UseRealTime()
        ->Iterations(iterations);
  }
  return 0;
}();

}  // namespace
