// The worker processes of a scan and what they say to the parent. A worker is forked from
// the parent after the rules and signatures are loaded, so it shares them copy-on-write,
// and analyses one file at a time under limits of its own (address space for data and CPU
// time, setrlimit), so that a file that crashes, hangs or blows up its memory costs that
// worker only; the parent kills a worker past the wall-clock limit and forks another.
//
// Parent and worker talk over two pipes in frames: a kind (one byte), the payload's length
// (32 bits, little-endian) and the payload. For one file:
//   parent -> worker  JOB      the path
//   worker -> parent  HASHES   {"md5","sha1","sha256","size"} once the file is read
//   parent -> worker  GO|SKIP  analyse it, or not (a duplicate of a file seen before)
//   worker -> parent  RESULT   head length (32 bits), head {"status","exit_code",
//                              "message","capabilities"}, then the body: the result
//                              document or its summary
// A file that cannot be read gets a RESULT without HASHES. The parent reads what a worker
// sends as untrusted: a worker is running code on hostile input.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/main.h"

namespace velk::scan {

enum class FrameKind : uint8_t { JOB = 1, GO = 2, SKIP = 3, HASHES = 4, RESULT = 5 };

// The largest payload of a frame: a result document past this is not sent (the worker
// reports it instead), and a worker that announces more is taken as broken. A JSON line
// of a gigabyte is past what line-oriented readers take.
inline constexpr uint32_t MAX_FRAME_PAYLOAD = uint32_t{1} << 30;
inline constexpr size_t FRAME_HEADER_SIZE = 5;

std::string encode_frame(FrameKind kind, std::string_view payload);

struct Frame {
  FrameKind kind;
  std::string payload;
};

// Frames out of the bytes of a pipe, as they arrive. next() answers a complete frame or
// nullopt; a frame of unknown kind or past the cap throws ParseError.
class FrameBuffer {
 public:
  void append(std::string_view bytes) { buffer_.append(bytes); }
  std::optional<Frame> next();
  bool empty() const { return buffer_.size() == start_; }

 private:
  std::string buffer_;
  size_t start_ = 0;
};

// Statuses of a line.
inline constexpr std::string_view STATUS_OK = "ok";                  // analysed; exit code 0
inline constexpr std::string_view STATUS_ERROR = "error";            // an expected failure: velk's status
inline constexpr std::string_view STATUS_UNEXPECTED = "unexpected";  // an error velk does not map (status 1)
inline constexpr std::string_view STATUS_MEMORY = "memory";          // past --max-memory
inline constexpr std::string_view STATUS_TIMEOUT = "timeout";        // past --timeout
inline constexpr std::string_view STATUS_CRASH = "crash";            // the worker died
inline constexpr std::string_view STATUS_DUPLICATE = "duplicate";    // same SHA-256 as a file before

// What a RESULT frame holds, read back by the parent.
struct WorkerResult {
  std::string status;
  int exit_code = 0;
  std::string message;
  std::vector<std::string> capabilities;  // names of the matched rules that are not library rules
  std::string body;                       // the JSON of the result document or its summary
};
std::string encode_result(const WorkerResult& result);
// ParseError for a payload that is not one encode_result wrote.
WorkerResult decode_result(std::string_view payload);

struct FileHashes {
  std::string md5, sha1, sha256;
  uint64_t size = 0;
};
std::string encode_hashes(const FileHashes& hashes);
FileHashes decode_hashes(std::string_view payload);

// The summary of a result document (--summary): format, arch, os and extractor, the
// capabilities (rules that are not library rules) with namespace and number of matches,
// and the ATT&CK and MBC identifiers, as one JSON object. Also the capability names.
struct DocumentSummary {
  std::string json;
  std::vector<std::string> capabilities;
};
DocumentSummary summarize_document(std::string_view document);

struct WorkerSetup {
  Args args;  // the run's options, rules and signatures resolved; input_file is set per file
  std::shared_ptr<RuleSet> rules;
  std::vector<std::string> velk_argv;  // the velk command line recorded in documents, without the input
  bool summary = false;
  double timeout_seconds = 0;  // 0: no limit
  uint64_t max_memory_mb = 0;  // 0: no limit
};

struct WorkerProcess {
  pid_t pid = -1;
  int job_fd = -1;     // parent writes
  int result_fd = -1;  // parent reads (non-blocking)
};

// Forks a worker. `close_in_child` are the parent's descriptors the worker must not keep
// (the other workers' pipes, the output). Throws IOError when no process can be made.
WorkerProcess start_worker(const WorkerSetup& setup, const std::vector<int>& close_in_child);

// Soft limits for the file to come: data segment = what the worker holds now plus
// max_memory_mb, CPU seconds = what it used so far plus the timeout times the processors
// (the search runs on several threads; the wall clock is the parent's). 0 leaves it open.
void set_file_limits(double timeout_seconds, uint64_t max_memory_mb);
void clear_file_limits();

}  // namespace velk::scan
