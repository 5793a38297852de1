// Validation of the VMRay summary (nlohmann's JSON reader, which keeps the order of object
// keys) and of the function log (pugixml, parsed in place). See models.h.
#include "velk/features/extractors/vmray/models.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <functional>

#include "velk/features/extractors/report_values.h"

namespace velk::features::extractors::vmray {

namespace {

using json = nlohmann::ordered_json;

// Offending values with their paths.
class Errors {
 public:
  // At most MAX_LISTED_ERRORS messages, each prefixed with the path that was current when it was
  // added.
  std::vector<std::string> list;
  // Errors past the cap are only counted, so join can end its message with "and N more".
  size_t more = 0;
  // The location being validated, built and unwound by At guards, e.g.
  // "files.abc.hash_values.md5".
  std::string path;

  void add(std::string_view what) {
    if (list.size() < MAX_LISTED_ERRORS) list.push_back(path.empty() ? std::string(what) : fmt::format("{}: {}", path, what));
    else ++more;
  }
};

// A scope guard that extends Errors::path by one key or index and cuts it back to the saved length
// on destruction. Nested guards therefore unwind like a stack. Copying is deleted so that each
// extension is undone exactly once.
class At {
 public:
  At(Errors& e, std::string_view key) : e_(e), size_(e.path.size()) {
    // A key after a non-empty path is joined with a dot: "" plus "files" gives "files", then "abc"
    // gives "files.abc".
    if (!e.path.empty()) e.path += '.';
    e.path += key;
  }
  // An index is appended without a dot: "files.abc.path" becomes "files.abc.path[0]".
  At(Errors& e, size_t index) : e_(e), size_(e.path.size()) { fmt::format_to(std::back_inserter(e.path), "[{}]", index); }
  ~At() { e_.path.resize(size_); }
  At(const At&) = delete;
  At& operator=(const At&) = delete;

 private:
  Errors& e_;
  size_t size_;
};

// ---------------------------------------------------------------------------------------
// JSON

std::string_view json_kind(const json& v) {
  // Signed and unsigned integers both fall to the default "a number".
  switch (v.type()) {
    case json::value_t::array: return "a list";
    case json::value_t::object: return "an object";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::null: return "null";
    case json::value_t::number_float: return "a floating-point number";
    default: return "a number";
  }
}

// The member `key` of an object, with the path extended while `read` runs; a missing or
// null member is an error when required.
template <typename F>
void member(Errors& e, const json& object, std::string_view key, bool required, F&& read) {
  auto it = object.find(key);
  // The guard is built before the presence check so that the error message names the key, e.g.
  // "analysis_metadata.sample_type: missing required key". An absent or null optional member is
  // skipped and leaves the field at its default.
  At at(e, key);
  if (it == object.end() || it->is_null()) {
    if (required) e.add(it == object.end() ? "missing required key" : "expected a value, got null");
    return;
  }
  read(*it);
}

bool expect_object(Errors& e, const json& v) {
  if (v.is_object()) return true;
  e.add(fmt::format("expected an object, got {}", json_kind(v)));
  return false;
}

std::string json_string(Errors& e, const json& v) {
  // On a mismatch the error is recorded and an empty value is returned, so validation goes on and
  // collects further errors instead of stopping at the first.
  if (v.is_string()) return v.get<std::string>();
  e.add(fmt::format("expected a string, got {}", json_kind(v)));
  return {};
}

int64_t json_integer(Errors& e, const json& v) {
  if (v.is_number_integer()) {
    // An unsigned JSON number above INT64_MAX, e.g. 18446744073709551615, is refused here rather
    // than wrapping to a negative value; it yields 0 and an error.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      e.add("expected an integer, got a number beyond the 64-bit signed range");
      return 0;
    }
    return v.get<int64_t>();
  }
  // Decimal text such as "42" is accepted as an integer too; floats and other kinds are refused.
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (auto n = parse_decimal(s)) return *n;
    e.add(fmt::format("expected an integer, got the string {}", quote_value(s)));
    return 0;
  }
  e.add(fmt::format("expected an integer, got {}", json_kind(v)));
  return 0;
}

bool json_bool(Errors& e, const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  e.add(fmt::format("expected a boolean, got {}", json_kind(v)));
  return false;
}

template <typename F>
void json_list(Errors& e, const json& v, F&& item) {
  if (!v.is_array()) {
    e.add(fmt::format("expected a list, got {}", json_kind(v)));
    return;
  }
  for (size_t i = 0; i < v.size(); ++i) {
    // Each element is validated under its index, so an error reads e.g. "path[3]: expected a
    // string, got null".
    At at(e, i);
    item(v[i]);
  }
}

template <typename F>
void json_map(Errors& e, const json& v, F&& item) {
  if (!expect_object(e, v)) return;
  // ordered_json keeps the file's key order, so the KeyedLists built from these maps keep document
  // order.
  for (const auto& [key, value] : v.items()) {
    At at(e, key);
    item(key, value);
  }
}

Reference reference(Errors& e, const json& v) {
  Reference r;
  if (!expect_object(e, v)) return r;
  member(e, v, "path", true, [&](const json& x) { json_list(e, x, [&](const json& s) { r.path.push_back(json_string(e, s)); }); });
  member(e, v, "source", true, [&](const json& x) { r.source = json_string(e, x); });
  return r;
}

// (address, api name) of an export or import entry.
std::pair<uint64_t, std::string> api_entry(Errors& e, const json& v) {
  std::pair<uint64_t, std::string> out;
  if (!expect_object(e, v)) return out;
  member(e, v, "address", true, [&](const json& x) { out.first = static_cast<uint64_t>(json_integer(e, x)); });
  member(e, v, "api", true, [&](const json& api) {
    if (!expect_object(e, api)) return;
    member(e, api, "name", true, [&](const json& x) { out.second = json_string(e, x); });
    // The ordinal is optional and only checked for being an integer; its value is discarded.
    member(e, api, "ordinal", false, [&](const json& x) { (void)json_integer(e, x); });
  });
  return out;
}

PEFile pe_file(Errors& e, const json& v) {
  PEFile pe;
  if (!expect_object(e, v)) return pe;
  member(e, v, "basic_info", true, [&](const json& info) {
    if (!expect_object(e, info)) return;
    member(e, info, "image_base", true, [&](const json& x) { pe.image_base = static_cast<uint64_t>(json_integer(e, x)); });
  });
  member(e, v, "exports", false, [&](const json& x) { json_list(e, x, [&](const json& i) { pe.exports.push_back(api_entry(e, i)); }); });
  member(e, v, "imports", false, [&](const json& x) {
    json_list(e, x, [&](const json& m) {
      PEFile::Import import;
      // A non-object entry is reported and dropped, while an object with bad fields is still
      // appended with defaults; any recorded error makes the whole parse throw in the end.
      if (!expect_object(e, m)) return;
      member(e, m, "dll", true, [&](const json& d) { import.dll = json_string(e, d); });
      member(e, m, "apis", true, [&](const json& a) { json_list(e, a, [&](const json& i) { import.apis.push_back(api_entry(e, i)); }); });
      pe.imports.push_back(std::move(import));
    });
  });
  member(e, v, "sections", false, [&](const json& x) {
    json_list(e, x, [&](const json& s) {
      std::pair<uint64_t, std::string> section;
      if (!expect_object(e, s)) return;
      member(e, s, "name", true, [&](const json& n) { section.second = json_string(e, n); });
      member(e, s, "virtual_address", true, [&](const json& n) { section.first = static_cast<uint64_t>(json_integer(e, n)); });
      pe.sections.push_back(std::move(section));
    });
  });
  return pe;
}

ElfFile elf_file(Errors& e, const json& v) {
  ElfFile elf;
  if (!expect_object(e, v)) return elf;
  member(e, v, "sections", false, [&](const json& x) {
    json_list(e, x, [&](const json& s) {
      if (!expect_object(e, s)) return;
      // The name and address of an ELF section sit inside the section's header object, not on the
      // section itself.
      member(e, s, "header", true, [&](const json& h) {
        std::pair<uint64_t, std::string> section;
        if (!expect_object(e, h)) return;
        member(e, h, "sh_name", true, [&](const json& n) { section.second = json_string(e, n); });
        member(e, h, "sh_addr", true, [&](const json& n) { section.first = static_cast<uint64_t>(json_integer(e, n)); });
        elf.sections.push_back(std::move(section));
      });
    });
  });
  return elf;
}

// A map of records that each hold one string under `key`.
void named_strings(Errors& e, const json& root, std::string_view map, std::string_view key, std::vector<std::string>& out) {
  member(e, root, map, false, [&](const json& x) {
    // The record keys of the map are ignored; only the one string of each record is kept, in
    // document order.
    json_map(e, x, [&](const std::string&, const json& record) {
      if (!expect_object(e, record)) return;
      member(e, record, key, true, [&](const json& s) { out.push_back(json_string(e, s)); });
    });
  });
}

// ---------------------------------------------------------------------------------------
// XML

// The value of key `name` of an element: its attribute, or the text of its child element.
std::optional<std::string_view> xml_value(const pugi::xml_node& node, const char* name) {
  // An attribute takes precedence over a child element of the same name. A child with no text
  // yields an empty view, not nullopt. Both views point into the in-place parsed text.
  if (pugi::xml_attribute a = node.attribute(name)) return std::string_view(a.value());
  if (pugi::xml_node c = node.child(name)) return std::string_view(c.text().get());
  return std::nullopt;
}

std::string_view xml_string(Errors& e, const pugi::xml_node& node, const char* name, bool required = true) {
  auto v = xml_value(node, name);
  if (!v) {
    // The path segment is pushed only around the error, and an optional key that is absent returns
    // an empty view with nothing recorded.
    if (required) {
      At at(e, name);
      e.add("missing required key");
    }
    return {};
  }
  return *v;
}

int64_t xml_integer(Errors& e, const pugi::xml_node& node, const char* name) {
  auto v = xml_value(node, name);
  At at(e, name);
  if (!v) {
    e.add("missing required key");
    return 0;
  }
  if (auto n = parse_decimal(*v)) return *n;
  e.add(fmt::format("expected an integer, got the string {}", quote_value(*v)));
  return 0;
}

uint64_t xml_hexint(Errors& e, const pugi::xml_node& node, const char* name) {
  auto v = xml_value(node, name);
  At at(e, name);
  if (!v) {
    e.add("missing required key");
    return 0;
  }
  if (auto n = hexint(*v)) return n->u64();
  e.add(fmt::format("expected a hex-int, got the string {}", quote_value(*v)));
  return 0;
}

std::vector<Param> params(Errors& e, const pugi::xml_node& list) {
  std::vector<Param> out;
  size_t i = 0;
  for (pugi::xml_node p : list.children("param")) {
    // Parameters are counted separately in each list, so a path reads e.g.
    // "fncall[4].in.param[1].type".
    At at(e, fmt::format("param[{}]", i++));
    Param param;
    param.name = xml_string(e, p, "name");
    param.type = xml_string(e, p, "type");
    param.value = xml_value(p, "value");
    // A deref child is optional; when present its type is required and its value optional, and
    // errors are reported under "deref".
    if (pugi::xml_node d = p.child("deref")) {
      At deref_at(e, "deref");
      param.deref = ParamDeref{xml_string(e, d, "type"), xml_value(d, "value")};
    }
    out.push_back(param);
  }
  return out;
}

size_t depth_of(const pugi::xml_node& root) {
  size_t deepest = 0;
  // Iterative: the document itself may be deep.
  std::vector<std::pair<pugi::xml_node, size_t>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    // The walk stops at the first node past the limit and returns its depth, which is enough for
    // the caller to refuse the log without visiting the rest.
    if (depth > MAX_FLOG_DEPTH) return depth;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) stack.emplace_back(c, depth + 1);
  }
  return deepest;
}

std::string join(std::string_view model, const std::vector<std::string>& errors, size_t more) {
  // The total includes the unlisted errors: 10 listed plus 3 more gives "13 validation errors for
  // Flog: a; b; …; and 3 more".
  const size_t n = errors.size() + more;
  std::string out = n == 1 ? fmt::format("1 validation error for {}: ", model)
                           : fmt::format("{} validation errors for {}: ", n, model);
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += "; ";
    out += errors[i];
  }
  if (more) out += fmt::format("; and {} more", more);
  return out;
}

}  // namespace

VMRayValidationError::VMRayValidationError(std::string_view model, std::vector<std::string> errors, size_t more)
    : UnsupportedFormatError(join(model, errors, more)) {}

bool is_param_type_int(std::string_view type) {
  // A linear search over the eleven names in PARAM_TYPE_INT.
  return std::find(std::begin(PARAM_TYPE_INT), std::end(PARAM_TYPE_INT), type) != std::end(PARAM_TYPE_INT);
}
bool is_param_type_str(std::string_view type) { return type == PARAM_TYPE_STR[0]; }

std::optional<NumberValue> hexint(std::string_view s) {
  // After the "0x" prefix the rest must be non-empty hex that fits 64 bits: "0x1f" gives 31, while
  // "0x" and "0x1g" give nullopt.
  if (s.starts_with("0x")) {
    s.remove_prefix(2);
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return NumberValue(v);
  }
  if (auto v = parse_decimal(s)) return NumberValue(*v);
  // Decimal text too large for int64_t but within uint64_t, e.g. "18446744073709551615", is still
  // read by this unsigned fallback.
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
  if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return NumberValue(u);
  return std::nullopt;
}

SummaryV2 SummaryV2::from_json(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value instead of throwing nlohmann's
  // own exception.
  json root = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) throw VMRayValidationError("SummaryV2", {"invalid JSON"});
  Errors e;
  SummaryV2 s;
  // A non-object root is refused at once, since none of the members below can be read from it.
  if (!root.is_object()) throw VMRayValidationError("SummaryV2", {fmt::format("expected an object, got {}", json_kind(root))});
  member(e, root, "analysis_metadata", true, [&](const json& m) {
    if (!expect_object(e, m)) return;
    member(e, m, "sample_type", true, [&](const json& x) { s.sample_type = json_string(e, x); });
    member(e, m, "submission_filename", true, [&](const json& x) { s.submission_filename = json_string(e, x); });
  });
  member(e, root, "static_data", false, [&](const json& x) {
    json_map(e, x, [&](const std::string& key, const json& v) {
      StaticData data;
      if (!expect_object(e, v)) return;
      member(e, v, "pe", false, [&](const json& p) { data.pe = pe_file(e, p); });
      member(e, v, "elf", false, [&](const json& p) { data.elf = elf_file(e, p); });
      // An entry with neither pe nor elf is kept, with both parts left empty.
      s.static_data.emplace_back(key, std::move(data));
    });
  });
  member(e, root, "files", false, [&](const json& x) {
    json_map(e, x, [&](const std::string& key, const json& v) {
      SummaryFile f;
      if (!expect_object(e, v)) return;
      member(e, v, "hash_values", true, [&](const json& h) {
        if (!expect_object(e, h)) return;
        member(e, h, "md5", true, [&](const json& y) { f.md5 = json_string(e, y); });
        member(e, h, "sha1", true, [&](const json& y) { f.sha1 = json_string(e, y); });
        member(e, h, "sha256", true, [&](const json& y) { f.sha256 = json_string(e, y); });
      });
      member(e, v, "is_sample", true, [&](const json& y) { f.is_sample = json_bool(e, y); });
      member(e, v, "ref_static_data", false, [&](const json& y) { f.ref_static_data = reference(e, y); });
      s.files.emplace_back(key, std::move(f));
    });
  });
  member(e, root, "processes", false, [&](const json& x) {
    json_map(e, x, [&](const std::string& key, const json& v) {
      SummaryProcess p;
      if (!expect_object(e, v)) return;
      member(e, v, "monitor_id", true, [&](const json& y) { p.monitor_id = json_integer(e, y); });
      member(e, v, "os_pid", true, [&](const json& y) { p.os_pid = json_integer(e, y); });
      member(e, v, "filename", true, [&](const json& y) { p.filename = json_string(e, y); });
      member(e, v, "image_name", true, [&](const json& y) { p.image_name = json_string(e, y); });
      member(e, v, "ref_parent_process", false, [&](const json& y) { p.ref_parent_process = reference(e, y); });
      s.processes.emplace_back(key, std::move(p));
    });
  });
  named_strings(e, root, "filenames", "filename", s.filenames);
  named_strings(e, root, "mutexes", "name", s.mutexes);
  named_strings(e, root, "domains", "domain", s.domains);
  named_strings(e, root, "ip_addresses", "ip_address", s.ip_addresses);
  named_strings(e, root, "registry_records", "reg_key_name", s.registry_records);
  // Every section is validated before this throw, so a single error message reports problems from
  // the whole summary, up to the listing cap.
  if (!e.list.empty()) throw VMRayValidationError("SummaryV2", std::move(e.list), e.more);
  return s;
}

// ---------------------------------------------------------------------------------------

struct Flog::Document {
  // These bytes are owned here, and every string_view in the records points into them, so they
  // must live as long as the Flog does.
  util::LargeVector<char> text;
  pugi::xml_document doc;
};

Flog::Flog() = default;
Flog::~Flog() = default;
Flog::Flog(Flog&&) noexcept = default;
Flog& Flog::operator=(Flog&&) noexcept = default;

Flog Flog::from_xml(util::LargeVector<char> text) {
  Flog flog;
  // The Document lives on the heap, so moving a Flog moves only the pointer; the text's address
  // stays the same and the records' views stay valid.
  flog.document_ = std::make_unique<Document>();
  Document& d = *flog.document_;
  d.text = std::move(text);
  // An in-place parse rewrites the buffer, unescaping entities and terminating strings, so
  // afterwards the text no longer holds the original bytes.
  const pugi::xml_parse_result parsed =
      d.doc.load_buffer_inplace(d.text.data(), d.text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed)
    throw VMRayValidationError("Flog", {fmt::format("invalid XML at byte {}: {}", parsed.offset, parsed.description())});
  // Depth is checked before any record is read, since the node walks below and the later reset
  // recurse over the tree.
  if (depth_of(d.doc) > MAX_FLOG_DEPTH)
    throw VMRayValidationError("Flog", {fmt::format("elements nested deeper than {} levels", MAX_FLOG_DEPTH)});
  Errors e;
  pugi::xml_node analysis = d.doc.child("analysis");
  if (!analysis) throw VMRayValidationError("Flog", {"analysis: missing required key"});
  // Every message below is prefixed with "analysis.", e.g. "analysis.monitor_thread[2].os_tid:
  // missing required key".
  At at(e, "analysis");
  flog.log_version = xml_string(e, analysis, "log_version");
  flog.analyzer_version = xml_string(e, analysis, "analyzer_version");
  size_t i = 0;
  for (pugi::xml_node n : analysis.children("monitor_process")) {
    At item(e, fmt::format("monitor_process[{}]", i++));
    MonitorProcess p;
    p.ts = xml_hexint(e, n, "ts");
    p.process_id = xml_integer(e, n, "process_id");
    p.image_name = xml_string(e, n, "image_name");
    p.filename = xml_string(e, n, "filename");
    p.os_pid = xml_hexint(e, n, "os_pid");
    p.monitor_reason = xml_string(e, n, "monitor_reason");
    p.parent_id = xml_integer(e, n, "parent_id");
    p.os_parent_pid = xml_hexint(e, n, "os_parent_pid");
    flog.monitor_processes.push_back(p);
  }
  i = 0;
  for (pugi::xml_node n : analysis.children("monitor_thread")) {
    At item(e, fmt::format("monitor_thread[{}]", i++));
    MonitorThread t;
    t.ts = xml_hexint(e, n, "ts");
    t.thread_id = xml_integer(e, n, "thread_id");
    t.process_id = xml_integer(e, n, "process_id");
    t.os_tid = xml_hexint(e, n, "os_tid");
    flog.monitor_threads.push_back(t);
  }
  i = 0;
  for (pugi::xml_node n : analysis.children("fncall")) {
    At item(e, fmt::format("fncall[{}]", i++));
    FunctionCall c;
    c.fncall_id = xml_hexint(e, n, "fncall_id");
    c.process_id = xml_hexint(e, n, "process_id");
    c.thread_id = xml_hexint(e, n, "thread_id");
    c.name = xml_string(e, n, "name");
    // "sys_open" is stored as "open", so Linux system calls and other calls are named alike.
    if (c.name.starts_with("sys_")) c.name.remove_prefix(4);
    if (pugi::xml_node in = n.child("in")) {
      At in_at(e, "in");
      c.params_in = params(e, in);
    }
    if (pugi::xml_node out = n.child("out")) {
      At out_at(e, "out");
      c.params_out = params(e, out);
    }
    flog.function_calls.push_back(std::move(c));
    // Scanning stops once the listing cap is reached. The "more" count then covers only errors
    // found before this call; processes and threads are always scanned in full.
    if (e.list.size() >= MAX_LISTED_ERRORS) break;
  }
  if (!e.list.empty()) throw VMRayValidationError("Flog", std::move(e.list), e.more);
  // The records hold views of the text, which the in-place parse left there; the parsed
  // document itself (several times the text's size) is not needed any more.
  d.doc.reset();
  // The Document, with its text, moves along inside the returned Flog, so the records' views stay
  // valid.
  return flog;
}

}  // namespace velk::features::extractors::vmray
