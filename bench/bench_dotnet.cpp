// Speed of the .NET metadata reader and the .NET file features on mscorlib.dll of Mono
// (/usr/lib/mono/4.5, from mono-devel): reading every table and heap (every cell decoded,
// strings, blobs, GUIDs and references resolved, every #US entry), and extracting every
// file and global feature. The baseline is one SHA-256 pass over the same bytes in the same
// run; compare the bytes/s of each with it.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "velk/features/extractors/dotnetfile.h"
#include "velk/formats/dotnet.h"
#include "velk/log.h"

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

}  // namespace

BENCHMARK(BM_Baseline_Sha256);
BENCHMARK(BM_Dotnet_ReadAllTablesAndHeaps);
BENCHMARK(BM_Dotnet_AllFileFeatures);
BENCHMARK(BM_Dotnet_MetadataFileFeatures);
