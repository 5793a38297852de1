#include "velk/manual.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "velk/features/extractors/binexport2/writer.h"
#include "velk/features/extractors/vmray/analysis.h"
#include "velk/main.h"
#include "velk/render/html.h"
#include "velk/scan/scan.h"
#include "velk/settings.h"
#include "velk/version.h"

namespace velk::manual {

namespace argparse = util::argparse;

namespace {

// ---------------------------------------------------------------------------------------
// What the pages say beyond the option tables

Entry status(int code, std::string text) { return {std::to_string(code), std::move(text)}; }

// Statuses every program of the driver may end with.
std::vector<Entry> common_statuses_before(std::vector<Entry> own) {
  std::vector<Entry> out = {
      status(0, "success"),
      status(E_UNEXPECTED, "an unexpected error; run again with -d to see its call trace"),
      status(2, "the command line is malformed (unknown option, value not among the choices, missing argument)"),
  };
  out.insert(out.end(), own.begin(), own.end());
  out.push_back(status(E_INTERRUPTED, "interrupted by the user (SIGINT)"));
  return out;
}

std::vector<Entry> input_statuses() {
  return {
      status(E_MISSING_FILE, "the input file does not exist or cannot be opened"),
      status(E_CORRUPT_FILE, "the input is a malformed PE or ELF file, or the code analysis found it corrupt"),
      status(E_INVALID_SIG, "the signature path given with -s does not exist or cannot be read"),
      status(E_INVALID_FILE_TYPE, "the input format is not supported, or a sandbox report is not valid"),
      status(E_INVALID_FILE_ARCH, "the sample's architecture is not supported"),
      status(E_INVALID_FILE_OS, "the sample's operating system is not supported"),
  };
}

std::vector<Entry> velk_statuses() {
  std::vector<Entry> own = {
      status(E_MISSING_RULES, "no -r was given and the embedded rules are missing"),
      status(E_INVALID_RULE, "a rule path is missing or unreadable, a rule is invalid, or the rules do not form a "
                             "valid rule set"),
      status(E_FILE_LIMITATION, "a file-limitation rule matched (a packed file, a wrapper of another runtime) and "
                                "none of -v, -vv, -j was given"),
      status(E_EMPTY_REPORT, "a sandbox report holds no useful data"),
      status(E_INVALID_INPUT_FORMAT, "a restriction option was given for an input that is neither static nor "
                                     "dynamic"),
      status(E_INVALID_FEATURE_EXTRACTOR, "a restriction does not apply to the input's extractor"),
  };
  auto input = input_statuses();
  own.insert(own.end(), input.begin(), input.end());
  std::stable_sort(own.begin(), own.end(), [](const Entry& a, const Entry& b) { return std::stoi(a.term) < std::stoi(b.term); });
  return common_statuses_before(own);
}

std::vector<Entry> velk_files() {
  return {
      {"/usr/share/velk/rules", "the embedded rules, used unless -r is given"},
      {"/usr/share/velk/sigs", "the embedded library-function signatures, used unless -s is given"},
      {"~/.cache/velk/velk-*.cache",
       "the rule cache: rule sets built before, one file per set of rule contents and program version; "
       "files may be deleted at any time"},
  };
}

std::vector<Entry> analysis_environment() {
  return {
      {"VELK_SAVE_WORKSPACE",
       "Save the code analysis of an input next to it. On unless the variable is unset or exactly one of 0, no, "
       "NO, n; the empty string turns it on."},
      {"VELK_SAMPLES_DIR",
       "Directory searched for the program a BinExport2 file describes, after the BinExport2 file's own "
       "directory. Default: the current directory."},
      {features::extractors::vmray::ARCHIVE_PASSWORD_VARIABLE,
       fmt::format("Password of VMRay analysis archives. Default: {}.",
                   features::extractors::vmray::DEFAULT_ARCHIVE_PASSWORD)},
      {"NO_COLOR", "When set and not empty, no colour is written to the terminal."},
      {"COLUMNS", "Width of the help text; default the terminal's."},
  };
}

std::vector<ProgramManual> build_manuals() {
  std::vector<ProgramManual> out;

  ProgramManual velk;
  velk.name = "velk";
  velk.summary = "identify capabilities in executable files and sandbox reports";
  velk.make_parser = make_main_parser;
  velk.text_values = {"restrict_to_functions", "restrict_to_processes", "tag"};
  velk.description = {
      "velk extracts features from one input (API calls, strings, numbers, mnemonics, imports, sections and "
      "more) and matches them against a library of YAML rules, each naming one capability with its ATT&CK and "
      "MBC references. Inputs are PE files, .NET assemblies, ELF files, raw x86 and amd64 shellcode, BinExport2 "
      "files, CAPE reports, DRAKVUF logs and VMRay analysis archives; a frozen feature file written by "
      "velk-freeze and a JSON result document written by velk -j are read too. The input may be - for "
      "standard input.",
      "The report goes to standard output: by default tables of ATT&CK tactics and techniques, MBC objectives "
      "and behaviours and capabilities; with -v every match with its locations; with -vv the statement tree of "
      "every match; with -j the whole result as one JSON document. Diagnostics go to standard error.",
      fmt::format("The embedded rules and library-function signatures are installed with the program. The "
                  "current default rule set is published at {}; the JSON output can be explored in the web "
                  "viewer at {}.",
                  settings::RULES_URL, settings::WEB_VIEWER_URL),
  };
  velk.exit_statuses = velk_statuses();
  velk.environment = analysis_environment();
  velk.environment.insert(
      velk.environment.begin() + 2,
      {{"XDG_CACHE_HOME",
        "Directory of the rule cache: the cache files lie directly in it. When unset, ~/.cache/velk."},
       {"HOME", "Home directory, for the default rule cache directory."}});
  velk.files = velk_files();
  for (const auto& [description, command] : MAIN_EXAMPLES)
    velk.examples.push_back({std::string(description), std::string(command)});
  velk.examples.push_back({"use your own rules", "velk -r /path/to/rules suspicious.exe"});
  velk.examples.push_back({"analyse a CAPE report and write the result as JSON", "velk -j report.json > result.json"});
  out.push_back(std::move(velk));

  ProgramManual freeze;
  freeze.name = "velk-freeze";
  freeze.summary = "save the features velk extracts from an input to a file";
  freeze.make_parser = freeze::make_parser;
  freeze.description = {
      "velk-freeze extracts the features of INPUT as velk does (format detection, backend choice, library "
      "functions recognised by the signatures) and writes them to OUTPUT as a frozen feature file. velk reads "
      "it with -f freeze, or recognises it on its own, and matches rules against it without analysing the "
      "input again.",
  };
  freeze.exit_statuses = common_statuses_before(input_statuses());
  freeze.environment = analysis_environment();
  freeze.files = {{"/usr/share/velk/sigs", "the embedded library-function signatures, used unless -s is given"}};
  freeze.examples = {{"save the features of a program, then match rules against them",
                      "velk-freeze suspicious.exe suspicious.frz\nvelk suspicious.frz"}};
  out.push_back(std::move(freeze));

  ProgramManual scan;
  scan.name = "velk-scan";
  scan.summary = "identify capabilities in every file of directories and corpora";
  scan.make_parser = scan::make_scan_parser;
  scan.text_values = {"jobs", "timeout", "max_memory", "shard"};
  scan.description = {
      "velk-scan walks the files and directories given (symbolic links inside directories are not followed "
      "unless -L is given), loads the rules and signatures once, and analyses each file as velk -j would in a "
      "worker process of its own, under a time limit (--timeout) and a memory limit (--max-memory), so that a "
      "file that crashes, hangs or exhausts memory costs only that file. It writes one JSON line per file: its "
      "path, hashes, size, status (ok, error, unexpected, memory, timeout, crash, duplicate), the exit code velk "
      "would give, the time taken, and the result document or, with --summary, a summary of it. Each line is "
      "written whole. A file with the SHA-256 of an earlier one is recorded as its duplicate, not analysed.",
      "--resume passes over the files the output already has a line for, and --shard K/N takes a share of the "
      "files chosen by a hash of their paths, so that N machines split a corpus with no coordinator. On a "
      "terminal a progress bar shows the rate and the time left; at the end a table gives the files by status, "
      "the most frequent capabilities and the slowest files.",
  };
  scan.exit_statuses = {
      status(0, "every file got its line, whatever its status"),
      status(E_UNEXPECTED, "the output cannot be written, or an unexpected error"),
      status(2, "the command line is malformed"),
      status(E_INVALID_RULE, "the rules do not load"),
      status(E_INVALID_SIG, "the signatures do not load"),
      status(E_INTERRUPTED, "interrupted by SIGINT; the lines written stay"),
      status(143, "stopped by SIGTERM; the lines written stay"),
  };
  scan.environment = out.front().environment;  // velk's: the rules load through the same cache
  scan.files = velk_files();
  scan.examples = {
      {"scan a directory with four workers", "velk-scan -j 4 -o results.jsonl samples/"},
      {"go on with a scan that was interrupted", "velk-scan -j 4 -o results.jsonl --resume samples/"},
      {"take share 3 of 8 (machines 0 to 7 each run one)", "velk-scan --shard 3/8 -o shard3.jsonl /corpus"},
  };
  out.push_back(std::move(scan));

  ProgramManual html;
  html.name = "velk-html";
  html.summary = "write a result document as one self-contained HTML report";
  html.make_parser = render::make_html_parser;
  html.description = {
      "velk-html checks that RESULT.json is a velk result document and writes OUT.html: the velk result viewer "
      "with the document embedded. The report opens in any browser without a server or network, and can be "
      "attached to a ticket or mailed. Every text of the document is shown as text, never as markup.",
  };
  html.exit_statuses = {
      status(0, "success"),
      status(E_UNEXPECTED, "OUT.html cannot be written"),
      status(2, "the command line is malformed"),
      status(E_MISSING_FILE, "RESULT.json cannot be read"),
      status(E_INVALID_FILE_TYPE, "RESULT.json is not a velk result document"),
  };
  html.files = {{"/usr/share/velk/viewer/index.html", "the viewer page alone, which opens a result document by its "
                                                      "file picker or by drag and drop"}};
  html.examples = {{"make a report of a program's capabilities",
                    "velk -j suspicious.exe > result.json\nvelk-html result.json report.html"}};
  out.push_back(std::move(html));

  ProgramManual binexport;
  binexport.name = "velk-binexport";
  binexport.summary = "write a program's disassembly as a BinExport2 file";
  binexport.make_parser = features::extractors::binexport2::make_binexport_parser;
  binexport.description = {
      "velk-binexport analyses INPUT as velk does (the same engine finds its functions, basic blocks and "
      "instructions) and writes the result to OUTPUT in the BinExport2 format, which binary diffing and "
      "similarity tools read, and which velk reads back with the program beside it.",
  };
  binexport.exit_statuses = {
      status(0, "success"),
      status(E_UNEXPECTED, "INPUT cannot be read or analysed, or OUTPUT cannot be written"),
      status(2, "the command line is malformed"),
  };
  binexport.examples = {{"export a program, then search the export for capabilities",
                         "velk-binexport suspicious.exe suspicious.exe.BinExport\nvelk suspicious.exe.BinExport"}};
  out.push_back(std::move(binexport));

  return out;
}

// ---------------------------------------------------------------------------------------
// roff

std::string bold(std::string_view s) { return "\\fB" + roff_escape(s) + "\\fR"; }
std::string italic(std::string_view s) { return "\\fI" + roff_escape(s) + "\\fR"; }

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The placeholder of a value in the page: choices are listed below the option, so that the
// tag line stays short enough to set.
std::string placeholder(const argparse::ArgumentParser& parser, const argparse::Argument& a) {
  if (!a.choices().empty()) return upper(a.dest());
  return parser.metavar_of(a);
}

std::string default_text(const argparse::Argument& a) {
  if (a.action() != argparse::Action::Store) return {};
  if (const auto* s = std::get_if<std::string>(&a.default_value())) return *s;
  return {};
}

std::string choice_list(const std::vector<std::string>& choices) {
  std::string out;
  for (const auto& c : choices) out += (out.empty() ? "" : ", ") + bold(c);
  return out;
}

std::string paragraph(std::string_view text) {
  // Lines of the text stay lines (examples with several commands).
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out += roff_escape(text.substr(start, end - start)) + "\n";
    start = end + 1;
  }
  return out;
}

void entries(std::string& out, const char* heading, const std::vector<Entry>& list) {
  if (list.empty()) return;
  out += fmt::format(".SH {}\n", heading);
  for (const auto& e : list) out += ".TP\n" + bold(e.term) + "\n" + paragraph(e.text);
}

// ---------------------------------------------------------------------------------------
// Shell words

// A bash or zsh word in single quotes.
std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string shell_function_name(std::string_view program) {
  std::string out = "_";
  for (char c : program) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// Whether the value of an option is free text rather than a path.
bool takes_text(const ProgramManual& program, const argparse::Argument& a) {
  return std::find(program.text_values.begin(), program.text_values.end(), a.dest()) != program.text_values.end();
}

std::string joined(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : std::string(sep)) + w;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------

const std::vector<ProgramManual>& program_manuals() {
  static const std::vector<ProgramManual> manuals = build_manuals();
  return manuals;
}

const ProgramManual* find_program_manual(std::string_view name) {
  for (const auto& m : program_manuals())
    if (m.name == name) return &m;
  return nullptr;
}

std::string roff_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string render_man_page(const ProgramManual& program, const std::vector<ProgramManual>& all) {
  const argparse::ArgumentParser parser = program.make_parser();
  std::string out;
  out += fmt::format(".\\\" Generated by velk_gen_manual from the option table of {}; do not edit.\n", program.name);
  out += fmt::format(".TH {} 1 \"\" \"velk {}\" \"User Commands\"\n", upper(program.name), VERSION);
  out += ".ad l\n.nh\n";
  out += ".SH NAME\n" + roff_escape(program.name) + " \\- " + roff_escape(program.summary) + "\n";

  // Options, then the positional arguments in their order; the OPTIONS section the other way.
  std::vector<const argparse::Argument*> positionals, options;
  for (const auto& a : parser.arguments()) (a.is_positional() ? positionals : options).push_back(&a);

  out += ".SH SYNOPSIS\n" + bold(program.name);
  for (const argparse::Argument* p : options) {
    const argparse::Argument& a = *p;
    std::string item = "[" + bold(a.names().front());
    if (a.takes_value()) item += " " + italic(placeholder(parser, a));
    item += "]";
    if (a.action() == argparse::Action::Append) item += "...";
    out += "\n" + item;
  }
  for (const argparse::Argument* a : positionals) out += "\n" + italic(parser.metavar_of(*a));
  out += "\n";

  out += ".SH DESCRIPTION\n";
  bool first = true;
  auto add_paragraph = [&](std::string_view text) {
    if (!first) out += ".PP\n";
    first = false;
    out += paragraph(text);
  };
  if (!parser.description().empty()) add_paragraph(parser.description());
  for (const auto& p : program.description) add_paragraph(p);

  out += ".SH OPTIONS\n";
  std::vector<const argparse::Argument*> listed = positionals;
  listed.insert(listed.end(), options.begin(), options.end());
  for (const argparse::Argument* p : listed) {
    const argparse::Argument& a = *p;
    out += ".TP\n";
    if (a.is_positional()) {
      out += italic(parser.metavar_of(a)) + "\n";
    } else {
      std::vector<std::string> names;
      for (const auto& n : a.names()) names.push_back(bold(n));
      out += joined(names, ", ");
      if (a.takes_value()) out += " " + italic(placeholder(parser, a));
      out += "\n";
    }
    out += paragraph(a.help());
    std::vector<std::string> notes;
    if (!a.choices().empty()) notes.push_back("One of " + choice_list(a.choices()) + ".");
    if (std::string d = default_text(a); !d.empty()) notes.push_back("Default: " + bold(d) + ".");
    if (a.action() == argparse::Action::Append) notes.push_back("May be given more than once.");
    for (const auto& n : notes) out += ".br\n" + n + "\n";
  }

  entries(out, "EXIT STATUS", program.exit_statuses);
  entries(out, "ENVIRONMENT", program.environment);
  entries(out, "FILES", program.files);

  if (!program.examples.empty()) {
    out += ".SH EXAMPLES\n";
    for (const auto& e : program.examples) {
      out += ".PP\n" + paragraph(e.description);
      out += ".PP\n.RS 4\n.nf\n" + paragraph(e.command) + ".fi\n.RE\n";
    }
  }

  std::vector<std::string> others;
  for (const auto& m : all)
    if (m.name != program.name) others.push_back(".BR " + roff_escape(m.name) + " (1)");
  out += ".SH SEE ALSO\n";
  for (size_t i = 0; i < others.size(); ++i) out += others[i] + (i + 1 < others.size() ? " ,\n" : "\n");
  out += ".PP\n" + roff_escape(settings::PROJECT_URL) + "\n";
  return out;
}

std::string render_bash_completion(const ProgramManual& program) {
  const argparse::ArgumentParser parser = program.make_parser();
  std::vector<std::string> options, file_options, text_options;
  std::string choice_cases;
  for (const auto& a : parser.arguments()) {
    if (a.is_positional()) continue;
    options.insert(options.end(), a.names().begin(), a.names().end());
    if (!a.takes_value()) continue;
    if (a.choices().empty()) {
      auto& list = takes_text(program, a) ? text_options : file_options;
      list.insert(list.end(), a.names().begin(), a.names().end());
      continue;
    }
    choice_cases += fmt::format("    {})\n      COMPREPLY=($(compgen -W {} -- \"$cur\"))\n      return ;;\n",
                                joined(a.names(), "|"), single_quoted(joined(a.choices(), " ")));
  }
  const std::string fn = shell_function_name(program.name);
  std::string out = fmt::format("# bash completion for {0}. Generated by velk_gen_manual from the program's option "
                                "table; do not edit.\n",
                                program.name);
  out += fn + "() {\n";
  out += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\"\n";
  out += "  (( COMP_CWORD > 0 )) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  out += "  # \"--format=pe\" reaches us as the words --format, = and pe.\n";
  out += "  if [[ \"$cur\" == \"=\" ]]; then cur=\"\"; elif [[ \"$prev\" == \"=\" ]] && (( COMP_CWORD > 1 )); then "
         "prev=\"${COMP_WORDS[COMP_CWORD-2]}\"; fi\n";
  out += "  case \"$prev\" in\n" + choice_cases;
  if (!file_options.empty())
    out += fmt::format("    {})\n      compopt -o filenames 2>/dev/null\n      COMPREPLY=($(compgen -f -- \"$cur\"))\n"
                       "      return ;;\n",
                       joined(file_options, "|"));
  if (!text_options.empty())
    out += fmt::format("    {})\n      COMPREPLY=()\n      return ;;\n", joined(text_options, "|"));
  out += "  esac\n";
  out += fmt::format("  if [[ \"$cur\" == -* ]]; then\n    COMPREPLY=($(compgen -W {} -- \"$cur\"))\n    return\n  fi\n",
                     single_quoted(joined(options, " ")));
  out += "  compopt -o filenames 2>/dev/null\n  COMPREPLY=($(compgen -f -- \"$cur\"))\n}\n";
  out += fmt::format("complete -F {} {}\n", fn, program.name);
  return out;
}

std::string render_zsh_completion(const ProgramManual& program) {
  const argparse::ArgumentParser parser = program.make_parser();
  auto description = [](std::string_view help) {
    std::string out;
    for (char c : help) {
      if (c == '[' || c == ']' || c == '\\') out += '\\';
      out += c;
    }
    return single_quoted("[" + out + "]");
  };
  std::vector<std::string> specs;
  for (const auto& a : parser.arguments()) {
    if (a.is_positional()) {
      specs.push_back(single_quoted(":" + a.dest() + ":_files"));
      continue;
    }
    const bool exits = a.action() == argparse::Action::Help || a.action() == argparse::Action::Version;
    std::string exclusion = exits ? "(- *)" : a.action() == argparse::Action::Append ? "*" : "";
    if (!exits && a.action() != argparse::Action::Append) exclusion = "(" + joined(a.names(), " ") + ")";
    std::vector<std::string> forms;
    for (const auto& n : a.names()) {
      std::string form = n;
      // "-f pe" and "-fpe"; "--format pe" and "--format=pe".
      if (a.takes_value()) form += n.starts_with("--") ? "=" : "+";
      forms.push_back(form);
    }
    std::string spec = single_quoted(exclusion);
    spec += forms.size() == 1 ? forms.front() : "{" + joined(forms, ",") + "}";
    spec += description(a.help());
    if (a.takes_value()) {
      std::string action = !a.choices().empty()          ? "(" + joined(a.choices(), " ") + ")"
                           : takes_text(program, a) ? " "
                                                           : "_files";
      spec += single_quoted(":" + a.dest() + ":" + action);
    }
    specs.push_back(spec);
  }
  std::string out = fmt::format("#compdef {}\n# zsh completion for {}. Generated by velk_gen_manual from the "
                                "program's option table; do not edit.\n\n",
                                program.name, program.name);
  out += "_arguments -S \\\n";
  for (size_t i = 0; i < specs.size(); ++i) out += "  " + specs[i] + (i + 1 < specs.size() ? " \\\n" : "\n");
  return out;
}

}  // namespace velk::manual
