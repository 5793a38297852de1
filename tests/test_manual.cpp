// The manual pages and completions against the option tables that --help prints: every
// option, positional and choice of every program is in its page and its completions, and
// the examples of the help epilog are the page's.
#include <gtest/gtest.h>

#include <string>

#include "velk/main.h"
#include "velk/manual.h"

namespace velk::manual {
namespace {

namespace argparse = util::argparse;

// Plain substring test; the checks below add spaces, quotes or parentheses around a word so that a
// shorter name cannot match inside a longer one.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(Manual, EveryOptionOfHelpIsInThePageAndTheCompletions) {
  const auto& all = program_manuals();
  // At least two programs, so the SEE ALSO check below has another program to find.
  ASSERT_GE(all.size(), 2u);
  for (const auto& program : all) {
    SCOPED_TRACE(program.name);
    const argparse::ArgumentParser parser = program.make_parser();
    // A width of 1000 keeps every help line unwrapped, so names and examples appear whole.
    const std::string help = parser.format_help(1000);
    const std::string page = render_man_page(program, all);
    const std::string bash = render_bash_completion(program);
    const std::string zsh = render_zsh_completion(program);
    for (const auto& a : parser.arguments()) {
      for (const auto& name : a.names()) {
        SCOPED_TRACE(name);
        if (a.is_positional()) {
          // Help and page show a positional by its placeholder, the completion by its name.
          const std::string shown = parser.metavar_of(a);
          ASSERT_TRUE(contains(help, shown));
          EXPECT_TRUE(contains(page, "\\fI" + roff_escape(shown) + "\\fR"));
          EXPECT_TRUE(contains(zsh, "':" + name + ":_files'"));
          continue;
        }
        ASSERT_TRUE(contains(help, name));
        // Options show in bold and roff-escaped, so "--format" must appear as \fB\-\-format\fR.
        EXPECT_TRUE(contains(page, "\\fB" + roff_escape(name) + "\\fR"));
        // The bash completion lists words inside a quoted string, so each name must be bounded by
        // a space or a quote on both sides.
        EXPECT_TRUE(contains(bash, " " + name + " ") || contains(bash, "'" + name + " ") ||
                    contains(bash, " " + name + "'"));
        EXPECT_TRUE(contains(zsh, name));
      }
      for (const auto& choice : a.choices()) {
        SCOPED_TRACE(choice);
        EXPECT_TRUE(contains(page, "\\fB" + roff_escape(choice) + "\\fR"));
        EXPECT_TRUE(contains(bash, " " + choice + " ") || contains(bash, "'" + choice + " ") ||
                    contains(bash, " " + choice + "'"));
        // The zsh completion groups choices in parentheses, so a choice may also be bounded by "("
        // or ")".
        EXPECT_TRUE(contains(zsh, " " + choice + " ") || contains(zsh, "(" + choice + " ") ||
                    contains(zsh, " " + choice + ")"));
      }
      // Only the first 30 escaped characters of an option's help must appear in the page.
      if (!a.is_positional()) EXPECT_TRUE(contains(page, roff_escape(a.help()).substr(0, 30))) << a.help();
    }
    // The other programs are named under SEE ALSO.
    for (const auto& other : all)
      if (other.name != program.name) EXPECT_TRUE(contains(page, ".BR " + roff_escape(other.name) + " (1)"));
  }
}

TEST(Manual, VelkPageHasTheHelpExamplesStatusesAndEnvironment) {
  const ProgramManual* velk = find_program_manual("velk");
  ASSERT_NE(velk, nullptr);
  const std::string help = make_main_parser().format_help(1000);
  const std::string page = render_man_page(*velk, program_manuals());
  // Each epilog example appears in help as a description indented two spaces, a newline, then the
  // command indented four; the page must carry both as whole lines.
  for (const auto& [description, command] : MAIN_EXAMPLES) {
    EXPECT_TRUE(contains(help, "  " + std::string(description) + "\n    " + std::string(command) + "\n"));
    EXPECT_TRUE(contains(page, roff_escape(description) + "\n")) << description;
    EXPECT_TRUE(contains(page, roff_escape(command) + "\n")) << command;
  }
  // Each exit status, including 0 and 2, is a tagged paragraph with its number in bold.
  for (int status : {0, 2, E_MISSING_RULES, E_MISSING_FILE, E_INVALID_RULE, E_CORRUPT_FILE, E_FILE_LIMITATION,
                     E_INVALID_SIG, E_INVALID_FILE_TYPE, E_INVALID_FILE_ARCH, E_INVALID_FILE_OS, E_EMPTY_REPORT,
                     E_INVALID_INPUT_FORMAT, E_INVALID_FEATURE_EXTRACTOR, E_UNEXPECTED})
    EXPECT_TRUE(contains(page, ".TP\n\\fB" + std::to_string(status) + "\\fR\n")) << status;
  for (const char* variable : {"VELK_SAVE_WORKSPACE", "VELK_SAMPLES_DIR", "VELK_VMRAY_ARCHIVE_PASSWORD",
                               "XDG_CACHE_HOME"})
    EXPECT_TRUE(contains(page, "\\fB" + roff_escape(variable) + "\\fR")) << variable;
  // The page opens with a roff comment line starting ".\" Generated".
  EXPECT_TRUE(page.starts_with(".\\\" Generated")) << page.substr(0, 80);
  EXPECT_TRUE(contains(page, "\n.TH VELK 1 "));
}

// roff_escape turns hyphens into \-, backslashes into \e, and guards a leading dot or apostrophe
// with \& so roff does not read the line as a request; the same characters later in a line stay as
// they are.
TEST(Manual, RoffEscape) {
  struct Case {
    const char* text;
    const char* roff;
  } cases[] = {
      {"--format", "\\-\\-format"},
      {"a\\b", "a\\eb"},
      {".cache at the start", "\\&.cache at the start"},
      {"'quoted' at the start", "\\&'quoted' at the start"},
      {"not at the start: .x 'y'", "not at the start: .x 'y'"},
  };
  for (const auto& c : cases) EXPECT_EQ(roff_escape(c.text), c.roff) << c.text;
}

}  // namespace
}  // namespace velk::manual
