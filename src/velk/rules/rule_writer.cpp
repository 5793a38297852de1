// Rule writer: a comment-keeping document model over the YAML reader, the meta update, an
// emitter for the rule layout, and the final text fix-ups. See rule_writer.h.
//
// Emitting and fixing up. The fix-ups move every "description:" that follows two blanks,
// from the first "features" on, two columns right. The emitter lays out the final text
// directly (descriptions under their feature's key) and then moves the descriptions that
// follow four or more blanks two columns left; the fix-ups move them back. The two steps
// undo each other wherever no "description:" follows exactly two or three blanks, which
// the emitter ensures for everything but comments by quoting the few keys and scalars
// that would break it.
#include "velk/rules/rule_writer.h"

#include "velk/rules/rules.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velk/exceptions.h"

namespace velk::rules {
namespace {

using yaml::Kind;
using yaml::Node;
using yaml::Style;
using yaml::Tag;


// libyaml accepts an implicit key only when its ":" is at most 1024 characters from the
// key's start; longer keys are written as explicit keys ("? key").
constexpr size_t MAX_IMPLICIT_KEY_BYTES = 1000;

constexpr std::string_view DESCRIPTION_KEY = "description:";
constexpr std::string_view NEGATIVE_HEX_TAG = "!!int '0x-";

// ---------------------------------------------------------------------------------------
// Text helpers

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Length of the line break at s[i] as libyaml sees it (LF, CR LF, CR, NEL, LS, PS), or 0.
size_t break_length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (s[i] == '\n') return 1;
  if (s[i] == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
  if (at(i) == 0xC2 && i + 1 < s.size() && at(i + 1) == 0x85) return 2;
  if (at(i) == 0xE2 && i + 2 < s.size() && at(i + 1) == 0x80 &&
      (at(i + 2) == 0xA8 || at(i + 2) == 0xA9)) {
    return 3;
  }
  return 0;
}

bool has_break(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (break_length(s, i)) return true;
  }
  return false;
}

// NEL, LS and PS: line breaks for libyaml that it keeps or folds in ways the reflowing
// below does not reproduce.
bool has_unicode_break(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\n' && s[i] != '\r' && break_length(s, i)) return true;
  }
  return false;
}

// Splits at LF, CR LF and CR.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t begin = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\n' || s[i] == '\r') {
      lines.push_back(s.substr(begin, i - begin));
      i += break_length(s, i);
      begin = i;
    } else {
      ++i;
    }
  }
  lines.push_back(s.substr(begin));
  return lines;
}

std::string_view trim_blanks_left(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view trim_blanks_right(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The code point at s[i] and the length of its UTF-8 sequence; length 0 when the bytes
// there are not valid UTF-8 (overlong forms and surrogates included).
std::pair<char32_t, size_t> decode_utf8(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  size_t length;
  char32_t cp;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return {0, 0};
  }
  if (i + length > s.size()) return {0, 0};
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, length};
}

// Characters a quoted or plain scalar may hold as they are (tab only where allowed).
bool printable(char32_t cp, bool allow_tab) {
  if (cp == '\t') return allow_tab;
  if (cp >= 0x20 && cp <= 0x7E) return true;
  if (cp < 0xA0) return false;
  return cp != 0x2028 && cp != 0x2029 && cp != 0xFEFF && cp != 0xFFFE && cp != 0xFFFF;
}

bool all_printable(std::string_view s, bool allow_tab) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, length] = decode_utf8(s, i);
    if (length == 0 || !printable(cp, allow_tab)) return false;
    i += length;
  }
  return true;
}

// Position of the next !!int '0x-DIGITS' at or after `from`, and its length.
std::optional<std::pair<size_t, size_t>> find_negative_hex_tag(std::string_view s, size_t from) {
  while ((from = s.find(NEGATIVE_HEX_TAG, from)) != std::string_view::npos) {
    size_t end = from + NEGATIVE_HEX_TAG.size();
    size_t digits = end;
    while (end < s.size() && is_hex_digit(s[end])) ++end;
    if (end > digits && end < s.size() && s[end] == '\'') return std::pair{from, end + 1 - from};
    ++from;
  }
  return std::nullopt;
}

// Text the fix-ups would change in a way the emitter cannot undo: "description:" after
// exactly two or three blanks, or a tagged negative hexadecimal number.
bool touched_by_fixups(std::string_view s) {
  for (size_t pos = 0; (pos = s.find(DESCRIPTION_KEY, pos)) != std::string_view::npos;
       pos += DESCRIPTION_KEY.size()) {
    size_t blanks = 0;
    while (blanks < pos && s[pos - 1 - blanks] == ' ') ++blanks;
    if (blanks == 2 || blanks == 3) return true;
  }
  return find_negative_hex_tag(s, 0).has_value();
}

// Replaces every `from` by `to` in s[begin..], left to right, without overlaps.
void replace_all(std::string& s, size_t begin, std::string_view from, std::string_view to) {
  for (size_t pos = begin; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

// ---------------------------------------------------------------------------------------
// Values

bool same_scalar(const Node& a, const Node& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Null: return true;
    case Kind::Bool: return a.boolean == b.boolean;
    case Kind::Int: return a.integer == b.integer;
    case Kind::BigInt: return a.integer.negative == b.integer.negative && a.text == b.text;
    case Kind::Float: return a.real == b.real || (std::isnan(a.real) && std::isnan(b.real));
    case Kind::Timestamp:
    case Kind::String: return a.text == b.text;
    default: return false;
  }
}

// Whether the plain scalar `text` reads back as `value`.
bool plain_reads_as(const std::string& text, const Node& value) {
  try {
    Node read = yaml::parse(text);
    return read.is_scalar() && read.style == Style::Plain && read.tag == Tag::None &&
           same_scalar(read, value);
  } catch (const std::exception&) {
    return false;
  }
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

// Double-quoted with escapes: reads back as `text` for any valid UTF-8 (a byte that is not
// valid UTF-8 becomes the code point of the same number). A blank before "description:"
// and the "!" of "!!int '0x-" are escaped so that the fix-ups leave the text alone.
std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  auto hex = [&out](char32_t cp, int digits, char letter) {
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    out += '\\';
    out += letter;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex_digits[(cp >> shift) & 0xF];
  };
  for (size_t i = 0; i < text.size();) {
    auto [cp, length] = decode_utf8(text, i);
    if (length == 0) {
      hex(static_cast<unsigned char>(text[i]), 2, 'x');
      ++i;
      continue;
    }
    std::string_view rest = text.substr(i + length);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x00: out += "\\0"; break;
      case 0x07: out += "\\a"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0B: out += "\\v"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      case 0x85: out += "\\N"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      case ' ':
        if (rest.starts_with(DESCRIPTION_KEY)) hex(cp, 2, 'x');
        else out += ' ';
        break;
      case '!':
        if (rest.starts_with(NEGATIVE_HEX_TAG.substr(1))) hex(cp, 2, 'x');
        else out += '!';
        break;
      default:
        if (printable(cp, false)) out.append(text.substr(i, length));
        else if (cp <= 0xFF) hex(cp, 2, 'x');
        else hex(cp, 4, 'u');
    }
    i += length;
  }
  out += '"';
  return out;
}

// Whether `text` can be written as a plain scalar in block context and reads back as the
// same text. Conservative: anything doubtful is quoted.
bool plain_ok(const std::string& text) {
  if (text.empty() || !all_printable(text, false)) return false;
  static constexpr std::string_view bad_first = "-?:,[]{}#&*!|>'\"%@` ";
  if (bad_first.find(text.front()) != std::string_view::npos) return false;
  if (text.back() == ' ' || text.back() == ':') return false;
  if (text.starts_with("...") || text.find(": ") != std::string::npos ||
      text.find(" #") != std::string::npos || touched_by_fixups(text)) {
    return false;
  }
  return plain_reads_as(text, Node::from_string(text));
}

std::string string_form(const std::string& text) {
  if (plain_ok(text)) return text;
  if (!has_break(text) && all_printable(text, true) && !touched_by_fixups(text)) {
    return single_quoted(text);
  }
  return double_quoted(text);
}

std::string_view tag_prefix(Tag tag) {
  switch (tag) {
    case Tag::NonSpecific: return "! ";
    case Tag::Str: return "!!str ";
    case Tag::Int: return "!!int ";
    case Tag::Float: return "!!float ";
    case Tag::Bool: return "!!bool ";
    case Tag::Null: return "!!null ";
    case Tag::Timestamp: return "!!timestamp ";
    default: return "";
  }
}

std::string_view tag_for_kind(Kind kind) {
  switch (kind) {
    case Kind::Int:
    case Kind::BigInt: return "!!int ";
    case Kind::Float: return "!!float ";
    case Kind::Bool: return "!!bool ";
    case Kind::Timestamp: return "!!timestamp ";
    default: return "";
  }
}

// A scalar written from its value alone.
std::string generated_form(const Node& value, bool as_key) {
  switch (value.kind) {
    case Kind::Null: return as_key ? "null" : "";
    case Kind::Bool: return value.boolean ? "true" : "false";
    case Kind::String: return string_form(value.text);
    default: break;
  }
  // Numbers and dates: their notation (0x10, 1_000) when it reads back as plain, else a
  // canonical one, else the text under its tag.
  if (plain_reads_as(value.text, value)) return value.text;
  std::string canonical = value.kind == Kind::Int     ? value.integer.to_string()
                          : value.kind == Kind::Float ? Node::from_double(value.real).text
                                                      : value.text;
  if (plain_reads_as(canonical, value)) return canonical;
  return std::string(tag_for_kind(value.kind)) + double_quoted(value.text);
}

// ---------------------------------------------------------------------------------------
// Document model

struct DocEntry;

struct DocNode {
  Kind kind = Kind::Null;
  Node scalar;                // scalars: the value (kind, tag, style, text)
  std::string_view source;    // scalars read from the text: the scalar as written
  bool from_text = false;     // read from the definition (else new from the meta)
  bool from_alias = false;    // a copy made for an alias: its positions are elsewhere
  size_t start = 0;           // byte offsets of the node in the definition
  size_t end = 0;
  size_t column = 0;          // collections: the column of their keys or dashes
  std::vector<DocEntry> entries;  // mapping entries or sequence items (no key)
  std::vector<std::string> end_comments;  // full-line comments after the last entry

  bool is_collection() const { return kind == Kind::Sequence || kind == Kind::Mapping; }
  bool is_block_collection() const { return is_collection() && !entries.empty(); }
};

struct DocEntry {
  DocNode key;  // mappings only
  DocNode value;
  std::vector<std::string> before;  // full-line comments on the lines before the entry
  std::string key_comment;  // end-of-line comment after "key:", with the blanks before it
  std::string trailing;     // end-of-line comment after a scalar value, with its blanks
};

size_t collection_column(const Node& node, std::string_view text) {
  size_t column = node.start.column - 1;
  bool has_properties = node.start.offset < text.size() &&
                        (text[node.start.offset] == '&' || text[node.start.offset] == '!');
  if (!has_properties) return column;
  // The start is at the anchor or tag; take the first entry's position instead.
  if (node.is_mapping() && !node.entries.empty()) return node.entries[0].key.start.column - 1;
  if (node.is_sequence() && !node.items.empty()) {
    size_t item = node.items[0].start.column - 1;
    return item >= 2 ? item - 2 : 0;
  }
  return column;
}

DocNode read_node(const Node& node, std::string_view text) {
  DocNode doc;
  doc.kind = node.kind;
  doc.from_text = true;
  doc.from_alias = node.from_alias;
  doc.start = node.start.offset;
  doc.end = node.end.offset;
  if (node.is_scalar()) {
    doc.scalar = node;
    doc.source = node.source(text);
    return doc;
  }
  doc.column = collection_column(node, text);
  if (node.is_mapping()) {
    doc.entries.reserve(node.entries.size());
    for (const auto& entry : node.entries) {
      DocEntry& e = doc.entries.emplace_back();
      e.key = read_node(entry.key, text);
      e.value = read_node(entry.value, text);
    }
  } else {
    doc.entries.reserve(node.items.size());
    for (const auto& item : node.items) doc.entries.emplace_back().value = read_node(item, text);
  }
  return doc;
}

DocNode new_node(const Node& node) {
  DocNode doc;
  doc.kind = node.kind;
  if (node.is_scalar()) {
    doc.scalar = node;
    return doc;
  }
  if (node.is_mapping()) {
    for (const auto& entry : node.entries) {
      DocEntry& e = doc.entries.emplace_back();
      e.key = new_node(entry.key);
      e.value = new_node(entry.value);
    }
  } else {
    for (const auto& item : node.items) doc.entries.emplace_back().value = new_node(item);
  }
  return doc;
}

bool same_value(const DocNode& doc, const Node& node) {
  if (doc.kind != node.kind) return false;
  if (!doc.is_collection()) return same_scalar(doc.scalar, node);
  if (doc.entries.size() != node.size()) return false;
  for (size_t i = 0; i < doc.entries.size(); ++i) {
    if (doc.kind == Kind::Mapping) {
      if (!same_scalar(doc.entries[i].key.scalar, node.entries[i].key) ||
          !same_value(doc.entries[i].value, node.entries[i].value)) {
        return false;
      }
    } else if (!same_value(doc.entries[i].value, node.items[i])) {
      return false;
    }
  }
  return true;
}

// As Python's truth value of the loaded data.
bool truthy(const DocNode& doc) {
  if (doc.is_collection()) return !doc.entries.empty();
  const Node& s = doc.scalar;
  switch (s.kind) {
    case Kind::Null: return false;
    case Kind::Bool: return s.boolean;
    case Kind::Int: return s.integer.magnitude != 0;
    case Kind::Float: return s.real != 0.0;
    case Kind::String: return !s.text.empty();
    default: return true;
  }
}

bool is_string_key(const DocNode& key, std::string_view text) {
  return key.kind == Kind::String && key.scalar.text == text;
}

DocEntry* find_entry(DocNode& map, std::string_view key) {
  for (auto& entry : map.entries) {
    if (is_string_key(entry.key, key)) return &entry;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Comments

// Walks the leaves (scalars and empty collections) in source order and attaches the
// comments in the gaps between them.
class CommentAttacher {
 public:
  CommentAttacher(std::string_view text, size_t begin) : text_(text), previous_end_(begin) {}

  void run(DocNode& root) {
    root_ = &root;
    visit_collection(root, Lead{});
    gap(previous_end_, text_.size(), Lead{});
  }

 private:
  // The entry that full-line comments before a leaf go to, and its column.
  struct Lead {
    DocEntry* entry = nullptr;
    size_t column = 0;
  };
  // Where an end-of-line comment after a leaf goes.
  struct Eol {
    DocEntry* entry = nullptr;
    bool key = false;
    size_t column = 0;
  };

  void visit(DocNode& node, Lead lead, Eol eol) {
    if (node.from_alias) return;
    if (node.is_block_collection()) {
      visit_collection(node, lead);
    } else {
      leaf(node, lead.entry ? lead : Lead{eol.entry, eol.column}, eol);
    }
  }

  void visit_collection(DocNode& node, Lead lead) {
    for (size_t i = 0; i < node.entries.size(); ++i) {
      DocEntry& e = node.entries[i];
      // A leaf that starts a sequence item (and the items around it that start with it)
      // leads with the outermost of them.
      Lead own{&e, node.column};
      Lead first = (i == 0 && lead.entry) ? lead : own;
      if (node.kind == Kind::Mapping) {
        visit(e.key, first, Eol{&e, true, node.column});
        visit(e.value, Lead{}, Eol{&e, false, node.column});
      } else {
        visit(e.value, first, Eol{&e, false, node.column});
      }
    }
    closed_.push_back(&node);
  }

  void leaf(DocNode& node, Lead lead, Eol eol) {
    // Merged and repeated keys put nodes out of source order; they get no comments.
    if (node.start < previous_end_ || node.end < node.start) return;
    gap(previous_end_, node.start, lead);
    closed_.clear();
    previous_end_ = node.end;
    previous_ = eol;
    previous_is_block_scalar_ = !node.is_collection() && (node.scalar.style == Style::Literal ||
                                                         node.scalar.style == Style::Folded);
  }

  // Whether the byte at i ends a blank or a line break.
  bool ends_blank_or_break(size_t i) const {
    char c = text_[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return true;
    return (i >= 1 && break_length(text_, i - 1) == 2 && text_[i - 1] != '\r') ||
           (i >= 2 && break_length(text_, i - 2) == 3);
  }

  bool at_line_start(size_t i) const { return i == 0 || text_[i - 1] == '\n' || text_[i - 1] == '\r'; }

  // Text between two leaves: blanks, breaks, indicators, anchors, aliases, tags, document
  // markers, directives and comments.
  void gap(size_t from, size_t to, Lead lead) {
    static constexpr std::string_view flow_indicators = ",[]{}";
    size_t i = from;
    while (i < to) {
      char c = text_[i];
      if (c == '#' && (i == from || ends_blank_or_break(i - 1))) {
        size_t j = i;
        while (j < to && break_length(text_, j) == 0) ++j;
        comment(i, j, from, lead);
        i = j;
      } else if (c == '%' && at_line_start(i)) {
        while (i < to && break_length(text_, i) == 0) ++i;
      } else if (c == '!' && i + 1 < to && text_[i + 1] == '<') {
        while (i < to && text_[i] != '>') ++i;
      } else if (c == '&' || c == '*') {
        ++i;
        while (i < to && is_anchor_char(text_[i])) ++i;
      } else if (c == '!') {
        while (i < to && text_[i] != ' ' && text_[i] != '\t' && break_length(text_, i) == 0 &&
               flow_indicators.find(text_[i]) == std::string_view::npos) {
          ++i;
        }
      } else {
        ++i;
      }
    }
  }

  // The characters libyaml allows in anchor and alias names.
  static bool is_anchor_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c == '_' || c == '-';
  }

  size_t column_of(size_t offset) const {
    size_t column = 0;
    for (size_t i = offset; i > 0 && text_[i - 1] != '\n' && text_[i - 1] != '\r'; --i) {
      if ((static_cast<unsigned char>(text_[i - 1]) & 0xC0) != 0x80) ++column;
    }
    return column;
  }

  void comment(size_t begin, size_t end, size_t gap_begin, Lead lead) {
    std::string body(trim_blanks_right(text_.substr(begin, end - begin)));
    bool same_line = previous_.entry && !previous_is_block_scalar_;
    for (size_t i = gap_begin; same_line && i < begin; ++i) {
      if (break_length(text_, i)) same_line = false;
    }
    if (same_line) {
      std::string& slot = previous_.key ? previous_.entry->key_comment : previous_.entry->trailing;
      if (slot.empty()) {
        size_t blanks = begin;
        while (blanks > gap_begin && (text_[blanks - 1] == ' ' || text_[blanks - 1] == '\t')) --blanks;
        slot = (blanks < begin ? std::string(text_.substr(blanks, begin - blanks)) : " ") + body;
        return;
      }
    }
    size_t column = column_of(begin);
    if (!lead.entry || column > lead.column) {
      for (DocNode* block : closed_) {
        if (block->column <= column) {
          block->end_comments.push_back(std::move(body));
          return;
        }
      }
    }
    if (lead.entry) lead.entry->before.push_back(std::move(body));
    else root_->end_comments.push_back(std::move(body));
  }

  std::string_view text_;
  DocNode* root_ = nullptr;
  size_t previous_end_;
  Eol previous_;
  bool previous_is_block_scalar_ = false;
  // Block collections that ended since the last leaf, innermost first.
  std::vector<DocNode*> closed_;
};

// ---------------------------------------------------------------------------------------
// Scalars as written

struct Rendered {
  std::string text;
  bool block = false;  // a literal or folded scalar: ends with its own line break
};

// Continuation lines of a multi-line plain or quoted scalar, indented for the new place.
// Their leading blanks are not content (libyaml strips them when folding).
std::string reflow(std::string_view source, size_t indent) {
  std::vector<std::string_view> lines = split_lines(source);
  std::string out(lines[0]);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = trim_blanks_left(lines[i]);
    out += '\n';
    if (!line.empty()) {
      out.append(indent, ' ');
      out += line;
    }
  }
  return out;
}

// A literal or folded scalar with its content shifted to `indent`; nullopt when it has to
// be written from its value instead.
std::optional<std::string> shift_block_scalar(const Node& value, std::string_view source,
                                              size_t indent) {
  size_t header_end = 0;
  while (header_end < source.size() && source[header_end] != '\n' && source[header_end] != '\r') {
    ++header_end;
  }
  std::string_view header = source.substr(0, header_end);
  bool keep = false;
  for (size_t i = 1; i < header.size() && i <= 2; ++i) {
    if (header[i] >= '0' && header[i] <= '9') return std::nullopt;  // explicit indentation
    if (header[i] == '+') keep = true;
  }
  if (keep && value.text.ends_with("\n\n")) return std::nullopt;
  if (header_end == source.size()) return std::nullopt;
  std::vector<std::string_view> lines =
      split_lines(source.substr(header_end + break_length(source, header_end)));
  auto leading_spaces = [](std::string_view line) {
    size_t n = 0;
    while (n < line.size() && line[n] == ' ') ++n;
    return n;
  };
  std::optional<size_t> old_indent;
  size_t leading_blank_max = 0;
  for (std::string_view line : lines) {
    size_t n = leading_spaces(line);
    if (n < line.size()) {
      old_indent = n;
      break;
    }
    leading_blank_max = std::max(leading_blank_max, n);
  }
  if (!old_indent || leading_blank_max > *old_indent) return std::nullopt;
  // The last piece is not followed by a break: the indentation of the line after the
  // scalar, or, at the end of the text, a last line of content.
  if (leading_spaces(lines.back()) == lines.back().size() &&
      lines.back().size() <= *old_indent) {
    lines.pop_back();
  }

  std::string out(trim_blanks_right(header));
  if (!value.text.ends_with('\n') && header.find('-') > 2) {
    // A scalar that ends the text without a line break has none in its value; written
    // with a break after it, it needs the strip indicator to keep it that way.
    if (out.size() > 1 && out[1] == '+') out.erase(1, 1);
    else if (out.size() > 2 && out[2] == '+') out.erase(2, 1);
    out.insert(1, "-");
  }
  out += '\n';
  for (std::string_view line : lines) {
    size_t n = leading_spaces(line);
    if (n == line.size()) {
      if (n > *old_indent) out.append(indent, ' ').append(line.substr(*old_indent));
    } else {
      if (n < *old_indent) return std::nullopt;
      out.append(indent, ' ').append(line.substr(*old_indent));
    }
    out += '\n';
  }
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

// The scalar's text as written, when it is consistent with its style and value (a plain
// scalar on one line is its value; quoted ones start and end with their quote; block
// scalars start with their indicator). Anything else is not trusted and the scalar is
// written from its value.
std::optional<std::string_view> trusted_source(const DocNode& doc) {
  if (!doc.from_text) return std::nullopt;
  std::string_view source = doc.source;
  const Node& value = doc.scalar;
  switch (value.style) {
    case Style::Plain:
      if (has_break(source)) {
        std::string_view first = source.substr(0, source.find_first_of("\r\n"));
        if (!std::string_view(value.text).starts_with(trim_blanks_right(first))) return std::nullopt;
      } else if (source != value.text) {
        return std::nullopt;
      }
      return source;
    case Style::SingleQuoted:
    case Style::DoubleQuoted: {
      char quote = value.style == Style::SingleQuoted ? '\'' : '"';
      if (source.size() < 2 || source.front() != quote || source.back() != quote) return std::nullopt;
      return source;
    }
    case Style::Literal:
    case Style::Folded:
      if (source.empty() || source.front() != (value.style == Style::Literal ? '|' : '>')) {
        return std::nullopt;
      }
      return source;
    default: return std::nullopt;
  }
}

// Inside [ ] and { } a plain scalar may be "-", "?" or ":" followed by a blank or nothing;
// after "key: " those start a sequence entry, a complex key or a value.
bool indicator_alone(std::string_view plain) {
  return (plain[0] == '-' || plain[0] == '?' || plain[0] == ':') &&
         (plain.size() == 1 || plain[1] == ' ' || plain[1] == '\t' || plain[1] == '\n' ||
          plain[1] == '\r');
}

// A scalar from the text as written, at a place whose continuation lines are indented by
// `indent`; nullopt when it cannot stay as written.
std::optional<Rendered> source_form(const DocNode& doc, size_t indent) {
  const Node& value = doc.scalar;
  auto trusted = trusted_source(doc);
  if (!trusted || has_unicode_break(*trusted)) return std::nullopt;
  std::string_view source = *trusted;
  std::string_view tag = tag_prefix(value.tag);
  switch (value.style) {
    case Style::Plain:
    case Style::SingleQuoted:
    case Style::DoubleQuoted:
      if (source.empty()) {
        if (value.style == Style::Plain && value.is_null() && tag.empty()) return Rendered{};
        return std::nullopt;
      }
      if (value.style == Style::Plain && indicator_alone(source)) return std::nullopt;
      return Rendered{std::string(tag) + reflow(source, indent), false};
    case Style::Literal:
    case Style::Folded:
      if (auto shifted = shift_block_scalar(value, source, indent)) {
        return Rendered{std::string(tag) + *shifted, true};
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

Rendered render_scalar(const DocNode& doc, size_t indent) {
  if (auto form = source_form(doc, indent); form && !touched_by_fixups(form->text)) {
    return *form;
  }
  return Rendered{generated_form(doc.scalar, false), false};
}

// ---------------------------------------------------------------------------------------
// Emitter

class Emitter {
 public:
  std::string take() { return std::move(out_); }

  void document(const DocNode& root) { mapping(root, 0, nullptr, false); }

 private:
  // What must start the first line of a collection written after "- ": the dashes (with
  // their indentation), and the column for comments that go before that line.
  struct Pending {
    std::string text;
    size_t column;
  };

  void comment_lines(const std::vector<std::string>& comments, size_t column) {
    for (const auto& comment : comments) {
      out_.append(column, ' ');
      out_ += comment;
      out_ += '\n';
    }
  }

  // Splits an entry's comments into the lines before it and the end-of-line comment, for
  // a value that can (or cannot) have one on its line.
  static std::string place_comments(const DocEntry& e, bool eol_allowed,
                                    std::vector<std::string>& before) {
    before = e.before;
    std::string eol;
    for (const std::string* c : {&e.key_comment, &e.trailing}) {
      if (c->empty()) continue;
      if (eol_allowed && eol.empty()) eol = *c;
      else before.emplace_back(trim_blanks_left(*c));
    }
    return eol;
  }

  std::string key_form(const DocNode& key, size_t blanks_before) {
    std::string text;
    auto source = trusted_source(key);
    if (source && !source->empty() && !has_break(*source) &&
        (key.scalar.style == Style::Plain || key.scalar.style == Style::SingleQuoted ||
         key.scalar.style == Style::DoubleQuoted)) {
      text = std::string(tag_prefix(key.scalar.tag)) + std::string(*source);
    } else {
      text = generated_form(key.scalar, true);
    }
    // Only text can hold what the fix-ups look for (numbers, booleans, nulls and dates
    // cannot), and double quotes always read back as text.
    if (key.kind == Kind::String && touched_by_fixups(std::string(blanks_before, ' ') + text + ":")) {
      text = double_quoted(key.scalar.text);
    }
    return text;
  }

  void mapping(const DocNode& map, size_t column, const Pending* pending, bool item_mapping) {
    for (size_t i = 0; i < map.entries.size(); ++i) {
      const DocEntry& e = map.entries[i];
      const Pending* p = i == 0 ? pending : nullptr;
      const bool nested = e.value.is_block_collection();
      Rendered value;
      if (!nested) value = render_value(e.value, column + 2);
      std::vector<std::string> before;
      std::string eol = place_comments(e, !value.block, before);

      comment_lines(before, p ? p->column : column);
      if (p) out_ += p->text;
      else out_.append(column, ' ');
      std::string key = key_form(e.key, p ? 1 : column);
      const bool explicit_key = key.size() > MAX_IMPLICIT_KEY_BYTES;
      if (explicit_key) {
        out_ += "? ";
        out_ += key;
        out_ += '\n';
        out_.append(column, ' ');
      } else {
        out_ += key;
      }
      out_ += ':';
      if (nested) {
        out_ += eol;
        out_ += '\n';
        if (e.value.kind == Kind::Mapping) {
          mapping(e.value, column + 2, nullptr, false);
        } else {
          sequence(e.value, item_mapping && !explicit_key ? column : column + 2, nullptr);
        }
        continue;
      }
      if (!value.text.empty()) {
        out_ += ' ';
        out_ += value.text;
      }
      if (!value.block) {
        out_ += eol;
        out_ += '\n';
      }
    }
    comment_lines(map.end_comments, column);
  }

  void sequence(const DocNode& seq, size_t column, const Pending* pending) {
    for (size_t i = 0; i < seq.entries.size(); ++i) {
      const DocEntry& item = seq.entries[i];
      const Pending* p = i == 0 ? pending : nullptr;
      const size_t comment_column = p ? p->column : column;
      std::string prefix = p ? p->text : std::string(column, ' ');
      prefix += "- ";
      const DocNode& v = item.value;
      std::vector<std::string> before;
      if (v.is_block_collection()) {
        place_comments(item, false, before);
        comment_lines(before, comment_column);
        Pending next{std::move(prefix), comment_column};
        if (v.kind == Kind::Mapping) mapping(v, column + 2, &next, true);
        else sequence(v, column + 2, &next);
        continue;
      }
      Rendered value = render_value(v, column + 2);
      std::string eol = place_comments(item, !value.block, before);
      comment_lines(before, comment_column);
      if (value.text.empty()) prefix.pop_back();
      out_ += prefix;
      out_ += value.text;
      if (!value.block) {
        out_ += eol;
        out_ += '\n';
      }
    }
    comment_lines(seq.end_comments, column);
  }

  // A scalar or an empty collection.
  static Rendered render_value(const DocNode& v, size_t indent) {
    if (v.kind == Kind::Mapping) return Rendered{"{}", false};
    if (v.kind == Kind::Sequence) return Rendered{"[]", false};
    return render_scalar(v, indent);
  }

  std::string out_;
};

// ---------------------------------------------------------------------------------------
// Meta

size_t meta_rank(const DocNode& key) {
  if (key.kind != Kind::String) return META_KEYS.size();
  auto it = std::find(META_KEYS.begin(), META_KEYS.end(), key.scalar.text);
  return static_cast<size_t>(it - META_KEYS.begin());
}

// Keys sort by code point; keys that are not text (rule files have none) sort by a text
// of their value that does not depend on its notation, so that the order is stable.
std::string sort_text(const DocNode& key) {
  const Node& k = key.scalar;
  switch (k.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return k.boolean ? "true" : "false";
    case Kind::Int: return k.integer.to_string();
    case Kind::Float: return Node::from_double(k.real).text;
    default: return k.text;
  }
}

bool is_hidden(const DocEntry& entry) {
  return entry.key.kind == Kind::String &&
         std::find(HIDDEN_META_KEYS.begin(), HIDDEN_META_KEYS.end(), entry.key.scalar.text) !=
             HIDDEN_META_KEYS.end() &&
         truthy(entry.value);
}

void update_meta(DocNode& rule, const Node& meta, std::string_view name) {
  DocEntry* meta_entry = find_entry(rule, "meta");
  if (!meta_entry) {
    DocEntry& e = rule.entries.emplace_back();
    e.key = new_node(Node::from_string("meta"));
    meta_entry = &e;
  }
  DocNode& target = meta_entry->value;
  if (target.kind != Kind::Mapping) target = new_node(Node::mapping());

  std::vector<DocEntry> source = std::move(target.entries);
  std::vector<bool> taken(source.size(), false);
  std::vector<DocEntry> result;
  auto set = [&](const Node& key, const Node& value) {
    for (size_t i = 0; i < source.size(); ++i) {
      if (!taken[i] && same_scalar(source[i].key.scalar, key)) {
        taken[i] = true;
        DocEntry& e = result.emplace_back(std::move(source[i]));
        if (!same_value(e.value, value)) e.value = new_node(value);
        return;
      }
    }
    DocEntry& e = result.emplace_back();
    e.key = new_node(key);
    e.value = new_node(value);
  };
  const Node name_value = Node::from_string(std::string(name));
  bool has_name = false;
  for (const auto& entry : meta.entries) {
    if (entry.key.kind == Kind::String && entry.key.text == "name") {
      set(entry.key, name_value);
      has_name = true;
    } else {
      set(entry.key, entry.value);
    }
  }
  if (!has_name) set(Node::from_string("name"), name_value);

  std::erase_if(result, is_hidden);
  std::stable_sort(result.begin(), result.end(), [](const DocEntry& a, const DocEntry& b) {
    size_t ra = meta_rank(a.key), rb = meta_rank(b.key);
    if (ra != rb) return ra < rb;
    if (ra < META_KEYS.size()) return false;
    return sort_text(a.key) < sort_text(b.key);
  });
  target.entries = std::move(result);
}

void move_to_end(DocNode& map, std::string_view key) {
  auto it = std::find_if(map.entries.begin(), map.entries.end(),
                         [&](const DocEntry& e) { return is_string_key(e.key, key); });
  if (it != map.entries.end()) std::rotate(it, it + 1, map.entries.end());
}

// Moves each "description:" that follows four or more blanks, from the first "features"
// on, two columns left: the inverse of the fix-up on text where no "description:" follows
// exactly two or three blanks.
std::string unshift_descriptions(std::string text) {
  size_t region = text.find("features");
  if (region != std::string::npos) replace_all(text, region, "    description:", "  description:");
  return text;
}

}  // namespace

std::string postprocess_rule_yaml(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  text += '\n';
  size_t region = text.find("features");
  if (region != std::string::npos) replace_all(text, region, "  description:", "    description:");
  if (find_negative_hex_tag(text, 0)) {
    std::string out;
    size_t done = 0;
    for (auto found = find_negative_hex_tag(text, 0); found;
         found = find_negative_hex_tag(text, done)) {
      auto [at, length] = *found;
      out.append(text, done, at - done);
      out += "-0x";
      size_t digits = at + NEGATIVE_HEX_TAG.size();
      out.append(text, digits, at + length - 1 - digits);
      done = at + length;
    }
    out.append(text, done, std::string::npos);
    text = std::move(out);
  }
  replace_all(text, 0, "\r\n", "\n");
  return text;
}

std::string format_rule_yaml(std::string_view definition, const yaml::Node& meta,
                             std::string_view name) {
  if (!meta.is_mapping()) throw ValueError("the rule's meta must be a mapping");
  Node parsed = yaml::parse(definition);
  const Node* rule_node = parsed.is_mapping() ? parsed.find("rule") : nullptr;
  if (!rule_node || !rule_node->is_mapping()) {
    throw ValueError("the rule definition must be a mapping with a \"rule\" mapping");
  }
  DocNode root = read_node(parsed, definition);
  size_t begin = definition.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  CommentAttacher(definition, begin).run(root);

  DocNode& rule = find_entry(root, "rule")->value;
  update_meta(rule, meta, name);
  move_to_end(rule, "meta");
  move_to_end(rule, "features");

  Emitter emitter;
  emitter.document(root);
  return postprocess_rule_yaml(unshift_descriptions(emitter.take()));
}

}  // namespace velk::rules
