/*
 * Runs each file of a scan in a forked worker process and defines the byte framing and JSON
 * encodings the parent and the workers use to talk. start_worker makes two pipes, forks, and sends
 * the child into worker_loop, which never returns. For each JOB the loop sets resource limits,
 * reports HASHES, waits for GO or SKIP, analyses the file and sends a RESULT. It then clears the
 * limits and either waits for the next job or exits when its state may be damaged. Error log
 * records from the analysis are gathered in a global string under a mutex and become the message
 * when no exception supplied one.
 */
#include "velk/scan/worker.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "velk/exceptions.h"
#include "velk/features/extractors/sample.h"
#include "velk/log.h"
#include "velk/terminal/markup.h"
#include "velk/util/json_text.h"
#include "velk/util/reader.h"

namespace velk::scan {

// Example: kind RESULT with a 300-byte payload gets the header 05 2C 01 00 00, with the length
// stored low byte first.
std::string encode_frame(FrameKind kind, std::string_view payload) {
  if (payload.size() > MAX_FRAME_PAYLOAD) throw ValueError("frame payload past its cap");
  std::string out;
  out.reserve(FRAME_HEADER_SIZE + payload.size());
  out += static_cast<char>(kind);
  const uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out.append(payload);
  return out;
}

// The kind and the length are checked as soon as the header arrives, before waiting for the
// payload. A bogus length therefore fails at once instead of leaving the buffer growing to collect
// it.
std::optional<Frame> FrameBuffer::next() {
  const std::string_view pending = std::string_view(buffer_).substr(start_);
  if (pending.size() < FRAME_HEADER_SIZE) return std::nullopt;
  util::Reader r(pending);
  const uint8_t kind = r.u8();
  const uint32_t length = r.u32();
  if (kind < static_cast<uint8_t>(FrameKind::JOB) || kind > static_cast<uint8_t>(FrameKind::RESULT))
    throw ParseError(fmt::format("frame of unknown kind {}", kind));
  if (length > MAX_FRAME_PAYLOAD)
    throw ParseError(fmt::format("frame of {} bytes, more than the {} allowed", length, MAX_FRAME_PAYLOAD));
  if (r.remaining() < length) return std::nullopt;
  Frame frame{static_cast<FrameKind>(kind), std::string(r.string_at(r.offset(), length))};
  start_ += FRAME_HEADER_SIZE + length;
  // Drop what was read once it is most of the buffer.
  if (start_ > 4096 && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return frame;
}

namespace {

void append_u32(std::string& out, uint32_t n) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
}

// The parsed JSON of `text` (the parser keeps it); ParseError naming `what` otherwise.
simdjson::dom::element parse_json(simdjson::dom::parser& parser, std::string_view text, const char* what) {
  simdjson::dom::element doc;
  if (parser.parse(text.data(), text.size(), true).get(doc) != simdjson::SUCCESS)
    throw ParseError(fmt::format("{} is not JSON", what));
  return doc;
}

// A member that is missing or not a string gives an empty view instead of an error.
std::string_view string_member(const simdjson::dom::element& e, const char* key) {
  std::string_view v;
  if (e[key].get(v) != simdjson::SUCCESS) return {};
  return v;
}

}  // namespace

// The head's length goes first as four little-endian bytes, so the body can follow unescaped. The
// decoder takes whatever lies after the head as the body.
std::string encode_result(const WorkerResult& result) {
  std::string head = "{\"status\":";
  util::append_json_string(head, result.status);
  head += fmt::format(",\"exit_code\":{},\"message\":", result.exit_code);
  util::append_json_string(head, result.message);
  head += ",\"capabilities\":[";
  for (size_t i = 0; i < result.capabilities.size(); ++i) {
    if (i) head += ',';
    util::append_json_string(head, result.capabilities[i]);
  }
  head += "]}";
  std::string out;
  append_u32(out, static_cast<uint32_t>(head.size()));
  out += head;
  out += result.body;
  return out;
}

WorkerResult decode_result(std::string_view payload) {
  util::Reader r(payload);
  const uint32_t head_size = r.u32();
  const std::string_view head = r.string_at(r.offset(), head_size);
  r.skip(head_size);
  simdjson::dom::parser parser;
  const simdjson::dom::element doc = parse_json(parser, head, "result head");
  WorkerResult out;
  int64_t exit_code = 0;
  simdjson::dom::array caps;
  if (doc["exit_code"].get(exit_code) != simdjson::SUCCESS || doc["capabilities"].get(caps) != simdjson::SUCCESS)
    throw ParseError("result head lacks its members");
  out.status = std::string(string_member(doc, "status"));
  if (out.status != STATUS_OK && out.status != STATUS_ERROR && out.status != STATUS_UNEXPECTED &&
      out.status != STATUS_MEMORY)
    throw ParseError("result of unknown status");
  // Clamping keeps a value from the untrusted worker within -1..255 before it is narrowed to int.
  out.exit_code = static_cast<int>(std::clamp<int64_t>(exit_code, -1, 255));
  out.message = std::string(string_member(doc, "message"));
  for (simdjson::dom::element c : caps) {
    std::string_view name;
    if (c.get(name) == simdjson::SUCCESS) out.capabilities.emplace_back(name);
  }
  out.body = std::string(payload.substr(r.offset()));
  return out;
}

std::string encode_hashes(const FileHashes& h) {
  std::string out = "{\"md5\":";
  util::append_json_string(out, h.md5);
  out += ",\"sha1\":";
  util::append_json_string(out, h.sha1);
  out += ",\"sha256\":";
  util::append_json_string(out, h.sha256);
  out += fmt::format(",\"size\":{}}}", h.size);
  return out;
}

FileHashes decode_hashes(std::string_view payload) {
  simdjson::dom::parser parser;
  const simdjson::dom::element doc = parse_json(parser, payload, "hashes");
  FileHashes h;
  h.md5 = std::string(string_member(doc, "md5"));
  h.sha1 = std::string(string_member(doc, "sha1"));
  h.sha256 = std::string(string_member(doc, "sha256"));
  // Only sha256 is required, and it must be 64 characters long. A missing md5 or sha1 decodes as
  // empty and passes the hexadecimal check.
  if (doc["size"].get(h.size) != simdjson::SUCCESS || h.sha256.size() != 64) throw ParseError("hashes incomplete");
  for (char c : h.sha256 + h.md5 + h.sha1)
    if (!std::isxdigit(static_cast<unsigned char>(c))) throw ParseError("hashes are not hexadecimal");
  return h;
}

// The JSON is written by hand in a fixed key order. The four analysis keys appear only when
// meta.analysis exists, so the object may begin directly with "capabilities".
DocumentSummary summarize_document(std::string_view document) {
  simdjson::dom::parser parser;
  const simdjson::dom::element doc = parse_json(parser, document, "the result document");
  DocumentSummary out;
  std::string& j = out.json;
  j = "{";
  simdjson::dom::element analysis;
  bool first = true;
  if (doc["meta"]["analysis"].get(analysis) == simdjson::SUCCESS) {
    for (const char* key : {"format", "arch", "os", "extractor"}) {
      j += first ? "\"" : ",\"";
      first = false;
      j += key;
      j += "\":";
      util::append_json_string(j, string_member(analysis, key));
    }
  }
  j += first ? "\"capabilities\":[" : ",\"capabilities\":[";
  std::set<std::string> attack, mbc;
  simdjson::dom::object rules;
  if (doc["rules"].get(rules) == simdjson::SUCCESS) {
    bool first_rule = true;
    for (auto [name, rule] : rules) {
      bool lib = false;
      // Library rules are left out of both the JSON and the capability names.
      if (rule["meta"]["lib"].get(lib) == simdjson::SUCCESS && lib) continue;
      simdjson::dom::array matches;
      const size_t count = rule["matches"].get(matches) == simdjson::SUCCESS ? matches.size() : 0;
      if (!first_rule) j += ',';
      first_rule = false;
      j += "{\"name\":";
      util::append_json_string(j, name);
      j += ",\"namespace\":";
      util::append_json_string(j, string_member(rule["meta"], "namespace"));
      j += fmt::format(",\"matches\":{}}}", count);
      out.capabilities.emplace_back(name);
      // ATT&CK and MBC identifiers are gathered into sets, so each list comes out sorted and
      // without repeats, even when several rules share an identifier.
      for (auto [key, into] : {std::pair{"attack", &attack}, std::pair{"mbc", &mbc}}) {
        simdjson::dom::array specs;
        if (rule["meta"][key].get(specs) != simdjson::SUCCESS) continue;
        for (simdjson::dom::element spec : specs)
          if (std::string_view id = string_member(spec, "id"); !id.empty()) into->emplace(id);
      }
    }
  }
  j += "]";
  for (auto [key, ids] : {std::pair{"attack", &attack}, std::pair{"mbc", &mbc}}) {
    j += fmt::format(",\"{}\":[", key);
    bool first_id = true;
    for (const std::string& id : *ids) {
      if (!first_id) j += ',';
      first_id = false;
      util::append_json_string(j, id);
    }
    j += "]";
  }
  j += "}";
  return out;
}

// ---------------------------------------------------------------------------------------
// Limits

namespace {

// The data segment (private writable mappings, what RLIMIT_DATA counts) now, in bytes.
uint64_t data_size_now() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmData:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
  return 0;
}

double cpu_seconds_now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // User and system time are added together because RLIMIT_CPU counts both.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void set_soft_limit(int resource, std::optional<rlim_t> value) {
  rlimit limit{};
  if (getrlimit(resource, &limit) != 0) return;
  // Only the soft limit moves: a hard limit lowered could not be raised for the next file.
  limit.rlim_cur = value && (limit.rlim_max == RLIM_INFINITY || *value < limit.rlim_max) ? *value : limit.rlim_max;
  setrlimit(resource, &limit);
}

}  // namespace

void set_file_limits(double timeout_seconds, uint64_t max_memory_mb) {
  // Example: a worker holding 200 MB of data with a 500 MB cap gets a soft limit of 700 MB for
  // this file.
  if (max_memory_mb != 0) set_soft_limit(RLIMIT_DATA, data_size_now() + max_memory_mb * 1024 * 1024);
  if (timeout_seconds > 0) {
    const double processors = std::max(1u, std::thread::hardware_concurrency());
    // Example: 3.2 s already used, a 10 s timeout and 8 processors give ceil(3.2 + 80) = 84
    // seconds, since all threads' time counts against one limit.
    set_soft_limit(RLIMIT_CPU, static_cast<rlim_t>(std::ceil(cpu_seconds_now() + timeout_seconds * processors)));
  }
}

void clear_file_limits() {
  set_soft_limit(RLIMIT_DATA, std::nullopt);
  set_soft_limit(RLIMIT_CPU, std::nullopt);
}

// ---------------------------------------------------------------------------------------
// The worker

namespace {

// Error records of the file being analysed, as plain text lines (banners without their
// dashes). The worker is single-threaded between files; records come from the analysis's
// threads too, hence the lock.
std::mutex g_messages_mutex;
std::string g_messages;

void capture_sink(const log::Record& record) {
  // Only records at Error level or above are kept. Markup is rendered without colour so the
  // message reads as plain text.
  if (record.level < log::Level::Error) return;
  std::string text = terminal::render_markup(record.message, false);
  const size_t first = text.find_first_not_of(' ');
  // Lines that are empty, all spaces or made only of dashes (banner rules) are dropped, and
  // leading spaces are cut from the rest.
  if (first == std::string::npos || text.find_first_not_of('-') == std::string::npos) return;
  std::lock_guard lock(g_messages_mutex);
  if (!g_messages.empty()) g_messages += '\n';
  g_messages.append(text, first);
}

// Short writes and EINTR are retried until every byte is out. Any other failure ends the worker,
// because nothing can reach the parent any more.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) _exit(0);  // the parent is gone
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Answers false on end of file or on a read error, which the callers treat as the parent having
// closed the pipe.
bool read_exact(int fd, char* out, size_t n) {
  while (n) {
    const ssize_t got = ::read(fd, out, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// The next frame from the parent; nullopt when the parent closed the pipe (no more files).
std::optional<Frame> read_frame(int fd) {
  char header[FRAME_HEADER_SIZE];
  if (!read_exact(fd, header, sizeof header)) return std::nullopt;
  util::Reader r(header, sizeof header);
  Frame f{static_cast<FrameKind>(r.u8()), {}};
  const uint32_t length = r.u32();
  // The length is checked before the payload is allocated. The kind is not checked here;
  // worker_loop compares it with what it expects.
  if (length > MAX_FRAME_PAYLOAD) return std::nullopt;
  f.payload.resize(length);
  if (!read_exact(fd, f.payload.data(), length)) return std::nullopt;
  return f;
}

void close_descriptors(const std::vector<int>& fds) {
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

[[noreturn]] void worker_loop(int job_fd, int result_fd, const WorkerSetup& setup) {
  log::set_sink(capture_sink);
  log::set_root_level(log::Level::Error);
  for (;;) {
    std::optional<Frame> job = read_frame(job_fd);
    // Anything other than a JOB at this point also ends the worker.
    if (!job || job->kind != FrameKind::JOB) _exit(0);
    {
      std::lock_guard lock(g_messages_mutex);
      g_messages.clear();
    }
    // Limits are set afresh for each file, so the memory baseline is what this worker holds just
    // before the file is opened.
    set_file_limits(setup.timeout_seconds, setup.max_memory_mb);
    WorkerResult result;
    result.status = STATUS_OK;
    bool skipped = false;
    bool leave = false;  // the worker's state may be damaged: the parent forks a fresh one
    try {
      Args args = setup.args;
      args.input_file = fs::path(job->payload);
      // The HASHES frame is sent only after the file was read, so a file that cannot be opened
      // gets a RESULT without HASHES.
      ensure_input_exists_from_cli(args);
      const features::extractors::SampleHashes& h = args.sample->hashes();
      write_all(result_fd, encode_frame(FrameKind::HASHES,
                                        encode_hashes({h.md5, h.sha1, h.sha256, args.sample->bytes().size()})));
      std::optional<Frame> answer = read_frame(job_fd);
      if (!answer) _exit(0);
      // On SKIP no RESULT is sent, because the parent records the duplicate itself.
      if (answer->kind == FrameKind::SKIP) {
        skipped = true;
      } else {
        std::vector<std::string> argv = setup.velk_argv;
        argv.push_back(job->payload);
        std::string document;
        analyze_input(args, argv, [&] { return setup.rules; },
                      [&](std::string_view text) { document.append(text); });
        // Releasing the sample and extractors before summarising lowers peak memory while the
        // document is parsed again.
        args = Args{};  // the sample and the extractors go before the summary is made
        DocumentSummary summary = summarize_document(document);
        result.capabilities = std::move(summary.capabilities);
        result.body = setup.summary ? std::move(summary.json) : std::move(document);
      }
    } catch (const ShouldExitError& e) {
      result.status = STATUS_ERROR;
      result.exit_code = e.status_code;
    } catch (const std::bad_alloc&) {
      result.status = STATUS_MEMORY;
      result.exit_code = E_UNEXPECTED;
      result.message = fmt::format("more memory than the {} MB allowed", setup.max_memory_mb);
      leave = true;
    } catch (const std::exception& e) {
      result.status = STATUS_UNEXPECTED;
      result.exit_code = E_UNEXPECTED;
      result.message = exception_type_name(e);
      if (e.what()[0] != '\0') result.message += std::string(": ") + e.what();
      leave = true;
    }
    clear_file_limits();
    if (skipped) continue;
    {
      std::lock_guard lock(g_messages_mutex);
      if (result.message.empty()) result.message = g_messages;
    }
    // The 64 KiB margin leaves room for the head and the fields the parent adds to the line,
    // within the frame cap.
    if (result.body.size() > MAX_FRAME_PAYLOAD - (64u << 10)) {
      result.status = STATUS_UNEXPECTED;
      result.exit_code = E_UNEXPECTED;
      result.message = fmt::format("the result of {} bytes is past the {} bytes a line may hold", result.body.size(),
                                   MAX_FRAME_PAYLOAD - (64u << 10));
      result.body.clear();
    }
    std::string payload = encode_result(result);
    // Clearing the result frees the body before the possibly long write, so only the encoded
    // payload stays in memory.
    result = WorkerResult{};
    write_all(result_fd, encode_frame(FrameKind::RESULT, payload));
    // After a memory or unexpected exception the worker reports and then exits, and the parent
    // forks a fresh one rather than trusting damaged state.
    if (leave) _exit(0);
    // Handing freed heap back to the system can lower VmData, which keeps the next file's memory
    // baseline from carrying this file's peak.
    malloc_trim(0);
  }
}

}  // namespace

WorkerProcess start_worker(const WorkerSetup& setup, const std::vector<int>& close_in_child) {
  int jobs[2], results[2];
  // O_CLOEXEC keeps these pipes out of any program a process later runs. The worker only forks, so
  // its own ends stay open.
  if (pipe2(jobs, O_CLOEXEC) != 0) throw IOError(fmt::format("cannot make a pipe: {}", std::strerror(errno)));
  if (pipe2(results, O_CLOEXEC) != 0) {
    close_descriptors({jobs[0], jobs[1]});
    throw IOError(fmt::format("cannot make a pipe: {}", std::strerror(errno)));
  }
  // The parent's pid is taken before the fork, so the child can tell whether the parent died
  // before PR_SET_PDEATHSIG was in place.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close_descriptors({jobs[0], jobs[1], results[0], results[1]});
    throw IOError(fmt::format("cannot start a worker process: {}", std::strerror(errno)));
  }
  if (pid == 0) {
    // The worker: dies with its parent, leaves interrupts to it, writes no core files and
    // nothing to standard output (the parent's JSON lines may go there).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    close_descriptors(close_in_child);
    close_descriptors({jobs[1], results[0]});
    if (int devnull = ::open("/dev/null", O_WRONLY); devnull >= 0) {
      dup2(devnull, STDOUT_FILENO);
      ::close(devnull);
    }
    worker_loop(jobs[0], results[1], setup);
  }
  close_descriptors({jobs[0], results[1]});
  // The parent's read end is made non-blocking so that one silent worker cannot stall the reading
  // of the others; FrameBuffer then joins partial reads into frames.
  fcntl(results[0], F_SETFL, fcntl(results[0], F_GETFL) | O_NONBLOCK);
  return {pid, jobs[1], results[0]};
}

}  // namespace velk::scan
