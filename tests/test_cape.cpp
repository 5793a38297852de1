// The CAPE report model and extractor: each value kind with good and bad values, strict and
// lenient records, the shapes real CAPE reports have (PE data only under target.file.pe,
// thread ids as strings, list arguments, file_activities, no malscore or procmemory), the
// messages that name the path of a bad value, and the features and call names of
// the extractor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "velk/exceptions.h"
#include "velk/features/constants.h"
#include "velk/features/extractors/cape/extractor.h"
#include "velk/features/extractors/sample.h"

namespace velk::features::extractors::cape {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::ordered_json;

// Builds one call record holding every key the strict call record requires, in the string forms
// lite reports use. thread_id "11" and return "0x4" are strings, and both arguments have string
// values. The "128" of dwFlags is later read as the integer 128, which the extractor shows as
// 0x80. Tests reach this record through first_call and change one key at a time.
json make_call(std::string api = "CreateFileA") {
  return json{{"timestamp", "2026-01-01 12:00:00,000"},
              {"thread_id", "11"},
              {"caller", "0x00401000"},
              {"parentcaller", "0x00400800"},
              {"category", "filesystem"},
              {"api", api},
              {"status", true},
              {"return", "0x4"},
              {"arguments", json::array({json{{"name", "lpFileName"}, {"value", "x.txt"}},
                                         json{{"name", "dwFlags"}, {"value", "128"}}})},
              {"repeated", 0},
              {"id", 0}};
}

// Builds the PE record that the model checks strictly. peid_signatures is null because that key
// accepts only null, and imports is an object keyed by module. The second import has an address
// but no name, and the file-feature test shows it yields no import feature.
json make_pe() {
  return json{{"peid_signatures", nullptr},
              {"imagebase", "0x400000"},
              {"entrypoint", "0x1000"},
              {"reported_checksum", "0x0"},
              {"actual_checksum", "0x0"},
              {"osversion", "6.0"},
              {"timestamp", "2026-01-01"},
              {"imports", json{{"KERNEL32", json{{"dll", "KERNEL32.dll"},
                                                 {"imports", json::array({json{{"address", "0x402000"},
                                                                               {"name", "CreateFileA"}},
                                                                          json{{"address", "0x402004"}}})}}}}},
              {"imphash", "00"},
              {"exports", json::array({json{{"address", "0x401000"}, {"name", "Start"}, {"ordinal", 1}}})},
              {"dirents", json::array()},
              {"sections", json::array({json{{"name", ".text"},
                                             {"raw_address", "0x400"},
                                             {"virtual_address", "0x1000"},
                                             {"virtual_size", "0x100"},
                                             {"size_of_data", "0x200"},
                                             {"characteristics", "IMAGE_SCN_CNT_CODE"},
                                             {"characteristics_raw", "0x60000020"},
                                             {"entropy", "6.51"}}})},
              {"resources", json::array()},
              {"versioninfo", json::array()},
              {"digital_signers", json::array()},
              {"guest_signers", json::object()}};
}

// A small report of the shape CAPE 2.4 "lite" reports have.
json make_report() {
  // Every summary list starts empty, so only the one registry key set below reaches the file
  // features, as the last string feature of the file-feature test.
  json summary = json::object();
  for (const char* k : {"files", "read_files", "write_files", "delete_files", "keys", "read_keys", "write_keys",
                        "delete_keys", "executed_commands", "resolved_apis", "mutexes", "created_services",
                        "started_services"})
    summary[k] = json::array();
  summary["keys"] = json::array({"HKCU\\Software\\Run"});
  // The one process lists its thread as the string "11" to match the call's thread_id. Of its two
  // environment values only "analyst" comes out as a process feature, so the empty value yields
  // none.
  json process{{"process_id", 10},
               {"process_name", "a.exe"},
               {"parent_id", 1},
               {"module_path", "C:\\a.exe"},
               {"first_seen", "2026-01-01"},
               {"calls", json::array({make_call()})},
               {"threads", json::array({"11"})},
               {"environ", json{{"UserName", "analyst"}, {"Empty", ""}}},
               {"file_activities", json{{"read_files", json::array()}}}};
  // The md5 is upper case here, and get_sample_hashes must return it lower-cased. The type string
  // is what the global features and the refusals read the format, OS and architecture from.
  json file{{"type", "PE32 executable (GUI) Intel 80386, for MS Windows"},
            {"name", "a.exe"},
            {"path", "/x/a"},
            {"guest_paths", ""},
            {"crc32", "0"},
            {"md5", "0123456789ABCDEF0123456789ABCDEF"},
            {"sha1", "0123456789abcdef0123456789abcdef01234567"},
            {"sha256", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
            {"sha512", "0"},
            {"ssdeep", "3:a:b"},
            {"size", 10},
            {"rh_hash", nullptr},
            {"pe", make_pe()}};
  // Neither malscore nor procmemory is present, and the PE record lives only under target.file.pe;
  // a case that needs more adds it.
  return json{{"info", json{{"version", "2.4-CAPE"}, {"id", 1}}},
              {"target", json{{"category", "file"}, {"file", file}}},
              {"CAPE", json{{"payloads", json::array()}, {"configs", json::array()}}},
              {"behavior", json{{"processtree", json::array()}, {"summary", summary}, {"processes", json::array({process})}}}};
}

// Returns a reference into the report, so a case's change edits the report in place before it is
// dumped.
json& first_call(json& report) { return report["behavior"]["processes"][0]["calls"][0]; }

// ---------------------------------------------------------------------------------------
// The model

struct ModelCase {
  // Also serves as the test's name through the naming lambda at the end of the instantiation, so
  // it may hold only letters, digits and underscores.
  std::string name;
  // Edits the report built by make_report; an empty body leaves it as it is.
  std::function<void(json&)> change;
  std::string error;  // empty: accepted; else a part of the message
};

// Lets gtest print a failing parameter by its name instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const ModelCase& c) { return os << c.name; }

class Model : public ::testing::TestWithParam<ModelCase> {};

// Each case parses the dumped text rather than the json object, so it takes the same path as a
// report read from text. With an expected error only CapeValidationError is caught; any other
// exception leaves the test and fails it.
TEST_P(Model, ValidatesOrNamesTheBadValue) {
  json report = make_report();
  GetParam().change(report);
  const std::string text = report.dump();
  if (GetParam().error.empty()) {
    EXPECT_NO_THROW(CapeReport::from_buf(text));
  } else {
    try {
      CapeReport::from_buf(text);
      // FAIL() returns from the test body, so reaching it means the bad report was accepted.
      FAIL() << "accepted";
    } catch (const CapeValidationError& e) {
      // Only a part of the message is compared, so a case can name the path and the kind without
      // the full wording.
      EXPECT_THAT(e.what(), HasSubstr(GetParam().error));
    }
  }
}

// The path prefix of the first call in messages; it ends in a dot so a case appends just the key.
const std::string CALL = "behavior.processes[0].calls[0].";

// Fifteen more calls, each with a bad status.
void add_bad_calls(json& r) {
  // The bad calls take indices 1 to 15 while the first call stays valid, so exactly 15 errors
  // arise. The two many_errors cases then show that the first listed error is calls[1], and that
  // ten are listed and the remaining five counted as "and 5 more".
  for (int i = 0; i < 15; ++i) {
    json c = make_call();
    c["status"] = "no";
    r["behavior"]["processes"][0]["calls"].push_back(c);
  }
}

// Each case changes one thing in a valid report. An integer may be a JSON integer or a signed
// decimal string. A hex-int also takes those, or a lower-case "0x" followed by digits. Floats and
// booleans fail with their kind named. Strict records (call, PE, argument) refuse unknown keys,
// while lenient ones (root, info, target file) accept them.
INSTANTIATE_TEST_SUITE_P(
    Cases, Model,
    ::testing::Values(
        ModelCase{"as_real_lite_reports", [](json&) {}, ""},
        // integer
        ModelCase{"integer_json", [](json& r) { first_call(r)["thread_id"] = 11; }, ""},
        ModelCase{"integer_negative_string", [](json& r) { first_call(r)["id"] = "-3"; }, ""},
        ModelCase{"integer_bad_string", [](json& r) { first_call(r)["thread_id"] = "x1"; },
                  CALL + "thread_id: expected an integer, got the string \"x1\""},
        ModelCase{"integer_float", [](json& r) { first_call(r)["repeated"] = 1.5; },
                  CALL + "repeated: expected an integer, got a floating-point number"},
        ModelCase{"integer_boolean", [](json& r) { first_call(r)["id"] = true; },
                  CALL + "id: expected an integer, got a boolean"},
        // hex-int
        ModelCase{"hex_int_decimal", [](json& r) { first_call(r)["return"] = "-7"; }, ""},
        ModelCase{"hex_int_json", [](json& r) { first_call(r)["caller"] = 4096; }, ""},
        ModelCase{"hex_int_bare_prefix", [](json& r) { first_call(r)["return"] = "0x"; },
                  CALL + "return: expected a hex-int, got the string \"0x\""},
        ModelCase{"hex_int_upper_prefix", [](json& r) { first_call(r)["return"] = "0X10"; },
                  CALL + "return: expected a hex-int, got the string \"0X10\""},
        ModelCase{"hex_int_float", [](json& r) { first_call(r)["return"] = 1.0; },
                  CALL + "return: expected a hex-int, got a floating-point number"},
        // string, boolean, float, null
        ModelCase{"string_number", [](json& r) { first_call(r)["api"] = 5; },
                  CALL + "api: expected a string, got a number"},
        ModelCase{"boolean_string", [](json& r) { first_call(r)["status"] = "true"; },
                  CALL + "status: expected a boolean, got a string"},
        ModelCase{"required_null", [](json& r) { first_call(r)["category"] = nullptr; },
                  CALL + "category: expected a value, got null"},
        ModelCase{"optional_null", [](json& r) { first_call(r)["pretty_return"] = nullptr; }, ""},
        ModelCase{"float_bad_string",
                  [](json& r) { r["target"]["file"]["pe"]["sections"][0]["entropy"] = "high"; },
                  "target.file.pe.sections[0].entropy: expected a float, got the string \"high\""},
        // hex-bytes, null-only
        ModelCase{"hex_bytes_odd", [](json& r) { r["target"]["file"]["pe"]["ep_bytes"] = "4883e"; },
                  "target.file.pe.ep_bytes: expected hex-bytes"},
        ModelCase{"hex_bytes_good", [](json& r) { r["target"]["file"]["pe"]["ep_bytes"] = "4883ec28"; }, ""},
        ModelCase{"null_only_set", [](json& r) { r["target"]["file"]["pe"]["peid_signatures"] = json::array(); },
                  "target.file.pe.peid_signatures: expected null, got a list"},
        // argument values
        ModelCase{"argument_list", [](json& r) { first_call(r)["arguments"][0]["value"] = json::array({1, "a"}); }, ""},
        ModelCase{"argument_float", [](json& r) { first_call(r)["arguments"][1]["value"] = 2.5; },
                  CALL + "arguments[1].value: expected an argument value (an integer, a string or a list), got a "
                         "floating-point number"},
        ModelCase{"argument_object", [](json& r) { first_call(r)["arguments"][0]["value"] = json::object(); },
                  CALL + "arguments[0].value: expected an argument value"},
        // strict and lenient records
        ModelCase{"strict_call_unknown_key", [](json& r) { first_call(r)["extra"] = 1; }, CALL + "extra: unexpected key"},
        ModelCase{"strict_pe_unknown_key", [](json& r) { r["target"]["file"]["pe"]["rich_header"] = 1; },
                  "target.file.pe.rich_header: unexpected key"},
        ModelCase{"strict_argument_unknown_key", [](json& r) { first_call(r)["arguments"][0]["raw"] = "x"; },
                  CALL + "arguments[0].raw: unexpected key"},
        ModelCase{"lenient_root_info_file",
                  [](json& r) {
                    // Unknown keys at the root, in info and in target.file must all be accepted.
                    r["unknown_section"] = json::array();
                    r["info"]["machine"] = json::object();
                    r["target"]["file"]["new_hash"] = "x";
                  },
                  ""},
        ModelCase{"missing_required", [](json& r) { first_call(r).erase("id"); }, CALL + "id: missing required key"},
        ModelCase{"missing_target", [](json& r) { r.erase("target"); }, "target: missing required key"},
        // optional sections, and the keys real reports leave out or add
        ModelCase{"static_section",
                  [](json& r) { r["static"] = json{{"pe", make_pe()}}; }, ""},
        ModelCase{"with_malscore_procmemory_anomaly",
                  [](json& r) {
                    // Keys some reports carry: malscore, procmemory holding no entries, and two
                    // extra behavior lists are all accepted.
                    r["malscore"] = 0.0;
                    r["procmemory"] = json::array();
                    r["behavior"]["anomaly"] = json::array();
                    r["behavior"]["encryptedbuffers"] = json::array();
                  },
                  ""},
        ModelCase{"procmemory_not_null", [](json& r) { r["procmemory"] = json::array({1}); },
                  "procmemory[0]: expected null, got a number"},
        ModelCase{"cape_as_list", [](json& r) { r["CAPE"] = json::array({"x"}); }, ""},
        ModelCase{"dropped_file_missing_hash", [](json& r) { r["dropped"] = json::array({json{{"type", "data"}}}); },
                  "dropped[0].name: missing required key"},
        ModelCase{"imports_as_list",
                  [](json& r) {
                    // The array is built from a copy of the KERNEL32 record before the assignment
                    // replaces the object it came from, giving the list form of imports with the
                    // same module.
                    auto& pe = r["target"]["file"]["pe"];
                    pe["imports"] = json::array({pe["imports"]["KERNEL32"]});
                  },
                  ""},
        ModelCase{"detections2pid_bad_key",
                  [](json& r) { r["detections2pid"] = json{{"abc", json::array()}}; },
                  "detections2pid.abc: expected a decimal integer as key"},
        // the error lists every offending value, up to a cap
        ModelCase{"many_errors", add_bad_calls,
                  "15 validation errors for CapeReport: behavior.processes[0].calls[1].status: expected a "
                  "boolean, got a string; "},
        ModelCase{"many_errors_counted", add_bad_calls, "; and 5 more"}),
    [](const auto& info) { return info.param.name; });

// Half the text is cut off, so the JSON ends inside a value and cannot parse.
TEST(Model, TextThatIsNoJsonNamesTheFault) {
  std::string text = make_report().dump();
  text.resize(text.size() / 2);
  try {
    CapeReport::from_buf(text);
    FAIL() << "accepted";
  } catch (const CapeValidationError& e) {
    EXPECT_THAT(e.what(), HasSubstr("invalid JSON"));
  }
  // Valid JSON that is not an object, and empty text, are refused with the same error type.
  EXPECT_THROW(CapeReport::from_buf("[1, 2]"), CapeValidationError);
  EXPECT_THROW(CapeReport::from_buf(""), CapeValidationError);
}

TEST(Model, ArgumentValuesReadFromStrings) {
  // number is checked only for INTEGER cases; the 0 given for string cases is unused.
  struct Case {
    std::string text;
    ArgumentValue::Kind kind;
    int64_t number;
  };
  // A lower-case "0x" prefix with hex digits, or a signed decimal, gives an integer. "0x" alone,
  // "0X10", other text and the empty string stay strings with their text unchanged, matching the
  // hex-int rules of the model cases.
  for (const Case& c : std::vector<Case>{{"0x10", ArgumentValue::Kind::INTEGER, 16},
                                         {"42", ArgumentValue::Kind::INTEGER, 42},
                                         {"-7", ArgumentValue::Kind::INTEGER, -7},
                                         {"0x", ArgumentValue::Kind::STRING, 0},
                                         {"0X10", ArgumentValue::Kind::STRING, 0},
                                         {"abc", ArgumentValue::Kind::STRING, 0},
                                         {"", ArgumentValue::Kind::STRING, 0}}) {
    const ArgumentValue v = argument_value_of_string(c.text);
    EXPECT_EQ(v.kind, c.kind) << c.text;
    if (c.kind == ArgumentValue::Kind::INTEGER) EXPECT_EQ(v.integer, NumberValue(c.number)) << c.text;
    else EXPECT_EQ(v.string, c.text);
  }
}

TEST(Model, ReportBytesOfAMappedFileEndingAnywhereInItsPage) {
  // The mapping is read in place when the padding fits in its last page, and copied when
  // the file ends too close to the page's end; both read the same report.
  const long page = ::sysconf(_SC_PAGESIZE);
  // The report must fit in one page with 200 bytes to spare, so every room value below leaves the
  // file ending inside the first page.
  const std::string text = make_report().dump();
  ASSERT_LT(text.size() + 200, static_cast<size_t>(page));
  // room is how many bytes of the page follow the end of the file; 0 ends it exactly on the page
  // boundary. 63 and 64 lie on either side of simdjson's padding size, so both the in-place and
  // the copied read are taken.
  for (size_t room : {size_t{0}, size_t{10}, size_t{63}, size_t{64}, size_t{200}}) {
    // The process id keeps test runs in parallel processes from sharing one file; each round
    // writes, reads and removes the same path.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("velk-cape-" + std::to_string(::getpid()) + ".json");
    {
      // The stream is closed at the end of this block, so the whole file is written before it is
      // opened.
      std::ofstream out(path, std::ios::binary);
      // Trailing spaces are JSON whitespace, so the report still parses while the file size
      // becomes page minus room. For example, with a 4096-byte page and room 10, the file is 4086
      // bytes.
      out << text << std::string(static_cast<size_t>(page) - room - text.size(), ' ');
    }
    const ReportBytes bytes = ReportBytes::of_sample(Sample::open(path));
    // The text covers the whole file, the trailing spaces included.
    EXPECT_EQ(bytes.text.size(), static_cast<size_t>(page) - room);
    // Whichever way the bytes were read, simdjson's padding must lie within the buffer past the
    // text.
    EXPECT_GE(bytes.capacity, bytes.text.size() + simdjson::SIMDJSON_PADDING);
    EXPECT_EQ(CapeReport::from_buf(bytes).processes.size(), 1u) << room;
    std::filesystem::remove(path);
  }
}

// ---------------------------------------------------------------------------------------
// The extractor

std::shared_ptr<CapeExtractor> extractor_of(const json& report) {
  // Goes through dump and from_buf, so the extractor sees only reports that passed the model's
  // checks.
  return CapeExtractor::from_report(CapeReport::from_buf(report.dump()));
}

// Keeps the order of the features, so the tests below also check the order in which they are
// emitted.
std::vector<std::string> texts(const std::vector<FeaturePair>& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(to_string(p.feature));
  return out;
}

// Each case turns a valid report into one the extractor must refuse with a ValueError whose
// message holds the given text. A PE type with neither target.file.pe nor a static section lacks
// static analysis, while a static section without pe lacks PE analysis.
TEST(Extractor, RefusesReportsItCannotAnalyse) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"pe_target_without_analysis", [](json& r) { r["target"]["file"].erase("pe"); },
            "CAPE report missing static analysis"},
           {"static_without_pe",
            [](json& r) {
              r["target"]["file"].erase("pe");
              r["static"] = json::object();
            },
            "CAPE report missing PE analysis"},
           {"no_processes", [](json& r) { r["behavior"]["processes"] = json::array(); },
            "CAPE did not capture any processes"},
           {"unknown_arch", [](json& r) { r["target"]["file"]["type"] = "PE32 executable (GUI) ARM, for MS Windows"; },
            "unrecognized Architecture from the CAPE report; output of file command: PE32 executable (GUI) ARM"},
           {"unknown_elf_os", [](json& r) { r["target"]["file"]["type"] = "ELF 64-bit LSB executable, x86-64, SYSV"; },
            "unrecognized OS from the CAPE report"}}) {
    json report = make_report();
    c.change(report);
    try {
      extractor_of(report);
      // ADD_FAILURE rather than FAIL, so the loop goes on to the remaining cases.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
    }
  }
  // The same empty-process report must throw EmptyReportError; the no_processes case above passes
  // only if that error is caught by its ValueError handler.
  json empty = make_report();
  empty["behavior"]["processes"] = json::array();
  EXPECT_THROW(extractor_of(empty), EmptyReportError);
}

TEST(Extractor, GlobalFeaturesFromTheTargetType) {
  struct Case {
    std::string type;
    std::vector<std::string> features;
  };
  // The OS is matched regardless of case, as "MS WINDOWS" still gives os(windows). A PE32+ x86-64
  // type gives amd64, and so does an x86-64 ELF.
  for (const Case& c : std::vector<Case>{
           {"PE32 executable (GUI) Intel 80386, for MS WINDOWS", {"format(pe)", "os(windows)", "arch(i386)"}},
           {"PE32+ executable (console) x86-64, for MS Windows", {"format(pe)", "os(windows)", "arch(amd64)"}},
           {"ELF 64-bit LSB executable, x86-64, for GNU/Linux", {"format(elf)", "os(linux)", "arch(amd64)"}},
           // a script run in the sandbox: no PE analysis, no format or architecture
           {"ASCII text, with CRLF line terminators", {"os(any)"}}}) {
    json report = make_report();
    report["target"]["file"]["type"] = c.type;
    // find is case-sensitive, so only the two PE types keep their PE record; the ELF and text
    // targets carry none.
    if (c.type.find("PE") == std::string::npos) report["target"]["file"].erase("pe");
    auto e = extractor_of(report);
    EXPECT_EQ(texts(collect_features([&](FeatureSink s) { e->extract_global_features(s); })), c.features) << c.type;
  }
}

TEST(Extractor, FileFeaturesFromTargetFilePe) {
  json report = make_report();
  // A top-level strings list becomes string features, placed after the section features.
  report["strings"] = json::array({"hello"});
  auto e = extractor_of(report);
  // The upper-case md5 of the report comes back lower-cased.
  EXPECT_EQ(e->get_sample_hashes().md5, "0123456789abcdef0123456789abcdef");
  // The base address is the PE record's imagebase, 0x400000.
  EXPECT_EQ(e->get_base_address(), AbsoluteVirtualAddress(0x400000));
  const auto pairs = collect_features([&](FeatureSink s) { e->extract_file_features(s); });
  // Each named import gives four features: one qualified by the module name, lower-cased with its
  // .dll dropped, one bare, and both again with the trailing A removed. The nameless import gives
  // none. Registry keys from the summary come last, shown with their backslashes escaped.
  EXPECT_EQ(texts(pairs), (std::vector<std::string>{"import(kernel32.CreateFileA)", "import(CreateFileA)",
                                                    "import(kernel32.CreateFile)", "import(CreateFile)",
                                                    "export(Start)", "section(.text)", "string(hello)",
                                                    "string(HKCU\\\\Software\\\\Run)"}));
  // An import feature is at the import's own address, 0x402000. The section feature at pairs[5] is
  // at the section's virtual_address 0x1000 as it stands, not added to the imagebase.
  EXPECT_EQ(pairs[0].address, AbsoluteVirtualAddress(0x402000));
  EXPECT_EQ(pairs[5].address, AbsoluteVirtualAddress(0x1000));
}

TEST(Extractor, StaticPartBeforeTargetFilePeAndNoProcessZero) {
  json report = make_report();
  json pe = make_pe();
  pe["sections"][0]["name"] = ".static";
  // static.pe is read instead of target.file.pe when both exist, so only the renamed section
  // appears.
  report["static"] = json{{"pe", pe}};
  // A copy of the process with process_id 0 is appended, and only the original is kept.
  json zero = report["behavior"]["processes"][0];
  zero["process_id"] = 0;
  report["behavior"]["processes"].push_back(zero);
  auto e = extractor_of(report);
  const auto names = texts(collect_features([&](FeatureSink s) { e->extract_file_features(s); }));
  EXPECT_NE(std::find(names.begin(), names.end(), "section(.static)"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "section(.text)"), names.end());
  // A process address needs a positive id: the record of process 0 is left out.
  EXPECT_EQ(e->get_processes().size(), 1u);
}

TEST(Extractor, ProcessesThreadsAndCalls) {
  json report = make_report();
  // Thread 11 gets the first and third calls and thread 12 the ReadFile call. ReadFile's thread_id
  // is a JSON integer, while the other two use the string "11".
  auto& calls = report["behavior"]["processes"][0]["calls"];
  json other = make_call("ReadFile");
  other["thread_id"] = 12;
  calls.push_back(other);
  calls.push_back(make_call("WriteFile"));
  // The thread list mixes a string and an integer; both are read as thread ids.
  report["behavior"]["processes"][0]["threads"] = json::array({"11", 12});
  // The same process id and parent id again: walked too.
  report["behavior"]["processes"].push_back(report["behavior"]["processes"][0]);
  auto e = extractor_of(report);

  const auto processes = e->get_processes();
  ASSERT_EQ(processes.size(), 2u);
  // Equal process and parent ids give equal addresses, yet both records are listed.
  EXPECT_EQ(processes[0].address, processes[1].address);
  EXPECT_EQ(e->get_process_name(processes[0]), "a.exe");
  // Only the non-empty environment value becomes a feature.
  EXPECT_EQ(texts(collect_features([&](FeatureSink s) { e->extract_process_features(processes[0], s); })),
            (std::vector<std::string>{"string(analyst)"}));

  const auto threads = e->get_threads(processes[0]);
  ASSERT_EQ(threads.size(), 2u);
  // first holds CreateFileA and WriteFile, in their report order.
  const auto first = e->get_calls(processes[0], threads[0]);
  ASSERT_EQ(first.size(), 2u);
  // A call's address uses its index in the process's whole call list, not its place in its thread.
  // WriteFile is the third call, so its index is 2.
  EXPECT_EQ(first[1].address, DynamicCallAddress(threads[0].address, 2));
  EXPECT_EQ(e->get_calls(processes[0], threads[1]).size(), 1u);

  // Arguments from last to first, then the API's names.
  EXPECT_EQ(texts(collect_features([&](FeatureSink s) { e->extract_call_features(processes[0], threads[0], first[0], s); })),
            (std::vector<std::string>{"number(0x80)", "string(x.txt)", "api(CreateFileA)", "api(CreateFile)"}));
  // The call name shows string arguments quoted and integers in hex, dwFlags "128" as 0x80,
  // followed by the return value.
  EXPECT_EQ(e->get_call_name(processes[0], threads[0], first[0]),
            "CreateFileA(lpFileName=\"x.txt\", dwFlags=0x80) -> 0x4");
}

// In call names pretty_value replaces value, an empty list shows as nothing after "Arguments=",
// and "-16" shows as -0x10. Features still use the raw values, so "0x8" gives number(0x8), not
// CREATE_NO_WINDOW, and arguments still come from last to first.
TEST(Extractor, CallNamesUsePrettyValuesAndShowListsAsNothing) {
  json report = make_report();
  json& call = first_call(report);
  call["arguments"] = json::array({json{{"name", "Flags"}, {"value", "0x8"}, {"pretty_value", "CREATE_NO_WINDOW"}},
                                   json{{"name", "Arguments"}, {"value", json::array()}},
                                   json{{"name", "Delta"}, {"value", "-16"}}});
  // pretty_return replaces the return value in the call name.
  call["pretty_return"] = "STATUS_SUCCESS";
  // The next call has no pretty_return: the first one's must not show through.
  report["behavior"]["processes"][0]["calls"].push_back(make_call());
  auto e = extractor_of(report);
  const auto p = e->get_processes()[0];
  const auto t = e->get_threads(p)[0];
  const auto calls = e->get_calls(p, t);
  EXPECT_EQ(e->get_call_name(p, t, calls[0]),
            "CreateFileA(Flags=CREATE_NO_WINDOW, Arguments=, Delta=-0x10) -> STATUS_SUCCESS");
  // The second call's name falls back to the raw return "0x4".
  EXPECT_EQ(e->get_call_name(p, t, calls[1]), "CreateFileA(lpFileName=\"x.txt\", dwFlags=0x80) -> 0x4");
  // A list argument gives no feature.
  EXPECT_EQ(texts(collect_features([&](FeatureSink s) { e->extract_call_features(p, t, calls[0], s); })),
            (std::vector<std::string>{"number(-0x10)", "number(0x8)", "api(CreateFileA)", "api(CreateFile)"}));
}

}  // namespace
}  // namespace velk::features::extractors::cape
