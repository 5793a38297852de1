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
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrel/kestrel.h"
#include "velk/formats/elf.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<fs::path> programs() {
  std::vector<fs::path> out;
  if (const char* env = std::getenv("VELK_BENCH_FILES")) {
    std::string list = env;
    size_t at = 0;
    while (at <= list.size()) {
      size_t end = list.find(':', at);
      if (end == std::string::npos) end = list.size();
      if (end > at) out.emplace_back(list.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  for (const char* p : {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", "/usr/bin/python3.11",
                        "/usr/bin/aarch64-linux-gnu-ld.gold",
                        "/usr/bin/aarch64-linux-gnu-lto-dump-12",
                        "/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1"})
    if (fs::exists(p)) out.emplace_back(p);
  return out;
}

// The velk program beside this benchmark in the build tree.
fs::path velk_program() { return fs::read_symlink("/proc/self/exe").parent_path() / "velk"; }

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

struct Run {
  double seconds = 0;
  long peak_kb = 0;
  int status = -1;
};

Run run_velk(const fs::path& input) {
  const std::string exe = velk_program().string();
  const std::string file = input.string();
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>("-q"),
                             const_cast<char*>("-j"), const_cast<char*>(file.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Run r;
  const double t0 = now_s();
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return r;
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  r.seconds = now_s() - t0;
  r.peak_kb = usage.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  posix_spawn_file_actions_destroy(&actions);
  return r;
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
    const Run r = run_velk(path);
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
