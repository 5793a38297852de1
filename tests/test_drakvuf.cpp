// The DRAKVUF log model and extractor: each record kind with good and bad values, the
// messages that name the line and key of a bad value, the lines that are skipped (not JSON,
// not UTF-8, cut short, other plugins), the call index (process and thread order, time
// order), the integer-literal reading of argument values, and the features and call names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "velk/exceptions.h"
#include "velk/features/constants.h"
#include "velk/features/extractors/drakvuf/call.h"
#include "velk/features/extractors/drakvuf/extractor.h"
#include "velk/util/byte_source.h"

namespace velk::features::extractors::drakvuf {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::ordered_json;

// A syscall-plugin record whose Handle and FileInformationClass become the call's arguments,
// alongside keys the model never reads; time and thread can be varied for the ordering tests.
json syscall(std::string ts = "5.25", int tid = 11) {
  return json{{"Plugin", "syscall"}, {"TimeStamp", ts},   {"PID", 10},      {"PPID", 1},       {"TID", tid},
              {"UserId", 1},         {"ProcessName", "\\Device\\a.exe"}, {"Method", "NtQueryInformationFile"},
              {"EventUID", "0x1"},   {"Module", "nt"},    {"vCPU", 0},      {"CR3", "0x1aa000"}, {"Syscall", 17},
              {"NArgs", 2},          {"Handle", "0x4"},   {"FileInformationClass", "0x12"}};
}

// An apimon api_called record; Arguments split at the first "=", so "Arg1=a=b" keeps "a=b" as its
// value, and CLSID may be null.
json apicall(std::string ts = "5.20", int tid = 11) {
  return json{{"Plugin", "apimon"},  {"Event", "api_called"}, {"TimeStamp", ts},  {"PID", 10},   {"PPID", 1},
              {"TID", tid},          {"ProcessName", "\\Device\\a.exe"}, {"Method", "CreateFileW"},
              {"CLSID", nullptr},    {"ReturnValue", "0x1c"},
              {"Arguments", json::array({"Arg0=0x10", "Arg1=a=b"})}};
}

// An apimon dll_loaded record whose Rva object maps an export name to its offset, used for file
// imports.
json loaded_dll() {
  return json{{"Plugin", "apimon"},
              {"Event", "dll_loaded"},
              {"DllName", "C:\\Windows\\System32\\KERNEL32.DLL"},
              {"DllBase", "0x7ff95ca50000"},
              {"PID", 10},
              {"Rva", json{{"CreateFileA", 4096}}}};
}

// One compact JSON object per line, each ended by a newline, the layout the report reader parses.
std::string lines_of(const std::vector<json>& records) {
  std::string out;
  for (const json& r : records) out += r.dump() + "\n";
  return out;
}

// Wraps the text in a stream source and parses it as a raw report, which throws
// DrakvufValidationError on a bad value.
DrakvufReport read(const std::string& text) {
  std::istringstream in(text);
  auto source = util::istream_source(in);
  return DrakvufReport::from_raw_report(*source);
}

std::shared_ptr<DrakvufExtractor> extractor_of(const std::string& text) {
  return DrakvufExtractor::from_report(read(text));
}

// ---------------------------------------------------------------------------------------
// The model

struct ModelCase {
  std::string name;
  std::function<json()> record;
  std::string error;  // empty: accepted; else a part of the message
};

// Lets the test framework print a case by its name instead of its bytes.
std::ostream& operator<<(std::ostream& os, const ModelCase& c) { return os << c.name; }

class Model : public ::testing::TestWithParam<ModelCase> {};

// An empty error means the record parses; otherwise the read has to throw DrakvufValidationError
// whose message contains the given part; other exceptions escape and fail the test.
TEST_P(Model, ValidatesOrNamesTheBadValue) {
  const std::string text = lines_of({GetParam().record()});
  if (GetParam().error.empty()) {
    EXPECT_NO_THROW(read(text));
  } else {
    try {
      read(text);
      FAIL() << "accepted";
    } catch (const DrakvufValidationError& e) {
      EXPECT_THAT(e.what(), HasSubstr(GetParam().error));
    }
  }
}

// Returns a generator that builds a fresh record on each call and applies the change to it, so no
// case alters another's record.
template <typename F>
std::function<json()> changed(json (*make)(), F change) {
  return [make, change] {
    json r = make();
    change(r);
    return r;
  };
}
// A pointer to syscall cannot carry its default arguments, so these zero-argument wrappers match
// json (*)().
json syscall0() { return syscall(); }
json apicall0() { return apicall(); }

// Messages read "N validation error(s) for Model:" then "line L: key: problem" entries joined by
// "; "; a decimal string passes as an integer while a hex string is rejected.
INSTANTIATE_TEST_SUITE_P(
    Cases, Model,
    ::testing::Values(
        ModelCase{"syscall", syscall0, ""},
        ModelCase{"apicall", apicall0, ""},
        ModelCase{"loaded_dll", loaded_dll, ""},
        ModelCase{"integer_as_decimal_string", changed(syscall0, [](json& r) { r["PID"] = "10"; }), ""},
        ModelCase{"integer_as_hex_string", changed(syscall0, [](json& r) { r["TID"] = "0xb"; }),
                  "1 validation error for SystemCall: line 1: TID: expected an integer, got the string \"0xb\""},
        ModelCase{"integer_float", changed(syscall0, [](json& r) { r["PPID"] = 1.5; }),
                  "line 1: PPID: expected an integer, got a floating-point number"},
        ModelCase{"string_number", changed(apicall0, [](json& r) { r["Method"] = 5; }),
                  "1 validation error for WinApiCall: line 1: Method: expected a string, got a number"},
        ModelCase{"missing_key", changed(apicall0, [](json& r) { r.erase("ReturnValue"); }),
                  "line 1: ReturnValue: missing required key"},
        ModelCase{"missing_keys_listed", changed(syscall0, [](json& r) { r.erase("TID"); r.erase("NArgs"); }),
                  "2 validation errors for SystemCall: line 1: TID: missing required key; line 1: NArgs: missing required key"},
        ModelCase{"argument_without_equals", changed(apicall0, [](json& r) { r["Arguments"].push_back("Arg2"); }),
                  "line 1: Arguments[2]: expected name=value, got the string \"Arg2\""},
        ModelCase{"arguments_not_a_list", changed(apicall0, [](json& r) { r["Arguments"] = "Arg0=1"; }),
                  "line 1: Arguments: expected a list, got a string"},
        ModelCase{"syscall_argument_not_a_string", changed(syscall0, [](json& r) { r["Handle"] = 4; }),
                  "line 1: Handle: expected a string, got a number"},
        // Keys a model does not declare are not read (UserId, vCPU and CR3 among them).
        ModelCase{"undeclared_keys", changed(apicall0, [](json& r) { r["FromModule"] = json::array({1}); }), ""},
        ModelCase{"syscall_excluded_key_of_any_kind", changed(syscall0, [](json& r) { r["UserName"] = 5; }), ""},
        ModelCase{"rva_not_an_object", [] { json r = loaded_dll(); r["Rva"] = json::array(); return r; },
                  "1 validation error for LoadedDLL: line 1: Rva: expected an object, got a list"},
        ModelCase{"rva_bad_address", [] { json r = loaded_dll(); r["Rva"]["WriteFile"] = "x"; return r; },
                  "line 1: Rva.WriteFile: expected an integer, got the string \"x\""},
        ModelCase{"discovered_dll_missing_pid",
                  [] { return json{{"Plugin", "apimon"}, {"Event", "dll_discovered"}, {"DllName", "x.dll"}}; },
                  "1 validation error for DiscoveredDLL: line 1: PID: missing required key"},
        // Not kept: other plugins, other apimon events, records without Plugin.
        ModelCase{"other_plugin", [] { return json{{"Plugin", "procmon"}, {"PID", "x"}}; }, ""},
        ModelCase{"other_event", [] { return json{{"Plugin", "apimon"}, {"Event", "api_returned"}}; }, ""},
        ModelCase{"no_plugin", [] { return json{{"PID", 1}}; }, ""}),
    [](const auto& info) { return info.param.name; });

// Six lines give two calls and four bad lines, so the empty line counts as bad along with the
// non-JSON, non-UTF-8 and unfinished ones.
TEST(DrakvufModel, BadLinesAreSkippedAndTheRestKept) {
  std::string text = lines_of({syscall()});
  text += "\n";                                   // empty line
  text += "{not json\n";                          // not JSON
  std::string bad = syscall("6.0").dump();        // a Method with bytes that are not UTF-8
  // Swaps the seven bytes "NtQuery" for bytes 0xFF and 0xFE, which no valid UTF-8 text contains,
  // inside an otherwise well-formed JSON line.
  bad.replace(bad.find("NtQuery"), 7, "Nt\xff\xfeQry");
  text += bad + "\n";
  text += lines_of({apicall()});
  // No closing brace and no newline: the final line is unfinished at the end of input.
  text += R"({"Plugin": "syscall", "TimeStamp": "7.0", "PID": 10)";  // cut short, no line end
  const DrakvufReport report = read(text);
  EXPECT_EQ(report.calls().size(), 2u);
  EXPECT_EQ(report.bad_lines(), 4u);
}

TEST(DrakvufModel, AnOverlongLineIsSkipped) {
  std::string text = lines_of({syscall()});
  // The line exceeds MAX_LOG_LINE_SIZE by 10 bytes; it counts as one bad line and the records
  // after it are still read.
  text += std::string(MAX_LOG_LINE_SIZE + 10, 'x') + "\n";
  text += lines_of({apicall()});
  const DrakvufReport report = read(text);
  EXPECT_EQ(report.calls().size(), 2u);
  EXPECT_EQ(report.bad_lines(), 1u);
}

TEST(DrakvufModel, IntegerLiterals) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  };
  // 0x, 0o and 0b prefixes in either case, single underscores between digits or after a prefix, a
  // sign and surrounding blanks are accepted; a leading zero before other digits, doubled or edge
  // underscores, stray letters and values past 64 bits are not.
  const std::vector<Case> cases = {
      {"0x10", 16},   {"-5", -5},     {"0", 0},       {"000", 0},          {" 42 ", 42},   {"0X1f", 31},
      {"0o17", 15},   {"0b101", 5},   {"1_000", 1000}, {"0x_ff", 255},     {"+7", 7},      {"010", std::nullopt},
      {"0x", std::nullopt}, {"12ab", std::nullopt}, {"1__0", std::nullopt}, {"_1", std::nullopt},
      {"1_", std::nullopt}, {"", std::nullopt},      {"0x1g", std::nullopt}, {"0x10000000000000000", std::nullopt}};
  for (const Case& c : cases) {
    const auto n = parse_int_literal(c.text);
    if (!c.value) {
      EXPECT_FALSE(n) << c.text;
    } else {
      ASSERT_TRUE(n) << c.text;
      EXPECT_EQ(n->i64(), *c.value) << c.text;
    }
  }
  // The value does not fit in int64_t but is kept, and the u64() view reads it whole.
  EXPECT_EQ(parse_int_literal("0xffffffffffffffff")->u64(), UINT64_MAX);
}

// ---------------------------------------------------------------------------------------
// The extractor

TEST(DrakvufExtractor, CallFeaturesNamesAndOrder) {
  // The system call (5.25) is logged first, the API call (5.20) of the same thread after it.
  auto ex = extractor_of(lines_of({syscall("5.25"), apicall("5.20")}));
  // A process address pairs PID 10 with parent PID 1.
  auto processes = ex->get_processes();
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_EQ(processes[0].address, ProcessAddress(10, 1));
  EXPECT_EQ(ex->get_process_name(processes[0]), "\\Device\\a.exe");
  auto threads = ex->get_threads(processes[0]);
  ASSERT_EQ(threads.size(), 1u);
  auto calls = ex->get_calls(processes[0], threads[0]);
  ASSERT_EQ(calls.size(), 2u);
  // Calls within a thread follow TimeStamp, so the API call at 5.20 is index 0 even though it was
  // logged second.
  EXPECT_EQ(calls[0].address, DynamicCallAddress(threads[0].address, 0));
  // A call reads Method(name=value, ...) -> ReturnValue; a syscall has no return value, so nothing
  // follows the arrow.
  EXPECT_EQ(ex->get_call_name(processes[0], threads[0], calls[0]), "CreateFileW(Arg0=0x10, Arg1=a=b) -> 0x1c");
  EXPECT_EQ(ex->get_call_name(processes[0], threads[0], calls[1]),
            "NtQueryInformationFile(Handle=0x4, FileInformationClass=0x12) -> ");
  const Address at0 = calls[0].address, at1 = calls[1].address;
  // Arguments give features from last to first: non-numeric values as String, integer literals as
  // Number (0x10 is 16), then the API name and its form without the trailing W.
  EXPECT_THAT(collect_features([&](FeatureSink s) { ex->extract_call_features(processes[0], threads[0], calls[0], s); }),
              ElementsAre(FeaturePair{String("a=b"), at0}, FeaturePair{Number(16), at0},
                          FeaturePair{API("CreateFileW"), at0}, FeaturePair{API("CreateFile"), at0}));
  // 0x12 is 18 and 0x4 is 4, again last argument first; a name without an A or W ending gets no
  // second API form.
  EXPECT_THAT(collect_features([&](FeatureSink s) { ex->extract_call_features(processes[0], threads[0], calls[1], s); }),
              ElementsAre(FeaturePair{Number(18), at1}, FeaturePair{Number(4), at1},
                          FeaturePair{API("NtQueryInformationFile"), at1}));
  EXPECT_THAT(collect_features([&](FeatureSink s) { ex->extract_process_features(processes[0], s); }),
              ElementsAre(FeaturePair{String("\\Device\\a.exe"), processes[0].address}));
  EXPECT_EQ(ex->get_sample_hashes(), SampleHashes{});
  // Global features are fixed: PE format, Windows and amd64.
  EXPECT_THAT(collect_features([&](FeatureSink s) { ex->extract_global_features(s); }),
              ElementsAre(FeaturePair{Format(FORMAT_PE), NO_ADDRESS}, FeaturePair{OS(OS_WINDOWS), NO_ADDRESS},
                          FeaturePair{Arch(ARCH_AMD64), NO_ADDRESS}));
}

// Processes and threads come first from system calls in time order, then from API calls: PID 30 is
// logged first but seen only in an API call, so it comes last, and thread 12 of process 10 follows
// thread 11.
TEST(DrakvufExtractor, ProcessesAndThreadsInOrderOfFirstSystemThenApiCall) {
  json a = apicall("1.0", 21);  // first in the log, but an API call
  a["PID"] = 30;
  json b = syscall("2.0", 11);
  json c = syscall("3.0", 12);
  c["PPID"] = 2;  // the same PID with another parent: another process
  json zero = syscall("4.0", 13);
  zero["PID"] = 0;  // outside any process
  json d = apicall("0.5", 12);
  auto ex = extractor_of(lines_of({a, b, c, zero, d}));
  std::vector<Address> order;
  for (const auto& p : ex->get_processes()) {
    order.push_back(p.address);
    for (const auto& t : ex->get_threads(p)) order.push_back(t.address);
  }
  const Address p10 = ProcessAddress(10, 1), p10b = ProcessAddress(10, 2), p30 = ProcessAddress(30, 1);
  EXPECT_THAT(order, ElementsAre(p10, ThreadAddress(p10, 11), ThreadAddress(p10, 12), p10b, ThreadAddress(p10b, 12),
                                 p30, ThreadAddress(p30, 21)));
}

TEST(DrakvufExtractor, ApimonStringsGiveTheirTextToo) {
  json r = apicall();
  // A value in the form address:"text" also yields the unquoted text with its escapes resolved, so
  // C:\\Users becomes C:\Users; without quotes only the whole value is kept.
  r["Arguments"] = json::array({R"(Arg0=0x1f0:"C:\\Users\\x.exe")", "Arg1=0x1f0:x"});
  auto ex = extractor_of(lines_of({r}));
  auto p = ex->get_processes()[0];
  auto t = ex->get_threads(p)[0];
  auto c = ex->get_calls(p, t)[0];
  EXPECT_THAT(collect_features([&](FeatureSink s) { ex->extract_call_features(p, t, c, s); }),
              ElementsAre(FeaturePair{String("0x1f0:x"), c.address},
                          FeaturePair{String(R"(0x1f0:"C:\\Users\\x.exe")"), c.address},
                          FeaturePair{String(R"(C:\Users\x.exe)"), c.address}, FeaturePair{API("CreateFileW"), c.address},
                          FeaturePair{API("CreateFile"), c.address}));
}

TEST(DrakvufExtractor, ImportsOfLoadedDlls) {
  auto ex = extractor_of(lines_of({loaded_dll()}));
  // The import sits at the Rva value itself, 4096, as an absolute address; DllBase is not added.
  const Address at = AbsoluteVirtualAddress(4096);
  // The DLL path becomes the lowercase "kernel32" without folder or extension, and each name also
  // appears without its A suffix.
  EXPECT_THAT(collect_features([&](FeatureSink s) { ex->extract_file_features(s); }),
              ElementsAre(FeaturePair{Import("kernel32.CreateFileA"), at}, FeaturePair{Import("CreateFileA"), at},
                          FeaturePair{Import("kernel32.CreateFile"), at}, FeaturePair{Import("CreateFile"), at}));
  // A dll_loaded record gives imports but no process.
  EXPECT_TRUE(ex->get_processes().empty());
}

TEST(DrakvufExtractor, DuplicateArgumentNameReplacesTheValueInPlace) {
  json r = apicall();
  // A repeated argument name takes the later value but keeps the place of its first occurrence,
  // giving A=3 before B=2.
  r["Arguments"] = json::array({"A=1", "B=2", "A=3"});
  auto ex = extractor_of(lines_of({r}));
  auto p = ex->get_processes()[0];
  auto t = ex->get_threads(p)[0];
  EXPECT_EQ(ex->get_call_name(p, t, ex->get_calls(p, t)[0]), "CreateFileW(A=3, B=2) -> 0x1c");
}

}  // namespace
}  // namespace velk::features::extractors::drakvuf
