// Statements and matching: evaluation of every statement kind in both modes, the child
// results each mode records, counts, text forms, and the plain matcher with its match and
// namespace features.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "velk/engine.h"
#include "velk/exceptions.h"
#include "velk/perf.h"
#include "velk/rules/rules.h"

namespace velk {
namespace {

using rules::Rule;

// Fixed addresses used by sample_features. X sits at both of them, so location checks on X expect
// the pair, while the other features each sit at one.
const Address A1 = AbsoluteVirtualAddress(0x1000);
const Address A2 = AbsoluteVirtualAddress(0x2000);

// Wraps each feature as a leaf Node in the given order. The short-circuit cases rely on that
// order, because evaluation stops at a particular child position.
std::vector<Node> nodes(std::initializer_list<Feature> features) {
  std::vector<Node> out;
  for (const auto& f : features) out.emplace_back(f);
  return out;
}

// Builds a statement of type T on the heap with std::make_unique and hands ownership to a Node.
// Features are wrapped by Node directly instead, as nodes() does.
template <typename T, typename... Args>
Node make(Args&&... args) {
  return Node(std::make_unique<T>(std::forward<Args>(args)...));
}

// A feature set with X and Y present (X at two addresses) and Z absent; "xor" seen once.
FeatureSet sample_features() {
  FeatureSet fs;
  fs.add(API("X"), A1);
  fs.add(API("X"), A2);
  fs.add(API("Y"), A1);
  fs.add(Mnemonic("xor"), A1);
  // This string is the third present child in the Some cases. It is also the text that the
  // Substring and Regex counts below would find if a count searched.
  fs.add(String("CreateFileA"), A2);
  return fs;
}

// One row of the statement table: a factory for the tree, the expected success, and the number of
// child results each mode records.
struct EvalCase {
  std::string name;
  std::function<Node()> tree;
  bool success;
  size_t children_short;  // child results with short-circuiting
  size_t children_full;   // child results without
  // Lets gtest print a parameter by its name instead of dumping the bytes of the struct.
  friend void PrintTo(const EvalCase& c, std::ostream* os) { *os << c.name; }
};

class EvaluateTest : public testing::TestWithParam<EvalCase> {};

TEST_P(EvaluateTest, BothModesAgreeOnSuccessAndRecordTheirChildren) {
  const EvalCase& c = GetParam();
  // Each run builds its own tree from the factory, since a Node owns its statement through a
  // unique pointer and cannot be copied out of the table.
  Node tree = c.tree();
  FeatureSet fs = sample_features();
  // The second argument selects short-circuiting. True stops as soon as the outcome is fixed;
  // false evaluates and records every child.
  Result quick = tree.evaluate(fs, true);
  Result full = tree.evaluate(fs, false);
  EXPECT_EQ(quick.success, c.success);
  EXPECT_EQ(full.success, c.success);
  EXPECT_EQ(quick.children.size(), c.children_short);
  EXPECT_EQ(full.children.size(), c.children_full);
  // The result refers to the evaluated statement itself, compared by pointer rather than by value.
  EXPECT_EQ(quick.get_statement(), tree.statement());
}

// Against sample_features, X and Y are present and Z is absent.
const Feature X = API("X"), Y = API("Y"), Z = API("Z");

// Two rows traced. and(X, Z, Y) passes X, fails at Z and stops with 2 children, while full mode
// also records Y for 3. some(2, X, Z, Y) reaches its second success only at Y, so both modes
// record 3. Range rows record no children, because a count looks its feature up instead of
// evaluating a child. some(0) succeeds at once in short mode without recording any child.
INSTANTIATE_TEST_SUITE_P(
    Statements, EvaluateTest,
    testing::Values(
        EvalCase{"EmptyAndSucceeds", [] { return make<And>(std::vector<Node>{}); }, true, 0, 0},
        EvalCase{"EmptyOrFails", [] { return make<Or>(std::vector<Node>{}); }, false, 0, 0},
        EvalCase{"AndStopsAtFirstFailure", [] { return make<And>(nodes({X, Z, Y})); }, false, 2, 3},
        EvalCase{"AndOfPresentFeatures", [] { return make<And>(nodes({X, Y})); }, true, 2, 2},
        EvalCase{"OrStopsAtFirstSuccess", [] { return make<Or>(nodes({Z, X, Y})); }, true, 2, 3},
        EvalCase{"OrOfAbsentFeatures", [] { return make<Or>(nodes({Z, API("W")})); }, false, 2, 2},
        EvalCase{"NotOfPresent", [] { return make<Not>(Node(X)); }, false, 1, 1},
        EvalCase{"NotOfAbsent", [] { return make<Not>(Node(Z)); }, true, 1, 1},
        EvalCase{"SomeTwoOfThreeStopsAfterSecondSuccess",
                 [] { return make<Some>(2, nodes({X, Y, String("CreateFileA")})); }, true, 2, 3},
        EvalCase{"SomeTwoCountsOnlySuccesses", [] { return make<Some>(2, nodes({X, Z, Y})); }, true, 3, 3},
        EvalCase{"SomeTwoWithOneSuccessFails", [] { return make<Some>(2, nodes({Z, X, API("W")})); }, false, 3, 3},
        EvalCase{"OptionalWithoutChildren", [] { return make<Some>(0, std::vector<Node>{}); }, true, 0, 0},
        EvalCase{"OptionalOfAbsentFeatures", [] { return make<Some>(0, nodes({Z, API("W")})); }, true, 0, 2},
        EvalCase{"SomeAboveChildCount", [] { return make<Some>(3, nodes({X, Y})); }, false, 2, 2},
        EvalCase{"NotOfShortCircuitedAnd",
                 [] {
                   // The inner and fails at Z, so not succeeds. Not holds one child in either
                   // mode, so both counts are 1.
                   std::vector<Node> inner = nodes({Z, X});
                   return make<Not>(make<And>(std::move(inner)));
                 },
                 true, 1, 1},
        EvalCase{"ExactCountOfZeroWithoutXor",
                 [] { return make<Range>(Mnemonic("shl"), 0, 0); }, true, 0, 0},
        EvalCase{"ExactCountOfZeroWithXor", [] { return make<Range>(Mnemonic("xor"), 0, 0); }, false, 0, 0},
        EvalCase{"CountTwoOrMoreOfTwo", [] { return make<Range>(X, 2); }, true, 0, 0},
        EvalCase{"CountThreeOrMoreOfTwo", [] { return make<Range>(X, 3); }, false, 0, 0},
        EvalCase{"CountAtMostOneOfTwo", [] { return make<Range>(X, 0, 1); }, false, 0, 0},
        // A count looks the feature up by equality: searches do not apply inside it.
        EvalCase{"CountOfSubstringNeverSearches", [] { return make<Range>(Substring("Create"), 1); }, false, 0, 0},
        EvalCase{"CountOfRegexNeverSearches", [] { return make<Range>(Regex("/create/i"), 1); }, false, 0, 0},
        EvalCase{"CountOfOsAnyIsNotAWildcard", [] { return make<Range>(OS("any"), 1); }, false, 0, 0}),
    [](const testing::TestParamInfo<EvalCase>& info) { return info.param.name; });

// A minimum of zero lets a feature that never occurs satisfy the count, and with no occurrences
// there are no locations to report.
TEST(Range, AbsentFeatureWithMinZeroSucceedsWithoutLocations) {
  FeatureSet fs = sample_features();
  Range r(Mnemonic("shl"), 0, 5);
  Result res = r.evaluate(fs);
  EXPECT_TRUE(res.success);
  EXPECT_TRUE(res.locations.empty());
  EXPECT_TRUE(res.children.empty());
}

// Locations are all addresses of the feature whether or not the count is in range. X occurs twice,
// so [1,2] succeeds and [0,1] fails, both with {A1, A2}.
TEST(Range, LocationsAreTheFeatureAddressesAlsoOnFailure) {
  FeatureSet fs = sample_features();
  Result ok = Range(API("X"), 1, 2).evaluate(fs);
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.locations, (AddressSet{A1, A2}));
  Result too_many = Range(API("X"), 0, 1).evaluate(fs);
  EXPECT_FALSE(too_many.success);
  EXPECT_EQ(too_many.locations, (AddressSet{A1, A2}));
}

// One substring child is tested against two matching strings. Short mode stops after the first
// match it records, while full mode records both.
TEST(Substring, ShortCircuitRecordsOneStringAndFullEvaluationAll) {
  FeatureSet fs;
  fs.add(String("CreateFileA"), A1);
  fs.add(String("CreateFileW"), A2);
  And tree(nodes({Substring("Create")}));
  Result quick = tree.evaluate(fs, true);
  Result full = tree.evaluate(fs, false);
  ASSERT_TRUE(quick.success && full.success);
  // matches is checked before it is dereferenced, because a child result need not carry any.
  ASSERT_TRUE(quick.children[0].matches && full.children[0].matches);
  EXPECT_EQ(quick.children[0].matches->size(), 1u);
  EXPECT_EQ(full.children[0].matches->size(), 2u);
}

// Evaluating a subscope directly throws ValueError with exactly this text.
TEST(Subscope, CannotBeEvaluated) {
  Subscope s(rules::Scope::FUNCTION, Node(API("X")));
  try {
    s.evaluate(FeatureSet());
    // Reached only when evaluate returns instead of throwing.
    FAIL() << "evaluated a subscope";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "cannot evaluate a subscope directly!");
  }
}

struct TextCase {
  std::string name;
  std::function<Node()> tree;
  std::string text;
  friend void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }
};

class TextFormTest : public testing::TestWithParam<TextCase> {};

// str() renders the whole tree on one line, with commas and no spaces between children.
TEST_P(TextFormTest, Prints) { EXPECT_EQ(GetParam().tree().str(), GetParam().text); }

// A description follows " = " for features and or, and an empty one is left out. Range shows min
// and max, with infinity when no maximum is given, but never its description. Number prints in
// hex, some omits its count, and subscope omits its scope.
INSTANTIATE_TEST_SUITE_P(
    Statements, TextFormTest,
    testing::Values(
        TextCase{"And", [] { return make<And>(nodes({API("A"), Number(16, "why")})); }, "and(api(A),number(0x10 = why))"},
        TextCase{"OrWithDescription", [] { return make<Or>(nodes({API("A")}), "either"); }, "or(api(A) = either)"},
        TextCase{"EmptyDescriptionNotShown", [] { return make<Or>(nodes({API("A")}), ""); }, "or(api(A))"},
        TextCase{"Not", [] { return make<Not>(Node(API("A"))); }, "not(api(A))"},
        TextCase{"Some", [] { return make<Some>(2, nodes({API("A"), API("B")})); }, "some(api(A),api(B))"},
        TextCase{"RangeUnbounded", [] { return make<Range>(Mnemonic("xor"), 2); },
                 "range(mnemonic(xor), min=2, max=infinity)"},
        TextCase{"RangeHidesDescription", [] { return make<Range>(BasicBlock(), 2, 10, "blocks"); },
                 "range(basic block, min=2, max=10)"},
        TextCase{"Subscope", [] { return make<Subscope>(rules::Scope::FUNCTION, Node(API("A"))); },
                 "subscope(api(A))"},
        TextCase{"Nested",
                 [] {
                   std::vector<Node> c;
                   c.push_back(make<Not>(Node(API("B"))));
                   c.emplace_back(API("A"));
                   return make<And>(std::move(c));
                 },
                 "and(not(api(B)),api(A))"}),
    [](const testing::TestParamInfo<TextCase>& info) { return info.param.name; });

// replace_child finds the child by address, not by equality. A separately built subscope that
// looks the same is not found, and of two equal subscopes only the given one is replaced.
TEST(Statement, ChildrenAndReplaceChildUseIdentity) {
  std::vector<Node> children;
  children.emplace_back(API("A"));
  children.push_back(make<Subscope>(rules::Scope::BASIC_BLOCK, Node(API("B"))));
  children.push_back(make<Subscope>(rules::Scope::BASIC_BLOCK, Node(API("B"))));
  And root(std::move(children));
  // Index 2 is the second of the two equal-looking subscopes.
  const Statement* second = root.get_children()[2].statement();
  Subscope lookalike(rules::Scope::BASIC_BLOCK, Node(API("B")));

  // With no child at that address the call returns false.
  EXPECT_FALSE(root.replace_child(&lookalike, Node(MatchedRule("m"))));
  ASSERT_TRUE(root.replace_child(second, Node(MatchedRule("m"))));
  auto kids = root.get_children();
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_TRUE(kids[1].statement() != nullptr);  // the equal-looking first subscope stays
  ASSERT_TRUE(kids[2].feature());
  EXPECT_EQ(*kids[2].feature(), MatchedRule("m"));
  // Not exposes its single child through get_children as well.
  EXPECT_EQ(Not(Node(API("A"))).get_children().size(), 1u);
}

TEST(Statement, CountsEvaluations) {
  // The counters are shared state, so they are cleared first to count only this evaluation.
  perf::reset();
  std::vector<Node> children;
  children.push_back(make<Not>(Node(API("Z"))));
  children.push_back(make<Range>(API("X"), 1));
  And tree(std::move(children));
  tree.evaluate(sample_features());
  // Each evaluated node bumps a counter for its kind and the overall total. The total of 4 is and,
  // not, range, and the api feature under not.
  auto& c = perf::counters();
  EXPECT_EQ(c["evaluate.feature.and"], 1u);
  EXPECT_EQ(c["evaluate.feature.not"], 1u);
  EXPECT_EQ(c["evaluate.feature.range"], 1u);
  EXPECT_EQ(c["evaluate.feature.api"], 1u);  // the feature below not; the count looks up only
  EXPECT_EQ(c["evaluate.feature"], 4u);
}

// ---------------------------------------------------------------------------------------
// Matching

Rule rule(const std::string& name, const std::string& ns, const std::string& features) {
  // Builds rule text with fixed static and dynamic scopes. The namespace line is written only for
  // a non-empty argument.
  std::string text = "rule:\n  meta:\n    name: " + name + "\n";
  if (!ns.empty()) text += "    namespace: " + ns + "\n";
  text += "    scopes:\n      static: function\n      dynamic: process\n  features:\n" + features;
  return Rule::from_yaml(text);
}

TEST(GetRuleNamespaces, LongestFirst) {
  // get_rule_namespaces yields the namespace and then each parent prefix, cut at '/', so a/b/c
  // gives three entries.
  auto names = [](const Rule& r) {
    std::vector<std::string> out;
    // Each yielded name is copied into a std::string so the comparison does not depend on the
    // element type.
    for (auto n : get_rule_namespaces(r)) out.emplace_back(n);
    return out;
  };
  EXPECT_EQ(names(rule("r", "a/b/c", "    - api: X\n")), (std::vector<std::string>{"a/b/c", "a/b", "a"}));
  EXPECT_EQ(names(rule("r", "", "    - api: X\n")), std::vector<std::string>{});
  // A quoted empty YAML string gives the namespace key an empty value, which yields no namespaces,
  // just like a missing key.
  EXPECT_EQ(names(rule("r", "\"\"", "    - api: X\n")), std::vector<std::string>{});
}

// match evaluates the rules in the given order and adds each match as a MatchedRule feature before
// the next rule runs. A "match:" therefore only sees rules listed earlier.
TEST(Match, LaterRulesSeeEarlierMatchesOnly) {
  Rule a = rule("A", "", "    - api: X\n");
  Rule b = rule("B", "", "    - and:\n      - match: A\n      - api: Y\n");
  FeatureSet fs = sample_features();

  std::vector<const Rule*> in_order = {&a, &b};
  // The first element is a copy of the input features extended with the matches; the second maps
  // rule names to their results.
  auto [extended, results] = match(in_order, fs, A1);
  EXPECT_TRUE(results.contains("A"));
  EXPECT_TRUE(results.contains("B"));
  EXPECT_EQ(fs, sample_features()) << "the given feature set is not changed";
  ASSERT_NE(extended.find(MatchedRule("A")), nullptr);
  // The match is recorded at the address passed to match.
  EXPECT_EQ(*extended.find(MatchedRule("A")), AddressSet{A1});

  std::vector<const Rule*> reversed = {&b, &a};
  // B runs before A has matched, so its "match: A" fails while A still matches.
  auto [extended2, results2] = match(reversed, fs, A1);
  EXPECT_TRUE(results2.contains("A"));
  EXPECT_FALSE(results2.contains("B"));
}

TEST(Match, RecordsTheFullResultAtTheAddress) {
  // The or would stop after X under short-circuiting.
  Rule r = rule("R", "", "    - or:\n      - api: X\n      - api: Y\n      - api: Z\n");
  std::vector<const Rule*> rules = {&r};
  auto [extended, results] = match(rules, sample_features(), A2);
  const auto* matches = results.find("R");
  ASSERT_NE(matches, nullptr);
  ASSERT_EQ(matches->size(), 1u);
  EXPECT_EQ((*matches)[0].first, A2);
  // All three children show that a matching rule's recorded result comes from full evaluation.
  EXPECT_EQ((*matches)[0].second.children.size(), 3u) << "evaluated again without short-circuiting";
  EXPECT_EQ((*matches)[0].second.get_statement(), r.statement.statement());
}

// A rule with namespace a/b is indexed under its name, its namespace, and each parent namespace,
// so "match: a" and "match: a/b" both succeed. The sibling a/c is never indexed, so N fails.
TEST(Match, NamespaceFeaturesFeedLaterRules) {
  Rule a = rule("A", "a/b", "    - api: X\n");
  Rule b = rule("B", "", "    - match: a\n");
  Rule c = rule("C", "", "    - match: a/b\n");
  Rule never = rule("N", "", "    - match: a/c\n");
  std::vector<const Rule*> rules = {&a, &b, &c, &never};
  auto [extended, results] = match(rules, sample_features(), A1);
  // B and C are indexed by name too, each at the matched address.
  for (const char* name : {"A", "a/b", "a", "B", "C"}) {
    const AddressSet* at = extended.find(MatchedRule(name));
    ASSERT_NE(at, nullptr) << name;
    EXPECT_EQ(*at, AddressSet{A1}) << name;
  }
  EXPECT_TRUE(results.contains("B"));
  EXPECT_TRUE(results.contains("C"));
  EXPECT_FALSE(results.contains("N"));
  EXPECT_EQ(extended.find(MatchedRule("a/c")), nullptr);
}

// index_rule_matches adds addresses to an existing entry rather than replacing it, so x, already
// at A2, ends with {A1, A2}.
TEST(Match, IndexRuleMatchesAddsToExistingEntries) {
  Rule a = rule("A", "x", "    - api: X\n");
  FeatureSet fs;
  fs.add(MatchedRule("x"), A2);
  index_rule_matches(fs, a, AddressSet{A1});
  EXPECT_EQ(*fs.find(MatchedRule("x")), (AddressSet{A1, A2}));
  EXPECT_EQ(*fs.find(MatchedRule("A")), AddressSet{A1});
}

TEST(Match, ResultsSurviveMovingTheRule) {
  std::vector<Rule> rules;
  rules.push_back(rule("R", "", "    - and:\n      - api: X\n"));
  // match also accepts a vector of rules held by value.
  auto [extended, results] = match(rules, sample_features(), A1);
  // The result points at the statement object the rule's Node owns on the heap.
  const Statement* evaluated = (*results.find("R"))[0].second.get_statement();
  std::vector<Rule> moved = std::move(rules);
  moved.push_back(rule("S", "", "    - api: Y\n"));  // reallocates the vector
  // Moving the rules moves their Nodes without moving the statements, so the pointer saved in the
  // result still names the rule's statement.
  EXPECT_EQ(moved[0].statement.statement(), evaluated);
}

// Iteration follows the order in which names were first inserted. Merging appends entries to names
// already present and adds new names at the end, so "a" gains a second entry and "c" comes last.
TEST(MatchResults, KeepsFirstInsertionOrderAndMerges) {
  MatchResults r;
  r["b"].emplace_back(A1, Result());
  r["a"].emplace_back(A1, Result());
  MatchResults other;
  other["a"].emplace_back(A2, Result());
  other["c"].emplace_back(A2, Result());
  r.merge(other);
  std::vector<std::string> names;
  for (const auto& e : r) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(r.find("a")->size(), 2u);
  // A copy keeps the merged entries.
  MatchResults copy = r;
  EXPECT_EQ(copy.find("c")->size(), 1u);
}

}  // namespace
}  // namespace velk
