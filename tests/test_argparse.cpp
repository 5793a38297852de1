// The command-line parser, through velk's own option set (make_main_parser) and through a
// small parser whose help text is checked in full.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "velk/main.h"
#include "velk/util/argparse.h"

namespace {

using velk::util::argparse::Action;
using velk::util::argparse::ArgumentParser;
using velk::util::argparse::Namespace;
using velk::util::argparse::ParseExit;
using velk::util::argparse::Value;

using Strings = std::vector<std::string>;

// Holds what one parse produced. A status of -1 means parse_args returned; any other value is the
// exit status carried by ParseExit. out and err hold what was written to each stream.
struct Outcome {
  int status = -1;  // -1: parsed
  Namespace ns;
  std::string out;
  std::string err;
};

// Both streams are captured even when ParseExit is thrown, so help, version and error text can be
// checked. After an exit, ns stays default-constructed.
Outcome parse(const ArgumentParser& parser, const Strings& args) {
  Outcome o;
  std::ostringstream out, err;
  try {
    o.ns = parser.parse_args(args, out, err);
  } catch (const ParseExit& e) {
    o.status = e.status;
  }
  o.out = out.str();
  o.err = err.str();
  return o;
}

// A command line that parses, with the values it must give (other values are not checked).
struct ParsedCase {
  const char* name;
  Strings args;
  // Pairs of destination name and expected value; destinations not listed are not checked.
  std::vector<std::pair<std::string, Value>> expected;
};

// The rules default is a list holding this one entry, and each -r or --rules appends after it
// rather than replacing it.
const Strings DEFAULT_RULES = {"(embedded rules)"};

// Short options take values separate, attached or after "=". Long options accept any unique
// prefix. In a cluster, the first letter that takes a value consumes the rest, so "-qfelf" sets
// quiet and format elf. -vv is its own option, while -vvv counts as three -v.
const std::vector<ParsedCase> PARSED_CASES = {
    {"defaults", {"x"},
     {{"input_file", "x"}, {"format", "auto"}, {"backend", "auto"}, {"os", "auto"}, {"color", "auto"},
      {"rules", DEFAULT_RULES}, {"signatures", "(embedded signatures)"}, {"tag", std::monostate{}},
      {"verbose", false}, {"vverbose", false}, {"debug", false}, {"quiet", false}, {"json", false},
      {"restrict_to_functions", Strings{}}, {"restrict_to_processes", Strings{}}}},
    {"short option, separate value", {"-f", "pe", "x"}, {{"format", "pe"}}},
    {"short option, attached value", {"-fpe", "x"}, {{"format", "pe"}}},
    {"short option, value after equals", {"-f=elf", "x"}, {{"format", "elf"}}},
    {"long option, value after equals", {"--format=sc64", "x"}, {{"format", "sc64"}}},
    {"long option abbreviated", {"--form", "dotnet", "x"}, {{"format", "dotnet"}}},
    {"abbreviation with equals", {"--back=pefile", "x"}, {{"backend", "pefile"}}},
    {"unique prefix of a long option", {"--verb", "x"}, {{"verbose", true}}},
    {"-vv is an option of its own", {"-vv", "x"}, {{"vverbose", true}, {"verbose", false}}},
    {"flags cluster", {"-qd", "x"}, {{"quiet", true}, {"debug", true}}},
    {"cluster ending in an option with a value", {"-qfelf", "x"}, {{"quiet", true}, {"format", "elf"}}},
    {"-vvv is -v three times", {"-vvv", "x"}, {{"verbose", true}, {"vverbose", false}}},
    {"repeated rules append to the default", {"-r", "a", "--rules", "b", "x"},
     {{"rules", Strings{"(embedded rules)", "a", "b"}}}},
    {"later value replaces earlier", {"-f", "pe", "-f", "elf", "x"}, {{"format", "elf"}}},
    {"restriction list: blanks removed, split at commas", {"--restrict-to-functions", "0x10, 32", "x"},
     {{"restrict_to_functions", Strings{"0x10", "32"}}}},
    {"restriction of processes", {"--restrict-to-processes=1 ,2,,3", "x"},
     {{"restrict_to_processes", Strings{"1", "2", "", "3"}}}},
    {"options after the positional", {"x", "-j", "-t", "create TCP socket"},
     {{"json", true}, {"tag", "create TCP socket"}, {"input_file", "x"}}},
    {"double dash makes the rest positional", {"--", "-weird"}, {{"input_file", "-weird"}}},
    {"negative number is a value", {"-r", "-5", "x"}, {{"rules", Strings{"(embedded rules)", "-5"}}}},
    {"empty value", {"--rules=", "x"}, {{"rules", Strings{"(embedded rules)", ""}}}},
    {"every format choice: binexport2", {"-f", "binexport2", "x"}, {{"format", "binexport2"}}},
    {"os choice", {"--os", "macos", "x"}, {{"os", "macos"}}},
    {"color choice", {"--color=never", "x"}, {{"color", "never"}}},
};

class ParsedTest : public testing::TestWithParam<ParsedCase> {};

TEST_P(ParsedTest, GivesValues) {
  const auto& c = GetParam();
  const Outcome o = parse(velk::make_main_parser(), c.args);
  // ASSERT stops the row on a refused parse, so the namespace of a failed parse is never read.
  ASSERT_EQ(o.status, -1) << o.err;
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  for (const auto& [dest, value] : c.expected) {
    // Checking has() before get() reports a missing destination by name.
    ASSERT_TRUE(o.ns.has(dest)) << dest;
    EXPECT_EQ(o.ns.get(dest), value) << dest;
  }
}

INSTANTIATE_TEST_SUITE_P(Argparse, ParsedTest, testing::ValuesIn(PARSED_CASES),
                         [](const auto& info) {
                           // Test names are built from the row labels with every non-alphanumeric
                           // character replaced by '_', so "-vv is an option of its own" becomes
                           // "_vv_is_an_option_of_its_own".
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

// A command line the parser refuses with status 2 and this message.
struct ErrorCase {
  const char* name;
  Strings args;
  std::string message;
};

const std::vector<ErrorCase> ERROR_CASES = {
    {"missing input", {}, "the following arguments are required: input_file"},
    {"missing input after options", {"-v", "-f", "pe"}, "the following arguments are required: input_file"},
    {"ambiguous abbreviation", {"--v", "x"}, "ambiguous option: --v could match --verbose, --vverbose, --version"},
    {"ambiguous abbreviation with value", {"--restrict=1", "x"},
     "ambiguous option: --restrict=1 could match --restrict-to-functions, --restrict-to-processes"},
    {"result is not a format choice", {"-f", "result", "x"},
     "argument -f/--format: invalid choice: 'result' (choose from 'auto', 'pe', 'dotnet', 'elf', 'sc32', "
     "'sc64', 'cape', 'drakvuf', 'vmray', 'freeze', 'binexport2')"},
    {"invalid backend", {"--backend=viv", "x"},
     "argument -b/--backend: invalid choice: 'viv' (choose from 'auto', 'vivisect', 'ida', 'pefile', 'binja', "
     "'dotnet', 'binexport2', 'freeze', 'cape', 'drakvuf', 'vmray')"},
    {"invalid color", {"--color", "blue", "x"},
     "argument --color: invalid choice: 'blue' (choose from 'auto', 'always', 'never')"},
    {"unknown option", {"--nope", "x"}, "unrecognized arguments: --nope"},
    {"missing input is reported before unknown options", {"--nope"},
     "the following arguments are required: input_file"},
    {"second positional", {"x", "y"}, "unrecognized arguments: y"},
    {"option without its value", {"x", "-f"}, "argument -f/--format: expected one argument"},
    {"option followed by another option", {"-r", "-v", "x"}, "argument -r/--rules: expected one argument"},
    {"flag given a value", {"--verbose=1", "x"}, "argument -v/--verbose: ignored explicit argument '1'"},
    {"cluster with an unknown letter", {"-vx", "x"}, "argument -v/--verbose: ignored explicit argument 'x'"},
    {"ambiguity is found before help runs", {"-h", "--v"},
     "ambiguous option: --v could match --verbose, --vverbose, --version"},
};

class ErrorTest : public testing::TestWithParam<ErrorCase> {};

// Every refusal exits with status 2 and writes nothing to stdout. stderr starts with the usage and
// ends with "velk: error: " followed by the message.
TEST_P(ErrorTest, ExitsWithUsageAndMessage) {
  const auto& c = GetParam();
  const Outcome o = parse(velk::make_main_parser(), c.args);
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_TRUE(o.err.starts_with("usage: velk [-h]")) << o.err;
  EXPECT_TRUE(o.err.ends_with("\nvelk: error: " + c.message + "\n")) << o.err;
}

INSTANTIATE_TEST_SUITE_P(Argparse, ErrorTest, testing::ValuesIn(ERROR_CASES),
                         [](const auto& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

TEST(Argparse, VersionGoesToStandardOutput) {
  // --version and its prefix --vers exit with status 0 and print to stdout. In the third command
  // line the version exit wins over reporting the unknown --nope.
  for (const Strings& args : {Strings{"--version"}, Strings{"--vers"}, Strings{"x", "--version", "--nope"}}) {
    const Outcome o = parse(velk::make_main_parser(), args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "velk 7.4.0\n");
    EXPECT_EQ(o.err, "");
  }
}

TEST(Argparse, HelpGoesToStandardOutputWithEpilogAsWritten) {
  // Help is reached by -h, --help, the prefix --he and from inside the cluster -qh, each exiting
  // with status 0 on stdout. The epilog is checked line for line to show it is not rewrapped.
  for (const Strings& args : {Strings{"-h"}, Strings{"--help"}, Strings{"--he"}, Strings{"-qh"}}) {
    const Outcome o = parse(velk::make_main_parser(), args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.out.starts_with("usage: velk [-h]")) << o.out;
    EXPECT_NE(o.out.find("\n\nThe ORVIL team's open-source tool to identify capabilities in executable files.\n\n"),
              std::string::npos);
    EXPECT_NE(o.out.find("\npositional arguments:\n  input_file            path to file to analyze\n"),
              std::string::npos);
    // The epilog keeps its own layout, however wide the terminal.
    EXPECT_NE(o.out.find("\nTo provide your own rule set, use the `-r` flag:\n"
                         "  velk  --rules /path/to/rules  suspicious.exe\n"
                         "  velk  -r      /path/to/rules  suspicious.exe\n"),
              std::string::npos);
    EXPECT_TRUE(o.out.ends_with("  filter rules by meta fields, e.g. rule name or namespace\n"
                                "    velk -t \"create TCP socket\" suspicious.exe\n"))
        << o.out;
  }
}

TEST(Argparse, HelpTextsOfTheOptions) {
  // A width of 400 keeps each long help text on one line, so it can be matched whole.
  const std::string help = velk::make_main_parser().format_help(400);
  for (const char* text :
       {"  -j, --json            emit JSON instead of text\n",
        "  -t TAG, --tag TAG     filter on rule meta field values\n",
        "select sample OS: auto (detect OS automatically - default), linux, macos, windows\n",
        "select input format, auto: (default) detect file type automatically, pe: Windows PE file, dotnet: .NET "
        "PE file, elf: Executable and Linkable Format, sc32: 32-bit shellcode, sc64: 64-bit shellcode, cape: "
        "CAPE sandbox report, drakvuf: DRAKVUF sandbox report, vmray: VMRay sandbox report, freeze: features "
        "previously frozen by velk, binexport2: BinExport2\n",
        "select backend, auto: (default) detect appropriate backend automatically, vivisect: vivisect, ida: IDA "
        "via idalib, pefile: pefile (file features only), binja: Binary Ninja, dotnet: .NET, binexport2: "
        "BinExport2, freeze: velk freeze, cape: CAPE, drakvuf: DRAKVUF, vmray: VMRay\n",
        "  --color {auto,always,never}\n                        enable ANSI color codes in results, default: "
        "only during interactive session\n"})
    EXPECT_NE(help.find(text), std::string::npos) << text;
}

// The complete help of a small parser: usage wrapping, the help column, wrapping of help
// texts (after a hyphen inside a word too), a header too long for the column, description.
TEST(Argparse, HelpLayout) {
  ArgumentParser p("tool", "Does things.", "see also:\n  other-tool");
  p.add_argument({"-n", "--count"}).help("how many comma-separated items to take from the input stream");
  p.add_argument({"--mode"}).choices({"fast", "careful", "paranoid"}).default_value("fast").help("how to work");
  p.add_argument({"-q"}).action(Action::StoreTrue);
  p.add_argument({"path"}).help("input");
  // At width 50 the usage wraps with continuation lines indented under the text after "usage: tool
  // ". Help texts start in column 24, a header too long for that column puts its help on the next
  // line, and -q has no help, so only its header appears.
  EXPECT_EQ(p.format_help(50),
            "usage: tool [-h] [-n COUNT]\n"
            "            [--mode {fast,careful,paranoid}] [-q]\n"
            "            path\n"
            "\n"
            "Does things.\n"
            "\n"
            "positional arguments:\n"
            "  path                  input\n"
            "\n"
            "options:\n"
            "  -h, --help            show this help message and\n"
            "                        exit\n"
            "  -n COUNT, --count COUNT\n"
            "                        how many comma-separated\n"
            "                        items to take from the\n"
            "                        input stream\n"
            "  --mode {fast,careful,paranoid}\n"
            "                        how to work\n"
            "  -q\n"
            "\n"
            "see also:\n"
            "  other-tool\n");
  // At width 80 the same usage fits on one line.
  EXPECT_EQ(p.format_usage(80), "usage: tool [-h] [-n COUNT] [--mode {fast,careful,paranoid}] [-q] path\n");
}

TEST(Argparse, TypeConverterRefusal) {
  ArgumentParser p("tool");
  // The converter's return value is what gets stored. Its ArgumentTypeError message is reported
  // after "argument --n: " with exit status 2.
  p.add_argument({"--n"}).type([](const std::string& s) -> Value {
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
      throw velk::util::argparse::ArgumentTypeError("not a number: '" + s + "'");
    return s;
  });
  EXPECT_EQ(parse(p, {"--n", "12"}).ns.get("n"), Value(std::string("12")));
  const Outcome o = parse(p, {"--n", "x"});
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(o.err.ends_with("tool: error: argument --n: not a number: 'x'\n")) << o.err;
}

TEST(Argparse, ConflictingOptionIsAProgrammingError) {
  // Reusing an option string, including the automatic -h, throws logic_error at definition time
  // instead of causing a parse exit.
  ArgumentParser p("tool");
  p.add_argument({"-x", "--ex"});
  EXPECT_THROW(p.add_argument({"--ex"}), std::logic_error);
  EXPECT_THROW(p.add_argument({"-h"}), std::logic_error);
}

struct WrapCase {
  const char* text;
  size_t width;
  Strings lines;
};

TEST(Argparse, WrapText) {
  // wrap_text collapses whitespace and returns no lines for empty text. It breaks at spaces and
  // after hyphens inside words, but after a digit-hyphen only when the word cannot fit otherwise.
  // It hard-cuts words longer than the width, as "abcdefghij" at width 4 gives abcd, efgh, ij. The
  // leading "--" of "--json" is not treated as a break point.
  const std::vector<WrapCase> cases = {
      {"", 10, {}},
      {"  a   b\n c ", 10, {"a b c"}},
      {"one two three", 7, {"one two", "three"}},
      {"comma-separated list", 10, {"comma-", "separated", "list"}},
      {"32-bit code", 4, {"32-", "bit", "code"}},  // too long for a line: cut after the hyphen
      {"32-bit code", 8, {"32-bit", "code"}},      // no break between digits and a hyphen
      {"multi-word-thing", 12, {"multi-word-", "thing"}},
      {"abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"see --json here", 6, {"see", "--json", "here"}},
  };
  for (const auto& c : cases) EXPECT_EQ(velk::util::argparse::wrap_text(c.text, c.width), c.lines) << c.text;
}

}  // namespace
