// The per-scope feature index of rule sets: feature scores and their bands, the choice of
// each rule's index features, candidate lookup (exact features, OS "any", string and bytes
// scans, rules that cannot be indexed), chaining of matches within one call, the optimiser,
// paranoid mode, and a property test: the indexed matcher agrees with the plain matcher on
// hundreds of generated rule sets and feature sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "velk/engine.h"
#include "velk/log.h"
#include "velk/optimizer.h"
#include "velk/perf.h"
#include "velk/rules/ruleset.h"

namespace velk::rules {
namespace {

using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------------------
// Building rules by hand

void push_all(std::vector<Node>&) {}
// Emplaces each argument as a Node in argument order, one per recursion step; the empty overload
// above ends the recursion once no arguments are left.
template <typename First, typename... Rest>
void push_all(std::vector<Node>& out, First&& first, Rest&&... rest) {
  out.emplace_back(std::forward<First>(first));
  push_all(out, std::forward<Rest>(rest)...);
}
// Collects any mix of Nodes and Features into a child vector by forwarding each argument, so
// rvalue nodes are moved in. Child order follows argument order, which the optimiser and
// index-selection tests rely on.
template <typename... N>
std::vector<Node> nodes(N&&... n) {
  std::vector<Node> out;
  push_all(out, std::forward<N>(n)...);
  return out;
}
template <typename... N>
Node and_(N&&... n) {
  return Node(std::make_unique<And>(nodes(std::forward<N>(n)...)));
}
template <typename... N>
Node or_(N&&... n) {
  return Node(std::make_unique<Or>(nodes(std::forward<N>(n)...)));
}
// The count comes first and the children after; some(0, ...) is the form the tests treat as
// optional and not indexable.
template <typename... N>
Node some(uint64_t count, N&&... n) {
  return Node(std::make_unique<Some>(count, nodes(std::forward<N>(n)...)));
}
Node not_(Node child) { return Node(std::make_unique<Not>(std::move(child))); }
// With only a minimum given, max stays at Range::NO_MAX, so range(API("X"), 2) is the open-ended
// count used by the "exact" index cases.
Node range(const Feature& f, uint64_t min, uint64_t max = Range::NO_MAX) {
  return Node(std::make_unique<Range>(f, min, max));
}

// Builds a one-scope rule whose metadata is a mapping with the name and, when given, the
// namespace. The scope goes into the static or the dynamic slot by is_static_scope, and the other
// slot keeps its default.
Rule make_rule(const std::string& name, Node statement, Scope scope = Scope::FUNCTION,
               const std::string& namespace_ = "") {
  yaml::Node meta = yaml::Node::mapping();
  meta.set("name", yaml::Node::from_string(name));
  // An empty namespace means the rule has none, so no namespace key is written.
  if (!namespace_.empty()) meta.set("namespace", yaml::Node::from_string(namespace_));
  Scopes scopes;
  if (is_static_scope(scope))
    scopes.static_ = scope;
  else
    scopes.dynamic = scope;
  return Rule(name, scopes, std::move(statement), std::move(meta));
}

// The fold pushes the rules in argument order. MatchChainsWithinOneCall lists B before A on
// purpose, to show chaining does not depend on rule order.
template <typename... R>
std::vector<Rule> rules_of(R&&... r) {
  std::vector<Rule> out;
  (out.push_back(std::forward<R>(r)), ...);
  return out;
}

// Copies the views into owned strings and sorts them, so assertions don't depend on the order in
// which the index returns rule names.
Strings sorted(std::vector<std::string_view> v) {
  Strings out(v.begin(), v.end());
  std::sort(out.begin(), out.end());
  return out;
}

// The single address used for every feature and every match in the hand-built tests.
const Address AT = AbsoluteVirtualAddress(0x401000);

// Each feature is added once, at AT.
FeatureSet features_of(std::initializer_list<Feature> features) {
  FeatureSet set;
  for (const Feature& f : features) set.add(f, AT);
  return set;
}

// Reads the global counter of rule evaluations. Callers take a difference across one call, because
// the counter accumulates over the whole process.
uint64_t rule_evaluations() { return perf::counters()["evaluate.feature.rule"]; }

// Runs the indexed matcher (with the plain one in paranoid mode, which throws on any
// difference) and answers the matched rule names and how many rule evaluations the indexed
// matcher made.
struct Outcome {
  Strings matched;
  uint64_t evaluations;
};
// The count is taken around the indexed call alone. The later paranoid call also runs the plain
// matcher and would inflate the count.
Outcome run(const RuleSet& set, const FeatureSet& features, Scope scope = Scope::FUNCTION) {
  const uint64_t before = rule_evaluations();
  ScopeMatch m = set.match(scope, features, AT);
  Outcome out{{}, rule_evaluations() - before};
  // The result is discarded. The call exists so that any disagreement between the two matchers
  // throws and fails the test.
  set.match(scope, features, AT, true);
  for (const auto& e : m.results) out.matched.push_back(e.name);
  // Match results are sorted by name so the comparison ignores result order.
  std::sort(out.matched.begin(), out.matched.end());
  return out;
}

// ---------------------------------------------------------------------------------------
// Scores

TEST(FeatureScores, KindsAndNumberBands) {
  // A MatchedRule feature naming a rule in this map takes that rule's score (4 here). A name
  // absent from the map, such as "some/namespace", scores 9.
  RuleScores scores{{"scored rule", 4}};
  struct Case {
    Feature feature;
    int score;
  };
  // Worked bands: 32768 and -32768 score 3 while 32769 and -32769 score 7. 0xFFFFFF00 and
  // 0xFFFFFFFF score 3, but 0xFFFFFEFF, one below that band, scores 7. The same holds just under
  // 2^64. 4294967040.5 scores 3 because its integer part is 0xFFFFFF00.
  const std::vector<Case> cases = {
      {Number(-32768), 3},
      {Number(32768), 3},
      {Number(0), 3},
      {Number(0xFFFFFF00ULL), 3},
      {Number(0xFFFFFFFFULL), 3},
      {Number(0xFFFFFFFFFFFFFF00ULL), 3},
      {Number(0xFFFFFFFFFFFFFFFFULL), 3},
      {Number(-1), 3},
      {Number(32769), 7},
      {Number(-32769), 7},
      {Number(0xFFFFFEFFULL), 7},
      {Number(0x100000000ULL), 7},
      {Number(0xFFFFFFFFFFFFFEFFULL), 7},
      {OperandNumber(1, 0xFFFFFFFFULL), 3},
      {OperandNumber(1, 0x12345678), 7},
      // Floating-point values: an integral one as its integer, others by the same bands.
      {Number(16.0), 3},
      {Number(40000.0), 7},
      {Number(1.5), 3},
      {Number(-32768.5), 7},
      {Number(4294967040.5), 3},
      {Number(1e30), 7},
      {String("text"), 9},
      {API("CreateFileA"), 8},
      {Export("DllMain"), 7},
      {Class("System.IO.File"), 5},
      {Namespace("System.IO"), 5},
      {Property("System.IO.File::Length"), 5},
      {Import("kernel32.CreateFileA"), 5},
      {Section(".text"), 5},
      {FunctionName("main"), 5},
      {Characteristic("nzxor"), 4},
      {Offset(0x10), 4},
      {OperandOffset(0, 0x10), 4},
      {Mnemonic("xor"), 2},
      {BasicBlock(), 1},
      {OS("windows"), 0},
      {Arch("i386"), 0},
      {Format("pe"), 0},
      {Substring("abc"), 0},
      {Regex("/abc/"), 0},
      {Bytes(std::string_view("\x4d\x5a")), 0},
      {MatchedRule("scored rule"), 4},
      {MatchedRule("some/namespace"), 9},
  };
  // The feature's text is streamed into the failure message, so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(_score_feature(scores, c.feature), c.score) << c.feature.str();
}

// ---------------------------------------------------------------------------------------
// Choosing index features

std::string describe(const std::optional<IndexSelection>& sel) {
  // nullopt means the rule can never be found through the index. Otherwise the text is the score,
  // then each chosen feature in order, with "(exact)" on those looked up by equality.
  if (!sel) return "not indexable";
  std::string out = std::to_string(sel->score) + ":";
  for (const auto& f : sel->features) out += " " + f.feature.str() + (f.exact ? "(exact)" : "");
  return out;
}

TEST(IndexSelection, Table) {
  // An empty score map: no MatchedRule feature appears in these cases, so only the kind and number
  // bands matter.
  const RuleScores scores;
  struct Case {
    std::string label;
    Node node;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({"api beats a small number", and_(API("X"), Number(1)), "8: api(X)"});
  cases.push_back({"a large number beats a mnemonic", and_(Number(32769), Mnemonic("xor")), "7: number(0x8001)"});
  cases.push_back({"first of equal scores", and_(API("X"), API("Y")), "8: api(X)"});
  cases.push_back({"or takes every branch", or_(API("X"), API("Y")), "8: api(X) api(Y)"});
  // An or is found only through all its branches, so it is as weak as its weakest one: api scores
  // 8, mnemonic 2, giving 2.
  cases.push_back({"or scores its weakest branch", or_(API("X"), Mnemonic("xor")), "2: api(X) mnemonic(xor)"});
  // Both options score 8. The or needs two features (X, Y) and api(Z) needs one, so api(Z) is
  // kept.
  cases.push_back({"fewer features win a tie", and_(or_(API("X"), API("Y")), API("Z")), "8: api(Z)"});
  // Number(1) scores 3 against the or's 8, so the higher score wins even though it costs two
  // features.
  cases.push_back(
      {"a higher score beats fewer features", and_(Number(1), or_(API("X"), API("Y"))), "8: api(X) api(Y)"});
  cases.push_back({"some with a count", some(2, API("X"), Mnemonic("xor")), "2: api(X) mnemonic(xor)"});
  // The and branch contributes api(X) again. The union keeps it once, so one feature remains.
  cases.push_back({"or of the same feature twice", or_(API("X"), and_(API("X"), Number(1))), "8: api(X)"});
  // A count whose minimum is at least one needs the feature present, so the feature is indexed and
  // looked up by equality.
  cases.push_back({"a count of at least one", range(API("X"), 2), "8: api(X)(exact)"});
  cases.push_back({"a counted regex is looked up exactly", range(Regex("/x/"), 1), "0: regex(string =~ /x/)(exact)"});
  cases.push_back({"and skips what cannot be indexed", and_(not_(API("X")), Mnemonic("xor")), "2: mnemonic(xor)"});
  // An empty or can never succeed: score 0 with no features, so it is never a candidate.
  cases.push_back({"an or of nothing never matches", or_(), "0:"});
  cases.push_back({"not", not_(API("X")), "not indexable"});
  cases.push_back({"optional", some(0, API("X")), "not indexable"});
  // A minimum of zero lets the rule succeed with the feature absent, so no feature can act as its
  // key.
  cases.push_back({"count that allows zero", range(API("X"), 0, 3), "not indexable"});
  cases.push_back({"and of nothing", and_(), "not indexable"});
  cases.push_back({"and of nothing indexable", and_(not_(API("X")), some(0, API("Y"))), "not indexable"});
  // The not branch can succeed without any feature, so the whole or has no key even though api(X)
  // is indexable.
  cases.push_back({"or with a branch that is not", or_(API("X"), not_(API("Y"))), "not indexable"});
  for (const auto& c : cases) EXPECT_EQ(describe(select_index_features(scores, c.node)), c.expected) << c.label;
}

// Past a few dozen branches the union is kept in a hash set: the features still come in
// first-seen order, each once, exact and inexact forms of one feature apart.
TEST(IndexSelection, WideOrKeepsFirstSeenOrder) {
  // 300 branches over 70 names. i % 3 == 0 gives an and (inexact api), i % 7 == 0 otherwise gives
  // a count (exact), and anything else gives a plain api. For example, i = 7 yields api(F7)(exact)
  // and i = 147 yields api(F7) inexact; both must appear once each.
  const RuleScores scores;
  std::vector<Node> children;
  std::vector<std::string> expected;
  std::set<std::string> seen;
  auto expect = [&](std::string text) {
    // Only the first insertion of a text appends it, which builds the first-seen order expected
    // from the selection.
    if (seen.insert(text).second) expected.push_back(std::move(text));
  };
  for (int i = 0; i < 300; ++i) {
    const std::string name = "F" + std::to_string(i % 70);
    if (i % 3 == 0) {
      children.push_back(and_(API(name), Number(1)));
      expect("api(" + name + ")");
    } else if (i % 7 == 0) {
      children.push_back(range(API(name), 2));
      expect("api(" + name + ")(exact)");
    } else {
      children.push_back(Node(API(name)));
      expect("api(" + name + ")");
    }
  }
  const auto sel = select_index_features(scores, Node(std::make_unique<Or>(std::move(children))));
  ASSERT_TRUE(sel);
  std::vector<std::string> got;
  for (const auto& f : sel->features) got.push_back(f.feature.str() + (f.exact ? "(exact)" : ""));
  EXPECT_EQ(got, expected);
}

TEST(IndexSelection, MatchInheritsTheScoreOfTheNamedRule) {
  // The score map feeds MatchedRule features. With A at 8, match(A) beats characteristic(nzxor) at
  // 4; at 2, the characteristic wins.
  RuleScores scores{{"A", 8}};
  EXPECT_EQ(describe(select_index_features(scores, and_(MatchedRule("A"), Characteristic("nzxor")))), "8: match(A)");
  scores["A"] = 2;
  EXPECT_EQ(describe(select_index_features(scores, and_(MatchedRule("A"), Characteristic("nzxor")))),
            "4: characteristic(nzxor)");
}

TEST(RuleIndex, PlacesFeaturesByKind) {
  RuleSet set(rules_of(make_rule("exact", and_(API("X"), Number(1))),
                       make_rule("strings", or_(Substring("abc"), Regex("/d.f/"), API("S"))),
                       make_rule("bytes", Bytes(std::string_view("\x4d\x5a"))), make_rule("unindexed", not_(API("X"))),
                       make_rule("large number", and_(Number(32769), Mnemonic("xor")))));
  const RuleFeatureIndex& index = set.feature_index(Scope::FUNCTION);
  // "exact" is filed under api(X) only. Number(1) scores 3 and is not chosen, which the next check
  // confirms.
  EXPECT_EQ(sorted(set.rules_by_feature(Scope::FUNCTION, API("X"))), Strings{"exact"});
  EXPECT_TRUE(set.rules_by_feature(Scope::FUNCTION, Number(1)).empty());
  // The or's plain api branch goes into the equality index. Its substring and regex branches go
  // into the one string-scan entry, which holds those 2 features.
  EXPECT_EQ(sorted(set.rules_by_feature(Scope::FUNCTION, API("S"))), Strings{"strings"});
  // 32769 falls in the score-7 band and beats mnemonic's 2, so the number becomes the key.
  EXPECT_EQ(sorted(set.rules_by_feature(Scope::FUNCTION, Number(32769))), Strings{"large number"});
  EXPECT_TRUE(set.rules_by_feature(Scope::FUNCTION, Mnemonic("xor")).empty());
  ASSERT_EQ(index.string_rules().size(), 1u);
  EXPECT_EQ(index.string_rules()[0].features.size(), 2u);
  ASSERT_EQ(index.bytes_rules().size(), 1u);
  ASSERT_EQ(index.unindexed_rules().size(), 1u);
  // Unindexed entries are positions into function_rules(), not rule names.
  EXPECT_EQ(set.function_rules()[index.unindexed_rules()[0]]->name, "unindexed");
}

// ---------------------------------------------------------------------------------------
// Candidates and matching

TEST(RuleIndexMatch, OrIsACandidateThroughAnyBranch) {
  RuleSet set(rules_of(make_rule("either", or_(API("X"), API("Y")))));
  EXPECT_EQ(run(set, features_of({API("Y")})).matched, Strings{"either"});
  const Outcome none = run(set, features_of({API("Z"), Mnemonic("mov")}));
  EXPECT_TRUE(none.matched.empty());
  // No feature in the set is a key of "either", so no rule is evaluated at all.
  EXPECT_EQ(none.evaluations, 0u);
}

TEST(RuleIndexMatch, SubstringRuleIsEvaluatedOnlyWhenTheSearchSucceeds) {
  RuleSet set(rules_of(make_rule("secret", and_(Substring("secret"), not_(API("Z"))))));
  ASSERT_EQ(set.feature_index(Scope::FUNCTION).string_rules().size(), 1u);
  // "public" contains no "secret", so the string scan yields no candidate and nothing is
  // evaluated.
  const Outcome miss = run(set, features_of({String("public"), Mnemonic("mov")}));
  EXPECT_EQ(miss.evaluations, 0u);
  const Outcome hit = run(set, features_of({String("top secret"), Mnemonic("mov")}));
  EXPECT_EQ(hit.matched, Strings{"secret"});
  EXPECT_EQ(hit.evaluations, 2u);  // decided with short-circuiting, recorded without
  // The substring is found, but api(Z) makes the not fail, so the rule is evaluated and does not
  // match.
  const Outcome hit_but_false = run(set, features_of({String("top secret"), API("Z")}));
  EXPECT_TRUE(hit_but_false.matched.empty());
  EXPECT_EQ(hit_but_false.evaluations, 1u);
}

TEST(RuleIndexMatch, BytesRuleIsEvaluatedOnlyWhenAPrefixIsPresent) {
  RuleSet set(rules_of(make_rule("mz", Bytes(std::string_view("\x4d\x5a")))));
  // The rule's bytes are a prefix of the extracted bytes, so the bytes scan makes it a candidate.
  EXPECT_EQ(run(set, features_of({Bytes(std::string_view("\x4d\x5a\x90\x00"))})).matched, Strings{"mz"});
  // The extracted bytes do not start with the rule's pattern, so the rule is never evaluated.
  const Outcome miss = run(set, features_of({Bytes(std::string_view("\x5a\x4d\x90"))}));
  EXPECT_TRUE(miss.matched.empty());
  EXPECT_EQ(miss.evaluations, 0u);
}

TEST(RuleIndexMatch, MatchChainsWithinOneCall) {
  // B is listed before A. A's match must still be added to the features within the same call for B
  // to succeed.
  RuleSet set(rules_of(make_rule("B", and_(MatchedRule("A"), Characteristic("nzxor"))), make_rule("A", API("X"))));
  // B is filed under match(A), not under characteristic(nzxor), so it only becomes a candidate
  // after A matches.
  EXPECT_EQ(sorted(set.rules_by_feature(Scope::FUNCTION, MatchedRule("A"))), Strings{"B"});
  EXPECT_TRUE(set.rules_by_feature(Scope::FUNCTION, Characteristic("nzxor")).empty());

  const FeatureSet features = features_of({API("X"), Characteristic("nzxor")});
  ScopeMatch m = set.match(Scope::FUNCTION, features, AT);
  ASSERT_TRUE(m.results.contains("B"));
  // The first (address, result) pair of B's matches.
  const Result& b = m.results.find("B")->at(0).second;
  ASSERT_EQ(b.children.size(), 2u);
  const Result* a_match = nullptr;
  // Finds the child for match(A). Its success and its location at AT show that A's match was fed
  // back at the address of the call.
  for (const Result& child : b.children)
    if (child.feature() && *child.feature() == MatchedRule("A")) a_match = &child;
  ASSERT_NE(a_match, nullptr);
  EXPECT_TRUE(a_match->success);
  EXPECT_TRUE(a_match->locations.contains(AT));

  // Without A's feature, B is not evaluated at all.
  EXPECT_EQ(run(set, features_of({Characteristic("nzxor")})).evaluations, 0u);
}

TEST(RuleIndexMatch, RuleUnderANamespaceAndItsParentIsEvaluatedOnce) {
  // C names both A's namespace and that namespace's parent, so A's match makes C a candidate
  // through two keys.
  RuleSet set(rules_of(make_rule("A", API("X"), Scope::FUNCTION, "a/b"),
                       make_rule("C", or_(MatchedRule("a/b"), MatchedRule("a")))));
  EXPECT_EQ(sorted(set.rules_by_feature(Scope::FUNCTION, MatchedRule("a/b"))), Strings{"C"});
  EXPECT_EQ(sorted(set.rules_by_feature(Scope::FUNCTION, MatchedRule("a"))), Strings{"C"});
  const Outcome o = run(set, features_of({API("X")}));
  EXPECT_EQ(o.matched, (Strings{"A", "C"}));
  EXPECT_EQ(o.evaluations, 4u);
  ScopeMatch m = set.match(Scope::FUNCTION, features_of({API("X")}), AT);
  // Although it is reached through two keys, C is recorded once at the address.
  EXPECT_EQ(m.results.find("C")->size(), 1u);
}

TEST(RuleIndexMatch, OperatingSystemAny) {
  // Only "windows only" sits under os(windows). "any os" is handled apart: os(any) in the set
  // reaches every OS rule, and an OS rule for "any" matches any OS feature.
  RuleSet set(rules_of(make_rule("windows only", OS("windows")), make_rule("any os", OS("any"))));
  EXPECT_EQ(sorted(set.rules_by_feature(Scope::FUNCTION, OS("windows"))), Strings{"windows only"});
  EXPECT_EQ(run(set, features_of({OS("any")})).matched, (Strings{"any os", "windows only"}));
  EXPECT_EQ(run(set, features_of({OS("windows")})).matched, (Strings{"any os", "windows only"}));
  // Linux matches only the "any" rule. With no OS feature at all (next case), neither rule is
  // evaluated.
  EXPECT_EQ(run(set, features_of({OS("linux")})).matched, Strings{"any os"});
  const Outcome none = run(set, features_of({API("Y")}));
  EXPECT_TRUE(none.matched.empty());
  EXPECT_EQ(none.evaluations, 0u);
}

TEST(RuleIndexMatch, RulesThatCannotBeIndexedAreAlwaysCandidates) {
  // "depends on not" is indexable through match(not) and needs mnemonic(mov). The other six have
  // no key.
  std::vector<Rule> rules = rules_of(make_rule("not", not_(API("X"))), make_rule("optional", some(0, API("X"))),
                                     make_rule("count of zero", range(Mnemonic("xor"), 0, 0)),
                                     make_rule("count up to two", range(Mnemonic("xor"), 0, 2)),
                                     make_rule("and of nots", and_(not_(API("X")), not_(API("Y")))),
                                     make_rule("or with a not", or_(API("Z"), not_(API("X")))),
                                     make_rule("depends on not", and_(MatchedRule("not"), Mnemonic("mov"))));
  RuleSet set(std::move(rules));
  EXPECT_EQ(set.feature_index(Scope::FUNCTION).unindexed_rules().size(), 6u);
  // The empty set matches everything except "depends on not", which lacks mov. The second case
  // fails every rule needing X or xor absent. In the third, "not" matches and chains into "depends
  // on not".
  const std::vector<std::pair<FeatureSet, Strings>> cases = {
      {FeatureSet(), {"and of nots", "count of zero", "count up to two", "not", "optional", "or with a not"}},
      {features_of({API("X"), Mnemonic("xor"), Mnemonic("mov")}), {"count up to two", "optional"}},
      {features_of({API("Z"), Mnemonic("mov")}),
       {"and of nots", "count of zero", "count up to two", "depends on not", "not", "optional", "or with a not"}},
  };
  for (const auto& [features, expected] : cases) EXPECT_EQ(run(set, features).matched, expected);
}

TEST(RuleIndexMatch, CountedRegexIsFoundByEquality) {
  // A count looks its feature up by equality: a regex feature in the set counts, although
  // the regex does not match its own pattern text.
  RuleSet set(rules_of(make_rule("counted", range(Regex("/^abc$/"), 1))));
  EXPECT_EQ(run(set, features_of({Regex("/^abc$/")})).matched, Strings{"counted"});
  // An extracted string does not satisfy a counted regex, because a count compares features for
  // equality rather than running the regex.
  EXPECT_TRUE(run(set, features_of({String("abc")})).matched.empty());
}

TEST(RuleIndexMatch, TheCallersFeatureSetIsNeverChanged) {
  RuleSet set(rules_of(make_rule("A", API("X"), Scope::FUNCTION, "n/m")));
  const FeatureSet none = features_of({API("Y")});
  ScopeMatch m = set.match(Scope::FUNCTION, none, AT);
  // Nothing matched, so no extended copy is made and features() hands back the caller's own set,
  // not a copy.
  EXPECT_FALSE(m.extended);
  EXPECT_EQ(&m.features(none), &none);

  const FeatureSet given = features_of({API("X")});
  m = set.match(Scope::FUNCTION, given, AT);
  ASSERT_TRUE(m.extended);
  EXPECT_EQ(given.size(), 1u);
  // The copy holds api(X) plus match(A), match(n/m) and match(n), one per namespace level; the
  // caller's set keeps its single feature.
  EXPECT_EQ(m.extended->size(), 4u);
  for (const char* name : {"A", "n/m", "n"}) EXPECT_TRUE(m.extended->contains(MatchedRule(name))) << name;
  // Another scope has no rules: nothing to do.
  EXPECT_TRUE(set.match(Scope::FILE, given, AT).results.empty());
}

TEST(RuleIndexMatch, ParanoidModeIsQuietWhenBothAgree) {
  // Static so the capture-less sink lambda can reach it. The level filter ignores anything below
  // warnings.
  static Strings warnings;
  warnings.clear();
  log::set_sink([](const log::Record& r) {
    if (r.level >= log::Level::Warning) warnings.emplace_back(r.message);
  });
  RuleSet set(rules_of(make_rule("A", API("X")), make_rule("B", and_(MatchedRule("A"), not_(API("Y"))))));
  // A succeeds, fails through B's not, and is absent, in turn, so both matchers are compared on
  // success, failure and empty input.
  for (const FeatureSet& features : {features_of({API("X")}), features_of({API("X"), API("Y")}), FeatureSet()})
    EXPECT_NO_THROW(set.match(Scope::FUNCTION, features, AT, true));
  log::set_sink(nullptr);
  EXPECT_TRUE(warnings.empty());
}

TEST(RuleIndexMatch, ParanoidModeReportsADisagreement) {
  // A set restored with an empty function index finds no candidates; the plain matcher does.
  RuleSet built(rules_of(make_rule("A", API("X"))));
  // One name list per scope. Only the function scope lists A, and the final empty argument
  // supplies no index.
  std::array<std::vector<std::string>, SCOPE_COUNT> lists;
  lists[static_cast<size_t>(Scope::FUNCTION)] = {"A"};
  RuleSet broken = RuleSet::restore(rules_of(built["A"].clone()), 1, lists, {});
  static Strings warnings;
  warnings.clear();
  log::set_sink([](const log::Record& r) {
    if (r.level == log::Level::Warning) warnings.emplace_back(r.message);
  });
  // The plain matcher finds A and the indexed one finds nothing, so paranoid mode throws.
  EXPECT_THROW(broken.match(Scope::FUNCTION, features_of({API("X")}), AT, true), RuntimeError);
  log::set_sink(nullptr);
  // The report gives the scope and address, then each feature indented, then the differing match.
  EXPECT_EQ(warnings, (Strings{"paranoid: function: " + AT.str(), "paranoid:   api(X)", "paranoid: - match(A)"}));
  // Without paranoid mode the broken index simply finds nothing.
  EXPECT_TRUE(broken.match(Scope::FUNCTION, features_of({API("X")}), AT).results.empty());
}

// ---------------------------------------------------------------------------------------
// Optimiser

std::string children_text(const Node& node) {
  // Joins each direct child's text with a trailing ";", exposing the order the optimiser left.
  std::string out;
  for (const Node& child : node.statement()->get_children()) out += child.str() + ";";
  return out;
}

TEST(Optimizer, NodeCosts) {
  // Costs fit each statement being 1 plus its children. For example, and(api 1, substring 2, os 0)
  // = 4, not(substring) = 3, and some(2, and(api) = 2, mnemonic 1) = 4.
  const std::vector<std::pair<Node, uint64_t>> cases = [] {
    std::vector<std::pair<Node, uint64_t>> c;
    c.emplace_back(OS("windows"), 0);
    c.emplace_back(Arch("amd64"), 0);
    c.emplace_back(Format("pe"), 0);
    c.emplace_back(Substring("x"), 2);
    c.emplace_back(Regex("/x/"), 2);
    c.emplace_back(Bytes(std::string_view("\x01")), 2);
    c.emplace_back(API("X"), 1);
    c.emplace_back(not_(Substring("x")), 3);
    c.emplace_back(range(API("X"), 1), 2);
    c.emplace_back(and_(API("X"), Substring("x"), OS("linux")), 4);
    c.emplace_back(or_(), 1);
    c.emplace_back(some(2, and_(API("X")), Mnemonic("m")), 4);
    return c;
  }();
  for (const auto& [node, cost] : cases) EXPECT_EQ(get_node_cost(node), cost) << node.str();
}

TEST(Optimizer, OrdersTheTopLevelOnly) {
  // Children are sorted by cost with ties kept in place. The rule's and, and the and under the
  // not, are reordered, but the or nested inside an and is not.
  RuleSet set(rules_of(make_rule("flat", and_(Substring("s"), OS("windows"), API("Y"))),
                       make_rule("ties keep order", or_(API("B"), API("A"), Mnemonic("m"))),
                       make_rule("under not", not_(and_(Bytes(std::string_view("\x01")), Arch("amd64"), API("Z")))),
                       make_rule("nested untouched", and_(or_(Substring("s"), OS("linux")), API("Q"), Format("pe")))));
  // Costs os 0, api 1, substring 2 give this order.
  EXPECT_EQ(children_text(set["flat"].statement), "os(windows);api(Y);substring(s);");
  EXPECT_EQ(children_text(set["ties keep order"].statement), "api(B);api(A);mnemonic(m);");
  // The children under the not are ordered as well: arch 0, api 1, bytes 2.
  EXPECT_EQ(children_text(set["under not"].statement.statement()->get_children()[0]), "arch(amd64);api(Z);bytes(01);");
  // The nested or costs 1 + 2 + 0 = 3, so it moves last, behind format (0) and api (1).
  EXPECT_EQ(children_text(set["nested untouched"].statement), "format(pe);api(Q);or(substring(s),os(linux));");
  EXPECT_EQ(children_text(set["nested untouched"].statement.statement()->get_children()[2]), "substring(s);os(linux);");
}

// ---------------------------------------------------------------------------------------
// Property: the indexed matcher is the plain matcher

class Generator {
 public:
  // A fixed seed makes each generated case reproducible from the seed in the failure message.
  explicit Generator(uint32_t seed) : rng_(seed) {}
  // Uniform in [0, n-1]; every caller passes n of at least 1.
  uint32_t below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  bool chance(uint32_t percent) { return below(100) < percent; }

  // A leaf feature of the rule vocabulary; `names` are rules and namespaces it may name.
  Feature rule_feature(const Strings& names) {
    // Twelve-way pick: api takes 2 slots and MatchedRule the 3 default slots, falling back to api
    // when there is no name to use.
    switch (below(12)) {
      case 0:
      case 1:
        return API(APIS[below(4)]);
      case 2:
        return Number(NUMBERS[below(4)]);
      case 3:
        return Mnemonic(below(2) ? "xor" : "mov");
      case 4:
        return Characteristic(below(2) ? "nzxor" : "loop");
      case 5:
        return below(2) ? Substring(SUBSTRINGS[below(4)]) : Regex(REGEXES[below(3)]);
      case 6:
        return Bytes(std::string_view(BYTES[below(3)]));
      case 7:
        return OS(OSES[below(3)]);
      case 8:
        return String(STRINGS[below(3)]);
      default:
        if (names.empty()) return API(APIS[below(4)]);
        return MatchedRule(names[below(static_cast<uint32_t>(names.size()))]);
    }
  }

  Node statement(const Strings& names, int depth) {
    // From depth 3 on, pick 9 forces a leaf, which bounds the depth of the tree.
    const uint32_t pick = depth >= 3 ? 9 : below(12);
    auto children = [&](uint32_t min) {
      std::vector<Node> out;
      // Each and, or and some gets between min and min + 3 children.
      const uint32_t n = min + below(4);
      for (uint32_t i = 0; i < n; ++i) out.push_back(statement(names, depth + 1));
      return out;
    };
    switch (pick) {
      case 0:
      case 1:
        return Node(std::make_unique<And>(children(1)));
      case 2:
      case 3:
        return Node(std::make_unique<Or>(children(1)));
      case 4:
        return Node(std::make_unique<Not>(statement(names, depth + 1)));
      case 5: {
        std::vector<Node> c = children(1);
        // The count runs from 0 to the number of children, so optional and unsatisfiable-looking
        // forms both occur.
        const uint64_t count = below(static_cast<uint32_t>(c.size()) + 1);
        return Node(std::make_unique<Some>(count, std::move(c)));
      }
      case 6: {
        const uint64_t min = below(3);
        // max is either unbounded or min to min + 2, so it never falls below min; min 0 yields
        // unindexable counts.
        const uint64_t max = chance(50) ? Range::NO_MAX : min + below(3);
        return Node(std::make_unique<Range>(rule_feature(names), min, max));
      }
      default:
        return Node(rule_feature(names));
    }
  }

  // Rules 0..n-1; rules in the first third have namespaces and name only earlier rules; the
  // others may also name any namespace of the first third, which no later rule joins.
  std::vector<Rule> rule_set() {
    // Between 2 and 25 rules, with the namespaced prefix at least one rule long.
    const uint32_t n = 2 + below(24);
    const uint32_t base = std::max<uint32_t>(1, n / 3);
    std::vector<Rule> out;
    Strings names;
    std::set<std::string> namespaces;
    for (uint32_t i = 0; i < n; ++i) {
      const std::string name = "r" + std::to_string(i);
      std::string ns;
      if (i < base && chance(70)) ns = NAMESPACES[below(4)];
      // Only earlier rules are nameable, so match references never form a cycle; later rules may
      // add the first third's namespaces.
      Strings nameable = names;
      if (i >= base) nameable.insert(nameable.end(), namespaces.begin(), namespaces.end());
      Node root = statement(nameable, 0);
      // Top-level nots and optional wrappers add rules that can only be unindexed candidates.
      if (chance(15)) root = Node(std::make_unique<Not>(std::move(root)));
      if (chance(5)) root = Node(std::make_unique<Some>(0, nodes(std::move(root))));
      const Scope scope = chance(80) ? Scope::FUNCTION : Scope::BASIC_BLOCK;
      out.push_back(make_rule(name, std::move(root), scope, ns));
      names.push_back(name);
      // Records the namespace and each parent: "n1/a/b" adds "n1/a/b", "n1/a" and "n1".
      for (std::string part = ns; !part.empty();) {
        namespaces.insert(part);
        const size_t slash = part.rfind('/');
        part = slash == std::string::npos ? std::string() : part.substr(0, slash);
      }
    }
    // The feature sets name rules of other scopes too, as a lower scope's matches would.
    rule_names_ = names;
    return out;
  }

  FeatureSet feature_set() {
    FeatureSet set;
    // Up to 11 features, so an empty set is possible.
    const uint32_t n = below(12);
    for (uint32_t i = 0; i < n; ++i) {
      // 30% of picks may name any rule, matching a lower scope's results.
      Feature f = rule_feature(chance(30) ? rule_names_ : Strings{});
      // Extracted strings and bytes rather than searches, except now and then.
      if ((f.kind() == FeatureKind::Substring || f.kind() == FeatureKind::Regex) && chance(80))
        f = String(STRINGS[below(3)]);
      if (f.kind() == FeatureKind::Bytes && chance(50)) f = Bytes(std::string_view(EXTRACTED_BYTES[below(2)]));
      const uint32_t addresses = 1 + below(3);
      // Each feature lands at 1 to 3 of four nearby addresses, exercising location sets.
      for (uint32_t a = 0; a < addresses; ++a) set.add(f, AbsoluteVirtualAddress(0x1000 + below(4)));
    }
    return set;
  }

 private:
  // The vocabularies overlap on purpose. "hello world" contains "ell" and "hello", "Foo bar"
  // contains "oo", and nothing contains "zz". The extracted byte strings begin with some rule
  // patterns, and the numbers span both score bands.
  static constexpr const char* APIS[] = {"A", "B", "C", "D"};
  static constexpr uint64_t NUMBERS[] = {1, 0x10000, 0xFFFFFFFF, 7};
  static constexpr const char* SUBSTRINGS[] = {"ell", "oo", "zz", "hello"};
  static constexpr const char* REGEXES[] = {"/h.l/", "/^f/i", "/q+$/"};
  static constexpr const char* STRINGS[] = {"hello world", "Foo bar", "qq"};
  static constexpr const char* BYTES[] = {"\x4d\x5a", "\x90\x90\x90", "\x4d"};
  static constexpr const char* EXTRACTED_BYTES[] = {"\x4d\x5a\x90\x00", "\x90\x90\x90\x90"};
  static constexpr const char* OSES[] = {"windows", "linux", "any"};
  static constexpr const char* NAMESPACES[] = {"n1", "n1/a", "n1/a/b", "n2"};

  std::mt19937 rng_;
  Strings rule_names_;
};

// The success flags, nodes and locations of a result tree, as text.
std::string tree_text(const Result& r) {
  // "+" or "-", then the feature or statement name, the location count and each child recursively,
  // so any difference in the tree changes the text.
  std::string out = r.success ? "+" : "-";
  if (const Feature* f = r.feature())
    out += f->str();
  else if (const Statement* s = r.get_statement())
    out += std::string(s->name());
  out += "@" + std::to_string(r.locations.size()) + "(";
  for (const Result& child : r.children) out += tree_text(child) + ",";
  return out + ")";
}

std::string results_text(const MatchResults& results) {
  std::vector<std::string> entries;
  for (const auto& e : results) {
    std::string text = e.name + ":";
    for (const auto& [address, result] : e.matches) text += address.str() + "=" + tree_text(result) + ";";
    entries.push_back(text);
  }
  // Entries are sorted so the comparison is independent of the order of results.
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) out += e + "\n";
  return out;
}

TEST(RuleIndexProperty, IndexedMatcherEqualsPlainMatcher) {
  size_t matched_total = 0, compared = 0;
  // 300 seeds × 20 rounds × 2 scopes gives 12,000 comparisons.
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    Generator gen(seed);
    std::vector<Rule> rules = gen.rule_set();
    std::unique_ptr<RuleSet> set;
    try {
      set = std::make_unique<RuleSet>(std::move(rules));
    } catch (const InvalidRule& e) {
      // An invalid set would mean the generator broke its own rules, such as naming a later rule.
      FAIL() << "seed " << seed << ": generated an invalid rule set: " << e.what();
    }
    for (int round = 0; round < 20; ++round) {
      const FeatureSet features = gen.feature_set();
      for (Scope scope : {Scope::FUNCTION, Scope::BASIC_BLOCK}) {
        const Address address = AbsoluteVirtualAddress(0x1000 + round);
        ScopeMatch indexed = set->match(scope, features, address);
        // The plain matcher runs over every rule of the scope, with no index, and returns its
        // features and results.
        auto [plain_features, plain_results] = match(set->rules_by_scope(scope), features, address);
        // features() gives the extended set, or the caller's own when nothing matched, so it must
        // equal the plain matcher's features.
        ASSERT_TRUE(indexed.features(features) == plain_features) << "seed " << seed << " round " << round;
        ASSERT_EQ(results_text(indexed.results), results_text(plain_results)) << "seed " << seed << " round " << round;
        matched_total += plain_results.size();
        ++compared;
      }
    }
  }
  // The generator must exercise matching, not just agree on emptiness.
  EXPECT_GT(matched_total, compared / 2);
}

}  // namespace
}  // namespace velk::rules
