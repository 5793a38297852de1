// The VMRay archive reader, summary and function-log models and extractor: each model with
// good and bad values, missing members, single elements where lists are expected and
// hex-int forms, each message; archives that lack a member, have another password or
// inflate past a cap; and the analysis, features and call names over the fixture archives
// (tests/data/vmray, made by make_archives.py).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "velk/exceptions.h"
#include "velk/features/constants.h"
#include "velk/features/extractors/vmray/call.h"
#include "velk/features/extractors/vmray/extractor.h"

namespace velk::features::extractors::vmray {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::ordered_json;

// Root of the fixture archives; the compile-time VELK_TEST_DATA definition decides where
// basic.zip, basic_plain.zip and wrong_password.zip are looked up.
const fs::path DATA = fs::path(VELK_TEST_DATA) / "vmray";

// Baseline summary that SummaryV2::from_json accepts unchanged (the as_real_summaries case checks
// that). Each case mutates exactly one spot. The file's ref_static_data path points at
// static_data_0, which holds the pe block, so the reference resolves. ordered_json keeps the key
// order when the summary is dumped.
json make_summary() {
  return json::parse(R"json({
    "_type": "summary",
    "analysis_metadata": {"sample_type": "Windows Exe (x86-64)", "submission_filename": "a.exe"},
    "files": {"file_0": {"hash_values": {"md5": "AA", "sha1": "bb", "sha256": "cc"}, "is_sample": true,
                         "ref_static_data": {"_type": "reference", "path": ["static_data", "static_data_0"],
                                             "source": "logs/summary_v2.json"}}},
    "static_data": {"static_data_0": {"pe": {"basic_info": {"image_base": 4194304},
        "imports": [{"dll": "KERNEL32.dll", "apis": [{"address": 4198400, "api": {"name": "CreateFileA"}}]}],
        "sections": [{"name": ".text", "virtual_address": 4096}]}}},
    "processes": {"process_0": {"monitor_id": 1, "os_pid": 100, "filename": "c:\\a.exe", "image_name": "a.exe"}},
    "mutexes": {"mutex_0": {"name": "M"}}
  })json");
}

// One summary case. change mutates the baseline in place. An empty error means the result must
// validate; otherwise error is a substring that the VMRayValidationError message must contain.
struct SummaryCase {
  std::string name;
  std::function<void(json&)> change;
  std::string error;
};
// Lets gtest print a failing case by its name instead of dumping the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const SummaryCase& c) { return os << c.name; }

class Summary : public ::testing::TestWithParam<SummaryCase> {};

// Applies the case's change, then either expects no exception or requires a VMRayValidationError
// containing the expected text. FAIL inside the try only runs when from_json returned normally. An
// exception of any other type escapes the catch and gtest reports it as a failure.
TEST_P(Summary, ValidatesOrNamesTheBadValue) {
  json s = make_summary();
  GetParam().change(s);
  if (GetParam().error.empty()) {
    EXPECT_NO_THROW(SummaryV2::from_json(s.dump()));
  } else {
    try {
      SummaryV2::from_json(s.dump());
      FAIL() << "accepted";
    } catch (const VMRayValidationError& e) {
      EXPECT_THAT(e.what(), HasSubstr(GetParam().error));
    }
  }
}

// Some cases check the whole message and some only the dotted path. For example, os_pid "100" is
// accepted as an integer written as a string, while "0x64" is rejected with the count, the model
// name, the path processes.process_0.os_pid and the quoted value. The last lambda names each
// instantiation by its name field, so every name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Cases, Summary,
    ::testing::Values(
        SummaryCase{"as_real_summaries", [](json&) {}, ""},
        SummaryCase{"maps_may_be_missing", [](json& s) { s.erase("processes"); s.erase("mutexes"); }, ""},
        SummaryCase{"integer_as_string", [](json& s) { s["processes"]["process_0"]["os_pid"] = "100"; }, ""},
        SummaryCase{"integer_bad_string", [](json& s) { s["processes"]["process_0"]["os_pid"] = "0x64"; },
                    "1 validation error for SummaryV2: processes.process_0.os_pid: expected an integer, got the string \"0x64\""},
        SummaryCase{"missing_metadata", [](json& s) { s["analysis_metadata"].erase("sample_type"); },
                    "analysis_metadata.sample_type: missing required key"},
        SummaryCase{"missing_hash", [](json& s) { s["files"]["file_0"]["hash_values"].erase("sha256"); },
                    "files.file_0.hash_values.sha256: missing required key"},
        SummaryCase{"is_sample_string", [](json& s) { s["files"]["file_0"]["is_sample"] = "yes"; },
                    "files.file_0.is_sample: expected a boolean, got a string"},
        SummaryCase{"list_where_map", [](json& s) { s["mutexes"] = json::array(); }, "mutexes: expected an object, got a list"},
        SummaryCase{"import_api_without_name",
                    [](json& s) { s["static_data"]["static_data_0"]["pe"]["imports"][0]["apis"][0]["api"].erase("name"); },
                    "static_data.static_data_0.pe.imports[0].apis[0].api.name: missing required key"},
        SummaryCase{"reference_path_not_a_list",
                    [](json& s) { s["files"]["file_0"]["ref_static_data"]["path"] = "static_data"; },
                    "files.file_0.ref_static_data.path: expected a list, got a string"},
        SummaryCase{"null_required", [](json& s) { s["processes"]["process_0"]["image_name"] = nullptr; },
                    "processes.process_0.image_name: expected a value, got null"}),
    [](const auto& info) { return info.param.name; });

// A truncated document ({"a": with nothing after it) must give the same error type, with the
// invalid JSON message.
TEST(VMRaySummary, NotJson) {
  EXPECT_THAT([] { SummaryV2::from_json("{\"a\": "); },
              ::testing::ThrowsMessage<VMRayValidationError>(HasSubstr("1 validation error for SummaryV2: invalid JSON")));
}

// ---------------------------------------------------------------------------------------
// The function log

const std::string FLOG_HEAD = R"(<?xml version="1.0" encoding="UTF-8"?>
<analysis log_version="2" analyzer_version="2024.1">
<monitor_process ts="0" process_id="1" image_name="a.exe" filename="c:\a.exe" os_pid="0x64" monitor_reason="analysis_target" parent_id="0" os_parent_pid="0x8"/>
<monitor_thread ts="0" thread_id="1" process_id="1" os_tid="0x68"/>
)";

// One function-log case. body goes between FLOG_HEAD and the closing analysis tag. error follows
// the same empty-means-valid rule as SummaryCase.
struct FlogCase {
  std::string name;
  std::string body;
  std::string error;
};
// Prints the case by its name in gtest failure output.
std::ostream& operator<<(std::ostream& os, const FlogCase& c) { return os << c.name; }

class FlogModel : public ::testing::TestWithParam<FlogCase> {};

TEST_P(FlogModel, ValidatesOrNamesTheBadValue) {
  // FLOG_HEAD already holds one monitor_process and one monitor_thread and no fncall, so list
  // indices in the expected paths count from those.
  const std::string text = FLOG_HEAD + GetParam().body + "</analysis>\n";
  if (GetParam().error.empty()) {
    EXPECT_NO_THROW(Flog::from_xml(text));
  } else {
    try {
      Flog::from_xml(text);
      FAIL() << "accepted";
    } catch (const VMRayValidationError& e) {
      EXPECT_THAT(e.what(), HasSubstr(GetParam().error));
    }
  }
}

// decimal_hex_int shows a plain decimal "17" accepted where a hex-int is expected.
// keys_as_child_elements shows the fields given as child elements instead of attributes.
// monitor_thread_bad_id expects index [1] because the head's thread is [0]. not_xml leaves a start
// tag unterminated, so the message names a byte offset.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlogModel,
    ::testing::Values(
        FlogCase{"call", R"(<fncall fncall_id="1" process_id="1" thread_id="1" name="Sleep"><in><param name="ms" type="unsigned_32bit" value="0x10"/></in></fncall>)", ""},
        FlogCase{"decimal_hex_int", R"(<fncall fncall_id="17" process_id="1" thread_id="1" name="Sleep"/>)", ""},
        FlogCase{"keys_as_child_elements", R"(<fncall><fncall_id>0x2</fncall_id><process_id>1</process_id><thread_id>1</thread_id><name>Sleep</name></fncall>)", ""},
        FlogCase{"bad_hex_int", R"(<fncall fncall_id="0xz" process_id="1" thread_id="1" name="Sleep"/>)",
                 "1 validation error for Flog: analysis.fncall[0].fncall_id: expected a hex-int, got the string \"0xz\""},
        FlogCase{"missing_name", R"(<fncall fncall_id="1" process_id="1" thread_id="1"/>)",
                 "analysis.fncall[0].name: missing required key"},
        FlogCase{"param_missing_type", R"(<fncall fncall_id="1" process_id="1" thread_id="1" name="Sleep"><in><param name="ms"/></in></fncall>)",
                 "analysis.fncall[0].in.param[0].type: missing required key"},
        FlogCase{"deref_missing_type", R"(<fncall fncall_id="1" process_id="1" thread_id="1" name="Sleep"><in><param name="p" type="ptr" value="0x1"><deref value="x"/></param></in></fncall>)",
                 "analysis.fncall[0].in.param[0].deref.type: missing required key"},
        FlogCase{"monitor_thread_bad_id", R"(<monitor_thread ts="0" thread_id="two" process_id="1" os_tid="0x1"/>)",
                 "analysis.monitor_thread[1].thread_id: expected an integer, got the string \"two\""},
        FlogCase{"not_xml", "<fncall", "1 validation error for Flog: invalid XML at byte"}),
    [](const auto& info) { return info.param.name; });

// Each loop runs MAX_FLOG_DEPTH + 1 times, so the m elements plus the analysis root nest past the
// limit. The expected text names 64 levels, which ties the message to that constant.
TEST(VMRayFlog, DeepNestingIsRefused) {
  std::string deep;
  for (size_t i = 0; i <= MAX_FLOG_DEPTH; ++i) deep += "<m>";
  for (size_t i = 0; i <= MAX_FLOG_DEPTH; ++i) deep += "</m>";
  EXPECT_THAT([&] { Flog::from_xml(FLOG_HEAD + deep + "</analysis>"); },
              ::testing::ThrowsMessage<VMRayValidationError>(HasSubstr("nested deeper than 64 levels")));
}

// hexint returns something that tests false when the text is rejected. 0x10 gives 16, a leading
// minus gives a signed value, and the largest uint64 in decimal still fits. A bare 0x, an
// uppercase 0X and a fraction are all refused.
TEST(VMRayFlog, HexInt) {
  EXPECT_EQ(hexint("0x10")->u64(), 16u);
  EXPECT_EQ(hexint("-7")->i64(), -7);
  EXPECT_EQ(hexint("18446744073709551615")->u64(), UINT64_MAX);
  EXPECT_FALSE(hexint("0x"));
  EXPECT_FALSE(hexint("0X10"));
  EXPECT_FALSE(hexint("1.5"));
}

// ---------------------------------------------------------------------------------------
// Archives

// Writes a zip archive of the members (plain, deflated).
void write_zip(const fs::path& path, const std::map<std::string, std::string>& members) {
  // libzip stores its open error code here when zip_open fails.
  int error = 0;
  // ZIP_TRUNCATE empties an existing file, so the tmp/x.zip path reused below holds only the
  // latest members.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : members) {
    // With freep 0 libzip does not own the buffer; it reads it when zip_close runs, so members
    // must stay alive until then.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    // ASSERT in a void helper only returns from the helper. The calling test keeps running and
    // only records the failure.
    ASSERT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Per-process scratch directory under the system temp path, so separate test processes do not
// share files. It is created before each test and removed afterwards.
class Archives : public ::testing::Test {
 protected:
  fs::path tmp = fs::temp_directory_path() / ("velk-test-vmray-" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(tmp); }
  void TearDown() override { fs::remove_all(tmp); }
};

// One MiB of zeros deflates to very little, but the member states 1048576 bytes, so read with a
// cap of 1000 refuses it by the stated size. A cap equal to the size (3 for "abc") is allowed.
// contains only checks that the member is present.
TEST_F(Archives, MembersAreBoundedAndErrorsNamed) {
  const fs::path path = tmp / "a.zip";
  write_zip(path, {{"zeros", std::string(1 << 20, '\0')}, {"small", "abc"}});
  const ZipArchive archive(path, "infected");
  const auto small = archive.read("small", 3);
  EXPECT_EQ(std::string(small.begin(), small.end()), "abc");
  EXPECT_TRUE(archive.contains("zeros"));
  EXPECT_THAT([&] { (void)archive.read("zeros", 1000); },
              ::testing::ThrowsMessage<ArchiveError>(HasSubstr("member zeros of " + path.string() +
                                                               " states a size of 1048576 bytes, more than the 1000 allowed")));
  EXPECT_THAT([&] { (void)archive.read("missing", 10); },
              ::testing::ThrowsMessage<MissingMemberError>(HasSubstr("has no member missing")));
  EXPECT_THAT([&] { ZipArchive(tmp / "none.zip", ""); },
              ::testing::ThrowsMessage<ArchiveError>(HasSubstr("cannot open zip archive")));
}

// Default password and plain archives both yield three processes. Setting
// ARCHIVE_PASSWORD_VARIABLE to the other password lets wrong_password.zip open. The variable is
// unset afterwards, so later tests see the default again; EXPECT_NO_THROW does not abort, so the
// unset still runs when it fails.
TEST_F(Archives, FixtureArchives) {
  // Encrypted with the default password, plain, and with another password.
  for (const char* name : {"basic.zip", "basic_plain.zip"}) {
    auto ex = VMRayExtractor::from_zipfile(DATA / name);
    EXPECT_EQ(ex->get_processes().size(), 3u) << name;
  }
  EXPECT_THAT([&] { VMRayExtractor::from_zipfile(DATA / "wrong_password.zip"); },
              ::testing::ThrowsMessage<ArchiveError>(HasSubstr("wrong password")));
  ::setenv(ARCHIVE_PASSWORD_VARIABLE, "notright", 1);
  EXPECT_NO_THROW(VMRayExtractor::from_zipfile(DATA / "wrong_password.zip"));
  ::unsetenv(ARCHIVE_PASSWORD_VARIABLE);

  // Built from the plain fixture: a log member missing, an unsupported log version, no
  // sample, no static data, an ELF sample.
  const ZipArchive plain(DATA / "basic_plain.zip", "");
  // The two log members come out of the plain fixture with a 1 MiB cap, and every variant below
  // starts from copies of them.
  std::map<std::string, std::string> members;
  for (const char* m : {"logs/summary_v2.json", "logs/flog.xml"}) {
    const auto bytes = plain.read(m, 1 << 20);
    members[m] = std::string(bytes.begin(), bytes.end());
  }
  // Copies the members, applies one change and rewrites tmp/x.zip, returning its path. Each call
  // replaces the previous variant.
  auto with = [&](std::function<void(std::map<std::string, std::string>&)> change) {
    auto copy = members;
    change(copy);
    write_zip(tmp / "x.zip", copy);
    return tmp / "x.zip";
  };
  // Parses the summary member, mutates it and dumps it back, leaving the function log untouched.
  auto summary_change = [&](std::function<void(json&)> change) {
    return with([&](auto& m) {
      json s = json::parse(m["logs/summary_v2.json"]);
      change(s);
      m["logs/summary_v2.json"] = s.dump();
    });
  };
  // VMRayAnalysis is built straight from an archive path, so a missing member surfaces as
  // MissingMemberError from the analysis itself.
  EXPECT_THAT([&] { VMRayAnalysis(with([](auto& m) { m.erase("logs/flog.xml"); })); },
              ::testing::ThrowsMessage<MissingMemberError>(HasSubstr("has no member logs/flog.xml")));
  EXPECT_THAT([&] {
    VMRayAnalysis(with([](auto& m) {
      auto& f = m["logs/flog.xml"];
      // 15 is the length of log_version="2", so the attribute is replaced in full by the version 3
      // form.
      f.replace(f.find("log_version=\"2\""), 15, "log_version=\"3\"");
    }));
  }, ::testing::ThrowsMessage<UnsupportedFormatError>(HasSubstr("VMRay feature extractor does not support flog version 3")));
  // Marking file_1 as not a sample leaves the summary with no sample entry, which the expected
  // message reports. The test relies on file_1 being the sample in the fixture.
  EXPECT_THAT([&] { VMRayAnalysis(summary_change([](json& s) { s["files"]["file_1"]["is_sample"] = false; })); },
              ::testing::ThrowsMessage<UnsupportedFormatError>(
                  HasSubstr("VMRay archive does not contain sample file (file_type: Windows Exe (x86-64))")));
  EXPECT_THAT([&] { VMRayAnalysis(summary_change([](json& s) { s["files"]["file_1"].erase("ref_static_data"); })); },
              ::testing::ThrowsMessage<UnsupportedFormatError>(
                  HasSubstr("VMRay archive does not contain static data (file_type: Windows Exe (x86-64))")));
  // With pe erased and no elf added, the static data names no supported format.
  EXPECT_THAT([&] { VMRayAnalysis(summary_change([](json& s) { s["static_data"]["static_data_0"].erase("pe"); })); },
              ::testing::ThrowsMessage<UnsupportedFormatError>(
                  HasSubstr("VMRay feature extractor only supports PE and ELF at this time")));
  // A sample_type without a parenthesised architecture passes the analysis but fails in the
  // extractor, which raises ValueError.
  EXPECT_THAT([&] { VMRayExtractor::from_zipfile(summary_change([](json& s) { s["analysis_metadata"]["sample_type"] = "Windows Exe"; })); },
              ::testing::ThrowsMessage<ValueError>(HasSubstr("unrecognized arch from the VMRay report: Windows Exe")));

  // An ELF sample: sections at the same address give the last one; Linux, x86-32.
  auto elf = VMRayExtractor::from_zipfile(summary_change([](json& s) {
    s["analysis_metadata"]["sample_type"] = "Linux ELF Executable (x86-32)";
    s["static_data"]["static_data_0"].erase("pe");
    s["static_data"]["static_data_0"]["elf"] = json::parse(
        R"({"sections": [{"header": {"sh_name": ".text", "sh_addr": 4096}}, {"header": {"sh_name": ".comment", "sh_addr": 0}},
                         {"header": {"sh_name": ".symtab", "sh_addr": 0}}]})");
  }));
  // Global features come in a fixed order (format, OS, arch), each at NO_ADDRESS. The x86-32
  // sample type maps to ARCH_I386.
  EXPECT_THAT(collect_features([&](FeatureSink s) { elf->extract_global_features(s); }),
              ElementsAre(FeaturePair{Format(FORMAT_ELF), NO_ADDRESS}, FeaturePair{OS(OS_LINUX), NO_ADDRESS},
                          FeaturePair{Arch(ARCH_I386), NO_ADDRESS}));
  std::vector<FeaturePair> sections;
  // File features carry more than sections, so only the Section kind is kept before comparing.
  for (const auto& f : collect_features([&](FeatureSink s) { elf->extract_file_features(s); }))
    if (f.feature.kind() == FeatureKind::Section) sections.push_back(f);
  EXPECT_THAT(sections, ElementsAre(FeaturePair{Section(".text"), AbsoluteVirtualAddress(4096)},
                                    FeaturePair{Section(".symtab"), AbsoluteVirtualAddress(0)}));
}

TEST_F(Archives, ProcessesThreadsCallsAndFeatures) {
  auto ex = VMRayExtractor::from_zipfile(DATA / "basic.zip");
  // The hash is 32 characters long and equals the analysis md5 lower-cased, so get_sample_hashes
  // lower-cases it.
  EXPECT_EQ(ex->get_sample_hashes().md5.size(), 32u);
  EXPECT_EQ(ex->get_sample_hashes().md5, [&] {
    std::string m = ex->analysis().sample_file_analysis.md5;
    for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return m;
  }());
  EXPECT_EQ(ex->get_base_address(), AbsoluteVirtualAddress(0x140000000));
  auto processes = ex->get_processes();
  ASSERT_EQ(processes.size(), 3u);
  // The summary's processes, then the one only the function log has; the first has no
  // parent in the summary.
  EXPECT_EQ(processes[0].address, ProcessAddress(2000, 0));
  EXPECT_EQ(processes[1].address, ProcessAddress(2100, 2000));
  // 0x7d0 is 2000, so the process seen only in the function log is a child of the first summary
  // process; 0x900 is 2304.
  EXPECT_EQ(processes[2].address, ProcessAddress(0x900, 0x7d0));
  EXPECT_EQ(ex->get_process_name(processes[2]), "conhost.exe");
  auto threads = ex->get_threads(processes[0]);
  ASSERT_EQ(threads.size(), 2u);
  // Thread addresses nest their process address, so tid 2008 is only meaningful inside
  // processes[0].
  EXPECT_EQ(threads[1].address, ThreadAddress(processes[0].address, 2008));
  auto calls = ex->get_calls(processes[0], threads[0]);
  ASSERT_EQ(calls.size(), 2u);
  // Call ids are the log's, not consecutive.
  EXPECT_EQ(calls[1].address, DynamicCallAddress(threads[0].address, 6));
  const Address at = calls[0].address;
  // Argument features come first, in parameter order, each at the call's address. Then comes the
  // API name twice: RegSetValueExW as logged, and RegSetValueEx without the W suffix.
  EXPECT_THAT(collect_features([&](FeatureSink s) { ex->extract_call_features(processes[0], threads[0], calls[0], s); }),
              ElementsAre(FeaturePair{Number(0x44), at}, FeaturePair{String("Updater"), at}, FeaturePair{Number(1), at},
                          FeaturePair{String(R"(C:\Users\analyst\AppData\Local\Temp\updater.exe)"), at},
                          FeaturePair{API("RegSetValueExW"), at}, FeaturePair{API("RegSetValueEx"), at}));
  // The rendered name is the name, then each input as name: value, then -> ret_val. A null pointer
  // renders as 0x0, and a dereferenced string is shown in double quotes.
  EXPECT_EQ(ex->get_call_name(processes[0], threads[0], calls[1]),
            "CreateProcessW(lpApplicationName: 0x0, lpCommandLine: \"cmd.exe /c whoami\", dwCreationFlags: 0x8000000) "
            "-> ret_val: 0x1");
  // A structure behind a pointer gives nothing; a call without in list renders "()".
  auto conhost = ex->get_threads(processes[2]);
  auto cc = ex->get_calls(processes[2], conhost[0]);
  ASSERT_EQ(cc.size(), 2u);
  // NtQuerySystemInformation yields a single API feature because the name has no suffix to strip.
  // The pointer-to-structure argument adds nothing.
  EXPECT_THAT(collect_features([&](FeatureSink s) { ex->extract_call_features(processes[2], conhost[0], cc[0], s); }),
              ElementsAre(FeaturePair{Number(5), cc[0].address}, FeaturePair{API("NtQuerySystemInformation"), cc[0].address}));
  EXPECT_EQ(ex->get_call_name(processes[2], conhost[0], cc[1]), "GetTickCount() -> ret_val: 0x1234");

  // File features are collected once. has only checks membership, ignoring order and address.
  const auto file = collect_features([&](FeatureSink s) { ex->extract_file_features(s); });
  auto has = [&](const Feature& f) {
    return std::any_of(file.begin(), file.end(), [&](const FeaturePair& p) { return p.feature == f; });
  };
  EXPECT_TRUE(has(Import("kernel32.CreateFile")));
  EXPECT_TRUE(has(Export("Start")));
  EXPECT_TRUE(has(Section(".rdata")));
  EXPECT_TRUE(has(String("Global\\FixtureMutex")));
  EXPECT_TRUE(has(String("192.0.2.7")));
  EXPECT_TRUE(has(String("velk VMRay fixture sample")));
  EXPECT_TRUE(has(String("wide fixture string")));
}

// A single call whose parameters cover an integer, a pointer to a string, a bare pointer, a double
// and a pointer to a signed integer.
TEST(VMRayCall, ParametersOfEachKind) {
  const std::string text = FLOG_HEAD + R"(<fncall fncall_id="1" process_id="1" thread_id="1" name="sys_open">
<in><param name="a" type="unsigned_32bit" value="0x10"/><param name="b" type="ptr" value="0x1"><deref type="str" value="C:\\Windows\\x.exe"/></param>
<param name="c" type="ptr" value="0x2"/><param name="d" type="double" value="1.5"/><param name="e" type="ptr" value="0x3"><deref type="signed_32bit" value="-2"/></param></in>
</fncall></analysis>)";
  const Flog flog = Flog::from_xml(text);
  ASSERT_EQ(flog.function_calls.size(), 1u);
  const FunctionCall& c = flog.function_calls[0];
  // The logged name sys_open is stored as open, with the sys_ prefix removed.
  EXPECT_EQ(c.name, "open");
  const Address at = NO_ADDRESS;
  // Every handler in CALL_HANDLERS runs in order. 0x10 gives Number(16), the deref'd string gives
  // String, the deref'd -2 gives Number(-2), and the API feature comes last. The bare pointer c
  // and the double d give nothing.
  EXPECT_THAT(collect_features([&](FeatureSink s) {
                for (CallHandler h : CALL_HANDLERS) h(c, at, s);
              }),
              ElementsAre(FeaturePair{Number(16), at}, FeaturePair{String(R"(C:\Windows\x.exe)"), at},
                          FeaturePair{Number(-2), at}, FeaturePair{API("open"), at}));
  // The String feature holds single backslashes while the rendered name shows them doubled inside
  // the quotes. A pointer with no deref renders as its own value 0x2, and the deref'd signed value
  // as -2.
  EXPECT_EQ(render_call_name(c), R"(open(a: 0x10, b: "C:\\Windows\\x.exe", c: 0x2, d: 1.5, e: -2))");
}

}  // namespace
}  // namespace velk::features::extractors::vmray
