// Shared by the whole-run benchmarks: a wall clock, the list of inputs named by an
// environment variable, and one run of the velk program beside the benchmark (`velk -q -j
// FILE`, standard output discarded) with its time, peak memory and exit status.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The paths of the environment variable, separated by ':'; nullopt when it is not set.
inline std::optional<std::vector<std::filesystem::path>> files_from_env(const char* variable) {
  const char* env = std::getenv(variable);
  if (!env) return std::nullopt;
  std::vector<std::filesystem::path> out;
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

// The velk program beside this benchmark in the build tree.
inline std::filesystem::path velk_program() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "velk";
}

struct Run {
  double seconds = 0;
  long peak_kb = 0;
  int status = -1;
};

inline Run run_velk(const std::filesystem::path& input) {
  const std::string exe = velk_program().string();
  const std::string file = input.string();
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>("-q"), const_cast<char*>("-j"),
                             const_cast<char*>(file.c_str()), nullptr};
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

// The velk runs of one benchmark: their total time and the highest peak memory.
struct RunTotals {
  double seconds = 0;
  long peak_kb = 0;

  // One more run on the input; the exit status when it failed, else 0.
  int add(const std::filesystem::path& input) {
    const Run r = run_velk(input);
    if (r.status != 0) return r.status;
    seconds += r.seconds;
    peak_kb = std::max(peak_kb, r.peak_kb);
    return 0;
  }
};

}  // namespace bench
