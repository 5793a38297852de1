/*
 * Reads command-line words into a Namespace of values against arguments registered with
 * add_argument, which derives each argument's dest from its names. parse_args works in three
 * passes: each word is classified (exact option, option with "=value", unique abbreviation or
 * attached short value, positional, unknown), then defaults are filled in, then the words are
 * acted on in order. Errors go through fail, which writes the usage and a message to `err` and
 * throws ParseExit{2}; help and version write to `out` and throw ParseExit{0}. format_usage and
 * format_help lay text out for a width taken from the caller, COLUMNS or the terminal, using
 * wrap_text and fill_parts.
 */
#include "velk/util/argparse.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace velk::util::argparse {

namespace {

// Any word of two or more bytes starting with '-' is option-like; a lone "-" is not, so parsing
// treats it as a positional word.
bool is_option_name(std::string_view s) { return s.size() >= 2 && s[0] == '-'; }
bool is_long_option_name(std::string_view s) { return s.size() >= 3 && s[0] == '-' && s[1] == '-'; }

// Quoted the way users of these parsers see values in messages: 'x', or "x" when the
// text holds a single quote and no double quote.
std::string quote(std::string_view s) {
  // "it's" holds a single quote and no double quote, so it is shown as "it's"; a text with both
  // kinds of quote gets single quotes, with each single quote escaped by a backslash.
  char q = (s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos) ? '"' : '\'';
  std::string out(1, q);
  for (unsigned char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(q)) { out += '\\'; out += static_cast<char>(c); }
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7f) {
      static const char* digits = "0123456789abcdef";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += q;
  return out;
}

// "-5", "-1.5", "-.5": taken as values, not options (no option of ours looks like a number).
bool looks_like_negative_number(std::string_view s) {
  // "-5" and "-1.5" pass; "-.5" passes with no integer digits; "-5." fails for lack of fraction
  // digits, and "-x" fails at the first non-digit.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t i = 1;
  size_t int_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++int_digits;
  if (i == s.size()) return int_digits > 0;
  if (s[i] != '.') return false;
  ++i;
  size_t frac_digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++frac_digits;
  return i == s.size() && frac_digits > 0;
}

// Store and Append read a value; every other action is a flag acting on its own.
bool takes_value(Action action) { return action == Action::Store || action == Action::Append; }

// Bytes with the high bit set count as letters, so words in UTF-8 scripts can be split too.
bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || (c & 0x80); }

// Splits one word into pieces that may end a line: after a hyphen with two letters before
// it and two letters after it ("comma-" "separated", but not "32-bit").
void split_word(std::string_view word, std::vector<std::string>& chunks) {
  // The loop bound keeps both letters after a hyphen in range, and `i < start + 2` makes each
  // split piece hold at least two bytes before its own hyphen. "x-ray" is never split, since its
  // hyphen sits at offset 1.
  size_t start = 0;
  for (size_t i = start + 2; i + 2 < word.size(); ++i) {
    if (word[i] != '-' || i < start + 2) continue;
    if (!is_letter(word[i - 2]) || !is_letter(word[i - 1])) continue;
    if (!is_letter(word[i + 1]) || !is_letter(word[i + 2])) continue;
    chunks.emplace_back(word.substr(start, i + 1 - start));
    start = i + 1;
  }
  chunks.emplace_back(word.substr(start));
}

}  // namespace

// Any whitespace, newlines included, collapses to a single blank between words. Lines are filled
// greedily, and a blank that would start a line is dropped.
std::vector<std::string> wrap_text(std::string_view text, size_t width) {
  // Chunks in reading order: words (split after hyphens) and single blanks between them.
  std::vector<std::string> chunks;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i >= text.size()) break;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (!chunks.empty()) chunks.emplace_back(" ");
    split_word(text.substr(i, j - i), chunks);
    i = j;
  }
  // Reversed so the next chunk is at the back, where taking it is a cheap pop_back.
  std::reverse(chunks.begin(), chunks.end());

  std::vector<std::string> lines;
  // A width of 0 is treated as 1, so each pass places at least one byte and the loop ends.
  const size_t w = std::max<size_t>(width, 1);
  while (!chunks.empty()) {
    std::vector<std::string> line;
    size_t len = 0;
    if (chunks.back() == " " && !lines.empty()) chunks.pop_back();
    while (!chunks.empty() && len + chunks.back().size() <= w) {
      len += chunks.back().size();
      line.push_back(std::move(chunks.back()));
      chunks.pop_back();
    }
    // The next chunk cannot fit even on an empty line. With width 10 and an empty line,
    // "abcd-efghijkl" is cut at its hyphen, and "abcd-" stays on this line.
    if (!chunks.empty() && chunks.back().size() > w) {
      // A word longer than a whole line: cut it, preferably after a hyphen.
      std::string& chunk = chunks.back();
      size_t space_left = w > len ? w - len : 1;
      size_t end = space_left;
      if (chunk.size() > space_left) {
        // The cut falls after the last hyphen within the room, but not at a hyphen preceded only
        // by hyphens, so a leading "--" is never cut off alone.
        size_t hyphen = chunk.rfind('-', space_left - 1);
        if (hyphen != std::string::npos && hyphen > 0 &&
            chunk.find_first_not_of('-') < hyphen)
          end = hyphen + 1;
      }
      line.push_back(chunk.substr(0, end));
      chunk.erase(0, end);
      if (chunk.empty()) chunks.pop_back();
    }
    // A blank that ended the line is dropped; a line left empty is not pushed.
    if (!line.empty() && line.back() == " ") line.pop_back();
    if (!line.empty()) {
      std::string joined;
      for (auto& piece : line) joined += piece;
      lines.push_back(std::move(joined));
    }
  }
  return lines;
}

// COLUMNS wins only when it is a whole number from 1 to 99999 with nothing after it. Otherwise the
// window size of standard output is used, and 80 when that call fails or reports zero columns.
int terminal_columns() {
  if (const char* env = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && v > 0 && v < 100000) return static_cast<int>(v);
  }
  struct winsize ws {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// ---------------------------------------------------------------------------------------
// Namespace

const Value& Namespace::get(std::string_view dest) const {
  // Unlike flag, str and list below, an unknown dest throws.
  auto it = values_.find(dest);
  if (it == values_.end()) throw std::out_of_range("no parsed value named " + std::string(dest));
  return it->second;
}

// Both an unknown dest and a value of another type give false here and nullopt in str and list;
// str on a list dest, for instance, gives nullopt.
bool Namespace::flag(std::string_view dest) const {
  auto it = values_.find(dest);
  if (it == values_.end()) return false;
  const bool* b = std::get_if<bool>(&it->second);
  return b && *b;
}

std::optional<std::string> Namespace::str(std::string_view dest) const {
  auto it = values_.find(dest);
  if (it == values_.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

std::optional<std::vector<std::string>> Namespace::list(std::string_view dest) const {
  auto it = values_.find(dest);
  if (it == values_.end()) return std::nullopt;
  if (const auto* l = std::get_if<std::vector<std::string>>(&it->second)) return *l;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// ArgumentParser: construction

bool Argument::is_positional() const { return !is_option_name(names_.front()); }

bool Argument::takes_value() const { return argparse::takes_value(action_); }

// The help option is registered first, so it leads usage and help, and a later "-h" or "--help" in
// add_argument throws as a conflict.
ArgumentParser::ArgumentParser(std::string prog, std::string description, std::string epilog,
                               bool add_help)
    : prog_(std::move(prog)), description_(std::move(description)), epilog_(std::move(epilog)) {
  if (add_help) add_argument({"-h", "--help"}).action(Action::Help).help("show this help message and exit");
}

// A positional has exactly one name, which is its dest. An option's dest is its first long name
// without "--", else its first name without "-", with dashes turned into underscores: {"-n",
// "--dry-run"} gives dry_run, and {"-n"} gives n.
Argument& ArgumentParser::add_argument(std::vector<std::string> names) {
  if (names.empty()) throw std::logic_error("argument without a name");
  Argument a(std::move(names));
  const auto& n = a.names_;
  if (!is_option_name(n.front())) {
    if (n.size() != 1) throw std::logic_error("a positional argument has one name");
    a.dest_ = n.front();
  } else {
    for (const auto& name : n) {
      if (!is_option_name(name)) throw std::logic_error("option string must start with '-': " + name);
      if (find_exact(name)) throw std::logic_error("conflicting option string: " + name);
    }
    auto it = std::find_if(n.begin(), n.end(), [](const std::string& s) { return is_long_option_name(s); });
    std::string base = it != n.end() ? it->substr(2) : n.front().substr(1);
    std::replace(base.begin(), base.end(), '-', '_');
    a.dest_ = base;
  }
  // arguments_ is a deque, so pushing back keeps the references returned by earlier calls valid
  // while callers keep chaining setters on them.
  arguments_.push_back(std::move(a));
  return arguments_.back();
}

bool ArgumentParser::has_dest(std::string_view dest) const {
  return std::any_of(arguments_.begin(), arguments_.end(),
                     [&](const Argument& a) { return a.dest_ == dest; });
}

// Returns the first argument added with exactly this option name; positional names are skipped, so
// a word equal to a positional's dest is never an option.
const Argument* ArgumentParser::find_exact(std::string_view option) const {
  for (const auto& a : arguments_)
    for (const auto& n : a.names_)
      if (is_option_name(n) && n == option) return &a;
  return nullptr;
}

// Names for error messages: a positional's metavar or dest, or all of an option's names joined by
// '/', as in "-h/--help".
std::string ArgumentParser::display_name(const Argument& a) const {
  if (!is_option_name(a.names_.front())) return a.metavar_.empty() ? a.dest_ : a.metavar_;
  std::string s;
  for (const auto& n : a.names_) {
    if (!s.empty()) s += '/';
    s += n;
  }
  return s;
}

// In order: an explicit metavar, the choices as "{a,b}", a positional's dest, or an option's dest
// in upper case ("--dry-run" gives DRY_RUN).
std::string ArgumentParser::metavar_of(const Argument& a) const {
  if (!a.metavar_.empty()) return a.metavar_;
  if (!a.choices_.empty()) {
    std::string s = "{";
    for (size_t i = 0; i < a.choices_.size(); ++i) {
      if (i) s += ',';
      s += a.choices_[i];
    }
    return s + "}";
  }
  if (!is_option_name(a.names_.front())) return a.dest_;
  std::string up = a.dest_;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return up;
}

// Each option name is followed by its metavar when it takes a value: "-o OUT, --output OUT".
std::string ArgumentParser::invocation(const Argument& a) const {
  if (!is_option_name(a.names_.front())) return metavar_of(a);
  std::string s;
  for (const auto& n : a.names_) {
    if (!s.empty()) s += ", ";
    s += n;
    if (takes_value(a.action_)) {
      s += ' ';
      s += metavar_of(a);
    }
  }
  return s;
}

// ---------------------------------------------------------------------------------------
// Formatting

namespace {

// An explicit positive width is used as given; otherwise the terminal width minus 2, but never
// below 11.
int effective_width(int width) {
  if (width > 0) return width;
  return std::max(terminal_columns() - 2, 11);
}

// Greedy line filling for usage parts; `first_len` is what the first line already holds.
std::vector<std::string> fill_parts(const std::vector<std::string>& parts, const std::string& indent,
                                    size_t text_width, std::optional<size_t> prefix_len) {
  std::vector<std::string> lines;
  std::vector<std::string> line;
  // Starts one below the used length because each part adds its size plus one blank. With a
  // 4-blank indent, line_len is 3, and a part "abc" brings it to 7, the visible length of "
  // abc".
  size_t line_len = (prefix_len ? *prefix_len : indent.size()) - 1;
  auto flush = [&] {
    std::string s = indent;
    for (size_t i = 0; i < line.size(); ++i) s += (i ? " " : "") + line[i];
    lines.push_back(std::move(s));
    line.clear();
  };
  for (const auto& part : parts) {
    // A part wider than text_width still goes on a line of its own; the !line.empty() test never
    // flushes an empty line.
    if (line_len + 1 + part.size() > text_width && !line.empty()) {
      flush();
      line_len = indent.size() - 1;
    }
    line.push_back(part);
    line_len += part.size() + 1;
  }
  if (!line.empty()) flush();
  // The first line drops its indent because the caller puts "usage: " in front of it.
  if (prefix_len && !lines.empty()) lines[0] = lines[0].substr(indent.size());
  return lines;
}

}  // namespace

std::string ArgumentParser::format_usage(int width) const {
  const size_t text_width = static_cast<size_t>(effective_width(width));
  const std::string prefix = "usage: ";
  std::vector<std::string> opt_parts;
  std::vector<std::string> pos_parts;
  for (const auto& a : arguments_) {
    if (is_option_name(a.names_.front())) {
      std::string p = "[" + a.names_.front();
      if (takes_value(a.action_)) p += " " + metavar_of(a);
      opt_parts.push_back(p + "]");
    } else if (a.action_ == Action::Append) {
      // An appending positional is shown as one required value and optional repeats: "FILE [FILE
      // ...]".
      pos_parts.push_back(metavar_of(a) + " [" + metavar_of(a) + " ...]");
    } else {
      pos_parts.push_back(metavar_of(a));
    }
  }
  std::string usage = prog_;
  for (const auto& p : opt_parts) usage += " " + p;
  for (const auto& p : pos_parts) usage += " " + p;
  if (prefix.size() + usage.size() <= text_width) return prefix + usage + "\n";

  std::vector<std::string> lines;
  // When the program name takes at most three quarters of the width, later lines line up after
  // "usage: prog ". With prog "velk", the indent is 7 + 4 + 1 = 12 blanks.
  if (prefix.size() + prog_.size() <= 0.75 * static_cast<double>(text_width)) {
    std::string indent(prefix.size() + prog_.size() + 1, ' ');
    std::vector<std::string> first = {prog_};
    if (!opt_parts.empty()) {
      first.insert(first.end(), opt_parts.begin(), opt_parts.end());
      lines = fill_parts(first, indent, text_width, prefix.size());
      // Positionals start on a line of their own after the options.
      auto more = fill_parts(pos_parts, indent, text_width, std::nullopt);
      lines.insert(lines.end(), more.begin(), more.end());
    } else {
      first.insert(first.end(), pos_parts.begin(), pos_parts.end());
      lines = fill_parts(first, indent, text_width, prefix.size());
    }
  } else {
    // A long program name gets a line of its own.
    std::string indent(prefix.size(), ' ');
    std::vector<std::string> parts = opt_parts;
    parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
    lines = fill_parts(parts, indent, text_width, std::nullopt);
    // If everything fits on one line under the name, it stays together; otherwise options and
    // positionals are wrapped as separate groups.
    if (lines.size() > 1) {
      lines = fill_parts(opt_parts, indent, text_width, std::nullopt);
      auto more = fill_parts(pos_parts, indent, text_width, std::nullopt);
      lines.insert(lines.end(), more.begin(), more.end());
    }
    // The name becomes the first line, right after the prefix that out starts with.
    lines.insert(lines.begin(), prog_);
  }
  std::string out = prefix;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out + "\n";
}

std::string ArgumentParser::format_help(int width) const {
  const size_t w = static_cast<size_t>(effective_width(width));
  const size_t indent = 2;
  // The help column is capped at 24 and at w - 20, but is never below 4.
  const size_t max_help_position = std::min<size_t>(24, std::max<size_t>(w > 20 ? w - 20 : 0, indent * 2));
  size_t action_max_length = 0;
  for (const auto& a : arguments_)
    action_max_length = std::max(action_max_length, invocation(a).size() + indent);
  // Two blanks past the longest indented invocation, within the cap. At width 80, with "-o OUT,
  // --output OUT" (20) the longest, this gives min(22 + 2, 24) = 24, so help_width is 56 and
  // action_width 20.
  const size_t help_position = std::min(action_max_length + 2, max_help_position);
  const size_t help_width = std::max<size_t>(w > help_position ? w - help_position : 0, 11);
  const size_t action_width = help_position - indent - 2;

  auto format_section = [&](const char* title, bool positional) {
    std::string out;
    for (const auto& a : arguments_) {
      // `positional` true selects the arguments whose first name is not an option name.
      if (is_option_name(a.names_.front()) == positional) continue;
      std::string header = std::string(indent, ' ') + invocation(a);
      size_t indent_first = 0;
      if (a.help_.empty()) {
        out += header + "\n";
        continue;
      }
      // A short invocation is padded to the help column and shares its line with the help; a
      // longer one ends its line, and the first help line starts at help_position.
      if (invocation(a).size() <= action_width) {
        header.resize(indent + action_width, ' ');
        header += "  ";
      } else {
        header += "\n";
        indent_first = help_position;
      }
      out += header;
      auto lines = wrap_text(a.help_, help_width);
      for (size_t i = 0; i < lines.size(); ++i)
        out += std::string(i == 0 ? indent_first : help_position, ' ') + lines[i] + "\n";
      // Help made only of blanks wraps to no lines, so the padded header's line still gets its
      // end.
      if (lines.empty()) out += "\n";
    }
    if (out.empty()) return out;
    return std::string(title) + ":\n" + out;
  };

  std::vector<std::string> blocks;
  std::string usage = format_usage(static_cast<int>(w));
  // Every block loses its final newline here or below, and the join puts exactly one blank line
  // between blocks.
  blocks.push_back(usage.substr(0, usage.size() - 1));
  // The description and the epilog are printed as written.
  if (!description_.empty()) blocks.push_back(description_);
  for (auto s : {format_section("positional arguments", true), format_section("options", false)})
    if (!s.empty()) blocks.push_back(s.substr(0, s.size() - 1));
  if (!epilog_.empty()) blocks.push_back(epilog_);

  std::string out;
  for (auto& b : blocks) {
    while (!b.empty() && b.back() == '\n') b.pop_back();
    if (!out.empty()) out += "\n\n";
    out += b;
  }
  return out + "\n";
}

// ---------------------------------------------------------------------------------------
// Parsing

void ArgumentParser::fail(std::ostream& err, const std::string& message) const {
  // Never returns: callers such as the short-flag cluster code use a pointer right after a failing
  // test because fail throws.
  err << format_usage() << prog_ << ": error: " << message << "\n";
  err.flush();
  throw ParseExit{2};
}

// The word stays a string unless a type converter is set. Choices are checked only when the value
// is a string, so a converter that returns another type skips that check.
Value ArgumentParser::convert(const Argument& a, const std::string& text, std::ostream& err) const {
  Value v = text;
  if (a.type_) {
    try {
      v = a.type_(text);
    } catch (const ArgumentTypeError& e) {
      fail(err, "argument " + display_name(a) + ": " + e.what());
    }
  }
  if (!a.choices_.empty()) {
    const std::string* s = std::get_if<std::string>(&v);
    if (s && std::find(a.choices_.begin(), a.choices_.end(), *s) == a.choices_.end()) {
      std::string choices;
      for (size_t i = 0; i < a.choices_.size(); ++i) choices += (i ? ", " : "") + quote(a.choices_[i]);
      fail(err, "argument " + display_name(a) + ": invalid choice: " + quote(*s) +
                    " (choose from " + choices + ")");
    }
  }
  return v;
}

namespace {

// How one command-line word was read.
struct Classified {
  // Positional is the default, so a word that classification leaves untouched is read as a value.
  enum Kind { Positional, Option, Unknown, EndOfOptions } kind = Positional;
  const Argument* argument = nullptr;
  std::string option;                    // the option string it stands for
  std::optional<std::string> explicit_;  // value given inside the word
  bool attached = false;                 // the value was attached without '=' ("-fpe")
};

// The options a word that is not an exact option string may stand for, in the order they
// were added: "--pre[=value]" matches the long options beginning with "--pre"; "-xREST"
// matches the short option "-x" with REST attached, and the options beginning with "-xREST".
std::vector<Classified> option_matches(const std::deque<Argument>& arguments, std::string_view arg) {
  std::vector<Classified> out;
  // Long words match by the part before '=': "--verb=2" matches "--verbose" and carries "2" as its
  // value.
  if (arg.size() >= 2 && arg[0] == '-' && arg[1] == '-') {
    size_t eq = arg.find('=');
    std::string_view prefix = arg.substr(0, eq);
    for (const auto& a : arguments)
      for (const auto& n : a.names())
        if (is_option_name(n) && n.starts_with(prefix)) {
          Classified c{Classified::Option, &a, n, std::nullopt, false};
          if (eq != std::string_view::npos) c.explicit_ = std::string(arg.substr(eq + 1));
          out.push_back(std::move(c));
        }
  } else if (arg.size() >= 2 && arg[0] == '-') {
    // A short word can match twice: with "-v" and "-vvv" both defined, "-vv" matches "-v" with "v"
    // attached and "-vvv" by prefix, and is reported as ambiguous.
    std::string_view short_prefix = arg.substr(0, 2);
    for (const auto& a : arguments)
      for (const auto& n : a.names()) {
        if (!is_option_name(n)) continue;
        if (n == short_prefix) {
          Classified c{Classified::Option, &a, n, std::nullopt, false};
          if (arg.size() > 2) {
            c.explicit_ = std::string(arg.substr(2));
            c.attached = true;
          }
          out.push_back(std::move(c));
        } else if (n.starts_with(arg)) {
          out.push_back({Classified::Option, &a, n, std::nullopt, false});
        }
      }
  }
  return out;
}

}  // namespace

Namespace ArgumentParser::parse_args(const std::vector<std::string>& args) const {
  return parse_args(args, std::cout, std::cerr);
}

Namespace ArgumentParser::parse_args(const std::vector<std::string>& args, std::ostream& out,
                                     std::ostream& err) const {
  // 1. Classify every word first, so that an ambiguous abbreviation is reported before
  //    anything is acted upon.
  std::vector<Classified> words(args.size());
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    Classified& c = words[i];
    // After "--" every word stays positional, even one starting with '-'.
    if (options_ended) continue;
    if (arg == "--") {
      c.kind = Classified::EndOfOptions;
      options_ended = true;
      continue;
    }
    // A lone "-" and words not starting with '-' stay positional.
    if (arg.size() < 2 || arg[0] != '-') continue;
    if (const Argument* a = find_exact(arg)) {
      c = {Classified::Option, a, arg, std::nullopt, false};
      continue;
    }
    // "--out=x" where "--out" is an exact name: the value is split off here, before abbreviations
    // are tried.
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      if (const Argument* a = find_exact(std::string_view(arg).substr(0, eq))) {
        c = {Classified::Option, a, arg.substr(0, eq), arg.substr(eq + 1), false};
        continue;
      }
    }
    auto matches = option_matches(arguments_, arg);
    // Ambiguity is reported during classification, before any word is acted on, so no value is
    // stored and no help is printed.
    if (matches.size() > 1) {
      std::string names;
      for (size_t k = 0; k < matches.size(); ++k) names += (k ? ", " : "") + matches[k].option;
      fail(err, "ambiguous option: " + arg + " could match " + names);
    }
    if (matches.size() == 1) {
      c = std::move(matches.front());
      continue;
    }
    // A dash word that matches no option stays positional when it is a negative number or contains
    // a blank; any other becomes an unrecognized extra.
    if (looks_like_negative_number(arg)) continue;
    if (arg.find(' ') != std::string::npos) continue;
    c.kind = Classified::Unknown;
  }

  // 2. Defaults.
  Namespace ns;
  // A StoreTrue argument without a default gets false; Help and Version get no entry; every other
  // argument gets its default, which may be an empty monostate.
  for (const auto& a : arguments_)
    if (a.action_ == Action::StoreTrue && std::holds_alternative<std::monostate>(a.default_))
      ns.set(a.dest_, false);
    else if (a.action_ != Action::Help && a.action_ != Action::Version)
      ns.set(a.dest_, a.default_);

  // 3. Act on the words in order.
  std::vector<std::string> extras;
  std::vector<const Argument*> positionals;
  for (const auto& a : arguments_)
    if (!is_option_name(a.names_.front())) positionals.push_back(&a);
  size_t next_positional = 0;
  bool appending_filled = false;  // the positional at next_positional appends and has a value

  // Append extends whatever list the dest holds, the default included: with default {"a"}, "--x b"
  // gives {"a", "b"}. Other actions replace the value.
  auto apply_value = [&](const Argument& a, const std::string& text) {
    Value v = convert(a, text, err);
    if (a.action_ == Action::Append) {
      std::vector<std::string> items;
      if (auto l = ns.list(a.dest_)) items = *l;
      if (auto* s = std::get_if<std::string>(&v)) items.push_back(*s);
      else if (auto* l = std::get_if<std::vector<std::string>>(&v)) items.insert(items.end(), l->begin(), l->end());
      ns.set(a.dest_, std::move(items));
    } else {
      ns.set(a.dest_, std::move(v));
    }
  };
  // Help and Version write their text and end parsing by throwing; StoreTrue sets true, and other
  // actions do nothing here.
  auto apply_flag = [&](const Argument& a) {
    switch (a.action_) {
      case Action::StoreTrue:
        ns.set(a.dest_, true);
        break;
      case Action::Help:
        out << format_help();
        out.flush();
        throw ParseExit{0};
      case Action::Version:
        out << version_ << "\n";
        out.flush();
        throw ParseExit{0};
      default:
        break;
    }
  };

  for (size_t i = 0; i < args.size(); ++i) {
    const Classified& c = words[i];
    if (c.kind == Classified::EndOfOptions) continue;
    if (c.kind == Classified::Unknown) {
      extras.push_back(args[i]);
      continue;
    }
    if (c.kind == Classified::Positional) {
      // Positional words beyond the last positional argument become extras.
      if (next_positional < positionals.size()) {
        const Argument& p = *positionals[next_positional];
        apply_value(p, args[i]);
        // An appending positional takes every positional word from here on (one or more).
        if (p.action_ == Action::Append) appending_filled = true;
        else ++next_positional;
      } else {
        extras.push_back(args[i]);
      }
      continue;
    }

    // An option, possibly with a value inside the word or a cluster of short flags.
    const Argument* a = c.argument;
    std::string option = c.option;
    std::optional<std::string> explicit_value = c.explicit_;
    bool attached = c.attached;
    std::vector<const Argument*> flags;
    for (;;) {
      // A flag word may carry a value only as a cluster of short flags, which this loop unpacks
      // one flag at a time.
      if (!takes_value(a->action_)) {
        if (!explicit_value) {
          flags.push_back(a);
          break;
        }
        // After a two-byte flag, the attached rest is read as further short options. With "-qdo",
        // -q is queued and -d follows with "o"; if -d takes a value, "o" is its value, otherwise
        // the loop goes on to "-o".
        if (attached && !explicit_value->empty() && option.size() == 2) {
          // "-qd": -q, then -d with whatever follows.
          flags.push_back(a);
          std::string next = std::string("-") + (*explicit_value)[0];
          const Argument* na = find_exact(next);
          if (!na) fail(err, "argument " + display_name(*a) + ": ignored explicit argument " + quote(*explicit_value));
          a = na;
          option = next;
          std::string rest = explicit_value->substr(1);
          explicit_value = rest.empty() ? std::nullopt : std::optional<std::string>(rest);
          continue;
        }
        // A flag given a value, as in "--quiet=1", is an error.
        fail(err, "argument " + display_name(*a) + ": ignored explicit argument " + quote(*explicit_value));
      }
      // An option with one value: inside the word, or the next word if it is not an option.
      for (const Argument* f : flags) apply_flag(*f);
      flags.clear();
      if (explicit_value) {
        apply_value(*a, *explicit_value);
      } else {
        size_t j = i + 1;
        // The value must be a word classified as positional, so "-o -x" fails, while "-o -5" works
        // when "-5" matches no option.
        if (j >= args.size() || words[j].kind != Classified::Positional)
          fail(err, "argument " + display_name(*a) + ": expected one argument");
        apply_value(*a, args[j]);
        // The value word is consumed so the loop does not read it again.
        i = j;
      }
      break;
    }
    // A cluster of flags only, such as "-qh", applies them in order, so help is printed after -q
    // is set.
    for (const Argument* f : flags) apply_flag(*f);
  }

  // An appending positional that received at least one value counts as satisfied; one that
  // received none is reported as required below.
  if (appending_filled) ++next_positional;
  if (next_positional < positionals.size()) {
    std::string names;
    for (size_t k = next_positional; k < positionals.size(); ++k)
      names += (k > next_positional ? ", " : "") + display_name(*positionals[k]);
    fail(err, "the following arguments are required: " + names);
  }
  // Missing positionals are reported before unrecognized words, so only the first of the two
  // errors is shown.
  if (!extras.empty()) {
    std::string s;
    for (size_t k = 0; k < extras.size(); ++k) s += (k ? " " : "") + extras[k];
    fail(err, "unrecognized arguments: " + s);
  }
  return ns;
}

}  // namespace velk::util::argparse
