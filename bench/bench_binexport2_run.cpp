// Whole runs of `velk -q -j FILE.BinExport` (as a user starts it, embedded rules, the sample
// beside the file) against one protobuf parse of the same file, in the same run. The parse
// (the file read and decoded into the BinExport2 message) is the floor for any reader of
// the format; the ratio says how many such parses a whole run costs (the target is at most
// 8). The run's peak resident memory is compared with the file's size.
//
// Input: by default the BinExport2 file velk-binexport's writer makes of
// tests/data/elf/hello_static (a static C program: 2.8 MB, about 73,000 instructions, as
// large as the larger BinExport2 files exporters write of small programs), written with a
// copy of its sample into a temporary directory. VELK_BENCH_BINEXPORT2_FILES (paths separated
// by ':') replaces it; their samples must lie beside them or in VELK_SAMPLES_DIR.
//
// Counters: file_mb, parse_s (one protobuf parse, the baseline), index_s (parse_s plus the
// checks of every index and the tables), features_s (index_s plus every feature of every
// function, block and instruction), velk_s (the whole run), ratio (velk_s / parse_s),
// index_x and features_x (their ratios to parse_s), peak_mb and x_input (peak memory over
// the file's size). Each time is the fastest of five iterations, as the noise of the rest of
// the machine only ever adds to a time; the first run writes the rule cache when
// there is none. In a checkout whose rule code is newer than the user's cache, velk reads the
// rules from their files every time; a fresh XDG_CACHE_HOME measures the run users have.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kestrel/kestrel.h"
#include "velk/features/extractors/binexport2/extractor.h"
#include "velk/features/extractors/binexport2/writer.h"
#include "velk/util/mapped_file.h"
#include "kestrel_programs.h"
#include "velk_runs.h"

namespace {

namespace fs = std::filesystem;
namespace be2 = velk::features::extractors::binexport2;
using velk::features::extractors::Sample;
using bench::now_s;

// The writer's BinExport2 of hello_static, with its sample, in a directory of its own.
fs::path generated_file() {
  static const fs::path path = [] {
    const fs::path dir = fs::temp_directory_path() / ("velk_bench_binexport2_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path sample = dir / "hello_static";
    fs::copy_file(std::string(VELK_TEST_DATA) + "/elf/hello_static", sample, fs::copy_options::overwrite_existing);
    const auto s = Sample::open(sample);
    auto ws = kestrel::load(s->bytes(), kestrel::InputKind::AUTO, sample.string());
    ws->analyze();
    std::string bytes;
    be2::write_binexport2(*ws, s->hashes().sha256, "hello_static").SerializeToString(&bytes);
    const fs::path out = dir / "hello_static.BinExport";
    std::ofstream(out, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("velk_bench_binexport2_" + std::to_string(::getpid()))); });
    return out;
  }();
  return path;
}

void binexport2_run(benchmark::State& state, fs::path path) {
  if (path.empty()) path = generated_file();
  const fs::path sample = velk::features::extractors::binexport2::get_sample_from_binexport2(
      path, *be2::get_binexport2(path), {fs::path(std::getenv("VELK_SAMPLES_DIR") ? std::getenv("VELK_SAMPLES_DIR") : ".")});
  // One run first: it writes the rule cache when there is none yet.
  bench::run_velk(path);
  double parse_s = 1e9, index_s = 1e9, features_s = 1e9;
  bench::RunTotals runs;
  for (auto _ : state) {
    {
      const double t0 = now_s();
      const velk::util::MappedFile file(path);
      be2::Message message;
      const bool ok = message.ParseFromArray(file.bytes().data(), static_cast<int>(file.size()));
      benchmark::DoNotOptimize(ok);
      parse_s = std::min(parse_s, now_s() - t0);
    }
    {
      const double t0 = now_s();
      be2::BinExport2FeatureExtractor extractor(be2::get_binexport2(path), Sample::open(sample));
      index_s = std::min(index_s, now_s() - t0);
      size_t features = 0;
      auto count = [&](const velk::Feature&, const velk::Address&) { ++features; };
      extractor.extract_file_features(count);
      for (const auto& f : extractor.get_functions()) {
        extractor.extract_function_features(f, count);
        for (const auto& bb : extractor.get_basic_blocks(f)) {
          extractor.extract_basic_block_features(f, bb, count);
          for (const auto& insn : extractor.get_instructions(f, bb)) extractor.extract_insn_features(f, bb, insn, count);
        }
      }
      benchmark::DoNotOptimize(features);
      features_s = std::min(features_s, now_s() - t0);
    }
    if (const int status = runs.add(path)) {
      state.SkipWithError(("velk exited with status " + std::to_string(status)).c_str());
      return;
    }
  }
  const double mb = static_cast<double>(fs::file_size(path)) / 1e6;
  state.counters["file_mb"] = mb;
  state.counters["parse_s"] = parse_s;
  state.counters["index_s"] = index_s;
  state.counters["features_s"] = features_s;
  state.counters["velk_s"] = runs.fastest;
  state.counters["ratio"] = runs.fastest / parse_s;
  state.counters["index_x"] = index_s / parse_s;
  state.counters["features_x"] = features_s / parse_s;
  state.counters["peak_mb"] = static_cast<double>(runs.peak_kb) / 1e3;
  state.counters["x_input"] = static_cast<double>(runs.peak_kb) / 1e3 / mb;
}

int register_all = [] {
  const auto files = bench::files_from_env("VELK_BENCH_BINEXPORT2_FILES");
  if (!files) {
    benchmark::RegisterBenchmark("binexport2_run/hello_static", binexport2_run, fs::path())
        ->Unit(benchmark::kSecond)
        ->UseRealTime()
        ->Iterations(5);
  } else {
    for (const fs::path& p : *files)
      benchmark::RegisterBenchmark(("binexport2_run/" + p.filename().string()).c_str(), binexport2_run, p)
          ->Unit(benchmark::kSecond)
          ->UseRealTime()
          ->Iterations(5);
  }
  return 0;
}();

}  // namespace
