/*
 * Drives one command-line run: parses options into Args, applies the common ones, then takes the
 * input through a fixed order of steps. The common options set log levels, the colour filter, the
 * error and interrupt handlers, and the default rule and signature paths. analyze_input opens the
 * sample, detects its format, starts background work, loads rules, builds file extractors and
 * checks file limitations. It then either re-renders a result document or builds the main
 * extractor and runs the capability search. Each step catches its errors and passes them to
 * fail_step, which looks them up in ERROR_TABLE to log a message and throw ShouldExitError with an
 * exit status; run_command_line turns that, or any other error, into the process's return code.
 */
#include "velk/main.h"
#include "velk/features/extractors/sample.h"
#include "velk/loader.h"

#include <fmt/format.h>

#include <functional>
#include <future>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "velk/features/constants.h"
#include "velk/helpers.h"
#include "velk/log.h"
#include "velk/settings.h"
#include "velk/util/backtrace.h"
#include "velk/util/output.h"
#include "velk/version.h"

namespace velk {

namespace argparse = util::argparse;

namespace {

log::Logger& logger() {
  // Looked up once; the registry keeps the Logger alive, so the cached reference stays valid.
  static log::Logger& l = log::get_logger("velk");
  return l;
}

// Rule line framing the debug banners about default rules and signatures.
const std::string DASHES(80, '-');

// Outside text (paths, error messages, names) passes through this before it goes into a log
// message, because log messages are read as markup.
std::string esc(std::string_view text) { return log::escape_markup(text); }

// Format choices, in the order the help lists them.
const std::vector<std::pair<std::string, std::string>> FORMAT_CHOICES = {
    {"auto", "(default) detect file type automatically"},
    {"pe", "Windows PE file"},
    {"dotnet", ".NET PE file"},
    {"elf", "Executable and Linkable Format"},
    {"sc32", "32-bit shellcode"},
    {"sc64", "64-bit shellcode"},
    {"cape", "CAPE sandbox report"},
    {"drakvuf", "DRAKVUF sandbox report"},
    {"vmray", "VMRay sandbox report"},
    {"freeze", "features previously frozen by velk"},
    {"binexport2", "BinExport2"},
};

// The names become the --backend choices and the help text lists them in this order.
const std::vector<std::pair<std::string, std::string>> BACKEND_CHOICES = {
    {"auto", "(default) detect appropriate backend automatically"},
    {"vivisect", "vivisect"},
    {"ida", "IDA via idalib"},
    {"pefile", "pefile (file features only)"},
    {"binja", "Binary Ninja"},
    {"dotnet", ".NET"},
    {"binexport2", "BinExport2"},
    {"freeze", "velk freeze"},
    {"cape", "CAPE"},
    {"drakvuf", "DRAKVUF"},
    {"vmray", "VMRay"},
};

// The first entry is "auto"; install_common_args gives it a longer description in the help.
const std::vector<std::string> OS_CHOICES = {"auto", "linux", "macos", "windows"};

// Only the names, for the parser's choices list.
std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& choices) {
  std::vector<std::string> out;
  for (const auto& c : choices) out.push_back(c.first);
  return out;
}

// Builds the help form "auto: (default) detect ..., pe: Windows PE file, ...", joined with commas.
std::string described(const std::vector<std::pair<std::string, std::string>>& choices) {
  std::string out;
  for (const auto& [name, description] : choices) {
    if (!out.empty()) out += ", ";
    out += name + ": " + description;
  }
  return out;
}

std::string epilog() {
  // The installed viewer page when there is one: it works offline, unlike the address.
  const auto viewer_page = helpers::get_installed_viewer_page();
  std::string out = fmt::format(
      "By default, velk uses a default set of embedded rules.\n"
      "You can see the current default rule set here:\n"
      "  {}\n"
      "\n"
      "You can load the JSON output (-j) into the velk web viewer to explore the results:\n"
      "  {}\n"
      "\n"
      "To provide your own rule set, use the `-r` flag:\n"
      "  velk  --rules /path/to/rules  suspicious.exe\n"
      "  velk  -r      /path/to/rules  suspicious.exe\n"
      "\n"
      "examples:",
      settings::RULES_URL, viewer_page ? viewer_page->string() : std::string(settings::WEB_VIEWER_URL));
  // Each example adds a block after a blank line: the description indented two spaces and the
  // command four.
  for (const auto& [description, command] : MAIN_EXAMPLES) out += fmt::format("\n  {}\n    {}\n", description, command);
  return out;
}

// Works on any range with begin and end, such as the format lists used by
// get_extractor_filters_from_cli.
bool contains(const auto& names, std::string_view v) {
  return std::find(std::begin(names), std::end(names), v) != std::end(names);
}

// The banner that explains why an input of this format was refused.
void log_unsupported_input_banner(std::string_view input_format, std::string_view error) {
  // Sandbox reports get their own banner carrying the error text; every other format gets the
  // generic banner, without the error.
  if (input_format == FORMAT_CAPE) helpers::log_unsupported_cape_report_error(error);
  else if (input_format == FORMAT_DRAKVUF) helpers::log_unsupported_drakvuf_report_error(error);
  else if (input_format == FORMAT_VMRAY) helpers::log_unsupported_vmray_report_error(error);
  else helpers::log_unsupported_format_error();
}

// Empty when no input path was given; used only in the messages of the error table.
std::string input_path_text(const Args& args) {
  return args.input_file ? args.input_file->string() : std::string();
}

// Set by install_unexpected_error_handler; when true, report_unexpected_error prints a short
// notice instead of the call trace.
bool g_unexpected_error_handler = false;

// ---------------------------------------------------------------------------------------
// Errors of the driver's steps. One table maps what a step may raise to the message it logs
// and the exit status; fail_step applies it. Errors it does not list go on to the
// unexpected-error handler.

enum class Step : uint32_t {
  // Each value is a distinct bit, so an ErrorRow can name several steps in one mask.
  INPUT = 1,             // the input file exists and can be read
  INPUT_FORMAT = 2,      // its format is detected
  RULES = 4,             // the rules load
  FILE_EXTRACTORS = 8,   // the file extractors of the input are made
  FILE_LIMITATIONS = 16, // the file-limitation rules are matched
  SIGNATURES = 32,       // the library-function signatures are found
  EXTRACTOR = 64,        // the extractor of the whole input is made
};

// What fail_step knows about its caller: the step, plus the path and format used in messages;
// either may be empty.
struct StepContext {
  Step step;
  std::string_view input_path;
  std::string_view input_format;
};

struct ErrorRow {
  uint32_t steps;  // Step bits the row applies to
  // Matchers see the context too, so a row can depend on the input format and not only on the
  // error type.
  bool (*matches)(const std::exception& e, const StepContext& at);
  int status;
  void (*log)(const std::exception& e, const StepContext& at);
};

// Matches E and anything derived from it, so a row for a more specific type must come earlier in
// the table to win.
template <typename E>
bool is(const std::exception& e, const StepContext&) {
  return dynamic_cast<const E*>(&e) != nullptr;
}
// An empty CAPE or DRAKVUF report has a banner of its own.
bool empty_sandbox_report(const std::exception& e, const StepContext& at) {
  // Other formats with an empty report fall through to the next FILE_EXTRACTORS row, which logs
  // the unsupported-format banner with E_INVALID_FILE_TYPE instead of E_EMPTY_REPORT.
  return is<EmptyReportError>(e, at) && (at.input_format == FORMAT_CAPE || at.input_format == FORMAT_DRAKVUF);
}
void log_empty_sandbox_report(const std::exception& e, const StepContext& at) {
  // Only the two formats accepted by empty_sandbox_report reach here, so any format that is not
  // CAPE is DRAKVUF.
  helpers::log_empty_sandbox_report_error(e.what(), at.input_format == FORMAT_CAPE ? "CAPE" : "DRAKVUF");
}
void log_message(const std::exception& e, const StepContext&) { VELK_ERROR(logger(), "{}", esc(e.what())); }
void log_not_valid_pe(const std::exception& e, const StepContext& at) {
  VELK_ERROR(logger(), "Input file '{}' is not a valid PE file: {}", esc(at.input_path), esc(e.what()));
}
void log_not_valid_elf(const std::exception& e, const StepContext& at) {
  VELK_ERROR(logger(), "Input file '{}' is not a valid ELF file: {}", esc(at.input_path), esc(e.what()));
}
void log_not_valid_file(const std::exception& e, const StepContext& at) {
  VELK_ERROR(logger(), "Input file '{}' is not a valid file: {}", esc(at.input_path), esc(e.what()));
}
void log_unsupported_format(const std::exception&, const StepContext&) { helpers::log_unsupported_format_error(); }
void log_unsupported_input(const std::exception& e, const StepContext& at) {
  log_unsupported_input_banner(at.input_format, e.what());
}
void log_unsupported_arch(const std::exception&, const StepContext&) { helpers::log_unsupported_arch_error(); }
void log_unsupported_os(const std::exception&, const StepContext&) { helpers::log_unsupported_os_error(); }
bool rule_loading_error(const std::exception& e, const StepContext&) { return is_rule_loading_error(e); }
bool corrupt_file_error(const std::exception& e, const StepContext&) { return is_corrupt_file_error(e); }
// Four error lines: the error itself, where to get the rules, the major-version match and the rule
// documentation.
void log_invalid_rules(const std::exception& e, const StepContext&) {
  VELK_ERROR(logger(), "{}", esc(e.what()));
  VELK_ERROR(logger(),
             "Make sure your file directory contains properly formatted velk rules. You can download "
             "the standard collection of velk rules from {}",
             settings::RULES_URL);
  VELK_ERROR(logger(), "Please ensure you're using the rules that correspond to your major version of velk ({})",
             get_major_version());
  VELK_ERROR(logger(), "Or, for more details, see the rule set documentation here: {}", settings::RULE_DOCS_URL);
}

// These make Step::A | Step::B a plain bit mask; a third step is chained through the uint32_t
// overload.
constexpr uint32_t operator|(Step a, Step b) { return static_cast<uint32_t>(a) | static_cast<uint32_t>(b); }
constexpr uint32_t operator|(uint32_t a, Step b) { return a | static_cast<uint32_t>(b); }
// A single step's bit, for rows that apply to one step only.
constexpr uint32_t only(Step a) { return static_cast<uint32_t>(a); }

// First matching row wins.
const ErrorRow ERROR_TABLE[] = {
    {only(Step::INPUT), is<IOError>, E_MISSING_FILE, log_message},
    {Step::INPUT_FORMAT | Step::FILE_EXTRACTORS | Step::FILE_LIMITATIONS, is<PEFormatError>, E_CORRUPT_FILE,
     log_not_valid_pe},
    {Step::FILE_EXTRACTORS | Step::FILE_LIMITATIONS, is<ELFError>, E_CORRUPT_FILE, log_not_valid_elf},
    {only(Step::INPUT_FORMAT), is<UnsupportedFormatError>, E_INVALID_FILE_TYPE, log_unsupported_format},
    {Step::FILE_EXTRACTORS | Step::EXTRACTOR, is<UnsupportedFormatError>, E_INVALID_FILE_TYPE, log_unsupported_input},
    {only(Step::FILE_EXTRACTORS), empty_sandbox_report, E_EMPTY_REPORT, log_empty_sandbox_report},
    {only(Step::FILE_EXTRACTORS), is<EmptyReportError>, E_INVALID_FILE_TYPE, log_unsupported_format},
    {only(Step::RULES), rule_loading_error, E_INVALID_RULE, log_invalid_rules},
    {only(Step::SIGNATURES), is<IOError>, E_INVALID_SIG, log_message},
    {only(Step::EXTRACTOR), is<UnsupportedArchError>, E_INVALID_FILE_ARCH, log_unsupported_arch},
    {only(Step::EXTRACTOR), is<UnsupportedOSError>, E_INVALID_FILE_OS, log_unsupported_os},
    {Step::FILE_EXTRACTORS | Step::EXTRACTOR, corrupt_file_error, E_CORRUPT_FILE, log_not_valid_file},
};

// Called from a catch block of a step: the error in flight, logged and turned into its exit
// status (ShouldExitError), or rethrown as it is when the table does not list it.
[[noreturn]] void fail_step(const StepContext& at) {
  // A bare throw rethrows the error being handled by the caller's catch block; called outside one,
  // it calls std::terminate.
  try {
    throw;
  } catch (const ShouldExitError&) {
    // A step that already chose an exit status passes it on unchanged.
    throw;
  } catch (const std::exception& e) {
    for (const ErrorRow& row : ERROR_TABLE) {
      // For example, a PEFormatError in Step::INPUT_FORMAT (bit 2) matches the second row, logs
      // the not-valid-PE message and exits with E_CORRUPT_FILE. The same error in Step::RULES
      // matches no row.
      if (!(row.steps & static_cast<uint32_t>(at.step)) || !row.matches(e, at)) continue;
      row.log(e, at);
      throw ShouldExitError(row.status);
    }
    // Unlisted errors reach run_command_line, which reports them as unexpected.
    throw;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Command line

std::vector<std::string> split_restriction_list(const std::string& text) {
  // All whitespace is removed first, so " 0x10 , 0x20" gives "0x10" and "0x20".
  std::string compact;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) compact += c;
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = compact.find(',', start);
    // Empty pieces are kept: "1,,2" gives "1", "" and "2". parse_restriction_integer later refuses
    // the empty ones.
    out.push_back(compact.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

uint64_t parse_restriction_integer(std::string_view text) {
  auto invalid = [&]() -> ValueError {
    return ValueError(fmt::format("invalid literal for an integer with base prefix: '{}'", text));
  };
  std::string_view s = text;
  // A leading "+" is accepted and dropped; a "-" is refused before any digit is read.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  else if (!s.empty() && s[0] == '-') throw ValueError(fmt::format("negative number not allowed: '{}'", text));
  unsigned base = 10;
  // Prefixes are case-insensitive ("0X1F", "0o17", "0B101"). Any other second character leaves
  // base 10, so "07" is read as decimal and refused by the leading-zero rule below.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16;
    else if (p == 'o') base = 8;
    else if (p == 'b') base = 2;
    if (base != 10) {
      s.remove_prefix(2);
      if (!s.empty() && s[0] == '_') s.remove_prefix(1);  // "0x_ff" reads as 0xff
    }
  }
  // A bare prefix such as "0x" or "0x_" has no digits left.
  if (s.empty()) throw invalid();
  uint64_t value = 0;
  bool previous_underscore = true;  // no "_" first
  bool all_zero = true;
  size_t digits = 0;
  for (char c : s) {
    // Underscores only separate digits: "1_000" is 1000, while "1__0" and "_1" are refused.
    if (c == '_') {
      if (previous_underscore) throw invalid();
      previous_underscore = true;
      continue;
    }
    previous_underscore = false;
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
    else throw invalid();
    // A digit must be below the base, so "0b12" fails at "2" and "ff" fails in base 10.
    if (d >= base) throw invalid();
    if (d != 0) all_zero = false;
    ++digits;
    // Both the multiply and the add are checked, so sixteen hex f digits (2^64-1) is the largest
    // accepted value and a seventeenth digit fails.
    if (__builtin_mul_overflow(value, uint64_t{base}, &value) || __builtin_add_overflow(value, uint64_t{d}, &value))
      throw ValueError(fmt::format("number does not fit in 64 bits: '{}'", text));
  }
  if (previous_underscore) throw invalid();  // trailing "_"
  // A decimal number other than 0 may not begin with 0 ("010" is refused, "00" reads as 0).
  if (base == 10 && digits > 1 && s[0] == '0' && !all_zero) throw invalid();
  return value;
}

// Unset means no; any set value other than "0", "no", "NO" and "n" means yes, so "No" and "false"
// also count as yes.
bool should_save_workspace(const char* env_value) {
  if (env_value == nullptr) return false;
  std::string_view v = env_value;
  return !(v == "0" || v == "no" || v == "NO" || v == "n");
}

bool should_save_workspace() { return should_save_workspace(std::getenv("VELK_SAVE_WORKSPACE")); }

// --color decides first; only the remaining values, such as "auto", follow whether standard output
// is a terminal.
bool should_strip_ansi(std::string_view color, bool stdout_is_terminal) {
  if (color == "never") return true;
  if (color == "always") return false;
  return !stdout_is_terminal;
}

// JSON wins over both verbosity flags, and -vv wins over -v.
ReportKind choose_report_kind(const Args& args) {
  if (args.json) return ReportKind::Json;
  if (args.vverbose) return ReportKind::VeryVerbose;
  if (args.verbose) return ReportKind::Verbose;
  return ReportKind::Default;
}

// The output options and --version are always added; the others only when their name is in wanted,
// so a caller can add just a subset.
void install_common_args(argparse::ArgumentParser& parser, const std::set<std::string>& wanted) {
  using argparse::Action;
  parser.add_argument({"-v", "--verbose"})
      .action(Action::StoreTrue)
      .help("enable verbose result document (no effect with --json)");
  parser.add_argument({"-vv", "--vverbose"})
      .action(Action::StoreTrue)
      .help("enable very verbose result document (no effect with --json)");
  parser.add_argument({"-d", "--debug"}).action(Action::StoreTrue).help("enable debugging output on STDERR");
  parser.add_argument({"-q", "--quiet"}).action(Action::StoreTrue).help("disable all output but errors");
  parser.add_argument({"--color"})
      .choices({"auto", "always", "never"})
      .default_value("auto")
      .help("enable ANSI color codes in results, default: only during interactive session");
  parser.add_argument({"--version"}).action(Action::Version).help("show program's version number and exit");
  parser.set_version(fmt::format("velk {}", VERSION));

  if (wanted.count("input_file"))
    parser.add_argument({"input_file"}).help("path to file to analyze");
  if (wanted.count("format"))
    parser.add_argument({"-f", "--format"})
        .choices(names_of(FORMAT_CHOICES))
        .default_value("auto")
        .help("select input format, " + described(FORMAT_CHOICES));
  if (wanted.count("backend"))
    parser.add_argument({"-b", "--backend"})
        .choices(names_of(BACKEND_CHOICES))
        .default_value(std::string(BACKEND_AUTO))
        .help("select backend, " + described(BACKEND_CHOICES));
  // Only splits the option's text into strings; the numbers are parsed later, in
  // get_extractor_filters_from_cli, once the input format is known.
  auto restriction = [](const std::string& text) -> argparse::Value { return split_restriction_list(text); };
  if (wanted.count("restrict-to-functions"))
    parser.add_argument({"--restrict-to-functions"})
        .type(restriction)
        .default_value(std::vector<std::string>{})
        .help("provide a list of comma-separated function virtual addresses to analyze (static analysis).");
  if (wanted.count("restrict-to-processes"))
    parser.add_argument({"--restrict-to-processes"})
        .type(restriction)
        .default_value(std::vector<std::string>{})
        .help("provide a list of comma-separated process IDs to analyze (dynamic analysis).");
  if (wanted.count("os")) {
    std::string help = "select sample OS: ";
    for (size_t i = 0; i < OS_CHOICES.size(); ++i) {
      if (i) help += ", ";
      help += i == 0 ? "auto (detect OS automatically - default)" : OS_CHOICES[i];
    }
    parser.add_argument({"--os"}).choices(OS_CHOICES).default_value("auto").help(help);
  }
  // The default holds a single marker string. handle_common_args treats a list holding only that
  // marker as no -r given, and drops the marker from any other list.
  if (wanted.count("rules"))
    parser.add_argument({"-r", "--rules"})
        .action(Action::Append)
        .default_value(std::vector<std::string>{std::string(RULES_PATH_DEFAULT_STRING)})
        .help("path to rule file or directory, use embedded rules by default");
  if (wanted.count("signatures"))
    parser.add_argument({"-s", "--signatures"})
        .default_value(std::string(SIGNATURES_PATH_DEFAULT_STRING))
        .help("path to .sig/.pat file or directory used to identify library functions, use embedded "
              "signatures by default");
  if (wanted.count("tag"))
    parser.add_argument({"-t", "--tag"}).help("filter on rule meta field values");
}

argparse::ArgumentParser make_main_parser() {
  argparse::ArgumentParser parser(
      "velk", "The ORVIL team's open-source tool to identify capabilities in executable files.", epilog());
  install_common_args(parser, {"input_file", "format", "backend", "restrict-to-functions",
                               "restrict-to-processes", "os", "rules", "signatures", "tag"});
  // Only the main parser gets --json.
  parser.add_argument({"-j", "--json"}).action(argparse::Action::StoreTrue).help("emit JSON instead of text");
  return parser;
}

// Dashed option names are read back with underscores, such as "restrict_to_functions" for
// --restrict-to-functions.
Args Args::from_namespace(argparse::Namespace ns) {
  Args a;
  a.verbose = ns.flag("verbose");
  a.vverbose = ns.flag("vverbose");
  a.debug = ns.flag("debug");
  a.quiet = ns.flag("quiet");
  a.json = ns.flag("json");
  a.color = ns.str("color").value_or("auto");
  if (auto s = ns.str("input_file")) a.input_file = fs::path(*s);
  a.format = ns.str("format");
  a.backend = ns.str("backend");
  a.os = ns.str("os");
  a.restrict_to_functions = ns.list("restrict_to_functions");
  a.restrict_to_processes = ns.list("restrict_to_processes");
  // Missing options stay unset in Args; the later steps supply their own defaults with value_or.
  if (auto rules = ns.list("rules")) a.rules = std::vector<fs::path>(rules->begin(), rules->end());
  if (auto s = ns.str("signatures")) a.signatures = fs::path(*s);
  a.tag = ns.str("tag");
  a.ns = std::move(ns);
  return a;
}

// ---------------------------------------------------------------------------------------
// Steps

void handle_common_args(Args& args) {
  // Quiet wins over debug for the level; debug still keeps the unexpected-error handler off.
  if (args.quiet) log::set_root_level(log::Level::Warning);
  else if (args.debug) log::set_root_level(log::Level::Debug);
  else log::set_root_level(log::Level::Info);
  // Records go to the one handler on the standard-error console, the log's default sink.
  for (auto name : CODE_ANALYSIS_LOGGERS) log::get_logger(name).set_level(log::Level::Critical);

  // Standard output carries UTF-8 bytes unchanged on POSIX systems; only the colour filter
  // needs setting up.
  util::set_stdout_strip_ansi(should_strip_ansi(args.color, util::stdout_is_terminal()));

  // Debug mode turns the short notice off, so report_unexpected_error prints the call trace; the
  // same call switches trace capture on for it.
  install_unexpected_error_handler(!args.debug);
  // From here on, Ctrl-C ends the process at once with E_INTERRUPTED.
  install_interrupt_handler();

  if (args.rules) {
    const auto& given = *args.rules;
    // Only the marker on its own means no -r was given. It is swapped for the embedded rules
    // directory, which must exist or the run ends with E_MISSING_RULES.
    if (given.size() == 1 && given[0] == RULES_PATH_DEFAULT_STRING) {
      VELK_DEBUG(logger(), "{}", DASHES);
      VELK_DEBUG(logger(), " Using default embedded rules.");
      VELK_DEBUG(logger(), " To provide your own rules, use the form:");
      VELK_DEBUG(logger(), "");
      VELK_DEBUG(logger(), "     `velk.exe -r ./path/to/rules/  /path/to/mal.exe`.");
      VELK_DEBUG(logger(), "");
      VELK_DEBUG(logger(), " You can see the current default rule set here:");
      VELK_DEBUG(logger(), "");
      VELK_DEBUG(logger(), "     {}", settings::RULES_URL);
      VELK_DEBUG(logger(), "{}", DASHES);
      fs::path default_rule_path = helpers::get_default_root() / "rules";
      std::error_code ec;
      if (!fs::exists(default_rule_path, ec)) {
        VELK_ERROR(logger(), "default embedded rules not found! (maybe you installed velk as a library?)");
        VELK_ERROR(logger(), "provide your own rule set via the `-r` option.");
        throw ShouldExitError(E_MISSING_RULES);
      }
      args.rules = std::vector<fs::path>{default_rule_path};
      args.is_default_rules = true;
    } else {
      std::vector<fs::path> paths;
      for (const auto& p : given) {
        // Marker entries mixed with given paths are dropped, so only real paths are loaded.
        if (p == RULES_PATH_DEFAULT_STRING) continue;
        VELK_DEBUG(logger(), "using rules path: {}", esc(p.string()));
        paths.push_back(p);
      }
      args.rules = std::move(paths);
      args.is_default_rules = false;
    }
  }

  // The marker becomes the embedded sigs directory; whether it exists is checked only later, in
  // get_signatures_from_cli, and only when signatures are used.
  if (args.signatures) {
    if (*args.signatures == SIGNATURES_PATH_DEFAULT_STRING) {
      args.signatures = helpers::get_default_root() / "sigs";
      args.is_default_signatures = true;
    } else {
      args.is_default_signatures = false;
    }
  }
}

// Requires args.input_file to be set; the standard-input marker path skips the path check.
void ensure_input_exists_from_cli(Args& args) {
  try {
    // The one opening of the input: every later step uses args.sample.
    if (*args.input_file != Sample::STDIN_PATH) helpers::check_sample_path(*args.input_file);
    args.sample = Sample::open(*args.input_file);
  } catch (...) {
    // An IOError here maps to E_MISSING_FILE; fail_step rethrows any other error unchanged.
    fail_step({Step::INPUT, input_path_text(args), {}});
  }
}

// An explicit --format is returned as given, without looking at the file; only "auto" reads the
// input.
std::string get_input_format_from_cli(const Args& args) {
  std::string format = args.format.value_or(std::string(FORMAT_AUTO));
  if (format != FORMAT_AUTO) return format;
  try {
    // Detection prefers the already opened sample and falls back to the path.
    return args.sample ? helpers::get_auto_format(*args.sample) : helpers::get_auto_format(*args.input_file);
  } catch (...) {
    // fail_step never returns, so no return is needed after the catch.
    fail_step({Step::INPUT_FORMAT, input_path_text(args), format});
  }
}

RuleCacheChoice choose_rule_cache(bool dev_environment) {
  RuleCacheChoice choice;
  choice.cache_dir = get_default_cache_directory();

  // Only a checkout compares the cache's age with the rule code; otherwise enable_cache keeps
  // whatever RuleCacheChoice starts with.
  if (dev_environment) {
    // In a checkout the rule code may have changed since the cache was written.
    choice.enable_cache = helpers::is_cache_newer_than_rule_code(choice.cache_dir);
    if (!choice.enable_cache)
      VELK_DEBUG(logger(), "not using cache. delete the cache file manually to use rule caching again");
    else
      VELK_DEBUG(logger(), "cache can be used, no potentially outdated cache files found");
  }
  return choice;
}

std::shared_ptr<RuleSet> get_rules_from_cli(const Args& args) {
  // No rules in Args gives get_rules an empty path list.
  const std::vector<fs::path> rule_paths = args.rules.value_or(std::vector<fs::path>{});
  const RuleCacheChoice cache = choose_rule_cache(helpers::is_dev_environment());

  std::shared_ptr<RuleSet> rules;
  try {
    rules = get_rules(rule_paths, cache.cache_dir, cache.enable_cache);
  } catch (...) {
    fail_step({Step::RULES, input_path_text(args), {}});
  }
  // Counted before any tag filtering.
  VELK_DEBUG(logger(), "successfully loaded {} rules", count_source_rules(*rules));

  // An empty --tag filters nothing.
  if (args.tag && !args.tag->empty()) {
    rules = filter_rules_by_meta(*rules, *args.tag);
    auto names = get_rule_names(*rules);
    VELK_DEBUG(logger(), "selected {} rules", names.size());
    // Listed 1-based in the debug output.
    for (size_t i = 0; i < names.size(); ++i) VELK_DEBUG(logger(), " {}. {}", i + 1, esc(names[i]));
  }
  return rules;
}

// The table maps PE, ELF, unsupported-format, empty-report and corrupt-file errors for this step.
std::vector<std::shared_ptr<FeatureExtractor>> get_file_extractors_from_cli(const Args& args,
                                                                             std::string_view input_format) {
  try {
    return args.sample ? get_file_extractors(args.sample, input_format)
                       : get_file_extractors(*args.input_file, input_format);
  } catch (...) {
    fail_step({Step::FILE_EXTRACTORS, input_path_text(args), input_format});
  }
}

// Dynamic extractors are skipped, so only static file extractors are checked for limitations.
bool find_file_limitations_from_cli(const Args& args, const RuleSet& rules,
                                    const std::vector<std::shared_ptr<FeatureExtractor>>& file_extractors) {
  bool found = false;
  for (const auto& extractor : file_extractors) {
    if (is_dynamic_extractor(*extractor)) continue;
    try {
      found = find_file_limitation(rules, *extractor);
    } catch (...) {
      fail_step({Step::FILE_LIMITATIONS, input_path_text(args), {}});
    }
    // In a default text run, a limitation ends the run at once with E_FILE_LIMITATION; verbose and
    // JSON runs go on and report in full.
    if (found && !(args.verbose || args.vverbose || args.json)) {
      VELK_DEBUG(logger(), "file limitation short circuit, won't analyze fully.");
      throw ShouldExitError(E_FILE_LIMITATION);
    }
  }
  return found;
}

// With "auto", formats that have a backend of the same name get that backend; every other format,
// PE and ELF included, gets vivisect.
std::string get_backend_from_cli(const Args& args, std::string_view input_format) {
  std::string backend = args.backend.value_or(std::string(BACKEND_AUTO));
  if (backend != BACKEND_AUTO) return backend;
  for (std::string_view same : {FORMAT_CAPE, FORMAT_DRAKVUF, FORMAT_VMRAY, FORMAT_DOTNET, FORMAT_FREEZE,
                                FORMAT_BINEXPORT2})
    if (input_format == same) return std::string(same);
  return "vivisect";
}

std::optional<fs::path> get_sample_path_from_cli(const Args& args, std::string_view backend) {
  // Sandbox reports have no sample file of their own.
  if (backend == "cape" || backend == "drakvuf" || backend == "vmray") return std::nullopt;
  if (backend == "binexport2") {
    const char* samples_dir = std::getenv("VELK_SAMPLES_DIR");
    // The sample is searched for in VELK_SAMPLES_DIR, or in the current directory when that
    // variable is unset.
    return find_binexport2_sample(*args.input_file, {fs::path(samples_dir ? samples_dir : ".")});
  }
  return *args.input_file;
}

std::string get_os_from_cli(const Args& args, std::string_view backend) {
  return args.os.value_or(std::string(OS_AUTO));
}

std::vector<fs::path> get_signatures_from_cli(const Args& args, std::string_view input_format,
                                              std::string_view backend) {
  // Signatures apply only to PE input on the vivisect backend; every other case returns no paths
  // and checks nothing.
  if (backend != "vivisect") {
    VELK_DEBUG(logger(), "skipping library code matching: only supported by the vivisect backend");
    return {};
  }
  if (input_format != FORMAT_PE) {
    VELK_DEBUG(logger(), "skipping library code matching: signatures only supports PE files");
    return {};
  }
  const fs::path sigs_path = args.signatures.value_or(helpers::get_default_root() / "sigs");
  if (args.is_default_signatures) {
    VELK_DEBUG(logger(), "{}", DASHES);
    VELK_DEBUG(logger(), " Using default embedded signatures.");
    VELK_DEBUG(logger(),
               " To provide your own signatures, use the form `velk.exe --signature ./path/to/signatures/  "
               "/path/to/mal.exe`.");
    VELK_DEBUG(logger(), "{}", DASHES);
    std::error_code ec;
    // For the default path, the missing directory is reported here before get_signatures is tried.
    if (!fs::exists(sigs_path, ec)) {
      VELK_ERROR(logger(),
                 "Using default signature path, but it doesn't exist. Please install the signatures first: {}",
                 settings::SIGNATURES_DOCS_URL);
      throw IOError(fmt::format("signatures path {} does not exist or cannot be accessed", sigs_path.string()));
    }
  } else {
    VELK_DEBUG(logger(), "using signatures path: {}", esc(sigs_path.string()));
  }
  try {
    return get_signatures(sigs_path);
  } catch (...) {
    // An IOError raised while loading maps to E_INVALID_SIG.
    fail_step({Step::SIGNATURES, {}, input_format});
  }
}

FilterConfig get_extractor_filters_from_cli(const Args& args, std::string_view input_format) {
  const std::vector<std::string> functions = args.restrict_to_functions.value_or(std::vector<std::string>{});
  const std::vector<std::string> processes = args.restrict_to_processes.value_or(std::vector<std::string>{});
  // No restriction at all gives an empty config, which apply_extractor_filters passes through
  // unchanged.
  if (functions.empty() && processes.empty()) return {};
  auto as_integers = [](const std::vector<std::string>& texts) {
    std::set<uint64_t> out;
    // Duplicates collapse in the set; a bad number throws ValueError from
    // parse_restriction_integer.
    for (const auto& t : texts) out.insert(parse_restriction_integer(t));
    return out;
  };
  // A frozen feature file may hold static or dynamic features; it takes the static branch.
  if (contains(STATIC_FORMATS, input_format)) {
    // A restriction of the wrong kind for the format is refused before any analysis starts.
    if (!processes.empty()) throw InvalidArgument("Cannot filter processes with static analysis.");
    return FilterConfig{as_integers(functions), std::nullopt};
  }
  if (contains(DYNAMIC_FORMATS, input_format)) {
    if (!functions.empty()) throw InvalidArgument("Cannot filter functions with dynamic analysis.");
    return FilterConfig{std::nullopt, as_integers(processes)};
  }
  VELK_ERROR(logger(), "Cannot restrict the analysis of input format '{}'.", esc(input_format));
  throw ShouldExitError(E_INVALID_INPUT_FORMAT);
}

std::shared_ptr<FeatureExtractor> apply_extractor_filters(std::shared_ptr<FeatureExtractor> extractor,
                                                          const FilterConfig& filters) {
  if (filters.empty()) return extractor;
  // A set that is present but empty counts as no filter.
  const bool functions = filters.functions && !filters.functions->empty();
  const bool processes = filters.processes && !filters.processes->empty();
  // Reached only with a non-empty config, so falling through every branch to the throw means the
  // filter kind does not fit the extractor.
  if (is_static_extractor(*extractor)) {
    if (functions) return make_function_filter(std::move(extractor), *filters.functions);
    VELK_ERROR(logger(), "Cannot filter processes with static analysis.");
  } else if (is_dynamic_extractor(*extractor)) {
    if (processes) return make_process_filter(std::move(extractor), *filters.processes);
    // For example a function restriction given for a frozen file of dynamic features.
    VELK_ERROR(logger(), "Cannot filter functions with dynamic analysis.");
  } else {
    VELK_ERROR(logger(), "Cannot restrict an extractor that is neither static nor dynamic.");
  }
  throw ShouldExitError(E_INVALID_FEATURE_EXTRACTOR);
}

std::shared_ptr<FeatureExtractor> get_extractor_from_cli(const Args& args, std::string_view input_format,
                                                         std::string_view backend, PendingWorkspace* pending) {
  // These option checks run before the try, so errors they raise pass on without going through
  // fail_step.
  const std::vector<fs::path> sigpaths = get_signatures_from_cli(args, input_format, backend);
  const bool save_workspace = should_save_workspace();
  const std::string os = get_os_from_cli(args, backend);
  const std::optional<fs::path> sample_path = get_sample_path_from_cli(args, backend);
  const FilterConfig filters = get_extractor_filters_from_cli(args, input_format);
  VELK_DEBUG(logger(), "format:  {}", esc(input_format));
  VELK_DEBUG(logger(), "backend: {}", esc(backend));
  try {
    // The opened-sample call passes pending, the analysis started early in analyze_input; the
    // path-only call gets no pending workspace.
    auto extractor = args.sample ? get_extractor(args.sample, input_format, os, backend, sigpaths, save_workspace,
                                                 args.quiet || args.debug, sample_path, pending)
                                 : get_extractor(*args.input_file, input_format, os, backend, sigpaths, save_workspace,
                                   args.quiet || args.debug, sample_path);
    return apply_extractor_filters(std::move(extractor), filters);
  } catch (...) {
    fail_step({Step::EXTRACTOR, input_path_text(args), input_format});
  }
}

// ---------------------------------------------------------------------------------------
// main

void analyze_input(Args& args, const std::vector<std::string>& argv,
                   const std::function<std::shared_ptr<RuleSet>()>& load_rules, const ReportSink& out) {
  // A caller may pass an already opened sample; otherwise the sample is opened here.
  if (!args.sample) ensure_input_exists_from_cli(args);
  const std::string input_format = get_input_format_from_cli(args);
  // What every later step asks of an executable's bytes (its strings, its digests) is
  // found on the other core while the rules load and the engine runs.
  std::future<void> prefetch;
  // The lambda captures args.sample by value. A future from std::async waits in its destructor, so
  // leaving analyze_input, by return or by exception, waits for the prefetch to finish.
  if (args.sample && (input_format == FORMAT_PE || input_format == FORMAT_ELF || input_format == FORMAT_DOTNET ||
                      input_format == FORMAT_SC32 || input_format == FORMAT_SC64))
    prefetch = std::async(std::launch::async, [sample = args.sample] {
      sample->file_strings_now();
      sample->hashes();
    });
  // The engine's analysis, the longest step, needs neither the rules nor the file's
  // limitations: it runs on the other core while they are found.
  // A BinExport2 file is decoded, and its sample found, while the rules load.
  if (args.sample && input_format == FORMAT_BINEXPORT2)
    prefetch = std::async(std::launch::async, [sample = args.sample] { prepare_binexport2_input(*sample); });
  // Started before the rules load so that the two overlap; pending is handed to
  // get_extractor_from_cli later.
  const std::unique_ptr<PendingWorkspace> pending = start_analysis_from_cli(args, input_format);
  std::shared_ptr<RuleSet> rules = load_rules();
  // The decoded BinExport2 input must be ready before the file extractors are built; get also
  // rethrows any error the preparation raised.
  if (input_format == FORMAT_BINEXPORT2 && prefetch.valid()) prefetch.get();
  auto file_extractors = get_file_extractors_from_cli(args, input_format);
  // Throws ShouldExitError when a limitation ends the run.
  find_file_limitations_from_cli(args, *rules, file_extractors);

  const ReportKind kind = choose_report_kind(args);
  if (input_format == FORMAT_RESULT) {
    // Nothing is analysed: the document is rendered again with the rules loaded above.
    render_result_document_input(args, *rules, kind, out);
  } else {
    const std::string backend = get_backend_from_cli(args, input_format);
    // None for sandbox reports, so their OS is reported as "unknown".
    const std::optional<fs::path> sample_path = get_sample_path_from_cli(args, backend);
    // The metadata's OS is detected from the sample, never taken from --os.
    const std::string os = !sample_path                                    ? std::string("unknown")
                           : args.sample && *sample_path == args.sample->path() ? loader::get_os(*args.sample)
                                                                              : get_os(*sample_path);
    std::shared_ptr<FeatureExtractor> extractor = get_extractor_from_cli(args, input_format, backend, pending.get());
    // A sandbox report's file extractor is the extractor itself: the search's end frees it.
    file_extractors.clear();
    find_capabilities_and_render(args, argv, input_format, os, *rules, std::move(extractor), kind, out);
  }
}

namespace {

// handle_common_args must come first: it sets the levels, handlers and default paths that every
// later step reads.
int run(Args& args, const std::vector<std::string>& argv) {
  handle_common_args(args);
  // Rules load through a callback so that analyze_input decides when, after it has started the
  // background work; report text reaches standard output through the sink.
  analyze_input(args, argv, [&] { return get_rules_from_cli(args); },
                [](std::string_view text) { util::write_stdout(text); });
  util::write_stdout("\n");
  util::set_stdout_strip_ansi(false);
  VELK_DEBUG(logger(), "done.");
  return 0;
}

}  // namespace

// Both phases turn errors into a status code instead of letting them escape; parse and run are
// callbacks, so each entry point supplies its own.
int run_command_line(const std::function<Args()>& parse, const std::function<int(Args&)>& run) {
  // Until the options say otherwise, an error is reported with its call trace.
  util::set_capture_throw_traces(true);
  Args args;
  try {
    // ParseExit ends the run with the status it carries.
    args = parse();
  } catch (const argparse::ParseExit& e) {
    return e.status;
  } catch (const std::exception& e) {
    return report_unexpected_error(&e);
  }
  try {
    return run(args);
  } catch (const ShouldExitError& e) {
    return e.status_code;
  } catch (const std::exception& e) {
    return report_unexpected_error(&e);
  } catch (...) {
    // Exceptions not derived from std::exception are reported with the type "unknown".
    return report_unexpected_error(nullptr);
  }
}

// A fresh parser is built for the call; argv is used both for parsing and, through run, for the
// report.
int main(const std::vector<std::string>& argv) {
  return run_command_line([&] { return Args::from_namespace(make_main_parser().parse_args(argv)); },
                          [&](Args& args) { return run(args, argv); });
}

// ---------------------------------------------------------------------------------------
// Unexpected errors and interrupts

void install_unexpected_error_handler(bool installed) {
  // Trace capture is needed only when the full trace is printed, that is, when the short notice is
  // off.
  g_unexpected_error_handler = installed;
  util::set_capture_throw_traces(!installed);
}

bool unexpected_error_handler_installed() { return g_unexpected_error_handler; }

// Pending standard output is flushed first, so results already written appear before the error
// text.
int report_unexpected_error(const std::exception* error) {
  const std::string type = error ? exception_type_name(*error) : std::string("unknown");
  std::fflush(stdout);
  if (g_unexpected_error_handler) {
    std::string line = fmt::format(
        "Unexpected exception raised: {}. Please run velk in debug mode (-d/--debug) to see the stack trace. "
        "Please also report your issue on the velk issue tracker so we can improve the code! ({})\n",
        type, settings::ISSUES_URL);
    std::fputs(line.c_str(), stderr);
  } else {
    std::string trace = error ? util::throw_trace(*error) : std::string();
    std::string text = "Call trace where the error was raised (most recent call first):\n";
    text += trace.empty() ? "  (not recorded)\n" : trace;
    text += type;
    // The message is added only when it is non-empty, giving "Type: message" or just "Type".
    if (error && error->what()[0] != '\0') text += std::string(": ") + error->what();
    text += "\n";
    std::fputs(text.c_str(), stderr);
  }
  std::fflush(stderr);
  return E_UNEXPECTED;
}

namespace {
// Ends the process with _exit, so no destructors or atexit handlers run and buffered stdio output
// is not flushed.
void on_interrupt(int) {
  static const char message[] = "KeyboardInterrupt detected, program terminated\n";
  // Only async-signal-safe calls here.
  ssize_t ignored = write(STDERR_FILENO, message, sizeof(message) - 1);
  (void)ignored;
  _exit(E_INTERRUPTED);
}
}  // namespace

// An empty mask and no flags mean only SIGINT itself is blocked while the handler runs.
void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace velk
