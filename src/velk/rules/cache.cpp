// The rule cache (see cache.h): identifiers, the cache directory, the file header, the
// record's binary serialisation, and storing and loading rule sets.
//
// The serialised record. Integers are unsigned LEB128 ("varint") unless noted; a string is
// a varint length and its bytes. Texts other than rule definitions are stored once in a
// text table and features once in a feature table; `text` and `feature` below are
// positions in those tables, and an optional text is 0 for none or 1 + its position.
//
//   record     := "VRCR" revision:u32le id:string tables ruleset
//   tables     := count string*  count table_feature*
//   table_feature := kind:u8 aux:u8 description:opt-text
//                 (text kinds and Bytes: value:text | number kinds but BasicBlock:
//                  number_type:u8 bits:u64le)      aux: operand index or property access
//   ruleset    := rule_count rule* source_rule_count scope_lists
//   rule       := name:text static:u8 dynamic:u8 definition:string meta:yaml statement:node
//                 (a scope byte is the Scope value, 0xFF when absent)
//   scope_lists:= SCOPE_COUNT (count rule_index* index) per Scope value in order
//   index      := count (feature count rank*)*             the features with their rules
//                 count (rank count feature*)*             string searches
//                 count (rank count feature*)*             bytes searches
//                 count rank*                              rules that cannot be indexed
//   yaml       := kind:u8 style:u8 tag:u8 flags:u8 start:mark end:mark source_offset:u32le
//                 text:u32le [Int/BigInt: negative:u8 magnitude] [Float: bits:u64le]
//                 [Sequence: count yaml*] [Mapping: count (yaml yaml)*]
//   mark       := line:u32le column:u32le offset:u32le
//   (the head of a YAML node has a fixed size, so that its fields are read at once rather
//   than one varint after the other: the meta trees are most of what a load checks)
//   node       := 0 feature | kind:u8(1 + Statement::Kind) description:opt-text body
//   body       := And/Or: count node* | Not: node | Some: count count node*
//                 | Range: feature min max | Subscope: scope:u8 node
//
// Rule references are positions in the rule list; index ranks are positions in the scope
// list. The namespace index is not stored: it is derived again on load (see cache.h).
//
// Loaded rules keep the record (RecordMeta): each rule's text stays in it, and its meta
// mapping is only checked on load (noting the namespace and the subscope flag) and built
// from the record when first read, which in a run is for the matched rules only. The
// statements of a loaded rule set are built in one StatementArena, which the set keeps.
//
// Reading checks every tag, length, count and reference, and bounds counts by the bytes
// that remain (every element takes at least one byte), so a damaged record can never make
// the reader allocate more than a small multiple of its own size.
#include "velk/rules/cache.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "velk/engine.h"
#include "velk/features/common.h"
#include "velk/log.h"
#include "velk/rules/rules.h"
#include "velk/rules/ruleset.h"
#include "velk/rules/yaml.h"
#include "velk/util/inflate.h"
#include "velk/util/reader.h"
#include "velk/version.h"

namespace velk::rules::cache {

namespace {

log::Logger& logger() {
  static log::Logger& l = log::get_logger("velk.rules.cache");
  return l;
}

std::string esc(const fs::path& p) { return log::escape_markup(p.string()); }

// ---------------------------------------------------------------------------------------
// Identifiers

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// SHA-256 with one digest context for many inputs: a thousand small rule files would
// otherwise pay for a context and a digest lookup each.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || !md()) throw RuntimeError("SHA-256 is not available");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  using Hex = std::array<char, 64>;

  // The digest as 64 lower-case hexadecimal digits, without allocating.
  Hex hex_digits(std::string_view data) { return hex_digits({&data, 1}); }
  // The digest of the parts one after the other.
  Hex hex_digits(std::span<const std::string_view> parts) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    bool ok = EVP_DigestInit_ex(ctx_, md(), nullptr) == 1;
    for (std::string_view part : parts) ok = ok && EVP_DigestUpdate(ctx_, part.data(), part.size()) == 1;
    if (!ok || EVP_DigestFinal_ex(ctx_, digest, &size) != 1 || size != 32) throw RuntimeError("SHA-256 failed");
    Hex out;
    for (unsigned i = 0; i < 32; ++i) {
      out[2 * i] = HEX_DIGITS[digest[i] >> 4];
      out[2 * i + 1] = HEX_DIGITS[digest[i] & 0xF];
    }
    return out;
  }

 private:
  // Fetched once for the life of the process.
  static const EVP_MD* md() {
    static const EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
  }
  EVP_MD_CTX* ctx_;
};

template <typename Contents>
CacheIdentifier identifier_of(const Contents& contents) {
  Sha256 sha;
  // Each digest with the zero byte that follows it in the hashed text, so that the sorted
  // digests are that part of the text as they lie.
  using Entry = std::array<char, 65>;
  static_assert(sizeof(Entry) == 65);
  std::vector<Entry> digests(contents.size());
  size_t i = 0;
  for (const auto& content : contents) {
    Sha256::Hex h = sha.hex_digits(content);
    std::memcpy(digests[i].data(), h.data(), h.size());
    digests[i++][64] = '\0';
  }
  // Arrays of characters compare like the texts they hold.
  std::sort(digests.begin(), digests.end());

  const std::string_view parts[] = {velk::VERSION, std::string_view("\0", 1),
                                    std::string_view(reinterpret_cast<const char*>(digests.data()), 65 * digests.size())};
  Sha256::Hex h = sha.hex_digits(parts);
  return std::string(h.data(), h.size());
}

bool is_identifier(std::string_view id) {
  return id.size() == IDENTIFIER_SIZE &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---------------------------------------------------------------------------------------
// Record serialisation: limits

constexpr std::string_view RECORD_TAG = "VRCR";
// Changes whenever the layout of the record changes: a record of another revision is
// invalid, deleted and written again. (The file VERSION stays 1; the identifier covers
// program versions, the revision covers development builds between them.)
constexpr uint32_t RECORD_REVISION = 2;

// A rule library holds about a thousand rules plus the rules lifted from their subscopes.
constexpr uint64_t MAX_CACHED_RULES = 1 << 20;
// Rule files are refused above MAX_RULE_TEXT_SIZE when parsed, so no text of a rule
// (definition, meta scalar, feature value) is longer.
constexpr uint64_t MAX_CACHED_STRING_SIZE = MAX_RULE_TEXT_SIZE;
// Statement, feature and YAML nodes of the whole record: a library of a thousand rules has
// about a hundred thousand. The cap keeps a crafted record from costing gigabytes of node
// objects (a node takes far more memory than the dozen bytes that describe it).
constexpr uint64_t MAX_CACHED_NODES = 2'000'000;
// Distinct texts of the record (names, meta values, feature values, descriptions): fewer
// than the nodes that use them.
constexpr uint64_t MAX_CACHED_STRINGS = MAX_CACHED_NODES;

constexpr uint8_t NO_SCOPE = 0xFF;
// The fixed head of a YAML node: four bytes, two marks, the source offset and the text.
constexpr size_t YAML_HEAD_SIZE = 4 + 2 * 12 + 4 + 4;
constexpr uint8_t NODE_FEATURE = 0;

// ---------------------------------------------------------------------------------------
// Writing

// Bytes of the record under construction.
class Buffer {
 public:
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32le(uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u64le(uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void varint(uint64_t v) {
    while (v >= 0x80) {
      u8(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
    }
    u8(static_cast<uint8_t>(v));
  }
  void bytes(std::string_view s) { out_.append(s); }
  void string(std::string_view s) {
    varint(s.size());
    out_.append(s);
  }
  std::string& data() { return out_; }

 private:
  std::string out_;
};

// Writes rules and rule sets into a body and collects the texts and features they use into
// the two tables that precede the body: each distinct text and feature is stored once and
// referenced by its position, which keeps the record small and spares the reader most of
// the work of building features (a reference is a copy of a feature already built).
class RecordWriter {
 public:
  void scope(const std::optional<Scope>& s) { body_.u8(s ? static_cast<uint8_t>(*s) : NO_SCOPE); }

  void mark(const yaml::Mark& m) {
    body_.u32le(m.line);
    body_.u32le(m.column);
    body_.u32le(offset32(m.offset));
  }
  // Offsets in rule texts, which are refused above MAX_RULE_TEXT_SIZE.
  static uint32_t offset32(size_t offset) {
    if (offset > UINT32_MAX) throw ValueError("cannot cache a rule text offset above 4 GiB");
    return static_cast<uint32_t>(offset);
  }

  void yaml_node(const yaml::Node& n) {
    body_.u8(static_cast<uint8_t>(n.kind));
    body_.u8(static_cast<uint8_t>(n.style));
    body_.u8(static_cast<uint8_t>(n.tag));
    body_.u8(static_cast<uint8_t>((n.from_alias ? 1 : 0) | (n.boolean ? 2 : 0)));
    mark(n.start);
    mark(n.end);
    body_.u32le(offset32(n.source_offset));
    const uint64_t text = string_ref(n.text);
    if (text > UINT32_MAX) throw ValueError("too many texts to cache");
    body_.u32le(static_cast<uint32_t>(text));
    switch (n.kind) {
      case yaml::Kind::Int:
      case yaml::Kind::BigInt:
        body_.u8(n.integer.negative ? 1 : 0);
        body_.varint(n.integer.magnitude);
        break;
      case yaml::Kind::Float:
        body_.u64le(std::bit_cast<uint64_t>(n.real));
        break;
      case yaml::Kind::Sequence:
        body_.varint(n.items.size());
        for (const auto& item : n.items) yaml_node(item);
        break;
      case yaml::Kind::Mapping:
        body_.varint(n.entries.size());
        for (const auto& e : n.entries) {
          yaml_node(e.key);
          yaml_node(e.value);
        }
        break;
      default:
        break;
    }
  }

  void node(const Node& n) {
    if (const Feature* f = n.feature()) {
      body_.u8(NODE_FEATURE);
      body_.varint(feature_ref(*f));
      return;
    }
    const Statement* s = n.statement();
    if (!s) throw ValueError("cannot cache an empty rule node");
    body_.u8(static_cast<uint8_t>(1 + static_cast<uint8_t>(s->kind())));
    const auto& d = s->description();
    optional_string_ref(d ? std::optional<std::string_view>(*d) : std::nullopt);
    auto children = s->get_children();
    switch (s->kind()) {
      case Statement::Kind::AND:
      case Statement::Kind::OR:
        body_.varint(children.size());
        for (const auto& c : children) node(c);
        break;
      case Statement::Kind::NOT:
        node(children[0]);
        break;
      case Statement::Kind::SOME:
        body_.varint(static_cast<const Some*>(s)->count());
        body_.varint(children.size());
        for (const auto& c : children) node(c);
        break;
      case Statement::Kind::RANGE: {
        const auto* r = static_cast<const Range*>(s);
        body_.varint(feature_ref(r->child()));
        body_.varint(r->min());
        body_.varint(r->max());
        break;
      }
      case Statement::Kind::SUBSCOPE:
        body_.u8(static_cast<uint8_t>(static_cast<const Subscope*>(s)->scope()));
        node(children[0]);
        break;
    }
  }

  void rule(const Rule& r) {
    body_.varint(string_ref(r.name));
    scope(r.scopes.static_);
    scope(r.scopes.dynamic);
    body_.string(r.definition());  // unique and long: kept out of the text table
    yaml_node(r.meta());
    node(r.statement);
  }

  void ruleset(const RuleSet& set) {
    const auto& rules = set.rules();
    body_.varint(rules.size());
    std::unordered_map<const Rule*, size_t> position;
    position.reserve(rules.size());
    for (size_t i = 0; i < rules.size(); ++i) {
      rule(rules[i]);
      position.emplace(&rules[i], i);
    }
    body_.varint(set.source_rule_count());
    body_.varint(SCOPE_COUNT);
    for (size_t s = 0; s < SCOPE_COUNT; ++s) {
      auto list = set.rules_by_scope(static_cast<Scope>(s));
      body_.varint(list.size());
      for (const Rule* r : list) body_.varint(position.at(r));
      index(set.feature_index(static_cast<Scope>(s)));
    }
  }

  void index(const RuleFeatureIndex& index) {
    body_.varint(index.features().size());
    for (const auto& entry : index.features()) {
      body_.varint(feature_ref(entry.feature));
      body_.varint(entry.ranks.size());
      for (auto rank : entry.ranks) body_.varint(rank);
    }
    for (auto searches : {index.string_rules(), index.bytes_rules()}) {
      body_.varint(searches.size());
      for (const auto& search : searches) {
        body_.varint(search.rank);
        body_.varint(search.features.size());
        for (const Feature& f : search.features) body_.varint(feature_ref(f));
      }
    }
    body_.varint(index.unindexed_rules().size());
    for (auto rank : index.unindexed_rules()) body_.varint(rank);
  }

  // The tables, then the body.
  void finish_into(Buffer& out) {
    out.varint(strings_.size());
    for (std::string_view s : strings_) out.string(s);
    out.varint(feature_count_);
    out.bytes(features_.data());
    out.bytes(body_.data());
  }

 private:
  // Identity of a feature for the table: everything the record keeps, description and
  // number type included (Feature equality ignores both).
  struct FeatureKey {
    uint8_t kind, aux, number_type, has_description;
    uint64_t value;
    const void* description;
    friend bool operator==(const FeatureKey&, const FeatureKey&) = default;
  };
  struct FeatureKeyHash {
    size_t operator()(const FeatureKey& k) const noexcept {
      uint64_t h = k.value * 0x9E3779B97F4A7C15ULL;
      h ^= (uint64_t{k.kind} << 24 | uint64_t{k.aux} << 16 | uint64_t{k.number_type} << 8 | k.has_description);
      h ^= reinterpret_cast<uintptr_t>(k.description) * 0xC2B2AE3D27D4EB4FULL;
      return static_cast<size_t>(h ^ (h >> 29));
    }
  };

  static uint8_t aux_of(const Feature& f) {
    if (f.is_operand()) return static_cast<uint8_t>(f.index());
    if (auto access = f.access()) return *access == FeatureAccess::READ ? 1 : 2;
    return 0;
  }

  uint64_t string_ref(std::string_view s) {
    auto [it, added] = string_positions_.try_emplace(s, strings_.size());
    if (added) strings_.push_back(s);
    return it->second;
  }
  void optional_string_ref(const std::optional<std::string_view>& s) {
    // 0: none, else 1 + the position of the text.
    body_.varint(s ? 1 + string_ref(*s) : 0);
  }

  uint64_t feature_ref(const Feature& f) {
    bool number = is_number_kind(f.kind());
    FeatureKey key{static_cast<uint8_t>(f.kind()),
                   aux_of(f),
                   static_cast<uint8_t>(number ? f.number().type() : NumberValue::Type::UNSIGNED),
                   static_cast<uint8_t>(f.has_description()),
                   number ? f.number().raw_bits() : reinterpret_cast<uintptr_t>(f.text_value().entry()),
                   f.description_value().entry()};
    auto [it, added] = feature_positions_.try_emplace(key, feature_count_);
    if (!added) return it->second;
    ++feature_count_;
    features_.u8(key.kind);
    features_.u8(key.aux);
    if (auto d = f.description()) features_.varint(1 + string_ref(*d));
    else features_.varint(0);
    if (f.kind() != FeatureKind::BasicBlock) {
      if (number) {
        features_.u8(key.number_type);
        features_.u64le(key.value);
      } else {
        features_.varint(string_ref(f.text()));
      }
    }
    return it->second;
  }

  Buffer body_;
  std::vector<std::string_view> strings_;  // views into the rules and the intern pool
  std::unordered_map<std::string_view, uint64_t> string_positions_;
  Buffer features_;
  uint64_t feature_count_ = 0;
  std::unordered_map<FeatureKey, uint64_t, FeatureKeyHash> feature_positions_;
};

// ---------------------------------------------------------------------------------------
// Reading

using CacheReader = util::BasicReader<InvalidCacheError>;

[[noreturn]] void invalid(const std::string& what) { throw InvalidCacheError("invalid rule cache: " + what); }

// A record being loaded, kept alive by the rules loaded from it: their meta trees are built
// from it when first read (Rule::meta), which most rules of a run never are.
// The bytes of a record: a text given whole, or room filled by the caller (not cleared
// first: a stored stream's blocks are copied straight into it).
//
// The room of a record that is released is kept for the next record (one room for the
// process, at most a record's size). Freeing a block of megabytes makes the allocator
// consolidate every small chunk freed before it, which are the thousands of statements
// of the rules just destroyed, and the next load then carves its statements out of the
// merged chunks instead of reusing them as they were: that cost a tenth of a load.
class RecordBytes {
 public:
  explicit RecordBytes(std::string record) : text_(std::move(record)) {}
  static RecordBytes with_size(size_t size) {
    RecordBytes out{std::string()};
    {
      std::lock_guard lock(spare_mutex());
      Room& spare = spare_room();
      // A spare much larger than needed is not held on to longer.
      if (spare.data && spare.capacity >= size && spare.capacity / 2 <= size) out.room_ = std::move(spare);
    }
    if (!out.room_.data) out.room_ = Room{std::make_unique_for_overwrite<uint8_t[]>(size), size};
    out.size_ = size;
    return out;
  }
  ~RecordBytes() {
    if (!room_.data) return;
    std::lock_guard lock(spare_mutex());
    Room& spare = spare_room();
    if (!spare.data || spare.capacity < room_.capacity) std::swap(spare, room_);
  }
  RecordBytes(RecordBytes&&) noexcept = default;
  RecordBytes& operator=(RecordBytes&&) = delete;

  uint8_t* data() { return room_.data ? room_.data.get() : reinterpret_cast<uint8_t*>(text_.data()); }
  std::span<const uint8_t> bytes() const {
    if (room_.data) return {room_.data.get(), size_};
    return {reinterpret_cast<const uint8_t*>(text_.data()), text_.size()};
  }

 private:
  struct Room {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0;
  };
  static std::mutex& spare_mutex() {
    static std::mutex m;
    return m;
  }
  static Room& spare_room() {
    static Room r;
    return r;
  }

  std::string text_;
  Room room_;
  size_t size_ = 0;
};

class RecordMeta final : public MetaSource {
 public:
  explicit RecordMeta(RecordBytes record) : record_(std::move(record)) {}
  std::span<const uint8_t> bytes() const { return record_.bytes(); }
  yaml::Node build_meta(size_t position) const override;

  // The record's text table: views into the record.
  std::vector<std::string_view> strings;

 private:
  const RecordBytes record_;
};

// What a rule needs of its meta before the tree is built, noted while the tree is checked.
struct MetaFacts {
  bool namespace_seen = false, subscope_seen = false;
  std::optional<std::string_view> namespace_;
  bool subscope_rule = false;
};

// Kind and scalar value of a YAML node read or skipped.
struct YamlHead {
  yaml::Kind kind;
  bool boolean;
  std::string_view text;
};

class RecordReader {
 public:
  // Reads the tables into `source` and builds rules whose meta stays in it.
  explicit RecordReader(std::shared_ptr<RecordMeta> source)
      : strings_(&source->strings), source_(std::move(source)) {
    set_bytes(source_->bytes(), 0);
  }
  // Reads at `position` with the text table of a record read before.
  RecordReader(std::span<const uint8_t> data, size_t position, const std::vector<std::string_view>& strings)
      : strings_(&strings) {
    set_bytes(data, position);
  }

  // The primitives read from the record through the bounded reader: nothing is read
  // beyond the record's end.
  bool at_end() const { return r_.at_end(); }
  size_t remaining() const { return r_.remaining(); }
  size_t offset() const { return r_.offset(); }

  uint8_t u8() { return r_.u8(); }
  uint32_t u32le() { return r_.u32(); }
  uint64_t u64le() { return r_.u64(); }
  uint64_t varint() { return r_.uleb128(); }
  // A count of elements that each take at least `min_size` bytes of what remains.
  size_t count(uint64_t cap, size_t min_size, const char* what) {
    uint64_t n = varint();
    if (n > cap || n > remaining() / min_size) invalid(fmt::format("too many {} ({})", what, n));
    return static_cast<size_t>(n);
  }
  std::string_view string(uint64_t cap = MAX_CACHED_STRING_SIZE) {
    uint64_t n = varint();
    if (n > cap || n > remaining()) invalid(fmt::format("string of {} bytes", n));
    return raw(static_cast<size_t>(n));
  }
  std::string_view raw(size_t n) {
    const auto b = r_.bytes(n);
    return std::string_view(reinterpret_cast<const char*>(b.data()), n);
  }
  std::optional<Scope> scope() {
    uint8_t v = u8();
    if (v == NO_SCOPE) return std::nullopt;
    if (v >= SCOPE_COUNT) invalid(fmt::format("unknown scope {}", v));
    return static_cast<Scope>(v);
  }

  // The text and feature tables at the start of the record.
  void tables() {
    size_t n = count(MAX_CACHED_STRINGS, 1, "texts");
    auto& strings = source_->strings;
    strings.reserve(n);
    for (size_t i = 0; i < n; ++i) strings.push_back(string());
    // A feature takes at least 3 bytes: kind, flags, no description.
    n = count(node_budget(), 3, "features");
    features_.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      spend_node();
      features_.push_back(feature());
    }
  }

  std::string_view string_ref() {
    uint64_t i = varint();
    if (i >= strings_->size()) invalid(fmt::format("text reference {} out of range", i));
    return (*strings_)[static_cast<size_t>(i)];
  }
  std::optional<std::string_view> optional_string_ref() {
    uint64_t i = varint();
    if (i == 0) return std::nullopt;
    if (i - 1 >= strings_->size()) invalid(fmt::format("text reference {} out of range", i - 1));
    return (*strings_)[static_cast<size_t>(i - 1)];
  }
  const Feature& feature_ref() {
    uint64_t i = varint();
    if (i >= features_.size()) invalid(fmt::format("feature reference {} out of range", i));
    return features_[static_cast<size_t>(i)];
  }

  // A little-endian u32 of a head already checked to lie within the record.
  static uint32_t head_u32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  static yaml::Mark head_mark(const uint8_t* p) {
    yaml::Mark m;
    m.line = head_u32(p);
    m.column = head_u32(p + 4);
    m.offset = head_u32(p + 8);
    return m;
  }

  void spend_node() {
    if (++nodes_ > MAX_CACHED_NODES) invalid("too many nodes");
  }
  // Nodes that may still be built: element counts are checked against it before any
  // vector is sized by them.
  uint64_t node_budget() const { return MAX_CACHED_NODES - std::min(nodes_, MAX_CACHED_NODES); }

  yaml::Node yaml_node(size_t depth) {
    yaml::Node n;
    read_yaml_node(&n, depth);
    return n;
  }

  // Fills a node in place (so that the items and entries of collections are built where they
  // stay instead of being moved there), or with `n` null only checks it and moves past it:
  // the same checks either way, so that a tree checked at load builds later without fail.
  // `facts`, for a rule's meta mapping, collects what the rule needs of its top-level keys.
  // The head's text is given when `n` is set or `want_text` (a key or value whose parent
  // collects facts); only checked otherwise.
  YamlHead read_yaml_node(yaml::Node* n, size_t depth, MetaFacts* facts = nullptr, bool want_text = false) {
    if (depth > yaml::MAX_NESTING_DEPTH) invalid("YAML nesting too deep");
    spend_node();
    const uint8_t* head = r_.bytes(YAML_HEAD_SIZE).data();
    const uint8_t kind_byte = head[0], style = head[1], tag = head[2], flags = head[3];
    if (kind_byte > static_cast<uint8_t>(yaml::Kind::Mapping)) invalid("unknown YAML kind");
    if (style > static_cast<uint8_t>(yaml::Style::Flow)) invalid("unknown YAML style");
    if (tag > static_cast<uint8_t>(yaml::Tag::Map)) invalid("unknown YAML tag");
    if (flags > 3) invalid("unknown YAML flags");
    auto kind = static_cast<yaml::Kind>(kind_byte);
    const uint32_t text_ref = head_u32(head + 32);
    if (text_ref >= strings_->size()) invalid(fmt::format("text reference {} out of range", text_ref));
    // Looked up only when used: the table is large, and an entry is seldom in the cache.
    std::string_view text = n || want_text ? (*strings_)[static_cast<size_t>(text_ref)] : std::string_view();
    if (n) {
      n->kind = kind;
      n->style = static_cast<yaml::Style>(style);
      n->tag = static_cast<yaml::Tag>(tag);
      n->from_alias = flags & 1;
      n->boolean = flags & 2;
      n->start = head_mark(head + 4);
      n->end = head_mark(head + 16);
      n->source_offset = head_u32(head + 28);
      n->text = text;
    }
    switch (kind) {
      case yaml::Kind::Int:
      case yaml::Kind::BigInt: {
        uint8_t negative = u8();
        if (negative > 1) invalid("bad integer sign");
        uint64_t magnitude = varint();
        if (kind == yaml::Kind::Int && negative && (magnitude == 0 || magnitude > (uint64_t{1} << 63)))
          invalid("integer out of range");
        if (n) {
          n->integer.negative = negative;
          n->integer.magnitude = magnitude;
        }
        break;
      }
      case yaml::Kind::Float: {
        uint64_t bits = u64le();
        if (n) n->real = std::bit_cast<double>(bits);
        break;
      }
      case yaml::Kind::Sequence: {
        size_t count = this->count(node_budget(), YAML_HEAD_SIZE, "YAML items");
        if (n) {
          n->items.resize(count);
          for (auto& item : n->items) read_yaml_node(&item, depth + 1);
        } else {
          for (size_t i = 0; i < count; ++i) read_yaml_node(nullptr, depth + 1);
        }
        break;
      }
      case yaml::Kind::Mapping: {
        size_t count = this->count(node_budget() / 2, 2 * YAML_HEAD_SIZE, "YAML entries");
        if (n) n->entries.resize(count);
        for (size_t i = 0; i < count; ++i) {
          YamlHead key = read_yaml_node(n ? &n->entries[i].key : nullptr, depth + 1, nullptr, facts != nullptr);
          YamlHead value = read_yaml_node(n ? &n->entries[i].value : nullptr, depth + 1, nullptr, facts != nullptr);
          // As Node::find answers: the first entry with the key as text.
          if (!facts || key.kind != yaml::Kind::String) continue;
          if (key.text == "namespace" && !facts->namespace_seen) {
            facts->namespace_seen = true;
            if (value.kind == yaml::Kind::String) facts->namespace_ = value.text;
          } else if (key.text == "velk/subscope-rule" && !facts->subscope_seen) {
            facts->subscope_seen = true;
            facts->subscope_rule = value.kind == yaml::Kind::Bool && value.boolean;
          }
        }
        break;
      }
      default:
        break;
    }
    return YamlHead{kind, (flags & 2) != 0, text};
  }

  // One entry of the feature table, built through the feature constructors.
  Feature feature() {
    uint8_t kind_byte = u8();
    if (kind_byte >= FEATURE_KIND_COUNT) invalid(fmt::format("unknown feature kind {}", kind_byte));
    auto kind = static_cast<FeatureKind>(kind_byte);
    uint8_t aux = u8();
    std::optional<std::string_view> description = optional_string_ref();
    bool operand = kind == FeatureKind::OperandNumber || kind == FeatureKind::OperandOffset;
    if (aux != 0 && !operand && !(kind == FeatureKind::Property && aux <= 2))
      invalid(fmt::format("bad feature flags {}", aux));
    try {
      if (kind == FeatureKind::BasicBlock) return BasicBlock(description);
      if (is_number_kind(kind)) {
        uint8_t type = u8();
        uint64_t bits = u64le();
        NumberValue value;
        switch (type) {
          case static_cast<uint8_t>(NumberValue::Type::UNSIGNED):
            value = NumberValue(bits);
            break;
          case static_cast<uint8_t>(NumberValue::Type::NEGATIVE):
            if (static_cast<int64_t>(bits) >= 0) invalid("negative number that is not negative");
            value = NumberValue(static_cast<int64_t>(bits));
            break;
          case static_cast<uint8_t>(NumberValue::Type::DOUBLE):
            value = NumberValue(std::bit_cast<double>(bits));
            break;
          default:
            invalid("unknown number type");
        }
        return Feature::from_number(kind, value, description, aux);
      }
      std::string_view text = string_ref();
      if (kind == FeatureKind::Property && aux != 0)
        return Property(text, aux == 1 ? FeatureAccess::READ : FeatureAccess::WRITE, description);
      // Regex compiles its pattern here: compiled code is never taken from the file.
      return Feature::from_text(kind, text, description);
    } catch (const InvalidCacheError&) {
      throw;
    } catch (const ValueError& e) {
      invalid(e.what());
    }
  }

  Node node(size_t depth) {
    if (depth > MAX_STATEMENT_DEPTH) invalid("statement nesting too deep");
    spend_node();
    uint8_t tag = u8();
    if (tag == NODE_FEATURE) return Node(feature_ref());
    if (tag > 1 + static_cast<uint8_t>(Statement::Kind::SUBSCOPE)) invalid(fmt::format("unknown node kind {}", tag));
    auto kind = static_cast<Statement::Kind>(tag - 1);
    std::optional<std::string> description;
    if (auto d = optional_string_ref()) description = std::string(*d);
    if (arena_) return arena_statement(kind, depth, std::move(description));
    switch (kind) {
      case Statement::Kind::AND:
        return Node(std::make_unique<And>(children(depth), std::move(description)));
      case Statement::Kind::OR:
        return Node(std::make_unique<Or>(children(depth), std::move(description)));
      case Statement::Kind::NOT:
        return Node(std::make_unique<Not>(node(depth + 1), std::move(description)));
      case Statement::Kind::SOME: {
        uint64_t count = varint();
        return Node(std::make_unique<Some>(count, children(depth), std::move(description)));
      }
      case Statement::Kind::RANGE: {
        Feature child = feature_ref();
        uint64_t min = varint(), max = varint();
        return Node(std::make_unique<Range>(child, min, max, std::move(description)));
      }
      case Statement::Kind::SUBSCOPE: {
        // A built rule set has lifted every subscope into a rule of its own; matching one
        // would fail in the middle of a run.
        if (!allow_subscopes_) invalid("a subscope in a built rule set");
        uint8_t s = u8();
        if (s >= SCOPE_COUNT) invalid(fmt::format("unknown scope {}", s));
        return Node(std::make_unique<Subscope>(static_cast<Scope>(s), node(depth + 1), std::move(description)));
      }
    }
    invalid("unknown node kind");
  }

  // The statement and its children built in the arena: the same reading and checks as the
  // heap statements of node().
  Node arena_statement(Statement::Kind kind, size_t depth, std::optional<std::string> description) {
    switch (kind) {
      case Statement::Kind::AND:
        return adopt(arena_->make<And>(arena_children(depth), std::move(description)));
      case Statement::Kind::OR:
        return adopt(arena_->make<Or>(arena_children(depth), std::move(description)));
      case Statement::Kind::NOT: {
        InArena child = arena_children(depth, 1);
        return adopt(arena_->make<Not>(child, std::move(description)));
      }
      case Statement::Kind::SOME: {
        uint64_t count = varint();
        InArena children = arena_children(depth);
        return adopt(arena_->make<Some>(count, children, std::move(description)));
      }
      case Statement::Kind::RANGE: {
        Node* child = arena_->allocate<Node>();
        new (child) Node(feature_ref());  // a feature: nothing to end if what follows fails
        uint64_t min = varint(), max = varint();
        return adopt(arena_->make<Range>(InArena{std::span<Node>(child, 1)}, min, max, std::move(description)));
      }
      case Statement::Kind::SUBSCOPE: {
        if (!allow_subscopes_) invalid("a subscope in a built rule set");
        uint8_t s = u8();
        if (s >= SCOPE_COUNT) invalid(fmt::format("unknown scope {}", s));
        InArena child = arena_children(depth, 1);
        return adopt(arena_->make<Subscope>(static_cast<Scope>(s), child, std::move(description)));
      }
    }
    invalid("unknown node kind");
  }

  static Node adopt(Statement* s) noexcept { return Node::adopt(s); }

  // Children read into arena memory: a count (unless `fixed`) and the nodes. When reading
  // fails part way, the statements built so far are ended with the arena.
  InArena arena_children(size_t depth, std::optional<size_t> fixed = std::nullopt) {
    // A node takes at least two bytes (tag and feature or description reference).
    size_t count = fixed ? *fixed : this->count(node_budget(), 2, "statement children");
    Node* nodes = arena_->allocate<Node>(count);
    for (size_t i = 0; i < count; ++i) new (nodes + i) Node(node(depth + 1));
    return InArena{std::span<Node>(nodes, count)};
  }

  std::vector<Node> children(size_t depth) {
    // A node takes at least two bytes (tag and feature or description reference).
    size_t count = this->count(node_budget(), 2, "statement children");
    std::vector<Node> out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) out.push_back(node(depth + 1));
    return out;
  }

  Rule rule() {
    std::string name(string_ref());
    Scopes scopes;
    scopes.static_ = scope();
    scopes.dynamic = scope();
    if (!scopes.static_ && !scopes.dynamic) invalid("rule without scope");
    if (scopes.static_ && !is_static_scope(*scopes.static_)) invalid("static scope that is not static");
    if (scopes.dynamic && !is_dynamic_scope(*scopes.dynamic)) invalid("dynamic scope that is not dynamic");
    std::string_view definition = string();  // stays in the record, which the rule keeps
    // The meta mapping is checked now and built when the rule's meta is first read.
    size_t meta_position = offset();
    MetaFacts facts;
    if (read_yaml_node(nullptr, 0, &facts).kind != yaml::Kind::Mapping) invalid("rule meta is not a mapping");
    Node statement = node(0);
    LazyMeta meta{source_, meta_position, facts.namespace_, facts.subscope_rule, definition};
    return Rule(std::move(name), scopes, std::move(statement), std::move(meta));
  }

  RuleSet ruleset() {
    allow_subscopes_ = false;
    // The statements of the whole set in one arena, which the set keeps.
    arena_ = std::make_unique<StatementArena>();
    // A rule takes at least: name, two scopes, definition, meta and statement.
    size_t count = this->count(MAX_CACHED_RULES, 1 + 2 + 1 + YAML_HEAD_SIZE + 2, "rules");
    std::vector<Rule> rules;
    rules.reserve(count);
    for (size_t i = 0; i < count; ++i) rules.push_back(rule());
    // Duplicate names are refused by RuleSet::restore, which indexes the names.

    uint64_t source_rule_count = varint();
    if (source_rule_count > count) invalid("more source rules than rules");

    if (varint() != SCOPE_COUNT) invalid("wrong number of scope lists");
    std::array<std::vector<uint32_t>, SCOPE_COUNT> positions;
    std::array<RuleFeatureIndex, SCOPE_COUNT> indexes;
    std::vector<uint8_t> listed(count);
    for (size_t s = 0; s < SCOPE_COUNT; ++s) {
      auto scope = static_cast<Scope>(s);
      size_t n = this->count(count, 1, "rules in a scope list");
      std::fill(listed.begin(), listed.end(), 0);
      positions[s].reserve(n);
      for (size_t k = 0; k < n; ++k) {
        size_t i = rule_index(count);
        if (listed[i]) invalid("a rule listed twice in one scope");
        listed[i] = 1;
        if (!rules[i].scopes.contains(scope)) invalid("a rule listed under a scope it does not have");
        positions[s].push_back(static_cast<uint32_t>(i));
      }
      indexes[s] = index(n);
    }
    if (!positions[static_cast<size_t>(Scope::GLOBAL)].empty()) invalid("rules listed under the global scope");

    try {
      return RuleSet::restore(std::move(rules), static_cast<size_t>(source_rule_count), positions, std::move(indexes),
                              std::move(arena_));
    } catch (const ValueError& e) {
      invalid(e.what());
    }
  }

  // The feature index of a scope list of `size` rules.
  RuleFeatureIndex index(size_t size) {
    RuleFeatureIndex out;
    // An index feature takes at least 2 bytes: its reference and a count of ranks.
    size_t features = count(MAX_CACHED_NODES, 2, "index features");
    // Distinct index features are features of the table: no more room than for those.
    out.reserve(std::min(features, features_.size()));
    for (size_t i = 0; i < features; ++i) {
      const Feature& f = feature_ref();
      size_t ranks = count(size, 1, "index ranks");
      for (size_t k = 0; k < ranks; ++k) out.add_feature_rule(f, rank(size));
    }
    for (int kind = 0; kind < 2; ++kind) {
      size_t searches = count(size, 2, "index searches");
      for (size_t i = 0; i < searches; ++i) {
        auto r = rank(size);
        size_t n = count(MAX_CACHED_NODES, 1, "index search features");
        std::vector<Feature> fs;
        fs.reserve(n);
        for (size_t k = 0; k < n; ++k) {
          fs.push_back(feature_ref());
          FeatureKind fk = fs.back().kind();
          if (kind == 0 ? fk != FeatureKind::Substring && fk != FeatureKind::Regex : fk != FeatureKind::Bytes)
            invalid("index search of the wrong kind");
        }
        if (kind == 0) out.add_string_rule(r, std::move(fs));
        else out.add_bytes_rule(r, std::move(fs));
      }
    }
    size_t unindexed = count(size, 1, "unindexed rules");
    for (size_t k = 0; k < unindexed; ++k) out.add_unindexed_rule(rank(size));
    return out;
  }

  RuleFeatureIndex::Rank rank(size_t size) { return static_cast<RuleFeatureIndex::Rank>(rule_index(size)); }

  // A position in a list of `size` rules.
  size_t rule_index(size_t size) {
    uint64_t i = varint();
    if (i >= size) invalid(fmt::format("rule reference {} out of range", i));
    return static_cast<size_t>(i);
  }

 private:
  void set_bytes(std::span<const uint8_t> data, size_t position) {
    r_ = Reader(data);
    r_.seek(position);
  }
  using Reader = util::BasicReader<InvalidCacheError>;
  Reader r_;
  const std::vector<std::string_view>* strings_;  // the text table: views into the record
  std::shared_ptr<RecordMeta> source_;           // the record being loaded (not when building a meta tree)
  std::vector<Feature> features_;
  uint64_t nodes_ = 0;
  bool allow_subscopes_ = true;
  // Where the statements of a rule set are built (a single rule's are heap objects). The
  // reader outlives every rule read, so a failed read ends them before the arena.
  std::unique_ptr<StatementArena> arena_;
};

yaml::Node RecordMeta::build_meta(size_t position) const {
  RecordReader r(bytes(), position, strings);
  return r.yaml_node(0);
}

// ---------------------------------------------------------------------------------------
// zlib

// Level 0: the record is written as stored blocks. Loading is what the cache is for, and
// inflating a few megabytes costs more than everything else a load does; a stored stream is
// read back with a copy and its Adler-32 check (read_stored_stream), and the files stay a few
// megabytes for a library of a thousand rules.
constexpr int CACHE_COMPRESSION_LEVEL = 0;

std::string compress(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                     static_cast<uLong>(data.size()), CACHE_COMPRESSION_LEVEL);
  if (rc != Z_OK) throw RuntimeError(fmt::format("cannot compress the rule cache (zlib error {})", rc));
  out.resize(size);
  return out;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same sums with AVX2, 32 bytes a step: per step, the bytes' sum (vpsadbw) and their sum
// weighted 32 down to 1 (vpmaddubsw, vpmaddwd), with the sums of the steps before kept apart
// and weighted by 32 at the end of a run. Runs of 173 steps keep every 32-bit lane from
// overflowing (the largest, the prefix sums, stays below 2^25 a lane), and the lanes are
// added in 64 bits.
// The sum of the eight 32-bit lanes.
__attribute__((target("avx2"))) uint64_t lanes(__m256i v) {
  alignas(32) uint32_t out[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(out), v);
  uint64_t sum = 0;
  for (uint32_t x : out) sum += x;
  return sum;
}

__attribute__((target("avx2"))) uint32_t adler32_avx2(uint32_t adler, const uint8_t* d, size_t len) {
  constexpr uint64_t MOD = 65521;
  constexpr size_t STEP = 32, RUN = 173;
  uint64_t a = adler & 0xFFFF, b = adler >> 16;
  const __m256i taps = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13,
                                        12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  while (len >= STEP) {
    size_t steps = std::min(len / STEP, RUN);
    len -= steps * STEP;
    __m256i sums = zero, weighted = zero, prefix = zero;
    for (size_t k = 0; k < steps; ++k, d += STEP) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d));
      prefix = _mm256_add_epi32(prefix, sums);
      sums = _mm256_add_epi32(sums, _mm256_sad_epu8(v, zero));
      weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, taps), ones));
    }
    b = (b + STEP * (steps * a + lanes(prefix)) + lanes(weighted)) % MOD;
    a = (a + lanes(sums)) % MOD;
  }
  for (; len; --len) {
    a += *d++;
    b += a;
  }
  return static_cast<uint32_t>((b % MOD) << 16 | (a % MOD));
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

namespace detail {

uint32_t adler32(uint32_t adler, std::span<const uint8_t> data) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (have_avx2()) return adler32_avx2(adler, data.data(), data.size());
#endif
  // The sums of RFC 1950 over 32 lanes: per lane the sum of its bytes, and the sum of those
  // sums before each chunk; both reduce to the two sums at the end of a run, which the
  // compiler turns into vector code where zlib's loop adds a byte at a time. A run of 173
  // chunks keeps every lane within 32 bits (255 * 173 * 172 / 2 for the prefix sums).
  constexpr uint32_t MOD = 65521;
  constexpr size_t CHUNK = 32, RUN = 173;
  const uint8_t* d = data.data();
  size_t len = data.size();
  uint64_t a = adler & 0xFFFF, b = adler >> 16;
  while (len >= CHUNK) {
    size_t chunks = std::min(len / CHUNK, RUN);
    uint32_t sums[CHUNK] = {}, prefix[CHUNK] = {};
    for (size_t k = 0; k < chunks; ++k, d += CHUNK) {
      for (size_t j = 0; j < CHUNK; ++j) {
        prefix[j] += sums[j];
        sums[j] += d[j];
      }
    }
    uint64_t total = 0, weighted = 0, prefixes = 0;
    for (size_t j = 0; j < CHUNK; ++j) {
      total += sums[j];
      weighted += uint64_t{CHUNK - j} * sums[j];
      prefixes += prefix[j];
    }
    b = (b + CHUNK * (chunks * a + prefixes) + weighted) % MOD;
    a = (a + total) % MOD;
    len -= chunks * CHUNK;
  }
  for (; len; --len) {
    a += *d++;
    b += a;
  }
  return static_cast<uint32_t>((b % MOD) << 16 | (a % MOD));
}

}  // namespace detail

namespace {

// A zlib stream made only of stored deflate blocks (RFC 1950/1951), the kind dump writes:
// the blocks' bytes copied out in order and checked against the stream's Adler-32. Nothing
// when the stream has a block of another type; the caller then inflates it. The same checks
// as inflate's: header, block lengths against their complements, the final block, the
// trailer, and nothing after it.
std::optional<RecordBytes> read_stored_stream(std::span<const uint8_t> data, size_t max_size) {
  CacheReader r(data);
  if (r.remaining() < 2) return std::nullopt;  // inflate says what is wrong
  uint8_t cmf = r.u8(), flg = r.u8();
  // Deflate with a window of at most 32 KiB, no preset dictionary, a valid header check.
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (flg & 0x20) || (cmf * 256u + flg) % 31 != 0) return std::nullopt;
  // First the blocks are walked and checked, so that the record is sized once; then their
  // bytes are copied, each block checked into the Adler-32 while it is in the cache.
  size_t start = r.offset(), total = 0;
  for (bool last = false; !last;) {
    if (r.at_end()) invalid("compressed record is cut short");
    uint8_t header = data[r.offset()];
    // Stored blocks start on a byte: BFINAL in bit 0, BTYPE 00 in bits 1 and 2, then
    // padding up to the byte's end. A block of another type means a compressed stream.
    if ((header & 0x06) != 0) return std::nullopt;
    r.skip(1);
    last = header & 1;
    if (r.remaining() < 4) invalid("compressed record is cut short");
    uint16_t len = r.le<uint16_t>(), nlen = r.le<uint16_t>();
    if (static_cast<uint16_t>(~nlen) != len) invalid("compressed record is damaged (stored block length)");
    if (len > r.remaining()) invalid("compressed record is cut short");
    if (len > max_size - std::min(max_size, total)) invalid(fmt::format("record larger than {} bytes", max_size));
    r.skip(len);
    total += len;
  }
  if (r.remaining() < 4) invalid("compressed record is cut short");
  uint32_t expected = r.be<uint32_t>();
  if (!r.at_end()) invalid("data after the compressed record");

  RecordBytes out = RecordBytes::with_size(total);
  uint8_t* dst = out.data();
  uint32_t adler = 1;  // the Adler-32 of nothing
  r.seek(start);
  for (bool last = false; !last;) {
    last = r.u8() & 1;
    uint16_t len = r.le<uint16_t>();
    r.skip(2);
    auto block = r.bytes(len);
    adler = detail::adler32(adler, block);
    if (!block.empty()) std::memcpy(dst, block.data(), block.size());
    dst += block.size();
  }
  if (adler != expected) invalid("compressed record is damaged (incorrect data check)");
  return out;
}

// ---------------------------------------------------------------------------------------
// Files

// A cache file's bytes, read whole. On POSIX systems the file is mapped: loading is about
// reading a few megabytes once, and a mapping saves copying them and touching a fresh buffer
// of that size. Cache files are only ever replaced by renaming (write_file_atomically), never
// cut short in place, so the mapped bytes stay readable while they are in use.
class CacheFileBytes {
 public:
  explicit CacheFileBytes(const fs::path& path) {
#if defined(_WIN32)
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw IOError(fmt::format("cannot open {}", path.string()));
    std::streamoff size = in.tellg();
    if (size < 0) throw IOError(fmt::format("cannot read {}", path.string()));
    check_size(static_cast<uint64_t>(size));
    buffer_.resize(static_cast<size_t>(size));
    in.seekg(0);
    in.read(buffer_.data(), size);
    if (in.gcount() != size) throw IOError(fmt::format("cannot read {}", path.string()));
    bytes_ = {reinterpret_cast<const uint8_t*>(buffer_.data()), buffer_.size()};
#else
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IOError(fmt::format("cannot open {}", path.string()));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      throw IOError(fmt::format("cannot read {}", path.string()));
    }
    size_t size = static_cast<size_t>(st.st_size);
    if (static_cast<uint64_t>(st.st_size) > MAX_CACHE_FILE_SIZE) {
      ::close(fd);
      check_size(static_cast<uint64_t>(st.st_size));
    }
    if (size > 0) {
      int flags = MAP_PRIVATE;
#if defined(MAP_POPULATE)
      flags |= MAP_POPULATE;  // the whole file is read: map it in one go
#endif
      void* p = ::mmap(nullptr, size, PROT_READ, flags, fd, 0);
      if (p == MAP_FAILED) {
        ::close(fd);
        throw IOError(fmt::format("cannot read {}", path.string()));
      }
      map_ = p;
      bytes_ = {static_cast<const uint8_t*>(p), size};
    }
    ::close(fd);
#endif
  }
  ~CacheFileBytes() {
#if !defined(_WIN32)
    if (map_) ::munmap(map_, bytes_.size());
#endif
  }
  CacheFileBytes(const CacheFileBytes&) = delete;
  CacheFileBytes& operator=(const CacheFileBytes&) = delete;

  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  static void check_size(uint64_t size) {
    if (size > MAX_CACHE_FILE_SIZE) invalid(fmt::format("file larger than {} bytes", MAX_CACHE_FILE_SIZE));
  }
  std::span<const uint8_t> bytes_;
#if defined(_WIN32)
  std::string buffer_;
#else
  void* map_ = nullptr;
#endif
};

// Writes the file under a temporary name in the same directory and renames it into place,
// so that a concurrent reader finds either no file or the whole file. The temporary name
// does not end in ".cache", so it is never taken for a cache file.
void write_file_atomically(const fs::path& path, std::string_view data) {
  // Unique among the runs that share the directory: a random token of this process and a
  // counter.
  static const uint64_t token = (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  static std::atomic<uint64_t> counter{0};
  fs::path tmp = path;
  tmp += fmt::format(".{:016x}.{}.tmp", token, counter++);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw IOError(fmt::format("cannot write the rule cache file {}", tmp.string()));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      throw IOError(fmt::format("cannot write the rule cache file {}", tmp.string()));
    }
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw IOError(fmt::format("cannot write the rule cache file {}: {}", path.string(), ec.message()));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------

CacheIdentifier compute_cache_identifier(std::span<const std::string> rule_contents) {
  return identifier_of(rule_contents);
}

CacheIdentifier compute_cache_identifier(std::span<const std::string_view> rule_contents) {
  return identifier_of(rule_contents);
}

fs::path get_default_cache_directory() {
  fs::path dir;
#if defined(_WIN32)
  const char* local = std::getenv("LOCALAPPDATA");
  if (!local) throw RuntimeError("unable to determine the rule cache directory: LOCALAPPDATA is not set");
  dir = fs::path(local) / "orvil" / "velk" / "cache";
#elif defined(__APPLE__) || defined(__linux__)
  auto home = []() -> fs::path {
    const char* h = std::getenv("HOME");
    if (!h || !*h) throw RuntimeError("cannot determine the home directory: HOME is not set");
    return h;
  };
#if defined(__APPLE__)
  dir = home() / "Library" / "Caches" / "velk";
#else
  // XDG_CACHE_HOME is used as it is: the cache files lie directly in it.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME")) dir = *xdg ? fs::path(xdg) : fs::path(".");
  else dir = home() / ".cache" / "velk";
#endif
#else
  throw RuntimeError("unsupported platform: unknown");
#endif
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw IOError(fmt::format("cannot create the rule cache directory {}: {}", dir.string(), ec.message()));
  return dir;
}

fs::path get_cache_path(const fs::path& cache_dir, const CacheIdentifier& id) {
  return cache_dir / fmt::format("velk-{}.cache", std::string_view(id).substr(0, 8));
}

namespace {
// A zlib stream inflated to at most `max_size` bytes.
std::string inflate_stream(std::span<const uint8_t> data, size_t max_size);
}  // namespace

namespace detail {

std::string decompress(std::span<const uint8_t> data, size_t max_size) {
  if (auto stored = read_stored_stream(data, max_size)) {
    auto b = stored->bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  return inflate_stream(data, max_size);
}

}  // namespace detail

namespace {

// The record of a zlib stream: a stored stream copied straight into the record's bytes.
RecordBytes record_bytes(std::span<const uint8_t> data, size_t max_size) {
  if (auto stored = read_stored_stream(data, max_size)) return std::move(*stored);
  return RecordBytes(inflate_stream(data, max_size));
}

}  // namespace

namespace {

std::string inflate_stream(std::span<const uint8_t> data, size_t max_size) {
  // Inputs beyond what zlib's counters hold are far above the file cap anyway.
  if (data.size() > UINT32_MAX) invalid("compressed record too large");
  try {
    // Records compress about tenfold; a buffer of that size saves copying as it grows.
    return util::inflate_bounded(data, max_size, {.expected_ratio = 12});
  } catch (const util::InflateError& e) {
    using Kind = util::InflateError::Kind;
    switch (e.kind()) {
      case Kind::TOO_LARGE:
        invalid(fmt::format("record larger than {} bytes", max_size));
      case Kind::TRUNCATED:
        invalid("compressed record is cut short");
      case Kind::TRAILING_DATA:
        invalid("data after the compressed record");
      case Kind::CORRUPT:
      case Kind::DICTIONARY:
        break;
    }
    invalid(fmt::format("compressed record is damaged ({})", e.detail().empty() ? "zlib error" : e.detail()));
  }
}

}  // namespace

std::string RuleCache::dump() const { return dump_rule_cache(id, ruleset); }

std::string dump_rule_cache(const CacheIdentifier& id, const RuleSet& ruleset) {
  if (!is_identifier(id)) throw ValueError(fmt::format("not a rule cache identifier: {}", id));
  std::string out;
  std::string compressed = compress(detail::serialize_record(id, ruleset));
  out.reserve(HEADER_SIZE + compressed.size());
  out.append(reinterpret_cast<const char*>(MAGIC.data()), MAGIC.size());
  out.append(reinterpret_cast<const char*>(VERSION.data()), VERSION.size());
  out.append(id);
  out.append(compressed);
  return out;
}

namespace {
// The record restored from its bytes, which its rules keep for their meta trees.
RuleCache deserialize_owned_record(RecordBytes record);
}  // namespace

RuleCache RuleCache::load(std::string_view data) {
  return load(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

RuleCache RuleCache::load(std::span<const uint8_t> data) {
  if (data.size() < HEADER_SIZE) invalid("file shorter than its header");
  if (!std::equal(MAGIC.begin(), MAGIC.end(), data.begin())) invalid("missing magic header");
  if (!std::equal(VERSION.begin(), VERSION.end(), data.begin() + MAGIC.size())) invalid("unsupported version");
  std::string_view header_id(reinterpret_cast<const char*>(data.data()) + MAGIC.size() + VERSION.size(),
                             IDENTIFIER_SIZE);
  if (!is_identifier(header_id)) invalid("malformed identifier in the header");
  RuleCache cache = deserialize_owned_record(record_bytes(data.subspan(HEADER_SIZE), MAX_CACHE_RECORD_SIZE));
  if (cache.id != header_id) invalid("identifier in the header differs from the record's");
  return cache;
}

namespace detail {

std::string serialize_rule(const Rule& rule) {
  RecordWriter w;
  w.rule(rule);
  Buffer out;
  w.finish_into(out);
  return std::move(out.data());
}

std::string serialize_record(const CacheIdentifier& id, const RuleSet& ruleset) {
  RecordWriter w;
  w.ruleset(ruleset);
  Buffer out;
  out.bytes(RECORD_TAG);
  out.u32le(RECORD_REVISION);
  out.string(id);
  w.finish_into(out);
  return std::move(out.data());
}

RuleCache deserialize_record(std::span<const uint8_t> data) {
  return deserialize_owned_record(RecordBytes(std::string(reinterpret_cast<const char*>(data.data()), data.size())));
}

}  // namespace detail

namespace {

RuleCache deserialize_owned_record(RecordBytes record) {
  RecordReader r(std::make_shared<RecordMeta>(std::move(record)));
  if (r.remaining() < RECORD_TAG.size() || r.raw(RECORD_TAG.size()) != RECORD_TAG) invalid("not a rule cache record");
  if (r.u32le() != RECORD_REVISION) invalid("record of another revision");
  std::string id(r.string(IDENTIFIER_SIZE));
  if (!is_identifier(id)) invalid("malformed identifier");
  r.tables();
  RuleSet ruleset = r.ruleset();
  if (!r.at_end()) invalid("data after the record");
  return RuleCache{std::move(id), std::move(ruleset)};
}

}  // namespace

namespace detail {

Rule deserialize_rule(std::span<const uint8_t> data) {
  RecordReader r(std::make_shared<RecordMeta>(
      RecordBytes(std::string(reinterpret_cast<const char*>(data.data()), data.size()))));
  r.tables();
  Rule rule = r.rule();
  if (!r.at_end()) invalid("data after the rule");
  return rule;
}

}  // namespace detail

std::vector<std::string_view> get_ruleset_content(const RuleSet& ruleset) {
  std::vector<std::string_view> out;
  for (const Rule& rule : ruleset.rules())
    if (!rule.is_subscope_rule()) out.push_back(rule.definition());
  return out;
}

CacheIdentifier compute_ruleset_cache_identifier(const RuleSet& ruleset) {
  std::vector<std::string_view> contents = get_ruleset_content(ruleset);
  return compute_cache_identifier(std::span<const std::string_view>(contents));
}

void cache_ruleset(const fs::path& cache_dir, const RuleSet& ruleset) {
  CacheIdentifier id = compute_ruleset_cache_identifier(ruleset);
  fs::path path = get_cache_path(cache_dir, id);
  std::error_code ec;
  if (fs::exists(path, ec)) {
    VELK_DEBUG(logger(), "rule set already cached to {}", esc(path));
    return;
  }
  // A directory named by the caller may not exist yet; if it cannot be made, writing says
  // why.
  fs::create_directories(cache_dir, ec);
  write_file_atomically(path, dump_rule_cache(id, ruleset));
  VELK_DEBUG(logger(), "rule set cached to {}", esc(path));
}

std::optional<RuleSet> load_cached_ruleset(const fs::path& cache_dir, std::span<const std::string> rule_contents) {
  CacheIdentifier id = compute_cache_identifier(rule_contents);
  fs::path path = get_cache_path(cache_dir, id);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    VELK_DEBUG(logger(), "rule set cache does not exist: {}", esc(path));
    return std::nullopt;
  }
  VELK_DEBUG(logger(), "loading rule set from cache: {}", esc(path));
  try {
    CacheFileBytes file(path);
    RuleCache cache = RuleCache::load(file.bytes());
    // The file name holds only 8 digits of the identifier; another rule set may own it.
    if (cache.id != id) invalid("identifier differs from that of the rule contents");
    return std::move(cache.ruleset);
  } catch (const InvalidCacheError&) {
    VELK_DEBUG(logger(), "rule set cache is invalid: {}", esc(path));
  } catch (const IOError&) {
    // Gone or unreadable since the check: it costs only time.
    VELK_DEBUG(logger(), "rule set cache is invalid: {}", esc(path));
  }
  fs::remove(path, ec);
  return std::nullopt;
}

bool generate_rule_cache(const fs::path& rules_dir, const fs::path& cache_dir) {
  std::error_code ec;
  if (!fs::is_directory(rules_dir, ec)) {
    VELK_ERROR(logger(), "rules directory {} does not exist", esc(rules_dir));
    return false;
  }
  try {
    fs::create_directories(cache_dir, ec);
    if (ec)
      throw IOError(fmt::format("cannot create the rule cache directory {}: {}", cache_dir.string(), ec.message()));
    RuleSet ruleset = get_rules({rules_dir}, cache_dir);
    CacheIdentifier id = compute_ruleset_cache_identifier(ruleset);
    fs::path path = get_cache_path(cache_dir, id);
    if (!fs::exists(path, ec)) throw IOError(fmt::format("the rule cache file {} was not written", path.string()));
    VELK_INFO(logger(), "rules cache saved to: {}", esc(path));
    return true;
  } catch (const IOError& e) {
    VELK_ERROR(logger(), "{}", log::escape_markup(e.what()));
  } catch (const InvalidRule& e) {
    VELK_ERROR(logger(), "{}", log::escape_markup(e.what()));
  } catch (const InvalidRuleSet& e) {
    VELK_ERROR(logger(), "{}", log::escape_markup(e.what()));
  }
  return false;
}

}  // namespace velk::rules::cache
