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
#include "velk/rules/cache.h"
#include "velk/rules/rules.h"
#include "velk/rules/yaml.h"

namespace velk::rules::cache {
namespace {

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
    path_ = fs::temp_directory_path() /
            ("velk-cache-test-" + std::to_string(::getpid()) + "-" +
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
void write_file(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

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
  for (size_t i = 0; i < a.items.size(); ++i) expect_same_yaml(a.items[i], b.items[i], where + "[" + std::to_string(i) + "]");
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
  EXPECT_EQ(a.definition, b.definition);
  expect_same_yaml(a.meta, b.meta, "meta");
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
  EXPECT_EQ(compute_cache_identifier(Strings{}),
            "d3168ad842f8b7bae03096a6d051073e93ed14b3b21c50180c09339a7b0bd082");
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
  if (old) setenv("XDG_CACHE_HOME", saved.c_str(), 1);
  else unsetenv("XDG_CACHE_HOME");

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
  if (old_home) setenv("HOME", saved_home.c_str(), 1);
  else unsetenv("HOME");

  EXPECT_EQ(got, dir.path() / ".cache" / "velk");
  EXPECT_TRUE(fs::is_directory(got));
}

// ---------------------------------------------------------------------------------------
// Decompression

std::string zlib(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 9);
  out.resize(size);
  return out;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(CacheDecompress, CapsAndDamage) {
  std::string plain;
  for (int i = 0; plain.size() < 100'000; ++i) plain += std::to_string(i * 7919 % 10007) + ",";
  const std::string z = zlib(plain);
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

// ---------------------------------------------------------------------------------------
// Rules in the record

TEST(CacheRecord, RuleRoundTrip) {
  for (const auto& text : sample_rule_texts()) {
    Rule rule = Rule::from_yaml(text);
    rule.meta.set("velk/path", yaml::Node::from_string("rules/a/b.yml"));
    rule.meta.set("velk/nursery", yaml::Node::from_bool(false));
    std::string bytes = detail::serialize_rule(rule);
    Rule back = detail::deserialize_rule(bytes_of(bytes));
    expect_same_rule(rule, back);
  }
}

TEST(CacheRecord, RegexCompiledAgainOnLoad) {
  Rule rule = Rule::from_yaml(sample_rule_texts()[1]);
  std::string bytes = detail::serialize_rule(rule);
  // Break the pattern inside the record: "/debug\s+build/i" becomes "/debug\s+(uild/i".
  auto at = bytes.rfind("debug\\s+build");  // the feature, after the definition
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
        detail::deserialize_rule(bytes_of(damaged));  // may still be a valid rule
      } catch (const InvalidCacheError&) {
      }
    }
  }
}

TEST(CacheRecord, HostileCountsAndDepths) {
  // A rule whose statement claims 2^62 children, and one nested past the depth cap.
  auto rule_prefix = []() {
    std::string s;
    s += '\x01';
    s += 'r';           // name "r"
    s += '\x04';        // static scope function
    s += '\xFF';        // no dynamic scope
    s += '\x00';        // empty definition
    // meta: an empty mapping
    s += std::string("\x08\x05\x00\x00", 4);
    s += std::string(7, '\x01');  // positions and source offset
    s += '\x00';                  // text
    s += '\x00';                  // no entries
    return s;
  };
  std::string many = rule_prefix() + std::string("\x01\x00", 2) + std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x3F", 9);
  EXPECT_THROW(detail::deserialize_rule(bytes_of(many)), InvalidCacheError);

  std::string deep = rule_prefix();
  for (size_t i = 0; i < MAX_STATEMENT_DEPTH + 2; ++i) deep += std::string("\x03\x00", 2);  // not(not(...
  deep += std::string("\x00\x16\x00\x00", 4);  // basic block
  EXPECT_THROW(detail::deserialize_rule(bytes_of(deep)), InvalidCacheError);

  std::string deep_yaml = "\x01r\x04\xFF\x00";
  for (size_t i = 0; i < yaml::MAX_NESTING_DEPTH + 2; ++i)
    deep_yaml += std::string("\x07\x05\x00\x00", 4) + std::string(7, '\x01') + std::string("\x00\x01", 2);
  EXPECT_THROW(detail::deserialize_rule(bytes_of(deep_yaml)), InvalidCacheError);
}

}  // namespace
}  // namespace velk::rules::cache
