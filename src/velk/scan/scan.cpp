/*
 * Runs velk over many files at once: it parses the command line, walks and filters the input
 * paths, opens or resumes the JSON-lines output, and then drives a pool of worker processes
 * through the Scan class. Each file passes through a fixed exchange with its worker: a JOB frame
 * carrying the path, a HASHES reply, a GO or SKIP decision taken in hand-out order, then a RESULT
 * reply. Scan shares one output, the totals and the table of first paths per SHA-256 across all
 * slots, and a poll loop that also watches a signal pipe. When the loop ends, run_scan prints
 * closing tables from the totals.
 */
#include "velk/scan/scan.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>

#include "velk/exceptions.h"
#include "velk/log.h"
#include "velk/main.h"
#include "velk/progress.h"
#include "velk/scan/walk.h"
#include "velk/scan/worker.h"
#include "velk/terminal/console.h"
#include "velk/terminal/table.h"
#include "velk/util/json_text.h"
#include "velk/util/mapped_file.h"
#include "velk/version.h"

namespace velk::scan {

namespace argparse = util::argparse;
using argparse::Action;

namespace {

// The logger is looked up once and kept as a static reference for every later call.
log::Logger& logger() {
  static log::Logger& l = log::get_logger("velk.scan");
  return l;
}

std::string esc(std::string_view text) { return log::escape_markup(text); }

// More worker processes than this only queue for the processors and hold pipes.
constexpr unsigned MAX_JOBS = 256;
// Rows of the closing tables.
constexpr size_t TOP_CAPABILITIES = 10;
constexpr size_t TOP_SLOWEST = 5;

// Accepts only plain decimal digits with no sign, no trailing text and no value above max. For
// example, "12x" stops stoull after 2 of its 3 characters and is refused, and "-1" is refused by
// its first character. It returns the text itself, so the parsed number is read again later with
// stoull or stod.
argparse::Value whole_number(const std::string& text, unsigned long long max) {
  size_t used = 0;
  unsigned long long v = 0;
  try {
    v = std::stoull(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty() || text[0] == '-' || text[0] == '+' || v > max)
    throw argparse::ArgumentTypeError(fmt::format("invalid value: '{}' (a whole number up to {})", text, max));
  return text;
}

argparse::Value jobs_value(const std::string& text) {
  argparse::Value v = whole_number(text, MAX_JOBS);
  // whole_number already proved the text is a number, so stoull cannot throw here; "0" and "00"
  // both reach this check and are refused.
  if (std::stoull(text) == 0) throw argparse::ArgumentTypeError("invalid value: '0' (at least one worker)");
  return v;
}
argparse::Value seconds_value(const std::string& text) { return whole_number(text, 365ull * 24 * 3600); }
argparse::Value megabytes_value(const std::string& text) { return whole_number(text, 1ull << 30); }

}  // namespace

// The vector is built on the first call and then shared; a monostate default_value means the
// option has no default.
const std::vector<OptionSpec>& scan_options() {
  static const std::vector<OptionSpec> options = {
      {{"paths"}, Action::Append, "PATH", {}, "files and directories to scan"},
      {{"-o", "--output"}, Action::Store, "FILE", {},
       "write the JSON lines to FILE (appended to with --resume), default: standard output"},
      {{"-j", "--jobs"}, Action::Store, "N", {}, "number of worker processes, default: one per processor", jobs_value},
      {{"-r", "--rules"}, Action::Append, "RULES",
       std::vector<std::string>{std::string(RULES_PATH_DEFAULT_STRING)},
       "path to rule file or directory, use embedded rules by default"},
      {{"-s", "--signatures"}, Action::Store, "SIGS", std::string(SIGNATURES_PATH_DEFAULT_STRING),
       "path to .sig/.pat file or directory used to identify library functions, use embedded signatures by "
       "default"},
      {{"--timeout"}, Action::Store, "S", std::string("300"),
       "seconds one file may take before its worker is killed, 0: no limit (default 300)", seconds_value},
      {{"--max-memory"}, Action::Store, "MB", std::string("4096"),
       "megabytes of memory the analysis of one file may take beyond what the worker holds (the rules), 0: "
       "no limit (default 4096)",
       megabytes_value},
      {{"--shard"}, Action::Store, "K/N", {},
       "scan only share K of N (K from 0), chosen by a hash of each file's absolute path"},
      {{"--resume"}, Action::StoreTrue, "", {}, "pass over the files the output holds a line for, and append"},
      {{"--summary"}, Action::StoreTrue, "", {}, "write a summary of each result document instead of the document"},
      {{"-L", "--follow-symlinks"}, Action::StoreTrue, "", {},
       "follow symbolic links inside directories (each directory is entered once)"},
      {{"--list"}, Action::StoreTrue, "", {},
       "write the files the scan would analyse, one JSON object with their path a line, and exit"},
      {{"-d", "--debug"}, Action::StoreTrue, "", {}, "enable debugging output on STDERR"},
      {{"-q", "--quiet"}, Action::StoreTrue, "", {}, "disable all output but errors"},
      {{"--version"}, Action::Version, "", {}, "show program's version number and exit"},
  };
  return options;
}

// Copies every OptionSpec into the parser; metavar, default and type are set only when the spec
// gives them, so flags keep the parser's own defaults.
argparse::ArgumentParser make_scan_parser() {
  argparse::ArgumentParser parser(
      "velk-scan",
      "Identify capabilities in every file of directories and corpora: one JSON line per file, each file "
      "analysed in a worker process of its own.",
      "examples:\n"
      "  scan a directory with four workers\n"
      "    velk-scan -j 4 -o results.jsonl samples/\n"
      "\n"
      "  go on with a scan that was interrupted\n"
      "    velk-scan -j 4 -o results.jsonl --resume samples/\n"
      "\n"
      "  take share 3 of 8 (machines 0 to 7 each run one)\n"
      "    velk-scan --shard 3/8 -o shard3.jsonl /corpus\n");
  parser.set_version(fmt::format("velk-scan {}", VERSION));
  for (const OptionSpec& o : scan_options()) {
    argparse::Argument& a = parser.add_argument(o.names).action(o.action).help(o.help);
    if (!o.metavar.empty()) a.metavar(o.metavar);
    if (!std::holds_alternative<std::monostate>(o.default_value)) a.default_value(o.default_value);
    if (o.type) a.type(o.type);
  }
  return parser;
}

namespace {

// ---------------------------------------------------------------------------------------
// Interrupts: the handler only writes a byte; the loop sees it and stops.

int g_signal_pipe[2] = {-1, -1};
// Holds the number of the last stop signal, 0 until one arrives; run() polls it after each wait,
// and its value becomes the exit status offset.
std::atomic<int> g_signal{0};

// Stores the signal first and then writes one byte to the pipe, which wakes the poll in
// wait_and_handle; the write's result is ignored because the pipe is non-blocking and the stored
// signal is enough.
void on_stop_signal(int sig) {
  g_signal.store(sig);
  const char byte = 1;
  ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
  (void)ignored;
}

// Uses the monotonic clock, so deadlines and timings do not jump when the wall clock is changed.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------
// Lines

void append_path(std::string& line, const std::string& path) {
  // Opens the JSON object without closing it; every caller appends further fields and the closing
  // brace.
  line += "{\"path\":";
  util::append_json_string(line, path);
  // A path that is not valid UTF-8 also gets its raw bytes in base64, so the exact name can be
  // recovered from the line.
  if (!is_valid_utf8(path)) {
    line += ",\"path_bytes\":\"";
    line += base64(path);
    line += '"';
  }
}

std::string line_start(const std::string& path, const std::optional<FileHashes>& h) {
  std::string line;
  append_path(line, path);
  // The hash fields appear only when the worker reported hashes; a file that failed before hashing
  // has a line with the path alone.
  if (h) line += fmt::format(",\"md5\":\"{}\",\"sha1\":\"{}\",\"sha256\":\"{}\",\"size\":{}", h->md5, h->sha1,
                             h->sha256, h->size);
  return line;
}

// Counts kept as lines are written, for the closing tables: lines per status, files per
// capability, and the slowest files.
struct Totals {
  std::map<std::string, size_t> by_status;
  std::unordered_map<std::string, size_t> capabilities;  // name -> files
  std::vector<std::tuple<double, std::string, std::string>> slowest;  // time, path, status
  size_t written = 0;
};

class Output {
 public:
  explicit Output(int fd) : fd_(fd) {}
  // One write for the whole line, so that a reader, or a scan killed now, never sees part of
  // it next to another line.
  void write_line(std::string line) {
    // The line is taken by value so that the newline can be added before the loop; a partial write
    // resumes at the first unwritten byte, and EINTR retries.
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw IOError(fmt::format("cannot write the output: {}", std::strerror(errno)));
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

// ---------------------------------------------------------------------------------------
// The scan

struct Job {
  // Index into Scan::inputs_ of the file this job analyses.
  size_t input;
  double started = 0;
  std::optional<FileHashes> hashes;
  // Waiting until the worker sends hashes, Hashed until decide() answers GO or SKIP, and Decided
  // once no further decision is needed.
  enum class Decision { Waiting, Hashed, Decided } decision = Decision::Waiting;
  // Index of the slot that holds the job; decide() uses it to send GO or SKIP to the right worker.
  int slot = -1;
  bool finished = false;
};

struct Slot {
  WorkerProcess process;
  // Collects bytes from the result pipe until they form whole frames.
  FrameBuffer frames;
  // Id of the job in Scan::jobs_ while the worker is busy; empty while it is idle.
  std::optional<size_t> job;
};

class Scan {
 public:
  Scan(const WorkerSetup& setup, std::vector<Input> inputs, std::map<std::string, std::string> originals,
       Output& out, unsigned jobs, bool progress, std::vector<int> parent_fds)
      : setup_(setup),
        inputs_(std::move(inputs)),
        originals_(std::move(originals)),
        out_(out),
        parent_fds_(std::move(parent_fds)),
        bar_({"scanning", inputs_.size(), "files", ""}, {progress, true, false}) {
    // One slot per job, but no more slots than inputs and never zero: with 8 jobs and 3 files
    // there are 3 slots, and with no files there is 1.
    slots_.resize(std::min<size_t>(jobs, std::max<size_t>(inputs_.size(), 1)));
  }

  // Answers the signal that interrupted the scan, or 0 when every file has its line.
  int run() {
    // Every worker forks before any file is handed out, each with the rules already loaded.
    for (size_t i = 0; i < slots_.size(); ++i) start(i);
    double last_refresh = 0;
    for (;;) {
      dispatch();
      // The scan is over once every input has been handed out and no slot still holds a job.
      if (next_input_ == inputs_.size() &&
          std::none_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.job.has_value(); }))
        break;
      wait_and_handle();
      // Checked right after the poll, so an interrupt ends the loop before any further line is
      // started.
      if (g_signal.load() != 0) break;
      check_deadlines();
      // The bar is redrawn at most about ten times a second, whatever the rate of frames.
      if (now_s() - last_refresh >= 0.1) {
        bar_.refresh();
        last_refresh = now_s();
      }
    }
    // On an interrupt the workers are killed; otherwise they are idle and end when their job pipe
    // is closed.
    stop_workers(g_signal.load() != 0);
    bar_.stop();
    return g_signal.load();
  }

  const Totals& totals() const { return totals_; }
  size_t input_count() const { return inputs_.size(); }

 private:
  void start(size_t i) {
    // The new worker is given the parent's own descriptors and the pipe ends of every other slot
    // to close, so that each pipe is held only by the parent and its own worker. A stray copy of
    // another slot's job pipe would keep that worker from seeing it close.
    std::vector<int> close = parent_fds_;
    for (size_t k = 0; k < slots_.size(); ++k)
      if (k != i) close.insert(close.end(), {slots_[k].process.job_fd, slots_[k].process.result_fd});
    slots_[i] = Slot{start_worker(setup_, close), {}, std::nullopt};
  }

  void retire(size_t i, bool kill_it) {
    Slot& s = slots_[i];
    // The pid is kept after retiring, because the caller still has to reap it.
    if (kill_it) ::kill(s.process.pid, SIGKILL);
    ::close(s.process.job_fd);
    ::close(s.process.result_fd);
    s.process.job_fd = s.process.result_fd = -1;
  }

  int reap(pid_t pid) {
    int status = 0;
    // Blocks until that child ends, retrying only when a signal interrupts the wait.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  }

  void stop_workers(bool kill_them) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      // A pid of -1 marks a slot that was already stopped.
      if (slots_[i].process.pid < 0) continue;
      retire(i, kill_them);  // closing the job pipe ends an idle worker
      reap(slots_[i].process.pid);
      slots_[i].process.pid = -1;
    }
  }

  void send(Slot& s, FrameKind kind, std::string_view payload) {
    const std::string frame = encode_frame(kind, payload);
    std::string_view rest = frame;
    while (!rest.empty()) {
      const ssize_t n = ::write(s.process.job_fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      // A failed write is not reported here: the dead worker's result pipe reaches end of file,
      // and read_worker turns that into the file's line.
      if (n <= 0) return;  // the worker is gone; its end of file tells the rest
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  void dispatch() {
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (s.job || s.process.pid < 0) continue;
      // Inputs that the walk could not read get an error line at once, without using a worker.
      while (next_input_ < inputs_.size() && inputs_[next_input_].error) {
        const Input& in = inputs_[next_input_++];
        finish_line(in.path, std::nullopt, STATUS_ERROR, E_MISSING_FILE, 0, *in.error, {}, "");
      }
      if (next_input_ == inputs_.size()) return;
      const size_t id = jobs_.size();
      // The job id is its index in jobs_, and undecided_ keeps the ids in hand-out order for
      // decide().
      jobs_.push_back(Job{next_input_++, now_s(), std::nullopt, Job::Decision::Waiting, static_cast<int>(i)});
      undecided_.push_back(id);
      s.job = id;
      send(s, FrameKind::JOB, inputs_[jobs_[id].input].path);
    }
  }

  void wait_and_handle() {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    // Index 0 is the signal pipe; pollfd k > 0 belongs to slot which[k - 1].
    fds.push_back({g_signal_pipe[0], POLLIN, 0});
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].process.pid < 0) continue;
      fds.push_back({slots_[i].process.result_fd, POLLIN, 0});
      which.push_back(i);
    }
    double wait = 0.1;
    if (setup_.timeout_seconds > 0)
      for (const Slot& s : slots_)
        if (s.job) wait = std::min(wait, jobs_[*s.job].started + setup_.timeout_seconds - now_s());
    // The extra millisecond keeps the wait above zero and past the deadline: 0.05 s becomes 51 ms,
    // and a deadline already passed gives 1 ms.
    const int timeout_ms = static_cast<int>(std::max(0.0, wait) * 1000) + 1;
    // A timeout or a poll error simply returns; run() then checks the signal and the deadlines.
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
    for (size_t k = 1; k < fds.size(); ++k)
      if (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) read_worker(which[k - 1]);
  }

  void read_worker(size_t i) {
    Slot& s = slots_[i];
    char buffer[1 << 16];
    bool ended = false;
    for (;;) {
      // Drains the pipe until a read would block or reports end of file, so every byte waiting now
      // is buffered before frames are taken.
      const ssize_t n = ::read(s.process.result_fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        ended = true;
        break;
      }
      s.frames.append(std::string_view(buffer, static_cast<size_t>(n)));
    }
    // What the worker sent before it ended counts: a worker that reports a memory failure
    // exits right after.
    try {
      while (std::optional<Frame> f = s.frames.next()) {
        if (!handle_frame(i, *f)) return;
      }
    } catch (const ParseError& e) {
      VELK_DEBUG(logger(), "worker {} sent a broken frame: {}", s.process.pid, esc(e.what()));
      worker_died(i, true);
      return;
    }
    // End of file is handled only after the frames already sent, so a reported result wins over a
    // bare crash line.
    if (ended) worker_died(i, false);
  }

  // False when the slot's worker was replaced (its remaining frames are dropped).
  bool handle_frame(size_t i, const Frame& f) {
    Slot& s = slots_[i];
    // Every valid frame belongs to the slot's current job.
    if (!s.job) throw ParseError("frame from an idle worker");
    Job& job = jobs_[*s.job];
    // HASHES is accepted only while the job waits for them; the decision itself is taken by
    // decide() in hand-out order.
    if (f.kind == FrameKind::HASHES && job.decision == Job::Decision::Waiting) {
      job.hashes = decode_hashes(f.payload);
      job.decision = Job::Decision::Hashed;
      decide();
      return true;
    }
    // A RESULT may come while the job still waits (it then has no hashes) or after GO; while it is
    // Hashed, GO or SKIP has not been sent, so a RESULT then is out of turn.
    if (f.kind != FrameKind::RESULT || job.decision == Job::Decision::Hashed)
      throw ParseError("frame out of turn");
    WorkerResult r = decode_result(f.payload);
    job.decision = Job::Decision::Decided;
    s.job.reset();
    finish_line(inputs_[job.input].path, job.hashes, r.status, r.exit_code, now_s() - job.started, r.message,
                r.capabilities, r.body);
    // This job is now Decided, which may unblock later jobs queued behind it in undecided_.
    decide();
    // A worker that ran out of memory or met an unexpected error may be damaged: it ends
    // itself after reporting, and a fresh one takes its place.
    if (r.status == STATUS_MEMORY || r.status == STATUS_UNEXPECTED) {
      retire(i, true);
      reap(s.process.pid);
      start(i);
      // The slot now holds the new worker with an empty frame buffer, so the caller stops reading
      // the old worker's frames.
      return false;
    }
    return true;
  }

  // The dedup decisions are taken in the order files were handed out, so the first of two
  // identical files in walk order is the one analysed, however the workers' hashing raced.
  void decide() {
    while (!undecided_.empty()) {
      Job& job = jobs_[undecided_.front()];
      // The front job blocks all later ones until its hashes or its end arrive. For example, if
      // job 1 hashes before job 0 and both files are identical, job 1 waits; when job 0 hashes it
      // gets GO, and job 1 gets SKIP with duplicate_of naming job 0's path.
      if (job.decision == Job::Decision::Waiting) return;
      if (job.decision == Job::Decision::Hashed) {
        job.decision = Job::Decision::Decided;
        Slot& s = slots_[job.slot];
        const std::string& path = inputs_[job.input].path;
        // originals_ starts with the entries run_scan took from the previous output, so a file
        // identical to one already scanned is also a duplicate.
        auto [it, first] = originals_.emplace(job.hashes->sha256, path);
        if (first) {
          send(s, FrameKind::GO, {});
        } else {
          send(s, FrameKind::SKIP, {});
          // After SKIP the worker is idle again and the slot can take the next file.
          s.job.reset();
          std::string line = line_start(path, job.hashes);
          // A duplicate line has no exit_code; its time runs from hand-out to this decision.
          line += fmt::format(",\"status\":\"{}\",\"time\":{:.3f},\"duplicate_of\":", STATUS_DUPLICATE,
                              now_s() - job.started);
          util::append_json_string(line, it->second);
          line += '}';
          write(std::move(line), path, STATUS_DUPLICATE, 0, {});
        }
      }
      // Jobs that were already Decided, by an early result or a dead worker, are only removed from
      // the queue.
      undecided_.pop_front();
    }
  }

  void worker_died(size_t i, bool kill_it, bool timed_out = false) {
    Slot& s = slots_[i];
    // A broken reply or a timeout kills the worker; after end of file it has already ended, and
    // only closing and reaping remain.
    retire(i, kill_it || timed_out);
    const int status = reap(s.process.pid);
    if (s.job) {
      Job& job = jobs_[*s.job];
      job.decision = Job::Decision::Decided;
      std::string why;
      std::string_view line_status = STATUS_CRASH;
      int exit_code;
      std::optional<int> sig;
      if (WIFSIGNALED(status)) {
        sig = WTERMSIG(status);
        // A signal gives the shell-style code: SIGKILL, 9, gives 137.
        exit_code = 128 + *sig;
        if (timed_out) {
          line_status = STATUS_TIMEOUT;
          why = fmt::format("took longer than {} s", setup_.timeout_seconds);
        } else if (*sig == SIGXCPU) {
          line_status = STATUS_TIMEOUT;
          why = "used more processor time than allowed";
        } else {
          why = fmt::format("the worker was killed by signal {} ({})", *sig, strsignal(*sig));
        }
      } else {
        // A status that is neither an exit nor a signal is reported as E_UNEXPECTED.
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : E_UNEXPECTED;
        why = kill_it ? "the worker sent a broken reply" : fmt::format("the worker exited with status {}", exit_code);
      }
      s.job.reset();
      finish_line(inputs_[job.input].path, job.hashes, line_status, exit_code, now_s() - job.started, why, {}, "",
                  sig);
      decide();
    }
    // The slot always gets a fresh worker, whether or not it held a job.
    start(i);
  }

  void check_deadlines() {
    // A timeout of 0 means no limit.
    if (setup_.timeout_seconds <= 0) return;
    for (size_t i = 0; i < slots_.size(); ++i) {
      const Slot& s = slots_[i];
      // With a 300 s limit, a job started at t = 100 is killed at the first check at or after t =
      // 400, and its line reads timeout.
      if (s.job && now_s() - jobs_[*s.job].started >= setup_.timeout_seconds) worker_died(i, true, true);
    }
  }

  void finish_line(const std::string& path, const std::optional<FileHashes>& hashes, std::string_view status,
                   int exit_code, double seconds, std::string_view message,
                   const std::vector<std::string>& capabilities, std::string_view body,
                   std::optional<int> sig = std::nullopt) {
    std::string line = line_start(path, hashes);
    line += fmt::format(",\"status\":\"{}\",\"exit_code\":{},\"time\":{:.3f}", status, exit_code, seconds);
    if (sig) line += fmt::format(",\"signal\":{}", *sig);
    if (!message.empty()) {
      line += ",\"message\":";
      util::append_json_string(line, message);
    }
    // body is inserted as it stands, so it must already be JSON; an empty body leaves out both
    // result and summary.
    if (!body.empty()) {
      line += setup_.summary ? ",\"summary\":" : ",\"result\":";
      line += body;
    }
    line += '}';
    write(std::move(line), path, status, seconds, capabilities);
  }

  void write(std::string line, const std::string& path, std::string_view status, double seconds,
             const std::vector<std::string>& capabilities) {
    out_.write_line(std::move(line));
    ++totals_.written;
    ++totals_.by_status[std::string(status)];
    for (const std::string& c : capabilities) ++totals_.capabilities[c];
    auto& slowest = totals_.slowest;
    // Each line adds its time, the list is sorted slowest first, and it is cut back to TOP_SLOWEST
    // entries, so it always holds the five slowest lines seen so far.
    slowest.emplace_back(seconds, path, std::string(status));
    std::sort(slowest.begin(), slowest.end(), [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
    if (slowest.size() > TOP_SLOWEST) slowest.pop_back();
    bar_.advance();
  }

  const WorkerSetup& setup_;
  std::vector<Input> inputs_;
  std::map<std::string, std::string> originals_;
  Output& out_;
  std::vector<int> parent_fds_;
  VelkProgressBar bar_;
  std::vector<Slot> slots_;
  std::vector<Job> jobs_;
  std::deque<size_t> undecided_;
  size_t next_input_ = 0;
  Totals totals_;
};

void print_closing_tables(const Totals& totals, size_t skipped, double seconds) {
  using terminal::Column;
  using terminal::Table;
  terminal::Console& console = terminal::log_console();
  const size_t width = static_cast<size_t>(console.width());

  Table by_status({Column{"Status"}, Column{"Files", terminal::Align::Right}});
  // by_status is an ordered map, so the rows come out in status-name order.
  for (const auto& [status, n] : totals.by_status) by_status.add_row({status, std::to_string(n)});
  // Files passed over by --resume appear as a row of their own.
  if (skipped) by_status.add_row({"(already in the output)", std::to_string(skipped)});
  console.write(terminal::render_table(by_status, width, console.ansi()));

  std::vector<std::pair<std::string, size_t>> caps(totals.capabilities.begin(), totals.capabilities.end());
  std::sort(caps.begin(), caps.end(),
            [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
  if (!caps.empty()) {
    Table top({Column{"Most frequent capability"}, Column{"Files", terminal::Align::Right}});
    for (size_t i = 0; i < caps.size() && i < TOP_CAPABILITIES; ++i)
      top.add_row({caps[i].first, std::to_string(caps[i].second)});
    console.write(terminal::render_table(top, width, console.ansi()));
  }
  if (!totals.slowest.empty()) {
    Table slow({Column{"Slowest file"}, Column{"Status"}, Column{"Seconds", terminal::Align::Right}});
    for (const auto& [t, path, status] : totals.slowest) slow.add_row({path, status, fmt::format("{:.2f}", t)});
    console.write(terminal::render_table(slow, width, console.ansi()));
  }
  console.print(fmt::format("{} files in {:.1f} s ({:.1f} files/s)", totals.written, seconds,
                            seconds > 0 ? static_cast<double>(totals.written) / seconds : 0.0));
}

int run_scan(Args& args) {
  const double started = now_s();
  const argparse::Namespace& ns = args.ns;
  // The rule and signature paths are read from the namespace before handle_common_args runs; they
  // are used later to build velk_argv.
  const std::vector<std::string> given_rules = ns.list("rules").value_or(std::vector<std::string>{});
  const std::string given_sigs = ns.str("signatures").value_or(std::string(SIGNATURES_PATH_DEFAULT_STRING));
  handle_common_args(args);

  std::optional<Shard> shard;
  if (auto text = ns.str("shard")) {
    try {
      shard = parse_shard(*text);
    } catch (const ValueError& e) {
      VELK_ERROR(logger(), "{}", esc(e.what()));
      // A malformed --shard is a usage error, status 2.
      return 2;
    }
  }
  const std::optional<std::string> output_path = ns.str("output");
  const bool resume = ns.flag("resume");
  if (resume && !output_path) {
    VELK_ERROR(logger(), "--resume needs the output file of the scan to resume (-o)");
    return 2;
  }

  std::vector<Input> inputs = walk_inputs(ns.list("paths").value_or(std::vector<std::string>{}),
                                          ns.flag("follow_symlinks"));
  if (shard)
    std::erase_if(inputs, [&](const Input& in) { return !in_shard(in.path, *shard); });
  // --list writes each path as a one-field JSON object and exits before any output file is opened
  // or any rule is loaded.
  if (ns.flag("list")) {
    Output out(STDOUT_FILENO);
    for (const Input& in : inputs) {
      std::string line;
      append_path(line, in.path);
      out.write_line(line + "}");
    }
    return 0;
  }

  // The output, and what an earlier scan wrote to it.
  int fd = STDOUT_FILENO;
  PreviousOutput previous;
  if (output_path) {
    // O_APPEND makes each whole-line write land at the end; the file is emptied only when not
    // resuming.
    fd = ::open(output_path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (resume ? 0 : O_TRUNC), 0644);
    if (fd < 0) {
      VELK_ERROR(logger(), "cannot open the output {}: {}", esc(*output_path), std::strerror(errno));
      return E_UNEXPECTED;
    }
    struct stat st {};
    if (resume && fstat(fd, &st) == 0 && st.st_size > 0) {
      const util::MappedFile text{fs::path(*output_path)};
      const auto bytes = text.bytes();
      previous = read_previous_output(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      // A torn last line is cut off; its file is analysed again.
      if (previous.keep < bytes.size() && ftruncate(fd, static_cast<off_t>(previous.keep)) != 0) {
        VELK_ERROR(logger(), "cannot cut the torn last line of {}: {}", esc(*output_path), std::strerror(errno));
        return E_UNEXPECTED;
      }
    }
  }
  // The output may lie under a path scanned: it is not an input.
  if (output_path) {
    // The output path goes through the same walk, so it can be compared with the inputs in the
    // same form.
    const std::vector<Input> self = walk_inputs({*output_path}, false);
    if (!self.empty()) std::erase_if(inputs, [&](const Input& in) { return in.path == self.front().path; });
  }
  const size_t before = inputs.size();
  // A file whose path already has a line in the previous output is not scanned again.
  if (resume) std::erase_if(inputs, [&](const Input& in) { return previous.paths.count(in.path) != 0; });
  const size_t skipped = before - inputs.size();
  if (resume) VELK_INFO(logger(), "{} files have their line already, {} to scan", skipped, inputs.size());

  // Rules and signatures load once, here; the workers fork with them.
  WorkerSetup setup;
  setup.rules = get_rules_from_cli(args);
  if (args.signatures) {
    std::error_code ec;
    // A signatures path that does not exist is an error only when it was given on the command
    // line; the default may be absent.
    if (fs::exists(*args.signatures, ec)) {
      try {
        load_signatures_once(get_signatures(*args.signatures));
      } catch (const std::exception& e) {
        VELK_ERROR(logger(), "{}", esc(e.what()));
        throw ShouldExitError(E_INVALID_SIG);
      }
    } else if (!args.is_default_signatures) {
      VELK_ERROR(logger(), "signatures path {} does not exist or cannot be accessed", esc(args.signatures->string()));
      throw ShouldExitError(E_INVALID_SIG);
    }
  }
  setup.args = args;
  // The workers' own copy of the arguments asks for JSON and stays silent; only the parent logs
  // and shows progress.
  setup.args.json = true;
  setup.args.quiet = true;
  setup.args.debug = false;
  // velk_argv holds "-j" and only those rule and signature paths that differ from the defaults.
  setup.velk_argv = {"-j"};
  for (const std::string& r : given_rules)
    if (r != RULES_PATH_DEFAULT_STRING) setup.velk_argv.insert(setup.velk_argv.end(), {"-r", r});
  if (given_sigs != SIGNATURES_PATH_DEFAULT_STRING) setup.velk_argv.insert(setup.velk_argv.end(), {"-s", given_sigs});
  setup.summary = ns.flag("summary");
  // The options always have defaults ("300" and "4096"), so "0" is used only when the value is
  // missing.
  setup.timeout_seconds = std::stod(ns.str("timeout").value_or("0"));
  setup.max_memory_mb = std::stoull(ns.str("max_memory").value_or("0"));
  // hardware_concurrency may answer 0, which is raised to 1.
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  if (auto j = ns.str("jobs")) jobs = std::max(1u, static_cast<unsigned>(std::stoul(*j)));

  // Interrupts stop the scan between two lines: the workers are killed, every line written
  // stays whole.
  if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) throw IOError("cannot make a pipe");
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // With SIGPIPE ignored, writing to a dead worker or a closed output fails with an error instead
  // of ending the scan.
  signal(SIGPIPE, SIG_IGN);

  Output out(fd);
  std::vector<int> parent_fds = {g_signal_pipe[0], g_signal_pipe[1]};
  // Standard output is not among the descriptors the workers close.
  if (fd != STDOUT_FILENO) parent_fds.push_back(fd);
  // The bar is shown only when neither --quiet nor --debug is set, so it never mixes with debug
  // logging.
  const bool progress = !args.quiet && !args.debug;
  Scan scan(setup, std::move(inputs), std::move(previous.originals), out, jobs, progress, parent_fds);
  int interrupted = 0;
  try {
    interrupted = scan.run();
  } catch (const IOError& e) {
    VELK_ERROR(logger(), "{}", esc(e.what()));
    return E_UNEXPECTED;
  }
  // The tables are printed after an interrupt too, covering the lines written so far.
  if (!args.quiet) print_closing_tables(scan.totals(), skipped, now_s() - started);
  if (interrupted) {
    VELK_WARNING(logger(), "interrupted: {} of {} files have their line; run again with --resume to scan the rest",
                 scan.totals().written, scan.input_count());
    // The exit status follows the shell convention: SIGINT, 2, gives 130.
    return 128 + interrupted;
  }
  return 0;
}

}  // namespace

int scan_main(const std::vector<std::string>& argv) {
  // run_command_line takes one function that parses argv into Args and one that runs the scan with
  // them.
  return run_command_line(
      [&] {
        Args a = Args::from_namespace(make_scan_parser().parse_args(argv));
        return a;
      },
      [](Args& args) { return run_scan(args); });
}

}  // namespace velk::scan
