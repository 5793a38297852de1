// The DRAKVUF log as this program accepts it: the records of the syscall and apimon plugins,
// validated line by line.
//
// A log is one JSON object a line, written by every plugin of a run, often gigabytes. It is
// read once, line by line, each line parsed with simdjson's on-demand parser: a line that is
// not valid UTF-8 JSON is skipped (the debug message "bad DRAKVUF log line: ..."), lines of
// other plugins and apimon events other than api_called, dll_loaded and dll_discovered are
// left after their Plugin and Event keys (a line that begins {"Plugin": "name", as DRAKVUF
// writes them, is left on that text alone, unparsed). A kept record is checked against its model (keys
// the model does not declare are ignored) and stored compactly: the names that repeat (API
// and system call names, argument names, process names) once in a pool, the rest of each
// call (its time stamp, return value and argument values) as bytes in an arena. No decoded
// line outlives its parse.
//
// Value kinds: string (a JSON string only) and integer (a JSON integer, or a string holding
// a decimal integer). A record that does not fit fails with DrakvufValidationError, whose
// text names the line and the key of every offending value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velk/exceptions.h"
#include "velk/features/common.h"

namespace velk::util {
class ByteSource;
}

namespace velk::features::extractors::drakvuf {

// The keys of a syscall record that are not arguments of the call.
inline constexpr std::string_view REQUIRED_SYSCALL_FIELD_NAMES[] = {
    "CR3",    "PID",     "TID",      "PPID",     "vCPU",      "NArgs", "Method",     "Module",
    "Plugin", "UserId", "Syscall", "EventUID", "UserName", "TimeStamp", "ProcessName"};

// A line may hold at most this many bytes: event lines are small, and the cap keeps a file
// without line ends (or a gzip bomb of one line) from filling memory. A longer line is
// skipped like any other bad line.
inline constexpr size_t MAX_LOG_LINE_SIZE = size_t{64} << 20;
// A call keeps at most this many arguments (API calls have a dozen, system calls fewer):
// the count sizes per-call tables.
inline constexpr size_t MAX_CALL_ARGUMENTS = 4096;
// At most this many calls are kept (their indexes are 32-bit); a log of 1 GB has a few
// million.
inline constexpr size_t MAX_CALLS = (size_t{1} << 32) - 1;
// At most this many offending values of a record are listed in a validation error.
inline constexpr size_t MAX_LISTED_ERRORS = 10;

// A kept record that does not fit its model. The driver treats it as an invalid report.
class DrakvufValidationError : public UnsupportedFormatError {
 public:
  // `model`: the record's model (SystemCall, WinApiCall, LoadedDLL, DiscoveredDLL); each
  // entry of `errors`: "line N: key: what is wrong".
  DrakvufValidationError(std::string_view model, std::vector<std::string> errors);
  const std::vector<std::string>& errors() const noexcept { return errors_; }

 private:
  std::vector<std::string> errors_;
};

// Names kept once: an id per distinct text.
class NamePool {
 public:
  uint32_t intern(std::string_view text);
  std::string_view operator[](uint32_t id) const { return names_[id]; }
  size_t size() const noexcept { return names_.size(); }

 private:
  std::deque<std::string> names_;
  std::unordered_map<std::string_view, uint32_t> ids_;
};

enum class CallKind : uint8_t { SYSCALL, API };

struct Argument {
  std::string_view name;
  std::string_view value;
};

// A call as the extractor reads it. Its texts stay valid while the report lives; the
// argument list is the decoder's and is replaced by the next decode.
struct Call {
  CallKind kind = CallKind::SYSCALL;
  std::string_view plugin_name;  // "syscall" or "apimon"
  std::string_view timestamp;
  std::string_view process_name;
  int64_t pid = 0, ppid = 0, tid = 0;
  std::string_view name;          // Method
  std::string_view return_value;  // API calls only
  std::vector<Argument> arguments;  // record order
};

// Where a call lies: its thread (an index of DrakvufReport::threads) and its bytes.
// A log of a whole run holds millions: 24 bytes each.
struct CallRecord {
  uint64_t offset = 0;  // in the arena
  uint32_t thread = 0;
  uint32_t name = 0;          // pool id of Method
  uint32_t process_name = 0;  // pool id of ProcessName
  uint16_t arguments = 0;     // argument count (at most MAX_CALL_ARGUMENTS)
  CallKind kind = CallKind::SYSCALL;
};
static_assert(MAX_CALL_ARGUMENTS <= UINT16_MAX && sizeof(CallRecord) == 24);

struct ThreadKey {
  int64_t pid = 0, ppid = 0, tid = 0;
  friend bool operator==(const ThreadKey&, const ThreadKey&) = default;
};

struct LoadedDLL {
  uint32_t name = 0;  // pool id of DllName (the DLL's path)
  std::vector<std::pair<uint32_t, uint64_t>> imports;  // Rva: pool id of the name, address; record order
};

struct DiscoveredDLL {
  uint32_t name = 0;
  int64_t pid = 0;
};

class DrakvufReport {
 public:
  DrakvufReport();
  ~DrakvufReport();
  DrakvufReport(DrakvufReport&&) noexcept;
  DrakvufReport& operator=(DrakvufReport&&) noexcept;

  // Reads a plain JSON-lines log (decompress gzip before). DrakvufValidationError for a kept
  // record that does not fit its model.
  static DrakvufReport from_raw_report(util::ByteSource& lines);
  // One line of the log (without its line end): kept, ignored or skipped as a bad line;
  // `line_number` names it in errors. The line is copied into padded memory when needed.
  void add_line(std::string_view line, uint64_t line_number);

  // Calls in log order (system calls and API calls interleaved); pid 0 calls are not kept.
  const std::deque<CallRecord>& calls() const noexcept { return calls_; }
  // The (pid, ppid, tid) of each thread, in order of its first call in the log.
  const std::vector<ThreadKey>& threads() const noexcept { return threads_; }
  const std::vector<LoadedDLL>& loaded_dlls() const noexcept { return loaded_dlls_; }
  const std::vector<DiscoveredDLL>& discovered_dlls() const noexcept { return discovered_dlls_; }
  std::string_view name(uint32_t id) const { return names_[id]; }
  // Counts of kept system calls and API calls (pid 0 ones included), and of bad lines.
  size_t syscall_count() const noexcept { return syscall_count_; }
  size_t apicall_count() const noexcept { return apicall_count_; }
  size_t bad_lines() const noexcept { return bad_lines_; }

  // The time stamp of a call (for ordering without decoding the rest).
  std::string_view timestamp(const CallRecord& record) const;
  // The whole call. `arguments` is reused from call to call.
  void decode(const CallRecord& record, Call& out) const;

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
  NamePool names_;
  std::deque<CallRecord> calls_;
  std::vector<ThreadKey> threads_;
  std::unordered_map<uint64_t, std::vector<uint32_t>> thread_ids_;  // hash of key -> thread indexes
  std::vector<LoadedDLL> loaded_dlls_;
  std::vector<DiscoveredDLL> discovered_dlls_;
  // Call bytes, in chunks so that growing never copies what is stored.
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<size_t> chunk_sizes_;
  size_t chunk_used_ = 0;
  size_t syscall_count_ = 0, apicall_count_ = 0, bad_lines_ = 0;
  std::string padded_;  // a line with room for the parser's padding

  friend struct Parser;
  uint32_t thread_of(const ThreadKey& key);
  // The line at data, with at least SIMDJSON_PADDING readable bytes after it.
  void add_padded_line(const char* data, size_t size, size_t capacity, uint64_t line_number);
  // Room for `size` bytes in the arena, at `offset`; unreserve gives back the unused end
  // of the last reservation.
  char* reserve(size_t size, uint64_t& offset);
  void unreserve(size_t size);
  const char* at(uint64_t offset) const;
};

// A value of an argument read as an integer literal: an optional sign, then 0x with
// hexadecimal digits, 0o with octal or 0b with binary digits (prefix letters in either
// case), or decimal digits without a leading zero (zeros alone read as 0); white space
// around it and single underscores between digits are allowed. False when it does not read
// or does not fit 64 bits (as unsigned, or as signed when negative).
std::optional<NumberValue> parse_int_literal(std::string_view text);

}  // namespace velk::features::extractors::drakvuf
