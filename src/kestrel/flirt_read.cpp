// Readers of signature files: .sig (binary tree, versions 5 to 10, plain or compressed),
// .pat (text lines) and .pat.gz. Each reader fills a Staging area first and commits it to
// the tree only when the whole file has been read, so that a malformed file leaves the
// tree unchanged (and a .sig body can be read again with other encodings).
#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>

#include "kestrel/flirt.h"
#include "velk/util/inflate.h"
#include "velk/util/reader.h"

namespace kestrel::flirt {

using SigReader = velk::util::BasicReader<SignatureError>;

// Modules read from one file, not yet in the tree. Leaf and range indices are local.
struct Staging {
  // Architecture named by a "# arch: i386" or "# arch: amd64" comment that comes before the first
  // module of a .pat file; the .sig reader never sets it, so it stays empty there.
  std::optional<Arch> arch;
  // One entry per leaf of a .sig tree or per .pat line; modules point at it by local index, and
  // commit maps each one to a shared leaf of the tree.
  std::vector<Leaf> leaves;
  std::vector<Module> modules;
  std::vector<Name> names;
  // Runs of consecutive literal tail bytes; each run's first field indexes tail_bytes, and its
  // offset counts from the end of the CRC region.
  std::vector<TailRun> tails;
  std::vector<uint8_t> tail_bytes;
  // Appends a literal tail byte to module m, extending its last run when adjacent.
  void add_tail(Module& m, uint32_t offset, uint8_t value) {
    // Merging with tails.back() relies on modules being staged one at a time, so when m already
    // has a run the last run belongs to m. For offsets 5, 6, 7 and then 9 this gives the runs {5,
    // first, 3} and {9, first+3, 1}.
    if (m.tail_count > 0) {
      TailRun& last = tails.back();
      // The sum is widened to 64 bits so that an offset near UINT32_MAX cannot wrap round and
      // match a wrong run.
      if (uint64_t(last.offset) + last.length == offset) {
        tail_bytes.push_back(value);
        ++last.length;
        return;
      }
    }
    // The cap is checked against m.tail_count, which only grows when a new run starts.
    if (m.tail_count >= MAX_TAIL_BYTES) throw SignatureError("too many tail bytes");
    tails.push_back(TailRun{offset, static_cast<uint32_t>(tail_bytes.size()), 1});
    tail_bytes.push_back(value);
    ++m.tail_count;
  }
  std::vector<Reference> refs;
  // Tree nodes read from the file (one per .pat line); commit checks the total against MAX_NODES.
  size_t nodes = 0;
};

// Moves a finished Staging area into a SignatureTree by rebasing its local indices onto the tree's
// arrays.
class Builder {
 public:
  // Both limits are checked before anything changes, so a throw here leaves the tree as it was.
  // Each base is taken before the matching array is appended to, and every module's index ranges
  // are shifted by those bases. Identical leaves from different files merge through leaf_for.
  static void commit(SignatureTree& t, Staging& s, const std::string& source) {
    if (t.modules_.size() + s.modules.size() > MAX_MODULES)
      throw SignatureError(source + ": too many signature modules (more than " +
                           std::to_string(MAX_MODULES) + ")");
    if (t.nodes_ + s.nodes > MAX_NODES)
      throw SignatureError(source + ": too many signature tree nodes");
    t.nodes_ += s.nodes;
    t.leaves_.reserve(t.leaves_.size() + s.leaves.size());
    t.leaf_index_.reserve(t.leaf_index_.size() + s.leaves.size());
    t.modules_.reserve(t.modules_.size() + s.modules.size());
    auto src = static_cast<uint32_t>(t.sources_.size());
    t.sources_.push_back(source);
    t.source_arch_.push_back(s.arch);
    auto name_base = static_cast<uint32_t>(t.names_.size());
    auto tail_base = static_cast<uint32_t>(t.tails_.size());
    auto tail_byte_base = static_cast<uint32_t>(t.tail_bytes_.size());
    // A run's first field points into tail_bytes, so it moves by the tree's byte count rather than
    // by its run count.
    for (TailRun& run : s.tails) run.first += tail_byte_base;
    t.tail_bytes_.insert(t.tail_bytes_.end(), s.tail_bytes.begin(), s.tail_bytes.end());
    auto ref_base = static_cast<uint32_t>(t.refs_.size());
    std::move(s.names.begin(), s.names.end(), std::back_inserter(t.names_));
    t.tails_.insert(t.tails_.end(), s.tails.begin(), s.tails.end());
    std::move(s.refs.begin(), s.refs.end(), std::back_inserter(t.refs_));
    // Caches the tree leaf of each staged leaf, so that the several modules of one .sig leaf call
    // leaf_for only once.
    std::vector<uint32_t> leaf_map(s.leaves.size(), UINT32_MAX);
    for (Module m : s.modules) {
      uint32_t& leaf = leaf_map[m.leaf];
      if (leaf == UINT32_MAX) leaf = t.leaf_for(s.leaves[m.leaf]);
      m.leaf = leaf;
      m.name_first += name_base;
      m.tail_first += tail_base;
      m.ref_first += ref_base;
      // Index into sources_ (and source_arch_), both pushed above for this file.
      m.source = src;
      t.leaves_[leaf].modules.push_back(static_cast<uint32_t>(t.modules_.size()));
      t.modules_.push_back(m);
    }
  }
  // add_sig calls this after commit has succeeded, so a file that fails adds no library name.
  static void add_library_name(SignatureTree& t, std::string name) {
    t.library_names_.push_back(std::move(name));
  }
};

// Returns the index of the tree leaf with the same pattern size, depth and literal/wildcard
// layout, creating that leaf on first use.
uint32_t SignatureTree::leaf_for(const Leaf& p) {
  std::string key;
  key.reserve(2 + 2 * p.depth);
  key.push_back(static_cast<char>(p.pattern_size));
  key.push_back(static_cast<char>(p.depth));
  for (size_t i = 0; i < p.depth; ++i) {
    key.push_back(static_cast<char>(p.literal[i]));
    // A wildcard position stores 0 in place of its value, so leaves that differ only in the value
    // bytes under wildcards share a key. A leaf of size 0x20, depth 2, literal {1,0} and value
    // {0x55,0x77} gives the key bytes 20 02 01 55 00 00.
    key.push_back(static_cast<char>(p.literal[i] ? p.value[i] : 0));
  }
  auto [it, inserted] = leaf_index_.try_emplace(std::move(key), static_cast<uint32_t>(leaves_.size()));
  if (inserted) {
    leaves_.push_back(p);
    // The copy may carry modules of p; only commit pushes module indices into a tree leaf.
    leaves_.back().modules.clear();
    // Leaves whose first byte is literal are filed under that byte; leaves of depth 0 or with a
    // leading wildcard go to wild_.
    if (p.depth > 0 && p.literal[0]) buckets_[p.value[0]].push_back(it->second);
    else wild_.push_back(it->second);
  }
  return it->second;
}

namespace {

// ---- decompression

// The whole decompressed body, at most MAX_INFLATED_SIZE bytes. A gzip file may hold
// several members: all are read.
std::string inflate_all(std::span<const uint8_t> in, velk::util::InflateFormat format, const std::string& source) {
  using velk::util::InflateError;
  using velk::util::InflateTrailing;
  try {
    // Only gzip reads further members after the first; for zlib and raw deflate, bytes after the
    // end of the stream are ignored.
    const auto trailing = format == velk::util::InflateFormat::GZIP ? InflateTrailing::MEMBERS : InflateTrailing::IGNORE;
    return velk::util::inflate_bounded(in, MAX_INFLATED_SIZE, {.format = format, .trailing = trailing});
  } catch (const InflateError& e) {
    // Size and truncation errors get their own messages; every other kind falls through to the
    // generic "corrupt" message, with the detail text when there is any.
    switch (e.kind()) {
      case InflateError::Kind::TOO_LARGE:
        throw SignatureError(source + ": decompressed data larger than " + std::to_string(MAX_INFLATED_SIZE) + " bytes");
      case InflateError::Kind::TRUNCATED:
        throw SignatureError(source + ": compressed data ends early");
      case InflateError::Kind::CORRUPT:
      case InflateError::Kind::DICTIONARY:
      case InflateError::Kind::TRAILING_DATA:
        break;
    }
    throw SignatureError(source + ": corrupt compressed data" +
                         (e.detail().empty() ? std::string() : " (" + e.detail() + ")"));
  }
}

// ---- .sig

constexpr uint16_t FEATURE_COMPRESSED = 0x10;
// Bits of the optional flags byte that comes before a name.
constexpr uint8_t NAME_LOCAL = 0x02;
constexpr uint8_t NAME_COLLISION = 0x08;
// Bits of the byte that ends each name: another name of this module follows, tail bytes follow,
// references follow, another module with the same CRC follows, or another CRC group of the leaf
// follows.
constexpr uint8_t PARSE_MORE_NAMES = 0x01;
constexpr uint8_t PARSE_TAILS = 0x02;
constexpr uint8_t PARSE_REFS = 0x04;
constexpr uint8_t PARSE_MORE_MODULES = 0x08;
constexpr uint8_t PARSE_MORE_GROUPS = 0x10;

// Recursive reader of the .sig tree. path_ holds the pattern bytes from the root down to the
// current node; each node overwrites its own positions, and each leaf takes a copy of path_.
class SigBody {
 public:
  SigBody(std::span<const uint8_t> body, int version, size_t pattern_size, Staging& out)
      : r_(body), version_(version), pattern_size_(pattern_size), out_(out) {
    path_.pattern_size = static_cast<uint8_t>(pattern_size);
  }

  // The root's child count comes first. The body must be consumed exactly, and this strictness is
  // what lets add_sig detect a body with other encodings and retry.
  void parse() {
    uint32_t n = vu32();
    if (n > 0) children(n, 0);
    if (!r_.at_end())
      fail("trailing bytes after the signature tree");
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw SignatureError(what + " (body offset " + std::to_string(r_.offset()) + ")");
  }
  // Reads the next byte without advancing.
  uint8_t peek() const { return r_.u8_at(r_.offset()); }
  // A byte below 0x80 stands for itself; otherwise its low 7 bits are the high byte of the value.
  // For example 0x81 0x23 gives 0x0123.
  uint32_t vu16() {
    uint8_t b0 = r_.u8();
    if (b0 < 0x80) return b0;
    return (uint32_t(b0 & 0x7F) << 8) | r_.u8();
  }
  // The prefix decides the width: 0xxxxxxx is one byte, 10xxxxxx is 14 bits in two bytes, 110xxxxx
  // is 29 bits in four bytes, and anything else means four more big-endian bytes, with the prefix
  // byte's bits dropped. For example C1 02 03 04 gives 0x01020304.
  uint32_t vu32() {
    uint8_t b0 = r_.u8();
    if ((b0 & 0x80) == 0) return b0;
    if ((b0 & 0xC0) == 0x80) return (uint32_t(b0 & 0x3F) << 8) | r_.u8();
    if ((b0 & 0xE0) == 0xC0) {
      uint32_t v = uint32_t(b0 & 0x1F) << 24;
      v |= uint32_t(r_.u8()) << 16;
      v |= uint32_t(r_.u8()) << 8;
      return v | r_.u8();
    }
    return r_.be<uint32_t>();
  }
  // Module length and name/tail/reference offsets.
  uint32_t offset_field() { return version_ >= 9 ? vu32() : vu16(); }
  // Counts of tail bytes and references (one implicit pair before version 8).
  uint32_t count_field(size_t cap, const char* what) {
    // Before version 8 no count is stored and exactly one entry follows.
    uint32_t n = version_ >= 10 ? vu32() : version_ >= 8 ? vu16() : 1;
    if (n > cap) fail(std::string("too many ") + what + " (" + std::to_string(n) + ")");
    return n;
  }

  // Recursion depth is bounded by the pattern size, because every node has a length of at least 1
  // and must end within pattern_size_.
  void children(uint32_t n, size_t depth) {
    // Each child takes at least three bytes (length, mask, child count).
    if (n > r_.remaining() / 3 + 1) fail("child count " + std::to_string(n) + " exceeds the data");
    for (uint32_t c = 0; c < n; ++c) {
      uint8_t len = r_.u8();
      if (len == 0 || len > MAX_PATTERN_SIZE) fail("node length " + std::to_string(len) + " out of range");
      if (depth + len > pattern_size_) fail("node reaches past the pattern size");
      uint64_t mask;
      // The width of the mask depends on the node length: vu16 below 16 bytes, vu32 up to 32, and
      // otherwise a high half and a low half.
      if (len < 0x10) mask = vu16();
      else if (len <= 0x20) mask = vu32();
      else {
        uint64_t hi = vu32();
        mask = (hi << 32) | vu32();
      }
      // Bits above the node length must be clear; a length of 64 cannot be checked, since shifting
      // by 64 is undefined.
      if (len < 64 && (mask >> len) != 0) fail("node mask has more wildcards than positions");
      for (size_t i = 0; i < len; ++i) {
        // The mask is most-significant-bit first: with len 4 and mask 0b0101, positions 1 and 3
        // are wildcards, and value bytes are read only for positions 0 and 2.
        bool wild = (mask >> (len - 1 - i)) & 1;
        path_.literal[depth + i] = !wild;
        path_.value[depth + i] = wild ? 0 : r_.u8();
      }
      if (++out_.nodes > MAX_NODES) fail("too many tree nodes");
      uint32_t k = vu32();
      if (k == 0) leaf(depth + len);
      else children(k, depth + len);
    }
  }

  // Names of references carry an explicit length; trailing NUL bytes are stripped.
  std::string name_bytes(size_t n) {
    if (n > MAX_NAME_LENGTH) fail("name longer than " + std::to_string(MAX_NAME_LENGTH) + " bytes");
    auto b = r_.bytes(n);
    std::string s(reinterpret_cast<const char*>(b.data()), b.size());
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }

  // A leaf holds groups of modules that share a CRC length and CRC, and each module holds names,
  // tails and references. The flags byte after the last name decides what follows.
  void leaf(size_t depth) {
    auto leaf_index = static_cast<uint32_t>(out_.leaves.size());
    Leaf& l = out_.leaves.emplace_back(path_);
    l.depth = static_cast<uint8_t>(depth);
    // Clearing positions past the depth keeps leftovers of deeper sibling paths out of the leaf,
    // so equal leaves produce equal keys in leaf_for.
    for (size_t i = depth; i < MAX_PATTERN_SIZE; ++i) l.literal[i] = 0, l.value[i] = 0;
    uint8_t flags = 0;
    do {
      Module m;
      m.leaf = leaf_index;
      m.crc_len = r_.u8();
      m.crc = r_.be<uint16_t>();
      do {
        if (out_.modules.size() >= MAX_MODULES) fail("too many modules");
        Module mod = m;
        mod.length = offset_field();
        if (mod.length > MAX_MODULE_LENGTH) fail("module length out of range");
        mod.name_first = static_cast<uint32_t>(out_.names.size());
        uint32_t offset = 0;
        do {
          if (out_.names.size() - mod.name_first >= MAX_NAMES_PER_MODULE) fail("too many names in one module");
          // Name offsets are delta-coded from the previous name: the deltas 0 and 0x10 give the
          // offsets 0 and 0x10. An overflow is rejected.
          uint32_t delta = offset_field();
          if (__builtin_add_overflow(offset, delta, &offset)) fail("name offset overflows");
          uint8_t nflags = 0;
          if (peek() < 0x20) nflags = r_.u8();
          size_t start = r_.offset(), n = 0;
          while (r_.u8_at(start + n) >= 0x20) {
            if (++n > MAX_NAME_LENGTH) fail("name longer than " + std::to_string(MAX_NAME_LENGTH) + " bytes");
          }
          if (n == 0) fail("empty name");
          Name nm;
          nm.offset = offset;
          nm.name = std::string(reinterpret_cast<const char*>(r_.bytes(n).data()), n);
          nm.local = nflags & NAME_LOCAL;
          nm.collision = nflags & NAME_COLLISION;
          out_.names.push_back(std::move(nm));
          flags = r_.u8();
        } while (flags & PARSE_MORE_NAMES);
        mod.name_count = static_cast<uint32_t>(out_.names.size()) - mod.name_first;
        mod.tail_first = static_cast<uint32_t>(out_.tails.size());
        if (flags & PARSE_TAILS) {
          uint32_t n = count_field(MAX_TAIL_BYTES, "tail bytes");
          for (uint32_t i = 0; i < n; ++i) {
            // Each tail entry carries its own offset, not a delta; add_tail merges consecutive
            // offsets into one run.
            uint32_t offset = offset_field();
            out_.add_tail(mod, offset, r_.u8());
          }
        }
        mod.ref_first = static_cast<uint32_t>(out_.refs.size());
        if (flags & PARSE_REFS) {
          uint32_t n = count_field(MAX_REFERENCES, "references");
          for (uint32_t i = 0; i < n; ++i) {
            Reference ref;
            ref.offset = offset_field();
            uint32_t len = r_.u8();
            // A length byte of 0 means the real length follows as a vu32.
            if (len == 0) len = vu32();
            ref.name = name_bytes(len);
            out_.refs.push_back(std::move(ref));
          }
        }
        mod.ref_count = static_cast<uint32_t>(out_.refs.size()) - mod.ref_first;
        out_.modules.push_back(mod);
      } while (flags & PARSE_MORE_MODULES);
    } while (flags & PARSE_MORE_GROUPS);
  }

  SigReader r_;
  int version_;
  size_t pattern_size_;
  Staging& out_;
  Leaf path_;
};

bool is_zlib_header(std::span<const uint8_t> b) {
  // Checks for deflate (method 8) in CMF and for the 16-bit CMF/FLG value being a multiple of 31,
  // as the zlib format requires; for example 78 9C gives 0x789C = 31 × 996.
  return b.size() >= 2 && (b[0] & 0x0F) == 8 && ((b[0] << 8) | b[1]) % 31 == 0;
}

// ---- .pat

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_hex(std::string_view s, uint32_t& out) {
  // At most 8 digits, so the value cannot overflow 32 bits; out is left untouched on failure.
  if (s.empty() || s.size() > 8) return false;
  uint32_t v = 0;
  for (char c : s) {
    int d = hex_digit(c);
    if (d < 0) return false;
    v = (v << 4) | uint32_t(d);
  }
  out = v;
  return true;
}

// Hex bytes with ".." wildcards; calls f(index, literal, value) per byte.
template <typename F>
bool parse_bytes(std::string_view s, F&& f) {
  // An odd length is rejected. A '.' paired with any character but '.' falls through to hex_digit
  // and fails.
  if (s.size() % 2) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    if (s[i] == '.' && s[i + 1] == '.') {
      f(i / 2, false, uint8_t(0));
      continue;
    }
    int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    f(i / 2, true, uint8_t(hi << 4 | lo));
  }
  return true;
}

class PatParser {
 public:
  PatParser(Staging& out) : out_(out) {}

  // Splits the line on spaces and tabs. The fields are the pattern, the CRC length, the CRC, the
  // module length, and then names, references and tail fields.
  void line(std::string_view text) {
    std::vector<std::string_view>& tok = tok_;
    tok.clear();
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
      size_t j = i;
      while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
      if (j > i) tok.push_back(text.substr(i, j - i));
      i = j;
    }
    if (tok.size() < 5) throw SignatureError("too few fields");
    Leaf leaf;
    leaf.pattern_size = 32;
    if (tok[0].size() > 64) throw SignatureError("pattern longer than 32 bytes");
    size_t depth = 0;
    if (!parse_bytes(tok[0], [&](size_t k, bool lit, uint8_t v) {
          leaf.literal[k] = lit;
          leaf.value[k] = v;
          // The depth is one past the last literal byte, so trailing wildcards add nothing to the
          // leaf key.
          if (lit) depth = k + 1;
        }))
      throw SignatureError("bad pattern '" + std::string(tok[0]) + "'");
    leaf.depth = static_cast<uint8_t>(depth);
    Module m;
    uint32_t v;
    // Exactly two hex digits for the CRC length and exactly four for the CRC.
    if (tok[1].size() != 2 || !parse_hex(tok[1], v)) throw SignatureError("bad CRC length");
    m.crc_len = static_cast<uint8_t>(v);
    if (tok[2].size() != 4 || !parse_hex(tok[2], v)) throw SignatureError("bad CRC");
    m.crc = static_cast<uint16_t>(v);
    if (!parse_hex(tok[3], v) || v > MAX_MODULE_LENGTH) throw SignatureError("bad module length");
    m.length = v;
    if (out_.modules.size() >= MAX_MODULES) throw SignatureError("too many modules");
    m.name_first = static_cast<uint32_t>(out_.names.size());
    m.ref_first = static_cast<uint32_t>(out_.refs.size());
    m.tail_first = static_cast<uint32_t>(out_.tails.size());
    bool has_public = false;
    for (size_t k = 4; k < tok.size(); ++k) {
      std::string_view t = tok[k];
      if (t[0] == ':' || t[0] == '^') {
        // A trailing '@' marks a local name; it is stripped from the offset for '^' fields as
        // well.
        bool local = t.size() > 1 && t.back() == '@';
        std::string_view off = t.substr(1, t.size() - 1 - (local ? 1 : 0));
        uint32_t o;
        if (!parse_hex(off, o)) throw SignatureError("bad name offset '" + std::string(t) + "'");
        if (k + 1 >= tok.size()) throw SignatureError("name missing after '" + std::string(t) + "'");
        std::string_view name = tok[++k];
        if (name.size() > MAX_NAME_LENGTH) throw SignatureError("name too long");
        if (t[0] == ':') {
          if (m.name_count >= MAX_NAMES_PER_MODULE) throw SignatureError("too many names");
          out_.names.push_back(Name{o, std::string(name), local, false});
          ++m.name_count;
          // Set by every ':' field, local ones included, so a line needs at least one ':' name to
          // be accepted.
          has_public = true;
        } else {
          if (m.ref_count >= MAX_REFERENCES) throw SignatureError("too many references");
          out_.refs.push_back(Reference{o, std::string(name)});
          ++m.ref_count;
        }
      } else if (t[0] == '(') {
        // dumpsig-style tail byte "(0050: 0D)"; offset from the module start.
        uint32_t o, b;
        if (t.back() != ':' || !parse_hex(t.substr(1, t.size() - 2), o) || k + 1 >= tok.size() ||
            tok[k + 1].size() != 3 || tok[k + 1].back() != ')' || !parse_hex(tok[k + 1].substr(0, 2), b))
          throw SignatureError("bad tail byte '" + std::string(t) + "'");
        ++k;
        // dumpsig offsets count from the module start, while stored tail offsets count from the
        // end of the CRC region. With a CRC length of 0x10, offset 0x50 is stored as 0x20.
        uint32_t base = 32u + m.crc_len;
        if (o < base) continue;  // inside pattern or CRC region: already covered
        add_tail(m, o - base, static_cast<uint8_t>(b));
      } else if (k + 1 == tok.size()) {
        if (!parse_bytes(t, [&](size_t idx, bool lit, uint8_t val) {
              if (lit) add_tail(m, static_cast<uint32_t>(idx), val);
            }))
          throw SignatureError("bad tail bytes");
      } else {
        throw SignatureError("unexpected field '" + std::string(t.substr(0, 64)) + "'");
      }
    }
    if (!has_public) throw SignatureError("line without a name");
    // Each line gets its own staged leaf; commit merges identical ones through leaf_for.
    out_.leaves.push_back(leaf);
    m.leaf = static_cast<uint32_t>(out_.leaves.size() - 1);
    out_.modules.push_back(m);
    ++out_.nodes;
  }

 private:
  void add_tail(Module& m, uint32_t offset, uint8_t value) { out_.add_tail(m, offset, value); }
  Staging& out_;
  std::vector<std::string_view> tok_;  // fields of the current line, reused
};

// Lowercases only s, so suffix must already be lowercase.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char a = s[s.size() - suffix.size() + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != suffix[i]) return false;
  }
  return true;
}

}  // namespace

void SignatureTree::add_sig(std::span<const uint8_t> bytes, const std::string& source) {
  SigReader r(bytes);
  try {
    if (bytes.size() < 6 || std::memcmp(bytes.data(), "IDASGN", 6) != 0)
      throw SignatureError("not a .sig file (no IDASGN magic)");
    int version = r.u8_at(6);
    if (version < 5 || version > 10)
      throw SignatureError("unsupported .sig version " + std::to_string(version));
    uint16_t features = r.u16_at(0x10);
    size_t name_len = r.u8_at(0x22);
    // The pattern size is stored in the header from version 8 on; earlier versions always use 32.
    size_t pattern_size = version >= 8 ? r.u16_at(0x29) : 32;
    if (pattern_size == 0 || pattern_size > MAX_PATTERN_SIZE)
      throw SignatureError("pattern size " + std::to_string(pattern_size) + " out of range");
    // Header length by version: 0x25 for version 5, 0x29 for 6 and 7, 0x2B for 8 and 9, 0x2D for
    // 10. The library name follows the header.
    size_t header = version == 5 ? 0x25 : version <= 7 ? 0x29 : version <= 9 ? 0x2B : 0x2D;
    std::string library(r.string_at(header, name_len));
    auto body = bytes.subspan(header + name_len);
    std::string inflated;
    if (features & FEATURE_COMPRESSED) {
      // A compressed body is read as zlib when its first two bytes form a valid zlib header, and
      // as raw deflate otherwise.
      inflated = inflate_all(body, is_zlib_header(body) ? velk::util::InflateFormat::ZLIB : velk::util::InflateFormat::RAW,
                             source);
      body = std::span(reinterpret_cast<const uint8_t*>(inflated.data()), inflated.size());
    }
    Staging s;
    try {
      SigBody(body, version, pattern_size, s).parse();
    } catch (const SignatureError& first) {
      // Some writers put a version 9 header on a body with version 8 encodings.
      if (version != 9) throw;
      // A fresh Staging area drops anything the failed first pass read. If the retry fails too,
      // the first error is the one reported.
      Staging retry;
      try {
        SigBody(body, 8, pattern_size, retry).parse();
      } catch (const SignatureError&) {
        throw first;
      }
      s = std::move(retry);
    }
    // Commit comes before the library name, so a commit failure adds neither the modules nor the
    // name.
    Builder::commit(*this, s, source);
    Builder::add_library_name(*this, std::move(library));
  } catch (const SignatureError& e) {
    throw SignatureError(source + ": " + e.what());
  }
}

void SignatureTree::add_pat(std::string_view text, const std::string& source) {
  Staging s;
  PatParser parser(s);
  size_t pos = 0, line_no = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    // The length limit is applied before trailing CR, spaces and tabs are trimmed.
    if (line.size() > MAX_PAT_LINE)
      throw SignatureError(source + ":" + std::to_string(line_no) + ": line longer than " +
                           std::to_string(MAX_PAT_LINE) + " characters");
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    // Lines starting with '#' are comments; the arch header counts only before the first module.
    if (!line.empty() && line[0] == '#') {
      if (s.modules.empty()) {
        if (line == "# arch: i386") s.arch = Arch::I386;
        else if (line == "# arch: amd64") s.arch = Arch::AMD64;
      }
      continue;
    }
    // "---" ends the file; anything after it is ignored.
    if (line == "---") break;
    // A line that is empty after trimming, whitespace-only lines included, is an error.
    if (line.empty()) throw SignatureError(source + ":" + std::to_string(line_no) + ": empty line");
    try {
      parser.line(line);
    } catch (const SignatureError& e) {
      throw SignatureError(source + ":" + std::to_string(line_no) + ": " + e.what());
    }
  }
  // Nothing reaches the tree until every line has parsed; a file with no modules still adds its
  // source.
  Builder::commit(*this, s, source);
}

void SignatureTree::add_pat_gz(std::span<const uint8_t> bytes, const std::string& source) {
  // Decompresses every gzip member and parses the concatenated text as one .pat file.
  add_pat(inflate_all(bytes, velk::util::InflateFormat::GZIP, source), source);
}

void SignatureTree::add_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw velk::IOError("cannot read signature file " + path);
  in.seekg(0, std::ios::end);
  // tellg returns -1 on failure, which is clamped to 0.
  auto size = static_cast<size_t>(std::max<std::streamoff>(0, in.tellg()));
  if (size > MAX_FILE_SIZE)
    throw SignatureError(path + ": signature file larger than " + std::to_string(MAX_FILE_SIZE) + " bytes");
  in.seekg(0);
  std::vector<uint8_t> bytes(size);
  if (size && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    throw velk::IOError("cannot read signature file " + path);
  // The extension decides the format, ignoring case; ".pat.gz" does not end in ".pat", so the two
  // checks cannot both be true.
  bool sig = ends_with_ci(path, ".sig"), gz = ends_with_ci(path, ".pat.gz"), pat = ends_with_ci(path, ".pat");
  if (!sig && !gz && !pat) {
    // With an unknown extension the content decides: the IDASGN magic means .sig, 1F 8B means
    // gzip, and anything else is read as .pat text.
    sig = size >= 6 && std::memcmp(bytes.data(), "IDASGN", 6) == 0;
    gz = !sig && size >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B;
  }
  if (sig) add_sig(bytes, path);
  else if (gz) add_pat_gz(bytes, path);
  else add_pat(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), path);
}

SignatureTree load_signatures(const std::vector<std::string>& paths) {
  SignatureTree t;
  // Files are added in order; if one throws, the partly filled tree is discarded along with it.
  for (const auto& p : paths) t.add_file(p);
  return t;
}

}  // namespace kestrel::flirt
