// The rule cache: identifiers and file names, the cache directory, the serialised record
// (a rule set read back from a cache file is the one that was written: same rules, meta,
// statement trees, orders and matches), and damaged cache files, which are deleted and
// never crash.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velk/engine.h"
#include "velk/features/common.h"
#include "velk/log.h"
#include "velk/main.h"
#include "velk/rules/cache.h"
#include "velk/rules/rules.h"
#include "velk/rules/ruleset.h"
#include "velk/rules/yaml.h"

namespace velk::rules::cache {
namespace {

using velk::choose_rule_cache;
using velk::RuleCacheChoice;

using Strings = std::vector<std::string>;

// ---------------------------------------------------------------------------------------
// Helpers

// Log records of one test, as "LEVEL message".
std::vector<std::string>& captured() {
  static std::vector<std::string> lines;
  return lines;
}
void capture_sink(const log::Record& r) {
  captured().push_back(std::string(log::level_name(r.level)) + " " + std::string(r.message));
}

class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("velk-cache-test-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void write_file(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

// Deep equality of YAML trees, positions and styles included.
void expect_same_yaml(const yaml::Node& a, const yaml::Node& b, const std::string& where) {
  SCOPED_TRACE(where);
  ASSERT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.style, b.style);
  EXPECT_EQ(a.tag, b.tag);
  EXPECT_EQ(a.from_alias, b.from_alias);
  EXPECT_EQ(a.boolean, b.boolean);
  EXPECT_EQ(a.start, b.start);
  EXPECT_EQ(a.end, b.end);
  EXPECT_EQ(a.source_offset, b.source_offset);
  EXPECT_EQ(a.text, b.text);
  EXPECT_EQ(a.integer, b.integer);
  if (a.kind == yaml::Kind::Float) EXPECT_EQ(std::bit_cast<uint64_t>(a.real), std::bit_cast<uint64_t>(b.real));
  ASSERT_EQ(a.items.size(), b.items.size());
  for (size_t i = 0; i < a.items.size(); ++i)
    expect_same_yaml(a.items[i], b.items[i], where + "[" + std::to_string(i) + "]");
  ASSERT_EQ(a.entries.size(), b.entries.size());
  for (size_t i = 0; i < a.entries.size(); ++i) {
    expect_same_yaml(a.entries[i].key, b.entries[i].key, where + ".key" + std::to_string(i));
    expect_same_yaml(a.entries[i].value, b.entries[i].value, where + "." + a.entries[i].key.text);
  }
}

// Features are equal by identity; the cache must also keep the description, the number
// type (16 and 16.0) and the access of a property.
void expect_same_feature(const Feature& a, const Feature& b) {
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.kind(), b.kind());
  EXPECT_EQ(a.index(), b.index());
  EXPECT_EQ(a.access(), b.access());
  EXPECT_EQ(a.has_description(), b.has_description());
  EXPECT_EQ(a.description(), b.description());
  EXPECT_EQ(feature_json_text(a), feature_json_text(b));
  if (is_number_kind(a.kind())) EXPECT_EQ(a.number().type(), b.number().type());
}

void expect_same_node(const Node& a, const Node& b) {
  ASSERT_EQ(a.is_feature(), b.is_feature()) << a.str() << " / " << b.str();
  if (a.is_feature()) return expect_same_feature(*a.feature(), *b.feature());
  const Statement& s = *a.statement();
  const Statement& t = *b.statement();
  ASSERT_EQ(s.kind(), t.kind());
  EXPECT_NE(&s, &t);  // new statements, not shared ones
  EXPECT_EQ(s.description(), t.description());
  EXPECT_EQ(s.str(), t.str());
  if (s.kind() == Statement::Kind::SOME)
    EXPECT_EQ(static_cast<const Some&>(s).count(), static_cast<const Some&>(t).count());
  if (s.kind() == Statement::Kind::RANGE) {
    EXPECT_EQ(static_cast<const Range&>(s).min(), static_cast<const Range&>(t).min());
    EXPECT_EQ(static_cast<const Range&>(s).max(), static_cast<const Range&>(t).max());
  }
  if (s.kind() == Statement::Kind::SUBSCOPE)
    EXPECT_EQ(static_cast<const Subscope&>(s).scope(), static_cast<const Subscope&>(t).scope());
  ASSERT_EQ(s.get_children().size(), t.get_children().size());
  for (size_t i = 0; i < s.get_children().size(); ++i) expect_same_node(s.get_children()[i], t.get_children()[i]);
}

void expect_same_rule(const Rule& a, const Rule& b) {
  SCOPED_TRACE(a.name);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.scopes, b.scopes);
  EXPECT_EQ(a.definition(), b.definition());
  // A loaded rule knows these before its meta tree is built (on the first meta()).
  EXPECT_EQ(a.get_namespace(), b.get_namespace());
  EXPECT_EQ(a.is_subscope_rule(), b.is_subscope_rule());
  expect_same_yaml(a.meta(), b.meta(), "meta");
  expect_same_node(a.statement, b.statement);
}

// Rules that use every statement kind, feature kinds with their value forms, descriptions,
// a subscope and meta values of every YAML kind and style.
const Strings& sample_rule_texts() {
  static const Strings texts = {
      R"(rule:
  meta:
    name: create TCP socket
    namespace: communication/socket/tcp/create
    authors:
      - "someone@example.com"
      - 'another'
    description: |
      a literal block
      over two lines
    lib: false
    scopes:
      static: basic block
      dynamic: call
    att&ck:
      - Command and Control::Application Layer Protocol [T1071]
    mbc:
      - Communication::Socket Communication::Create TCP Socket [C0001.011]
    references: ~
    examples:
      - 0123456789abcdef0123456789abcdef:0x401000
    revision: 3
    ratio: 1.5
    created: 2001-12-14
    nested: {a: 1, b: [yes, null, -0x10]}
    huge: 123456789012345678901234567890
  features:
    - or:
      - and:
        - number: 6 = IPPROTO_TCP
        - number: 1 = SOCK_STREAM
        - number: 2 = AF_INET
        - or:
          - api: ws2_32.socket
          - api: ws2_32.WSASocket
      - description: either way
      - and:
        - api: socket
        - number: 0x10 = size
        - number: 1.5
        - number: -2
)",
      R"(rule:
  meta:
    name: encrypt data using a key schedule
    namespace: data-manipulation/encryption
    authors: [someone]
    scopes:
      static: function
      dynamic: unsupported
  features:
    - and:
      - count(mnemonic(xor)): 2 or more
      - count(basic blocks): (2, 10)
      - count(characteristic(nzxor)): 0
      - characteristic: tight loop
      - not:
        - string: /debug\s+build/i
      - optional:
        - substring: "key"
        - bytes: 4D 5A 90 = header
      - 2 or more:
        - offset: 0x3C = e_lfanew
        - operand[1].number: 0xFF
        - operand[0].offset: -8
        - property/read: System.Environment::MachineName
        - property: System.IO.Path::Separator
        - mnemonic: aesenc
      - basic block:
        - and:
          - characteristic: stack string
          - instruction:
            - mnemonic: rol
            - number: 13
      - or:
        - os: windows
        - arch: amd64
        - format: pe
        - class: System.Security.Cryptography.Aes
        - namespace: System.Security.Cryptography
)",
      R"(rule:
  meta:
    name: contain embedded PE file
    namespace: executable/subfile/pe
    authors: [someone]
    scopes:
      static: file
      dynamic: file
  features:
    - or:
      - characteristic: embedded pe
      - export: DllRegisterServer
      - import: kernel32.CreateFileA
      - section: .rsrc
      - function-name: main
      - match: create TCP socket
      - match: data-manipulation
      - string: "plain text"
)",
  };
  return texts;
}

// ---------------------------------------------------------------------------------------
// Identifiers, paths and the directory

TEST(CacheIdentifier, KnownValues) {
  EXPECT_EQ(compute_cache_identifier(Strings{}), "d3168ad842f8b7bae03096a6d051073e93ed14b3b21c50180c09339a7b0bd082");
  CacheIdentifier abc = compute_cache_identifier(Strings{"abc"});
  EXPECT_EQ(abc, "7168756fd2988eb560257013880b6496bffd2cb6e339ccd385fadd0481a55a04");
  EXPECT_EQ(get_cache_path("/some/dir", abc), fs::path("/some/dir/velk-7168756f.cache"));
}

TEST(CacheIdentifier, DependsOnContentsOnly) {
  const CacheIdentifier base = compute_cache_identifier(Strings{"rule one", "rule two", "rule three"});
  // Any order gives the same identifier (file names never enter it).
  EXPECT_EQ(compute_cache_identifier(Strings{"rule three", "rule one", "rule two"}), base);
  std::vector<std::string_view> views = {"rule two", "rule three", "rule one"};
  EXPECT_EQ(compute_cache_identifier(std::span<const std::string_view>(views)), base);
  // One changed byte, a missing or an added file give another identifier.
  EXPECT_NE(compute_cache_identifier(Strings{"rule one", "rule two", "rule threE"}), base);
  EXPECT_NE(compute_cache_identifier(Strings{"rule one", "rule two"}), base);
  // Two identical files count twice.
  EXPECT_NE(compute_cache_identifier(Strings{"rule one", "rule one"}), compute_cache_identifier(Strings{"rule one"}));
}

TEST(CacheDirectory, XdgCacheHomeUsedAsItIs) {
  TempDir dir;
  fs::path xdg = dir.path() / "xdg" / "not yet there";
  const char* old = std::getenv("XDG_CACHE_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
  fs::path got = get_default_cache_directory();
  if (old)
    setenv("XDG_CACHE_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CACHE_HOME");

  EXPECT_EQ(got, xdg);
  EXPECT_TRUE(fs::is_directory(xdg));  // created with its parents
  EXPECT_EQ(get_cache_path(got, compute_cache_identifier(Strings{"abc"})), xdg / "velk-7168756f.cache");
}

TEST(CacheDirectory, HomeCacheWithoutXdg) {
  TempDir dir;
  const char* old_xdg = std::getenv("XDG_CACHE_HOME");
  const char* old_home = std::getenv("HOME");
  std::string saved_xdg = old_xdg ? old_xdg : "", saved_home = old_home ? old_home : "";
  unsetenv("XDG_CACHE_HOME");
  setenv("HOME", dir.path().c_str(), 1);
  fs::path got = get_default_cache_directory();
  if (old_xdg) setenv("XDG_CACHE_HOME", saved_xdg.c_str(), 1);
  if (old_home)
    setenv("HOME", saved_home.c_str(), 1);
  else
    unsetenv("HOME");

  EXPECT_EQ(got, dir.path() / ".cache" / "velk");
  EXPECT_TRUE(fs::is_directory(got));
}

// ---------------------------------------------------------------------------------------
// Decompression

std::string zlib(std::string_view data, int level = 9) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), level);
  out.resize(size);
  return out;
}

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Level 0 is what dump writes (stored blocks, read by a copy and the Adler-32 check); level
// 9 stands for streams with compressed blocks, which are inflated.
class CacheDecompress : public ::testing::TestWithParam<int> {};

TEST_P(CacheDecompress, CapsAndDamage) {
  std::string plain;
  for (int i = 0; plain.size() < 200'000; ++i) plain += std::to_string(i * 7919 % 10007) + ",";
  const std::string z = zlib(plain, GetParam());
  EXPECT_EQ(detail::decompress(bytes_of(z), plain.size()), plain);  // exactly at the cap

  struct Case {
    const char* name;
    std::string data;
    size_t cap;
  };
  std::string flipped = z;
  flipped[z.size() / 2] ^= 0x55;
  const std::vector<Case> cases = {
      {"over the cap", z, plain.size() - 1},
      {"cut short", z.substr(0, z.size() - 5), plain.size()},
      {"only the zlib header", z.substr(0, 2), plain.size()},
      {"empty", "", plain.size()},
      {"flipped byte", flipped, plain.size()},
      {"data after the stream", z + "junk", plain.size()},
      {"not zlib", "definitely not a zlib stream", plain.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(detail::decompress(bytes_of(c.data), c.cap), InvalidCacheError);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, CacheDecompress, ::testing::Values(0, 9),
                         [](const auto& info) { return info.param == 0 ? "Stored" : "Compressed"; });

TEST(CacheDecompressStored, DamagedBlockStructure) {
  std::string plain(150'000, 'x');
  for (size_t i = 0; i < plain.size(); i += 7) plain[i] = static_cast<char>('a' + i % 26);
  const std::string z = zlib(plain, 0);
  ASSERT_EQ(z[2] & 0x06, 0);  // the first block is stored
  ASSERT_EQ(detail::decompress(bytes_of(z), plain.size()), plain);
  // The first block's length and its complement follow the block header byte.
  std::string bad_complement = z;
  bad_complement[5] ^= 0x01;
  std::string longer_block = z;
  longer_block[3] ^= 0x01;
  longer_block[5] ^= 0x01;  // consistent, but the blocks no longer line up
  std::string no_final = z;
  // The stream's blocks are 3 (header) + len bytes apart; the last one carries BFINAL.
  size_t pos = 2, last = 2;
  while (pos < z.size() - 4) {
    last = pos;
    size_t len = static_cast<uint8_t>(z[pos + 1]) | static_cast<size_t>(static_cast<uint8_t>(z[pos + 2])) << 8;
    pos += 5 + len;
  }
  ASSERT_EQ(no_final[last] & 1, 1);
  no_final[last] &= ~1;
  for (const std::string* data : {&bad_complement, &longer_block, &no_final})
    EXPECT_THROW(detail::decompress(bytes_of(*data), plain.size()), InvalidCacheError);
}

// The lane sums must match zlib's at every length around a chunk (32) and a run (173
// chunks), with bytes of 0xFF (the largest sums) and sums that start near the modulus.
TEST(CacheAdler32, MatchesZlib) {
  struct Case {
    const char* name;
    size_t size;
    uint8_t fill;  // 0: varied bytes
    uint32_t start;
  };
  const std::vector<Case> cases = {
      {"empty", 0, 0, 1},
      {"shorter than a chunk", 31, 0, 1},
      {"one chunk", 32, 0xFF, 1},
      {"one run", 173 * 32, 0xFF, 1},
      {"a run and a tail", 173 * 32 + 33, 0xFF, 0xFFF0FFF0},
      {"many runs of 0xFF", 1'000'003, 0xFF, 0xFFF0FFF0},
      {"many runs, varied", 2'000'017, 0, 0x12345678},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data(c.size, c.fill);
    if (c.fill == 0)
      for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    // zlib wants both halves reduced; so does the stream.
    uint32_t start = (c.start >> 16) % 65521 << 16 | (c.start & 0xFFFF) % 65521;
    EXPECT_EQ(detail::adler32(start, data), adler32_z(start, data.data(), data.size()));
  }
}

// ---------------------------------------------------------------------------------------
// Rules in the record

TEST(CacheRecord, RuleRoundTrip) {
  for (const auto& text : sample_rule_texts()) {
    Rule rule = Rule::from_yaml(text);
    rule.set_meta("velk/path", yaml::Node::from_string("rules/a/b.yml"));
    rule.set_meta("velk/nursery", yaml::Node::from_bool(false));
    std::string bytes = detail::serialize_rule(rule);
    Rule back = detail::deserialize_rule(bytes_of(bytes));
    expect_same_rule(rule, back);
  }
}

TEST(CacheRecord, LoadedMetaChangesLikeParsedMeta) {
  // set_meta on a rule whose tree is not built yet builds it first, and the namespace and
  // subscope flag follow the change, for loaded and parsed rules alike.
  Rule parsed = Rule::from_yaml(sample_rule_texts()[0]);
  Rule loaded = detail::deserialize_rule(bytes_of(detail::serialize_rule(parsed)));
  for (Rule* rule : {&parsed, &loaded}) {
    EXPECT_EQ(rule->get_namespace(), "communication/socket/tcp/create");
    EXPECT_FALSE(rule->is_subscope_rule());
    rule->set_meta("namespace", yaml::Node::from_int64(3));
    rule->set_meta("velk/subscope-rule", yaml::Node::from_bool(true));
    EXPECT_EQ(rule->get_namespace(), std::nullopt);
    EXPECT_TRUE(rule->is_subscope_rule());
    EXPECT_EQ(rule->get_meta("name")->text, "create TCP socket");
    Rule copy = rule->clone();
    EXPECT_TRUE(copy.is_subscope_rule());
    EXPECT_EQ(copy.meta().size(), rule->meta().size());
  }
  // A clone of a rule whose tree is not built builds the same tree.
  Rule original = Rule::from_yaml(sample_rule_texts()[0]);
  Rule fresh = detail::deserialize_rule(bytes_of(detail::serialize_rule(original)));
  Rule copy = fresh.clone();
  expect_same_rule(original, copy);
}

TEST(CacheRecord, RegexCompiledAgainOnLoad) {
  Rule rule = Rule::from_yaml(sample_rule_texts()[1]);
  std::string bytes = detail::serialize_rule(rule);
  // Break the pattern inside the record: "/debug\s+build/i" becomes "/debug\s+(uild/i".
  auto at = bytes.find("debug\\s+build");  // in the text table, before the definition
  ASSERT_NE(at, std::string::npos);
  bytes[at + 8] = '(';
  try {
    detail::deserialize_rule(bytes_of(bytes));
    FAIL() << "a pattern that does not compile was accepted";
  } catch (const InvalidCacheError& e) {
    EXPECT_NE(std::string(e.what()).find("regular expression"), std::string::npos) << e.what();
  }
}

TEST(CacheRecord, EveryTruncationOfARuleIsRefused) {
  Rule rule = Rule::from_yaml(sample_rule_texts()[1]);
  const std::string bytes = detail::serialize_rule(rule);
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_THROW(detail::deserialize_rule(bytes_of(std::string_view(bytes).substr(0, n))), InvalidCacheError) << n;
  EXPECT_THROW(detail::deserialize_rule(bytes_of(bytes + "x")), InvalidCacheError);
}

TEST(CacheRecord, FlippedBytesNeverCrash) {
  Rule rule = Rule::from_yaml(sample_rule_texts()[0]);
  const std::string bytes = detail::serialize_rule(rule);
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (uint8_t mask : {0x01, 0x80, 0xFF}) {
      std::string damaged = bytes;
      damaged[i] = static_cast<char>(damaged[i] ^ mask);
      try {
        // May still be a valid rule; its meta tree, checked on load, then builds.
        detail::deserialize_rule(bytes_of(damaged)).meta();
      } catch (const InvalidCacheError&) {
      }
    }
  }
}

TEST(CacheRecord, HostileCountsAndDepths) {
  // The tables of a one-rule record: the text "r" and a basic-block feature.
  const std::string tables = std::string("\x01\x01r", 3) + std::string("\x01\x16\x00\x00", 4);
  // The head of a YAML node of that kind: style, no tag, no flags, positions and source
  // offset, text "r".
  auto yaml_head = [](char kind) { return std::string{kind, '\x05', '\x00', '\x00'} + std::string(32, '\x00'); };
  // A rule "r" of function scope with an empty meta mapping; its statement follows.
  const std::string rule_prefix = tables + std::string("\x00\x04\xFF\x00", 4) + yaml_head('\x08') + '\x00';
  // The prefix is sound: with the feature as its statement the rule loads.
  EXPECT_EQ(detail::deserialize_rule(bytes_of(rule_prefix + std::string("\x00\x00", 2))).name, "r");

  // A statement that claims 2^62 children, and one nested past the depth cap.
  std::string many =
      rule_prefix + std::string("\x01\x00", 2) + std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x3F", 9);
  EXPECT_THROW(detail::deserialize_rule(bytes_of(many)), InvalidCacheError);

  std::string deep = rule_prefix;
  for (size_t i = 0; i < MAX_STATEMENT_DEPTH + 2; ++i) deep += std::string("\x03\x00", 2);  // not(not(...
  deep += std::string("\x00\x00", 2);                                                       // basic block
  EXPECT_THROW(detail::deserialize_rule(bytes_of(deep)), InvalidCacheError);

  // Meta sequences nested past the YAML depth cap.
  std::string deep_yaml = tables + std::string("\x00\x04\xFF\x00", 4);
  for (size_t i = 0; i < yaml::MAX_NESTING_DEPTH + 2; ++i) deep_yaml += yaml_head('\x07') + '\x01';
  EXPECT_THROW(detail::deserialize_rule(bytes_of(deep_yaml)), InvalidCacheError);

  // A meta text reference outside the table.
  std::string bad_text = rule_prefix + std::string("\x00\x00", 2);
  bad_text[tables.size() + 4 + 32] = '\x01';
  EXPECT_THROW(detail::deserialize_rule(bytes_of(bad_text)), InvalidCacheError);
}

// ---------------------------------------------------------------------------------------
// Rule sets through cache files

// A directory of rule files (the sample rules) and a cache directory, with log capture.
class CacheFiles : public testing::Test {
 protected:
  void SetUp() override {
    captured().clear();
    log::set_root_level(log::Level::Debug);
    log::set_sink(capture_sink);
    rules_dir_ = dir_.path() / "rules";
    cache_dir_ = dir_.path() / "cache";
    fs::create_directories(rules_dir_ / "nursery");
    fs::create_directories(cache_dir_);
    const auto& texts = sample_rule_texts();
    for (size_t i = 0; i < texts.size(); ++i) {
      fs::path p = (i == 2 ? rules_dir_ / "nursery" : rules_dir_) / ("rule" + std::to_string(i) + ".yml");
      write_file(p, texts[i]);
    }
  }
  void TearDown() override {
    log::set_sink(nullptr);
    log::set_root_level(log::Level::Info);
  }

  RuleSet load(bool enable_cache = true) { return get_rules({rules_dir_}, cache_dir_, {}, enable_cache); }
  Strings contents() const { return Strings(sample_rule_texts().begin(), sample_rule_texts().end()); }
  fs::path cache_path() const { return get_cache_path(cache_dir_, compute_cache_identifier(contents())); }
  // The files in the cache directory.
  Strings cache_files() const {
    Strings out;
    for (const auto& e : fs::directory_iterator(cache_dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  bool logged(const std::string& line) const {
    return std::find(captured().begin(), captured().end(), line) != captured().end();
  }
  bool logged_prefix(const std::string& prefix) const {
    return std::any_of(captured().begin(), captured().end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
  }

  TempDir dir_;
  fs::path rules_dir_, cache_dir_;
};

std::vector<std::string> names(std::span<const Rule* const> rules) {
  std::vector<std::string> out;
  for (const Rule* r : rules) out.push_back(r->name);
  return out;
}

// A Result tree as text: success, node, locations, children.
std::string result_text(const Result& r) {
  std::string out = r.success ? "+" : "-";
  out += r.feature() ? r.feature()->str() : r.get_statement()->str();
  out += "@" + std::to_string(r.locations.size());
  if (r.matches) out += "#" + std::to_string(r.matches->size());
  out += "(";
  for (const auto& c : r.children) out += result_text(c) + ",";
  return out + ")";
}

std::string matches_text(const MatchResults& results) {
  std::string out;
  for (const auto& entry : results) {
    out += entry.name + ":";
    for (const auto& [address, result] : entry.matches) out += address.str() + "=" + result_text(result) + ";";
    out += "\n";
  }
  return out;
}

void expect_same_index(const RuleFeatureIndex& a, const RuleFeatureIndex& b) {
  ASSERT_EQ(a.features().size(), b.features().size());
  for (size_t i = 0; i < a.features().size(); ++i) {
    expect_same_feature(a.features()[i].feature, b.features()[i].feature);
    EXPECT_EQ(a.features()[i].ranks, b.features()[i].ranks);
  }
  auto same_search = [](std::span<const RuleFeatureIndex::SearchRule> x,
                        std::span<const RuleFeatureIndex::SearchRule> y) {
    ASSERT_EQ(x.size(), y.size());
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_EQ(x[i].rank, y[i].rank);
      ASSERT_EQ(x[i].features.size(), y[i].features.size());
      for (size_t k = 0; k < x[i].features.size(); ++k) expect_same_feature(x[i].features[k], y[i].features[k]);
    }
  };
  same_search(a.string_rules(), b.string_rules());
  same_search(a.bytes_rules(), b.bytes_rules());
  EXPECT_TRUE(std::ranges::equal(a.unindexed_rules(), b.unindexed_rules()));
  EXPECT_TRUE(std::ranges::equal(a.os_rules(), b.os_rules()));
}

// Feature sets that make the sample rules match at several scopes, and one that matches
// nothing.
std::vector<FeatureSet> sample_feature_sets(const RuleSet& rules) {
  auto a = AbsoluteVirtualAddress(0x401000), b = AbsoluteVirtualAddress(0x401010);
  std::vector<FeatureSet> sets;
  FeatureSet socket;
  socket.add(Number(6), a);
  socket.add(Number(1), a);
  socket.add(Number(2), b);
  socket.add(API("WSASocket"), b);
  socket.add(OS("windows"), NO_ADDRESS);
  sets.push_back(socket);

  // The encryption rule needs the match of the rule lifted from its basic-block subscope.
  FeatureSet crypto;
  crypto.add(Mnemonic("xor"), a);
  crypto.add(Mnemonic("xor"), b);
  crypto.add(BasicBlock(), a);
  crypto.add(BasicBlock(), b);
  crypto.add(BasicBlock(), AbsoluteVirtualAddress(0x401020));
  crypto.add(Characteristic("tight loop"), a);
  crypto.add(Offset(0x3C), a);
  crypto.add(Mnemonic("aesenc"), b);
  crypto.add(String("key schedule"), a);
  crypto.add(Format("pe"), NO_ADDRESS);
  for (const Rule& r : rules.rules())
    if (const yaml::Node* parent = r.get_meta("velk/parent");
        parent && parent->text == "encrypt data using a key schedule")
      crypto.add(MatchedRule(r.name), a);
  sets.push_back(crypto);

  FeatureSet file;
  file.add(MatchedRule("create TCP socket"), a);
  file.add(Section(".text"), a);
  sets.push_back(file);

  FeatureSet nothing;
  nothing.add(API("Sleep"), a);
  sets.push_back(nothing);
  return sets;
}

void expect_same_ruleset(const RuleSet& built, const RuleSet& loaded) {
  ASSERT_EQ(built.size(), loaded.size());
  EXPECT_EQ(built.source_rule_count(), loaded.source_rule_count());
  for (size_t i = 0; i < built.size(); ++i) expect_same_rule(built.rules()[i], loaded.rules()[i]);
  for (size_t s = 0; s < SCOPE_COUNT; ++s) {
    auto scope = static_cast<Scope>(s);
    SCOPED_TRACE(scope_name(scope));
    EXPECT_EQ(names(built.rules_by_scope(scope)), names(loaded.rules_by_scope(scope)));
    expect_same_index(built.feature_index(scope), loaded.feature_index(scope));
  }
  ASSERT_EQ(built.rules_by_namespace().size(), loaded.rules_by_namespace().size());
  for (const auto& [ns, list] : built.rules_by_namespace()) {
    auto it = loaded.rules_by_namespace().find(ns);
    ASSERT_NE(it, loaded.rules_by_namespace().end()) << ns;
    EXPECT_EQ(names(list), names(it->second)) << ns;
    // The loaded index points into the loaded set.
    for (const Rule* r : it->second) EXPECT_EQ(r, loaded.find(r->name));
  }

  size_t matched = 0;
  for (const FeatureSet& features : sample_feature_sets(built)) {
    for (Scope scope : RuleSet::SCOPES_IN_INDEX_ORDER) {
      auto address = AbsoluteVirtualAddress(0x400000);
      ScopeMatch x = built.match(scope, features, address);
      ScopeMatch y = loaded.match(scope, features, address);
      EXPECT_EQ(matches_text(x.results), matches_text(y.results)) << scope_name(scope);
      EXPECT_TRUE(x.features(features) == y.features(features));
      matched += x.results.size();
    }
  }
  EXPECT_GE(matched, 4u);  // the sets above do match something at several scopes
}

TEST_F(CacheFiles, RoundTripGivesTheSameRuleSet) {
  RuleSet built = load(false);
  ASSERT_EQ(cache_files(), Strings{cache_path().filename().string()});  // written, no temporary left
  EXPECT_TRUE(logged("DEBUG rule set cached to " + cache_path().string()));
  EXPECT_EQ(compute_ruleset_cache_identifier(built), compute_cache_identifier(contents()));
  EXPECT_GT(built.size(), built.source_rule_count());  // subscope rules are in the set

  captured().clear();
  std::optional<RuleSet> loaded = load_cached_ruleset(cache_dir_, contents());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(logged("DEBUG loading rule set from cache: " + cache_path().string()));
  expect_same_ruleset(built, *loaded);

  // The record on its own round-trips to the same bytes.
  std::string record = detail::serialize_record(compute_ruleset_cache_identifier(built), built);
  RuleCache again = detail::deserialize_record(bytes_of(record));
  EXPECT_TRUE(detail::serialize_record(again.id, again.ruleset) == record);
}

TEST_F(CacheFiles, LoadedStatementsLiveAsLongAsTheirSet) {
  // A loaded set keeps its statements in memory of its own: moving sets, assigning one over
  // another (whose statements end before their memory) and ending the record they came from
  // leave them whole.
  RuleSet built = load(false);
  const std::string record = detail::serialize_record(compute_ruleset_cache_identifier(built), built);
  RuleSet a = detail::deserialize_record(bytes_of(record)).ruleset;
  {
    RuleSet b = detail::deserialize_record(bytes_of(record)).ruleset;
    a = std::move(b);
  }
  RuleSet c = std::move(a);
  expect_same_ruleset(built, c);
  // They are never changed.
  const Statement* root = c.rules()[0].statement.statement();
  ASSERT_NE(root, nullptr);
  EXPECT_THROW(const_cast<Statement*>(root)->replace_child(root->get_children()[0].statement(), Node(API("x"))),
               RuntimeError);
}

TEST_F(CacheFiles, SecondLoadComesFromTheCacheWithThePathsRecordedThen) {
  RuleSet first = load();
  EXPECT_TRUE(logged("DEBUG rule set cache does not exist: " + cache_path().string()));
  EXPECT_TRUE(logged_prefix("DEBUG loaded rule: "));

  // Move the rule files: the cached rules keep the paths of the first load.
  fs::path moved = dir_.path() / "moved";
  fs::rename(rules_dir_, moved);
  captured().clear();
  RuleSet second = get_rules({moved}, cache_dir_);
  EXPECT_TRUE(logged("DEBUG loading rule set from cache: " + cache_path().string()));
  EXPECT_FALSE(logged_prefix("DEBUG loaded rule: "));  // nothing parsed
  expect_same_ruleset(first, second);
  const yaml::Node* path = second["contain embedded PE file"].get_meta("velk/path");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->text, (rules_dir_ / "nursery" / "rule2.yml").generic_string());
  const yaml::Node* nursery = second["contain embedded PE file"].get_meta("velk/nursery");
  ASSERT_NE(nursery, nullptr);
  EXPECT_TRUE(nursery->boolean);
}

TEST_F(CacheFiles, ExistingFileIsNeverRewritten) {
  write_file(cache_path(), "not ours");
  RuleSet rules = load(false);
  EXPECT_TRUE(logged("DEBUG rule set already cached to " + cache_path().string()));
  EXPECT_EQ(read_file(cache_path()), "not ours");

  // Another rule set gets another file; the old one stays.
  write_file(rules_dir_ / "rule0.yml", sample_rule_texts()[0] + "# changed\n");
  RuleSet changed = load(false);
  EXPECT_EQ(cache_files().size(), 2u);
  EXPECT_EQ(read_file(cache_path()), "not ours");
}

TEST_F(CacheFiles, DamagedFilesAreDeletedAndTheRulesParsedAgain) {
  RuleSet built = load(false);
  const std::string good = read_file(cache_path());
  const CacheIdentifier id = compute_cache_identifier(contents());
  const CacheIdentifier other = compute_cache_identifier(Strings{"another rule set"});

  auto with_header_id = [&](std::string data, const std::string& header_id) {
    data.replace(8, 64, header_id);
    return data;
  };
  auto flipped = [&](size_t at) {
    std::string d = good;
    d[at] = static_cast<char>(d[at] ^ 0x20);
    return d;
  };
  struct Case {
    const char* name;
    std::string data;
    bool sound_record = false;  // a well-formed file, only not the one for these rules
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"header only", good.substr(0, HEADER_SIZE)},
      {"cut in the header", good.substr(0, 40)},
      {"compressed part cut short", good.substr(0, good.size() - 10)},
      {"compressed part cut in half", good.substr(0, HEADER_SIZE + (good.size() - HEADER_SIZE) / 2)},
      {"foreign magic", "kvel" + good.substr(4)},
      {"another version", with_header_id(good.substr(0, 4) + std::string("\x00\x00\x00\x02", 4) + good.substr(8), id)},
      {"not hexadecimal identifier", with_header_id(good, std::string(64, 'Z'))},
      {"header identifier differs from the record's", with_header_id(dump_rule_cache(other, built), id)},
      {"another rule set with the same 8 digits", dump_rule_cache(id.substr(0, 8) + other.substr(8), built), true},
      {"flipped byte early in the stream", flipped(HEADER_SIZE + 3)},
      {"flipped byte in the middle", flipped(HEADER_SIZE + (good.size() - HEADER_SIZE) / 2)},
      {"flipped byte in the checksum", flipped(good.size() - 2)},
      {"data after the stream", good + "trailing"},
      {"a rule file, not a cache", sample_rule_texts()[0]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(cache_path(), c.data);
    captured().clear();
    EXPECT_FALSE(load_cached_ruleset(cache_dir_, contents()));
    EXPECT_TRUE(logged("DEBUG rule set cache is invalid: " + cache_path().string()));
    EXPECT_FALSE(fs::exists(cache_path()));
    if (!c.sound_record) EXPECT_THROW(RuleCache::load(c.data), InvalidCacheError);
  }

  // Loading the rules after a bad file parses them and writes a fresh cache.
  write_file(cache_path(), good.substr(0, good.size() / 2));
  captured().clear();
  RuleSet again = load();
  EXPECT_TRUE(logged_prefix("DEBUG loaded rule: "));
  std::optional<RuleSet> fresh = load_cached_ruleset(cache_dir_, contents());
  ASSERT_TRUE(fresh);
  expect_same_ruleset(again, *fresh);
}

TEST_F(CacheFiles, GenerateRuleCache) {
  fs::path target = dir_.path() / "packaged" / "cache";
  captured().clear();
  EXPECT_TRUE(generate_rule_cache(rules_dir_, target));
  fs::path path = get_cache_path(target, compute_cache_identifier(contents()));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(logged("INFO rules cache saved to: " + path.string()));

  captured().clear();
  EXPECT_FALSE(generate_rule_cache(dir_.path() / "missing", target));
  EXPECT_TRUE(logged("ERROR rules directory " + (dir_.path() / "missing").string() + " does not exist"));

  write_file(rules_dir_ / "broken.yml", "rule:\n  meta:\n    name: broken\n");
  captured().clear();
  EXPECT_FALSE(generate_rule_cache(rules_dir_, target));
  EXPECT_TRUE(logged_prefix("ERROR invalid rule: "));
}

// ---------------------------------------------------------------------------------------
// The driver's choice of cache directory and whether to read it

TEST(DriverRuleCache, ChoiceOfDirectoryAndReading) {
  TempDir dir;
  const fs::path xdg = dir.path() / "xdg";
  const fs::path root = dir.path() / "resources";
  const char* old = std::getenv("XDG_CACHE_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_CACHE_HOME", xdg.c_str(), 1);
  captured().clear();
  log::set_root_level(log::Level::Debug);
  log::set_sink(capture_sink);

  enum class CacheFile { NONE, NEWER_THAN_CODE, OLDER_THAN_CODE };
  // An installed build keeps its cache in the user's directory too: its resource directory
  // lies under /usr. (default_rules and standalone say what the run is; they no longer
  // change the directory.)
  struct Case {
    const char* name;
    bool default_rules, standalone, dev;
    CacheFile file;
    bool packaged_dir, enabled;
    Strings logs;  // the cache decision's log lines, in order
  };
  const std::string not_using = "DEBUG not using cache. delete the cache file manually to use rule caching again";
  const std::vector<Case> cases = {
      {"packaged build, embedded rules", true, true, false, CacheFile::NONE, false, true, {}},
      {"packaged build, own rules", false, true, false, CacheFile::NONE, false, true, {}},
      {"installed elsewhere, not a checkout", true, false, false, CacheFile::NONE, false, true, {}},
      {"checkout without cache files",
       true,
       false,
       true,
       CacheFile::NONE,
       false,
       false,
       {"DEBUG no rule cache files found", not_using}},
      {"checkout, cache newer than the rule code",
       true,
       false,
       true,
       CacheFile::NEWER_THAN_CODE,
       false,
       true,
       {"DEBUG cache can be used, no potentially outdated cache files found"}},
      {"checkout, rule code newer than the cache",
       false,
       false,
       true,
       CacheFile::OLDER_THAN_CODE,
       false,
       false,
       {"WARNING latest rule code file", not_using}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(xdg);
    fs::create_directories(xdg);
    if (c.file != CacheFile::NONE) {
      write_file(xdg / "velk-00000000.cache", "x");
      auto now = fs::file_time_type::clock::now();
      fs::last_write_time(xdg / "velk-00000000.cache", c.file == CacheFile::NEWER_THAN_CODE
                                                           ? now + std::chrono::hours(24)
                                                           : now - std::chrono::hours(24 * 365 * 40));
    }
    captured().clear();
    RuleCacheChoice choice = choose_rule_cache(c.dev);
    EXPECT_EQ(choice.cache_dir, c.packaged_dir ? root / "cache" : xdg);
    EXPECT_EQ(choice.enable_cache, c.enabled);
    ASSERT_EQ(captured().size(), c.logs.size());
    for (size_t i = 0; i < c.logs.size(); ++i) EXPECT_TRUE(captured()[i].starts_with(c.logs[i])) << captured()[i];
  }

  log::set_sink(nullptr);
  log::set_root_level(log::Level::Info);
  if (old)
    setenv("XDG_CACHE_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CACHE_HOME");
}

}  // namespace
}  // namespace velk::rules::cache
