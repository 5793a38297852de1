// The CAPE sandbox report as this program accepts it: the records of the report that the
// extractor reads, validated against the wire format when the report is loaded.
//
// A report is one JSON document, often hundreds of megabytes of API calls. It is read once
// with simdjson's on-demand parser, straight from the report's bytes: every record is
// checked (strict records refuse keys they do not declare, lenient ones drop them; each
// value is checked against its kind), the small records are kept as copies, and each API
// call is kept only as the place of its JSON text in the report, its thread id and its
// index. The extractor decodes a call again when it needs it (decode_call), with the same
// checks, so no second tree of the document and no copy of every string is ever built.
//
// Value kinds (see read_* in models.cpp): string (a JSON string only), integer (a JSON
// integer or a string holding a decimal integer), float (a JSON number or a string holding
// one), boolean, hex-int (a JSON integer, or a string read as hexadecimal after "0x" and as
// a decimal integer otherwise), hex-bytes (pairs of hexadecimal digits), any (never read),
// null-only, and the argument value of a call (an integer, else a string, else a list).
//
// A report that does not fit fails with CapeValidationError, whose text lists the path of
// every offending value (behavior.processes[0].calls[3].thread_id: ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/exceptions.h"
#include "velk/features/common.h"

namespace velk::features::extractors {
class Sample;
}

namespace velk::features::extractors::cape {

// The report versions known to work.
inline constexpr std::string_view TESTED_VERSIONS[] = {"2.2-CAPE", "2.4-CAPE"};

// A report (plain, or gzip decompressed) may hold at most this many bytes: the JSON reader
// indexes positions in 32 bits, and real reports stay far below it.
inline constexpr size_t MAX_REPORT_SIZE = size_t{1} << 30;
// At most this many offending values are listed in a validation error (the rest counted).
inline constexpr size_t MAX_LISTED_ERRORS = 10;

// A report that does not fit the model. The driver treats it as an invalid sandbox report.
class CapeValidationError : public UnsupportedFormatError {
 public:
  // Each entry: "path: what is wrong". `more` offending values were not listed.
  CapeValidationError(std::vector<std::string> errors, size_t more = 0);
  const std::vector<std::string>& errors() const noexcept { return errors_; }

 private:
  std::vector<std::string> errors_;
};

// The report's JSON text with the padding the JSON reader may read past its end, and what
// keeps those bytes alive (a mapping of the file, or a decompressed copy).
struct ReportBytes {
  std::string_view text;
  size_t capacity = 0;  // readable bytes from text.data(), at least text.size() + padding
  std::shared_ptr<const void> owner;

  // A copy of the text with padding.
  static ReportBytes copy_of(std::string_view text);
  // The sample's bytes, decompressed when they are gzip data (at most MAX_REPORT_SIZE
  // bytes, ValueError beyond), viewed in place when the mapping leaves room for padding.
  static ReportBytes of_sample(std::shared_ptr<const Sample> sample);
};

// ---------------------------------------------------------------------------------------
// Records (only the members the extractor reads are kept; all keys are validated)

struct ImportedSymbol {
  uint64_t address = 0;
  std::string name;  // empty when absent
};

struct ImportedDll {
  std::string dll;
  std::vector<ImportedSymbol> imports;
};

struct ExportedSymbol {
  uint64_t address = 0;
  std::string name;
  int64_t ordinal = 0;
};

struct Section {
  std::string name;
  uint64_t virtual_address = 0;
};

struct PE {
  uint64_t imagebase = 0;
  std::vector<ImportedDll> imports;  // the map form in document order
  std::vector<ExportedSymbol> exports;
  std::vector<Section> sections;
};

struct File {
  std::string type;  // the `file` utility's description
  std::string md5, sha1, sha256;
  std::optional<PE> pe;
};

struct Summary {
  // The lists the extractor reads, in the order it reads them.
  std::vector<std::string> keys, files, mutexes, executed_commands, resolved_apis, created_services,
      started_services;
};

// Where one API call lies in the report.
struct CallRef {
  uint64_t offset = 0;  // of its JSON object in ReportBytes::text
  uint32_t length = 0;
  int64_t thread_id = 0;
};

struct Process {
  int64_t process_id = 0;
  int64_t parent_id = 0;
  std::string process_name;
  std::string module_path;
  std::vector<CallRef> calls;  // all threads interleaved, in report order
  std::vector<int64_t> threads;
  std::vector<std::pair<std::string, std::string>> environ;  // document order
};

struct CapeReport {
  std::string target_category;
  File target_file;
  std::string version;  // info.version
  bool has_static = false;
  std::optional<PE> static_pe;  // static.pe
  std::optional<std::vector<std::string>> strings;
  Summary summary;
  std::vector<Process> processes;
  ReportBytes bytes;  // the calls point into it

  // Validates the JSON text. CapeValidationError for a value that does not fit, and for
  // text that is not JSON (naming the byte offset of the fault).
  static CapeReport from_buf(ReportBytes bytes);
  static CapeReport from_buf(std::string_view text) { return from_buf(ReportBytes::copy_of(text)); }
};

// ---------------------------------------------------------------------------------------
// Calls, decoded on demand

struct ArgumentValue {
  enum class Kind : uint8_t { INTEGER, STRING, LIST };
  Kind kind = Kind::STRING;
  NumberValue integer;
  std::string_view string;
  size_t list_size = 0;
};

struct Argument {
  std::string_view name;
  ArgumentValue value;
  std::optional<std::string_view> pretty_value;
};

// A call record. Its texts stay valid until the decoder that made it decodes again.
struct Call {
  std::string_view timestamp;
  int64_t thread_id = 0;
  std::string_view category;
  std::string_view api;
  std::vector<Argument> arguments;
  bool status = false;
  NumberValue return_;
  std::optional<std::string_view> pretty_return;
  int64_t repeated = 0;
  NumberValue caller, parentcaller;
  int64_t id = 0;
};

// Decodes calls of one report; reuses its buffers from call to call.
class CallDecoder {
 public:
  CallDecoder();
  ~CallDecoder();
  CallDecoder(const CallDecoder&) = delete;
  CallDecoder& operator=(const CallDecoder&) = delete;

  // The call at `ref` of the report's bytes; CapeValidationError when it does not fit
  // (`path` names it in the message).
  const Call& decode(const ReportBytes& bytes, const CallRef& ref, std::string_view path = "call");

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The argument value read from a JSON string: an integer for a string that begins with
// "0x" and reads as hexadecimal or that reads as a decimal integer, otherwise the string.
ArgumentValue argument_value_of_string(std::string_view s);

}  // namespace velk::features::extractors::cape
