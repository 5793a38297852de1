// Writing and reading frozen feature files, and the frozen-feature tool.
//
// The writer streams the document straight from the extractor into one string, so nothing
// is collected per scope; dump() compresses that string piece by piece as it fills, so the
// whole text of a large program (hundreds of megabytes) is never held at once. The reader
// inflates into a buffer that grows without zeroing or copying. The reader decodes the whole document once (simdjson, which also
// checks that it is UTF-8) and walks it against the schema, building the null extractor as
// it goes. Features repeat a lot in a frozen file (the same mnemonics, APIs, numbers), so
// each distinct feature object is converted once and looked up by its contents afterwards.
#include "velk/util/json_text.h"
#include "velk/features/freeze/freeze.h"

#include <fmt/format.h>
#include <simdjson.h>
#include <zlib.h>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "velk/exceptions.h"
#include "velk/features/common.h"
#include "velk/features/common_json.h"
#include "velk/features/freeze/address.h"
#include "velk/util/inflate.h"
#include "velk/util/mapped_file.h"
#include "velk/version.h"

namespace velk::freeze {

using features::extractors::BasicBlockFeatures;
using features::extractors::CallFeatures;
using features::extractors::FeaturePair;
using features::extractors::FunctionFeatures;
using features::extractors::InstructionFeatures;
using features::extractors::ProcessFeatures;
using features::extractors::SampleHashes;
using features::extractors::ThreadFeatures;
using util::append_json_string;

namespace {

namespace dom = simdjson::dom;

// ---------------------------------------------------------------------------------------
// Writing

template <typename Int>
void append_integer(std::string& out, Int n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), n);
  out.append(buf, end);
}

// {"type": ..., "value": ...} of the address's frozen form.
void append_address(std::string& out, const velk::Address& core) {
  const Address a = from_velk(core);
  out += "{\"type\":\"";
  out += a.type();
  out += "\",\"value\":";
  if (core.is_no_address()) {
    out += "null";
  } else if (!a.value_is_list()) {
    if (a.value_is_negative())
      append_integer(out, core.signed_value());
    else
      append_integer(out, a.value_at(0));
  } else {
    out += '[';
    for (size_t i = 0; i < a.value_size(); ++i) {
      if (i) out += ',';
      append_integer(out, a.value_at(i));
    }
    out += ']';
  }
  out += '}';
}

std::string address_json(const velk::Address& core) {
  std::string s;
  append_address(s, core);
  return s;
}

// Writes the shared head of both flavours, up to and including `"features":{`.
void append_head(std::string& out, const velk::Address& base, const SampleHashes& hashes, std::string_view flavor,
                 std::string_view extractor_name) {
  fmt::format_to(std::back_inserter(out), "{{\"version\":{}", CURRENT_VERSION);
  out += ",\"base_address\":";
  append_address(out, base);
  out += ",\"sample_hashes\":{\"md5\":";
  append_json_string(out, hashes.md5);
  out += ",\"sha1\":";
  append_json_string(out, hashes.sha1);
  out += ",\"sha256\":";
  append_json_string(out, hashes.sha256);
  out += "},\"flavor\":";
  append_json_string(out, flavor);
  out += ",\"extractor\":{\"name\":";
  append_json_string(out, extractor_name);
  out += ",\"version\":";
  append_json_string(out, VERSION);
  out += "},\"features\":{";
}

// "global_":[...],"file":[...] of either flavour.
void append_global_and_file(std::string& out, FeatureExtractor& extractor) {
  out += "\"global_\":[";
  bool first = true;
  extractor.extract_global_features([&](const Feature& f, const velk::Address&) {
    if (!first) out += ',';
    first = false;
    out += "{\"feature\":";
    append_feature_json(out, f);
    out += '}';
  });
  out += "],\"file\":[";
  first = true;
  extractor.extract_file_features([&](const Feature& f, const velk::Address& a) {
    if (!first) out += ',';
    first = false;
    out += "{\"address\":";
    append_address(out, a);
    out += ",\"feature\":";
    append_feature_json(out, f);
    out += '}';
  });
  out += ']';
}

// Writes `"features":[{"<owner_key>":<owner>,"address":A,"feature":F},...]` for what the
// producer pushes.
template <typename Producer>
void append_scope_features(std::string& out, std::string_view owner_key, const std::string& owner,
                           Producer&& produce) {
  out += "\"features\":[";
  bool first = true;
  produce([&](const Feature& f, const velk::Address& a) {
    if (!first) out += ',';
    first = false;
    out += "{\"";
    out += owner_key;
    out += "\":";
    out += owner;
    out += ",\"address\":";
    append_address(out, a);
    out += ",\"feature\":";
    append_feature_json(out, f);
    out += '}';
  });
  out += ']';
}

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
  else if (b0 == 0xE0) n = 3, lo = 0xA0;
  else if (b0 >= 0xE1 && b0 <= 0xEC) n = 3;
  else if (b0 == 0xED) n = 3, hi = 0x9F;  // no surrogates
  else if (b0 >= 0xEE && b0 <= 0xEF) n = 3;
  else if (b0 == 0xF0) n = 4, lo = 0x90;
  else if (b0 >= 0xF1 && b0 <= 0xF3) n = 4;
  else if (b0 == 0xF4) n = 4, hi = 0x8F;
  else return 0;
  if (s.size() - i < n) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  return n;
}

// Texts of features and names are bytes; a JSON document must be UTF-8. Bytes that are not
// part of a valid sequence (only ever inside string values, since everything else the writer
// produces is ASCII) become U+FFFD.
void make_valid_utf8(std::string& text) {
  if (simdjson::validate_utf8(text.data(), text.size())) return;
  std::string fixed;
  fixed.reserve(text.size() + 64);
  for (size_t i = 0; i < text.size();) {
    const size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      fixed += "\xEF\xBF\xBD";
      ++i;
    } else {
      fixed.append(text, i, n);
      i += n;
    }
  }
  text = std::move(fixed);
}

// ---------------------------------------------------------------------------------------
// Decompression

// A file holding a document of MAX_DOCUMENT_SIZE bytes is at most this large: zlib stores
// incompressible data in blocks of up to 65535 bytes with 5 bytes of overhead each, plus a
// few bytes of header and checksum. Anything larger cannot be a valid frozen file, so it is
// refused before being read into memory.
constexpr size_t MAX_FILE_SIZE = MAX_DOCUMENT_SIZE + MAX_DOCUMENT_SIZE / 8192 + 1024;

// Asks the kernel to back a large buffer with huge pages: filling a few hundred megabytes
// page by page costs a fault per 4 KB, which dominates the time of inflating or parsing a
// large document. Only a hint, where the platform has it.
void advise_huge_pages([[maybe_unused]] void* data, [[maybe_unused]] size_t size) noexcept {
#if defined(MADV_HUGEPAGE)
  constexpr uintptr_t HUGE_PAGE = uintptr_t{2} << 20;
  if (size < 2 * HUGE_PAGE) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(HUGE_PAGE - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

// Documents from this size on get the huge-page hint for the parser's buffers.
constexpr size_t HUGE_DOCUMENT = size_t{16} << 20;

// A growable byte buffer for the decompressed document. A frozen file of a large program
// holds a few hundred megabytes of JSON whose size zlib does not record, so the buffer grows
// while inflating; std::string would zero every new byte and copy the old ones on each
// growth, while realloc of a large block moves its pages without copying and malloc leaves
// them untouched until written.
class DocumentBuffer {
 public:
  DocumentBuffer() = default;
  ~DocumentBuffer() { std::free(data_); }
  DocumentBuffer(const DocumentBuffer&) = delete;
  DocumentBuffer& operator=(const DocumentBuffer&) = delete;

  char* data() noexcept { return data_; }
  size_t capacity() const noexcept { return capacity_; }

  void grow(size_t capacity) {
    void* p = std::realloc(data_, capacity);
    if (p == nullptr) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
    advise_huge_pages(data_, capacity_);
  }

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
};

// Decompresses the document into `out` and answers its size; `out` keeps SIMDJSON_PADDING
// bytes of spare capacity behind the text.
size_t inflate_document(std::string_view data, size_t max_size, DocumentBuffer& out) {
  // The inflater asks for room for the text; the padding is added behind it.
  struct PaddedOutput : util::InflateOutput {
    DocumentBuffer& buffer;
    explicit PaddedOutput(DocumentBuffer& b) : buffer(b) {}
    uint8_t* grow(size_t size) override {
      buffer.grow(size + simdjson::SIMDJSON_PADDING);
      return reinterpret_cast<uint8_t*>(buffer.data());
    }
  } padded(out);
  size_t produced = 0;
  try {
    // Frozen documents compress about twentyfold; starting near that saves most regrowth.
    produced = util::inflate_bounded(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                                     max_size, padded, {.expected_ratio = 32});
  } catch (const util::InflateError& e) {
    using Kind = util::InflateError::Kind;
    switch (e.kind()) {
      case Kind::TOO_LARGE:
        throw ValueError(fmt::format("frozen feature document is larger than the limit of {} bytes", max_size));
      case Kind::DICTIONARY:
        throw ValueError("invalid compressed data in frozen feature file: a preset dictionary is required");
      case Kind::TRUNCATED:
        throw ValueError("invalid compressed data in frozen feature file: incomplete or truncated stream");
      case Kind::TRAILING_DATA:
        throw ValueError("invalid compressed data in frozen feature file: unexpected data after the compressed stream");
      case Kind::CORRUPT:
        break;
    }
    throw ValueError(fmt::format("invalid compressed data in frozen feature file: {}",
                                 e.detail().empty() ? "damaged stream" : e.detail()));
  }
  // The parser reads (but ignores) the padding; give it defined contents.
  std::memset(out.data() + produced, 0, simdjson::SIMDJSON_PADDING);
  return produced;
}

// ---------------------------------------------------------------------------------------
// Reading

std::string_view json_type_name(dom::element_type t) {
  switch (t) {
    case dom::element_type::ARRAY:
      return "array";
    case dom::element_type::OBJECT:
      return "object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return "number";
    case dom::element_type::STRING:
      return "string";
    case dom::element_type::BOOL:
      return "boolean";
    case dom::element_type::NULL_VALUE:
      return "null";
  }
  return "value";
}

// A JSON value as nlohmann::json, for the converters of features and frozen addresses. Only
// `depth` levels of containers are copied; deeper ones become empty containers of the same
// type, which is all those converters look at (they refuse containers where they want a
// scalar, naming the type). This keeps the copy bounded whatever the document nests.
nlohmann::json to_nlohmann(dom::element e, int depth) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      auto a = nlohmann::json::array();
      if (depth > 0)
        for (dom::element item : dom::array(e)) a.push_back(to_nlohmann(item, depth - 1));
      return a;
    }
    case dom::element_type::OBJECT: {
      auto o = nlohmann::json::object();
      if (depth > 0)
        for (dom::key_value_pair field : dom::object(e))
          o[std::string(field.key)] = to_nlohmann(field.value, depth - 1);
      return o;
    }
    case dom::element_type::INT64: {
      // As nlohmann's own parser does: integers that are not negative are unsigned.
      const int64_t v = int64_t(e);
      if (v >= 0) return static_cast<uint64_t>(v);
      return v;
    }
    case dom::element_type::UINT64:
      return uint64_t(e);
    case dom::element_type::DOUBLE:
      return double(e);
    case dom::element_type::STRING:
      return std::string(std::string_view(e));
    case dom::element_type::BOOL:
      return bool(e);
    case dom::element_type::NULL_VALUE:
      return nullptr;
  }
  return nullptr;
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

enum class Flavor { ANY, STATIC, DYNAMIC };

// Walks one parsed document against the schema. Keeps the path from the root to the value
// being read, so that an error names the offending place.
class DocumentReader {
 public:
  std::shared_ptr<FeatureExtractor> read(dom::element root, Flavor wanted) {
    const dom::object doc = object(root);
    check_version(doc);
    const std::string_view flavor = check_flavor(doc, wanted);

    velk::Address base;
    {
      Field f(*this, doc, "base_address", "base address");
      base = address(f.value);
    }
    SampleHashes hashes = sample_hashes(doc);
    check_extractor(doc);

    Field f(*this, doc, "features");
    const dom::object features = object(f.value);
    if (flavor == "static") {
      auto extractor = std::make_shared<NullStaticFeatureExtractor>(std::move(hashes), base);
      read_global_and_file(features, extractor->global_features, extractor->file_features);
      read_functions(features, *extractor);
      return extractor;
    }
    auto extractor = std::make_shared<NullDynamicFeatureExtractor>(std::move(hashes));
    read_global_and_file(features, extractor->global_features, extractor->file_features);
    read_processes(features, *extractor);
    return extractor;
  }

 private:
  // One step of the path: an object key or a list index.
  struct Segment {
    std::string_view key;
    size_t index = 0;
  };

  class Step {
   public:
    Step(DocumentReader& r, std::string_view key) : r_(r) { r_.path_.push_back({key, 0}); }
    Step(DocumentReader& r, size_t index) : r_(r) { r_.path_.push_back({{}, index}); }
    ~Step() { r_.path_.pop_back(); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    DocumentReader& r_;
  };

  // The value of a key the object must have; the path names the key while this lives.
  class Field {
   public:
    Field(DocumentReader& r, dom::object o, std::string_view key, std::string_view alt = {})
        : value(r.require(o, key, alt)), step_(r, key) {}
    const dom::element value;

   private:
    Step step_;
  };

  [[noreturn]] void fail(std::string_view problem) const {
    std::string where;
    for (const auto& seg : path_) {
      if (seg.key.data() == nullptr) {
        fmt::format_to(std::back_inserter(where), "[{}]", seg.index);
      } else {
        if (!where.empty()) where += '.';
        where += seg.key;
      }
    }
    if (where.empty()) throw ValueError(fmt::format("invalid freeze document: {}", problem));
    throw ValueError(fmt::format("invalid freeze document: {}: {}", where, problem));
  }

  dom::object object(dom::element e) const {
    dom::object o;
    if (e.get(o)) fail(fmt::format("expected an object, got {}", json_type_name(e.type())));
    return o;
  }

  dom::array array(dom::element e) const {
    dom::array a;
    if (e.get(a)) fail(fmt::format("expected a list, got {}", json_type_name(e.type())));
    return a;
  }

  std::string_view string(dom::element e) const {
    std::string_view s;
    if (e.get(s)) fail(fmt::format("expected a string, got {}", json_type_name(e.type())));
    return s;
  }

  // The value of the key (or of its other spelling); when a key occurs more than once, the
  // last occurrence counts, as with any JSON object read into a map.
  static std::optional<dom::element> find(dom::object o, std::string_view key, std::string_view alt = {}) {
    std::optional<dom::element> found;
    for (dom::key_value_pair field : o)
      if (field.key == key || (!alt.empty() && field.key == alt)) found = field.value;
    return found;
  }

  dom::element require(dom::object o, std::string_view key, std::string_view alt = {}) const {
    auto v = find(o, key, alt);
    if (!v) fail(fmt::format("missing key \"{}\"", key));
    return *v;
  }

  // The version as the message shows it: a number as written, a text as it is.
  static std::string value_text(dom::element e) {
    std::string_view s;
    if (!e.get(s)) return std::string(s);
    return simdjson::minify(e);
  }

  void check_version(dom::object doc) const {
    const dom::element v = require(doc, "version");
    int64_t version = 0;
    if (v.get(version) || version != CURRENT_VERSION)
      throw ValueError(fmt::format("unsupported freeze format version: {}", value_text(v)));
  }

  std::string_view check_flavor(dom::object doc, Flavor wanted) const {
    const dom::element v = require(doc, "flavor");
    std::string_view flavor;
    if (v.get(flavor) || (flavor != "static" && flavor != "dynamic"))
      throw ValueError(fmt::format("unsupported freeze format flavor: {}", value_text(v)));
    if (wanted == Flavor::STATIC && flavor != "static")
      throw ValueError(fmt::format("expected a static freeze document, got flavor: {}", flavor));
    if (wanted == Flavor::DYNAMIC && flavor != "dynamic")
      throw ValueError(fmt::format("expected a dynamic freeze document, got flavor: {}", flavor));
    return flavor;
  }

  SampleHashes sample_hashes(dom::object doc) {
    Field f(*this, doc, "sample_hashes");
    const dom::object o = object(f.value);
    SampleHashes hashes;
    const std::pair<std::string_view, std::string*> fields[] = {
        {"md5", &hashes.md5}, {"sha1", &hashes.sha1}, {"sha256", &hashes.sha256}};
    for (const auto& [key, field] : fields) {
      Field k(*this, o, key);
      *field = std::string(string(k.value));
    }
    return hashes;
  }

  // The name and version of the extractor that wrote the file: checked, not kept (the
  // null extractor reports its own name).
  void check_extractor(dom::object doc) {
    Field f(*this, doc, "extractor");
    const dom::object o = object(f.value);
    {
      Field k(*this, o, "name");
      string(k.value);
    }
    if (auto v = find(o, "version")) {
      Step k(*this, "version");
      string(*v);
    }
  }

  // ---- addresses

  // The frozen address in `e` as a core address. The common well-formed shapes are read
  // here directly; anything else goes through the frozen address's own reader, which
  // accepts or refuses it with its message.
  velk::Address address(dom::element e) {
    if (auto fast = simple_address(e)) return *fast;
    const nlohmann::json j = to_nlohmann(e, 2);
    try {
      return to_velk(Address::from_json(j));
    } catch (const ValueError& err) {
      fail(err.what());
    }
  }

  static bool read_u64(dom::element e, uint64_t& out) {
    if (e.type() == dom::element_type::UINT64) {
      out = uint64_t(e);
      return true;
    }
    if (e.type() == dom::element_type::INT64 && int64_t(e) >= 0) {
      out = static_cast<uint64_t>(int64_t(e));
      return true;
    }
    return false;
  }

  static std::optional<velk::Address> simple_address(dom::element e) {
    dom::object o;
    if (e.get(o)) return std::nullopt;
    std::optional<dom::element> type_value, value;
    for (dom::key_value_pair field : o) {
      if (field.key == "type") type_value = field.value;
      else if (field.key == "value") value = field.value;
    }
    std::string_view type;
    if (!type_value || type_value->get(type)) return std::nullopt;
    if (type == "no address") {
      if (!value || value->is_null()) return NO_ADDRESS;
      return std::nullopt;
    }
    if (!value) return std::nullopt;
    uint64_t n = 0;
    if (type == "absolute") return read_u64(*value, n) ? std::optional(AbsoluteVirtualAddress(n)) : std::nullopt;
    if (type == "file") return read_u64(*value, n) ? std::optional(FileOffsetAddress(n)) : std::nullopt;
    if (type == "dn token") return read_u64(*value, n) ? std::optional(DNTokenAddress(n)) : std::nullopt;
    if (type == "relative") {
      if (value->type() != dom::element_type::INT64) return std::nullopt;
      return RelativeVirtualAddress(int64_t(*value));
    }
    size_t size;
    if (type == "dn token offset" || type == "process") size = 2;
    else if (type == "thread") size = 3;
    else if (type == "call") size = 4;
    else return std::nullopt;
    dom::array list;
    if (value->get(list) || list.size() != size) return std::nullopt;
    uint64_t v[4] = {};
    size_t i = 0;
    for (dom::element item : list)
      if (!read_u64(item, v[i++])) return std::nullopt;
    if (type == "dn token offset") return DNTokenOffsetAddress(v[0], v[1]);
    if (v[1] == 0) return std::nullopt;  // process id 0: let the full reader refuse it
    const velk::Address process = ProcessAddress(v[1], v[0]);
    if (size == 2) return process;
    const velk::Address thread = ThreadAddress(process, v[2]);
    if (size == 3) return thread;
    return DynamicCallAddress(thread, v[3]);
  }

  velk::Address address_of_kind(dom::element e, AddressKind kind, std::string_view type) {
    const velk::Address a = address(e);
    if (a.kind() != kind)
      fail(fmt::format("expected a \"{}\" address, got \"{}\"", type, from_velk(a).type()));
    return a;
  }

  // ---- features

  static void append_len(std::string& key, std::string_view s) {
    const auto n = static_cast<uint32_t>(s.size());
    key.append(reinterpret_cast<const char*>(&n), sizeof(n));
    key.append(s);
  }

  // The contents of a feature object as a byte string, in a form that two objects share
  // exactly when the feature reader would see the same thing in them: every key, the type
  // of every value and every scalar value, in order (containers by type only, as the reader
  // never looks inside them).
  void cache_key(dom::object o) {
    key_.clear();
    for (dom::key_value_pair field : o) {
      append_len(key_, field.key);
      const dom::element v = field.value;
      const auto t = v.type();
      key_.push_back(static_cast<char>(t));
      switch (t) {
        case dom::element_type::STRING:
          append_len(key_, std::string_view(v));
          break;
        case dom::element_type::INT64: {
          const int64_t n = int64_t(v);
          key_.append(reinterpret_cast<const char*>(&n), sizeof(n));
          break;
        }
        case dom::element_type::UINT64: {
          const uint64_t n = uint64_t(v);
          key_.append(reinterpret_cast<const char*>(&n), sizeof(n));
          break;
        }
        case dom::element_type::DOUBLE: {
          const double d = double(v);
          key_.append(reinterpret_cast<const char*>(&d), sizeof(d));
          break;
        }
        case dom::element_type::BOOL:
          key_.push_back(bool(v) ? '1' : '0');
          break;
        default:
          break;
      }
    }
  }

  Feature feature(dom::element e) {
    const dom::object o = object(e);
    cache_key(o);
    if (auto it = features_.find(std::string_view(key_)); it != features_.end()) return it->second;

    const nlohmann::json j = to_nlohmann(e, 1);
    Feature f;
    try {
      f = feature_from_json(j);
    } catch (const ValueError& err) {
      fail(err.what());
    }
    // The value key decides the kind; "type" must agree with it.
    auto type = j.find("type");
    if (type == j.end()) fail("missing key \"type\"");
    if (!type->is_string()) fail(fmt::format("\"type\" must be a string, got {}", type->type_name()));
    const auto& name = type->get_ref<const std::string&>();
    if (name != feature_json_type(f.kind())) {
      bool known = false;
      for (size_t k = 0; k < FEATURE_KIND_COUNT; ++k)
        known = known || name == feature_json_type(static_cast<FeatureKind>(k));
      if (!known) fail(fmt::format("unknown feature type \"{}\"", name));
      if (f.kind() == FeatureKind::BasicBlock) fail(fmt::format("feature of type \"{}\" has no value", name));
      fail(fmt::format("feature of type \"{}\" holds the value of a \"{}\" feature", name,
                       feature_json_type(f.kind())));
    }
    features_.emplace(key_, f);
    return f;
  }

  // ---- feature lists

  // [{"feature": F}, ...]
  void read_global(dom::element e, std::vector<Feature>& out) {
    const dom::array list = array(e);
    out.reserve(list.size());
    size_t i = 0;
    for (dom::element item : list) {
      Step s(*this, i++);
      const dom::object o = object(item);
      Field k(*this, o, "feature");
      out.push_back(feature(k.value));
    }
  }

  // [{"<owner>": A, "address": A, "feature": F}, ...]; with an empty owner key (file
  // features) there is no owner address.
  void read_pairs(dom::element e, std::string_view owner, std::string_view owner_alt, std::vector<FeaturePair>& out) {
    const dom::array list = array(e);
    out.reserve(list.size());
    size_t i = 0;
    for (dom::element item : list) {
      Step s(*this, i++);
      const dom::object o = object(item);
      if (!owner.empty()) {
        Field k(*this, o, owner, owner_alt);
        address(k.value);
      }
      velk::Address a;
      {
        Field k(*this, o, "address");
        a = address(k.value);
      }
      Field k(*this, o, "feature");
      out.push_back({feature(k.value), a});
    }
  }

  void read_features_of(dom::object unit, std::string_view owner, std::string_view owner_alt,
                        std::vector<FeaturePair>& out) {
    Field f(*this, unit, "features");
    read_pairs(f.value, owner, owner_alt, out);
  }

  void read_global_and_file(dom::object features, std::vector<Feature>& global, std::vector<FeaturePair>& file) {
    {
      Field f(*this, features, "global_", "global");
      read_global(f.value, global);
    }
    Field f(*this, features, "file");
    read_pairs(f.value, {}, {}, file);
  }

  // ---- static units

  velk::Address unit_address(dom::object unit) {
    Field f(*this, unit, "address");
    return address(f.value);
  }

  // Writers give units in ascending address order, so each map insertion is hinted at the
  // end (constant time then; a repeated or out-of-order address is still found and the last
  // object given for it kept).
  void read_functions(dom::object features, NullStaticFeatureExtractor& extractor) {
    Field functions(*this, features, "functions");
    size_t i = 0;
    for (dom::element item : array(functions.value)) {
      Step f(*this, i++);
      const dom::object fo = object(item);
      const velk::Address fa = unit_address(fo);
      FunctionFeatures function;
      read_features_of(fo, "function", {}, function.features);
      Field blocks(*this, fo, "basic_blocks", "basic blocks");
      size_t j = 0;
      for (dom::element bitem : array(blocks.value)) {
        Step bs(*this, j++);
        const dom::object bo = object(bitem);
        const velk::Address ba = unit_address(bo);
        BasicBlockFeatures block;
        read_features_of(bo, "basic_block", "basic block", block.features);
        Field insns(*this, bo, "instructions");
        size_t k = 0;
        for (dom::element iitem : array(insns.value)) {
          Step is(*this, k++);
          const dom::object io = object(iitem);
          const velk::Address ia = unit_address(io);
          InstructionFeatures insn;
          read_features_of(io, "instruction", {}, insn.features);
          block.instructions.insert_or_assign(block.instructions.end(), ia, std::move(insn));
        }
        function.basic_blocks.insert_or_assign(function.basic_blocks.end(), ba, std::move(block));
      }
      extractor.functions.insert_or_assign(extractor.functions.end(), fa, std::move(function));
    }
  }

  // ---- dynamic units

  velk::Address unit_address(dom::object unit, AddressKind kind, std::string_view type) {
    Field f(*this, unit, "address");
    return address_of_kind(f.value, kind, type);
  }

  std::string unit_name(dom::object unit) {
    Field f(*this, unit, "name");
    return std::string(string(f.value));
  }

  void read_processes(dom::object features, NullDynamicFeatureExtractor& extractor) {
    Field processes(*this, features, "processes");
    size_t i = 0;
    for (dom::element item : array(processes.value)) {
      Step p(*this, i++);
      const dom::object po = object(item);
      const velk::Address pa = unit_address(po, AddressKind::PROCESS, "process");
      ProcessFeatures process;
      process.name = unit_name(po);
      read_features_of(po, "process", {}, process.features);
      Field threads(*this, po, "threads");
      size_t j = 0;
      for (dom::element titem : array(threads.value)) {
        Step ts(*this, j++);
        const dom::object to = object(titem);
        const velk::Address ta = unit_address(to, AddressKind::THREAD, "thread");
        ThreadFeatures thread;
        read_features_of(to, "thread", {}, thread.features);
        Field calls(*this, to, "calls");
        size_t k = 0;
        for (dom::element citem : array(calls.value)) {
          Step cs(*this, k++);
          const dom::object co = object(citem);
          const velk::Address ca = unit_address(co, AddressKind::CALL, "call");
          CallFeatures call;
          call.name = unit_name(co);
          read_features_of(co, "call", {}, call.features);
          thread.calls.insert_or_assign(thread.calls.end(), ca, std::move(call));
        }
        process.threads.insert_or_assign(process.threads.end(), ta, std::move(thread));
      }
      extractor.processes.insert_or_assign(extractor.processes.end(), pa, std::move(process));
    }
  }

  std::vector<Segment> path_;
  std::unordered_map<std::string, Feature, StringHash, std::equal_to<>> features_;
  std::string key_;
};

// Parses the text, which must have SIMDJSON_PADDING bytes of readable memory behind it.
std::shared_ptr<FeatureExtractor> read_padded(simdjson::padded_string_view text, Flavor wanted) {
  dom::parser parser;
  if (text.length() >= HUGE_DOCUMENT) {
    // The parser's tape and string buffer are sized from the text and filled front to back;
    // on huge pages that costs a fraction of the faults.
    simdjson::error_code err = parser.doc.allocate(text.length());
    if (!err) err = parser.allocate(text.length());
    if (err)
      throw ValueError(fmt::format("invalid JSON in frozen feature document: {}", simdjson::error_message(err)));
    advise_huge_pages(parser.doc.tape.get(), (text.length() + 3) * sizeof(uint64_t));
    advise_huge_pages(parser.doc.string_buf.get(), 5 * text.length() / 3);
  }
  dom::element root;
  if (auto err = parser.parse(text).get(root))
    throw ValueError(fmt::format("invalid JSON in frozen feature document: {}", simdjson::error_message(err)));
  return DocumentReader().read(root, wanted);
}

std::shared_ptr<FeatureExtractor> read_text(std::string_view text, Flavor wanted) {
  const simdjson::padded_string padded(text);
  return read_padded(padded, wanted);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Writing

namespace {

// The writers stream the document into `out` and call spill() after each instruction or
// call object, where the text written so far ends with a complete record (and a complete
// UTF-8 sequence), so that a caller may take the text away in pieces.
template <typename Spill>
void write_static(StaticFeatureExtractor& extractor, std::string& out, Spill&& spill) {
  append_head(out, extractor.get_base_address(), extractor.get_sample_hashes(), "static", extractor.name());
  append_global_and_file(out, extractor);
  out += ",\"functions\":[";
  bool first_function = true;
  for (const auto& f : extractor.get_functions()) {
    if (!first_function) out += ',';
    first_function = false;
    const std::string fa = address_json(f.address);
    out += "{\"address\":";
    out += fa;
    out += ',';
    append_scope_features(out, "function", fa, [&](auto sink) { extractor.extract_function_features(f, sink); });
    out += ",\"basic_blocks\":[";
    bool first_block = true;
    for (const auto& bb : extractor.get_basic_blocks(f)) {
      if (!first_block) out += ',';
      first_block = false;
      const std::string ba = address_json(bb.address);
      out += "{\"address\":";
      out += ba;
      out += ',';
      append_scope_features(out, "basic_block", ba,
                            [&](auto sink) { extractor.extract_basic_block_features(f, bb, sink); });
      out += ",\"instructions\":[";
      bool first_insn = true;
      for (const auto& insn : extractor.get_instructions(f, bb)) {
        if (!first_insn) out += ',';
        first_insn = false;
        const std::string ia = address_json(insn.address);
        out += "{\"address\":";
        out += ia;
        out += ',';
        append_scope_features(out, "instruction", ia,
                              [&](auto sink) { extractor.extract_insn_features(f, bb, insn, sink); });
        out += '}';
        spill();
      }
      out += "]}";
    }
    out += "]}";
  }
  out += "]}}";
}

template <typename Spill>
void write_dynamic(DynamicFeatureExtractor& extractor, std::string& out, Spill&& spill) {
  // Dynamic extractors have no base address.
  append_head(out, NO_ADDRESS, extractor.get_sample_hashes(), "dynamic", extractor.name());
  append_global_and_file(out, extractor);
  out += ",\"processes\":[";
  bool first_process = true;
  for (const auto& p : extractor.get_processes()) {
    if (!first_process) out += ',';
    first_process = false;
    const std::string pa = address_json(p.address);
    out += "{\"address\":";
    out += pa;
    out += ",\"name\":";
    append_json_string(out, extractor.get_process_name(p));
    out += ',';
    append_scope_features(out, "process", pa, [&](auto sink) { extractor.extract_process_features(p, sink); });
    out += ",\"threads\":[";
    bool first_thread = true;
    for (const auto& t : extractor.get_threads(p)) {
      if (!first_thread) out += ',';
      first_thread = false;
      const std::string ta = address_json(t.address);
      out += "{\"address\":";
      out += ta;
      out += ',';
      append_scope_features(out, "thread", ta, [&](auto sink) { extractor.extract_thread_features(p, t, sink); });
      out += ",\"calls\":[";
      bool first_call = true;
      for (const auto& c : extractor.get_calls(p, t)) {
        if (!first_call) out += ',';
        first_call = false;
        const std::string ca = address_json(c.address);
        out += "{\"address\":";
        out += ca;
        out += ",\"name\":";
        append_json_string(out, extractor.get_call_name(p, t, c));
        out += ',';
        append_scope_features(out, "call", ca, [&](auto sink) { extractor.extract_call_features(p, t, c, sink); });
        out += '}';
        spill();
      }
      out += "]}";
    }
    out += "]}";
  }
  out += "]}}";
}

// Compresses the document piece by piece as the writer produces it, so that neither the
// whole text nor a buffer of its compressed bound is ever held: a frozen file of a large
// program is a few hundred megabytes of JSON.
class Compressor {
 public:
  // Text gathered before it is compressed.
  static constexpr size_t PIECE = size_t{1} << 20;

  Compressor() {
    if (deflateInit(&zs_, Z_DEFAULT_COMPRESSION) != Z_OK) throw RuntimeError("cannot initialise zlib");
    out_.assign(MAGIC);
  }
  ~Compressor() { deflateEnd(&zs_); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  // Compresses the text and empties it; every byte of each piece was written by the writer
  // between two spill points, so a piece is valid UTF-8 after make_valid_utf8 exactly when
  // the whole document is.
  void feed(std::string& text, bool finish) {
    make_valid_utf8(text);
    zs_.next_in = reinterpret_cast<Bytef*>(text.data());
    zs_.avail_in = static_cast<uInt>(text.size());  // pieces stay far below 4 GB
    const int flush = finish ? Z_FINISH : Z_NO_FLUSH;
    for (;;) {
      if (out_.size() - produced_ < 64) out_.resize(std::max<size_t>(out_.size() * 2, produced_ + (size_t{1} << 16)));
      const size_t room = std::min<size_t>(out_.size() - produced_, std::numeric_limits<uInt>::max());
      zs_.next_out = reinterpret_cast<Bytef*>(out_.data() + produced_);
      zs_.avail_out = static_cast<uInt>(room);
      const int r = deflate(&zs_, flush);
      produced_ += room - zs_.avail_out;
      if (r == Z_STREAM_END) break;
      if (r != Z_OK && r != Z_BUF_ERROR)
        throw RuntimeError(fmt::format("cannot compress the frozen feature document: zlib error {}", r));
      if (!finish && zs_.avail_in == 0 && zs_.avail_out != 0) break;
    }
    text.clear();
  }

  std::string take() {
    out_.resize(produced_);
    return std::move(out_);
  }

 private:
  z_stream zs_{};
  std::string out_;
  size_t produced_ = MAGIC.size();
};

template <typename Write>
std::string compress_document(Write&& write) {
  Compressor compressor;
  std::string text;
  text.reserve(Compressor::PIECE + (Compressor::PIECE >> 2));
  write(text, [&] {
    if (text.size() >= Compressor::PIECE) compressor.feed(text, false);
  });
  compressor.feed(text, true);
  return compressor.take();
}

}  // namespace

std::string dumps_static(StaticFeatureExtractor& extractor) {
  std::string out;
  write_static(extractor, out, [] {});
  make_valid_utf8(out);
  return out;
}

std::string dumps_dynamic(DynamicFeatureExtractor& extractor) {
  std::string out;
  write_dynamic(extractor, out, [] {});
  make_valid_utf8(out);
  return out;
}

std::string dumps(FeatureExtractor& extractor) {
  if (auto* s = extractor.as_static()) return dumps_static(*s);
  if (auto* d = extractor.as_dynamic()) return dumps_dynamic(*d);
  throw ValueError("Invalid feature extractor");
}

std::string dump(FeatureExtractor& extractor) {
  if (auto* s = extractor.as_static())
    return compress_document([&](std::string& out, auto&& spill) { write_static(*s, out, spill); });
  if (auto* d = extractor.as_dynamic())
    return compress_document([&](std::string& out, auto&& spill) { write_dynamic(*d, out, spill); });
  throw ValueError("Invalid feature extractor");
}

// ---------------------------------------------------------------------------------------
// Reading

bool is_freeze(std::string_view bytes) noexcept { return bytes.starts_with(MAGIC); }

bool is_freeze(std::span<const uint8_t> bytes) noexcept {
  return is_freeze(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::shared_ptr<FeatureExtractor> loads(std::string_view text) { return read_text(text, Flavor::ANY); }

std::shared_ptr<NullStaticFeatureExtractor> loads_static(std::string_view text) {
  return std::static_pointer_cast<NullStaticFeatureExtractor>(read_text(text, Flavor::STATIC));
}

std::shared_ptr<NullDynamicFeatureExtractor> loads_dynamic(std::string_view text) {
  return std::static_pointer_cast<NullDynamicFeatureExtractor>(read_text(text, Flavor::DYNAMIC));
}

std::shared_ptr<FeatureExtractor> load(std::string_view bytes, size_t max_document_size) {
  if (!is_freeze(bytes)) throw ValueError("missing magic header");
  DocumentBuffer text;
  const size_t size = inflate_document(bytes.substr(MAGIC.size()), max_document_size, text);
  // inflate_document left the padding the parser reads behind the text.
  return read_padded(simdjson::padded_string_view(text.data(), size, text.capacity()), Flavor::ANY);
}

std::shared_ptr<FeatureExtractor> load(std::span<const uint8_t> bytes, size_t max_document_size) {
  return load(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), max_document_size);
}

std::shared_ptr<FeatureExtractor> load_from_path(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw IOError(fmt::format("cannot read {}: {}", path.string(), ec.message()));
  if (size > MAX_FILE_SIZE)
    throw ValueError(fmt::format("frozen feature file {} is too large: {} bytes", path.string(), size));
  const util::MappedFile file(path);
  return load(file.bytes());
}

}  // namespace velk::freeze
