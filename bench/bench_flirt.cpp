// Cost of library recognition per run: loading the embedded signatures (sigs/, the same
// files the program loads by default) against the baseline of only inflating them, and
// matching them against every function of a statically linked program.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "kestrel/flirt.h"
#include "kestrel/loader.h"

namespace {

// Benchmarks are built without the tests' definitions: find the data beside this file.
const std::string SOURCE_ROOT = std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/..";

std::vector<std::string> embedded() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(SOURCE_ROOT + "/sigs"))
    if (e.is_regular_file() && e.path().string().ends_with(".pat.gz")) out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Baseline: reading and inflating the same files, without parsing.
void BM_InflateEmbedded(benchmark::State& state) {
  auto paths = embedded();
  for (auto _ : state) {
    size_t total = 0;
    for (const auto& p : paths) {
      gzFile f = gzopen(p.c_str(), "rb");
      char buf[1 << 16];
      int n;
      while ((n = gzread(f, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
      gzclose(f);
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_InflateEmbedded)->Unit(benchmark::kMillisecond);

void BM_LoadEmbedded(benchmark::State& state) {
  auto paths = embedded();
  size_t modules = 0;
  for (auto _ : state) {
    auto t = kestrel::flirt::load_signatures(paths);
    modules = t.modules().size();
    benchmark::DoNotOptimize(t);
  }
  state.counters["modules"] = static_cast<double>(modules);
}
BENCHMARK(BM_LoadEmbedded)->Unit(benchmark::kMillisecond);

void BM_ApplyToStaticProgram(benchmark::State& state) {
  auto sigs = kestrel::flirt::load_signatures(embedded());
  auto ws = kestrel::load_file(SOURCE_ROOT + "/tests/data/flirt/prog2_x64.exe", kestrel::InputKind::PE);
  ws->analyze();
  for (auto _ : state) benchmark::DoNotOptimize(kestrel::flirt::apply_signatures(sigs, *ws));
  state.counters["functions"] = static_cast<double>(ws->functions().size());
}
BENCHMARK(BM_ApplyToStaticProgram)->Unit(benchmark::kMillisecond);

}  // namespace
