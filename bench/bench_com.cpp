// The COM database: cost of the first use (building the name index) and of a lookup,
// against a baseline that copies the tables into a std::unordered_map of strings, as a
// straightforward loader would.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "velk/features/com/com.h"

namespace {

using velk::com::ComTable;
using velk::com::ComType;
using velk::com::GuidTexts;
namespace detail = velk::com::detail;

using BaselineMap = std::unordered_map<std::string, std::vector<std::string>>;

BaselineMap build_baseline(const ComTable& table) {
  BaselineMap map;
  for (const auto& [name, guids] : table) map.emplace(name, std::vector<std::string>(guids.begin(), guids.end()));
  return map;
}

// Names to look up: every tenth name of the table plus as many misses.
std::vector<std::string> probe_names(const ComTable& table) {
  std::vector<std::string> names;
  for (size_t i = 0; i < table.size(); i += 10) {
    names.emplace_back(table.at(i).name);
    names.push_back(names.back() + "_x");
  }
  return names;
}

void BM_FirstUse_Index(benchmark::State& state) {
  for (auto _ : state) {
    ComTable classes(detail::COM_CLASS_DATA);
    ComTable interfaces(detail::COM_INTERFACE_DATA);
    benchmark::DoNotOptimize(&classes);
    benchmark::DoNotOptimize(&interfaces);
  }
}
BENCHMARK(BM_FirstUse_Index)->Unit(benchmark::kMicrosecond);

void BM_FirstUse_BaselineUnorderedMap(benchmark::State& state) {
  const ComTable classes(detail::COM_CLASS_DATA), interfaces(detail::COM_INTERFACE_DATA);
  for (auto _ : state) {
    auto a = build_baseline(classes);
    auto b = build_baseline(interfaces);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_FirstUse_BaselineUnorderedMap)->Unit(benchmark::kMicrosecond);

void BM_Lookup_Index(benchmark::State& state) {
  const ComTable& table = velk::com::load_com_database(ComType::INTERFACE);
  const auto names = probe_names(table);
  for (auto _ : state)
    for (const auto& n : names) benchmark::DoNotOptimize(table.find(n));
  state.SetItemsProcessed(state.iterations() * names.size());
}
BENCHMARK(BM_Lookup_Index);

void BM_Lookup_BaselineUnorderedMap(benchmark::State& state) {
  const ComTable& table = velk::com::load_com_database(ComType::INTERFACE);
  const auto map = build_baseline(table);
  const auto names = probe_names(table);
  for (auto _ : state)
    for (const auto& n : names) benchmark::DoNotOptimize(map.find(n));
  state.SetItemsProcessed(state.iterations() * names.size());
}
BENCHMARK(BM_Lookup_BaselineUnorderedMap);

}  // namespace
