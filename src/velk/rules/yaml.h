// Reading rule files: YAML text into a tree of plain data (null, booleans, integers,
// floating-point numbers, timestamps, texts, sequences and mappings).
//
// The reader sits on libyaml's event parser and does its own composing and typing, so that
// it can keep what a later writer needs to reproduce a file: every node knows where it
// starts and ends in the source (line, column and byte offset), every scalar its style and
// its text as written, mappings keep the order of their keys. Comments are not nodes; they
// are the source text between the spans of nodes.
//
// Typing follows the YAML 1.1 rules as the common Python loader applies them ("safe"
// loading): a plain scalar is a null, boolean, integer, float or timestamp when its text
// has that form, anything else is text, and quoted or block scalars are always text.
// No tag constructs a program object: !!str, !!int, !!float, !!bool, !!null, !!timestamp,
// !!seq and !!map are honoured (a value that does not fit its tag is an error), the bare
// "!" types a scalar as if it were plain, and every other tag (!!binary, !!set, !!omap,
// local and application tags) is an error.
// Plain dates and date-times (2001-12-14, 2001-12-14 21:59:43 -5) are timestamps, kept as
// their text once checked to be a real date and time.
//
// Choices where YAML leaves room or where the loader has quirks:
// - Only one document is read. A stream with a second document is an error; an empty
//   stream (or one with only comments) gives a null root.
// - A key repeated within one mapping keeps its last value, at the position of its first
//   occurrence, with the first key node (as a Python dictionary would). Keys compare by
//   value, so 1, 0x1, 1.0 and true are the same key; a sequence or mapping as a key is an
//   error.
// - Merge keys ("<<" as a plain key) are applied: the merged entries come first, then the
//   mapping's own entries, which win. A plain "<<" or "=" anywhere but as a key is an error
//   (as it is for the Python loader); "=" as a key is the text "=".
// - An alias is replaced by a copy of the anchored node (flag `from_alias` on the copy,
//   which keeps the anchored node's positions). A repeated anchor name, an alias to an
//   undefined anchor and an alias inside its own anchored node are errors.
// - The input must be UTF-8 (a leading byte order mark is skipped); anything that is not
//   valid UTF-8, and control characters YAML forbids, are errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velk/exceptions.h"

namespace velk::yaml {

// Nesting of sequences and mappings beyond this depth is refused: the tree is destroyed
// and copied recursively, and no rule file comes anywhere near it (they nest a few tens of
// levels at most).
inline constexpr size_t MAX_NESTING_DEPTH = 512;

// Aliases are expanded by copying, so a few lines of anchors and aliases can describe an
// exponentially large tree ("billion laughs"). Copies made for aliases (and the snapshot
// kept for each anchor) may add up to this many nodes and this many bytes of scalar text;
// rule files use no aliases at all, so the caps only have to be generous for hand-written
// files that do.
inline constexpr size_t MAX_ALIAS_COPIED_NODES = 100'000;
inline constexpr size_t MAX_ALIAS_COPIED_BYTES = 16 * 1024 * 1024;

// A syntax error, an encoding error or a document this reader refuses. `line` and
// `column` are 1-based (column in characters); 0 when unknown.
class YamlError : public ValueError {
 public:
  YamlError(std::string problem, size_t line, size_t column, std::string context = {},
            size_t context_line = 0, size_t context_column = 0);

  const std::string& problem() const { return problem_; }
  size_t line() const { return line_; }
  size_t column() const { return column_; }
  // What the parser was doing, e.g. "while parsing a block mapping"; may be empty.
  const std::string& context() const { return context_; }
  size_t context_line() const { return context_line_; }
  size_t context_column() const { return context_column_; }

 private:
  std::string problem_;
  size_t line_;
  size_t column_;
  std::string context_;
  size_t context_line_;
  size_t context_column_;
};

enum class Kind : uint8_t {
  Null,
  Bool,
  Int,        // fits `Integer` with -2^63 <= value <= 2^64-1
  BigInt,     // an integer outside that range: only its sign and text are kept
  Float,
  Timestamp,  // a date or date and time, kept as text (validated)
  String,
  Sequence,
  Mapping,
};

// "null", "bool", "int", "big int", "float", "timestamp", "string", "sequence", "mapping".
std::string_view kind_name(Kind kind);

// How a node is written: one of the first five for scalars, Block or Flow for collections.
enum class Style : uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded, Block, Flow };

// An explicit tag written on the node ("!!str 12"); None when there is none. NonSpecific
// is the bare "!", which types a scalar as if it were plain.
enum class Tag : uint8_t { None, NonSpecific, Str, Int, Float, Bool, Null, Timestamp, Seq, Map };

// An integer as sign and magnitude. For Kind::Int the value lies in -2^63 .. 2^64-1, so
// it converts to int64_t when negative and to uint64_t when not. Zero is never negative.
struct Integer {
  bool negative = false;
  uint64_t magnitude = 0;

  static Integer from_int64(int64_t value);
  static Integer from_uint64(uint64_t value) { return Integer{false, value}; }
  bool fits_int64() const;
  int64_t to_int64() const;    // requires fits_int64()
  uint64_t to_uint64() const;  // requires !negative
  std::string to_string() const;
  friend bool operator==(const Integer&, const Integer&) = default;
};

// A position in the source. `line` and `column` are 1-based (the column counts
// characters), `offset` is the byte offset in the text given to parse().
struct Mark {
  uint32_t line = 1;  // saturates at UINT32_MAX
  uint32_t column = 1;
  size_t offset = 0;
  friend bool operator==(const Mark&, const Mark&) = default;
};

struct MapEntry;

class Node {
 public:
  // Defined after MapEntry, which must be complete for the member vectors.
  Node();
  Node(const Node&);
  Node(Node&&) noexcept;
  Node& operator=(const Node&);
  Node& operator=(Node&&) noexcept;
  ~Node();

  Kind kind = Kind::Null;
  Style style = Style::Plain;
  Tag tag = Tag::None;
  bool from_alias = false;  // a copy made for an alias (positions are the anchored node's)
  bool boolean = false;     // Kind::Bool

  // Where the node starts (at its anchor or tag when it has one) and where it ends.
  Mark start;
  Mark end;
  // A scalar's own text in the source, after its anchor and tag: quotes, escapes and the
  // block header included. See source().
  size_t source_offset = 0;

  // A scalar's value as text, after unquoting, unescaping and folding: for plain scalars of
  // every kind the text as written ("0x10", "yes", "~"). Empty for collections.
  std::string text;

  Integer integer;       // Kind::Int; for Kind::BigInt only `negative` is meaningful
  double real = 0.0;     // Kind::Float

  std::vector<Node> items;       // Kind::Sequence
  std::vector<MapEntry> entries;  // Kind::Mapping, in the order of the source

  bool is_null() const { return kind == Kind::Null; }
  bool is_bool() const { return kind == Kind::Bool; }
  bool is_int() const { return kind == Kind::Int; }
  bool is_float() const { return kind == Kind::Float; }
  bool is_string() const { return kind == Kind::String; }
  bool is_sequence() const { return kind == Kind::Sequence; }
  bool is_mapping() const { return kind == Kind::Mapping; }
  bool is_scalar() const { return !is_sequence() && !is_mapping(); }
  bool is_number() const {
    return kind == Kind::Int || kind == Kind::BigInt || kind == Kind::Float;
  }

  // Number of items or entries (0 for scalars).
  size_t size() const;

  // The value of the entry whose key is the text `key` (a String key), or nullptr; also
  // nullptr when this is not a mapping. A scan: the mappings of rule files are small.
  const Node* find(std::string_view key) const;
  Node* find(std::string_view key);

  // A scalar as it appears in `document`, the text that was given to parse(): for
  // 'it''s' the seven characters with their quotes, for "a\tb" the escape as written.
  // For a collection, its whole span (comments inside included). Empty when `document`
  // is not the parsed text or the node was built by hand.
  std::string_view source(std::string_view document) const;

  // Building trees by hand (metadata added by the program, tests). Positions are left at
  // their defaults.
  static Node null();
  static Node from_bool(bool value);
  static Node from_integer(Integer value);
  static Node from_int64(int64_t value) { return from_integer(Integer::from_int64(value)); }
  static Node from_double(double value);
  static Node from_string(std::string value);
  static Node sequence();
  static Node mapping();

  // Mapping only: sets the value of the String key `key`, replacing it in place when
  // present and appending otherwise.
  void set(std::string_view key, Node value);
  // Mapping only: removes the entry with the String key `key`; false when there was none.
  bool erase(std::string_view key);
};

struct MapEntry {
  Node key;
  Node value;
};

inline Node::Node() = default;
inline Node::Node(const Node&) = default;
inline Node::Node(Node&&) noexcept = default;
inline Node& Node::operator=(const Node&) = default;
inline Node& Node::operator=(Node&&) noexcept = default;
inline Node::~Node() = default;

// Reads the first document of `text` and answers its root. Throws YamlError.
Node parse(std::string_view text);

}  // namespace velk::yaml
