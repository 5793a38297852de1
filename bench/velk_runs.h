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
#include <cstdint>
#include <limits>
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

namespace detail {

// One spawn of `velk -q -j FILE` with standard output discarded, timed and waited for.
inline Run spawn_velk(const std::string& file) {
  const std::string exe = velk_program().string();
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

inline bool read_all(int fd, void* data, size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A program's peak resident memory as the kernel counts it (ru_maxrss) starts from that of
// the process it was spawned from: a benchmark that has just parsed a 200 MB report would
// lend its own peak to every velk it starts. So velk is started by a launcher forked while
// the benchmark is still small (before main), which runs one velk per request on its pipe.
class Launcher {
 public:
  Launcher() {
    int requests[2], answers[2];
    if (::pipe(requests) != 0 || ::pipe(answers) != 0) return;
    const pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
      ::close(requests[1]);
      ::close(answers[0]);
      serve(requests[0], answers[1]);
      ::_exit(0);
    }
    ::close(requests[0]);
    ::close(answers[1]);
    to_ = requests[1];
    from_ = answers[0];
  }

  // Through the launcher, or from here when it could not be started.
  Run run(const std::string& file) {
    const uint64_t size = file.size();
    if (to_ < 0 || ::write(to_, &size, sizeof size) != static_cast<ssize_t>(sizeof size) ||
        ::write(to_, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
      return spawn_velk(file);
    Run r;
    if (!read_all(from_, &r, sizeof r)) return Run{};
    return r;
  }

 private:
  static void serve(int in, int out) {
    for (uint64_t size = 0; read_all(in, &size, sizeof size) && size < 65536;) {
      std::string file(size, '\0');
      if (!read_all(in, file.data(), file.size())) return;
      const Run r = spawn_velk(file);
      if (::write(out, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) return;
    }
  }

  int to_ = -1;
  int from_ = -1;
};

inline Launcher& launcher() {
  static Launcher l;
  return l;
}

// Forks the launcher while the benchmark starts.
inline const bool launcher_started = (launcher(), true);

}  // namespace detail

// One whole run of `velk -q -j FILE`: its time, peak resident memory and exit status.
inline Run run_velk(const std::filesystem::path& input) { return detail::launcher().run(input.string()); }

// The velk runs of one benchmark: their total time and the highest peak memory.
struct RunTotals {
  double seconds = 0;
  double fastest = std::numeric_limits<double>::infinity();  // seconds of the fastest run
  long peak_kb = 0;

  // One more run on the input; the exit status when it failed, else 0.
  int add(const std::filesystem::path& input) {
    const Run r = run_velk(input);
    if (r.status != 0) return r.status;
    seconds += r.seconds;
    fastest = std::min(fastest, r.seconds);
    peak_kb = std::max(peak_kb, r.peak_kb);
    return 0;
  }
};

}  // namespace bench
