// Costs on the hot paths of logging and progress: advancing a progress bar whose display
// thread is drawing, against a bare atomic counter; decoding JSON lines through the lazy
// reader, against parsing the same lines directly; rendering a log message's markup.
#include <benchmark/benchmark.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "velk/helpers.h"
#include "velk/log.h"
#include "velk/progress.h"
#include "velk/terminal/console.h"

namespace {

void BM_CounterBaseline(benchmark::State& state) {
  std::atomic<uint64_t> counter{0};
  for (auto _ : state) counter.fetch_add(1, std::memory_order_relaxed);
  benchmark::DoNotOptimize(counter.load());
}
BENCHMARK(BM_CounterBaseline);

void BM_ProgressAdvance(benchmark::State& state) {
  // The console is a Memory console marked as a terminal 120 columns wide, so the bar has a
  // display to draw into while the loop advances it.
  velk::terminal::Console console(velk::terminal::Console::Memory{.terminal = true, .width = 120});
  // The total of 1,000,000,000 stays far above the advances made here, so the bar is still
  // unfinished at every advance being timed.
  velk::VelkProgressBar bar({.description = "matching", .total = 1'000'000'000, .unit = "functions"}, {}, &console);
  for (auto _ : state) bar.advance();
  benchmark::DoNotOptimize(bar.completed());
}
BENCHMARK(BM_ProgressAdvance);

// Builds n copies of one JSON object, each followed by a newline, so the text holds exactly n
// lines for both readers.
std::string make_lines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i)
    text += R"({"Plugin": "syscall", "TimeStamp": "1716.5", "PID": 4321, "TID": 17, "Method": "NtCreateFile", "Arguments": {"FileHandle": "0x1c", "DesiredAccess": "0x120089"}})"
            "\n";
  return text;
}

// The text is split into lines before the timing loop, so only the parses are timed; bytes
// processed count the whole text, newlines included, as BM_DecodeJsonLines does, so the two
// bytes/s figures compare.
void BM_JsonParseBaseline(benchmark::State& state) {
  std::string text = make_lines(1000);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  for (auto _ : state)
    for (const auto& l : lines) benchmark::DoNotOptimize(nlohmann::json::parse(l));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseBaseline);

void BM_DecodeJsonLines(benchmark::State& state) {
  std::string text = make_lines(1000);
  for (auto _ : state) {
    // A new stream is made each iteration because the reader consumes it; creating the reader is
    // therefore part of each timed iteration.
    std::istringstream in(text);
    auto lines = velk::helpers::decode_json_lines(in);
    while (auto v = lines->next()) benchmark::DoNotOptimize(*v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeJsonLines);

void BM_FormatLogRecord(benchmark::State& state) {
  // One fixed Debug record with a long message; every iteration formats it with the same
  // arguments, so only the rendering of its markup is timed.
  velk::log::Record r{velk::log::Level::Debug, "velk.capabilities.static",
                      "analyzed function 0x401000 and extracted 120 features, 3 matches in 0.01s",
                      "src/velk/capabilities/static.cpp", 120};
  for (auto _ : state) benchmark::DoNotOptimize(velk::log::format_record(r, 120, true));
}
BENCHMARK(BM_FormatLogRecord);

}  // namespace
