// Whole runs of the velk program (`velk -q -j FILE`, as a user starts it, embedded rules)
// against one linear full decode (Zydis, every operand) of the same file's executable
// code, in the same run. The linear decode is the floor for any tool that looks at every
// instruction once; the ratio says how many such passes a whole run costs.
//
// Programs: a few large system executables of typical compiled C and C++ code, and
// libcrypto (large assembler functions), each when present; VELK_BENCH_FILES (paths
// separated by ':') replaces the list.
//
// Counters: code_mb (executable bytes decoded), decode_s (one linear decode), velk_s
// (wall time of the run), each the fastest of the iterations, ratio (velk_s / decode_s),
// peak_mb (the run's peak resident memory) and x_input (peak memory over the input's
// size).
#include <Zydis/Zydis.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <span>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrel/kestrel.h"
#include "velk/formats/elf.h"
#include "velk_runs.h"


namespace {

namespace fs = std::filesystem;

using bench::now_s;

std::vector<fs::path> programs() {
  if (auto listed = bench::files_from_env("VELK_BENCH_FILES")) return *listed;
  std::vector<fs::path> out;
  for (const char* p : {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "/usr/bin/python3.11",
                        "/usr/bin/aarch64-linux-gnu-ld.gold",
                        "/usr/bin/aarch64-linux-gnu-lto-dump-12",
                        "/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1"})
    if (fs::exists(p)) out.emplace_back(p);
  return out;
}

struct Linear {
  uint64_t code_bytes = 0;
  uint64_t instructions = 0;
};

// One pass over the executable code, an instruction after another (a byte on to the next
// when the bytes decode to nothing).
Linear linear_decode(const kestrel::Workspace& ws) {
  ZydisDecoder decoder;
  if (ws.arch() == kestrel::Arch::AMD64)
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64);
  else
    ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_COMPAT_32, ZYDIS_STACK_WIDTH_32);
  // The executable sections: of an ELF file its SHF_EXECINSTR sections (a segment that
  // is executable may hold read-only data too), of a PE image its executable maps.
  std::vector<std::span<const uint8_t>> code;
  for (const kestrel::FileSection& s : ws.file().sections) {
    if (!(s.flags & velk::formats::SHF_EXECINSTR) || s.type == velk::formats::SHT_NOBITS) continue;
    const auto v = ws.memory().view(s.address);
    code.push_back(v.first(static_cast<size_t>(std::min<uint64_t>(v.size(), s.size))));
  }
  if (code.empty())
    for (const kestrel::MemoryMap& m : ws.memory().maps())
      if (m.executable()) code.push_back(m.bytes.span());
  Linear out;
  ZydisDecodedInstruction insn;
  ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
  for (const std::span<const uint8_t> bytes : code) {
    const uint8_t* p = bytes.data();
    const size_t n = bytes.size();
    out.code_bytes += n;
    for (size_t at = 0; at < n;) {
      if (ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder, p + at, n - at, &insn, ops))) {
        at += insn.length;
        ++out.instructions;
      } else {
        ++at;
      }
    }
  }
  return out;
}

void whole_run(benchmark::State& state, fs::path path) {
  const auto ws = kestrel::load_file(path.string(), kestrel::InputKind::AUTO);
  const double size_mb = static_cast<double>(fs::file_size(path)) / 1e6;
  // Each time is the fastest of the iterations: noise from the rest of the machine only
  // ever adds time, so the minimum is the steadiest estimate of either.
  double decode_s = 1e30, velk_s = 1e30;
  long peak_kb = 0;
  Linear lin;
  for (auto _ : state) {
    const double t0 = now_s();
    lin = linear_decode(*ws);
    decode_s = std::min(decode_s, now_s() - t0);
    const bench::Run r = bench::run_velk(path);
    if (r.status != 0) {
      state.SkipWithError(("velk exited with status " + std::to_string(r.status)).c_str());
      return;
    }
    velk_s = std::min(velk_s, r.seconds);
    peak_kb = std::max(peak_kb, r.peak_kb);
  }
  state.counters["code_mb"] = static_cast<double>(lin.code_bytes) / 1e6;
  state.counters["decode_s"] = decode_s;
  state.counters["velk_s"] = velk_s;
  state.counters["ratio"] = velk_s / decode_s;
  state.counters["peak_mb"] = static_cast<double>(peak_kb) / 1e3;
  state.counters["x_input"] = static_cast<double>(peak_kb) / 1e3 / size_mb;
}

int register_all = [] {
  for (const fs::path& p : programs()) {
    // Large inputs run for tens of seconds: once is enough for a ratio measured within
    // the iteration.
    const int iterations = fs::file_size(p) > 20'000'000 ? 1 : 5;
    benchmark::RegisterBenchmark(("whole_run/" + p.filename().string()).c_str(), whole_run, p)
        ->Unit(benchmark::kSecond)
        ->UseRealTime()
        ->Iterations(iterations);
  }
  return 0;
}();

}  // namespace
