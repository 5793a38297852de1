// velk-scan against the way pipelines ran velk before it: a shell loop that starts
// `velk -q -j FILE` once per file, over the same 200 small inputs, in the same run.
// The inputs are made from the test fixtures: 100 copies of a small ELF program and 100 of
// a small PE program, each with a different byte appended (an overlay), so that no file is
// a duplicate of another.
//
// Counters: files, loop_s and loop_files_per_s (the shell loop), scan_s and
// scan_files_per_s (`velk-scan -j 2 -q -o FILE DIR`), speedup (loop_s / scan_s).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velk_runs.h"

namespace {

namespace fs = std::filesystem;

constexpr int INPUTS_PER_KIND = 100;

fs::path make_inputs() {
  const fs::path dir = fs::temp_directory_path() / ("velk_bench_scan_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path data = fs::path(VELK_SOURCE_ROOT) / "tests" / "data";
  const std::pair<fs::path, std::string> kinds[] = {{data / "elf" / "hello_dyn", "elf"},
                                                    {data / "samples" / "tcp_client64.exe", "exe"}};
  for (const auto& [source, ending] : kinds) {
    std::ifstream in(source, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int i = 0; i < INPUTS_PER_KIND; ++i) {
      std::ofstream out(dir / (std::to_string(i) + "." + ending), std::ios::binary);
      out << bytes << "overlay " << i;
    }
  }
  return dir;
}

// Runs the program and waits; answers the exit status (-1 when it did not exit).
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int status = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void scan_run(benchmark::State& state) {
  const fs::path dir = make_inputs();
  const std::string velk = bench::velk_program().string();
  const std::string scan = (bench::velk_program().parent_path() / "velk-scan").string();
  const std::string out = (dir.parent_path() / (dir.filename().string() + ".jsonl")).string();
  const double files = 2.0 * INPUTS_PER_KIND;
  // The rule cache is written by a first run, as it would be on a machine that scans daily.
  run({velk, "-q", "-j", (dir / "0.elf").string()});
  double loop_s = 0, scan_s = 0;
  for (auto _ : state) {
    double t0 = bench::now_s();
    const int loop = run({"/bin/sh", "-c", "for f in \"$1\"/*; do \"$0\" -q -j \"$f\" >/dev/null; done", velk,
                          dir.string()});
    loop_s += bench::now_s() - t0;
    t0 = bench::now_s();
    const int scanned = run({scan, "-j", "2", "-q", "-o", out, dir.string()});
    scan_s += bench::now_s() - t0;
    if (loop != 0 || scanned != 0) {
      state.SkipWithError("a run failed");
      break;
    }
  }
  fs::remove_all(dir);
  fs::remove(out);
  const double n = static_cast<double>(state.iterations());
  state.counters["files"] = files;
  state.counters["loop_s"] = loop_s / n;
  state.counters["loop_files_per_s"] = files * n / loop_s;
  state.counters["scan_s"] = scan_s / n;
  state.counters["scan_files_per_s"] = files * n / scan_s;
  state.counters["speedup"] = loop_s / scan_s;
}

BENCHMARK(scan_run)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

}  // namespace
