// Rule sets: names, dependencies and cycles, subscope rules, the namespace index, the scope
// lists in dependency order, the tag filter, and loading rules from files and directories
// (walking, nursery marking, the loader's meta keys and its errors).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velk/log.h"
#include "velk/rules/ruleset.h"

namespace velk::rules {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// A rule document. `features` is the YAML of the root node, indented by 4.
std::string rule_text(const std::string& name, const std::string& features,
                      const std::string& static_scope = "function", const std::string& dynamic_scope = "unsupported",
                      const std::string& extra_meta = "") {
  // Builds the YAML by plain concatenation, so `extra_meta` lands right after the name line and
  // must be meta keys indented by 4 with a trailing newline, and `features` follows "  features:"
  // and must be list items indented by 4. For example, rule_text("A", api("A")) ends in "dynamic:
  // unsupported\n  features:\n    - api: A\n".
  return "rule:\n"
         "  meta:\n"
         "    name: " +
         name + "\n" + extra_meta +
         "    authors:\n"
         "      - tests\n"
         "    scopes:\n"
         "      static: " +
         static_scope +
         "\n"
         "      dynamic: " +
         dynamic_scope +
         "\n"
         "  features:\n" +
         features;
}

// Parses the text through Rule::from_yaml. With the defaults the rule has static scope function
// and dynamic scope unsupported, which is what most tests below rely on.
Rule make_rule(const std::string& name, const std::string& features, const std::string& static_scope = "function",
               const std::string& dynamic_scope = "unsupported", const std::string& extra_meta = "") {
  return Rule::from_yaml(rule_text(name, features, static_scope, dynamic_scope, extra_meta));
}

// A meta line at indent 4, meant for `extra_meta`; it can be followed by further meta lines, as
// the tag filter tests do with "lib: true" and "description".
std::string ns(const std::string& n) { return "    namespace: " + n + "\n"; }
// Single feature list items at indent 4. Passed alone as `features`, one of these is the whole
// root node of the rule.
std::string api(const std::string& a) { return "    - api: " + a + "\n"; }
std::string match(const std::string& m) { return "    - match: " + m + "\n"; }

// Rules are move-only in use here (copies go through clone()), so the arguments are forwarded into
// the vector.
template <typename... R>
std::vector<Rule> rules_of(R&&... r) {
  std::vector<Rule> out;
  (out.push_back(std::forward<R>(r)), ...);
  return out;
}

// Rule names in list order, so tests can compare whole lists and their order with one EXPECT_EQ.
Strings names(std::span<const Rule* const> rules) {
  Strings out;
  for (const Rule* r : rules) out.push_back(r->name);
  return out;
}
Strings names(const std::vector<Rule>& rules) {
  Strings out;
  for (const Rule& r : rules) out.push_back(r.name);
  return out;
}

// Returns the index of `name`, or list.size() when it is absent; callers compare against size() to
// tell the two cases apart.
size_t position(const Strings& list, const std::string& name) {
  return static_cast<size_t>(std::find(list.begin(), list.end(), name) - list.begin());
}

// Every rule of the list comes after every rule it depends on.
void expect_dependency_order(const RuleSet& set, std::span<const Rule* const> list) {
  // Dependencies are resolved through the set's namespace index, so a match on a namespace counts
  // as a dependency on every rule under it.
  const Strings order = names(list);
  for (size_t i = 0; i < list.size(); ++i)
    for (const std::string& dep : list[i]->get_dependencies(set.rules_by_namespace())) {
      size_t p = position(order, dep);
      // Dependencies missing from this list, such as rules of another scope, give p == size and
      // are skipped. Only those present must come earlier.
      if (p < order.size()) EXPECT_LT(p, i) << list[i]->name << " before its dependency " << dep;
    }
}

// The message of the rule error building a set raises, or "".
std::string build_error(std::vector<Rule> rules) {
  // The set is built only for its side effect of validating; it is dropped at once. Both error
  // types are caught because an empty rule list raises InvalidRuleSet, while the other faults
  // raise InvalidRule.
  try {
    RuleSet set(std::move(rules));
  } catch (const InvalidRule& e) {
    return e.what();
  } catch (const InvalidRuleSet& e) {
    return e.what();
  }
  return "";
}

// Log records, as "LEVEL message".
Strings& captured() {
  // A function-local static so the plain function sink can reach it. It is shared by all tests,
  // which is why each fixture clears it in SetUp.
  static Strings lines;
  return lines;
}
void capture_sink(const log::Record& r) {
  // The "LEVEL message" form is exactly what logged() and lines_starting() compare against, for
  // example "DEBUG loaded rule: ...".
  captured().push_back(std::string(log::level_name(r.level)) + " " + std::string(r.message));
}

class Logged : public testing::Test {
 protected:
  void SetUp() override {
    captured().clear();
    // Debug level is needed so the loader's and the filter's debug records reach the sink at all.
    log::set_root_level(log::Level::Debug);
    log::set_sink(capture_sink);
  }
  void TearDown() override {
    // Restores the sink and the Info level so tests run after this fixture are not affected by the
    // capture.
    log::set_sink(nullptr);
    log::set_root_level(log::Level::Info);
  }
  static bool logged(const std::string& line) {
    // An exact full-line match, so expected strings must carry the level prefix and the whole
    // message.
    return std::find(captured().begin(), captured().end(), line) != captured().end();
  }
  static Strings lines_starting(const std::string& prefix) {
    Strings out;
    for (const auto& l : captured())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
};

// ---------------------------------------------------------------------------------------
// Building

struct BuildErrorCase {
  std::string label;
  // A factory instead of a vector, so a fresh set of rules is built for each case and moved into
  // build_error.
  std::function<std::vector<Rule>()> rules;
  // The full expected text of what(), prefix included.
  std::string message;
};

TEST(RuleSetBuild, Errors) {
  const std::vector<BuildErrorCase> cases = {
      {"duplicate names", [] { return rules_of(make_rule("X", api("A")), make_rule("X", api("B"))); },
       "invalid rule: duplicate rule name: X"},
      {"missing dependency", [] { return rules_of(make_rule("X", match("Y"))); },
       "invalid rule: rule \"X\" depends on missing rule \"Y\""},
      {"missing dependency behind a namespace of another rule",
       [] {
         // Rule A in namespace a/b makes "a/b" and "a" known keys, but not "a/c", so the match in
         // X stays unresolved.
         return rules_of(make_rule("A", api("A"), "function", "unsupported", ns("a/b")), make_rule("X", match("a/c")));
       },
       "invalid rule: rule \"X\" depends on missing rule \"a/c\""},
      {"rule naming itself", [] { return rules_of(make_rule("X", match("X"))); },
       "invalid rule: rule \"X\" has a circular dependency"},
      {"rule naming its own parent namespace",
       [] { return rules_of(make_rule("X", match("a"), "function", "unsupported", ns("a/b"))); },
       "invalid rule: rule \"X\" has a circular dependency"},
      {"two rules naming each other", [] { return rules_of(make_rule("X", match("Y")), make_rule("Y", match("X"))); },
       "invalid rule: rule \"X\" has a circular dependency"},
      {"cycle through a namespace",
       [] {
         return rules_of(make_rule("X", match("n"), "function", "unsupported", ns("m")),
                         make_rule("Y", match("m"), "function", "unsupported", ns("n")));
       },
       "invalid rule: rule \"X\" has a circular dependency"},
      {"cycle through a subscope rule",
       [] { return rules_of(make_rule("X", "    - and:\n      - basic block:\n        - match: X\n")); },
       "invalid rule: rule \"X\" has a circular dependency"},
      {"no rules", [] { return std::vector<Rule>(); }, "invalid rule set: no rules selected"},
  };
  // The label is printed with any failure to show which case broke.
  for (const auto& c : cases) EXPECT_EQ(build_error(c.rules()), c.message) << c.label;
}

TEST(RuleSetBuild, NamespaceIndexListsEveryParent) {
  // The last rule's namespace is an empty YAML string, and the index check below shows it adds no
  // key.
  RuleSet set(rules_of(make_rule("shell", api("A"), "function", "unsupported", ns("c2/shell")),
                       make_rule("upload", api("B"), "function", "unsupported", ns("c2/file-transfer")),
                       make_rule("plain", api("C")),
                       make_rule("empty", api("D"), "function", "unsupported", ns("''"))));
  const NamespaceIndex& index = set.rules_by_namespace();
  // The three keys are c2/shell, c2/file-transfer and their shared parent c2; "plain" and "empty"
  // add none.
  EXPECT_EQ(index.size(), 3u);
  EXPECT_EQ(names(index.at("c2/shell")), Strings{"shell"});
  EXPECT_EQ(names(index.at("c2/file-transfer")), Strings{"upload"});
  // A parent namespace collects the rules of all its children in the given order.
  EXPECT_EQ(names(index.at("c2")), (Strings{"shell", "upload"}));
  // The free index function over the set's rules gives the same parent entry as the set's own
  // index.
  EXPECT_EQ(names(index_rules_by_namespace(set.rules()).at("c2")), (Strings{"shell", "upload"}));
}

TEST(RuleSetBuild, SubscopeRulesFollowTheGivenRulesLevelByLevel) {
  // "outer" holds a basic block subscope, which itself holds an instruction subscope, so two
  // subscope rules are extracted.
  RuleSet set(rules_of(make_rule("outer",
                                 "    - and:\n"
                                 "      - api: A\n"
                                 "      - basic block:\n"
                                 "        - and:\n"
                                 "          - api: B\n"
                                 "          - instruction:\n"
                                 "            - mnemonic: xor\n"),
                       make_rule("second", api("C"))));
  // Only the given rules count as source rules; the extracted ones are appended after them, giving
  // four in all.
  EXPECT_EQ(set.source_rule_count(), 2u);
  // ASSERT rather than EXPECT so the indexing of rules[2] and rules[3] below cannot run out of
  // range.
  ASSERT_EQ(set.size(), 4u);
  const auto& rules = set.rules();
  EXPECT_EQ(rules[0].name, "outer");
  EXPECT_EQ(rules[1].name, "second");
  // Only the "outer/" prefix is checked; the rest of a subscope rule name is not pinned down here.
  EXPECT_TRUE(rules[2].name.starts_with("outer/"));
  EXPECT_EQ(rules[2].scopes.static_, Scope::BASIC_BLOCK);
  EXPECT_TRUE(rules[3].name.starts_with("outer/"));
  EXPECT_EQ(rules[3].scopes.static_, Scope::INSTRUCTION);
  EXPECT_TRUE(rules[3].is_subscope_rule());
  // The nested rule's parent meta names the basic block subscope rule, not "outer", so each level
  // points to the one directly above it.
  EXPECT_EQ(rules[3].get_meta("velk/parent")->text, rules[2].name);
  EXPECT_EQ(names(set.basic_block_rules()), Strings{rules[2].name});
  EXPECT_EQ(names(set.instruction_rules()), Strings{rules[3].name});
  EXPECT_EQ(names(set.function_rules()), (Strings{"outer", "second"}));
}

TEST(RuleSetBuild, ScopeListsAreInDependencyOrder) {
  // Given dependents first, so that only the ordering can put them after what they use.
  RuleSet set(rules_of(make_rule("top", "    - and:\n      - match: middle\n      - match: lib\n"),
                       make_rule("middle", "    - and:\n      - match: block rule\n      - match: base\n"),
                       make_rule("uses namespace", match("lib")),
                       make_rule("base", api("A"), "function", "unsupported", ns("lib/base")),
                       make_rule("block rule", api("B"), "basic block"),
                       make_rule("other base", api("C"), "function", "unsupported", ns("lib/other"))));
  // Five function rules: top, middle, uses namespace, base and other base. "block rule" has basic
  // block scope and goes to its own list.
  const Strings functions = names(set.function_rules());
  EXPECT_EQ(functions.size(), 5u);
  EXPECT_EQ(names(set.basic_block_rules()), Strings{"block rule"});
  // Middle's dependency on "block rule" lies in another scope list and so is skipped by this
  // check.
  expect_dependency_order(set, set.function_rules());
  EXPECT_LT(position(functions, "base"), position(functions, "middle"));
  EXPECT_LT(position(functions, "middle"), position(functions, "top"));
  // "uses namespace" matches "lib", which covers both base and other base, so each of them must
  // precede it.
  EXPECT_LT(position(functions, "other base"), position(functions, "uses namespace"));
}

TEST(RuleSetBuild, RuleWithStaticAndDynamicScopeIsInBothLists) {
  // "both" has a static and a dynamic scope; "global only" has global for both.
  RuleSet set(rules_of(make_rule("both", api("A"), "function", "call"),
                       make_rule("global only", "    - os: windows\n", "global", "global")));
  EXPECT_EQ(names(set.function_rules()), Strings{"both"});
  EXPECT_EQ(names(set.call_rules()), Strings{"both"});
  for (Scope scope :
       {Scope::FILE, Scope::PROCESS, Scope::THREAD, Scope::BASIC_BLOCK, Scope::INSTRUCTION, Scope::GLOBAL})
    EXPECT_TRUE(set.rules_by_scope(scope).empty()) << scope_name(scope);
  EXPECT_TRUE(set.contains("global only"));
}

TEST(RuleSetBuild, LookupByName) {
  RuleSet set(rules_of(make_rule("A", api("A"))));
  EXPECT_EQ(set["A"].name, "A");
  EXPECT_TRUE(set.contains("A"));
  EXPECT_FALSE(set.contains("B"));
  // Unlike contains(), the index operator throws ValueError for an unknown name.
  EXPECT_THROW(set["B"], ValueError);
}

TEST(RuleSetBuild, DependencyFunctions) {
  // Chain a -> b -> namespace ns -> c, plus a rule outside it.
  std::vector<Rule> rules =
      rules_of(make_rule("a", match("b")), make_rule("b", match("ns")),
               make_rule("c", api("C"), "function", "unsupported", ns("ns/x")), make_rule("unrelated", api("U")));
  // These pointers point into `rules`, which therefore must stay unmoved for the rest of the test.
  std::vector<const Rule*> ptrs;
  for (const Rule& r : rules) ptrs.push_back(&r);
  // The walk follows the match on the namespace "ns" down to c.
  EXPECT_EQ(names(get_rules_and_dependencies(ptrs, "a")), (Strings{"a", "b", "c"}));
  EXPECT_EQ(names(get_rules_and_dependencies(ptrs, "unrelated")), Strings{"unrelated"});
  // Dependencies come first (c, then b, then a), and the unrelated rule keeps its place at the
  // end.
  EXPECT_EQ(names(topologically_order_rules(ptrs)), (Strings{"c", "b", "a", "unrelated"}));
  EXPECT_EQ(names(get_rules_with_scope(ptrs, Scope::FUNCTION)).size(), 4u);
  EXPECT_TRUE(get_rules_with_scope(ptrs, Scope::FILE).empty());
  EXPECT_NO_THROW(ensure_rules_are_unique(rules));
  EXPECT_NO_THROW(ensure_rule_dependencies_are_met(rules));
}

// ---------------------------------------------------------------------------------------
// Tag filter

class TagFilter : public Logged {
 protected:
  RuleSet library() {
    // "lib rule" is in namespace lib/helpers; "user one" uses it by name and mentions the tag in
    // its description; "user two" uses its namespace, has a basic block subscope and the tag in
    // its att&ck entry; "unrelated" shares nothing with them.
    return RuleSet(rules_of(
        make_rule("lib rule", api("A"), "function", "unsupported", ns("lib/helpers") + "    lib: true\n"),
        make_rule("user one", match("lib rule"), "function", "unsupported", "    description: mentions SPECIAL here\n"),
        make_rule("user two", "    - and:\n      - match: lib/helpers\n      - basic block:\n        - api: B\n",
                  "function", "unsupported", "    att&ck:\n      - Discovery::SPECIAL [T0000]\n"),
        make_rule("unrelated", api("C"))));
  }
};

TEST_F(TagFilter, SelectsDependentsWithTheirDependencies) {
  const RuleSet set = library();
  // "SPECIAL" occurs only in the meta of the two users. Their dependencies pull in "lib rule", and
  // user two brings its subscope rule.
  const RuleSet filtered = set.filter_rules_by_meta("SPECIAL");
  Strings got = names(filtered.rules());
  // Dependencies come first, then the users, with the extracted subscope rule last.
  ASSERT_EQ(got.size(), 4u);  // lib rule, both users and the subscope rule of user two
  EXPECT_EQ(got[0], "lib rule");
  EXPECT_EQ(got[1], "user one");
  EXPECT_EQ(got[2], "user two");
  EXPECT_TRUE(got[3].starts_with("user two/"));
  EXPECT_FALSE(filtered.contains("unrelated"));
  // The filtered set is a complete set of its own.
  EXPECT_EQ(filtered.source_rule_count(), 4u);
  EXPECT_EQ(names(filtered.basic_block_rules()), Strings{got[3]});
  EXPECT_TRUE(
      logged("DEBUG using rule \"user one\" and dependencies, found tag in meta.description: mentions SPECIAL here"));
  EXPECT_TRUE(
      logged("DEBUG using rule \"user two\" and dependencies, found tag in meta.att&ck: Discovery::SPECIAL \\[T0000]"));
  // The original set is untouched.
  EXPECT_EQ(set.size(), 5u);
}

TEST_F(TagFilter, MatchesNamespacesAndTheLoadersPath) {
  const RuleSet set = library();
  // The tag matches a namespace by substring ("lib/help" in lib/helpers). The feature "match:
  // lib/helpers" in user two does not count, since that rule is not selected.
  EXPECT_EQ(names(set.filter_rules_by_meta("lib/help").rules()), Strings{"lib rule"});
  // "unrel" can only have matched the rule's name, as that rule has no namespace or other meta
  // holding it.
  EXPECT_EQ(names(set.filter_rules_by_meta("unrel").rules()), Strings{"unrelated"});
}

TEST_F(TagFilter, NothingSelected) {
  const RuleSet set = library();
  // An empty selection raises the same error, with the same text, as building a set from no rules.
  try {
    set.filter_rules_by_meta("no such tag anywhere");
    FAIL() << "expected InvalidRuleSet";
  } catch (const InvalidRuleSet& e) {
    EXPECT_STREQ(e.what(), "invalid rule set: no rules selected");
  }
}

// ---------------------------------------------------------------------------------------
// Rule files and directories

class RuleFiles : public Logged {
 protected:
  void SetUp() override {
    Logged::SetUp();
    // The process id and test name keep the directory apart from other runs and tests; remove_all
    // first clears anything left by an aborted earlier run.
    tmp_ = fs::temp_directory_path() / ("velk-ruleset-test-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_);
  }
  void TearDown() override {
    fs::remove_all(tmp_);
    Logged::TearDown();
  }
  fs::path write(const std::string& relative, const std::string& content) {
    fs::path p = tmp_ / relative;
    fs::create_directories(p.parent_path());
    // Binary mode writes the bytes unchanged, which the non-UTF-8 case relies on.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  Strings relative(const std::vector<fs::path>& paths) const {
    Strings out;
    // generic_string gives forward slashes, so expected lists can be written the same way on every
    // platform.
    for (const auto& p : paths) out.push_back(p.lexically_relative(tmp_).generic_string());
    return out;
  }
  fs::path tmp_;
};

// The walk keeps only .yml files, skips the .git and .github trees, and warns only for .yaml files
// inside a directory.
TEST_F(RuleFiles, DirectoryWalk) {
  write("rules/rule.yml", "x");
  write("rules/notes.txt", "x");
  write("rules/README.md", "x");
  write("rules/rule.yaml", "x");
  write("rules/.gitattributes", "x");
  write("rules/mirror.git", "x");
  write("rules/.git/hooks/config.yml", "x");
  write("rules/.github/workflow.yml", "x");
  write("rules/sub/deeper/b.yml", "x");
  write("rules/sub/a.yml", "x");
  write("single.yaml", "x");
  // A file named directly is kept even with the .yaml extension.
  const auto paths = collect_rule_file_paths({tmp_ / "rules", tmp_ / "single.yaml"});
  EXPECT_EQ(relative(paths), (Strings{"rules/rule.yml", "rules/sub/a.yml", "rules/sub/deeper/b.yml", "single.yaml"}));
  // Exactly one warning is produced, naming only the file, so the .txt, .md, .gitattributes and
  // .git files are skipped silently.
  EXPECT_EQ(lines_starting("WARNING"), Strings{"WARNING skipping non-.yml file: rule.yaml"});
  EXPECT_TRUE(logged("DEBUG reading rules from directory " + (tmp_ / "rules").string()));
}

TEST_F(RuleFiles, MissingPath) {
  const fs::path missing = tmp_ / "nothing";
  try {
    collect_rule_file_paths({missing});
    FAIL() << "expected IOError";
  } catch (const IOError& e) {
    // The message names the path as given but is raised as IOError, not InvalidRule.
    EXPECT_EQ(std::string(e.what()), "rule path " + missing.string() + " does not exist or cannot be accessed");
  }
}

TEST(RuleLoading, NurseryPaths) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"rules/nursery/x.yml", true},   {"nursery/x.yml", true},           {"/abs/rules/nursery/deep/x.yml", true},
      {"rules/nursery2/x.yml", false}, {"rules/my-nursery/x.yml", false}, {"rules/x.yml", false},
      {"nursery.yml", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_nursery_rule_path(path), expected) << path;
}

TEST_F(RuleFiles, GetRulesMarksPathAndNursery) {
  const fs::path a = write("rules/nursery/a.yml", rule_text("A", api("A")));
  // The path of B contains "nursery2", which does not make it a nursery rule, and B adds a dynamic
  // scope.
  const fs::path b = write("rules/nursery2/b.yml", rule_text("B", match("A"), "function", "call"));
  std::vector<std::tuple<std::string, size_t, size_t>> calls;
  RuleSet set = get_rules({tmp_ / "rules"}, tmp_ / "cache",
                          [&](const fs::path& p, size_t i, size_t n) { calls.emplace_back(p.string(), i, n); });
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_tuple(a.string(), size_t{0}, size_t{2}));
  EXPECT_EQ(calls[1], std::make_tuple(b.string(), size_t{1}, size_t{2}));
  // The path meta holds the generic (forward slash) form of the file path.
  EXPECT_EQ(set["A"].get_meta("velk/path")->text, a.generic_string());
  EXPECT_TRUE(set["A"].get_meta("velk/nursery")->boolean);
  EXPECT_FALSE(set["B"].get_meta("velk/nursery")->boolean);
  EXPECT_TRUE(logged("DEBUG loaded rule: 'A' with scope: static-scope: function"));
  // The dynamic scope is added to the log line only when the rule has one.
  EXPECT_TRUE(logged("DEBUG loaded rule: 'B' with scope: static-scope: function, dynamic-scope: call"));
  // A tag can select the rules of a nursery directory through their path.
  EXPECT_EQ(names(set.filter_rules_by_meta("nursery/").rules()), Strings{"A"});
}

TEST_F(RuleFiles, GetRulesErrors) {
  struct Case {
    std::string label;
    std::string content;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"not YAML", "rule: [unclosed\n", "invalid rule: "},
      {"not UTF-8", rule_text("caf\xe9", api("A")), "invalid rule: "},
      {"not a rule", "just: a mapping\n", "invalid rule: "},
      {"invalid statement", rule_text("X", "    - frobnicate: 1\n"), "invalid rule: unexpected statement: frobnicate"},
  };
  for (const auto& c : cases) {
    // `c` refers into `cases`, so the pointer difference is the case index; each bad file sits in
    // its own directory and is loaded alone.
    const fs::path dir = tmp_ / ("case-" + std::to_string(&c - cases.data()));
    write((dir / "r.yml").lexically_relative(tmp_).string(), c.content);
    try {
      get_rules({dir}, tmp_ / "cache");
      ADD_FAILURE() << c.label << ": expected InvalidRule";
    } catch (const InvalidRule& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message_start)) << c.label << ": " << e.what();
      // The loader's errors do not name the file.
      EXPECT_EQ(std::string(e.what()).find(dir.string()), std::string::npos) << c.label;
    }
  }
}

TEST(RuleLoading, TestDataRules) {
  const fs::path dir = fs::path(VELK_TEST_DATA) / "rules";
  // Loads the rule files kept under the test data directory, with the system temp directory as the
  // cache path and no progress callback.
  RuleSet set = get_rules({dir / "valid"}, fs::temp_directory_path(), {}, false);
  EXPECT_EQ(set.size(), 3u);
  EXPECT_TRUE(set["resolve host name"].get_meta("velk/nursery")->boolean);
  EXPECT_FALSE(set["connect TCP socket"].get_meta("velk/nursery")->boolean);
  EXPECT_EQ(names(set.call_rules()), (Strings{"create TCP socket", "resolve host name"}));
  EXPECT_EQ(names(set.thread_rules()), Strings{"connect TCP socket"});
  try {
    get_rules({dir / "duplicate"}, fs::temp_directory_path(), {}, false);
    FAIL() << "expected InvalidRule";
  } catch (const InvalidRule& e) {
    // A name clash across files is reported by name alone, with the same text as when building a
    // set in memory.
    EXPECT_STREQ(e.what(), "invalid rule: duplicate rule name: write file");
  }
}

// ---------------------------------------------------------------------------------------
// Restoring a set from its parts (what the rule cache keeps)

TEST(RuleSetRestore, SameListsIndexesAndMatches) {
  // A factory so the same three rules can be rebuilt; "user" matches the namespace "io" and a
  // number, and "scan" matches a substring.
  auto build = [] {
    return rules_of(make_rule("base", api("CreateFileA"), "function", "unsupported", ns("io/file")),
                    make_rule("user", "    - and:\n      - match: io\n      - number: 0x40000000\n"),
                    make_rule("scan", "    - substring: secret\n"));
  };
  RuleSet original(build());
  std::vector<Rule> copies;
  std::array<std::vector<std::string>, SCOPE_COUNT> lists;
  std::array<RuleFeatureIndex, SCOPE_COUNT> indexes;
  // Rules are cloned because restore() takes ownership of its rules while `original` keeps its
  // own.
  for (const Rule& r : original.rules()) copies.push_back(r.clone());
  for (size_t s = 0; s < SCOPE_COUNT; ++s) {
    for (const Rule* r : original.rules_by_scope(static_cast<Scope>(s))) lists[s].push_back(r->name);
    // The name list and the feature index of each scope are the parts that restore() is given
    // back.
    indexes[s] = original.feature_index(static_cast<Scope>(s));
  }
  RuleSet restored = RuleSet::restore(std::move(copies), original.source_rule_count(), lists, indexes);
  EXPECT_EQ(names(restored.function_rules()), names(original.function_rules()));
  EXPECT_EQ(restored.rules_by_namespace().size(), original.rules_by_namespace().size());

  // Each feature would satisfy one rule: the API for "base", the number together with "base"
  // through io for "user", and the substring for "scan".
  FeatureSet features{{API("CreateFileA"), AddressSet(AbsoluteVirtualAddress(0x1000))},
                      {Number(0x40000000), AddressSet(AbsoluteVirtualAddress(0x1004))},
                      {String("a secret text"), AddressSet(AbsoluteVirtualAddress(0x2000))}};
  ScopeMatch m = restored.match(Scope::FUNCTION, features, AbsoluteVirtualAddress(0x1000), true);
  // All three rules match at function scope, so the restored indexes still lead to every rule.
  EXPECT_EQ(m.results.size(), 3u);

  // Parts that do not fit are refused.
  lists[static_cast<size_t>(Scope::FUNCTION)].push_back("no such rule");
  std::vector<Rule> again;
  for (const Rule& r : original.rules()) again.push_back(r.clone());
  EXPECT_THROW(RuleSet::restore(std::move(again), 3, lists, indexes), ValueError);

  // So are two rules of one name.
  std::vector<Rule> twins;
  for (const Rule& r : original.rules()) twins.push_back(r.clone());
  twins.push_back(original.rules()[1].clone());
  std::array<std::vector<std::string>, SCOPE_COUNT> no_lists;
  // A duplicate name is refused even with empty scope lists and default indexes.
  EXPECT_THROW(RuleSet::restore(std::move(twins), 4, no_lists, {}), ValueError);
}

}  // namespace
}  // namespace velk::rules
