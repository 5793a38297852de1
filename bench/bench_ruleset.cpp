// Matching one scope through the rule set's feature index: generated instruction-scope
// rules (and/or of APIs, large constants, mnemonics, characteristics, matches of library
// rules, the odd string search and rules that cannot be indexed) against a feature set of
// 50 features, as one instruction of real code yields (mnemonic, operands, offsets, global
// features, a few APIs).
//
// BM_Indexed/N: N rules, no rule is a candidate. The cost must not grow with N.
// BM_Candidates/N/K: N rules, the APIs of K of them in the set (counter "evaluated": the
// rule evaluations per call). The cost must grow with K, not with N.
// BM_Plain/N: the baseline, the plain matcher evaluating every rule of the list in order.
// Each indexed benchmark also times the plain matcher on the same input in the same run and
// reports "x_plain", how many times faster the indexed matcher is.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "velk/engine.h"
#include "velk/perf.h"
#include "velk/rules/ruleset.h"

namespace {

using velk::Feature;
using velk::FeatureSet;
using velk::Node;
using velk::rules::Rule;
using velk::rules::RuleSet;
using velk::rules::Scope;

class Generator {
 public:
  explicit Generator(uint64_t seed) : state_(seed) {}
  uint32_t next(uint32_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>((state_ >> 33) % bound);
  }

 private:
  uint64_t state_;
};

std::vector<Node> nodes(std::initializer_list<Feature> features) {
  std::vector<Node> out;
  for (const Feature& f : features) out.emplace_back(f);
  return out;
}

Rule make_rule(std::string name, Node statement, std::string namespace_ = {}) {
  velk::yaml::Node meta = velk::yaml::Node::mapping();
  meta.set("name", velk::yaml::Node::from_string(name));
  if (!namespace_.empty()) meta.set("namespace", velk::yaml::Node::from_string(namespace_));
  velk::rules::Scopes scopes;
  scopes.static_ = Scope::INSTRUCTION;
  return Rule(std::move(name), scopes, std::move(statement), std::move(meta));
}

std::string api_name(int i) { return "RuleApi" + std::to_string(i); }

// Rule i is indexed under API RuleApi<i> (or, for constant rules, a large number no
// instruction of the benchmark carries), so a feature set selects candidates by API.
std::vector<Rule> generate_rules(int count) {
  Generator g(static_cast<uint64_t>(count) * 7919);
  static const char* const MNEMONICS[] = {"xor", "shl", "rol", "cpuid", "rdtsc", "aesenc"};
  std::vector<Rule> rules;
  const int libraries = std::max(1, count / 50);
  const uint32_t groups = static_cast<uint32_t>(std::min(5, libraries));
  for (int i = 0; i < count; ++i) {
    const std::string name = "rule " + std::to_string(i);
    const Feature api = velk::API(api_name(i));
    Node root;
    if (i < libraries) {
      // Library rules other rules build on, in a few namespaces.
      root = Node(std::make_unique<velk::Or>(nodes({api, velk::API(api_name(i) + "Ex")})));
      rules.push_back(
          make_rule(name, std::move(root), "lib/group" + std::to_string(static_cast<uint32_t>(i) % groups)));
      continue;
    }
    switch (g.next(10)) {
      case 0:
      case 1:
      case 2:
      case 3:
        root = Node(
            std::make_unique<velk::And>(nodes({api, velk::Number(g.next(64)), velk::Mnemonic(MNEMONICS[g.next(6)])})));
        break;
      case 4:
      case 5:
        root = Node(std::make_unique<velk::Or>(nodes({api, velk::API(api_name(i) + "W")})));
        break;
      case 6: {
        std::vector<Node> children = nodes({velk::Characteristic("nzxor")});
        children.emplace_back(velk::MatchedRule("lib/group" + std::to_string(g.next(groups))));
        children.emplace_back(api);
        root = Node(std::make_unique<velk::And>(std::move(children)));
        break;
      }
      case 7: {
        // A string search next to a better feature: indexed under the API.
        root = Node(std::make_unique<velk::And>(
            nodes({velk::Substring("secret" + std::to_string(i)), api, velk::OS("windows")})));
        break;
      }
      case 8:
        root = Node(std::make_unique<velk::And>(
            nodes({velk::OperandNumber(1, 0x100000 + static_cast<uint64_t>(i)), velk::Mnemonic("mov"), api})));
        break;
      default: {
        std::vector<Node> children = nodes({api, velk::Offset(0x10 + g.next(0x100))});
        children.emplace_back(std::make_unique<velk::Not>(Node(velk::Mnemonic("nop"))));
        root = Node(std::make_unique<velk::And>(std::move(children)));
        break;
      }
    }
    rules.push_back(make_rule(name, std::move(root)));
  }
  return rules;
}

const RuleSet& ruleset(int count) {
  static std::map<int, std::unique_ptr<RuleSet>> sets;
  auto& slot = sets[count];
  if (!slot) slot = std::make_unique<RuleSet>(generate_rules(count));
  return *slot;
}

// 50 features of one instruction-sized unit; `candidates` of them are the index APIs of
// that many rules (spread over the set), the rest select no rule.
FeatureSet instruction_features(int rule_count, int candidates) {
  FeatureSet set;
  const velk::Address at = velk::AbsoluteVirtualAddress(0x401000);
  set.add(velk::OS("windows"), at);
  set.add(velk::Arch("i386"), at);
  set.add(velk::Format("pe"), at);
  const int libraries = std::max(1, rule_count / 50);
  for (int k = 0; k < candidates; ++k) {
    const int rule = libraries + (k * (rule_count - libraries)) / std::max(1, candidates);
    set.add(velk::API(api_name(rule)), at);
  }
  static const char* const MNEMONICS[] = {"mov", "push", "call", "lea", "add", "sub", "cmp", "test"};
  for (int i = 0; set.size() < 50; ++i) {
    switch (i % 5) {
      case 0:
        set.add(velk::Mnemonic(MNEMONICS[i % 8]), at);
        break;
      case 1:
        set.add(velk::Number(static_cast<uint64_t>(i)), at);
        break;
      case 2:
        set.add(velk::OperandNumber(i % 3, static_cast<uint64_t>(i * 4)), at);
        break;
      case 3:
        set.add(velk::Offset(i * 8), at);
        break;
      default:
        set.add(velk::API("ImportedApi" + std::to_string(i)), at);
        break;
    }
  }
  return set;
}

// Nanoseconds per call of the plain matcher over the scope's list.
double plain_ns(const RuleSet& set, const FeatureSet& features) {
  const velk::Address at = velk::AbsoluteVirtualAddress(0x401000);
  const auto list = set.instruction_rules();
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::duration::zero();
  do {
    benchmark::DoNotOptimize(velk::match(list, features, at));
    ++calls;
    elapsed = std::chrono::steady_clock::now() - start;
  } while (elapsed < std::chrono::milliseconds(200));
  return std::chrono::duration<double, std::nano>(elapsed).count() / calls;
}

void run_indexed(benchmark::State& state, int rule_count, int candidates) {
  const RuleSet& set = ruleset(rule_count);
  const FeatureSet features = instruction_features(rule_count, candidates);
  const velk::Address at = velk::AbsoluteVirtualAddress(0x401000);
  size_t matched = 0;
  const uint64_t evaluations_before = velk::perf::counters()["evaluate.feature.rule"];
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    velk::rules::ScopeMatch m = set.match(Scope::INSTRUCTION, features, at);
    matched = m.results.size();
    benchmark::DoNotOptimize(m);
  }
  const double indexed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                         static_cast<double>(state.iterations());
  const uint64_t evaluations = velk::perf::counters()["evaluate.feature.rule"] - evaluations_before;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["matched"] = static_cast<double>(matched);
  // Rule evaluations per call: about one per candidate, two per match.
  state.counters["evaluated"] = static_cast<double>(evaluations) / static_cast<double>(state.iterations());
  state.counters["x_plain"] = plain_ns(set, features) / indexed;
}

void BM_Indexed(benchmark::State& state) { run_indexed(state, static_cast<int>(state.range(0)), 0); }
BENCHMARK(BM_Indexed)->Arg(100)->Arg(1000)->Arg(10000);

void BM_Candidates(benchmark::State& state) {
  run_indexed(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
}
BENCHMARK(BM_Candidates)
    ->Args({100, 1})
    ->Args({100, 10})
    ->Args({1000, 1})
    ->Args({1000, 10})
    ->Args({1000, 40})
    ->Args({10000, 1})
    ->Args({10000, 10})
    ->Args({10000, 40});

void BM_Plain(benchmark::State& state) {
  const RuleSet& set = ruleset(static_cast<int>(state.range(0)));
  const FeatureSet features = instruction_features(static_cast<int>(state.range(0)), 0);
  const velk::Address at = velk::AbsoluteVirtualAddress(0x401000);
  for (auto _ : state) benchmark::DoNotOptimize(velk::match(set.instruction_rules(), features, at));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Plain)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
