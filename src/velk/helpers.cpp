/*
 * Works out what kind of input a file is and loads the JSON it may hold. get_auto_format first
 * reads magic bytes through get_format, which also sends PE files to the .NET check. When that
 * fails and the input is a named file, it tries the file name through get_format_from_extension.
 * For report extensions, that calls get_format_from_report, which looks inside the DRAKVUF, VMRay
 * or CAPE content. JSON and JSON-lines loaders read plain or gzip files with size caps. The logger
 * and the runtime location are function-local statics, made on first use and shared by every later
 * call; the location drives the root, standalone, viewer and rule-cache checks.
 */
#include "velk/helpers.h"

#include "velk/features/common.h"

#include <fmt/format.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <utf8proc.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "velk/exceptions.h"
#include "velk/features/constants.h"
#include "velk/features/extractors/cape/models.h"
#include "velk/features/extractors/dotnetfile.h"
#include "velk/features/extractors/sample.h"
#include "velk/log.h"
#include "velk/util/byte_source.h"

namespace velk::helpers {

using util::ByteSource;
using util::open_maybe_gzip;
using util::read_all;

namespace {

// Padding and the decompressed-size cap go straight to util::read_maybe_gzip; callers in this file
// pass no padding.
std::string read_json_text(const fs::path& path, size_t padding = 0,
                           size_t max_decompressed = MAX_DECOMPRESSED_JSON_SIZE) {
  return util::read_maybe_gzip(path, padding, max_decompressed);
}

log::Logger& logger() {
  // The logger is looked up once, on the first call; every later call returns the same reference.
  static log::Logger& l = log::get_logger("velk");
  return l;
}

// Takes any range whose elements convert to string_view; an empty range gives false. The first
// matching ending wins, so order in the list does not change the answer.
bool ends_with_any(std::string_view name, auto const& endings) {
  for (std::string_view e : endings)
    if (name.ends_with(e)) return true;
  return false;
}

std::string file_name(const fs::path& path) { return path.filename().string(); }

// ---------------------------------------------------------------------------------------
// Lines

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Trims the JSON whitespace set plus \v and \f from both ends. A line of only spaces becomes
// empty, which then fails to parse and is skipped by JsonLinesDecoder::next.
std::string_view strip(std::string_view s) {
  while (!s.empty() && is_json_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_json_space(s.back())) s.remove_suffix(1);
  return s;
}

// Yields one JSON value per line of a byte source that it owns, skipping lines that are too long
// or not valid JSON.
class JsonLinesDecoder : public JsonLines {
 public:
  // lines_ reads from *source_, so source_ must be set first; member order below guarantees that.
  JsonLinesDecoder(std::unique_ptr<ByteSource> source) : source_(std::move(source)), lines_(*source_, MAX_JSONL_LINE_SIZE) {}

  // Loops until a line parses; a bad line is logged at debug level and skipped, so nullopt only
  // means the source is exhausted, never that a line failed.
  std::optional<nlohmann::json> next() override {
    bool too_long = false;
    while (lines_.next(line_, too_long)) {
      if (too_long) {
        // Only the first 256 bytes of an overlong line are logged, so the debug output stays
        // bounded.
        VELK_DEBUG(logger(), "bad DRAKVUF log line: {}...",
                   log::escape_markup(std::string_view(line_).substr(0, 256)));
        continue;
      }
      std::string_view text = strip(line_);
      // With exceptions off, a parse failure yields a discarded value instead of throwing, so one
      // broken line does not end the stream.
      auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
      if (value.is_discarded()) {
        VELK_DEBUG(logger(), "bad DRAKVUF log line: {}", log::escape_markup(line_));
        continue;
      }
      return value;
    }
    return std::nullopt;
  }

 private:
  std::unique_ptr<ByteSource> source_;
  util::LineReader lines_;
  // Kept as a member so its buffer is reused from line to line.
  std::string line_;
};

// Drops bytes that do not form valid UTF-8.
std::string drop_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  // ASCII bytes are copied as they are. Any other position is decoded as one code point; a
  // negative length from utf8proc_iterate drops only that lead byte and resumes at the next. For
  // example, "a\xffb" becomes "ab".
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += s[i++];
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (len <= 0) {
      ++i;
      continue;
    }
    out.append(s.substr(i, static_cast<size_t>(len)));
    i += static_cast<size_t>(len);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Detection

// The format named by a file's first bytes: "MZ", 7F "ELF", the frozen-feature magic, or
// the start of a result document written by this program; empty otherwise.
std::string_view format_from_magic(std::string_view head) {
  // Checked in this order. "MZ" only suggests PE; get_format still asks the PE reader, which
  // throws for a file that is not one.
  if (head.starts_with("MZ")) return FORMAT_PE;
  if (head.starts_with("\x7f" "ELF")) return FORMAT_ELF;
  if (head.starts_with("velk0000")) return FORMAT_FREEZE;
  if (head.starts_with("{\"meta\":")) return FORMAT_RESULT;
  // A JSON report is recognised later by its name and contents; anything else is noted.
  std::string compact;
  for (char c : head.substr(0, 20))
    if (!is_json_space(c)) compact += c;
  if (!compact.starts_with("{\"")) {
    std::string hex4;
    // Up to the first four bytes as lowercase hex, for example "MZ" followed by two zero bytes
    // gives "4d5a0000".
    for (unsigned char c : head.substr(0, 4)) hex4 += fmt::format("{:02x}", c);
    VELK_DEBUG(logger(), "unknown file format: {}", hex4);
  }
  return {};
}

// The top-level keys of a JSON report tell a CAPE report. Only the keys are read, up to
// the ones that decide, so the report is not built in memory (the backend reads it again).
// A report cut short after those keys is still taken as one: the backend then names the
// fault.
bool looks_like_cape_report(const features::extractors::Sample& sample) {
  const auto bytes = features::extractors::cape::ReportBytes::of_sample(sample.shared_from_this());
  simdjson::ondemand::parser parser;
  // simdjson reads past the text up to capacity, so ReportBytes must leave the library's padding
  // after the text.
  simdjson::padded_string_view view(bytes.text.data(), bytes.text.size(), bytes.capacity);
  simdjson::ondemand::document doc;
  auto fail = [&](simdjson::error_code e) {
    return ValueError(fmt::format("invalid JSON in {}: {}", sample.path().string(), simdjson::error_message(e)));
  };
  if (auto e = parser.iterate(view).get(doc)) throw fail(e);
  simdjson::ondemand::json_type type;
  if (auto e = doc.type().get(type)) throw fail(e);
  // A top-level array or scalar is simply not a CAPE report and gives false, while a syntax error
  // throws ValueError.
  if (type != simdjson::ondemand::json_type::object) return false;
  simdjson::ondemand::object object;
  if (auto e = doc.get_object().get(object)) throw fail(e);
  bool target = false, info = false, behavior = false;
  for (auto field : object) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) throw fail(e);
    // "CAPE" alone decides; otherwise all three of target, info and behavior are needed, in any
    // order. The loop returns as soon as the answer is known, so later keys, even broken ones, are
    // never read.
    if (key == "CAPE") return true;
    target |= key == "target";
    info |= key == "info";
    behavior |= key == "behavior";
    if (target && info && behavior) return true;
  }
  return false;
}

bool looks_like_vmray_archive(const fs::path& path) {
  int error = 0;
  // Open failure throws ValueError carrying libzip's message for the error code.
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!archive) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    std::string message = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw ValueError(fmt::format("cannot open zip archive {}: {}", path.string(), message));
  }
  // Both log entries must be present; one alone is not taken as a VMRay archive.
  bool found = zip_name_locate(archive, "logs/summary_v2.json", 0) >= 0 &&
               zip_name_locate(archive, "logs/flog.xml", 0) >= 0;
  // The archive is only read, so it is closed with zip_discard, which writes nothing back.
  zip_discard(archive);
  return found;
}

// Logged at error level between two 80-dash lines.
void log_banner(std::initializer_list<std::string_view> lines) {
  static const std::string dashes(80, '-');
  VELK_ERROR(logger(), "{}", dashes);
  for (auto line : lines) VELK_ERROR(logger(), "{}", line);
  VELK_ERROR(logger(), "{}", dashes);
}

// ---------------------------------------------------------------------------------------
// Where the program runs from

struct RuntimeLocation {
  fs::path root;
  bool standalone = false;
  bool dev = false;
};

// Compares path components, so /a/b is inside /a but /ab is not. A path equal to dir gives false
// because p must have a component left.
bool is_inside(const fs::path& path, const fs::path& dir) {
  auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
  return d == dir.end() && p != path.end();
}

bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Three cases, tried in order. An installed build has a data directory next to the executable's
// bin directory and is standalone. An executable under the build directory uses the compiled-in
// source root. Anything else takes the parent of the executable's directory. When /proc/self/exe
// cannot be resolved, the source root is used. Outside the installed case, dev is true when the
// root holds .git.
RuntimeLocation locate_runtime() {
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  if (ec) {
    fs::path root = VELK_SOURCE_ROOT;
    return {root, false, exists_quietly(root / ".git")};
  }
  fs::path exe_dir = exe.parent_path();
  // An installed build: <prefix>/bin/velk with its data in <prefix>/share/velk.
  fs::path share = exe_dir.parent_path() / VELK_INSTALL_DATADIR;
  if (fs::is_directory(share, ec)) return {fs::canonical(share, ec), true, false};
  // Run from the build tree: the data is in the source checkout.
  fs::path build = fs::weakly_canonical(VELK_BINARY_DIR, ec);
  if (!ec && is_inside(exe, build)) {
    fs::path root = VELK_SOURCE_ROOT;
    return {root, false, exists_quietly(root / ".git")};
  }
  fs::path root = exe_dir.parent_path();
  return {root, false, exists_quietly(root / ".git")};
}

const RuntimeLocation& runtime_location() {
  // Computed once per process; later moves of the executable or data are not seen.
  static const RuntimeLocation location = locate_runtime();
  return location;
}

std::optional<struct timespec> modification_time(const fs::path& p) {
  struct stat st {};
  // Any stat failure, including a missing file, gives nullopt; callers treat that file as absent.
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool newer(const struct timespec& a, const struct timespec& b) {
  // Compares seconds, then nanoseconds; equal times are not newer.
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

std::string local_time(const struct timespec& t) {
  std::tm tm{};
  localtime_r(&t.tv_sec, &tm);
  char buf[32];
  // Formats in the local time zone as year-month-day hours:minutes:seconds.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------------------

std::string hex(int64_t n) { return velk::hex(n); }

std::string hex(uint64_t n) { return velk::hex(n); }

// Only checks that stat succeeds, so a directory passes. Missing-path errno values get one fixed
// message; other failures report strerror text.
void check_sample_path(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG || errno == ELOOP)
      throw IOError(fmt::format("sample path {} does not exist or cannot be accessed", path.string()));
    throw IOError(fmt::format("{}: '{}'", std::strerror(errno), path.string()));
  }
}

std::string get_file_taste(const fs::path& path) {
  check_sample_path(path);
  auto file = util::file_source(path);
  std::string taste(8, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked, so the loop continues until 8 bytes or end of file;
  // a shorter file gives a shorter taste, and an empty file an empty string.
  while (got < taste.size()) {
    size_t n = file->read(taste.data() + got, taste.size() - got);
    if (n == 0) break;
    got += n;
  }
  taste.resize(got);
  return taste;
}

std::string get_format(const features::extractors::Sample& sample) {
  // extract_format looks at no more than the first 256 bytes.
  const auto bytes = sample.bytes();
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()), std::min<size_t>(bytes.size(), 256));
  std::string_view format = format_from_magic(head);
  // A PE file with a CLR header is a .NET assembly; a file that starts with "MZ" but is
  // no PE file raises the PE reader's error here.
  if (format == FORMAT_PE && features::extractors::is_dotnet_file(sample)) return std::string(FORMAT_DOTNET);
  // JSON reports and shellcode have no magic here and come back as FORMAT_UNKNOWN, leaving them to
  // get_auto_format's name check.
  if (format.empty()) return std::string(FORMAT_UNKNOWN);
  return std::string(format);
}

std::string get_format(const fs::path& path) { return get_format(*features::extractors::Sample::open(path)); }

std::string get_format_from_extension(const fs::path& path) {
  return get_format_from_extension(*features::extractors::Sample::open(path));
}

std::string get_format_from_extension(const features::extractors::Sample& sample) {
  const fs::path& path = sample.path();
  std::string name = file_name(path);
  // The first matching list decides. Report extensions go on to content checks, so, for example, a
  // JSON file that is not a CAPE report ends as unknown.
  if (ends_with_any(name, EXTENSIONS_SHELLCODE_32)) return std::string(FORMAT_SC32);
  if (ends_with_any(name, EXTENSIONS_SHELLCODE_64)) return std::string(FORMAT_SC64);
  if (ends_with_any(name, EXTENSIONS_DYNAMIC)) return get_format_from_report(sample);
  if (ends_with_any(name, EXTENSIONS_FREEZE)) return std::string(FORMAT_FREEZE);
  if (ends_with_any(name, EXTENSIONS_BINEXPORT2)) return std::string(FORMAT_BINEXPORT2);
  return std::string(FORMAT_UNKNOWN);
}

std::string get_format_from_report(const fs::path& path) {
  return get_format_from_report(*features::extractors::Sample::open(path));
}

std::string get_format_from_report(const features::extractors::Sample& sample) {
  const fs::path& path = sample.path();
  std::string name = file_name(path);
  // Suffix tests, not extension parsing. "json" without a dot matches too, as does "json_". Errors
  // from reading or parsing the first log line propagate.
  if (name.ends_with(".log") || name.ends_with("log.gz")) {
    nlohmann::json first = load_one_jsonl_from_path(path);
    // A DRAKVUF log is recognised by a first line that is an object with a "Plugin" key.
    if (first.is_object() && first.contains("Plugin")) return std::string(FORMAT_DRAKVUF);
  } else if (name.ends_with(".zip")) {
    if (looks_like_vmray_archive(path)) return std::string(FORMAT_VMRAY);
  } else if (name.ends_with("json") || name.ends_with("json_") || name.ends_with("json.gz")) {
    if (looks_like_cape_report(sample)) return std::string(FORMAT_CAPE);
  }
  return std::string(FORMAT_UNKNOWN);
}

std::string get_auto_format(const features::extractors::Sample& sample) {
  std::string format = get_format(sample);
  if (format == FORMAT_UNKNOWN) {
    // Names tell shellcode and reports; standard input has none.
    if (!sample.is_stdin()) format = get_format_from_extension(sample);
    if (format == FORMAT_UNKNOWN) throw UnsupportedFormatError();
  }
  return format;
}

std::string get_auto_format(const fs::path& path) { return get_auto_format(*features::extractors::Sample::open(path)); }

nlohmann::json load_json_from_path(const fs::path& path) {
  return load_json_from_path(path, MAX_DECOMPRESSED_JSON_SIZE);
}

nlohmann::json load_json_from_path(const fs::path& path, size_t max_decompressed_size) {
  // nlohmann parse throws on invalid JSON; the cap bounds the text read, gzip included.
  return nlohmann::json::parse(read_json_text(path, 0, max_decompressed_size));
}

std::string load_json_text_from_path(const fs::path& path) { return read_json_text(path); }

nlohmann::json load_one_jsonl_from_path(const fs::path& path) {
  auto [source, gzip] = open_maybe_gzip(path);
  (void)gzip;
  util::LineReader lines(*source, MAX_JSONL_LINE_SIZE);
  std::string line;
  bool too_long = false;
  // Only the first line is read; if it is over the cap, the call throws instead of parsing part of
  // it.
  lines.next(line, too_long);
  if (too_long)
    throw ValueError(fmt::format("first line of {} is longer than {} bytes", path.string(), MAX_JSONL_LINE_SIZE));
  // Invalid UTF-8 bytes are removed first, so a stray byte in a log line does not make the strict
  // parser reject the whole line.
  return nlohmann::json::parse(drop_invalid_utf8(line));
}

std::unique_ptr<JsonLines> decode_json_lines(std::istream& stream) {
  return std::make_unique<JsonLinesDecoder>(util::istream_source(stream));
}

std::unique_ptr<JsonLines> load_jsonl_from_path(const fs::path& path) {
  return std::make_unique<JsonLinesDecoder>(open_maybe_gzip(path).source);
}

void log_unsupported_format_error() {
  log_banner({" Input file does not appear to be a supported file.", " ",
              " See all supported file formats via velk's help output (-h).",
              " If you don't know the input file type,",
              " you can try using the `file` utility to guess it."});
}

void log_unsupported_cape_report_error(std::string_view error) {
  std::string first = fmt::format(" Input file is not a valid CAPE report: {}", log::escape_markup(error));
  log_banner({first, " ", " velk currently only supports analyzing standard CAPE reports in JSON format.",
              " Please make sure your report file is in the standard format and contains both the static and "
              "dynamic sections."});
}

void log_unsupported_drakvuf_report_error(std::string_view error) {
  std::string first = fmt::format(" Input file is not a valid DRAKVUF output file: {}", log::escape_markup(error));
  log_banner({first, " ", " velk currently only supports analyzing standard DRAKVUF outputs in JSONL format.",
              " Please make sure your report file is in the standard format and contains both the static and "
              "dynamic sections."});
}

void log_unsupported_vmray_report_error(std::string_view error) {
  std::string first = fmt::format(" Input file is not a valid VMRay analysis archive: {}", log::escape_markup(error));
  log_banner({first, " ",
              " velk only supports analyzing VMRay dynamic analysis archives containing summary_v2.json and "
              "flog.xml log files.",
              " Please make sure you have downloaded a dynamic analysis archive from VMRay."});
}

void log_empty_sandbox_report_error(std::string_view error, std::string_view sandbox_name) {
  std::string first = fmt::format(" {} report is empty or only contains little useful data: {}",
                                  log::escape_markup(sandbox_name), log::escape_markup(error));
  log_banner({first, " ", " Please make sure the sandbox run captures useful behaviour of your sample."});
}

void log_unsupported_os_error() {
  log_banner({" Input file does not appear to target a supported OS.", " ",
              " velk currently only analyzes executables for some operating systems",
              " (including Windows, Linux, and Android)."});
}

void log_unsupported_arch_error() {
  log_banner({" Input file does not appear to target a supported architecture.", " ",
              " velk currently only supports analyzing x86 (32- and 64-bit)."});
}

fs::path get_default_root() { return runtime_location().root; }

bool is_running_standalone() { return runtime_location().standalone; }

// Only installed builds ship a viewer page; the error_code form keeps a missing or unreadable path
// from throwing.
std::optional<fs::path> get_installed_viewer_page() {
  if (!is_running_standalone()) return std::nullopt;
  fs::path page = get_default_root() / "viewer" / "index.html";
  std::error_code ec;
  if (!fs::is_regular_file(page, ec)) return std::nullopt;
  return page;
}

bool is_dev_environment() { return runtime_location().dev; }

bool is_cache_newer_than_rule_code(const fs::path& cache_dir) {
  // These paths exist only in a source checkout; elsewhere neither file can be stat'ed, and the
  // check then passes.
  fs::path rules_dir = get_default_root() / "src" / "velk" / "rules";
  return is_cache_newer_than_rule_code(cache_dir, {rules_dir / "rules.cpp", rules_dir / "cache.cpp"});
}

// Compares the newest regular *.cache file in cache_dir with the newest code file that can be
// stat'ed. For example, a cache at time 100 with code files at 90 and 120 logs a warning and
// returns false. No cache file also gives false, and no readable code file gives true.
bool is_cache_newer_than_rule_code(const fs::path& cache_dir, const std::vector<fs::path>& code_files) {
  std::optional<fs::path> cache_file;
  struct timespec cache_time {};
  std::error_code ec;
  // An iteration error, such as a missing directory, ends the scan quietly; the result then
  // depends on the files already seen.
  for (fs::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // Entries with another name, non-regular entries and entries whose stat fails are all ignored.
    if (!p.filename().string().ends_with(".cache") || !it->is_regular_file(ec)) continue;
    auto t = modification_time(p);
    if (t && (!cache_file || newer(*t, cache_time))) {
      cache_file = p;
      cache_time = *t;
    }
  }
  if (!cache_file) {
    VELK_DEBUG(logger(), "no rule cache files found");
    return false;
  }

  std::optional<fs::path> code_file;
  struct timespec code_time {};
  for (const auto& p : code_files) {
    auto t = modification_time(p);
    if (t && (!code_file || newer(*t, code_time))) {
      code_file = p;
      code_time = *t;
    }
  }
  if (code_file && newer(code_time, cache_time)) {
    VELK_WARNING(logger(), "latest rule code file {} ({}) is newer than the latest rule cache file {} ({})",
                 log::escape_markup(code_file->string()), local_time(code_time),
                 log::escape_markup(cache_file->string()), local_time(cache_time));
    return false;
  }
  return true;
}

}  // namespace velk::helpers
