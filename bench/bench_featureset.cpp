// Feature set building and lookup at the size of a large function or file scope: 100,000
// distinct features (api, string, number, mnemonic, offset), each seen at an address.
// Baseline in the same run: a node-based std::unordered_map<Feature, std::set<Address>>.
//
// Items processed are inserts or lookups, so the reported items/s give ns per operation.
#include <benchmark/benchmark.h>

#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "velk/features/common.h"
#include "velk/perf.h"

namespace {

using namespace velk;

constexpr size_t N = 100000;

// Inserts pair each feature with an address of its own; hits hold those same features in shuffled
// order; misses hold features of the same kinds that are never inserted.
struct Data {
  std::vector<std::pair<Feature, Address>> inserts;
  std::vector<Feature> hits;
  std::vector<Feature> misses;
};

// i % 10 picks the kind: 0–1 API, 2–4 String, 5–6 Number, 7 Mnemonic, 8–9 Offset, so N gives 20%
// API, 30% strings, 20% numbers, 10% mnemonics and 20% offsets; for example i = 12 gives the
// String "some string of the program number 12".
Feature make_feature(size_t i, bool miss) {
  // Miss features have the same kinds but values that never occur in the set.
  std::string tag = miss ? "~" : "";
  // The salt keeps miss numbers and offsets apart from hits: hit numbers reach at most 99,999 ×
  // 7919 = 791,892,081, below the salt of 1,000,000,007, and hit offsets reach at most 799,992,
  // below the miss start of 8,000,000,056; miss strings carry a "~" prefix.
  uint64_t salt = miss ? 1000000007ULL : 0;
  switch (i % 10) {
    case 0:
    case 1:
      return API(tag + "kernel32.Function" + std::to_string(i));
    case 2:
    case 3:
    case 4:
      return String(tag + "some string of the program number " + std::to_string(i));
    case 5:
    case 6:
      return Number(i * 7919 + salt);
    case 7:
      return Mnemonic(tag + "mnem" + std::to_string(i));
    default:
      return Offset(i * 8 + salt * 8);
  }
}

const Data& data() {
  static const Data d = [] {
    Data d;
    d.inserts.reserve(N);
    // Each address is 0x401000 + i × 4, distinct for each i, so every feature ends up with exactly
    // one address.
    for (size_t i = 0; i < N; ++i) d.inserts.emplace_back(make_feature(i, false), AbsoluteVirtualAddress(0x401000 + i * 4));
    // A fixed seed gives the same lookup order on every run, and the shuffle keeps lookups from
    // following insertion order.
    std::mt19937_64 rng(42);
    std::vector<size_t> order(N);
    for (size_t i = 0; i < N; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t i : order) d.hits.push_back(make_feature(i, false));
    for (size_t i = 0; i < N; ++i) d.misses.push_back(make_feature(i, true));
    return d;
  }();
  return d;
}

void BM_FeatureSetBuild(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) {
    // A fresh set each iteration, so every iteration times a build from empty of all N inserts.
    FeatureSet fs;
    for (const auto& [f, a] : d.inserts) fs.add(f, a);
    benchmark::DoNotOptimize(fs.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}

void BM_BaselineBuild(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) {
    // The baseline allocates one map node and one std::set per feature, the layout the file's
    // header calls node-based.
    std::unordered_map<Feature, std::set<Address>> m;
    for (const auto& [f, a] : d.inserts) m[f].insert(a);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}

// Building including the construction (interning) of each feature, as an extractor does.
void BM_FeatureSetBuildWithConstruction(benchmark::State& state) {
  for (auto _ : state) {
    FeatureSet fs;
    // Unlike BM_FeatureSetBuild, make_feature runs inside the timed loop, so the string building
    // and construction of every feature count too.
    for (size_t i = 0; i < N; ++i) fs.add(make_feature(i, false), AbsoluteVirtualAddress(0x401000 + i * 4));
    benchmark::DoNotOptimize(fs.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}

// Built outside the timing loops of the lookup benchmarks, from the same inserts as
// BM_FeatureSetBuild.
FeatureSet built_set() {
  FeatureSet fs;
  for (const auto& [f, a] : data().inserts) fs.add(f, a);
  return fs;
}

void BM_FeatureSetLookupHit(benchmark::State& state) {
  const auto& d = data();
  FeatureSet fs = built_set();
  for (auto _ : state) {
    size_t found = 0;
    // Every hit is in the set, so found should reach N; it is kept only so the lookups are not
    // optimized away.
    for (const auto& f : d.hits) found += fs.find(f) != nullptr;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}

void BM_FeatureSetLookupMiss(benchmark::State& state) {
  const auto& d = data();
  FeatureSet fs = built_set();
  for (auto _ : state) {
    size_t found = 0;
    for (const auto& f : d.misses) found += fs.find(f) != nullptr;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}

std::unordered_map<Feature, std::set<Address>> built_baseline() {
  std::unordered_map<Feature, std::set<Address>> m;
  for (const auto& [f, a] : data().inserts) m[f].insert(a);
  return m;
}

void BM_BaselineLookupHit(benchmark::State& state) {
  const auto& d = data();
  auto m = built_baseline();
  for (auto _ : state) {
    size_t found = 0;
    for (const auto& f : d.hits) found += m.find(f) != m.end();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}

void BM_BaselineLookupMiss(benchmark::State& state) {
  const auto& d = data();
  auto m = built_baseline();
  for (auto _ : state) {
    size_t found = 0;
    for (const auto& f : d.misses) found += m.find(f) != m.end();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}

// The default evaluation: one lookup, a Result, and the two performance counters.
void BM_FeatureEvaluateHit(benchmark::State& state) {
  const auto& d = data();
  FeatureSet fs = built_set();
  for (auto _ : state) {
    size_t ok = 0;
    // Only the first 10,000 shuffled hits are evaluated, which is why items processed use 10,000
    // instead of N.
    for (size_t i = 0; i < 10000; ++i) ok += d.hits[i].evaluate(fs).success;
    benchmark::DoNotOptimize(ok);
  }
  // Clears the performance counters the evaluations advanced, after the timed loop, so they do not
  // carry over to later benchmarks.
  perf::reset();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 10000));
}

// Copying the whole set, as the matcher does when the first rule of a scope matches.
void BM_FeatureSetCopy(benchmark::State& state) {
  FeatureSet fs = built_set();
  for (auto _ : state) {
    // Each iteration copies the whole set of N features and destroys the copy at the end of the
    // iteration; both costs are timed.
    FeatureSet copy = fs;
    benchmark::DoNotOptimize(copy.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));
}

// Milliseconds suit these benchmarks because each iteration does 100,000 operations, or 10,000 for
// the evaluation.
BENCHMARK(BM_FeatureSetBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineBuild)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeatureSetBuildWithConstruction)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeatureSetLookupHit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineLookupHit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeatureSetLookupMiss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BaselineLookupMiss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeatureEvaluateHit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FeatureSetCopy)->Unit(benchmark::kMillisecond);

}  // namespace
