// Command-line parsing with the conventions users know from the common scripting-language
// parsers: short options ("-f pe", "-fpe", "-f=pe", clustered flags "-qd"), long options
// ("--format pe", "--format=pe") abbreviable to any unambiguous prefix, flags, choices,
// repeatable options, positionals, "-h/--help" and "--version" printed to standard output
// with status 0, and usage errors ("usage: ..." and "<prog>: error: <message>") on standard
// error with status 2.
//
// parse_args never exits the process: it writes what it has to say to the given streams and
// throws ParseExit with the status, so the caller decides (and tests can look).
#pragma once

#include <deque>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::util::argparse {

// Thrown after help, version or a usage error has been written; `status` is the exit status.
struct ParseExit {
  int status;
};

// A parsed value: absent, a flag, one string, or a list of strings (append, or a converter
// that splits its argument).
using Value = std::variant<std::monostate, bool, std::string, std::vector<std::string>>;

enum class Action {
  Store,      // one value; a later occurrence replaces it
  StoreTrue,  // flag
  Append,     // one value per occurrence, appended to (a copy of) the default list; a
              // positional that appends takes every remaining positional word (one or more)
  Help,       // print help, ParseExit{0}
  Version,    // print the parser's version text, ParseExit{0}
};

// Thrown by an Argument::type converter to refuse a value ("argument X: <message>").
class ArgumentTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One option or positional, described by chained setters:
//   parser.add_argument({"-f", "--format"}).choices({...}).default_value("auto").help("...");
class Argument {
 public:
  // Option strings ("-f", "--format"), or a single name without dash for a positional.
  explicit Argument(std::vector<std::string> names) : names_(std::move(names)) {}

  Argument& action(Action a) { action_ = a; return *this; }
  // Name in the parsed result; by default the first long option without its dashes and with
  // "-" turned into "_", else the first short option, else the positional's name.
  Argument& dest(std::string d) { dest_ = std::move(d); return *this; }
  Argument& choices(std::vector<std::string> c) { choices_ = std::move(c); return *this; }
  // Default: absent (flags: false).
  Argument& default_value(Value v) { default_ = std::move(v); return *this; }
  Argument& help(std::string h) { help_ = std::move(h); return *this; }
  // Placeholder in usage and help; by default "{a,b,c}" for choices, else DEST in upper
  // case (the positional's own name for positionals).
  Argument& metavar(std::string m) { metavar_ = std::move(m); return *this; }
  // Converts the raw text into the stored value (before the choices check); may throw
  // ArgumentTypeError.
  Argument& type(std::function<Value(const std::string&)> f) { type_ = std::move(f); return *this; }

  const std::vector<std::string>& names() const { return names_; }
  const std::string& dest() const { return dest_; }
  bool is_positional() const;
  // Read back by the generators of the manual pages and completions (velk/manual.h).
  Action action() const { return action_; }
  const std::vector<std::string>& choices() const { return choices_; }
  const Value& default_value() const { return default_; }
  const std::string& help() const { return help_; }
  // True when the option takes a value (Store, Append).
  bool takes_value() const;

 private:
  friend class ArgumentParser;
  std::vector<std::string> names_;
  Action action_ = Action::Store;
  std::string dest_;
  std::vector<std::string> choices_;
  Value default_;
  std::string help_;
  std::string metavar_;
  std::function<Value(const std::string&)> type_;
};

// The parsed options: every argument's dest with its value or default.
class Namespace {
 public:
  bool has(std::string_view dest) const { return values_.find(dest) != values_.end(); }
  const Value& get(std::string_view dest) const;  // std::out_of_range when absent
  void set(std::string dest, Value value) { values_[std::move(dest)] = std::move(value); }

  // Typed access; a missing dest or a value of another kind gives the empty answer.
  bool flag(std::string_view dest) const;
  std::optional<std::string> str(std::string_view dest) const;
  std::optional<std::vector<std::string>> list(std::string_view dest) const;

 private:
  std::map<std::string, Value, std::less<>> values_;
};

class ArgumentParser {
 public:
  ArgumentParser(std::string prog, std::string description = {}, std::string epilog = {},
                 bool add_help = true);

  // Adds an argument and returns it for the setters (the reference stays valid). Positionals
  // are always required, options never are. std::logic_error on a programming mistake
  // (conflicting option string, malformed name).
  Argument& add_argument(std::vector<std::string> names);
  // Text printed by an Action::Version argument.
  void set_version(std::string text) { version_ = std::move(text); }

  const std::string& prog() const { return prog_; }
  const std::string& description() const { return description_; }
  const std::string& epilog() const { return epilog_; }
  // Every argument in the order added, "-h/--help" first when the parser adds it.
  const std::deque<Argument>& arguments() const { return arguments_; }
  bool has_dest(std::string_view dest) const;
  // How help shows an argument: "-f {a,b}, --format {a,b}", "-q, --quiet", "input_file".
  std::string invocation(const Argument& a) const;
  // The placeholder of an argument's value: its metavar, "{a,b}" for choices, else DEST.
  std::string metavar_of(const Argument& a) const;

  // Parses the arguments (without the program name).
  Namespace parse_args(const std::vector<std::string>& args, std::ostream& out,
                       std::ostream& err) const;
  Namespace parse_args(const std::vector<std::string>& args) const;

  // width <= 0: the terminal width (COLUMNS, else the terminal of standard output, else 80)
  // minus 2, as help formatters customarily leave a margin.
  std::string format_usage(int width = 0) const;
  std::string format_help(int width = 0) const;

 private:
  const Argument* find_exact(std::string_view option) const;
  [[noreturn]] void fail(std::ostream& err, const std::string& message) const;
  std::string display_name(const Argument& a) const;
  Value convert(const Argument& a, const std::string& text, std::ostream& err) const;

  std::string prog_;
  std::string description_;
  std::string epilog_;
  std::string version_;
  std::deque<Argument> arguments_;  // in the order added
};

// Width of the terminal for help text: COLUMNS, else standard output's terminal, else 80.
int terminal_columns();

// Wraps text at blanks (and after a hyphen inside a word) into lines of at most `width`
// characters; runs of white space count as one blank. Words longer than a line are cut.
std::vector<std::string> wrap_text(std::string_view text, size_t width);

}  // namespace velk::util::argparse
