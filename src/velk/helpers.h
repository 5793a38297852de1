// What the driver and several backends need around the analysis: input-format detection,
// JSON and JSON-lines report loading (plain or gzip), the banners that explain a refused
// input, where the program runs from, and small formatting helpers.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/util/byte_source.h"

namespace velk::features::extractors {
class Sample;
}

namespace velk::helpers {

namespace fs = std::filesystem;

inline constexpr std::array<std::string_view, 2> EXTENSIONS_SHELLCODE_32 = {"sc32", "raw32"};
inline constexpr std::array<std::string_view, 2> EXTENSIONS_SHELLCODE_64 = {"sc64", "raw64"};
inline constexpr std::array<std::string_view, 6> EXTENSIONS_DYNAMIC = {"json", "json_", "json.gz", "log", ".log.gz", ".zip"};
inline constexpr std::array<std::string_view, 1> EXTENSIONS_ELF = {"elf_"};
inline constexpr std::array<std::string_view, 1> EXTENSIONS_FREEZE = {"frz"};
inline constexpr std::array<std::string_view, 2> EXTENSIONS_BINEXPORT2 = {"BinExport", "BinExport2"};

// "0x" and upper-case hex digits; negative numbers as "-0x" and the digits of -n.
std::string hex(int64_t n);
std::string hex(uint64_t n);
inline std::string hex(int n) { return hex(static_cast<int64_t>(n)); }
inline std::string hex(unsigned n) { return hex(static_cast<uint64_t>(n)); }
inline std::string hex(long long n) { return hex(static_cast<int64_t>(n)); }
inline std::string hex(unsigned long long n) { return hex(static_cast<uint64_t>(n)); }

// First 8 bytes of the file (fewer for a shorter file). Throws IOError with
// "sample path {path} does not exist or cannot be accessed" for a missing path, or the
// system's description of the failure.
std::string get_file_taste(const fs::path& path);
// The same checks without reading: IOError for a path that cannot be looked at.
void check_sample_path(const fs::path& path);

std::string get_format(const fs::path& path);
// The same over a sample already read (no file is opened for the magic).
std::string get_format(const features::extractors::Sample& sample);
std::string get_format_from_extension(const fs::path& path);
std::string get_format_from_report(const fs::path& path);
// The same over a sample already read.
std::string get_format_from_extension(const features::extractors::Sample& sample);
std::string get_format_from_report(const features::extractors::Sample& sample);
// Throws UnsupportedFormatError (no message) when nothing fits.
std::string get_auto_format(const fs::path& path);
std::string get_auto_format(const features::extractors::Sample& sample);

// A gzip-compressed report may decode to at most this much. Real sandbox reports stay well
// below it; a few kilobytes of crafted gzip can otherwise claim any amount of memory.
inline constexpr size_t MAX_DECOMPRESSED_JSON_SIZE = util::MAX_DECOMPRESSED_SIZE;
// One JSON line may hold at most this much. Event lines of sandbox logs are small; the cap
// keeps a file without line ends (or a gzip bomb of one line) from filling memory. A longer
// line is skipped like any other bad line.
inline constexpr size_t MAX_JSONL_LINE_SIZE = size_t{64} << 20;

// Whole JSON value of a plain or gzip-compressed file. JSON errors propagate.
nlohmann::json load_json_from_path(const fs::path& path);
// Same, with another cap on the decompressed size of gzip data (ValueError beyond it).
nlohmann::json load_json_from_path(const fs::path& path, size_t max_decompressed_size);
// The text of a plain or gzip-compressed JSON file, decompressed (capped as above), for
// readers that parse it themselves (the result document keeps the order of object keys).
std::string load_json_text_from_path(const fs::path& path);
// The first line of a plain or gzip-compressed JSON-lines file, decoded.
nlohmann::json load_one_jsonl_from_path(const fs::path& path);

// Lazy JSON-lines decoding: next() yields each line that decodes, skipping bad ones with
// the debug message "bad DRAKVUF log line: %s".
class JsonLines {
 public:
  virtual ~JsonLines() = default;
  virtual std::optional<nlohmann::json> next() = 0;
};
std::unique_ptr<JsonLines> decode_json_lines(std::istream& stream);
std::unique_ptr<JsonLines> load_jsonl_from_path(const fs::path& path);

void log_unsupported_format_error();
void log_unsupported_cape_report_error(std::string_view error);
void log_unsupported_drakvuf_report_error(std::string_view error);
void log_unsupported_vmray_report_error(std::string_view error);
void log_empty_sandbox_report_error(std::string_view error, std::string_view sandbox_name);
void log_unsupported_os_error();
void log_unsupported_arch_error();

// The resource directory: holds rules/, sigs/ and cache/ (see get_default_root).
fs::path get_default_root();
// The result viewer's page in an installed build (<resource directory>/viewer/index.html),
// or nothing when the program does not run installed or the page is not there.
std::optional<fs::path> get_installed_viewer_page();
bool is_running_standalone();
bool is_dev_environment();
bool is_cache_newer_than_rule_code(const fs::path& cache_dir);
// The same test against the given code files (missing ones are ignored).
bool is_cache_newer_than_rule_code(const fs::path& cache_dir, const std::vector<fs::path>& code_files);

}  // namespace velk::helpers
