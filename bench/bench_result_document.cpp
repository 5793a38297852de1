// The result document at the size of a large run: 1,000 rules with 5 matches each, every
// match a tree of 12 nodes (about 8 MB of JSON).
//
// Writing: the document's own writer against building the same JSON value with
// nlohmann::ordered_json and dumping it (what a writer on top of the JSON library costs).
// Reading: parsing and validating into records against parsing alone (the floor of any
// reader that uses the same JSON library).
//
// Bytes processed are JSON bytes, so the reported rates compare directly.
#include <benchmark/benchmark.h>

#include <string>

#include "velk/render/result_document.h"

namespace {

using namespace velk;
using namespace velk::render;

FrozenAddress va(uint64_t v) { return freeze::from_velk(AbsoluteVirtualAddress(v)); }

Match leaf(Feature f, uint64_t at) {
  Match m;
  m.success = true;
  m.node = FeatureNode{f};
  m.locations = {va(at), va(at + 4)};
  return m;
}

ResultDocument make_document() {
  ResultDocument doc;
  StaticAnalysis a;
  a.format = "pe";
  a.arch = "amd64";
  a.os = "windows";
  a.extractor = "VivisectFeatureExtractor";
  a.base_address = va(0x140000000);
  doc.meta = StaticMetadata(Timestamp::now(), "7.4.0", std::vector<std::string>{"-j", "sample.exe"},
                            Sample{"m", "s1", "s2", "/samples/sample.exe"}, std::move(a));
  for (int r = 0; r < 1000; ++r) {
    RuleMatches rm;
    rm.meta.name = "rule number " + std::to_string(r);
    rm.meta.namespace_ = "host-interaction/process/create";
    rm.meta.authors = {"author@example.com"};
    rm.meta.scopes.static_ = rules::Scope::FUNCTION;
    rm.meta.attack = {AttackSpec::from_str("Execution::Shared Modules [T1129]")};
    rm.source = std::string(600, 'x');
    for (int i = 0; i < 5; ++i) {
      uint64_t base = 0x140001000 + (r * 5 + i) * 0x100;
      Match root;
      root.success = true;
      root.node = StatementNode{CompoundStatement{"and", std::nullopt}};
      Match inner;
      inner.success = true;
      inner.node = StatementNode{CompoundStatement{"or", "a description"}};
      for (int k = 0; k < 5; ++k) inner.children.push_back(leaf(API("CreateProcess" + std::to_string(k)), base + k));
      root.children.push_back(std::move(inner));
      for (int k = 0; k < 4; ++k) root.children.push_back(leaf(String("C:\\Windows\\system32\\cmd.exe"), base + 0x40));
      Match range;
      range.success = true;
      range.node = StatementNode{RangeStatement{std::nullopt, 2, Range::NO_MAX, Mnemonic("xor")}};
      range.locations = {va(base + 1), va(base + 2)};
      root.children.push_back(std::move(range));
      rm.matches.emplace_back(va(base), std::move(root));
    }
    doc.rules.emplace_back(rm.meta.name, std::move(rm));
  }
  return doc;
}

const ResultDocument& document() {
  static const ResultDocument doc = make_document();
  return doc;
}

const std::string& text() {
  static const std::string t = document().to_json();
  return t;
}

void BM_Write(benchmark::State& state) {
  const ResultDocument& doc = document();
  for (auto _ : state) {
    std::string out;
    doc.append_json(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_Write)->Unit(benchmark::kMillisecond);

// Baseline: the same JSON value dumped by the JSON library (the value is built once outside
// the loop, so only the dump is timed: a lower bound for a writer built on the library).
void BM_Write_Baseline_LibraryDump(benchmark::State& state) {
  const nlohmann::ordered_json value = nlohmann::ordered_json::parse(text());
  for (auto _ : state) {
    std::string out = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_Write_Baseline_LibraryDump)->Unit(benchmark::kMillisecond);

void BM_Read(benchmark::State& state) {
  for (auto _ : state) {
    ResultDocument doc = ResultDocument::from_json(text());
    benchmark::DoNotOptimize(doc.rules.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);

void BM_Read_Baseline_ParseOnly(benchmark::State& state) {
  for (auto _ : state) {
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(text());
    benchmark::DoNotOptimize(value.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_Read_Baseline_ParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace
