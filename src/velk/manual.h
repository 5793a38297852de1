// The manual pages and shell completions of the programs, generated from the same option
// tables that print --help (util/argparse.h), so that the three cannot drift apart.
//
// Each installed program has one ProgramManual in program_manuals(): its parser (the
// function the program itself parses its command line with) and what a manual page says
// beyond the options (exit statuses, environment, files, examples). A new program adds its
// entry there; the build passes the list of installed programs to the generator
// (packaging/gen_manual.cpp), which refuses a program without an entry.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "velk/util/argparse.h"

namespace velk::manual {

struct Example {
  std::string description;
  std::string command;
};

// A line of a two-column section: EXIT STATUS, ENVIRONMENT, FILES.
struct Entry {
  std::string term;
  std::string text;
};

struct ProgramManual {
  std::string name;     // the program, its page (name.1) and its completion files
  std::string summary;  // the NAME line after "name \-"
  std::function<util::argparse::ArgumentParser()> make_parser;
  // Options (by dest) whose values are free text, which the completions leave alone; the
  // values of the others without choices complete as file names.
  std::vector<std::string> text_values;
  std::vector<std::string> description;  // paragraphs after the parser's own description
  std::vector<Entry> exit_statuses;
  std::vector<Entry> environment;
  std::vector<Entry> files;
  std::vector<Example> examples;
};

// Every program that the package installs, velk first.
const std::vector<ProgramManual>& program_manuals();
// The entry of a program, or nullptr.
const ProgramManual* find_program_manual(std::string_view name);

// The page in man(7) roff, section 1; SEE ALSO names the other programs of `all`.
std::string render_man_page(const ProgramManual& program, const std::vector<ProgramManual>& all);
// A bash completion file for the program (bash-completion loads it by the program's name):
// option names, the choices of options that have them, files for other values and for the
// positional arguments.
std::string render_bash_completion(const ProgramManual& program);
// A zsh completion file (#compdef) with the same knowledge, and each option's help.
std::string render_zsh_completion(const ProgramManual& program);

// Text set in roff: backslashes and dashes escaped, a leading "." or "'" guarded.
std::string roff_escape(std::string_view text);

}  // namespace velk::manual
