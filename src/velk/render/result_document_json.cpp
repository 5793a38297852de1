// The JSON form of the result document: a compact writer that appends to one string, and a
// validating reader over nlohmann::ordered_json (which keeps the order of the "rules" map).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <unordered_map>

#include "velk/util/byte_source.h"
#include "velk/features/common_json.h"
#include "velk/render/result_document.h"
#include "velk/render/match_walk.h"

namespace velk::render {

using ojson = nlohmann::ordered_json;

// =======================================================================================
// Writing


namespace {

// Members of one object, each preceded by a comma but the first.
class ObjectWriter {
 public:
  // Writes '{' at construction and '}' at destruction, so the braces nest with C++ scopes. A
  // nested writer must go out of scope before its parent writes its next member; otherwise the
  // parent's comma lands inside the unclosed child. That is why nested writers below are wrapped
  // in blocks.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  // A copy would append its own closing brace, so copying is refused.
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Every member but the first gets a leading comma. The returned string is the one being written,
  // so the caller appends the value right after the colon. That value must be complete before the
  // next key is written.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    append_json_string(out_, name);
    out_.push_back(':');
    return out_;
  }
  void string(std::string_view name, std::string_view value) { append_json_string(key(name), value); }
  void optional_string(std::string_view name, const std::optional<std::string>& value) {
    if (value) string(name, *value);
  }
  // Plain decimal digits without quotes, so the reader's read_uint sees a JSON integer.
  void uint(std::string_view name, uint64_t value) { key(name) += std::to_string(value); }
  void boolean(std::string_view name, bool value) { key(name) += value ? "true" : "false"; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Separators go between items only, so an empty vector gives "[]". Each item writer appends to the
// same string it is given.
template <typename T, typename F>
void write_list(std::string& out, const std::vector<T>& items, F&& write_item) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    write_item(out, items[i]);
  }
  out.push_back(']');
}

void write_string_list(std::string& out, const std::vector<std::string>& items) {
  write_list(out, items, [](std::string& o, const std::string& s) { append_json_string(o, s); });
}

// Writes {"type":T} when the address has no value, {"type":T,"value":N} for one value, and
// {"type":T,"value":[a,b]} for a list.
void write_address(std::string& out, const FrozenAddress& a) {
  ObjectWriter o(out);
  o.string("type", a.type());
  if (a.value_size() == 0) return;  // "no address": the null value is left out
  std::string& v = o.key("value");
  if (!a.value_is_list()) {
    // The single value is cast to int64_t when it is marked negative, so it prints with a minus
    // sign. List elements below are always printed unsigned.
    if (a.value_is_negative())
      v += std::to_string(static_cast<int64_t>(a.value_at(0)));
    else
      v += std::to_string(a.value_at(0));
    return;
  }
  v.push_back('[');
  for (size_t i = 0; i < a.value_size(); ++i) {
    if (i) v.push_back(',');
    v += std::to_string(a.value_at(i));
  }
  v.push_back(']');
}

void write_address_list(std::string& out, const std::vector<FrozenAddress>& addresses) {
  write_list(out, addresses, write_address);
}

// A scalar or flat object of a feature's JSON form; null members are left out.
void write_json_value(std::string& out, const ojson& v) {
  // Arrays keep null items as null; only null members of objects are dropped, so {"a":1,"b":null}
  // becomes {"a":1}. Floats go through dump for nlohmann's number formatting. Null and every other
  // type print as null.
  switch (v.type()) {
    case ojson::value_t::string:
      append_json_string(out, v.get_ref<const std::string&>());
      break;
    case ojson::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      break;
    case ojson::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      break;
    case ojson::value_t::number_float:
      out += v.dump();
      break;
    case ojson::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case ojson::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        write_json_value(out, item);
      }
      out.push_back(']');
      break;
    }
    case ojson::value_t::object: {
      ObjectWriter o(out);
      for (const auto& [k, item] : v.items())
        if (!item.is_null()) write_json_value(o.key(k), item);
      break;
    }
    default:
      out += "null";
  }
}

// Goes through feature_to_json, so feature text follows write_json_value's rules, including
// dropped null members.
void write_feature(std::string& out, const Feature& feature) { write_json_value(out, feature_to_json(feature)); }

// Writes "type" first, then "description" when set, then the kind's own members. Any alternative
// other than the three named here gets only type and description, which read_statement reads back
// as a compound statement.
void write_statement(std::string& out, const StatementRecord& statement) {
  ObjectWriter o(out);
  o.string("type", statement_type(statement));
  std::visit(
      [&](const auto& s) {
        o.optional_string("description", s.description);
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, SomeStatement>) {
          o.uint("count", s.count);
        } else if constexpr (std::is_same_v<T, RangeStatement>) {
          o.uint("min", s.min);
          o.uint("max", s.max);
          write_feature(o.key("child"), s.child);
        } else if constexpr (std::is_same_v<T, SubscopeStatement>) {
          o.string("scope", rules::scope_name(s.scope));
        }
      },
      statement);
}

// The node is tagged: a "type" of "statement" or "feature", plus a member of that same name.
// read_node accepts this shape.
void write_node(std::string& out, const NodeRecord& node) {
  ObjectWriter o(out);
  if (const auto* statement = std::get_if<StatementNode>(&node)) {
    o.string("type", "statement");
    write_statement(o.key("statement"), statement->statement);
  } else {
    o.string("type", "feature");
    write_feature(o.key("feature"), std::get<FeatureNode>(node).feature);
  }
}

// Writes match trees. A tree shared by several references (a call rule's match below every
// thread rule that names it) is written once; each further reference copies its text.
class MatchWriter {
 public:
  // Members always come in this order: success, node, children, locations, captures.
  void write(std::string& out, const Match& match) {
    ObjectWriter o(out);
    o.boolean("success", match.success);
    write_node(o.key("node"), match.node);
    std::string& children = o.key("children");
    children.push_back('[');
    for (size_t i = 0; i < match.children.size(); ++i) {
      if (i) children.push_back(',');
      const MatchChildren::Shared* shared = match.children.shared(i);
      // A child with no shared handle, or a shared tree that has a single owner, is written in
      // place and not kept, because no other reference could reuse its text.
      if (!shared || shared->use_count() < 2) {
        write(children, match.children[i]);
        continue;
      }
      // try_emplace inserts an empty entry the first time a tree is seen. A hit means its text was
      // produced for an earlier reference, in this rule or any other rule written with the same
      // writer, and that text is copied verbatim.
      auto [it, added] = texts_.try_emplace(shared->get());
      if (!added) {
        children += it->second;
        continue;
      }
      // start marks where the subtree's text begins in children, so exactly those bytes can be
      // kept once the write returns.
      size_t start = children.size();
      write(children, **shared);
      // The map may have grown while the subtree was written.
      texts_[shared->get()].assign(children, start);
    }
    children.push_back(']');
    write_address_list(o.key("locations"), match.locations);
    // Captures become an object keyed by captured text, in the order they are stored in the match.
    ObjectWriter captures(o.key("captures"));
    for (const auto& [text, addresses] : match.captures) write_address_list(captures.key(text), addresses);
  }

 private:
  // Keyed by the address of the shared Match, so entries are meaningful only while the written
  // matches are alive and unchanged.
  std::unordered_map<const Match*, std::string> texts_;
};

// A fresh writer, so shared text is reused only within this one tree.
void write_match(std::string& out, const Match& match) { MatchWriter().write(out, match); }

// All five members are always written, and read_attack requires all five.
void write_attack(std::string& out, const AttackSpec& spec) {
  ObjectWriter o(out);
  write_string_list(o.key("parts"), spec.parts);
  o.string("tactic", spec.tactic);
  o.string("technique", spec.technique);
  o.string("subtechnique", spec.subtechnique);
  o.string("id", spec.id);
}

// Like write_attack: every member is always written, and read_mbc requires each one.
void write_mbc(std::string& out, const MBCSpec& spec) {
  ObjectWriter o(out);
  write_string_list(o.key("parts"), spec.parts);
  o.string("objective", spec.objective);
  o.string("behavior", spec.behavior);
  o.string("method", spec.method);
  o.string("id", spec.id);
}

void write_rule_metadata(std::string& out, const RuleMetadata& meta) {
  ObjectWriter o(out);
  o.string("name", meta.name);
  o.optional_string("namespace", meta.namespace_);
  write_string_list(o.key("authors"), meta.authors);
  {
    // Absent scopes are left out, and read_scopes treats a missing scope like null. The block
    // closes this object before "attack" is written.
    ObjectWriter scopes(o.key("scopes"));
    if (meta.scopes.static_) scopes.string("static", rules::scope_name(*meta.scopes.static_));
    if (meta.scopes.dynamic) scopes.string("dynamic", rules::scope_name(*meta.scopes.dynamic));
  }
  write_list(o.key("attack"), meta.attack, write_attack);
  write_list(o.key("mbc"), meta.mbc, write_mbc);
  write_string_list(o.key("references"), meta.references);
  write_string_list(o.key("examples"), meta.examples);
  o.string("description", meta.description);
  // Both flags are always written, although read_rule_metadata accepts them missing.
  o.boolean("lib", meta.lib);
  o.boolean("is_subscope_rule", meta.is_subscope_rule);
  // maec is the last member, so it needs no block. It is declared after o and destroyed first, so
  // its '}' comes before the outer one.
  ObjectWriter maec(o.key("maec"));
  maec.optional_string("analysis_conclusion", meta.maec.analysis_conclusion);
  maec.optional_string("analysis_conclusion_ov", meta.maec.analysis_conclusion_ov);
  maec.optional_string("malware_family", meta.maec.malware_family);
  maec.optional_string("malware_category", meta.maec.malware_category);
  maec.optional_string("malware_category_ov", meta.maec.malware_category_ov);
}

// Every addressed record in the layouts and counts writes its address under "address", which
// read_addressed requires.
void write_address_member(ObjectWriter& o, const FrozenAddress& a) { write_address(o.key("address"), a); }

// Only static analyses carry base_address and library_functions. read_analysis uses the presence
// of these keys to pick the static reader when reading back.
void write_static_analysis(std::string& out, const StaticAnalysis& a) {
  ObjectWriter o(out);
  o.string("format", a.format);
  o.string("arch", a.arch);
  o.string("os", a.os);
  o.string("extractor", a.extractor);
  write_string_list(o.key("rules"), a.rules);
  write_address(o.key("base_address"), a.base_address);
  {
    ObjectWriter layout(o.key("layout"));
    // Each function writes its address and the list of its matched basic blocks. A block record
    // holds only its address.
    write_list(layout.key("functions"), a.layout.functions, [](std::string& out2, const FunctionLayout& f) {
      ObjectWriter fo(out2);
      write_address_member(fo, f.address);
      write_list(fo.key("matched_basic_blocks"), f.matched_basic_blocks,
                 [](std::string& out3, const BasicBlockLayout& bb) {
                   ObjectWriter bo(out3);
                   write_address_member(bo, bb.address);
                 });
    });
  }
  {
    // "file" is one count; "functions" lists an address and a count per function.
    ObjectWriter counts(o.key("feature_counts"));
    counts.uint("file", a.feature_counts.file);
    write_list(counts.key("functions"), a.feature_counts.functions,
               [](std::string& out2, const FunctionFeatureCount& c) {
                 ObjectWriter co(out2);
                 write_address_member(co, c.address);
                 co.uint("count", c.count);
               });
  }
  write_list(o.key("library_functions"), a.library_functions, [](std::string& out2, const LibraryFunction& f) {
    ObjectWriter fo(out2);
    write_address_member(fo, f.address);
    fo.string("name", f.name);
  });
}

// Has no base address and no library functions, so read_analysis reads it back as dynamic.
void write_dynamic_analysis(std::string& out, const DynamicAnalysis& a) {
  ObjectWriter o(out);
  o.string("format", a.format);
  o.string("arch", a.arch);
  o.string("os", a.os);
  o.string("extractor", a.extractor);
  write_string_list(o.key("rules"), a.rules);
  {
    ObjectWriter layout(o.key("layout"));
    // Three levels nest here: processes hold matched threads, and threads hold matched calls.
    // Processes and calls also carry a name.
    write_list(layout.key("processes"), a.layout.processes, [](std::string& out2, const ProcessLayout& p) {
      ObjectWriter po(out2);
      write_address_member(po, p.address);
      po.string("name", p.name);
      write_list(po.key("matched_threads"), p.matched_threads, [](std::string& out3, const ThreadLayout& t) {
        ObjectWriter to(out3);
        write_address_member(to, t.address);
        write_list(to.key("matched_calls"), t.matched_calls, [](std::string& out4, const CallLayout& c) {
          ObjectWriter co(out4);
          write_address_member(co, c.address);
          co.string("name", c.name);
        });
      });
    });
  }
  // As the last member it needs no block; destructor order closes counts before o.
  ObjectWriter counts(o.key("feature_counts"));
  counts.uint("file", a.feature_counts.file);
  write_list(counts.key("processes"), a.feature_counts.processes, [](std::string& out2, const ProcessFeatureCount& c) {
    ObjectWriter co(out2);
    write_address_member(co, c.address);
    co.uint("count", c.count);
  });
}

// Members are written in the order read_metadata lists them. The timestamp is written as the text
// of str().
void write_metadata(std::string& out, const Metadata& meta) {
  ObjectWriter o(out);
  o.string("timestamp", meta.timestamp.str());
  o.string("version", meta.version);
  // A missing argv is left out entirely; read_metadata treats missing and null alike.
  if (meta.argv) write_string_list(o.key("argv"), *meta.argv);
  {
    ObjectWriter sample(o.key("sample"));
    sample.string("md5", meta.sample.md5);
    sample.string("sha1", meta.sample.sha1);
    sample.string("sha256", meta.sample.sha256);
    sample.string("path", meta.sample.path);
  }
  o.string("flavor", flavor_name(meta.flavor));
  // One of the two analyses is expected. When static_analysis() returns null, the dynamic analysis
  // is written in its place.
  if (const auto* s = meta.static_analysis())
    write_static_analysis(o.key("analysis"), *s);
  else
    write_dynamic_analysis(o.key("analysis"), *meta.dynamic_analysis());
}

// `flush` is called after each match; it may take the text written so far out of `out`.
template <typename Flush>
void write_rule_matches(std::string& out, const RuleMatches& rule, MatchWriter& matches, Flush&& flush) {
  // Each match becomes a two-item list of its address and its tree, the shape read_rule_matches
  // checks for.
  ObjectWriter o(out);
  write_rule_metadata(o.key("meta"), rule.meta);
  o.string("source", rule.source);
  write_list(o.key("matches"), rule.matches, [&](std::string& out2, const std::pair<FrozenAddress, Match>& pair) {
    out2.push_back('[');
    write_address(out2, pair.first);
    out2.push_back(',');
    matches.write(out2, pair.second);
    out2.push_back(']');
    // Called after a pair is closed, so a piece never ends inside a match. The open writers keep
    // their reference to out and go on appending after it is cleared.
    flush();
  });
}

// A single MatchWriter serves all rules, so a tree shared across rules is written out once and
// copied after that. Rules are written in the document's order.
template <typename Flush>
void write_document(std::string& out, const ResultDocument& doc, Flush&& flush) {
  ObjectWriter o(out);
  write_metadata(o.key("meta"), doc.meta);
  ObjectWriter rules_object(o.key("rules"));
  MatchWriter matches;
  for (const auto& [name, rule] : doc.rules) write_rule_matches(rules_object.key(name), rule, matches, flush);
}

}  // namespace

// The flush does nothing, so the whole document is appended after whatever out already holds.
void ResultDocument::append_json(std::string& out) const {
  write_document(out, *this, [] {});
}

// Writes the trees of match results as JSON, straight from the results: the text of the
// document from_velk would build, without building it. A tree that references share is
// written once and its text kept, up to MAX_KEPT_TEXT bytes in all; past that, such trees
// are written again at each reference.
class ResultTreeWriter {
 public:
  // 64 MiB of kept text, counted across all trees of one writer.
  static constexpr size_t MAX_KEPT_TEXT = size_t{64} << 20;

  // The walk is held by reference and must outlive the writer.
  explicit ResultTreeWriter(detail::MatchWalk& walk) : walk_(walk) {}

  // Writes the same members in the same order as MatchWriter::write. The node comes from
  // walk_.node_of instead of a stored record.
  void write(std::string& out, const Result& result) {
    const NodeRecord node = walk_.node_of(result);
    ObjectWriter o(out);
    o.boolean("success", result.success);
    write_node(o.key("node"), node);
    std::string& children = o.key("children");
    children.push_back('[');
    bool first = true;
    // A single first flag is shared by both loops below, so commas stay right when either the own
    // children or the referenced results are empty.
    auto comma = [&] {
      if (!first) children.push_back(',');
      first = false;
    };
    for (const Result& child : result.children) {
      comma();
      write(children, child);
    }
    // For a reference result, the walk supplies the referenced results. They are appended after
    // the own children and go through write_shared so their text can be reused.
    if (detail::is_reference(result))
      walk_.for_each_reference(result, [&](const Result& referenced) {
        comma();
        write_shared(children, referenced);
      });
    children.push_back(']');
    std::string& locations = o.key("locations");
    locations.push_back('[');
    // The brackets are always written. The addresses go inside only when shows_locations allows
    // them for this node and outcome; otherwise the list is empty.
    if (detail::shows_locations(node, result.success)) write_addresses(locations, result.locations);
    locations.push_back(']');
    ObjectWriter captures(o.key("captures"));
    // Only substring and regex results that carry matches write captures. Every other result gets
    // an empty object.
    if ((result.is_matched_substring() || result.is_matched_regex()) && result.matches) {
      for (const auto& entry : *result.matches) {
        std::string& list = captures.key(entry.text.str());
        list.push_back('[');
        write_addresses(list, entry.addresses);
        list.push_back(']');
      }
    }
  }

 private:
  // Writes only the comma-separated addresses; the caller adds the brackets. Each address is
  // frozen with freeze::from_velk and then written like a stored one.
  static void write_addresses(std::string& out, const AddressSet& addresses) {
    bool first = true;
    for (const Address& a : addresses) {
      if (!first) out.push_back(',');
      first = false;
      write_address(out, freeze::from_velk(a));
    }
  }

  // The first reference writes the tree and may keep its text. Later references copy that text, or
  // write the tree again if it was not kept.
  void write_shared(std::string& out, const Result& result) {
    if (auto it = texts_.find(&result); it != texts_.end()) {
      out += it->second;
      return;
    }
    const size_t start = out.size();
    write(out, result);
    // Each tree is checked against the remaining budget on its own. With 60 MiB kept, a 5 MiB tree
    // (65 > 64) is not kept and kept_ stays at 60, so a later 3 MiB tree is still kept.
    if (kept_ + (out.size() - start) <= MAX_KEPT_TEXT) {
      kept_ += out.size() - start;
      texts_.emplace(&result, out.substr(start));
    }
  }

  detail::MatchWalk& walk_;
  std::unordered_map<const Result*, std::string> texts_;
  // Total bytes held in texts_, never more than MAX_KEPT_TEXT.
  size_t kept_ = 0;
};

void ResultDocument::write_json(const TextSink& sink) const {
  std::string out;
  // Room for one piece plus a quarter: out is emptied once it reaches a piece, and the extra space
  // absorbs the match that carries it past that size.
  out.reserve(JSON_PIECE_SIZE + (JSON_PIECE_SIZE >> 2));
  {
    // The writers only ever append, so the text before the current match can go.
    write_document(out, *this, [&] {
      // Each piece except the last holds at least JSON_PIECE_SIZE bytes and ends right after a
      // match.
      if (out.size() < JSON_PIECE_SIZE) return;
      sink(out);
      out.clear();
    });
  }
  // The block above has ended, so every writer has already appended its closing bracket. The rest,
  // including the final '}', goes out here, and an empty remainder is not sent.
  if (!out.empty()) sink(out);
}

// Builds the same text as from_velk followed by write_json, but straight from the rule index and
// match results. Since the sink may already have received pieces, failures must surface before
// writing begins.
void write_json_document(const Metadata& meta, const RuleIndex& rules, const MatchResults& matches,
                         const TextSink& sink) {
  // Everything that can fail is checked before the first piece goes out.
  detail::MatchWalk walk(rules, matches);
  // Every rule named in the results must exist in the index, and every top-level tree must pass
  // walk.check. Otherwise an exception is thrown while the sink has still received nothing.
  for (const auto& entry : matches) {
    const rules::Rule* rule = rules.find(entry.name);
    if (!rule) throw RuntimeError(fmt::format("rule \"{}\" of the match results is not in the rule set", entry.name));
    // Subscope rules are skipped in both passes, so they never appear in the written "rules"
    // object.
    if (rule->is_subscope_rule()) continue;
    for (const auto& [address, result] : entry.matches) walk.check(result);
  }

  std::string out;
  out.reserve(JSON_PIECE_SIZE + (JSON_PIECE_SIZE >> 2));
  // Same rule as in write_json: a piece is sent only once it has reached JSON_PIECE_SIZE, and only
  // between matches.
  auto flush = [&] {
    if (out.size() < JSON_PIECE_SIZE) return;
    sink(out);
    out.clear();
  };
  {
    ObjectWriter o(out);
    write_metadata(o.key("meta"), meta);
    ObjectWriter rules_object(o.key("rules"));
    ResultTreeWriter trees(walk);
    for (const auto& entry : matches) {
      // Cannot return null here: the first pass has already thrown for any rule the index lacks.
      const rules::Rule* rule = rules.find(entry.name);
      if (rule->is_subscope_rule()) continue;
      ObjectWriter r(rules_object.key(entry.name));
      // The metadata is converted with RuleMetadata::from_velk, and "source" is the rule's
      // definition text.
      write_rule_metadata(r.key("meta"), RuleMetadata::from_velk(*rule));
      r.string("source", rule->definition());
      // key returns the writer's own string, so list is out itself; the loop below appends to out
      // directly.
      std::string& list = r.key("matches");
      list.push_back('[');
      for (size_t i = 0; i < entry.matches.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('[');
        write_address(out, freeze::from_velk(entry.matches[i].first));
        out.push_back(',');
        trees.write(out, entry.matches[i].second);
        out.push_back(']');
        flush();
      }
      // Closes this rule's match list. Its '}' is added when r goes out of scope at the end of the
      // loop body.
      out.push_back(']');
    }
  }
  // Reached after all writers have closed, so the last piece ends the document.
  if (!out.empty()) sink(out);
}

// Example: 1000 matches reserve 64 KiB plus 1,024,000 bytes, which is above the estimated 600
// bytes per match.
std::string ResultDocument::to_json() const {
  // Documents of large programs run to megabytes, about 600 bytes a match. Reserving room
  // for them up front saves the copies of a doubling string and the page faults of each new
  // copy; pages of a large block that are never written never become resident.
  size_t match_count = 0;
  for (const auto& [name, rule] : rules) match_count += rule.matches.size();
  std::string out;
  out.reserve((size_t{64} << 10) + match_count * 1024);
  append_json(out);
  return out;
}

// These overloads write a single part of a document on its own, with the same writers the whole
// document uses.
std::string to_json(const Metadata& meta) {
  std::string out;
  write_metadata(out, meta);
  return out;
}

std::string to_json(const RuleMetadata& meta) {
  std::string out;
  write_rule_metadata(out, meta);
  return out;
}

// A fresh MatchWriter is used, so sharing is reused only within this tree.
std::string to_json(const Match& match) {
  std::string out;
  write_match(out, match);
  return out;
}

// =======================================================================================
// Reading

namespace {

// Describes a value's type for error messages. Integers of either sign read "an integer", while
// floats read "a number".
std::string_view json_type_name(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null:
      return "null";
    case ojson::value_t::boolean:
      return "a boolean";
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
      return "an integer";
    case ojson::value_t::number_float:
      return "a number";
    case ojson::value_t::string:
      return "a string";
    case ojson::value_t::array:
      return "a list";
    case ojson::value_t::object:
      return "an object";
    default:
      return "a binary value";
  }
}

// The place being read, for error messages: meta.analysis.layout.functions[3].address.
class Reader {
 public:
  // The root is empty for a whole document, or the caller's where string for a part.
  explicit Reader(std::string_view root) : path_(root) {}

  // Example message: "invalid result document: meta.sample.md5: expected a string, got null". With
  // an empty path, the location and its colon are left out.
  [[noreturn]] void fail(std::string_view problem) const {
    if (path_.empty()) throw ResultDocumentError(fmt::format("invalid result document: {}", problem));
    throw ResultDocumentError(fmt::format("invalid result document: {}: {}", path_, problem));
  }
  [[noreturn]] void expected(std::string_view what, const ojson& v) const {
    fail(fmt::format("expected {}, got {}", what, json_type_name(v)));
  }

  // Extends the path while alive.
  class Step {
   public:
    // Remembers the path length to return to; the destructor cuts the path back to it, undoing
    // whatever member or index added.
    Step(Reader& r, size_t keep) : r_(r), keep_(keep) {}
    ~Step() { r_.path_.resize(keep_); }
    Step(const Step&) = delete;
    Step& operator=(const Step&) = delete;

   private:
    Reader& r_;
    size_t keep_;
  };
  // Plain keys join with a dot, as in meta.sample. Any other key is quoted in brackets, so a rule
  // named "my rule" gives rules["my rule"]. The first member of an empty path gets no dot.
  [[nodiscard]] Step member(std::string_view key) {
    size_t keep = path_.size();
    bool plain = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (plain) {
      if (!path_.empty()) path_ += '.';
      path_ += key;
    } else {
      path_ += '[';
      // The replace handler keeps invalid UTF-8 in a key from throwing while the error path is
      // being built.
      path_ += ojson(std::string(key)).dump(-1, ' ', false, ojson::error_handler_t::replace);
      path_ += ']';
    }
    // Returned by value through guaranteed copy elision, since copying is deleted. The caller must
    // hold the Step in a named variable, or the path shrinks again at once.
    return Step(*this, keep);
  }
  [[nodiscard]] Step index(size_t i) {
    size_t keep = path_.size();
    path_ += fmt::format("[{}]", i);
    return Step(*this, keep);
  }

 private:
  std::string path_;
};

// A member name and its alternative, if any.
struct Key {
  // The name looked up by callers. alternative is a second spelling accepted in the input; an
  // empty one means there is none.
  std::string_view name;
  std::string_view alternative = {};
};

// The members of one record: refuses values that are not objects and unknown keys, finds
// members under either name.
class Object {
 public:
  // Refuses anything that is not an object and any key matching neither name of a listed key.
  // Checking up front means a misspelled member fails here rather than being ignored.
  Object(Reader& r, const ojson& v, std::initializer_list<Key> keys) : r_(r), v_(v) {
    if (!v.is_object()) r.expected("an object", v);
    // Too many keys is a programming error, not a fault in the document, so a logic_error is
    // thrown instead of a ResultDocumentError.
    if (keys.size() > keys_.size()) throw std::logic_error("record with more members than Object holds");
    for (const Key& key : keys) keys_[count_++] = key;
    for (const auto& [k, item] : v.items()) {
      (void)item;
      bool known = false;
      for (size_t i = 0; i < count_; ++i)
        if (k == keys_[i].name || (!keys_[i].alternative.empty() && k == keys_[i].alternative)) known = true;
      // Reports the first unknown key in the object's own order.
      if (!known) r.fail(fmt::format("unknown key \"{}\"", k));
    }
  }

  // The member, or nullptr when absent. Both names at once are refused.
  const ojson* find(std::string_view name) const {
    // Looks up the key's entry by its primary name only. When the alternative is present it is
    // returned, and giving both spellings is refused.
    const Key* key = nullptr;
    for (size_t i = 0; i < count_; ++i)
      if (keys_[i].name == name) key = &keys_[i];
    auto it = v_.find(std::string(name));
    if (key && !key->alternative.empty()) {
      auto alt = v_.find(std::string(key->alternative));
      if (alt != v_.end()) {
        if (it != v_.end()) r_.fail(fmt::format("both \"{}\" and \"{}\" given", name, key->alternative));
        return &*alt;
      }
    }
    return it == v_.end() ? nullptr : &*it;
  }
  // A missing member is reported by its primary name, even when an alternative spelling exists.
  const ojson& require(std::string_view name) const {
    const ojson* v = find(name);
    if (!v) r_.fail(fmt::format("missing required key \"{}\"", name));
    return *v;
  }
  // Absent or null.
  const ojson* optional(std::string_view name) const {
    // An explicit null counts the same as an absent member.
    const ojson* v = find(name);
    return v && !v->is_null() ? v : nullptr;
  }

 private:
  Reader& r_;
  // A reference, so the JSON value must outlive the Object and the pointers that find returns.
  const ojson& v_;
  // The largest record (rule metadata) has twelve members.
  std::array<Key, 12> keys_{};
  // Number of filled entries in keys_; lookups scan only these.
  size_t count_ = 0;
};

std::string read_string(Reader& r, const ojson& v) {
  if (!v.is_string()) r.expected("a string", v);
  return v.get<std::string>();
}

// nlohmann stores non-negative parsed integers as unsigned. So 5 gives 5, -5 fails with "expected
// a non-negative integer, got -5", and 5.0 fails with "expected an integer, got a number".
uint64_t read_uint(Reader& r, const ojson& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) r.fail(fmt::format("expected a non-negative integer, got {}", v.get<int64_t>()));
  r.expected("an integer", v);
}

bool read_bool(Reader& r, const ojson& v) {
  if (!v.is_boolean()) r.expected("a boolean", v);
  return v.get<bool>();
}

// The element type is whatever read_item returns. Each item is read with the path extended by its
// index, so a fault in the third item ends in [2].
template <typename F>
auto read_list(Reader& r, const ojson& v, F&& read_item) {
  if (!v.is_array()) r.expected("a list", v);
  std::vector<decltype(read_item(r, v))> out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    auto step = r.index(i);
    out.push_back(read_item(r, v[i]));
  }
  return out;
}

std::vector<std::string> read_string_list(Reader& r, const ojson& v) { return read_list(r, v, read_string); }

// Reads a required member with the reader of its type, the path extended by the key.
template <typename F>
auto member(Reader& r, const Object& o, std::string_view key, F&& read) {
  // The key is required before the path is extended, so a missing key is reported at the parent
  // with the key named in the message.
  const ojson& v = o.require(key);
  auto step = r.member(key);
  return read(r, v);
}

// Returns nullopt for a missing or null member; any other value must be a string.
std::optional<std::string> optional_string_member(Reader& r, const Object& o, std::string_view key) {
  const ojson* v = o.optional(key);
  if (!v) return std::nullopt;
  auto step = r.member(key);
  return read_string(r, *v);
}

// Any exception from FrozenAddress::from_json becomes a ResultDocumentError carrying the current
// path.
FrozenAddress read_address(Reader& r, const ojson& v) {
  try {
    return FrozenAddress::from_json(v);
  } catch (const std::exception& e) {
    r.fail(e.what());
  }
}

std::vector<FrozenAddress> read_address_list(Reader& r, const ojson& v) { return read_list(r, v, read_address); }

// The object check gives the uniform "expected an object" message before feature_from_json runs.
// Its exceptions are rewrapped with the path.
Feature read_feature(Reader& r, const ojson& v) {
  if (!v.is_object()) r.expected("an object", v);
  try {
    return feature_from_json(v);
  } catch (const std::exception& e) {
    r.fail(e.what());
  }
}

// The name must be known to rules::scope_from_name; an unknown name is reported in quotes.
rules::Scope read_scope(Reader& r, const ojson& v) {
  std::string name = read_string(r, v);
  auto scope = rules::scope_from_name(name);
  if (!scope) r.fail(fmt::format("\"{}\" is not a scope", name));
  return *scope;
}

// Mirrors write_statement. A fixed kind is taken from "type" or, when there is no type, inferred
// from its members; everything else is a compound statement whose "type" is stored as given.
StatementRecord read_statement(Reader& r, const ojson& v) {
  if (!v.is_object()) r.expected("an object", v);
  // The kind: by "type" when it names one of the fixed kinds, else by the members present.
  std::string_view kind = "compound";
  if (auto t = v.find("type"); t != v.end()) {
    if (!t->is_string()) {
      auto step = r.member("type");
      r.expected("a string", *t);
    }
    const auto& type = t->get_ref<const std::string&>();
    // Any other type string, such as "and", leaves the kind as compound, and that text becomes the
    // compound's type.
    if (type == "some" || type == "range" || type == "subscope") kind = type;
  } else if (v.contains("count")) {
    kind = "some";
  } else if (v.contains("min") || v.contains("max") || v.contains("child")) {
    kind = "range";
  } else if (v.contains("scope")) {
    kind = "subscope";
  }

  // Each kind accepts only its own members, so {"type":"some","count":2,"min":1} fails with
  // unknown key "min".
  if (kind == "some") {
    Object o(r, v, {{"type"}, {"description"}, {"count"}});
    return SomeStatement{optional_string_member(r, o, "description"), member(r, o, "count", read_uint)};
  }
  if (kind == "range") {
    Object o(r, v, {{"type"}, {"description"}, {"min"}, {"max"}, {"child"}});
    RangeStatement s;
    s.description = optional_string_member(r, o, "description");
    s.min = member(r, o, "min", read_uint);
    s.max = member(r, o, "max", read_uint);
    s.child = member(r, o, "child", read_feature);
    return s;
  }
  if (kind == "subscope") {
    Object o(r, v, {{"type"}, {"description"}, {"scope"}});
    return SubscopeStatement{optional_string_member(r, o, "description"), member(r, o, "scope", read_scope)};
  }
  // A compound statement needs "type", so an object with no type and no telling members fails with
  // missing required key "type".
  Object o(r, v, {{"type"}, {"description"}});
  CompoundStatement s;
  s.type = member(r, o, "type", read_string);
  s.description = optional_string_member(r, o, "description");
  return s;
}

// The type wins when given. Otherwise "statement" is checked before "feature", and an object
// holding both is then refused by Object, which reports "feature" as an unknown key.
NodeRecord read_node(Reader& r, const ojson& v) {
  if (!v.is_object()) r.expected("an object", v);
  bool is_statement;
  if (auto t = v.find("type"); t != v.end()) {
    auto step = r.member("type");
    std::string type = read_string(r, *t);
    if (type != "statement" && type != "feature") r.fail(fmt::format("expected \"statement\" or \"feature\", got \"{}\"", type));
    is_statement = type == "statement";
  } else if (v.contains("statement")) {
    is_statement = true;
  } else if (v.contains("feature")) {
    is_statement = false;
  } else {
    r.fail("expected a statement node or a feature node");
  }
  if (is_statement) {
    Object o(r, v, {{"type"}, {"statement"}});
    return StatementNode{member(r, o, "statement", read_statement)};
  }
  Object o(r, v, {{"type"}, {"feature"}});
  return FeatureNode{member(r, o, "feature", read_feature)};
}

Match read_match(Reader& r, const ojson& v, size_t depth) {
  // The root is read at depth 0 and each child one deeper, so trees nested more than
  // MAX_MATCH_DEPTH levels below the root are refused. This keeps the recursion bounded.
  if (depth > MAX_MATCH_DEPTH) r.fail(fmt::format("match tree nested deeper than {} levels", MAX_MATCH_DEPTH));
  Object o(r, v, {{"success"}, {"node"}, {"children"}, {"locations"}, {"captures"}});
  Match m;
  m.success = member(r, o, "success", read_bool);
  m.node = member(r, o, "node", read_node);
  m.children = member(r, o, "children", [depth](Reader& r2, const ojson& list) {
    return read_list(r2, list, [depth](Reader& r3, const ojson& item) { return read_match(r3, item, depth + 1); });
  });
  m.locations = member(r, o, "locations", read_address_list);
  // Captures are read by hand because any capture text may be a key. Object would refuse those
  // keys, and the object's order is kept in the vector.
  const ojson& captures = o.require("captures");
  auto step = r.member("captures");
  if (!captures.is_object()) r.expected("an object", captures);
  m.captures.reserve(captures.size());
  for (const auto& [text, addresses] : captures.items()) {
    // The path gains the capture text, for example captures.name or captures["a b"].
    auto inner = r.member(text);
    m.captures.emplace_back(text, read_address_list(r, addresses));
  }
  return m;
}

// All five members are required, and "parts" must be a list of strings.
AttackSpec read_attack(Reader& r, const ojson& v) {
  Object o(r, v, {{"parts"}, {"tactic"}, {"technique"}, {"subtechnique"}, {"id"}});
  AttackSpec s;
  s.parts = member(r, o, "parts", read_string_list);
  s.tactic = member(r, o, "tactic", read_string);
  s.technique = member(r, o, "technique", read_string);
  s.subtechnique = member(r, o, "subtechnique", read_string);
  s.id = member(r, o, "id", read_string);
  return s;
}

MBCSpec read_mbc(Reader& r, const ojson& v) {
  Object o(r, v, {{"parts"}, {"objective"}, {"behavior"}, {"method"}, {"id"}});
  MBCSpec s;
  s.parts = member(r, o, "parts", read_string_list);
  s.objective = member(r, o, "objective", read_string);
  s.behavior = member(r, o, "behavior", read_string);
  s.method = member(r, o, "method", read_string);
  s.id = member(r, o, "id", read_string);
  return s;
}

// Either scope may be missing or null, and such a scope stays unset.
rules::Scopes read_scopes(Reader& r, const ojson& v) {
  Object o(r, v, {{"static"}, {"dynamic"}});
  rules::Scopes scopes;
  if (const ojson* s = o.optional("static")) {
    auto step = r.member("static");
    scopes.static_ = read_scope(r, *s);
  }
  if (const ojson* d = o.optional("dynamic")) {
    auto step = r.member("dynamic");
    scopes.dynamic = read_scope(r, *d);
  }
  return scopes;
}

// Each member is accepted in snake_case or with hyphens, but not both at once, and each is
// optional.
MaecMetadata read_maec(Reader& r, const ojson& v) {
  Object o(r, v,
           {{"analysis_conclusion", "analysis-conclusion"},
            {"analysis_conclusion_ov", "analysis-conclusion-ov"},
            {"malware_family", "malware-family"},
            {"malware_category", "malware-category"},
            {"malware_category_ov", "malware-category-ov"}});
  MaecMetadata m;
  m.analysis_conclusion = optional_string_member(r, o, "analysis_conclusion");
  m.analysis_conclusion_ov = optional_string_member(r, o, "analysis_conclusion_ov");
  m.malware_family = optional_string_member(r, o, "malware_family");
  m.malware_category = optional_string_member(r, o, "malware_category");
  m.malware_category_ov = optional_string_member(r, o, "malware_category_ov");
  return m;
}

// Twelve keys, exactly the capacity of Object. "attack" may also be spelled "att&ck", and
// "is_subscope_rule" "velk/subscope".
RuleMetadata read_rule_metadata(Reader& r, const ojson& v) {
  Object o(r, v,
           {{"name"},
            {"namespace"},
            {"authors"},
            {"scopes"},
            {"attack", "att&ck"},
            {"mbc"},
            {"references"},
            {"examples"},
            {"description"},
            {"lib"},
            {"is_subscope_rule", "velk/subscope"},
            {"maec"}});
  RuleMetadata m;
  m.name = member(r, o, "name", read_string);
  m.namespace_ = optional_string_member(r, o, "namespace");
  m.authors = member(r, o, "authors", read_string_list);
  m.scopes = member(r, o, "scopes", read_scopes);
  m.attack = member(r, o, "attack", [](Reader& r2, const ojson& list) { return read_list(r2, list, read_attack); });
  m.mbc = member(r, o, "mbc", [](Reader& r2, const ojson& list) { return read_list(r2, list, read_mbc); });
  m.references = member(r, o, "references", read_string_list);
  m.examples = member(r, o, "examples", read_string_list);
  m.description = member(r, o, "description", read_string);
  // lib and is_subscope_rule may be missing or null; they then keep the values RuleMetadata starts
  // with.
  if (const ojson* lib = o.optional("lib")) {
    auto step = r.member("lib");
    m.lib = read_bool(r, *lib);
  }
  if (const ojson* flag = o.optional("is_subscope_rule")) {
    auto step = r.member("is_subscope_rule");
    m.is_subscope_rule = read_bool(r, *flag);
  }
  // maec is required, although each of its members is optional.
  m.maec = member(r, o, "maec", read_maec);
  return m;
}

// All four members are required strings.
Sample read_sample(Reader& r, const ojson& v) {
  Object o(r, v, {{"md5"}, {"sha1"}, {"sha256"}, {"path"}});
  Sample s;
  s.md5 = member(r, o, "md5", read_string);
  s.sha1 = member(r, o, "sha1", read_string);
  s.sha256 = member(r, o, "sha256", read_string);
  s.path = member(r, o, "path", read_string);
  return s;
}

// {"address": ..., <name>: ...} records.
template <typename T, typename F>
T read_addressed(Reader& r, const ojson& v, std::initializer_list<Key> keys, F&& rest) {
  // The keys must include "address", which is read before rest reads the record's other members.
  Object o(r, v, keys);
  T out;
  out.address = member(r, o, "address", read_address);
  rest(r, o, out);
  return out;
}

// Functions hold basic blocks, whose records carry only an address. Errors read like
// meta.analysis.layout.functions[0].matched_basic_blocks[2].address.
StaticLayout read_static_layout(Reader& r, const ojson& v) {
  Object o(r, v, {{"functions"}});
  StaticLayout layout;
  layout.functions = member(r, o, "functions", [](Reader& r2, const ojson& list) {
    return read_list(r2, list, [](Reader& r3, const ojson& f) {
      return read_addressed<FunctionLayout>(
          r3, f, {{"address"}, {"matched_basic_blocks"}}, [](Reader& r4, const Object& fo, FunctionLayout& out) {
            out.matched_basic_blocks = member(r4, fo, "matched_basic_blocks", [](Reader& r5, const ojson& blocks) {
              return read_list(r5, blocks, [](Reader& r6, const ojson& bb) {
                return read_addressed<BasicBlockLayout>(r6, bb, {{"address"}},
                                                        [](Reader&, const Object&, BasicBlockLayout&) {});
              });
            });
          });
    });
  });
  return layout;
}

// Three levels are read here: processes, their matched threads, and the threads' matched calls.
// Processes and calls also need a name.
DynamicLayout read_dynamic_layout(Reader& r, const ojson& v) {
  Object o(r, v, {{"processes"}});
  DynamicLayout layout;
  layout.processes = member(r, o, "processes", [](Reader& r2, const ojson& list) {
    return read_list(r2, list, [](Reader& r3, const ojson& p) {
      return read_addressed<ProcessLayout>(
          r3, p, {{"address"}, {"name"}, {"matched_threads"}}, [](Reader& r4, const Object& po, ProcessLayout& out) {
            out.name = member(r4, po, "name", read_string);
            out.matched_threads = member(r4, po, "matched_threads", [](Reader& r5, const ojson& threads) {
              return read_list(r5, threads, [](Reader& r6, const ojson& t) {
                return read_addressed<ThreadLayout>(
                    r6, t, {{"address"}, {"matched_calls"}}, [](Reader& r7, const Object& to, ThreadLayout& tout) {
                      tout.matched_calls = member(r7, to, "matched_calls", [](Reader& r8, const ojson& calls) {
                        return read_list(r8, calls, [](Reader& r9, const ojson& c) {
                          return read_addressed<CallLayout>(
                              r9, c, {{"address"}, {"name"}}, [](Reader& r10, const Object& co, CallLayout& cout) {
                                cout.name = member(r10, co, "name", read_string);
                              });
                        });
                      });
                    });
              });
            });
          });
    });
  });
  return layout;
}

// Serves both function and process counts, each an address with a non-negative count.
template <typename T>
T read_count(Reader& r, const ojson& v) {
  return read_addressed<T>(r, v, {{"address"}, {"count"}},
                           [](Reader& r2, const Object& o, T& out) { out.count = member(r2, o, "count", read_uint); });
}

// Both "file" and "functions" are required.
StaticFeatureCounts read_static_counts(Reader& r, const ojson& v) {
  Object o(r, v, {{"file"}, {"functions"}});
  StaticFeatureCounts counts;
  counts.file = member(r, o, "file", read_uint);
  counts.functions = member(r, o, "functions", [](Reader& r2, const ojson& list) {
    return read_list(r2, list, read_count<FunctionFeatureCount>);
  });
  return counts;
}

// Both "file" and "processes" are required.
DynamicFeatureCounts read_dynamic_counts(Reader& r, const ojson& v) {
  Object o(r, v, {{"file"}, {"processes"}});
  DynamicFeatureCounts counts;
  counts.file = member(r, o, "file", read_uint);
  counts.processes = member(r, o, "processes", [](Reader& r2, const ojson& list) {
    return read_list(r2, list, read_count<ProcessFeatureCount>);
  });
  return counts;
}

// All nine members are required.
StaticAnalysis read_static_analysis(Reader& r, const ojson& v) {
  Object o(r, v,
           {{"format"},
            {"arch"},
            {"os"},
            {"extractor"},
            {"rules"},
            {"base_address"},
            {"layout"},
            {"feature_counts"},
            {"library_functions"}});
  StaticAnalysis a;
  a.format = member(r, o, "format", read_string);
  a.arch = member(r, o, "arch", read_string);
  a.os = member(r, o, "os", read_string);
  a.extractor = member(r, o, "extractor", read_string);
  a.rules = member(r, o, "rules", read_string_list);
  a.base_address = member(r, o, "base_address", read_address);
  a.layout = member(r, o, "layout", read_static_layout);
  a.feature_counts = member(r, o, "feature_counts", read_static_counts);
  a.library_functions = member(r, o, "library_functions", [](Reader& r2, const ojson& list) {
    return read_list(r2, list, [](Reader& r3, const ojson& f) {
      return read_addressed<LibraryFunction>(r3, f, {{"address"}, {"name"}},
                                             [](Reader& r4, const Object& fo, LibraryFunction& out) {
                                               out.name = member(r4, fo, "name", read_string);
                                             });
    });
  });
  return a;
}

// All seven members are required. read_analysis has already sent any object with base_address or
// library_functions to the static reader.
DynamicAnalysis read_dynamic_analysis(Reader& r, const ojson& v) {
  Object o(r, v, {{"format"}, {"arch"}, {"os"}, {"extractor"}, {"rules"}, {"layout"}, {"feature_counts"}});
  DynamicAnalysis a;
  a.format = member(r, o, "format", read_string);
  a.arch = member(r, o, "arch", read_string);
  a.os = member(r, o, "os", read_string);
  a.extractor = member(r, o, "extractor", read_string);
  a.rules = member(r, o, "rules", read_string_list);
  a.layout = member(r, o, "layout", read_dynamic_layout);
  a.feature_counts = member(r, o, "feature_counts", read_dynamic_counts);
  return a;
}

// Static analyses have a base address and library functions, dynamic ones neither; the
// members present choose the record whose errors are reported.
std::variant<StaticAnalysis, DynamicAnalysis> read_analysis(Reader& r, const ojson& v) {
  if (!v.is_object()) r.expected("an object", v);
  // Either key alone chooses static. So {"format":"pe","base_address":…} without its other members
  // fails on the first missing static member rather than as a dynamic record.
  if (v.contains("base_address") || v.contains("library_functions")) return read_static_analysis(r, v);
  return read_dynamic_analysis(r, v);
}

// The text must parse with Timestamp::parse; otherwise the message quotes it alongside the
// expected form.
Timestamp read_timestamp(Reader& r, const ojson& v) {
  std::string text = read_string(r, v);
  auto ts = Timestamp::parse(text);
  if (!ts) r.fail(fmt::format("\"{}\" is not a date and time of the form YYYY-MM-DDTHH:MM:SS[.ffffff]", text));
  return *ts;
}

// Only the exact lowercase words are accepted.
Flavor read_flavor(Reader& r, const ojson& v) {
  std::string text = read_string(r, v);
  if (text == "static") return Flavor::STATIC;
  if (text == "dynamic") return Flavor::DYNAMIC;
  r.fail(fmt::format("expected \"static\" or \"dynamic\", got \"{}\"", text));
}

// Mirrors write_metadata. After reading, the flavor and the shape of the analysis must agree.
Metadata read_metadata(Reader& r, const ojson& v) {
  Object o(r, v, {{"timestamp"}, {"version"}, {"argv"}, {"sample"}, {"flavor"}, {"analysis"}});
  Metadata m;
  m.timestamp = member(r, o, "timestamp", read_timestamp);
  m.version = member(r, o, "version", read_string);
  // Null or, as the writer leaves out an absent list, missing.
  if (const ojson* argv = o.optional("argv")) {
    auto step = r.member("argv");
    m.argv = read_string_list(r, *argv);
  }
  m.sample = member(r, o, "sample", read_sample);
  m.flavor = member(r, o, "flavor", read_flavor);
  m.analysis = member(r, o, "analysis", read_analysis);
  const bool static_analysis = std::holds_alternative<StaticAnalysis>(m.analysis);
  // Example: "flavor":"dynamic" with an analysis holding base_address is refused, and the error
  // path points at flavor.
  if (static_analysis != (m.flavor == Flavor::STATIC)) {
    auto step = r.member("flavor");
    r.fail(fmt::format("flavor \"{}\" does not fit the {} analysis", flavor_name(m.flavor),
                       static_analysis ? "static" : "dynamic"));
  }
  return m;
}

RuleMatches read_rule_matches(Reader& r, const ojson& v) {
  Object o(r, v, {{"meta"}, {"source"}, {"matches"}});
  RuleMatches rule;
  rule.meta = member(r, o, "meta", read_rule_metadata);
  rule.source = member(r, o, "source", read_string);
  rule.matches = member(r, o, "matches", [](Reader& r2, const ojson& list) {
    return read_list(r2, list, [](Reader& r3, const ojson& pair) {
      // Each match must be a list of exactly two items, an address and a tree.
      if (!pair.is_array() || pair.size() != 2) r3.expected("a list of an address and a match", pair);
      std::pair<FrozenAddress, Match> out;
      {
        auto step = r3.index(0);
        out.first = read_address(r3, pair[0]);
      }
      auto step = r3.index(1);
      // Each tree starts at depth 0, so the depth limit applies per match.
      out.second = read_match(r3, pair[1], 0);
      return out;
    });
  });
  return rule;
}

}  // namespace

// The root path is empty, so error paths begin at meta or rules.
ResultDocument ResultDocument::from_json_value(const ojson& value) {
  Reader r("");
  Object o(r, value, {{"meta"}, {"rules"}});
  ResultDocument doc;
  doc.meta = member(r, o, "meta", read_metadata);
  // Rules are read by hand because their names are arbitrary keys. Object would refuse them.
  const ojson& rules = o.require("rules");
  auto step = r.member("rules");
  if (!rules.is_object()) r.expected("an object", rules);
  doc.rules.reserve(rules.size());
  // ordered_json keeps the file's order of rules, and the vector keeps it too.
  for (const auto& [name, rule] : rules.items()) {
    auto inner = r.member(name);
    doc.rules.emplace_back(name, read_rule_matches(r, rule));
  }
  return doc;
}

// Parse errors become a ResultDocumentError, and any other fault is reported by from_json_value
// with its path.
ResultDocument ResultDocument::from_json(std::string_view text) {
  ojson value;
  try {
    value = ojson::parse(text);
  } catch (const ojson::exception& e) {
    throw ResultDocumentError(fmt::format("invalid result document: not JSON: {}", e.what()));
  }
  return from_json_value(value);
}

// The file's text is read with util::read_maybe_gzip and parsed as JSON.
ResultDocument ResultDocument::from_file(const std::filesystem::path& path) {
  return from_json(std::string_view(util::read_maybe_gzip(path)));
}

// where becomes the root of every error path, so a fault reads "invalid result document:
// <where>.timestamp: …".
Metadata metadata_from_json(const ojson& value, std::string_view where) {
  Reader r(where);
  return read_metadata(r, value);
}

RuleMetadata rule_metadata_from_json(const ojson& value, std::string_view where) {
  Reader r(where);
  return read_rule_metadata(r, value);
}

Match match_from_json(const ojson& value, std::string_view where) {
  Reader r(where);
  return read_match(r, value, 0);
}

}  // namespace velk::render
