// Parsing and validating rule files: 1,000 generated rules of realistic shape (10 to 40
// features each, nested statements, subscopes, regular expressions, counts, descriptions).
// BM_ParseRules is the full Rule::from_yaml; BM_ReadYamlOnly, the baseline, only reads the
// same texts into YAML nodes, so the ratio between them is the cost of validation and tree
// building on top of reading. Each reports the time per rule ("per_rule", in seconds).
//
// BM_LoadWideRule loads one rule whose "or" lists N features (API names, numbers and
// strings, with a repeat now and then) into a rule set, the way velk loads a rule file:
// parsing, duplicate removal and index selection. Its "per_child" time stays the same from
// 10,000 to 200,000 children when loading is linear in the child count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "velk/engine.h"
#include "velk/rules/rules.h"
#include "velk/rules/ruleset.h"
#include "velk/rules/yaml.h"

namespace {

constexpr int RULE_COUNT = 1000;

class Generator {
 public:
  explicit Generator(uint64_t seed) : state_(seed) {}
  uint32_t next(uint32_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>((state_ >> 33) % bound);
  }

  // One feature line (with its "- " and indentation), at function scope.
  std::string feature(const std::string& indent, int rule, int i) {
    static const char* const APIS[] = {"kernel32.CreateFileA", "CreateFileW", "ntdll.NtAllocateVirtualMemory",
                                       "ws2_32.#23", "advapi32.RegOpenKeyExA", "System.IO.File::Delete",
                                       "VirtualProtect", "user32.GetAsyncKeyState"};
    static const char* const MNEMONICS[] = {"xor", "shl", "rol", "cpuid", "rdtsc", "aesenc"};
    static const char* const CHARACTERISTICS[] = {"nzxor", "cross section flow", "tight loop", "peb access", "indirect call",
                                                  "stack string"};
    switch (next(11)) {
      case 0:
      case 1:
      case 2:
        return indent + "- api: " + APIS[next(8)] + "\n";
      case 3:
        return indent + "- number: 0x" + std::to_string(0x1000 + next(60000)) + " = CONSTANT_" + std::to_string(i) +
               "\n";
      case 4:
        return indent + "- string: \"/some[_-]?pattern" + std::to_string(rule) + "_" + std::to_string(i) +
               "\\\\.(dll|exe)$/i\"\n";
      case 5:
        return indent + "- string: \"literal text " + std::to_string(rule * 100 + i) + "\"\n";
      case 6:
        return indent + "- mnemonic: " + MNEMONICS[next(6)] + "\n";
      case 7:
        return indent + "- characteristic: " + CHARACTERISTICS[next(6)] + "\n";
      case 8:
        return indent + "- count(mnemonic(" + MNEMONICS[next(6)] + ")): " + std::to_string(2 + next(5)) +
               " or more\n";
      case 9:
        return indent + "- bytes: 4D 5A 90 00 " + std::to_string(10 + next(89)) + " = header\n";
      default:
        return indent + "- offset: 0x" + std::to_string(8 + next(200)) + "\n" + indent + "  description: field\n";
    }
  }

  // A statement holding about `count` features, possibly nested; `index` counts the
  // features written.
  std::string block(const std::string& indent, int rule, int& index, int count, int depth) {
    static const char* const KEYS[] = {"and", "or", "2 or more", "optional", "basic block", "not"};
    std::string key = KEYS[depth == 0 ? next(4) : next(depth < 2 ? 6 : 4)];
    std::string out = indent + "- " + key + ":\n";
    std::string inner = indent + "  ";
    if (key == "basic block") return out + block(inner, rule, index, count, depth + 1);
    if (key == "not") count = 1;
    if (next(3) == 0) out += inner + "- description: part " + std::to_string(index) + "\n";
    for (int left = count; left > 0;) {
      if (depth < 2 && left > 3 && next(4) == 0) {
        int n = 2 + static_cast<int>(next(static_cast<uint32_t>(left - 1)));
        int before = index;
        out += block(inner, rule, index, n, depth + 1);
        left -= std::max(1, index - before);
      } else {
        out += feature(inner, rule, index++);
        --left;
      }
    }
    return out;
  }

  std::string rule(int n) {
    std::string out = "rule:\n  meta:\n";
    out += "    name: generated rule " + std::to_string(n) + "\n";
    out += "    namespace: generated/area" + std::to_string(n % 17) + "/topic" + std::to_string(n % 5) + "\n";
    out += "    authors:\n      - someone@example.com\n      - another author\n";
    out += "    description: detects something generated for measurement number " + std::to_string(n) + "\n";
    out += "    scopes:\n      static: function\n      dynamic: process\n";
    out += "    att&ck:\n      - Defense Evasion::Obfuscated Files or Information [T1027]\n";
    out += "    mbc:\n      - Anti-Static Analysis::Executable Code Obfuscation [B0032]\n";
    out += "    references:\n      - https://example.com/article/" + std::to_string(n) + "\n";
    out += "    examples:\n      - 0123456789abcdef0123456789abcdef:0x401000\n";
    out += "  features:\n";
    int features = 10 + static_cast<int>(next(31));
    int index = 0;
    out += "    - and:\n";
    out += "      - os: windows\n";
    out += block("      ", n, index, features - 1, 0);
    return out;
  }

 private:
  uint64_t state_;
};

const std::vector<std::string>& rule_texts() {
  static const std::vector<std::string> texts = [] {
    Generator g(7);
    std::vector<std::string> out;
    out.reserve(RULE_COUNT);
    for (int i = 0; i < RULE_COUNT; ++i) out.push_back(g.rule(i));
    // Every generated rule must be valid, or the benchmark would measure error paths.
    for (const auto& t : out) velk::rules::Rule::from_yaml(t);
    return out;
  }();
  return texts;
}

void report(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * RULE_COUNT);
  state.counters["per_rule"] = benchmark::Counter(static_cast<double>(state.iterations()) * RULE_COUNT,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReadYamlOnly(benchmark::State& state) {
  const auto& texts = rule_texts();
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(velk::yaml::parse(t));
  }
  report(state);
}
BENCHMARK(BM_ReadYamlOnly)->Unit(benchmark::kMillisecond);

void BM_ParseRules(benchmark::State& state) {
  const auto& texts = rule_texts();
  size_t features = 0;
  for (auto _ : state) {
    for (const auto& t : texts) {
      velk::rules::Rule r = velk::rules::Rule::from_yaml(t);
      benchmark::DoNotOptimize(r.statement.statement());
    }
  }
  for (const auto& t : texts) {
    // Feature lines as written (before de-duplication).
    for (size_t p = t.find("\n  features:"); p != std::string::npos; p = t.find('\n', p + 1)) {
      size_t start = t.find_first_not_of(' ', p + 1);
      if (start != std::string::npos && t.compare(start, 2, "- ") == 0) ++features;
    }
  }
  state.counters["feature_lines_per_rule"] = static_cast<double>(features) / RULE_COUNT;
  report(state);
}
BENCHMARK(BM_ParseRules)->Unit(benchmark::kMillisecond);

std::string wide_rule(int children) {
  std::string out =
      "rule:\n  meta:\n    name: wide or\n    namespace: test/wide\n    scopes:\n      static: function\n"
      "      dynamic: call\n  features:\n    - or:\n";
  out.reserve(out.size() + static_cast<size_t>(children) * 40);
  for (int i = 0; i < children; ++i) {
    const int v = i % 97 == 96 ? i - 50 : i;  // now and then a feature listed before
    switch (v % 3) {
      case 0:
        out += "      - api: kernel32.Function" + std::to_string(v) + "\n";
        break;
      case 1:
        out += "      - number: " + std::to_string(0x100000 + v) + "\n";
        break;
      default:
        out += "      - string: \"text number " + std::to_string(v) + "\"\n";
        break;
    }
  }
  return out;
}

void BM_LoadWideRule(benchmark::State& state) {
  const int children = static_cast<int>(state.range(0));
  const std::string text = wide_rule(children);
  for (auto _ : state) {
    std::vector<velk::rules::Rule> rules;
    rules.push_back(velk::rules::Rule::from_yaml(text));
    velk::rules::RuleSet set(std::move(rules));
    benchmark::DoNotOptimize(&set);
  }
  state.counters["per_child"] = benchmark::Counter(static_cast<double>(state.iterations()) * children,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_LoadWideRule)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

// The baselines of BM_LoadWideRule: reading the same text into YAML nodes only, and
// parsing the rule without building a rule set.
void BM_WideRuleYamlOnly(benchmark::State& state) {
  const int children = static_cast<int>(state.range(0));
  const std::string text = wide_rule(children);
  for (auto _ : state) benchmark::DoNotOptimize(velk::yaml::parse(text));
  state.counters["per_child"] = benchmark::Counter(static_cast<double>(state.iterations()) * children,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WideRuleYamlOnly)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_WideRuleParseOnly(benchmark::State& state) {
  const int children = static_cast<int>(state.range(0));
  const std::string text = wide_rule(children);
  for (auto _ : state) benchmark::DoNotOptimize(velk::rules::Rule::from_yaml(text));
  state.counters["per_child"] = benchmark::Counter(static_cast<double>(state.iterations()) * children,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WideRuleParseOnly)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace
