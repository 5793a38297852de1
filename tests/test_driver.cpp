// The driver's steps that decide something on their own: restriction lists, filters,
// backend and sample choice, the workspace-saving switch, colour, report choice, option
// resolution, and the mapping of failures to exit statuses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <fstream>
#include <string>
#include <vector>

#include "kestrel/kestrel.h"
#include "velk/features/extractors/sample.h"
#include "velk/helpers.h"
#include "velk/log.h"
#include "velk/main.h"
#include "velk/util/backtrace.h"
#include "velk/util/mapped_file.h"
#include "velk/util/output.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Log records of one test, as "LEVEL message".
std::vector<std::string>& captured() {
  // Function-local static, so the capture-free sink below can reach the buffer through a plain
  // function pointer. Records pile up across tests until SetUp clears them.
  static std::vector<std::string> lines;
  return lines;
}
// Each record becomes one string of the form "LEVEL message". For example, a debug record "using
// rules path: a" becomes "DEBUG using rules path: a", and that exact string is what logged()
// compares against.
void capture_sink(const velk::log::Record& r) {
  captured().push_back(std::string(velk::log::level_name(r.level)) + " " + std::string(r.message));
}

// Fixture for tests that change process-wide state: the log sink and root level, a scratch
// directory per test, and XDG_CACHE_HOME. TearDown puts each of these back so the next test starts
// from the defaults.
class Driver : public testing::Test {
 protected:
  void SetUp() override {
    // Cleared before the sink is installed, so logged() only sees records written during this
    // test.
    captured().clear();
    velk::log::set_root_level(velk::log::Level::Debug);
    velk::log::set_sink(capture_sink);
    // The name joins the process id with the test name, so concurrent test processes, and
    // different tests in one process, never share a scratch directory.
    tmp_ = fs::temp_directory_path() / ("velk-driver-test-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    // Removed first so that files left by an earlier run with the same pid and test name cannot
    // show up in this one.
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
    // Keep the rule cache directory of the machine untouched.
    setenv("XDG_CACHE_HOME", (tmp_ / "cache").c_str(), 1);
  }
  void TearDown() override {
    // The sink is detached before the level is reset, so no later record lands in the buffer of a
    // finished test.
    velk::log::set_sink(nullptr);
    velk::log::set_root_level(velk::log::Level::Info);
    unsetenv("XDG_CACHE_HOME");
    // This also removes the cache directory that XDG_CACHE_HOME pointed into.
    fs::remove_all(tmp_);
  }

  // Options as main() parses them, with handle_common_args applied.
  velk::Args args_for(const Strings& command_line) {
    // Parses exactly as main() does, then applies the common handling. That handling changes the
    // root log level according to -q and -d.
    velk::Args args = velk::Args::from_namespace(velk::make_main_parser().parse_args(command_line));
    velk::handle_common_args(args);
    // handle_common_args may have raised the root level. Setting Debug back keeps the DEBUG
    // records that tests look for with logged().
    velk::log::set_root_level(velk::log::Level::Debug);
    return args;
  }

  // Writes content under the scratch directory and creates any parent directories, so nested names
  // such as "sigs/sub/B.PAT" work. Returns the full path.
  fs::path write(const std::string& name, const std::string& content) {
    fs::path p = tmp_ / name;
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before its path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  // Matches a whole captured line exactly, not a substring.
  bool logged(const std::string& line) const {
    return std::find(captured().begin(), captured().end(), line) != captured().end();
  }

  // The status of the ShouldExitError the call raises, or -1.
  template <typename F>
  static int stop_status(F&& f) {
    // Only ShouldExitError is caught; any other exception escapes and fails the test. If f returns
    // normally, the result is -1, so an expected status comparison fails when the step did not
    // stop.
    try {
      f();
    } catch (const velk::ShouldExitError& e) {
      return e.status_code;
    }
    return -1;
  }

  // Scratch directory for the current test; created in SetUp and removed in TearDown.
  fs::path tmp_;
};

// --- restriction values -------------------------------------------------------------

TEST(RestrictionList, BlanksRemovedAndSplitAtCommas) {
  // Pieces are split at commas and trimmed of blanks, tabs included.
  EXPECT_EQ(velk::split_restriction_list("0x10, 32"), (Strings{"0x10", "32"}));
  EXPECT_EQ(velk::split_restriction_list(" 1 , 2\t,3 "), (Strings{"1", "2", "3"}));
  // Empty pieces are kept, a trailing one too, so "1,,2," gives four items. Refusing an empty
  // piece is left to parse_restriction_integer, which rejects "".
  EXPECT_EQ(velk::split_restriction_list("1,,2,"), (Strings{"1", "", "2", ""}));
  // Empty input yields one empty item, not an empty list.
  EXPECT_EQ(velk::split_restriction_list(""), (Strings{""}));
}

struct IntegerCase {
  const char* text;
  // nullopt means the row expects a ValueError.
  std::optional<uint64_t> value;  // nullopt: refused with a ValueError
};

TEST(RestrictionList, Integers) {
  // The table accepts the prefixes 0x, 0X, 0o and 0b, a leading '+', and single underscores
  // between digits or right after a prefix, so "0x_ff" gives 255. It refuses "1__0", "_1" and
  // "1_". The two largest rows are both 2^64-1; one more in either base is refused as overflow.
  const std::vector<IntegerCase> cases = {
      {"0x10", 16},
      {"0X1f", 31},
      {"0o17", 15},
      {"0b101", 5},
      {"32", 32},
      {"+5", 5},
      {"0", 0},
      {"00", 0},
      {"0_0", 0},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
      {"18446744073709551615", UINT64_MAX},
      {"010", std::nullopt},  // a decimal number other than 0 may not begin with 0
      {"0_1", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"12a", std::nullopt},
      {"0b102", std::nullopt},
      {"0o8", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"-1", std::nullopt},
      {"0x10000000000000000", std::nullopt},
      {"18446744073709551616", std::nullopt},
  };
  // Each row's text is streamed into the failure message, so a failing row names itself.
  for (const auto& c : cases) {
    if (c.value) {
      EXPECT_EQ(velk::parse_restriction_integer(c.text), *c.value) << c.text;
    } else {
      EXPECT_THROW(velk::parse_restriction_integer(c.text), velk::ValueError) << c.text;
    }
  }
}

struct FilterCase {
  const char* name;
  Strings command_line;  // before the input file
  std::string format;
  std::optional<std::set<uint64_t>> functions;
  std::optional<std::set<uint64_t>> processes;
  // Ok compares both sets; Refused expects InvalidArgument; Stop expects ShouldExitError carrying
  // E_INVALID_INPUT_FORMAT.
  enum { Ok, Refused, Stop } outcome = Ok;
};

TEST_F(Driver, ExtractorFilters) {
  // The rows show the format deciding which restriction is allowed: functions for "pe" and
  // "freeze", processes for a report format, and a refusal for the other pairings. Any restriction
  // with an unrecognised format stops the run. "1,2,2" becomes {1, 2} because the result is a set.
  const std::vector<FilterCase> cases = {
      {"no restriction", {}, "pe", std::nullopt, std::nullopt},
      {"functions of a PE file", {"--restrict-to-functions", "0x10, 32"}, "pe", std::set<uint64_t>{0x10, 0x20},
       std::nullopt},
      {"functions of a frozen file take the static branch", {"--restrict-to-functions", "1"}, "freeze",
       std::set<uint64_t>{1}, std::nullopt},
      {"processes of a PE file", {"--restrict-to-processes", "4"}, "pe", std::nullopt, std::nullopt,
       FilterCase::Refused},
      {"processes of a CAPE report", {"--restrict-to-processes", "1,2,2"}, "cape", std::nullopt,
       std::set<uint64_t>{1, 2}},
      {"functions of a CAPE report", {"--restrict-to-functions", "1"}, "drakvuf", std::nullopt, std::nullopt,
       FilterCase::Refused},
      {"a format that is neither static nor dynamic", {"--restrict-to-functions", "1"}, "unknown",
       std::nullopt, std::nullopt, FilterCase::Stop},
  };
  for (const auto& c : cases) {
    Strings cl = c.command_line;
    // Rows list only options, so the positional input is appended here. The file need not exist,
    // because the filter step only reads the parsed options.
    cl.push_back("input");
    const velk::Args args = velk::Args::from_namespace(velk::make_main_parser().parse_args(cl));
    switch (c.outcome) {
      case FilterCase::Ok: {
        const velk::FilterConfig f = velk::get_extractor_filters_from_cli(args, c.format);
        EXPECT_EQ(f.functions, c.functions) << c.name;
        EXPECT_EQ(f.processes, c.processes) << c.name;
        break;
      }
      case FilterCase::Refused:
        EXPECT_THROW(velk::get_extractor_filters_from_cli(args, c.format), velk::InvalidArgument) << c.name;
        break;
      case FilterCase::Stop:
        EXPECT_EQ(stop_status([&] { velk::get_extractor_filters_from_cli(args, c.format); }),
                  velk::E_INVALID_INPUT_FORMAT)
            << c.name;
        break;
    }
  }
}

TEST_F(Driver, UnreadableRestrictionIsNotMapped) {
  const velk::Args args = velk::Args::from_namespace(
      velk::make_main_parser().parse_args({"--restrict-to-functions", "0x10,zz", "input"}));
  // An unparsable piece surfaces as the parser's ValueError. It is not turned into InvalidArgument
  // or an exit status.
  EXPECT_THROW(velk::get_extractor_filters_from_cli(args, "pe"), velk::ValueError);
}

TEST(FilterConfig, EmptyMeansNoNonEmptySet) {
  // empty() is true when neither set has a member, so nullopt and empty sets both count as no
  // restriction.
  EXPECT_TRUE(velk::FilterConfig{}.empty());
  EXPECT_TRUE((velk::FilterConfig{std::set<uint64_t>{}, std::set<uint64_t>{}}.empty()));
  EXPECT_FALSE((velk::FilterConfig{std::set<uint64_t>{1}, std::nullopt}.empty()));
  EXPECT_FALSE((velk::FilterConfig{std::nullopt, std::set<uint64_t>{1}}.empty()));
  // Without a restriction the extractor comes back as it was.
  std::shared_ptr<velk::FeatureExtractor> none;
  // With an empty config, the same pointer comes back, here a null one, so no wrapper is built.
  EXPECT_EQ(velk::apply_extractor_filters(none, velk::FilterConfig{}), none);
}

// --- backend, sample, OS ------------------------------------------------------------

TEST(Backend, ChosenByFormatUnlessGiven) {
  // Report and container formats map to a backend of the same name, while pe, elf, sc32 and sc64
  // all map to "vivisect". A backend given with -b overrides the mapping, even for a report
  // format.
  const std::vector<std::pair<std::string, std::string>> by_format = {
      {"cape", "cape"},         {"drakvuf", "drakvuf"}, {"vmray", "vmray"},   {"dotnet", "dotnet"},
      {"freeze", "freeze"},     {"binexport2", "binexport2"}, {"pe", "vivisect"}, {"elf", "vivisect"},
      {"sc32", "vivisect"},     {"sc64", "vivisect"},
  };
  // "x" is only the positional input. With no backend option, the choice follows the format.
  const velk::Args automatic = velk::Args::from_namespace(velk::make_main_parser().parse_args({"x"}));
  for (const auto& [format, backend] : by_format)
    EXPECT_EQ(velk::get_backend_from_cli(automatic, format), backend) << format;
  const velk::Args given = velk::Args::from_namespace(velk::make_main_parser().parse_args({"-b", "pefile", "x"}));
  EXPECT_EQ(velk::get_backend_from_cli(given, "cape"), "pefile");
}

TEST(Backend, SampleAndOs) {
  const velk::Args args =
      velk::Args::from_namespace(velk::make_main_parser().parse_args({"--os", "linux", "report.json"}));
  // For report backends there is no sample path, since the input is a report. Any other backend
  // takes the input itself as the sample.
  for (const char* report_backend : {"cape", "drakvuf", "vmray"})
    EXPECT_EQ(velk::get_sample_path_from_cli(args, report_backend), std::nullopt);
  EXPECT_EQ(velk::get_sample_path_from_cli(args, "vivisect"), fs::path("report.json"));
  EXPECT_EQ(velk::get_os_from_cli(args, "vivisect"), "linux");
  const velk::Args automatic = velk::Args::from_namespace(velk::make_main_parser().parse_args({"x"}));
  // Without --os the value is "auto"; with it, the given name is passed through.
  EXPECT_EQ(velk::get_os_from_cli(automatic, "vivisect"), "auto");
}

// --- switches -------------------------------------------------------------------------

TEST(Switches, SaveWorkspace) {
  // Only an unset variable and the exact values "0", "no", "NO" and "n" disable saving. The empty
  // string enables it, and matching is exact, so "No" and " no" enable it too.
  const std::vector<std::pair<const char*, bool>> cases = {
      {nullptr, false}, {"", true},  {"0", false},  {"no", false}, {"NO", false},
      {"n", false},     {"No", true}, {"1", true},  {"yes", true}, {" no", true},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(velk::should_save_workspace(value), expected) << (value ? value : "(unset)");
}

TEST(Switches, SaveWorkspaceFromEnvironment) {
  // The overload without an argument reads VELK_SAVE_WORKSPACE and follows the same rules as the
  // table above.
  unsetenv("VELK_SAVE_WORKSPACE");
  EXPECT_FALSE(velk::should_save_workspace());
  setenv("VELK_SAVE_WORKSPACE", "", 1);
  EXPECT_TRUE(velk::should_save_workspace());
  setenv("VELK_SAVE_WORKSPACE", "no", 1);
  EXPECT_FALSE(velk::should_save_workspace());
  // Unset at the end because this test is not in the fixture, whose TearDown would not remove the
  // variable.
  unsetenv("VELK_SAVE_WORKSPACE");
}

TEST(Switches, ColorFilter) {
  // The second argument says whether output is a terminal. "never" always strips, "always" never
  // strips, and "auto" strips only off a terminal.
  EXPECT_TRUE(velk::should_strip_ansi("never", true));
  EXPECT_FALSE(velk::should_strip_ansi("always", false));
  EXPECT_FALSE(velk::should_strip_ansi("auto", true));
  EXPECT_TRUE(velk::should_strip_ansi("auto", false));
}

TEST(Switches, ReportKind) {
  auto kind = [](const Strings& cl) {
    return velk::choose_report_kind(velk::Args::from_namespace(velk::make_main_parser().parse_args(cl)));
  };
  EXPECT_EQ(kind({"x"}), velk::ReportKind::Default);
  EXPECT_EQ(kind({"-v", "x"}), velk::ReportKind::Verbose);
  EXPECT_EQ(kind({"-v", "-vv", "x"}), velk::ReportKind::VeryVerbose);
  // -j wins over any verbosity flags. When both -v and -vv are given, very verbose wins.
  EXPECT_EQ(kind({"-j", "-vv", "-v", "x"}), velk::ReportKind::Json);
}

// --- handle_common_args ---------------------------------------------------------------

TEST_F(Driver, LevelsAndErrorHandler) {
  struct Case {
    Strings flags;
    velk::log::Level level;
    // handler: whether the unexpected-error handler is installed after handle_common_args.
    bool handler;
  };
  const std::vector<Case> cases = {
      {{}, velk::log::Level::Info, true},
      {{"-d"}, velk::log::Level::Debug, false},
      {{"-q"}, velk::log::Level::Warning, true},
      {{"-q", "-d"}, velk::log::Level::Warning, false},  // quiet wins for the level
  };
  for (const auto& c : cases) {
    Strings cl = c.flags;
    // -r points at the existing scratch directory, and the input follows the options.
    cl.insert(cl.end(), {"-r", tmp_.string(), "input"});
    velk::Args args = velk::Args::from_namespace(velk::make_main_parser().parse_args(cl));
    velk::handle_common_args(args);
    EXPECT_EQ(velk::log::root_level(), c.level);
    EXPECT_EQ(velk::unexpected_error_handler_installed(), c.handler);
    // In every row, -d included, each code analysis logger ends up with Error disabled.
    for (auto name : velk::CODE_ANALYSIS_LOGGERS)
      EXPECT_FALSE(velk::log::get_logger(name).enabled(velk::log::Level::Error));
  }
  // The handler is process-wide, so it is removed to keep it from affecting later tests.
  velk::install_unexpected_error_handler(false);
}

TEST_F(Driver, GivenRulesReplaceTheEmbeddedOnes) {
  // Repeated -r and --rules accumulate in the order given. Any given path clears is_default_rules,
  // and each path is logged at debug level.
  const velk::Args args = args_for({"-d", "-r", "a", "--rules", "b", "input"});
  ASSERT_TRUE(args.rules);
  EXPECT_EQ(*args.rules, (std::vector<fs::path>{"a", "b"}));
  EXPECT_FALSE(args.is_default_rules);
  EXPECT_TRUE(logged("DEBUG using rules path: a"));
  EXPECT_TRUE(logged("DEBUG using rules path: b"));
}

TEST_F(Driver, Signatures) {
  velk::Args args = args_for({"-r", "a", "input"});
  // Without -s, signatures default to "sigs" under the default root and is_default_signatures is
  // set. Giving -s clears it.
  EXPECT_EQ(args.signatures, velk::helpers::get_default_root() / "sigs");
  EXPECT_TRUE(args.is_default_signatures);
  args = args_for({"-r", "a", "-s", "my.sig", "input"});
  EXPECT_EQ(args.signatures, fs::path("my.sig"));
  EXPECT_FALSE(args.is_default_signatures);
}

TEST_F(Driver, ColorOptionFiltersStandardOutput) {
  // The sample text holds an SGR colour sequence and an OSC 8 hyperlink wrapper. Stripping both
  // leaves "red link\n".
  const std::string colored = "\x1b[1;31mred\x1b[0m \x1b]8;;https://velk.example\x1b\\link\x1b]8;;\x1b\\\n";
  struct Case {
    const char* color;
    std::string expected;
  };
  // --color sets a process-wide strip flag used by write_stdout. Each pass re-parses, so "always"
  // replaces the flag set by "never".
  for (const Case& c : {Case{"never", "red link\n"}, Case{"always", colored}}) {
    args_for({"--color", c.color, "-r", "a", "input"});
    testing::internal::CaptureStdout();
    velk::util::write_stdout(colored);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected) << c.color;
  }
  args_for({"--color", "auto", "-r", "a", "input"});
  // Under "auto" the flag follows whether stdout is a terminal, which depends on how the tests are
  // run. The test therefore compares with the probe instead of a constant.
  EXPECT_EQ(velk::util::stdout_strips_ansi(), !velk::util::stdout_is_terminal());
  // The strip flag is process-wide, so it is cleared for the tests that follow.
  velk::util::set_stdout_strip_ansi(false);
}

// --- steps and their exit statuses ----------------------------------------------------

TEST_F(Driver, MissingInput) {
  velk::Args args = args_for({"-r", "a", (tmp_ / "missing.exe").string()});
  // The step stops with E_MISSING_FILE and logs an ERROR naming the full path.
  EXPECT_EQ(stop_status([&] { velk::ensure_input_exists_from_cli(args); }), velk::E_MISSING_FILE);
  EXPECT_TRUE(logged("ERROR sample path " + (tmp_ / "missing.exe").string() +
                     " does not exist or cannot be accessed"));
}

TEST_F(Driver, InputFormat) {
  const fs::path text = write("notes.txt", "nothing to see here");
  // An explicit -f is returned as given without looking at the content. The text file only fails
  // detection when no format is given.
  EXPECT_EQ(velk::get_input_format_from_cli(args_for({"-r", "a", "-f", "sc32", text.string()})), "sc32");
  const velk::Args args = args_for({"-r", "a", text.string()});
  EXPECT_EQ(stop_status([&] { velk::get_input_format_from_cli(args); }), velk::E_INVALID_FILE_TYPE);
  // The two spaces are expected: the logged message itself begins with a space.
  EXPECT_TRUE(logged("ERROR  Input file does not appear to be a supported file."));
  const fs::path pe = fs::path(VELK_TEST_DATA) / "samples" / "tcp_client32.exe";
  EXPECT_EQ(velk::get_input_format_from_cli(args_for({"-r", "a", pe.string()})), "pe");
}

TEST_F(Driver, MissingRulePath) {
  const fs::path missing = tmp_ / "no-rules";
  const velk::Args args = args_for({"-r", missing.string(), "input"});
  // A missing rule path stops with E_INVALID_RULE after exactly four ERROR records, in a fixed
  // order: the path, a format hint, the major version reminder, and a pointer to the rule set
  // documentation.
  EXPECT_EQ(stop_status([&] { velk::get_rules_from_cli(args); }), velk::E_INVALID_RULE);
  // An immediately invoked lambda keeps only the ERROR lines, so DEBUG records from args_for stay
  // out of the count.
  const std::vector<std::string> errors = [] {
    std::vector<std::string> out;
    for (const auto& l : captured())
      if (l.starts_with("ERROR ")) out.push_back(l);
    return out;
  }();
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "ERROR rule path " + missing.string() + " does not exist or cannot be accessed");
  EXPECT_TRUE(errors[1].starts_with("ERROR Make sure your file directory contains properly formatted velk rules."));
  EXPECT_EQ(errors[2],
            "ERROR Please ensure you're using the rules that correspond to your major version of velk (7)");
  EXPECT_TRUE(errors[3].starts_with("ERROR Or, for more details, see the rule set documentation here: "));
}

TEST_F(Driver, FormatsWithoutFileExtractors) {
  const velk::Args args = args_for({"-r", "a", "input"});
  // For these four formats the file extractor list comes back empty.
  for (const char* format : {"sc32", "sc64", "freeze", "result"}) {
    const auto extractors = velk::get_file_extractors_from_cli(args, format);
    EXPECT_TRUE(extractors.empty()) << format;
  }
}

// The expected order is B.PAT, a.sig, d.pat.GZ, which is byte order of the file names, not of the
// full paths.
TEST_F(Driver, SignaturePaths) {
  // A directory is searched recursively (sub/B.PAT is found). Extensions match without regard to
  // case (.sig, .PAT and a .GZ ending) and c.txt is skipped, as the expected list shows.
  write("sigs/a.sig", "");
  write("sigs/sub/B.PAT", "");
  write("sigs/c.txt", "");
  write("sigs/d.pat.GZ", "");
  velk::Args args = args_for({"-r", "a", "-s", (tmp_ / "sigs").string(), "input"});
  // Library code matching needs both the pe format and the vivisect backend. Other pairs return an
  // empty list and log the reason at debug level.
  EXPECT_TRUE(velk::get_signatures_from_cli(args, "elf", "vivisect").empty());
  EXPECT_TRUE(logged("DEBUG skipping library code matching: signatures only supports PE files"));
  EXPECT_TRUE(velk::get_signatures_from_cli(args, "pe", "pefile").empty());
  EXPECT_TRUE(logged("DEBUG skipping library code matching: only supported by the vivisect backend"));
  const auto sigs = velk::get_signatures_from_cli(args, "pe", "vivisect");
  const std::vector<fs::path> expected = {fs::absolute(tmp_ / "sigs/sub/B.PAT"), fs::absolute(tmp_ / "sigs/a.sig"),
                                          fs::absolute(tmp_ / "sigs/d.pat.GZ")};
  EXPECT_EQ(sigs, expected);

  // A file given is used whatever its name.
  const fs::path one = write("one.bin", "");
  // A single file given with -s is used whatever its extension, and is returned as an absolute
  // path.
  args = args_for({"-r", "a", "-s", one.string(), "input"});
  EXPECT_EQ(velk::get_signatures_from_cli(args, "pe", "vivisect"), std::vector<fs::path>{fs::absolute(one)});

  args = args_for({"-r", "a", "-s", (tmp_ / "nope").string(), "input"});
  // A -s path that does not exist stops the run with E_INVALID_SIG.
  EXPECT_EQ(stop_status([&] { velk::get_signatures_from_cli(args, "pe", "vivisect"); }), velk::E_INVALID_SIG);
}

TEST_F(Driver, MissingEmbeddedSignaturesAreNotMapped) {
  velk::Args args = args_for({"-r", "a", "input"});
  // is_default_signatures stays true from args_for, so the step treats the missing directory as
  // the default one. It then raises IOError instead of an exit status and logs the install hint as
  // its last record.
  args.signatures = tmp_ / "no-sigs";  // as if the resource directory had no sigs
  EXPECT_THROW(velk::get_signatures_from_cli(args, "pe", "vivisect"), velk::IOError);
  EXPECT_TRUE(captured().back().starts_with(
      "ERROR Using default signature path, but it doesn't exist. Please install the signatures first"));
}

TEST_F(Driver, UnexpectedErrorLine) {
  velk::install_unexpected_error_handler(true);
  testing::internal::CaptureStderr();
  const velk::NotImplementedError error("x");
  // The returned status is nonzero. stderr gets one line naming the exception type and pointing to
  // -d/--debug.
  const int status = velk::report_unexpected_error(&error);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(status, 0);
  EXPECT_TRUE(err.starts_with("Unexpected exception raised: NotImplementedError. Please run velk in debug mode "
                              "(-d/--debug) to see the stack trace."))
      << err;
  // Exactly one newline, so nothing such as a stack trace follows the message.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  velk::install_unexpected_error_handler(false);
}

TEST(ThrowTrace, RecordedForTheErrorThatWasThrown) {
#if defined(__SANITIZE_ADDRESS__)
  // Sanitizer runtimes intercept the throw hook, so the test is skipped there.
  GTEST_SKIP() << "the sanitizer runtime wraps __cxa_throw, so instrumented builds record no throw traces";
#endif
  // A trace is recorded when an exception is thrown, only while capture is on. Only the most
  // recent throw is kept.
  velk::util::set_capture_throw_traces(true);
  try {
    throw velk::ValueError("outer");
  } catch (const std::exception& outer) {
    const std::string trace = velk::util::throw_trace(outer);
    EXPECT_NE(trace.find("#0 "), std::string::npos) << trace;
    try {
      throw velk::IOError("inner");
    } catch (const std::exception& inner) {
      EXPECT_FALSE(velk::util::throw_trace(inner).empty());
      // Once the inner error is thrown, the single record belongs to it, and asking about the
      // outer error gives an empty trace.
      EXPECT_TRUE(velk::util::throw_trace(outer).empty());  // the record is the inner error's now
    }
  }
  // With capture off, a new throw records nothing.
  velk::util::set_capture_throw_traces(false);
  try {
    throw velk::ValueError("not recorded");
  } catch (const std::exception& e) {
    EXPECT_TRUE(velk::util::throw_trace(e).empty());
  }
}

}  // namespace

// A run opens its input once, whatever its format: the format detection, the file
// extractors, the loader checks, the engine and the code extractor all read one sample.
TEST_F(Driver, InputOpenedOnce) {
  const fs::path data = VELK_TEST_DATA;
  struct Case {
    const char* name;
    fs::path path;
    Strings options;
  };
  const std::vector<Case> cases = {
      {"PE", data / "samples" / "tcp_client64.exe", {}},
      {"ELF", data / "elf" / "hello_dyn", {}},
      {"shellcode", data / "kestrel" / "flow64.bin", {"-f", "sc64"}},
  };
  // Paths are made absolute and normalised, so different spellings of the input count as one key.
  auto key = [](const fs::path& p) { return fs::absolute(p).lexically_normal().string(); };
  for (const Case& c : cases) {
    std::map<std::string, int> opens;
    // An observer counts opens per path during one full run. The previous observer is returned and
    // restored after main, so the lambda holding references to the local map does not outlive
    // them.
    auto previous =
        velk::util::set_file_open_observer([&](const fs::path& p) { ++opens[key(p)]; });
    // -q keeps the log quiet and -j asks for the JSON report, which must contain "sha256".
    Strings argv = {"-q", "-j", "-r", (data / "rules" / "report").string()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(c.path.string());
    testing::internal::CaptureStdout();
    const int status = velk::main(argv);
    const std::string out = testing::internal::GetCapturedStdout();
    velk::util::set_file_open_observer(std::move(previous));
    // main applies --color handling to the process-wide strip flag, so the flag is cleared before
    // the next case.
    velk::util::set_stdout_strip_ansi(false);
    EXPECT_EQ(status, 0) << c.name;
    EXPECT_NE(out.find("\"sha256\""), std::string::npos) << c.name;
    // The sample may be opened only once across format detection, file extractors, loader checks,
    // engine and code extractor.
    EXPECT_EQ(opens[key(c.path)], 1) << c.name << ": the input is opened once";
  }
}

// The analysis that starts beside the rule loading is the one the extractor step would
// have made; one that is never taken is stopped, also when a file limitation ends the run.
TEST_F(Driver, AnalysisStartedEarly) {
  const fs::path data = VELK_TEST_DATA;
  const fs::path pe = data / "samples" / "tcp_client64.exe";
  velk::Args args = args_for({"-q", "-r", "rules", pe.string()});
  velk::ensure_input_exists_from_cli(args);
  {
    // For a pe input with the automatic backend, an analysis is started before the extractor step.
    auto pending = velk::start_analysis_from_cli(args, "pe");
    ASSERT_TRUE(pending);
    const std::vector<fs::path> sigpaths = velk::get_signatures_from_cli(args, "pe", "vivisect");
    // is_for compares sample, format and signature paths; a different format gives false.
    EXPECT_TRUE(pending->is_for(*args.sample, "pe", sigpaths));
    EXPECT_FALSE(pending->is_for(*args.sample, "sc64", sigpaths));
    // take hands over the workspace. After that, is_for is false, so the same analysis cannot be
    // taken twice.
    const auto early = pending->take();
    const auto direct = velk::get_workspace(*args.sample, "pe", sigpaths);
    // The early workspace finds the same function starts as a direct get_workspace on the same
    // inputs.
    EXPECT_EQ(early->function_starts(), direct->function_starts());
    EXPECT_FALSE(pending->is_for(*args.sample, "pe", sigpaths)) << "taken once";
  }
  // Leaving the scope above dropped the previous analysis without a problem, and a new one can
  // start. No analysis starts for a report format or for the pefile backend.
  EXPECT_TRUE(velk::start_analysis_from_cli(args, "pe"));  // dropped untaken
  EXPECT_FALSE(velk::start_analysis_from_cli(args, "cape"));
  velk::Args pefile = args_for({"-q", "-b", "pefile", "-r", "rules", pe.string()});
  velk::ensure_input_exists_from_cli(pefile);
  EXPECT_FALSE(velk::start_analysis_from_cli(pefile, "pe"));

  // The rule matches any pe file under the file limitation namespace. main therefore ends with
  // E_FILE_LIMITATION while an analysis started early is never taken.
  const fs::path rules = write("limit/packed.yml", R"(rule:
  meta:
    name: packed
    namespace: internal/limitation/file
    scopes:
      static: file
      dynamic: unsupported
  features:
    - format: pe
)");
  testing::internal::CaptureStdout();
  const int status = velk::main({"-q", "-r", rules.parent_path().string(), pe.string()});
  // Output is captured only to keep it off the console, then discarded.
  testing::internal::GetCapturedStdout();
  velk::util::set_stdout_strip_ansi(false);
  EXPECT_EQ(status, velk::E_FILE_LIMITATION);
}
