// Speed and memory of kestrel analysis. For each program (the largest committed fixture
// and a system library of several megabytes, when present) two benchmarks run in the same
// process: the baseline, one linear Zydis pass over the executable bytes (decode, skip
// one byte on invalid bytes), and the full load plus analysis. Both report executable
// bytes per second; the ratio of the two is the analysis cost in linear passes. The
// analysis benchmark also reports peak_rss_x_file: the growth of the peak resident set
// during one analysis (peak reset through /proc/self/clear_refs), divided by the file size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "kestrel_programs.h"
#include "kestrel/loader.h"

namespace {

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

using bench::Program;

uint64_t code_bytes(const kestrel::Workspace& ws) {
  uint64_t n = 0;
  for (const auto& m : ws.memory().maps())
    if (m.executable()) n += m.bytes.size();
  return n;
}

void linear_decode(benchmark::State& state, std::string path) {
  auto bytes = kestrel::read_file(path);
  auto ws = kestrel::load(bytes, kestrel::InputKind::AUTO);
  kestrel::Decoder dec(ws->arch());
  uint64_t total = code_bytes(*ws);
  size_t count = 0;
  for (auto _ : state) {
    for (const auto& m : ws->memory().maps()) {
      if (!m.executable()) continue;
      size_t off = 0;
      kestrel::Instruction insn;
      while (off < m.bytes.size()) {
        std::span<const uint8_t> b(m.bytes.data() + off, std::min<size_t>(15, m.bytes.size() - off));
        if (dec.decode(m.start + off, b, insn)) {
          off += insn.length;
          ++count;
        } else {
          ++off;
        }
      }
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void analyze(benchmark::State& state, std::string path) {
  auto bytes = kestrel::read_file(path);
  uint64_t total = 0;
  // One measured analysis for the peak memory.
  {
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = status_kb("VmRSS:");
    auto ws = kestrel::load(bytes, kestrel::InputKind::AUTO);
    ws->analyze();
    total = code_bytes(*ws);
    long peak = status_kb("VmHWM:");
    state.counters["peak_rss_x_file"] = double(peak - before) * 1024.0 / double(bytes.size());
    state.counters["functions"] = double(ws->functions().size());
  }
  for (auto _ : state) {
    auto ws = kestrel::load(bytes, kestrel::InputKind::AUTO);
    ws->analyze();
    benchmark::DoNotOptimize(ws->functions().size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

int register_all = [] {
  for (const auto& p : bench::kestrel_programs()) {
    benchmark::RegisterBenchmark(("linear_decode/" + p.name).c_str(), linear_decode, p.path)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("analyze/" + p.name).c_str(), analyze, p.path)->Unit(benchmark::kMillisecond);
  }
  return 0;
}();

}  // namespace
