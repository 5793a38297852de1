// Speed of the .NET metadata reader, the .NET file features and the "dotnet" backend on
// mscorlib.dll of Mono (/usr/lib/mono/4.5, from mono-devel):
//   - reading every table and heap (every cell decoded, strings, blobs, GUIDs and
//     references resolved, every #US entry), and extracting every file and global feature,
//     against one SHA-256 pass over the same bytes in the same run (compare bytes/s);
//   - Search_vs_Decode: every iteration times, one after the other, the baseline (parse the
//     file, read every method body and decode its CIL once) and the whole "dotnet" search
//     (extractor, extraction and matching with the bundled rules, loaded once outside the
//     timing, as velk runs it). Counters: decode_ms, search_ms (means) and x_search, the
//     ratio; the target is at most 10.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "velk/capabilities/common.h"
#include "velk/features/extractors/dnfile/extractor.h"
#include "velk/features/extractors/dotnetfile.h"
#include "velk/formats/cil.h"
#include "velk/formats/dotnet.h"
#include "velk/log.h"
#include "velk/main.h"
#include "velk/rules/ruleset.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes& mscorlib() {
  static const Bytes bytes = [] {
    std::ifstream in("/usr/lib/mono/4.5/mscorlib.dll", std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  return bytes;
}

template <typename F>
void run(benchmark::State& state, F&& f) {
  const Bytes& bytes = mscorlib();
  if (bytes.empty()) {
    state.SkipWithError("/usr/lib/mono/4.5/mscorlib.dll not found (scripts/setup.sh --dev)");
    return;
  }
  velk::log::set_root_level(velk::log::Level::Warning);
  for (auto _ : state) f(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_Baseline_Sha256(benchmark::State& state) {
  run(state, [](const Bytes& b) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md[0]);
  });
}

void BM_Dotnet_ReadAllTablesAndHeaps(benchmark::State& state) {
  run(state, [](const Bytes& b) {
    const velk::formats::DotnetFile file(b);
    benchmark::DoNotOptimize(velk::formats::dotnet::decode_all(file).sum);
  });
}

void BM_Dotnet_AllFileFeatures(benchmark::State& state) {
  namespace dotnetfile = velk::features::extractors::dotnetfile;
  run(state, [](const Bytes& b) {
    const velk::formats::DotnetFile file(b);
    size_t n = dotnetfile::extract_global_features(file).size();
    dotnetfile::extract_file_features(file, [&n](const velk::Feature&, const velk::Address&) { ++n; });
    benchmark::DoNotOptimize(n);
  });
}

// The same without the string scan of the whole file: what the metadata costs.
void BM_Dotnet_MetadataFileFeatures(benchmark::State& state) {
  namespace dotnetfile = velk::features::extractors::dotnetfile;
  run(state, [](const Bytes& b) {
    const velk::formats::DotnetFile file(b);
    size_t n = 0;
    auto count = [&n](const velk::Feature&, const velk::Address&) { ++n; };
    for (const auto& [name, handler] : dotnetfile::FILE_HANDLERS)
      if (name != "extract_file_strings") handler(file, count);
    benchmark::DoNotOptimize(n);
  });
}

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The baseline: every method body read and its CIL decoded once.
size_t decode_every_body(const Bytes& b) {
  const velk::formats::DotnetFile file(b);
  namespace dn = velk::features::extractors::dnfile;
  velk::formats::cil::DecodedBody code;
  size_t n = 0;
  for (const auto& [token, body] : dn::get_dotnet_managed_method_bodies(file)) {
    velk::formats::cil::decode(body.code, code);
    n += code.instructions.size();
  }
  return n;
}

void BM_Baseline_DecodeEveryBody(benchmark::State& state) {
  run(state, [](const Bytes& b) { benchmark::DoNotOptimize(decode_every_body(b)); });
}

void BM_Dotnet_Search_vs_Decode(benchmark::State& state) {
  if (mscorlib().empty()) {
    state.SkipWithError("/usr/lib/mono/4.5/mscorlib.dll not found (scripts/setup.sh --dev)");
    return;
  }
  velk::log::set_root_level(velk::log::Level::Warning);
  namespace fs = std::filesystem;
  static const auto rules = velk::get_rules({fs::path(__FILE__).parent_path().parent_path() / "rules"},
                                            fs::temp_directory_path(), false);
  double decode = 0, search = 0;
  size_t matched = 0;
  for (auto _ : state) {
    double t0 = now_s();
    benchmark::DoNotOptimize(decode_every_body(mscorlib()));
    double t1 = now_s();
    velk::features::extractors::dnfile::DnfileFeatureExtractor ex(mscorlib());
    matched += velk::capabilities::find_capabilities(*rules, ex, true).matches.size();
    double t2 = now_s();
    decode += t1 - t0;
    search += t2 - t1;
  }
  benchmark::DoNotOptimize(matched);
  const double n = static_cast<double>(state.iterations());
  state.counters["decode_ms"] = 1000 * decode / n;
  state.counters["search_ms"] = 1000 * search / n;
  state.counters["x_search"] = search / decode;
}

}  // namespace

BENCHMARK(BM_Baseline_Sha256);
BENCHMARK(BM_Dotnet_ReadAllTablesAndHeaps);
BENCHMARK(BM_Dotnet_AllFileFeatures);
BENCHMARK(BM_Dotnet_MetadataFileFeatures);
BENCHMARK(BM_Baseline_DecodeEveryBody);
BENCHMARK(BM_Dotnet_Search_vs_Decode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
