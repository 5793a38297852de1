// Whole runs of `velk -q -j ARCHIVE` on VMRay archives (as a user starts it, embedded
// rules) against the floor of any reader of the archive, in the same run: the function log
// inflated from the archive and parsed into pugixml's document. The counters give the
// run's time and peak memory beside it.
//
// Archives: VELK_BENCH_VMRAY_FILES, paths separated by ':' (nothing runs without it). A
// large synthetic archive comes from scripts/make_large_vmray_archive.py, for example
//   scripts/make_large_vmray_archive.py /tmp/vmray.zip 220
//   VELK_BENCH_VMRAY_FILES=/tmp/vmray.zip build/bench_vmray_run
//
// Counters: flog_mb (the function log inflated), xml_s (inflate and parse, the baseline),
// analysis_s (velk's archive reader, both models and the index), velk_s (the whole run),
// ratio (velk_s / xml_s), peak_mb (the run's peak resident memory) and x_flog (peak memory
// over the function log's size).
#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "velk/features/extractors/vmray/extractor.h"
#include "velk_runs.h"

namespace {

namespace fs = std::filesystem;
using namespace velk::features::extractors;

using bench::now_s;

void vmray_run(benchmark::State& state, fs::path path) {
  double xml_s = 0, analysis_s = 0;
  bench::RunTotals runs;
  size_t flog_size = 0;
  for (auto _ : state) {
    {
      const double t0 = now_s();
      const vmray::ZipArchive archive(path, vmray::archive_password());
      auto text = archive.read(vmray::FLOG_MEMBER, vmray::MAX_FLOG_SIZE);
      flog_size = text.size();
      pugi::xml_document doc;
      if (!doc.load_buffer_inplace(text.data(), text.size())) {
        state.SkipWithError("function log does not parse");
        return;
      }
      benchmark::DoNotOptimize(doc.first_child());
      xml_s += now_s() - t0;
    }
    {
      const double t0 = now_s();
      auto extractor = vmray::VMRayExtractor::from_zipfile(path);
      benchmark::DoNotOptimize(extractor->get_processes().size());
      analysis_s += now_s() - t0;
    }
    if (const int status = runs.add(path)) {
      state.SkipWithError(("velk exited with status " + std::to_string(status)).c_str());
      return;
    }
  }
  const double velk_s = runs.seconds;
  const long peak_kb = runs.peak_kb;
  const double n = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(flog_size) / 1e6;
  state.counters["flog_mb"] = mb;
  state.counters["xml_s"] = xml_s / n;
  state.counters["analysis_s"] = analysis_s / n;
  state.counters["velk_s"] = velk_s / n;
  state.counters["ratio"] = velk_s / xml_s;
  state.counters["peak_mb"] = static_cast<double>(peak_kb) / 1e3;
  state.counters["x_flog"] = static_cast<double>(peak_kb) / 1e3 / mb;
}

int register_all = [] {
  for (const fs::path& p : bench::files_from_env("VELK_BENCH_VMRAY_FILES").value_or(std::vector<fs::path>{})) {
    benchmark::RegisterBenchmark(("vmray_run/" + p.filename().string()).c_str(), vmray_run, p)
        ->Unit(benchmark::kSecond)
        ->UseRealTime()
        ->Iterations(1);
  }
  return 0;
}();

}  // namespace
