// The program's driver: the command line, the steps of one run and the exit status of
// every expected failure. Each step takes the parsed options, calls one module and turns
// that module's errors into a logged message and a ShouldExitError; main() maps the stop
// requests to exit statuses and hands everything else to the unexpected-error handler.
//
// The option set is installed by name ("wanted" keys) so that other tools (the frozen-
// feature tool) reuse install_common_args and handle_common_args with fewer options.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/exceptions.h"
#include "velk/util/argparse.h"

namespace velk::rules {
class RuleSet;
}
namespace kestrel {
class Workspace;
namespace flirt {
class SignatureTree;
}
}
namespace velk::features::extractors {
class FeatureExtractor;
class Sample;
}

namespace velk {

namespace fs = std::filesystem;
using features::extractors::FeatureExtractor;
using features::extractors::Sample;
using rules::RuleSet;
class PendingWorkspace;

// Exit statuses. 0 is success; the parser itself uses 2 for a malformed command line.
inline constexpr int E_MISSING_RULES = 10;
inline constexpr int E_MISSING_FILE = 11;
inline constexpr int E_INVALID_RULE = 12;
inline constexpr int E_CORRUPT_FILE = 13;
inline constexpr int E_FILE_LIMITATION = 14;
inline constexpr int E_INVALID_SIG = 15;
inline constexpr int E_INVALID_FILE_TYPE = 16;
inline constexpr int E_INVALID_FILE_ARCH = 17;
inline constexpr int E_INVALID_FILE_OS = 18;
inline constexpr int E_UNSUPPORTED_IDA_VERSION = 19;
inline constexpr int E_UNSUPPORTED_GHIDRA_VERSION = 20;
inline constexpr int E_MISSING_CAPE_STATIC_ANALYSIS = 21;
inline constexpr int E_MISSING_CAPE_DYNAMIC_ANALYSIS = 22;
inline constexpr int E_EMPTY_REPORT = 23;
inline constexpr int E_UNSUPPORTED_GHIDRA_EXECUTION_MODE = 24;
inline constexpr int E_INVALID_INPUT_FORMAT = 25;
inline constexpr int E_INVALID_FEATURE_EXTRACTOR = 26;
// Status of a run ended by the unexpected-error handler.
inline constexpr int E_UNEXPECTED = 1;
// Status of a run interrupted by the user (SIGINT), as shells report it.
inline constexpr int E_INTERRUPTED = 130;

inline constexpr std::string_view RULES_PATH_DEFAULT_STRING = "(embedded rules)";
inline constexpr std::string_view SIGNATURES_PATH_DEFAULT_STRING = "(embedded signatures)";
inline constexpr std::string_view BACKEND_AUTO = "auto";

// Loggers of the code-analysis engine; handle_common_args limits them to critical messages.
inline constexpr std::string_view CODE_ANALYSIS_LOGGERS[] = {"velk.analysis"};

// A step whose module is not part of this build yet raises NotImplementedError
// (exceptions.h). It reaches the unexpected-error handler like any other error the driver
// does not map.

// The restriction requested on the command line. An empty record means no restriction.
struct FilterConfig {
  std::optional<std::set<uint64_t>> functions;  // function addresses
  std::optional<std::set<uint64_t>> processes;  // process identifiers
  // True when neither member is a non-empty set.
  bool empty() const {
    return !(functions && !functions->empty()) && !(processes && !processes->empty());
  }
};

// The parsed options. Members of options a tool did not install are empty; `ns` holds
// every parsed value, also those of a tool's own options. handle_common_args rewrites the
// input path, the rules and the signatures in place.
struct Args {
  util::argparse::Namespace ns;
  bool verbose = false;
  bool vverbose = false;
  bool debug = false;
  bool quiet = false;
  bool json = false;
  std::string color = "auto";
  std::optional<fs::path> input_file;
  // The input, read once by ensure_input_exists_from_cli; every later step uses it.
  std::shared_ptr<const Sample> sample;
  std::optional<std::string> format;
  std::optional<std::string> backend;
  std::optional<std::string> os;
  std::optional<std::vector<std::string>> restrict_to_functions;
  std::optional<std::vector<std::string>> restrict_to_processes;
  // As given (starting with RULES_PATH_DEFAULT_STRING), then the resolved rule paths.
  std::optional<std::vector<fs::path>> rules;
  std::optional<fs::path> signatures;
  std::optional<std::string> tag;
  bool is_default_rules = false;
  bool is_default_signatures = false;

  static Args from_namespace(util::argparse::Namespace ns);
};

// ---------------------------------------------------------------------------------------
// Command line

// Adds --version, -v, -vv, -d, -q and --color, and the options whose keys are in `wanted`:
// "input_file", "format", "backend", "restrict-to-functions", "restrict-to-processes",
// "os", "rules", "signatures", "tag".
void install_common_args(util::argparse::ArgumentParser& parser, const std::set<std::string>& wanted);
// The command line of main(): every common option and -j/--json, with description and epilog.
util::argparse::ArgumentParser make_main_parser();
// The examples of the help epilog (and of the manual page): what it does, the command line.
inline constexpr std::pair<std::string_view, std::string_view> MAIN_EXAMPLES[] = {
    {"identify capabilities in a binary", "velk suspicious.exe"},
    {"identify capabilities in 32-bit shellcode, see `-f` for all supported formats", "velk -f sc32 shellcode.bin"},
    {"report match locations", "velk -v suspicious.exe"},
    {"report all feature match details", "velk -vv suspicious.exe"},
    {"filter rules by meta fields, e.g. rule name or namespace", "velk -t \"create TCP socket\" suspicious.exe"},
};

// Restriction option text: blanks removed, split at commas.
std::vector<std::string> split_restriction_list(const std::string& text);
// One restriction entry as an integer: "0x" hexadecimal, "0o" octal, "0b" binary, else
// decimal without leading zeros (except 0 itself); "_" may separate digits. ValueError for
// text that does not read, a negative number, or a number beyond 64 bits.
uint64_t parse_restriction_integer(std::string_view text);

// VELK_SAVE_WORKSPACE: on unless unset or exactly "0", "no", "NO" or "n".
bool should_save_workspace(const char* env_value);
bool should_save_workspace();  // from the environment

// Whether ANSI escapes are removed from standard output for a --color value.
bool should_strip_ansi(std::string_view color, bool stdout_is_terminal);

enum class ReportKind { Json, VeryVerbose, Verbose, Default };
// -j wins over -vv, which wins over -v.
ReportKind choose_report_kind(const Args& args);

// ---------------------------------------------------------------------------------------
// The steps of a run, in the order main() calls them

void handle_common_args(Args& args);
void ensure_input_exists_from_cli(Args& args);
std::string get_input_format_from_cli(const Args& args);
std::shared_ptr<RuleSet> get_rules_from_cli(const Args& args);
// Where get_rules_from_cli keeps the rule cache and whether it reads it: the user's cache
// directory (get_default_cache_directory), also for an installed build running its embedded
// rules, whose resource directory (under /usr) is neither the user's to write nor the
// package manager's to find changed; reading is on except in a development checkout whose
// rule code is newer than the newest cache file there (debug messages say which).
struct RuleCacheChoice {
  fs::path cache_dir;
  bool enable_cache = true;
};
RuleCacheChoice choose_rule_cache(bool dev_environment);
std::vector<std::shared_ptr<FeatureExtractor>> get_file_extractors_from_cli(const Args& args,
                                                                             std::string_view input_format);
bool find_file_limitations_from_cli(const Args& args, const RuleSet& rules,
                                    const std::vector<std::shared_ptr<FeatureExtractor>>& file_extractors);
std::string get_backend_from_cli(const Args& args, std::string_view input_format);
std::optional<fs::path> get_sample_path_from_cli(const Args& args, std::string_view backend);
std::string get_os_from_cli(const Args& args, std::string_view backend);
std::vector<fs::path> get_signatures_from_cli(const Args& args, std::string_view input_format,
                                              std::string_view backend);
FilterConfig get_extractor_filters_from_cli(const Args& args, std::string_view input_format);
std::shared_ptr<FeatureExtractor> apply_extractor_filters(std::shared_ptr<FeatureExtractor> extractor,
                                                          const FilterConfig& filters);
// The analysis started by start_analysis_from_cli is taken from `pending` when it is the
// one this step needs.
std::shared_ptr<FeatureExtractor> get_extractor_from_cli(const Args& args, std::string_view input_format,
                                                         std::string_view backend,
                                                         PendingWorkspace* pending = nullptr);

// One run. `argv` is the argument list without the program name. Answers the exit status.
// The frame of a command-line program: `parse` reads the options (a parse exit gives its
// status), then `run` runs; ShouldExitError gives its status and any other error goes to the
// unexpected-error handler.
int run_command_line(const std::function<Args()>& parse, const std::function<int(Args&)>& run);

int main(const std::vector<std::string>& argv);

// ---------------------------------------------------------------------------------------
// Unexpected errors and interrupts

// Installed by handle_common_args unless -d is given: an error that reaches main() is then
// reported in one line; otherwise with its full description and call trace.
void install_unexpected_error_handler(bool installed);
bool unexpected_error_handler_installed();
// Reports an error that no step mapped (the current exception inside a catch block) and
// answers the exit status.
int report_unexpected_error(const std::exception* error);
// SIGINT ends the run with "KeyboardInterrupt detected, program terminated".
void install_interrupt_handler();

// ---------------------------------------------------------------------------------------
// Calls into the modules the driver orchestrates (main_calls.cpp). Each keeps the
// signature the driver needs; modules that are not in this build raise NotImplementedError.

// Rule cache directory used when the rules do not ship with a prepared cache.
fs::path get_default_cache_directory();
// Builds the rule set from rule files and directories (an IOError for a missing path).
std::shared_ptr<RuleSet> get_rules(const std::vector<fs::path>& rule_paths, const fs::path& cache_dir,
                                   bool enable_cache);
// True for the errors of get_rules that mean "these rules cannot be used": read errors,
// invalid rules and invalid rule sets.
bool is_rule_loading_error(const std::exception& e);
std::shared_ptr<RuleSet> filter_rules_by_meta(const RuleSet& rules, const std::string& tag);
// Rules that are not generated from subscopes.
size_t count_source_rules(const RuleSet& rules);
// Every rule name, generated rules included, in the set's order.
std::vector<std::string> get_rule_names(const RuleSet& rules);

std::vector<std::shared_ptr<FeatureExtractor>> get_file_extractors(const fs::path& input_path,
                                                                   std::string_view input_format);
// The same over the run's sample (the extractors keep it).
std::vector<std::shared_ptr<FeatureExtractor>> get_file_extractors(const std::shared_ptr<const Sample>& sample,
                                                                   std::string_view input_format);
bool is_static_extractor(const FeatureExtractor& extractor);
bool is_dynamic_extractor(const FeatureExtractor& extractor);
// File-scope search with an empty feature set below it, then the file-limitation check
// (which logs its banner).
bool find_file_limitation(const RuleSet& rules, FeatureExtractor& extractor);

std::vector<fs::path> get_signatures(const fs::path& sigs_path);
// The library-function signatures of these files, read once per process and kept (the
// analyses of a run, and the workers of a scan, share them).
std::shared_ptr<const kestrel::flirt::SignatureTree> load_signatures_once(const std::vector<fs::path>& sigpaths);
std::string get_os(const fs::path& sample_path);
// The sample a BinExport2 file describes, searched beside it and then in search_dirs.
fs::path find_binexport2_sample(const fs::path& binexport2_path, const std::vector<fs::path>& search_dirs);
// Decodes a BinExport2 input and finds its sample ahead of the steps that ask for them, so
// that this can run on another thread while the rules load. Any error is left for those
// steps to meet again and report; nothing else may ask for the input until this returns.
void prepare_binexport2_input(const Sample& input);
// The analysed code-analysis workspace of a PE, ELF or raw-code ("sc32", "sc64") input;
// "auto" must be a supported format (UnsupportedFormatError). The engine's CorruptFile
// propagates.
std::shared_ptr<kestrel::Workspace> get_workspace(const fs::path& path, std::string_view input_format,
                                                  const std::vector<fs::path>& sigpaths);
std::shared_ptr<kestrel::Workspace> get_workspace(const Sample& sample, std::string_view input_format,
                                                  const std::vector<fs::path>& sigpaths);
std::shared_ptr<FeatureExtractor> get_extractor(const fs::path& input_path, std::string_view input_format,
                                                std::string_view os, std::string_view backend,
                                                const std::vector<fs::path>& sigpaths, bool save_workspace,
                                                bool disable_progress,
                                                const std::optional<fs::path>& sample_path);
// The same over the run's sample: nothing opens the input again.
std::shared_ptr<FeatureExtractor> get_extractor(const std::shared_ptr<const Sample>& sample,
                                                std::string_view input_format, std::string_view os,
                                                std::string_view backend, const std::vector<fs::path>& sigpaths,
                                                bool save_workspace, bool disable_progress,
                                                const std::optional<fs::path>& sample_path,
                                                PendingWorkspace* pending = nullptr);
// The analysis of the run's sample on another thread, started while the rules load and the
// file's limitations are checked. take() waits for it and answers the workspace, or throws
// what the analysis threw, as get_workspace would have. Destroying one that was not taken
// asks the analysis to stop and waits for it.
class PendingWorkspace {
 public:
  PendingWorkspace() = default;
  PendingWorkspace(std::shared_ptr<const Sample> sample, std::string input_format,
                   std::vector<std::filesystem::path> sigpaths);
  PendingWorkspace(const PendingWorkspace&) = delete;
  PendingWorkspace& operator=(const PendingWorkspace&) = delete;
  ~PendingWorkspace();

  // True when it analyses this sample, in this format, with these signatures.
  bool is_for(const Sample& sample, std::string_view input_format,
              const std::vector<std::filesystem::path>& sigpaths) const;
  std::shared_ptr<kestrel::Workspace> take();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Starts the analysis that get_extractor_from_cli will ask for, when the run will ask for
// one (the default backend on a PE, ELF or raw-code sample that passes the loader's checks).
// Answers an empty value otherwise; nothing is logged or thrown here.
std::unique_ptr<PendingWorkspace> start_analysis_from_cli(const Args& args, std::string_view input_format);

// True for the loader's CorruptFile (the code-analysis engine could not map the file).
bool is_corrupt_file_error(const std::exception& e);
std::shared_ptr<FeatureExtractor> make_function_filter(std::shared_ptr<FeatureExtractor> extractor,
                                                       const std::set<uint64_t>& functions);
std::shared_ptr<FeatureExtractor> make_process_filter(std::shared_ptr<FeatureExtractor> extractor,
                                                      const std::set<uint64_t>& processes);

// Takes the report's text piece by piece.
using ReportSink = std::function<void(std::string_view)>;

// The report of a result document given as input, rendered with the loaded rules and
// handed to `out` (in pieces for JSON, whole for the text reports; no final line end).
void render_result_document_input(const Args& args, const RuleSet& rules, ReportKind kind,
                                  const ReportSink& out);
// Searches the extractor for capabilities, collects the metadata and layout, and renders
// to `out` as above.
void find_capabilities_and_render(const Args& args, const std::vector<std::string>& argv,
                                  std::string_view input_format, std::string_view os, const RuleSet& rules,
                                  std::shared_ptr<FeatureExtractor> extractor, ReportKind kind,
                                  const ReportSink& out);

// The steps of a run after handle_common_args: the input (unless args.sample is open
// already), its format, the rules (load_rules, called once the format is known, while the
// engine's analysis starts on another thread), the file limitations, the search and the
// report, handed to `out` in pieces. Expected failures raise ShouldExitError as in main().
void analyze_input(Args& args, const std::vector<std::string>& argv,
                   const std::function<std::shared_ptr<RuleSet>()>& load_rules, const ReportSink& out);

}  // namespace velk

namespace velk::freeze {
// The frozen-feature tool: velk-freeze [options] INPUT OUTPUT. Builds the extractor for the
// input as the driver does (format detection, backend choice) and writes dump() of it to
// OUTPUT. `argv` is the argument list without the program name; answers the exit status.
int main(const std::vector<std::string>& argv);
// Its command line.
util::argparse::ArgumentParser make_parser();
}  // namespace velk::freeze
