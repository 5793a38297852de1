// Loading a rule set from the rule cache versus parsing it: 1,000 generated rules of
// realistic shape (10 to 40 features, nested statements, basic-block subscopes, regular
// expressions, counts, descriptions, library rules named by "match").
//
// BM_ParseRules, the baseline, is what the cache saves: every text through Rule::from_yaml
// and the RuleSet built from the rules. BM_LoadCachedRuleset is load_cached_ruleset over
// the same texts: identifier (SHA-256 of every text), reading the file, decompression,
// deserialisation (regular expressions compiled again) and the rebuilt indexes.
// BM_CacheSpeedup runs both alternately in one loop and reports their ratio ("speedup",
// parse time over cache time). BM_DumpRuleset measures writing the cache file's bytes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "velk/log.h"
#include "velk/rules/cache.h"
#include "velk/rules/rules.h"
#include "velk/rules/ruleset.h"

namespace {

namespace fs = std::filesystem;
using velk::rules::Rule;
using velk::rules::RuleSet;
namespace cache = velk::rules::cache;

constexpr int RULE_COUNT = 1000;
constexpr int LIB_RULE_COUNT = 50;

// Generator is a 64-bit linear congruential generator; with a fixed seed it yields the same
// sequence on every run, so the rule texts, and with them the SHA-256 identifier of the cache,
// never change between processes.
class Generator {
 public:
  explicit Generator(uint64_t seed) : state_(seed) {}
  uint32_t next(uint32_t bound) {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    // Only bits 33 and up are kept, since the low bits of a generator with a power-of-two modulus
    // repeat with short periods; the modulo then maps them into 0 to bound-1.
    return static_cast<uint32_t>((state_ >> 33) % bound);
  }

  std::string feature(const std::string& indent, int rule, int i, bool allow_match) {
    static const char* const APIS[] = {"kernel32.CreateFileA",
                                       "CreateFileW",
                                       "ntdll.NtAllocateVirtualMemory",
                                       "ws2_32.#23",
                                       "advapi32.RegOpenKeyExA",
                                       "System.IO.File::Delete",
                                       "VirtualProtect",
                                       "user32.GetAsyncKeyState"};
    static const char* const MNEMONICS[] = {"xor", "shl", "rol", "cpuid", "rdtsc", "aesenc"};
    static const char* const CHARACTERISTICS[] = {"nzxor",      "cross section flow", "tight loop",
                                                  "peb access", "indirect call",      "stack string"};
    // Twelve outcomes: cases 0 to 2 give an API (3 in 12), and case 10 becomes an offset when
    // matches are not allowed, so offsets then get 2 in 12.
    switch (next(12)) {
      case 0:
      case 1:
      case 2:
        return indent + "- api: " + APIS[next(8)] + "\n";
      case 3:
        return indent + "- number: 0x" + std::to_string(0x1000 + next(60000)) + " = CONSTANT_" + std::to_string(i) +
               "\n";
      case 4:
        // The C++ literal writes two backslashes into the text; the YAML double-quoted string
        // reads them as one, which leaves the regular expression with an escaped dot.
        return indent + "- string: \"/some[_-]?pattern" + std::to_string(rule) + "_" + std::to_string(i) +
               "\\\\.(dll|exe)$/i\"\n";
      case 5:
        return indent + "- string: \"literal text " + std::to_string(rule * 100 + i) + "\"\n";
      case 6:
        return indent + "- mnemonic: " + MNEMONICS[next(6)] + "\n";
      case 7:
        return indent + "- characteristic: " + CHARACTERISTICS[next(6)] + "\n";
      case 8:
        return indent + "- count(mnemonic(" + MNEMONICS[next(6)] + ")): " + std::to_string(2 + next(5)) + " or more\n";
      case 9:
        return indent + "- bytes: 4D 5A 90 00 " + std::to_string(10 + next(89)) + " = header\n";
      case 10:
        // Matches are off in library rules and inside basic-block subscopes; the targets are
        // namespaces lib/part0 to lib/part4 or names "library rule 0" to "library rule 49", all of
        // which rule() generates.
        if (allow_match)
          return indent +
                 (next(2) ? "- match: lib/part" + std::to_string(next(5))
                          : "- match: library rule " + std::to_string(next(LIB_RULE_COUNT))) +
                 "\n";
        [[fallthrough]];
      default:
        return indent + "- offset: 0x" + std::to_string(8 + next(200)) + "\n" + indent + "  description: field\n";
    }
  }

  // Writes `count` features through `index`, which numbers features across the whole rule; depth 0
  // picks from the first four keys, depth 1 may also pick "basic block", deeper levels never do.
  std::string block(const std::string& indent, int rule, int& index, int count, int depth, bool allow_match) {
    static const char* const KEYS[] = {"and", "or", "2 or more", "optional", "basic block"};
    std::string key = KEYS[depth == 0 ? next(4) : next(depth < 2 ? 5 : 4)];
    std::string out = indent + "- " + key + ":\n";
    std::string inner = indent + "  ";
    // A basic block passes its whole budget to one nested statement one level down, with matches
    // switched off.
    if (key == "basic block") return out + block(inner, rule, index, count, depth + 1, false);
    if (next(3) == 0) out += inner + "- description: part " + std::to_string(index) + "\n";
    for (int left = count; left > 0;) {
      // A nested statement is only started with more than three features left, at depths 0 and 1,
      // one time in four.
      if (depth < 2 && left > 3 && next(4) == 0) {
        int n = 2 + static_cast<int>(next(static_cast<uint32_t>(left - 1)));
        int before = index;
        out += block(inner, rule, index, n, depth + 1, allow_match);
        // The nested block wrote index - before features; for example left = 10 and next(9) = 3
        // give n = 5, and left drops to 5. The max keeps the loop moving if nothing was written.
        left -= std::max(1, index - before);
      } else {
        out += feature(inner, rule, index++, allow_match);
        --left;
      }
    }
    return out;
  }

  std::string rule(int n) {
    // Rules 0 to 49 are the library rules: they carry "lib: true" and namespace lib/part(n % 5),
    // so all five lib/part namespaces exist.
    bool lib = n < LIB_RULE_COUNT;
    std::string out = "rule:\n  meta:\n";
    out += lib ? "    name: library rule " + std::to_string(n) + "\n"
               : "    name: generated rule " + std::to_string(n) + "\n";
    out += lib ? "    namespace: lib/part" + std::to_string(n % 5) + "\n"
               : "    namespace: generated/area" + std::to_string(n % 17) + "/topic" + std::to_string(n % 5) + "\n";
    out += "    authors:\n      - someone@example.com\n      - another author\n";
    out += "    description: detects something generated for measurement number " + std::to_string(n) + "\n";
    if (lib) out += "    lib: true\n";
    out += "    scopes:\n      static: function\n      dynamic: process\n";
    out += "    att&ck:\n      - Defense Evasion::Obfuscated Files or Information [T1027]\n";
    out += "    mbc:\n      - Anti-Static Analysis::Executable Code Obfuscation [B0032]\n";
    out += "    references:\n      - https://example.com/article/" + std::to_string(n) + "\n";
    out += "    examples:\n      - 0123456789abcdef0123456789abcdef:0x401000\n";
    out += "  features:\n";
    // 10 to 40 features per rule; two are the fixed os and api lines, so the generated block gets
    // features - 2.
    int features = 10 + static_cast<int>(next(31));
    int index = 0;
    out += "    - and:\n";
    out += "      - os: windows\n";
    out += "      - api: CreateFileA\n";
    out += block("      ", n, index, features - 2, 0, !lib);
    return out;
  }

 private:
  uint64_t state_;
};

const std::vector<std::string>& rule_texts() {
  // Built once with seed 11 and kept for the process, so the parse, the cache file and every load
  // see the same texts.
  static const std::vector<std::string> texts = [] {
    Generator g(11);
    std::vector<std::string> out;
    out.reserve(RULE_COUNT);
    for (int i = 0; i < RULE_COUNT; ++i) out.push_back(g.rule(i));
    return out;
  }();
  return texts;
}

RuleSet parse_rules() {
  std::vector<Rule> rules;
  rules.reserve(rule_texts().size());
  for (const auto& text : rule_texts()) rules.push_back(Rule::from_yaml(text));
  return RuleSet(std::move(rules));
}

// A cache directory holding the cache file of the generated rules.
const fs::path& cache_dir() {
  // The directory is named after the process id, so concurrent runs do not share a cache file;
  // leftovers from an earlier process with the same id are removed first.
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("velk-bench-rule-cache-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    velk::log::set_root_level(velk::log::Level::Warning);
    // The cache file is written once here, from a full parse, before any timing starts.
    cache::cache_ruleset(d, parse_rules());
    // std::atexit takes a plain function pointer, so the lambda cannot capture `d` and builds the
    // same path again.
    std::atexit(
        [] { fs::remove_all(fs::temp_directory_path() / ("velk-bench-rule-cache-" + std::to_string(::getpid()))); });
    return d;
  }();
  return dir;
}

RuleSet load_from_cache() {
  std::optional<RuleSet> rules = cache::load_cached_ruleset(cache_dir(), rule_texts());
  // A missing or rejected cache would otherwise return nothing and be timed as a cheap success.
  if (!rules) throw std::runtime_error("the cache file did not load");
  return std::move(*rules);
}

void per_rule(benchmark::State& state) {
  // kIsRate divides iterations × 1000 by the run time and kInvert turns that into seconds per
  // rule; for example 50 iterations in 2 s give 25,000 rules per second, reported as 40 µs.
  state.counters["per_rule"] = benchmark::Counter(static_cast<double>(state.iterations()) * RULE_COUNT,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ParseRules(benchmark::State& state) {
  // Generating the texts here keeps that one-off cost out of the timed loop.
  rule_texts();
  for (auto _ : state) benchmark::DoNotOptimize(parse_rules());
  per_rule(state);
}
BENCHMARK(BM_ParseRules)->Unit(benchmark::kMillisecond);

void BM_LoadCachedRuleset(benchmark::State& state) {
  // Creates the cache file before timing, so only loading is measured.
  cache_dir();
  for (auto _ : state) benchmark::DoNotOptimize(load_from_cache());
  per_rule(state);
}
BENCHMARK(BM_LoadCachedRuleset)->Unit(benchmark::kMillisecond);

void BM_CacheSpeedup(benchmark::State& state) {
  cache_dir();
  using Clock = std::chrono::steady_clock;
  Clock::duration parse{}, load{};
  // Alternating parse and load in one loop exposes both to the same machine load, which keeps
  // their ratio steady.
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(parse_rules());
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(load_from_cache());
    auto t2 = Clock::now();
    parse += t1 - t0;
    load += t2 - t1;
  }
  auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["parse_ms"] = ms(parse);
  state.counters["cache_ms"] = ms(load);
  // Parse time over cache time; for example 80 ms and 8 ms give a speedup of 10.
  state.counters["speedup"] = ms(parse) / ms(load);
}
BENCHMARK(BM_CacheSpeedup)->Unit(benchmark::kMillisecond);

void BM_DumpRuleset(benchmark::State& state) {
  RuleSet rules = parse_rules();
  // The identifier is computed once outside the loop, so only producing the bytes is timed.
  cache::CacheIdentifier id = cache::compute_ruleset_cache_identifier(rules);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string data = cache::dump_rule_cache(id, rules);
    bytes = data.size();
    benchmark::DoNotOptimize(data);
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
  // record_bytes is the size of the serialised record, reported beside file_bytes, the size of the
  // whole cache file.
  state.counters["record_bytes"] = static_cast<double>(cache::detail::serialize_record(id, rules).size());
  size_t text_bytes = 0;
  // Total size of the rule texts, to compare with the cache's bytes.
  for (const auto& t : rule_texts()) text_bytes += t.size();
  state.counters["rule_text_bytes"] = static_cast<double>(text_bytes);
}
BENCHMARK(BM_DumpRuleset)->Unit(benchmark::kMillisecond);

}  // namespace
