// Input detection and report loading over small files made in a temporary directory:
// contents before names, report endings decided by contents, plain and gzip JSON and JSON
// lines, damaged and hostile inputs, the refusal banners, and where the program runs from.
#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <streambuf>

#include "velk/exceptions.h"
#include "velk/helpers.h"
#include "velk/log.h"
#include "velk/terminal/markup.h"

namespace {

namespace fs = std::filesystem;
using namespace velk::helpers;

// Makes a fresh directory under the system temp path for each test and deletes it with everything
// inside when the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable, which
    // std::string::data() is; the path is only stored after that rewrite succeeds.
    std::string tmpl = (fs::temp_directory_path() / "velk-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a directory that cannot be
    // removed is left behind without complaint.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Writes the bytes exactly as given: binary mode stops newline translation, and the size comes
// from the string_view, so embedded NUL bytes are kept.
void write_file(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Produces a gzip member rather than a zlib stream because windowBits is 16 + MAX_WBITS; the
// output buffer is sized from deflateBound plus slack so that a single Z_FINISH call can write the
// whole member.
std::string gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // total_out is the compressed length, so the resize cuts the unused slack from the buffer.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Builds a zip archive whose members all hold the two bytes "{}", so detection tests can depend on
// member names alone; the ASSERT macros return early from this void helper when a step fails.
void write_zip(const fs::path& path, const std::vector<std::string>& members) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& name : members) {
    static const char content[] = "{}";
    // The static buffer stays alive until zip_close reads it, length 2 leaves out the terminating
    // NUL, and freep 0 keeps libzip from freeing it.
    zip_source_t* src = zip_source_buffer(z, content, 2, 0);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// CAPE_REPORT has a top-level "CAPE" key; CAPE_OLD_STYLE has none but carries target, info and
// behavior, which the cape_by_three_keys case shows is enough; DRAKVUF_LINE has the "Plugin" key
// the log checks need.
const std::string CAPE_REPORT = R"({"info": {"id": 1}, "CAPE": {"payloads": []}, "behavior": {}})";
const std::string CAPE_OLD_STYLE = R"({"target": {"file": {}}, "info": {}, "behavior": {"processes": []}})";
const std::string DRAKVUF_LINE = R"({"Plugin": "syscall", "TimeStamp": "1.0", "PID": 4})";

// Captures log records while alive.
class LogCapture {
 public:
  struct Entry {
    velk::log::Level level;
    std::string logger;
    std::string message;
  };
  // The sink is a plain function with no context, so the live capture is reached through a static
  // pointer, and only one capture may exist at a time; the root level drops to Debug so debug-only
  // messages are recorded as well.
  LogCapture() {
    entries_ = &entries;
    old_level_ = velk::log::root_level();
    velk::log::set_root_level(velk::log::Level::Debug);
    velk::log::set_sink(sink);
  }
  // Detaches the sink before clearing the pointer and puts back the level that was active before
  // the capture.
  ~LogCapture() {
    velk::log::set_sink(nullptr);
    velk::log::set_root_level(old_level_);
    entries_ = nullptr;
  }
  std::vector<Entry> entries;

 private:
  static void sink(const velk::log::Record& r) {
    // Stores each message after render_markup, so tests compare the rendered text rather than the
    // raw record.
    entries_->push_back({r.level, std::string(r.logger), velk::terminal::render_markup(r.message, false)});
  }
  static inline std::vector<Entry>* entries_ = nullptr;
  velk::log::Level old_level_;
};

// ---------------------------------------------------------------------------------------
// Detection

struct DetectCase {
  const char* name;
  std::string file_name;
  // Held as a function so that fixture files are read when a case runs, not while the test list is
  // being built.
  std::function<std::string()> contents;
  std::string expected;  // empty: UnsupportedFormatError
};
// Makes gtest print the case name instead of dumping a struct that holds raw bytes.
void PrintTo(const DetectCase& c, std::ostream* os) { *os << c.name; }

std::function<std::string()> bytes(std::string s) {
  return [s] { return s; };
}
// A committed fixture's bytes (tests/data/...), read when the case runs.
std::function<std::string()> fixture_bytes(std::string name) {
  return [name] {
    // Reads from the VELK_TEST_DATA directory; a missing fixture yields an empty string instead of
    // an error, which would turn the case into an empty-file check.
    std::ifstream in(std::string(VELK_TEST_DATA) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
}

class DetectTest : public ::testing::TestWithParam<DetectCase> {};

// Contents that start with "zip:" are a comma-separated list of member names, so
// "zip:logs/summary_v2.json,logs/flog.xml,x.txt" becomes an archive with those three members;
// anything else is written as raw bytes.
TEST_P(DetectTest, AutoFormat) {
  const auto& c = GetParam();
  TempDir dir;
  fs::path path = dir.path() / c.file_name;
  std::string contents = c.contents();
  if (contents.starts_with("zip:")) {
    std::vector<std::string> members;
    std::stringstream ss(contents.substr(4));
    for (std::string m; std::getline(ss, m, ',');) members.push_back(m);
    write_zip(path, members);
  } else {
    write_file(path, contents);
  }
  // An empty expected format means detection has to throw UnsupportedFormatError.
  if (c.expected.empty())
    EXPECT_THROW(get_auto_format(path), velk::UnsupportedFormatError);
  else
    EXPECT_EQ(get_auto_format(path), c.expected);
}

// Among the cases: a trailing underscore after .json is still a report, .RAW64 in upper case is
// not shellcode, CAPE contents in report.txt and a DRAKVUF line in syslog are rejected, and
// out.txt holding a one-line result document is detected by its contents. The name generator turns
// each case name into a test name, so names must be unique and contain only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DetectTest,
    ::testing::Values(
        DetectCase{"cape_gzip", "x.json.gz", [] { return gzip(CAPE_REPORT); }, "cape"},
        DetectCase{"cape_plain", "x.json", bytes(CAPE_REPORT), "cape"},
        DetectCase{"cape_trailing_underscore", "x.json_", bytes(CAPE_REPORT), "cape"},
        DetectCase{"cape_by_three_keys", "report.json", bytes(CAPE_OLD_STYLE), "cape"},
        DetectCase{"json_missing_a_key", "report.json", bytes(R"({"target": {}, "info": {}})"), ""},
        DetectCase{"json_not_an_object", "report.json", bytes(R"(["CAPE"])"), ""},
        DetectCase{"cape_without_report_ending", "report.txt", bytes(CAPE_REPORT), ""},
        DetectCase{"drakvuf_log", "drakmon.log", bytes(DRAKVUF_LINE + "\n{\"x\": 1}\n"), "drakvuf"},
        DetectCase{"drakvuf_log_gzip", "drakmon.log.gz", [] { return gzip(DRAKVUF_LINE + "\n"); }, "drakvuf"},
        DetectCase{"log_without_plugin", "drakmon.log", bytes("{\"Method\": \"x\"}\n" + DRAKVUF_LINE), ""},
        DetectCase{"syslog_has_no_branch", "syslog", bytes(DRAKVUF_LINE + "\n"), ""},
        DetectCase{"vmray_zip", "analysis.zip", bytes("zip:logs/summary_v2.json,logs/flog.xml,x.txt"), "vmray"},
        DetectCase{"zip_without_flog", "analysis.zip", bytes("zip:logs/summary_v2.json,logs/other.xml"), ""},
        DetectCase{"raw64", "code.raw64", bytes("\x90\x90\xc3 arbitrary"), "sc64"},
        DetectCase{"raw64_upper_case", "code.RAW64", bytes("\x90\x90\xc3 arbitrary"), ""},
        DetectCase{"sc32", "payload.sc32", bytes("\xcc"), "sc32"},
        DetectCase{"mz_named_json", "x.json", fixture_bytes("pe/capabilities64.exe"), "pe"},
        DetectCase{"dotnet_named_json", "x.json", fixture_bytes("dotnet/features.exe"), "dotnet"},
        DetectCase{"elf_magic", "x.json", bytes("\x7f" "ELF\2\1\1"), "elf"},
        DetectCase{"freeze_magic", "x.bin", bytes("velk0000\x78\x9c"), "freeze"},
        DetectCase{"freeze_by_name", "x.frz", bytes("not magic"), "freeze"},
        DetectCase{"binexport2_by_name", "x.exe.BinExport", bytes("\x0a\x03"), "binexport2"},
        DetectCase{"result_document", "out.txt", bytes(R"({"meta": {"version": "7.4.0"}, "rules": {}})"), "result"},
        DetectCase{"result_pretty_printed", "out.json", bytes("  {\n  \"meta\": {}\n}"), ""},
        DetectCase{"empty_file", "empty.bin", bytes(""), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// get_format trusts contents: a real PE named .raw64 is "pe", while the extension-only lookup
// still says "sc64". Shellcode bytes in a .sc32 file come back as "unknown" from get_format,
// although get_auto_format maps that extension to "sc32".
TEST(Detect, ContentsComeBeforeNames) {
  TempDir dir;
  write_file(dir.path() / "x.raw64", fixture_bytes("pe/capabilities32.exe")());
  EXPECT_EQ(get_format(dir.path() / "x.raw64"), "pe");
  EXPECT_EQ(get_format_from_extension(dir.path() / "x.raw64"), "sc64");
  // "MZ" without a PE file behind it: the PE reader's error, for the driver to report.
  write_file(dir.path() / "cut.exe", "MZ\x90");
  EXPECT_THROW(get_format(dir.path() / "cut.exe"), velk::PEFormatError);
  write_file(dir.path() / "y.sc32", "\x90\x90");
  EXPECT_EQ(get_format(dir.path() / "y.sc32"), "unknown");
}

// A report whose name promises JSON but whose contents do not parse is an error of its
// own, not an unsupported format.
TEST(Detect, DamagedReportsRaiseReaderErrors) {
  // Each step writes an input whose name or magic bytes promise a known format but whose body is
  // broken, and checks that the reader's error comes out instead of a refusal.
  TempDir dir;
  write_file(dir.path() / "bad.json", "{\"CAPE\": ");
  EXPECT_THROW(get_auto_format(dir.path() / "bad.json"), velk::ValueError);
  // A gzip header is ten bytes long, so keeping the first 20 bytes leaves a deflate stream that
  // stops partway through.
  write_file(dir.path() / "bad.json.gz", gzip(CAPE_REPORT).substr(0, 20));
  EXPECT_THROW(get_auto_format(dir.path() / "bad.json.gz"), velk::ValueError);
  // The explicit length of 27 (4 header bytes plus 23 characters) is needed because the embedded
  // \x00 would end a plain C-string constructor early.
  write_file(dir.path() / "corrupt.json.gz", std::string("\x1f\x8b\x08\x00garbage-garbage-garbage", 27));
  EXPECT_THROW(get_auto_format(dir.path() / "corrupt.json.gz"), velk::ValueError);
  // "PK\3\4" is the zip local-file magic, followed here by text that is not an archive.
  write_file(dir.path() / "bad.zip", "PK\3\4 not really a zip");
  EXPECT_THROW(get_auto_format(dir.path() / "bad.zip"), velk::ValueError);
  write_file(dir.path() / "bad.log", "plain text log\n");
  // Only checks that something is thrown; the exception type for a log that is not JSON is left
  // open.
  EXPECT_ANY_THROW(get_auto_format(dir.path() / "bad.log"));
  // A lone 0xE9 byte is not valid UTF-8, so the JSON reader rejects the report.
  write_file(dir.path() / "latin1.json", "{\"CAPE\": \"\xe9\"}");
  EXPECT_THROW(get_auto_format(dir.path() / "latin1.json"), velk::ValueError);
}

// The taste is the first eight bytes of a file, or all of it when the file is shorter, as the
// ten-byte and two-byte files show.
TEST(FileTaste, FirstBytesAndErrors) {
  TempDir dir;
  write_file(dir.path() / "long", "0123456789");
  write_file(dir.path() / "short", "MZ");
  EXPECT_EQ(get_file_taste(dir.path() / "long"), "01234567");
  EXPECT_EQ(get_file_taste(dir.path() / "short"), "MZ");
  fs::path missing = dir.path() / "missing.exe";
  try {
    get_file_taste(missing);
    FAIL() << "no error for a missing file";
  } catch (const velk::IOError& e) {
    // The wording is checked exactly, including the full sample path.
    EXPECT_EQ(std::string(e.what()),
              "sample path " + missing.string() + " does not exist or cannot be accessed");
  }
  EXPECT_THROW(get_file_taste(dir.path()), velk::IOError);  // a directory cannot be read
}

// ---------------------------------------------------------------------------------------
// JSON and JSON lines

TEST(LoadJson, PlainAndGzipGiveTheSameValue) {
  TempDir dir;
  write_file(dir.path() / "a.json", CAPE_REPORT);
  write_file(dir.path() / "a.json.gz", gzip(CAPE_REPORT));
  auto plain = load_json_from_path(dir.path() / "a.json");
  EXPECT_EQ(plain, load_json_from_path(dir.path() / "a.json.gz"));
  EXPECT_EQ(plain["info"]["id"], 1);
}

// Two gzip members, each holding half of the JSON text, have to be decoded back to back as one
// stream; the array ends up with its two elements only if the second member is read.
TEST(LoadJson, ConcatenatedGzipMembersAreOneStream) {
  TempDir dir;
  write_file(dir.path() / "m.json.gz", gzip(R"({"a": [1,)") + gzip(R"( 2]})"));
  EXPECT_EQ(load_json_from_path(dir.path() / "m.json.gz")["a"].size(), 2u);
}

// The second argument caps the decompressed size: 4 MiB of text goes over a 1 MiB cap and throws,
// but fits under an 8 MiB cap.
TEST(LoadJson, DecompressedSizeIsCapped) {
  TempDir dir;
  // 4 MiB of blanks inside a string compress to a few kilobytes.
  std::string big = "{\"x\": \"" + std::string(4 << 20, ' ') + "\"}";
  write_file(dir.path() / "bomb.json.gz", gzip(big));
  EXPECT_THROW(load_json_from_path(dir.path() / "bomb.json.gz", 1 << 20), velk::ValueError);
  EXPECT_NO_THROW(load_json_from_path(dir.path() / "bomb.json.gz", 8 << 20));
}

// Pulls values until next() returns an empty result; any exception raised while reading passes
// through to the caller.
std::vector<nlohmann::json> drain(JsonLines& lines) {
  std::vector<nlohmann::json> out;
  while (auto v = lines.next()) out.push_back(*v);
  return out;
}

// Seven lines: a, an empty line, b with padding and a CRLF ending, invalid UTF-8, text that is not
// JSON, c, and a truncated final line with no newline.
const std::string JSONL =
    "{\"Plugin\": \"a\", \"n\": 1}\n"
    "\n"
    "  {\"Plugin\": \"b\", \"n\": 2}  \r\n"
    "{\"bad\": \"\xff\xfe\"}\n"
    "not json\n"
    "{\"Plugin\": \"c\", \"n\": 3}\n"
    "{\"Plugin\": \"d\", \"n\"";

// Line b still parses, so surrounding blanks and a trailing carriage return are accepted; each of
// the four rejected lines logs its own debug message.
TEST(JsonLines, BadLinesAreSkippedWithADebugMessage) {
  LogCapture capture;
  std::istringstream in(JSONL);
  auto values = drain(*decode_json_lines(in));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0]["n"], 1);
  EXPECT_EQ(values[1]["n"], 2);
  EXPECT_EQ(values[2]["n"], 3);
  size_t bad = 0;
  for (const auto& e : capture.entries)
    if (e.message.starts_with("bad DRAKVUF log line: ")) ++bad;
  EXPECT_EQ(bad, 4u);  // empty, invalid UTF-8, not JSON, truncated
}

// The gzip copy of the same lines has to decode to identical values.
TEST(JsonLines, FilesPlainAndGzip) {
  TempDir dir;
  write_file(dir.path() / "l.log", JSONL);
  write_file(dir.path() / "l.log.gz", gzip(JSONL));
  auto plain = drain(*load_jsonl_from_path(dir.path() / "l.log"));
  auto packed = drain(*load_jsonl_from_path(dir.path() / "l.log.gz"));
  EXPECT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain, packed);
}

// Opening the half-cut archive does not throw, since that call sits outside EXPECT_THROW; the
// damage only shows up as a ValueError while lines are being read.
TEST(JsonLines, TruncatedGzipIsAnError) {
  TempDir dir;
  std::string many;
  for (int i = 0; i < 2000; ++i) many += DRAKVUF_LINE + "\n";
  std::string packed = gzip(many);
  write_file(dir.path() / "t.log.gz", packed.substr(0, packed.size() / 2));
  auto lines = load_jsonl_from_path(dir.path() / "t.log.gz");
  EXPECT_THROW(drain(*lines), velk::ValueError);
}

// Produces `n` bytes of "x" and then a short valid line, without holding them in memory.
class LongLineBuf : public std::streambuf {
 public:
  // Empty get pointers make the first read call underflow.
  explicit LongLineBuf(size_t n) : left_(n) { setg(nullptr, nullptr, nullptr); }

 protected:
  // Hands out 'x' in chunks of up to 64 KiB until n bytes are used, then the tail once, then end
  // of file; for n = 100000 that is 65536 and 34464 bytes, then the tail.
  int_type underflow() override {
    if (left_ > 0) {
      size_t k = std::min(left_, chunk_.size());
      std::fill(chunk_.begin(), chunk_.begin() + static_cast<long>(k), 'x');
      left_ -= k;
      setg(chunk_.data(), chunk_.data(), chunk_.data() + k);
      return traits_type::to_int_type(chunk_[0]);
    }
    if (!tail_done_) {
      tail_done_ = true;
      static const char tail[] = "\n{\"n\": 1}\n";
      // sizeof tail - 1 leaves out the NUL, and the tail's leading newline closes the run of 'x'
      // as one line.
      std::copy(tail, tail + sizeof tail - 1, chunk_.begin());
      setg(chunk_.data(), chunk_.data(), chunk_.data() + sizeof tail - 1);
      return traits_type::to_int_type(chunk_[0]);
    }
    return traits_type::eof();
  }

 private:
  size_t left_;
  bool tail_done_ = false;
  // One 65536-byte buffer is refilled for every chunk, so memory use does not grow with n.
  std::vector<char> chunk_ = std::vector<char>(1 << 16);
};

TEST(JsonLines, OverlongLineIsSkipped) {
  // The first line goes 100 bytes over the cap; the decoder has to skip it and still parse the
  // line that follows.
  LongLineBuf buf(MAX_JSONL_LINE_SIZE + 100);
  std::istream in(&buf);
  auto values = drain(*decode_json_lines(in));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0]["n"], 1);
}

// Only the first line is parsed, so the broken lines after it never matter. In that first line an
// invalid byte is dropped rather than causing a skip, and an empty file is an error.
TEST(JsonLines, FirstLineOnly) {
  TempDir dir;
  write_file(dir.path() / "f.log", "{\"Plugin\": \"x\xff\"}\nnot json at all\n");
  write_file(dir.path() / "f.log.gz", gzip(DRAKVUF_LINE + "\n{broken"));
  write_file(dir.path() / "empty.log", "");
  EXPECT_EQ(load_one_jsonl_from_path(dir.path() / "f.log")["Plugin"], "x");  // bad byte dropped
  EXPECT_EQ(load_one_jsonl_from_path(dir.path() / "f.log.gz")["PID"], 4);
  EXPECT_ANY_THROW(load_one_jsonl_from_path(dir.path() / "empty.log"));
}

// ---------------------------------------------------------------------------------------
// Small helpers

TEST(Hex, Values) {
  // Digits are upper case after a 0x prefix, and negative numbers get a minus sign in front of the
  // magnitude; INT64_MIN prints as its full magnitude.
  EXPECT_EQ(hex(255), "0xFF");
  EXPECT_EQ(hex(-16), "-0x10");
  EXPECT_EQ(hex(0), "0x0");
  EXPECT_EQ(hex(int64_t{INT64_MIN}), "-0x8000000000000000");
  EXPECT_EQ(hex(uint64_t{UINT64_MAX}), "0xFFFFFFFFFFFFFFFF");
  EXPECT_EQ(hex(0x401000u), "0x401000");
}

// log is the call under test; lines are the messages expected between the two dash rules.
struct BannerCase {
  const char* name;
  std::function<void()> log;
  std::vector<std::string> lines;
};
void PrintTo(const BannerCase& c, std::ostream* os) { *os << c.name; }

class BannerTest : public ::testing::TestWithParam<BannerCase> {};

// Every banner line has to be its own Error record on the "velk" logger, framed by 80-dash lines,
// with nothing extra logged.
TEST_P(BannerTest, ExactLinesBetweenDashes) {
  const auto& c = GetParam();
  LogCapture capture;
  c.log();
  std::vector<std::string> expected{std::string(80, '-')};
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  expected.push_back(std::string(80, '-'));
  std::vector<std::string> got;
  for (const auto& e : capture.entries) {
    EXPECT_EQ(e.level, velk::log::Level::Error);
    EXPECT_EQ(e.logger, "velk");
    got.push_back(e.message);
  }
  EXPECT_EQ(got, expected);
}

// The blank separator line is a single space. In the cape case the markup passed in survives
// rendering as literal text.
INSTANTIATE_TEST_SUITE_P(
    All, BannerTest,
    ::testing::Values(
        BannerCase{"format", log_unsupported_format_error,
                   {" Input file does not appear to be a supported file.", " ",
                    " See all supported file formats via velk's help output (-h).",
                    " If you don't know the input file type,",
                    " you can try using the `file` utility to guess it."}},
        BannerCase{"cape", [] { log_unsupported_cape_report_error("missing [red]key[/]"); },
                   {" Input file is not a valid CAPE report: missing [red]key[/]", " ",
                    " velk currently only supports analyzing standard CAPE reports in JSON format.",
                    " Please make sure your report file is in the standard format and contains both the "
                    "static and dynamic sections."}},
        BannerCase{"drakvuf", [] { log_unsupported_drakvuf_report_error("no events"); },
                   {" Input file is not a valid DRAKVUF output file: no events", " ",
                    " velk currently only supports analyzing standard DRAKVUF outputs in JSONL format.",
                    " Please make sure your report file is in the standard format and contains both the "
                    "static and dynamic sections."}},
        BannerCase{"vmray", [] { log_unsupported_vmray_report_error("bad archive"); },
                   {" Input file is not a valid VMRay analysis archive: bad archive", " ",
                    " velk only supports analyzing VMRay dynamic analysis archives containing "
                    "summary_v2.json and flog.xml log files.",
                    " Please make sure you have downloaded a dynamic analysis archive from VMRay."}},
        BannerCase{"empty_report", [] { log_empty_sandbox_report_error("no processes", "CAPE"); },
                   {" CAPE report is empty or only contains little useful data: no processes", " ",
                    " Please make sure the sandbox run captures useful behaviour of your sample."}},
        BannerCase{"os", log_unsupported_os_error,
                   {" Input file does not appear to target a supported OS.", " ",
                    " velk currently only analyzes executables for some operating systems",
                    " (including Windows, Linux, and Android)."}},
        BannerCase{"arch", log_unsupported_arch_error,
                   {" Input file does not appear to target a supported architecture.", " ",
                    " velk currently only supports analyzing x86 (32- and 64-bit)."}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// Where the program runs from

TEST(Runtime, TestsRunFromTheBuildTree) {
  // Both sides go through weakly_canonical so that symlinks or trailing path parts do not cause a
  // mismatch; dev mode follows whether the source root has a .git entry.
  EXPECT_EQ(fs::weakly_canonical(get_default_root()), fs::weakly_canonical(VELK_SOURCE_ROOT));
  EXPECT_FALSE(is_running_standalone());
  EXPECT_EQ(is_dev_environment(), fs::exists(fs::path(VELK_SOURCE_ROOT) / ".git"));
}

// Cache and code times are set relative to now: code at -2h and -3h, cache files at -4h and -1h,
// so the newest cache file is newer than the newest code file.
TEST(RuleCache, NewerThanCode) {
  TempDir dir;
  fs::path cache = dir.path() / "cache";
  fs::create_directories(cache);
  fs::path rules_cpp = dir.path() / "rules.cpp", cache_cpp = dir.path() / "cache.cpp";
  write_file(rules_cpp, "x");
  write_file(cache_cpp, "x");
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(rules_cpp, now - std::chrono::hours(2));
  fs::last_write_time(cache_cpp, now - std::chrono::hours(3));
  // The missing source file in the list causes no error.
  std::vector<fs::path> code{rules_cpp, cache_cpp, dir.path() / "missing.cpp"};

  {
    LogCapture capture;
    // An empty cache directory counts as not newer and logs exactly one message.
    EXPECT_FALSE(is_cache_newer_than_rule_code(cache, code));
    ASSERT_EQ(capture.entries.size(), 1u);
    EXPECT_EQ(capture.entries[0].message, "no rule cache files found");
  }
  // A cache directory that does not exist also gives false.
  EXPECT_FALSE(is_cache_newer_than_rule_code(dir.path() / "does-not-exist", code));

  write_file(cache / "old.cache", "c");
  write_file(cache / "new.cache", "c");
  write_file(cache / "notes.txt", "not a cache file");
  fs::last_write_time(cache / "old.cache", now - std::chrono::hours(4));
  fs::last_write_time(cache / "new.cache", now - std::chrono::hours(1));
  // notes.txt is older than both cache files, so new.cache stays the newest file either way.
  fs::last_write_time(cache / "notes.txt", now - std::chrono::hours(9));
  EXPECT_TRUE(is_cache_newer_than_rule_code(cache, code));

  // Moving cache.cpp to now makes the code newer than new.cache, which has to give false and one
  // warning that names both files with their times in parentheses.
  fs::last_write_time(cache_cpp, now);
  LogCapture capture;
  EXPECT_FALSE(is_cache_newer_than_rule_code(cache, code));
  ASSERT_EQ(capture.entries.size(), 1u);
  EXPECT_EQ(capture.entries[0].level, velk::log::Level::Warning);
  EXPECT_TRUE(capture.entries[0].message.starts_with("latest rule code file " + cache_cpp.string() + " ("))
      << capture.entries[0].message;
  EXPECT_NE(capture.entries[0].message.find(") is newer than the latest rule cache file " +
                                            (cache / "new.cache").string() + " ("),
            std::string::npos);

  // When none of the code files exist, the cache counts as newer.
  EXPECT_TRUE(is_cache_newer_than_rule_code(cache, {dir.path() / "gone.cpp"}));
}

}  // namespace
