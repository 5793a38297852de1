// The two logs of a VMRay analysis archive as this program accepts them: the summary
// (logs/summary_v2.json) and the function log (logs/flog.xml), each validated against a
// model that declares only the keys read; other keys are ignored.
//
// The function log is XML. An element's attributes and its child elements are its keys (an
// attribute, or a child element's text, gives a key's value); an element that occurs
// several times is a list, and where a list is expected a single element is a list of one.
// The document is parsed in place, and the records hold views of its text, so the log's
// bytes live as long as the records (Flog owns them); the parsed document is freed once the
// records are built.
//
// Value kinds: string; integer (a JSON integer, or a text holding a decimal integer);
// hex-int (a text beginning with "0x" read as hexadecimal, any other text as a decimal
// integer). A log that does not fit fails with VMRayValidationError, whose text names the
// path of every offending value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/exceptions.h"
#include "velk/features/common.h"
#include "velk/util/large_alloc.h"

namespace velk::features::extractors::vmray {

inline constexpr std::string_view PARAM_TYPE_INT[] = {
    "signed_8bit",    "unsigned_8bit", "signed_16bit", "unsigned_16bit", "signed_32bit", "unsigned_32bit",
    "signed_64bit",   "unsigned_64bit", "double",      "bool",           "unknown"};
inline constexpr std::string_view PARAM_TYPE_STR[] = {"str"};
inline constexpr std::string_view PARAM_TYPE_PTR[] = {"void_ptr", "ptr"};

inline constexpr std::string_view SUPPORTED_FLOG_VERSIONS[] = {"2"};

// At most this many offending values are listed in a validation error.
inline constexpr size_t MAX_LISTED_ERRORS = 10;
// A function log nests parameter structures; deeper elements than this are refused (the
// XML parser recurses over them when the document is freed).
inline constexpr size_t MAX_FLOG_DEPTH = 64;

class VMRayValidationError : public UnsupportedFormatError {
 public:
  VMRayValidationError(std::string_view model, std::vector<std::string> errors, size_t more = 0);
};

bool is_param_type_int(std::string_view type);
bool is_param_type_str(std::string_view type);

// "0x..." as hexadecimal, else a decimal integer (optional sign); nullopt when it does not
// read or does not fit 64 bits.
std::optional<NumberValue> hexint(std::string_view text);

// ---------------------------------------------------------------------------------------
// Summary

struct Reference {
  std::vector<std::string> path;
  std::string source;
};

struct SummaryFile {
  std::string md5, sha1, sha256;
  bool is_sample = false;
  std::optional<Reference> ref_static_data;
};

struct SummaryProcess {
  int64_t monitor_id = 0;
  int64_t os_pid = 0;
  std::string filename;
  std::string image_name;
  std::optional<Reference> ref_parent_process;
};

struct PEFile {
  uint64_t image_base = 0;
  std::vector<std::pair<uint64_t, std::string>> exports;  // address, api name
  struct Import {
    std::string dll;
    std::vector<std::pair<uint64_t, std::string>> apis;  // address, api name
  };
  std::vector<Import> imports;
  std::vector<std::pair<uint64_t, std::string>> sections;  // virtual_address, name
};

struct ElfFile {
  std::vector<std::pair<uint64_t, std::string>> sections;  // sh_addr, sh_name
};

struct StaticData {
  std::optional<PEFile> pe;
  std::optional<ElfFile> elf;
};

// Maps in document order.
template <typename T>
using KeyedList = std::vector<std::pair<std::string, T>>;

struct SummaryV2 {
  std::string sample_type;
  std::string submission_filename;
  KeyedList<StaticData> static_data;
  KeyedList<SummaryFile> files;
  KeyedList<SummaryProcess> processes;
  std::vector<std::string> filenames, mutexes, domains, ip_addresses, registry_records;

  // VMRayValidationError for a summary that does not fit; also for text that is no JSON.
  static SummaryV2 from_json(std::string_view text);
};

// ---------------------------------------------------------------------------------------
// Function log

struct ParamDeref {
  std::string_view type;
  std::optional<std::string_view> value;
};

struct Param {
  std::string_view name;
  std::string_view type;
  std::optional<std::string_view> value;
  std::optional<ParamDeref> deref;
};

struct FunctionCall {
  uint64_t fncall_id = 0;
  uint64_t process_id = 0, thread_id = 0;
  std::string_view name;  // without a leading "sys_"
  std::optional<std::vector<Param>> params_in;
  std::optional<std::vector<Param>> params_out;
};

struct MonitorProcess {
  uint64_t ts = 0;
  int64_t process_id = 0;
  std::string_view image_name;
  std::string_view filename;
  uint64_t os_pid = 0;
  std::string_view monitor_reason;
  int64_t parent_id = 0;
  uint64_t os_parent_pid = 0;
};

struct MonitorThread {
  uint64_t ts = 0;
  int64_t thread_id = 0;
  int64_t process_id = 0;
  uint64_t os_tid = 0;
};

class Flog {
 public:
  Flog();
  ~Flog();
  Flog(Flog&&) noexcept;
  Flog& operator=(Flog&&) noexcept;

  // Parses and validates the XML text (taken over: it is parsed in place).
  // VMRayValidationError for a log that does not fit, also for text that is no XML.
  static Flog from_xml(util::LargeVector<char> text);
  static Flog from_xml(std::string_view text) { return from_xml(util::LargeVector<char>(text.begin(), text.end())); }

  std::string_view log_version;
  std::string_view analyzer_version;
  std::vector<MonitorProcess> monitor_processes;
  std::vector<MonitorThread> monitor_threads;
  std::vector<FunctionCall> function_calls;

 private:
  struct Document;
  std::unique_ptr<Document> document_;
};

}  // namespace velk::features::extractors::vmray
