// The rule library shipped with the program (rules/): every file parses and validates, names
// are unique, "match" features name existing rules or namespaces without cycles, every rule
// can match in each flavour of scope it declares, file-limitation rules carry the message the
// user sees, files sit where their namespace says, ATT&CK and MBC entries have identifiers,
// every rule states where benign programs have it,
// and a sample of rules match (and do not match) the features they are written for.
//
// The counts of rules per scope and per top-level namespace are recorded as test properties
// (and printed) for reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "velk/engine.h"
#include "velk/features/address.h"
#include "velk/features/common.h"
#include "velk/rules/rule_metadata.h"
#include "velk/rules/rules.h"

namespace velk::rules {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view LIMITATION_NAMESPACE = "internal/limitation/file";
// Library rules have no namespace and live in this directory.
constexpr std::string_view LIB_DIRECTORY = "lib";

fs::path rules_root() { return fs::path(VELK_SOURCE_ROOT) / "rules"; }

// The loader skips these silently; anything else that is not .yml would be warned about.
bool is_documentation(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.starts_with(".git") || name.ends_with(".md") || name.ends_with(".txt");
}

// "(internal) .NET wrapper file limitation" -> "internal-net-wrapper-file-limitation".
std::string file_stem_for(std::string_view name) {
  std::string out;
  for (char c : name) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9')) {
      out += lower;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

// The namespace and every parent namespace: a/b/c, a/b, a.
std::vector<std::string> namespace_chain(std::string_view ns) {
  std::vector<std::string> out;
  std::string current(ns);
  while (!current.empty()) {
    out.push_back(current);
    const size_t slash = current.rfind('/');
    if (slash == std::string::npos) break;
    current.resize(slash);
  }
  return out;
}

void for_each_feature(const Node& node, const std::function<void(const Feature&)>& visit) {
  if (const Feature* f = node.feature()) {
    visit(*f);
    return;
  }
  for (const Node& child : node.statement()->get_children()) for_each_feature(child, visit);
}

// The embedded rules, parsed once for the whole suite, plus the rules that subscope
// extraction makes of them, with the indexes the checks need.
struct Library {
  std::vector<fs::path> paths;            // one per parsed rule, same order as `rules`
  std::vector<std::unique_ptr<Rule>> rules;  // the rule files as parsed
  std::vector<std::string> failures;      // files that did not parse, with the error
  std::vector<std::string> strays;        // files the loader would warn about

  // After subscope extraction: the parsed rules (changed in place in copies) and the
  // generated ones.
  std::vector<std::unique_ptr<Rule>> all;
  std::unordered_map<std::string, const Rule*> by_name;
  std::map<std::string, std::vector<const Rule*>> by_namespace;

  // The rules a "match" value stands for: the namespace's rules, else the named rule.
  std::vector<const Rule*> targets(std::string_view value) const {
    if (auto it = by_namespace.find(std::string(value)); it != by_namespace.end()) return it->second;
    if (auto it = by_name.find(std::string(value)); it != by_name.end()) return {it->second};
    return {};
  }

  std::vector<const Rule*> dependencies(const Rule& rule) const {
    std::vector<const Rule*> out;
    for_each_feature(rule.statement, [&](const Feature& f) {
      if (f.kind() != FeatureKind::MatchedRule) return;
      for (const Rule* r : targets(f.text())) out.push_back(r);
    });
    return out;
  }

  // Every rule after the rules it depends on. Stops at cycles (reported by their own test).
  std::vector<const Rule*> dependency_order() const {
    std::vector<const Rule*> out;
    std::set<const Rule*> placed, on_path;
    std::function<void(const Rule*)> place = [&](const Rule* r) {
      if (placed.contains(r) || on_path.contains(r)) return;
      on_path.insert(r);
      for (const Rule* d : dependencies(*r)) place(d);
      on_path.erase(r);
      placed.insert(r);
      out.push_back(r);
    };
    for (const auto& r : all) place(r.get());
    return out;
  }
};

const Library& library() {
  static const std::unique_ptr<Library> lib = [] {
    auto out = std::make_unique<Library>();
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(rules_root())) {
      if (!entry.is_regular_file()) continue;
      if (entry.path().extension() == ".yml") {
        files.push_back(entry.path());
      } else if (!is_documentation(entry.path())) {
        out->strays.push_back(entry.path().string());
      }
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& path : files) {
      try {
        out->rules.push_back(std::make_unique<Rule>(Rule::from_yaml_file(path)));
        out->paths.push_back(path);
      } catch (const std::exception& e) {
        out->failures.push_back(e.what());
      }
    }

    std::vector<std::unique_ptr<Rule>> work;
    for (const auto& r : out->rules) work.push_back(std::make_unique<Rule>(r->clone()));
    for (size_t i = 0; i < work.size(); ++i) {
      for (Rule& generated : work[i]->extract_subscope_rules()) work.push_back(std::make_unique<Rule>(std::move(generated)));
    }
    out->all = std::move(work);
    for (const auto& r : out->all) {
      out->by_name.emplace(r->name, r.get());
      if (auto ns = r->get_namespace()) {
        for (const std::string& n : namespace_chain(*ns)) out->by_namespace[n].push_back(r.get());
      }
    }
    return out;
  }();
  return *lib;
}

bool is_lib(const Rule& rule) {
  const yaml::Node* lib = rule.get_meta("lib");
  return lib && lib->is_bool() && lib->boolean;
}

TEST(EmbeddedRules, EveryFileParsesAndValidates) {
  const Library& lib = library();
  EXPECT_TRUE(lib.failures.empty()) << ::testing::PrintToString(lib.failures);
  EXPECT_TRUE(lib.strays.empty()) << "the loader would warn about: " << ::testing::PrintToString(lib.strays);
  ASSERT_FALSE(lib.rules.empty());
}

TEST(EmbeddedRules, NamesAreUnique) {
  std::map<std::string, std::string> seen;
  const Library& lib = library();
  for (size_t i = 0; i < lib.rules.size(); ++i) {
    auto [it, inserted] = seen.emplace(lib.rules[i]->name, lib.paths[i].string());
    EXPECT_TRUE(inserted) << lib.rules[i]->name << " in " << lib.paths[i] << " and " << it->second;
  }
}

// rules/<namespace>/<name as lower-case words joined by dashes>.yml; library rules without
// namespace under rules/lib/.
TEST(EmbeddedRules, FilesFollowTheNamespaceLayout) {
  const Library& lib = library();
  for (size_t i = 0; i < lib.rules.size(); ++i) {
    const Rule& rule = *lib.rules[i];
    const fs::path relative = fs::relative(lib.paths[i], rules_root());
    const auto ns = rule.get_namespace();
    const std::string expected_dir = ns ? std::string(*ns) : std::string(LIB_DIRECTORY);
    EXPECT_EQ(relative.parent_path().generic_string(), expected_dir) << rule.name;
    EXPECT_EQ(relative.stem().string(), file_stem_for(rule.name)) << rule.name;
    if (!ns) EXPECT_TRUE(is_lib(rule)) << rule.name << " has no namespace but is not a library rule";
  }
}

TEST(EmbeddedRules, MatchTargetsExistAndFormNoCycles) {
  const Library& lib = library();
  for (const auto& rule : lib.all) {
    for_each_feature(rule->statement, [&](const Feature& f) {
      if (f.kind() != FeatureKind::MatchedRule) return;
      EXPECT_FALSE(lib.targets(f.text()).empty())
          << "rule \"" << rule->name << "\" matches \"" << f.text() << "\", which is neither a rule nor a namespace";
    });
  }

  // Depth-first search with a path set; a dependency on the current path is a cycle.
  std::set<const Rule*> done, on_path;
  std::function<void(const Rule*)> walk = [&](const Rule* r) {
    on_path.insert(r);
    for (const Rule* d : lib.dependencies(*r)) {
      if (on_path.contains(d)) {
        ADD_FAILURE() << "rule \"" << d->name << "\" has a circular dependency (through \"" << r->name << "\")";
      } else if (!done.contains(d)) {
        walk(d);
      }
    }
    on_path.erase(r);
    done.insert(r);
  };
  for (const auto& rule : lib.all) {
    if (!done.contains(rule.get())) walk(rule.get());
  }
}

// A rule only sees the matches of rules of its own scope or a narrower one, in the same
// flavour (static or dynamic). A rule whose logic needs a match that can never be there in a
// flavour it declares is dead in that flavour.
int scope_rank(Scope scope) {
  switch (scope) {
    case Scope::INSTRUCTION:
    case Scope::CALL:
      return 0;
    case Scope::BASIC_BLOCK:
    case Scope::THREAD:
      return 1;
    case Scope::FUNCTION:
    case Scope::PROCESS:
      return 2;
    case Scope::FILE:
      return 3;
    case Scope::GLOBAL:
      return 4;
  }
  return 4;
}

using Flavour = std::optional<Scope> Scopes::*;

bool can_match(const Library& lib, const Node& node, Flavour flavour, int rank) {
  if (const Feature* f = node.feature()) {
    if (f->kind() != FeatureKind::MatchedRule) return true;
    for (const Rule* target : lib.targets(f->text())) {
      const std::optional<Scope>& scope = target->scopes.*flavour;
      if (scope && *scope != Scope::GLOBAL && scope_rank(*scope) <= rank) return true;
    }
    return false;
  }
  const Statement& s = *node.statement();
  auto children = s.get_children();
  auto possible = [&](const Node& child) { return can_match(lib, child, flavour, rank); };
  switch (s.kind()) {
    case Statement::Kind::AND:
      return std::all_of(children.begin(), children.end(), possible);
    case Statement::Kind::OR:
      return std::any_of(children.begin(), children.end(), possible);
    case Statement::Kind::NOT:
      return true;
    case Statement::Kind::SOME:
      return static_cast<uint64_t>(std::count_if(children.begin(), children.end(), possible)) >=
             static_cast<const Some&>(s).count();
    case Statement::Kind::RANGE:
      return static_cast<const Range&>(s).min() == 0 || possible(children[0]);
    case Statement::Kind::SUBSCOPE:
      return false;  // lifted into rules of their own before this check
  }
  return false;
}

TEST(EmbeddedRules, EveryRuleCanMatchInEachDeclaredScope) {
  const Library& lib = library();
  for (const auto& rule : lib.all) {
    for (Flavour flavour : {&Scopes::static_, &Scopes::dynamic}) {
      const std::optional<Scope>& scope = rule->scopes.*flavour;
      if (!scope) continue;
      EXPECT_TRUE(can_match(lib, rule->statement, flavour, scope_rank(*scope)))
          << "rule \"" << rule->name << "\" can never match at its " << scope_name(*scope)
          << " scope: a rule it needs has no scope at or below it";
    }
  }
}

TEST(EmbeddedRules, LibraryRulesAreUsed) {
  const Library& lib = library();
  std::set<const Rule*> used;
  for (const auto& rule : lib.all) {
    for (const Rule* d : lib.dependencies(*rule)) used.insert(d);
  }
  for (const auto& rule : lib.all) {
    if (is_lib(*rule)) EXPECT_TRUE(used.contains(rule.get())) << "library rule \"" << rule->name << "\" is never matched";
  }
}

// Each rule says on which operating systems ordinary programs show it (meta
// "benign-programs": a list of linux and windows, empty for what no ordinary program does);
// scripts/benign_check.sh fails when a rule matches a benign program of another system.
TEST(EmbeddedRules, EveryRuleStatesWhereBenignProgramsHaveIt) {
  const Library& lib = library();
  for (const auto& rule : lib.rules) {
    const yaml::Node* benign = rule->get_meta("benign-programs");
    ASSERT_TRUE(benign && benign->is_sequence()) << rule->name << ": meta benign-programs must be a list";
    std::set<std::string> seen;
    for (const yaml::Node& os : benign->items) {
      EXPECT_TRUE(os.is_string() && (os.text == "linux" || os.text == "windows"))
          << rule->name << ": benign-programs names linux or windows";
      EXPECT_TRUE(seen.insert(os.text).second) << rule->name << ": " << os.text << " twice";
    }
  }
}

TEST(EmbeddedRules, FileLimitationRulesTellTheUserWhy) {
  const Library& lib = library();
  size_t count = 0;
  for (const auto& rule : lib.rules) {
    if (!rule->is_file_limitation_rule()) continue;
    ++count;
    const RuleMetadata meta = rule_metadata_from_rule(*rule);
    EXPECT_NE(meta.description.find('\n'), std::string::npos)
        << rule->name << ": the description is the message shown to the user and explains the limitation";
    EXPECT_FALSE(meta.description.ends_with("\n")) << rule->name << ": a trailing line break prints an empty line";
    EXPECT_EQ(rule->scopes, (Scopes{Scope::FILE, std::nullopt})) << rule->name;
    EXPECT_FALSE(meta.lib) << rule->name;
  }
  EXPECT_GT(count, 0u);

  // They are matched before any code is analysed, against file features alone: every rule
  // they build on must be a file-scope rule without code-level parts.
  for (const auto& rule : lib.all) {
    if (!rule->is_file_limitation_rule()) continue;
    std::vector<const Rule*> work = {rule.get()};
    std::set<const Rule*> seen;
    while (!work.empty()) {
      const Rule* r = work.back();
      work.pop_back();
      if (!seen.insert(r).second) continue;
      EXPECT_EQ(r->scopes.static_, Scope::FILE) << rule->name << " builds on \"" << r->name << "\"";
      for (const Rule* d : lib.dependencies(*r)) work.push_back(d);
    }
  }
}

TEST(EmbeddedRules, AttackAndMbcEntriesHaveIdentifiers) {
  static const std::regex ATTACK_ID(R"(T\d{4}(\.\d{3})?)");
  static const std::regex MBC_ID(R"([BCEFO]\d{4}(\.(\d{3}|m\d{2}))?)");
  const Library& lib = library();
  for (const auto& rule : lib.rules) {
    const RuleMetadata meta = rule_metadata_from_rule(*rule);
    for (const AttackSpec& spec : meta.attack) {
      EXPECT_TRUE(std::regex_match(spec.id, ATTACK_ID)) << rule->name << ": ATT&CK id " << spec.id;
      EXPECT_TRUE(spec.parts.size() == 2 || spec.parts.size() == 3) << rule->name << ": " << spec.tactic;
      EXPECT_FALSE(spec.technique.empty()) << rule->name;
      // A sub-technique identifier goes with a sub-technique name, and only then.
      EXPECT_EQ(spec.id.find('.') != std::string::npos, spec.parts.size() == 3) << rule->name << ": " << spec.id;
    }
    for (const MBCSpec& spec : meta.mbc) {
      EXPECT_TRUE(std::regex_match(spec.id, MBC_ID)) << rule->name << ": MBC id " << spec.id;
      EXPECT_TRUE(spec.parts.size() == 2 || spec.parts.size() == 3) << rule->name << ": " << spec.objective;
      EXPECT_EQ(spec.id.find('.') != std::string::npos, spec.parts.size() == 3) << rule->name << ": " << spec.id;
    }
  }
}

// The counts of the source rules, by static scope, by dynamic scope and by the first part of
// the namespace; the library and limitation rules are counted apart.
TEST(EmbeddedRules, CountsPerScopeAndNamespace) {
  const Library& lib = library();
  std::map<std::string, int> counts;
  size_t file_capabilities = 0, code_capabilities = 0;
  for (const auto& rule : lib.rules) {
    counts["static " + (rule->scopes.static_ ? std::string(scope_name(*rule->scopes.static_)) : "unsupported")]++;
    counts["dynamic " + (rule->scopes.dynamic ? std::string(scope_name(*rule->scopes.dynamic)) : "unsupported")]++;
    const auto ns = rule->get_namespace();
    counts["namespace " + (ns ? std::string(ns->substr(0, ns->find('/'))) : "(none)")]++;
    if (is_lib(*rule)) counts["library rules"]++;
    if (rule->is_file_limitation_rule()) counts["file-limitation rules"]++;
    if (is_lib(*rule) || rule->is_file_limitation_rule()) continue;
    if (rule->scopes.static_ == Scope::FILE) {
      ++file_capabilities;
    } else if (rule->scopes.static_) {
      ++code_capabilities;
    }
  }
  counts["rules"] = static_cast<int>(lib.rules.size());
  for (const auto& [key, count] : counts) {
    ::testing::Test::RecordProperty(key, count);
    std::cout << key << ": " << count << "\n";
  }
  // The library is meant to cover both levels broadly.
  EXPECT_GE(file_capabilities, 30u);
  EXPECT_GE(code_capabilities, 60u);
}

// Rules against hand-made feature sets. All rules (the subscope rules included) are matched
// in dependency order against one set, as if every feature had been seen in one scope: this
// checks the logic, the values and the escaping of the rule text, not the scopes.
struct MatchCase {
  std::string name;
  std::string rule;
  std::vector<std::pair<Feature, int>> features;  // feature, number of distinct addresses
  bool matches;
};

std::string bytes_of(std::string_view hex) { return parse_bytes(hex); }

std::vector<MatchCase> match_cases() {
  const auto one = [](Feature f) { return std::pair<Feature, int>(std::move(f), 1); };
  return {
      {"tcp socket", "create TCP socket", {one(API("socket")), one(Number(2)), one(Number(1)), one(Number(6))}, true},
      {"udp socket is not tcp", "create TCP socket", {one(API("socket")), one(Number(2)), one(Number(0x11))}, false},
      {"udp socket", "create UDP socket", {one(API("socket")), one(Number(2)), one(Number(0x11))}, true},
      {"run key string", "reference Run registry key",
       {one(String(R"(Software\Microsoft\Windows\CurrentVersion\Run)"))}, true},
      {"run key persistence, any case", "persist via Run registry key",
       {one(API("RegSetValueEx")), one(String(R"(software\microsoft\windows\currentversion\runonce)"))}, true},
      {"other key is no run key", "persist via Run registry key",
       {one(API("RegSetValueEx")), one(String(R"(Software\Microsoft\Windows\CurrentVersion\Uninstall)"))}, false},
      {"upx section", "(internal) packer file limitation", {one(Section("UPX0"))}, true},
      {"ordinary sections", "(internal) packer file limitation", {one(Section(".text")), one(Section(".rdata"))},
       false},
      {"loader-only imports", "(internal) packer file limitation",
       {one(Import("LoadLibraryA")), one(Import("GetProcAddress")), one(Import("VirtualProtect")),
        one(Import("ExitProcess"))},
       true},
      {"ordinary imports", "(internal) packer file limitation",
       {one(Import("LoadLibraryA")), one(Import("GetProcAddress")), one(Import("VirtualProtect")),
        one(Import("GetLastError"))},
       false},
      {"single-file .NET host", "(internal) .NET wrapper file limitation",
       {one(String("DOTNET_BUNDLE_EXTRACT_BASE_DIR"))}, true},
      // .NET assemblies are analysed by the .NET backend: no limitation for them.
      {".NET assembly", "(internal) .NET wrapper file limitation", {one(Import("mscoree._CorExeMain"))}, false},
      {".NET assembly recognised", "compile to the .NET platform", {one(Import("mscoree._CorExeMain"))}, true},
      {"nsis banner", "(internal) installer file limitation", {one(String("Nullsoft Install System v3.08"))}, true},
      {"crc32 polynomial in a loop", "hash data with CRC-32",
       {one(Number(0xEDB88320)), one(Characteristic("loop"))}, true},
      {"xor into memory in a tight loop", "encode data using XOR",
       {one(Characteristic("tight loop")), one(Characteristic("nzxor")), one(OperandOffset(0, 0))}, true},
      {"xor of registers in a tight loop is arithmetic", "encode data using XOR",
       {one(Characteristic("tight loop")), one(Characteristic("nzxor"))}, false},
      {"xor with shifts in a tight loop is a hash", "encode data using XOR",
       {one(Characteristic("tight loop")), one(Characteristic("nzxor")), one(OperandOffset(0, 0)), one(Mnemonic("shr"))},
       false},
      {"xor of a checksum is no encoding", "encode data using XOR",
       {one(Characteristic("tight loop")), one(Characteristic("nzxor")), one(OperandOffset(0, 0)),
        one(Number(0xEDB88320))},
       false},
      {"md5 initial state", "hash data with MD5",
       {one(Number(0x67452301)), one(Number(0xEFCDAB89)), one(Number(0x98BADCFE)), one(Number(0x10325476))}, true},
      {"sha-1 initial state is no md5", "hash data with MD5",
       {one(Number(0x67452301)), one(Number(0xEFCDAB89)), one(Number(0x98BADCFE)), one(Number(0x10325476)),
        one(Number(0xC3D2E1F0))},
       false},
      {"sha-1 initial state", "hash data with SHA-1",
       {one(Number(0x67452301)), one(Number(0xEFCDAB89)), one(Number(0x98BADCFE)), one(Number(0x10325476)),
        one(Number(0xC3D2E1F0))},
       true},
      {"sha-256 table", "hash data with SHA-256",
       {one(Bytes(bytes_of("98 2F 8A 42 91 44 37 71 CF FB C0 B5 A5 DB B5 E9 5B C2 56 39")))}, true},
      {"peb being debugged", "check for debugger via PEB BeingDebugged flag",
       {one(Characteristic("peb access")), one(Offset(2))}, true},
      {"remote thread injection", "inject code via remote thread",
       {one(API("VirtualAllocEx")), one(API("WriteProcessMemory")), one(API("CreateRemoteThread"))}, true},
      {"export hashing", "resolve function by hashing export names",
       {one(Offset(0x3C)), one(Offset(0x78)), one(Offset(0x1C)), one(Offset(0x20)), one(Offset(0x24)),
        one(Characteristic("loop")), one(Mnemonic("ror"))},
       true},
      {"shadow copies", "reference shadow copy deletion command",
       {one(String("vssadmin.exe delete shadows /all /quiet"))}, true},
      {"cmd.exe", "execute command via cmd.exe", {one(API("CreateProcess")), one(String("cmd.exe"))}, true},
      {"cmd inside a word", "execute command via cmd.exe", {one(API("CreateProcess")), one(String("cmdline.txt"))},
       false},
      {"int 2d", "check for debugger via INT 2D", {one(Mnemonic("int")), one(OperandNumber(0, 0x2D))}, true},
      {"int 3", "check for debugger via INT 2D", {one(Mnemonic("int")), one(OperandNumber(0, 3))}, false},
      {"zlib banner", "link statically with zlib",
       {one(String(" inflate 1.2.13 Copyright 1995-2022 Mark Adler "))}, true},
      {"physical drive", "reference raw physical disk device", {one(String(R"(\\.\PhysicalDrive0)"))}, true},
      {"onion address", "reference Tor onion address", {one(String("http://abcdefghijklmnop.onion/"))}, true},
      {"linux reverse shell", "create reverse shell",
       {one(OS("linux")), one(API("socket")), one(Number(1)), one(Number(2)), {API("dup2"), 2}, one(API("execve"))},
       true},
      {"one dup2 is no reverse shell", "create reverse shell",
       {one(OS("linux")), one(API("socket")), one(Number(1)), one(Number(2)), one(API("dup2")), one(API("execve"))},
       false},
      {"ptrace on itself", "check for debugger via ptrace on Linux", {one(OS("linux")), one(API("ptrace"))}, true},
      {"ptrace attach is no self check", "check for debugger via ptrace on Linux",
       {one(OS("linux")), one(API("ptrace")), one(Number(0x10))}, false},
      {"ror13 hashes pushed by the caller", "resolve function by ROR13 hash",
       {one(Number(0xEC0E4E8E)), one(Number(0x7C0DFCAA))}, true},
      {"one ror13 hash without the rotation", "resolve function by ROR13 hash", {one(Number(0xEC0E4E8E))}, false},
      {"tick count read twice", "check for debugger via GetTickCount timing", {{API("GetTickCount"), 2}}, true},
      {"tick count read once", "check for debugger via GetTickCount timing", {one(API("GetTickCount"))}, false},
      {"sha-224 state", "hash data with SHA-224",
       {one(Number(0xC1059ED8)), one(Number(0x367CD507)), one(Number(0x3070DD17))}, true},
      {"sha-256 state is no sha-224", "hash data with SHA-224",
       {one(Number(0x6A09E667)), one(Number(0xBB67AE85)), one(Number(0x3C6EF372))}, false},
      {"mersenne twister seeding", "generate random numbers via Mersenne Twister",
       {one(Number(0x6C078965)), one(Characteristic("loop"))}, true},
      {"seeding multiplier outside a loop", "generate random numbers via Mersenne Twister",
       {one(Number(0x6C078965))}, false},
      {"active setup component", "persist via Active Setup registry key",
       {one(API("RegSetValueEx")),
        one(String(R"(SOFTWARE\Microsoft\Active Setup\Installed Components\{5C1A2B3C-4D5E-6F70-8192-A3B4C5D6E7F8})"))},
       true},
      {"com class registered under the user's classes", "persist via COM hijacking",
       {one(API("RegCreateKeyEx")), one(String(R"(Software\Classes\CLSID\{0B4E8E3A}\InprocServer32)"))}, true},
      {"com class key without a server", "persist via COM hijacking",
       {one(API("RegCreateKeyEx")), one(String(R"(Software\Classes\CLSID\{0B4E8E3A})"))}, false},
      {"debug privilege", "enable debug privilege",
       {one(API("OpenProcessToken")), one(API("AdjustTokenPrivileges")), one(String("SeDebugPrivilege"))}, true},
      {"privilege name without adjusting", "enable debug privilege",
       {one(API("LookupPrivilegeValue")), one(String("SeDebugPrivilege"))}, false},
      {"hand-written http request", "send HTTP request over raw socket",
       {one(API("send")), one(String("GET /index.html HTTP/1.1\r\nHost: example.org\r\n"))}, true},
      {"trap flag", "check for debugger via trap flag",
       {one(Mnemonic("pushfd")), one(Number(0x100)), one(Mnemonic("popfd"))}, true},
      {"teb self pointer on amd64 through gs", "get thread environment block address",
       {one(Arch("amd64")), one(Characteristic("gs access")), one(Offset(0x30))}, true},
      {"teb self pointer offset through fs on amd64", "get thread environment block address",
       {one(Arch("amd64")), one(Characteristic("fs access")), one(Number(0x18))}, false},
      {"preload list on linux", "persist via dynamic linker preload on Linux",
       {one(OS("linux")), one(String("/etc/ld.so.preload")), one(API("fopen"))}, true},
      {"non-blocking windows socket", "set socket to non-blocking mode",
       {one(API("ioctlsocket")), one(Number(0x8004667E))}, true},
      {"O_NONBLOCK needs linux", "set socket to non-blocking mode",
       {one(OS("windows")), one(API("fcntl")), one(Number(0x800))}, false},
  };
}

class EmbeddedRuleMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(EmbeddedRuleMatch, MatchesItsFeatures) {
  const MatchCase& c = GetParam();
  const Library& lib = library();
  ASSERT_TRUE(lib.by_name.contains(c.rule)) << c.rule;

  FeatureSet features;
  uint64_t va = 0x401000;
  for (const auto& [feature, count] : c.features) {
    for (int i = 0; i < count; ++i) features.add(feature, AbsoluteVirtualAddress(va++));
  }
  const std::vector<const Rule*> order = lib.dependency_order();
  const auto [extended, results] = match(std::span<const Rule* const>(order), features, AbsoluteVirtualAddress(0x400000));
  EXPECT_EQ(results.contains(c.rule), c.matches) << c.rule;
}

INSTANTIATE_TEST_SUITE_P(Cases, EmbeddedRuleMatch, ::testing::ValuesIn(match_cases()),
                         [](const ::testing::TestParamInfo<MatchCase>& info) {
                           std::string name;
                           for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

}  // namespace
}  // namespace velk::rules
