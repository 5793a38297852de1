// Speed of the PE and ELF file extractors: every file feature (embedded PE search, exports,
// imports, sections, strings, format) of the largest PE fixture, of a mingw-w64 DLL of
// several MB when the toolchain is installed, and of the system's libcrypto. Two baselines
// over the same bytes in the same run: one pass summing the bytes (the least any scan
// pays), and the ASCII and UTF-16 string scan alone with a counting sink (the bulk of the
// file features, without building features). Compare the bytes/s of each extractor with
// its baselines.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "velk/features/extractors/elffile.h"
#include "velk/features/extractors/pefile.h"
#include "velk/features/extractors/strings.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace ex = velk::features::extractors;

// The fixtures beside this source file.
std::string pe_fixture_dir() {
  const std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/../tests/data/pe";
}
std::string fixture(const char* name) { return pe_fixture_dir() + "/" + name; }

// The first file of the list that exists, read once.
const Bytes& load(const std::vector<std::string>& candidates) {
  static std::vector<std::pair<std::vector<std::string>, Bytes>> cache;
  for (auto& [key, bytes] : cache)
    if (key == candidates) return bytes;
  Bytes bytes;
  for (const auto& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    break;
  }
  cache.emplace_back(candidates, std::move(bytes));
  return cache.back().second;
}

// The largest executable or DLL of tests/data/pe.
const Bytes& pe_fixture() {
  static const std::vector<std::string> largest = [] {
    std::string best;
    uintmax_t best_size = 0;
    for (const auto& entry : std::filesystem::directory_iterator(pe_fixture_dir())) {
      const auto ext = entry.path().extension();
      if ((ext == ".exe" || ext == ".dll") && entry.file_size() > best_size) {
        best = entry.path().string();
        best_size = entry.file_size();
      }
    }
    return std::vector<std::string>{best, fixture("capabilities32.exe")};
  }();
  return load(largest);
}
const Bytes& pe_large() {
  return load({"/usr/lib/gcc/x86_64-w64-mingw32/12-win32/adalib/libgnat-12.dll",
               "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/adalib/libgnat-12.dll",
               "/usr/lib/gcc/x86_64-w64-mingw32/12-win32/libstdc++-6.dll"});
}
const Bytes& elf_large() {
  return load({"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "/usr/lib/x86_64-linux-gnu/libc.so.6"});
}

template <typename F>
void run(benchmark::State& state, const Bytes& bytes, F&& f) {
  if (bytes.empty()) {
    state.SkipWithError("input file not found");
    return;
  }
  uint64_t items = 0;
  for (auto _ : state) items += f(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["items"] = benchmark::Counter(static_cast<double>(items) / static_cast<double>(state.iterations()));
}

uint64_t sum_bytes(const Bytes& b) {
  const uint64_t sum = std::accumulate(b.begin(), b.end(), uint64_t(0));
  benchmark::DoNotOptimize(sum);
  return 0;
}

uint64_t count_strings(const Bytes& b) {
  uint64_t n = 0;
  auto count = [&n](std::string_view s, uint64_t) { n += !s.empty(); };
  ex::strings::extract_ascii_strings(b, ex::strings::DEFAULT_MIN_LENGTH, count);
  ex::strings::extract_unicode_strings(b, ex::strings::DEFAULT_MIN_LENGTH, count);
  return n;
}

template <typename Extractor>
uint64_t count_file_features(Extractor& extractor) {
  uint64_t n = 0;
  extractor.extract_file_features([&n](const velk::Feature&, const velk::Address&) { ++n; });
  return n;
}

// The extractor is built once; each iteration produces every file feature.
template <typename Extractor>
void file_features(benchmark::State& state, const Bytes& bytes) {
  if (bytes.empty()) {
    state.SkipWithError("input file not found");
    return;
  }
  Extractor extractor{Bytes(bytes)};
  run(state, bytes, [&](const Bytes&) { return count_file_features(extractor); });
}

// Construction (hashes, headers, global features) and every file feature.
template <typename Extractor>
void build_and_extract(benchmark::State& state, const Bytes& bytes) {
  run(state, bytes, [](const Bytes& b) {
    Extractor extractor{Bytes(b)};
    return count_file_features(extractor);
  });
}

void BM_Baseline_SumBytes_PEFixture(benchmark::State& s) { run(s, pe_fixture(), sum_bytes); }
void BM_Baseline_Strings_PEFixture(benchmark::State& s) { run(s, pe_fixture(), count_strings); }
void BM_FileFeatures_PEFixture(benchmark::State& s) { file_features<ex::PefileFeatureExtractor>(s, pe_fixture()); }
void BM_BuildAndFileFeatures_PEFixture(benchmark::State& s) {
  build_and_extract<ex::PefileFeatureExtractor>(s, pe_fixture());
}

void BM_Baseline_SumBytes_PELarge(benchmark::State& s) { run(s, pe_large(), sum_bytes); }
void BM_Baseline_Strings_PELarge(benchmark::State& s) { run(s, pe_large(), count_strings); }
void BM_FileFeatures_PELarge(benchmark::State& s) { file_features<ex::PefileFeatureExtractor>(s, pe_large()); }
void BM_BuildAndFileFeatures_PELarge(benchmark::State& s) {
  build_and_extract<ex::PefileFeatureExtractor>(s, pe_large());
}

void BM_Baseline_SumBytes_ELF(benchmark::State& s) { run(s, elf_large(), sum_bytes); }
void BM_Baseline_Strings_ELF(benchmark::State& s) { run(s, elf_large(), count_strings); }
void BM_FileFeatures_ELF(benchmark::State& s) { file_features<ex::ElfFeatureExtractor>(s, elf_large()); }
void BM_BuildAndFileFeatures_ELF(benchmark::State& s) { build_and_extract<ex::ElfFeatureExtractor>(s, elf_large()); }

BENCHMARK(BM_Baseline_SumBytes_PEFixture);
BENCHMARK(BM_Baseline_Strings_PEFixture);
BENCHMARK(BM_FileFeatures_PEFixture);
BENCHMARK(BM_BuildAndFileFeatures_PEFixture);
BENCHMARK(BM_Baseline_SumBytes_PELarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Strings_PELarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileFeatures_PELarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAndFileFeatures_PELarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_SumBytes_ELF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_Strings_ELF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileFeatures_ELF)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildAndFileFeatures_ELF)->Unit(benchmark::kMillisecond);

}  // namespace
