// Writing a rule back to YAML: the rule file as read, with its meta mapping replaced by
// the rule's meta, laid out the way rule files are written.
//
// The writer works on the file's text, not on parsed data alone, so that what a person
// wrote survives: comments, key order, the quoting of scalars and the notation of numbers
// (0x10 stays 0x10). It builds a small document model on top of the YAML reader: every
// node read from the text keeps its source span, and every comment (the text between node
// spans) is attached to the nearest entry:
// - a comment at the end of a line that holds a scalar stays behind that scalar;
// - a comment at the end of a "key:" line whose value follows on the next lines stays
//   behind the key;
// - a comment on a line of its own goes before the entry that follows it, or, when it is
//   indented deeper than that entry and a block ends before it, after the last entry of
//   the innermost such block whose column is not deeper than the comment (so a comment
//   closing a list stays at the end of that list).
//
// Layout: block style; mapping keys two columns right of their parent key; sequence dashes
// two columns right of their key, except under a key of a mapping that is itself a
// sequence item ("- and:"), where the dashes stand under the key's first letter as rule
// files are conventionally written; no folding of long lines.
//
// Choices where the text cannot be kept as it is:
// - Flow collections ([a, b], {k: v}) are written in block style; empty ones stay [] and
//   {}. Comments inside them are attached to their items like any other.
// - Scalars keep their source text; multi-line ones get the indentation of their new
//   place (continuation lines of plain and quoted scalars, content lines of literal and
//   folded scalars shifted as a whole). Literal and folded scalars with an explicit
//   indentation indicator, kept ("|+") scalars ending in more than one line break (the
//   final fix-up would cut those) and scalars containing NEL, LS or PS line breaks are
//   written again from their value, double-quoted.
// - Tags on scalars are kept ("!!str 12"); tags on collections, anchors, directives and
//   document markers are dropped, and aliases are written out as copies of what they
//   refer to. The data reads back the same.
// - Values that are new or changed are written plain when that reads back as the same
//   value, else single-quoted, else double-quoted with escapes; null is written as
//   nothing after "key:" and as null when it is a key. Keys longer than 1000 bytes are
//   written as explicit keys ("? key").
// - The final fix-ups (postprocess_rule_yaml) must not change data: a scalar or key whose
//   text would be touched by them is written double-quoted with the affected character
//   escaped. Comments are not protected; the fix-ups may change their text once.
#pragma once

#include <string>
#include <string_view>

#include "velk/rules/yaml.h"

namespace velk::rules {

// The rule file `definition` formatted as YAML, with `meta` (the rule's meta mapping as
// the program holds it, including keys set by the loader) as its meta mapping and `name`
// as the value of its "name" key:
// - in the meta mapping of the text, keys that `meta` lacks are removed and every key of
//   `meta` is set to its value (the text's scalar style and comments are kept for values
//   that did not change); "name" is set to `name`;
// - "meta" and then "features" move to the end of the "rule" mapping;
// - meta keys are ordered: the program's meta keys in their fixed order ("name",
//   "namespace", ..., "examples"), then all others sorted by code point;
// - the hidden keys "velk/nursery" and "velk/path" are left out when their value is
//   present and true (not null, false, zero or empty);
// - then postprocess_rule_yaml.
// Throws yaml::YamlError when `definition` is not YAML, ValueError when its root is not a
// mapping with a "rule" mapping or `meta` is not a mapping.
std::string format_rule_yaml(std::string_view definition, const yaml::Node& meta,
                             std::string_view name);

// The fix-ups applied to emitted text, exactly: trailing line breaks are replaced by one;
// from the first occurrence of "features" on, every "  description:" becomes
// "    description:"; every !!int '0x-DIGITS' becomes -0xDIGITS; CR LF becomes LF.
std::string postprocess_rule_yaml(std::string text);

}  // namespace velk::rules
