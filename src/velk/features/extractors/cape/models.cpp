// Validation of a CAPE report with simdjson's on-demand parser: one walk over the document
// that checks every record and value kind, keeps the small records and the places of the
// calls. See models.h.
#include "velk/features/extractors/cape/models.h"

#include <fmt/format.h>
#include <simdjson.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <charconv>
#include <cstring>
#include <limits>

#include "velk/features/extractors/report_values.h"
#include "velk/features/extractors/sample.h"
#include "velk/util/byte_source.h"
#include "velk/util/inflate.h"

namespace velk::features::extractors::cape {

namespace od = simdjson::ondemand;

namespace {

// ---------------------------------------------------------------------------------------
// Errors and paths

std::string join_errors(const std::vector<std::string>& errors, size_t more) {
  // The header counts listed and unlisted errors together and uses the singular only when that
  // total is one. For example, three listed errors with more = 2 give "5 validation errors for
  // CapeReport: a; b; c; and 2 more".
  std::string out = errors.size() + more == 1 ? "1 validation error for CapeReport: "
                                              : fmt::format("{} validation errors for CapeReport: ", errors.size() + more);
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += "; ";
    out += errors[i];
  }
  if (more) out += fmt::format("; and {} more", more);
  return out;
}

// A syntax or structure error of the JSON text itself: ends the walk.
struct JsonFault {
  // The simdjson error that stopped the walk; the catch blocks in from_buf and CallDecoder::decode
  // turn it into the message text.
  simdjson::error_code code;
};

// Unwraps a simdjson result, or throws JsonFault. A malformed document therefore ends the whole
// walk, while a wrong value kind only adds an entry through Ctx::error and the walk goes on.
template <typename T>
T check(simdjson::simdjson_result<T>&& r) {
  T v;
  if (auto e = std::move(r).get(v)) throw JsonFault{e};
  return v;
}

// The state shared by one validation walk. Errors are collected rather than thrown, so a single
// pass can report many problems. `path` is the dotted location of the value being read, kept
// current by At.
class Ctx {
 public:
  // Holds at most MAX_LISTED_ERRORS messages; `more` counts the ones beyond that.
  std::vector<std::string> errors;
  size_t more = 0;
  std::string path;

  // Prefixes the message with the current path when there is one, as in "target.file.md5: expected
  // a string, got number".
  void error(std::string_view what) {
    if (errors.size() < MAX_LISTED_ERRORS) {
      errors.push_back(path.empty() ? std::string(what) : fmt::format("{}: {}", path, what));
    } else {
      ++more;
    }
  }
  // `more` only grows once `errors` is full, so a non-empty list alone shows whether anything was
  // reported.
  bool failed() const { return !errors.empty(); }
};

// Extends the path for the life of the object.
class At {
 public:
  // Saves the path length, then appends the key, with a dot unless at the root: "target" with
  // "file" becomes "target.file".
  At(Ctx& c, std::string_view key) : c_(c), size_(c.path.size()) {
    if (!c.path.empty()) c.path += '.';
    c.path += key;
  }
  // Indexes are appended with no dot: "behavior.processes" with 3 becomes "behavior.processes[3]".
  At(Ctx& c, size_t index) : c_(c), size_(c.path.size()) { fmt::format_to(std::back_inserter(c.path), "[{}]", index); }
  // Truncates back to the saved length. Nested At objects leave scope in reverse order, so each
  // one restores exactly its parent's path.
  ~At() { c_.path.resize(size_); }
  // No copies, so that two objects never truncate the same path.
  At(const At&) = delete;
  At& operator=(const At&) = delete;

 private:
  Ctx& c_;
  size_t size_;
};

od::json_type type_of(od::value& v) { return check(v.type()); }

// Records "expected X, got Y" and answers false so that the caller skips the value. The walk
// continues either way.
bool expect_type(Ctx& c, od::value& v, od::json_type want, std::string_view what) {
  const od::json_type t = type_of(v);
  if (t == want) return true;
  c.error(fmt::format("expected {}, got {}", what, json_type_name(t)));
  return false;
}

// ---------------------------------------------------------------------------------------
// Text forms of numbers

std::optional<uint64_t> parse_hex_digits(std::string_view s) {
  // The empty string is rejected explicitly. from_chars in base 16 takes digits of either case
  // with no prefix or sign, must consume the whole string, and fails on more than 64 bits. For
  // example, "ff" gives 255, and "fg" gives nullopt because parsing stops at 'g'.
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "0x..." as hexadecimal, else a decimal integer (optional sign).
std::optional<NumberValue> parse_hex_int(std::string_view s) {
  // Only a lowercase "0x" counts as the hex prefix. "0X1f" goes down the decimal path and fails
  // there.
  if (s.starts_with("0x")) {
    if (auto v = parse_hex_digits(s.substr(2))) return NumberValue(*v);
    return std::nullopt;
  }
  if (auto v = parse_decimal(s)) return NumberValue(*v);
  // A positive decimal beyond the signed range still fits 64 bits.
  uint64_t u = 0;
  // No sign is accepted here, so only non-negative text gets this second chance.
  // "18446744073709551615" becomes a NumberValue holding the unsigned value.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
  if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return NumberValue(u);
  return std::nullopt;
}

// A JSON number that is an integer, as a NumberValue; nullopt for a floating-point number.
std::optional<NumberValue> json_integer(od::value& v) {
  // simdjson reports which integer getter applies. A floating-point number gives nullopt, and each
  // caller then words its own error.
  switch (check(v.get_number_type())) {
    case od::number_type::signed_integer:
      return NumberValue(check(v.get_int64()));
    case od::number_type::unsigned_integer:
      return NumberValue(check(v.get_uint64()));
    case od::number_type::floating_point_number:
      break;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Value kinds

std::optional<std::string_view> read_string(Ctx& c, od::value v) {
  if (!expect_type(c, v, od::json_type::string, "a string")) return std::nullopt;
  return check(v.get_string());
}

// Accepts a JSON integer or a decimal string. A floating-point number, a number above INT64_MAX or
// any other kind is an error. For example, 9223372036854775808 arrives as an unsigned integer that
// is not negative and exceeds the limit, so it is rejected.
std::optional<int64_t> read_integer(Ctx& c, od::value v) {
  const od::json_type t = type_of(v);
  if (t == od::json_type::number) {
    if (auto n = json_integer(v)) {
      // Every negative value passes this test. A non-negative value passes only up to INT64_MAX.
      if (n->is_negative() || n->u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(n->u64());
      c.error("expected an integer, got a number beyond the 64-bit signed range");
      return std::nullopt;
    }
    c.error("expected an integer, got a floating-point number");
    return std::nullopt;
  }
  if (t == od::json_type::string) {
    const std::string_view s = check(v.get_string());
    if (auto n = parse_decimal(s)) return n;
    c.error(fmt::format("expected an integer, got the string {}", quote_value(s)));
    return std::nullopt;
  }
  c.error(fmt::format("expected an integer, got {}", json_type_name(t)));
  return std::nullopt;
}

// Validates only; the value is never stored. Accepts any JSON number, or a string that from_chars
// parses completely as a double. "1.5e3" passes, while "1.5x" and "" are errors.
void read_float(Ctx& c, od::value v) {
  const od::json_type t = type_of(v);
  if (t == od::json_type::number) {
    (void)check(v.get_double());
    return;
  }
  if (t == od::json_type::string) {
    const std::string_view s = check(v.get_string());
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size())
      c.error(fmt::format("expected a float, got the string {}", quote_value(s)));
    return;
  }
  c.error(fmt::format("expected a float, got {}", json_type_name(t)));
}

void read_bool(Ctx& c, od::value v) {
  if (expect_type(c, v, od::json_type::boolean, "a boolean")) (void)check(v.get_bool());
}

// Accepts a JSON integer of either sign, or a string in parse_hex_int's form. For example,
// "0x401000" and the number 4198400 give the same value, while "401000" is read as decimal.
std::optional<NumberValue> read_hex_int(Ctx& c, od::value v) {
  const od::json_type t = type_of(v);
  if (t == od::json_type::number) {
    if (auto n = json_integer(v)) return n;
    c.error("expected a hex-int, got a floating-point number");
    return std::nullopt;
  }
  if (t == od::json_type::string) {
    const std::string_view s = check(v.get_string());
    if (auto n = parse_hex_int(s)) return n;
    c.error(fmt::format("expected a hex-int, got the string {}", quote_value(s)));
    return std::nullopt;
  }
  c.error(fmt::format("expected a hex-int, got {}", json_type_name(t)));
  return std::nullopt;
}

// A value that failed to read becomes address 0. The error already recorded makes from_buf throw,
// so a returned report never holds such a fallback.
uint64_t address_of(std::optional<NumberValue> n) { return n ? n->u64() : 0; }

// Needs an even count of hex digits. "4d5a" passes and "4d5" fails. The empty string passes
// because its length is even and there are no characters to test.
void read_hex_bytes(Ctx& c, od::value v) {
  auto s = read_string(c, v);
  if (!s) return;
  bool ok = s->size() % 2 == 0;
  for (char ch : *s) ok = ok && std::isxdigit(static_cast<unsigned char>(ch));
  if (!ok) c.error(fmt::format("expected hex-bytes (pairs of hexadecimal digits), got the string {}", quote_value(*s)));
}

// Accepts any value without looking at it. On-demand iteration skips an unread value when it moves
// to the next member.
void read_any(Ctx&, od::value) {}

// Gives an empty string when the value is not a string; the error is already recorded.
std::string copy_string(Ctx& c, od::value v) {
  auto s = read_string(c, v);
  return s ? std::string(*s) : std::string();
}

template <typename F>
void read_list(Ctx& c, od::value v, F&& item) {
  // A non-array is reported once and none of its items are visited.
  if (!expect_type(c, v, od::json_type::array, "a list")) return;
  od::array a = check(v.get_array());
  size_t i = 0;
  for (auto element : a) {
    // A broken element ends the walk with JsonFault. Each element is read under its "[i]" path
    // segment.
    od::value e = check(std::move(element));
    At at(c, i++);
    item(e);
  }
}

// Items that are not strings are reported and left out, so the result can be shorter than the
// list.
std::vector<std::string> read_string_list(Ctx& c, od::value v) {
  std::vector<std::string> out;
  read_list(c, v, [&](od::value e) {
    if (auto s = read_string(c, e)) out.emplace_back(*s);
  });
  return out;
}

void read_string_or_string_list(Ctx& c, od::value v) {
  if (type_of(v) == od::json_type::array) {
    (void)read_string_list(c, v);
  } else {
    (void)read_string(c, v);
  }
}

// A map: an object whose values are read by `item(key, value)`.
template <typename F>
void read_map(Ctx& c, od::value v, F&& item) {
  // Each value is read under its unescaped key as the path segment. Duplicate keys are each
  // visited.
  if (!expect_type(c, v, od::json_type::object, "an object")) return;
  od::object o = check(v.get_object());
  for (auto field : o) {
    od::field f = check(std::move(field));
    const std::string_view key = check(f.unescaped_key());
    At at(c, key);
    item(key, f.value());
  }
}

// ---------------------------------------------------------------------------------------
// Records

enum class Presence : uint8_t {
  REQUIRED,   // present, not null
  NULLABLE,   // present, may be null
  OPTIONAL,   // may be missing or null
  NULL_ONLY,  // present and null
};

// A declared key of a record and the rule for its absence or null.
struct Field {
  std::string_view name;
  Presence presence;
};

// Shorthands for the common presences. NULL_ONLY is spelled out in full with Field{} where it is
// used.
constexpr Field req(std::string_view n) { return {n, Presence::REQUIRED}; }
constexpr Field opt(std::string_view n) { return {n, Presence::OPTIONAL}; }
constexpr Field nullable(std::string_view n) { return {n, Presence::NULLABLE}; }

// STRICT reports undeclared keys, and LENIENT drops them silently.
enum class Strictness : uint8_t { STRICT, LENIENT };
constexpr Strictness STRICT = Strictness::STRICT;
constexpr Strictness LENIENT = Strictness::LENIENT;

// Walks one record: each declared key's non-null value goes to on_field(index, value); an
// undeclared key is an error in a strict record and dropped in a lenient one; missing and
// null values are checked against each key's presence. Answers false when the value is no
// object.
template <size_t N, typename F>
bool read_record(Ctx& c, od::value v, Strictness strictness, const std::array<Field, N>& fields, F&& on_field) {
  if (!expect_type(c, v, od::json_type::object, "an object")) return false;
  od::object o = check(v.get_object());
  // One bit per declared index, used for the missing-key pass. A duplicate key sets the same bit
  // again and calls on_field again.
  std::bitset<N> seen;
  for (auto member : o) {
    od::field f = check(std::move(member));
    const std::string_view key = check(f.unescaped_key());
    size_t i = 0;
    while (i < N && fields[i].name != key) ++i;
    // The path is extended before the strictness check, so "unexpected key" names the key itself.
    At at(c, key);
    if (i == N) {
      if (strictness == STRICT) c.error("unexpected key");
      continue;
    }
    seen.set(i);
    od::value value = f.value();
    const bool is_null = check(value.is_null());
    if (fields[i].presence == Presence::NULL_ONLY) {
      if (!is_null) c.error(fmt::format("expected null, got {}", json_type_name(type_of(value))));
      continue;
    }
    if (is_null) {
      // A null is accepted for a NULLABLE or OPTIONAL key and never reaches on_field, so the model
      // keeps its default.
      if (fields[i].presence == Presence::REQUIRED) c.error("expected a value, got null");
      continue;
    }
    // Callers dispatch on this index, so reordering a `fields` array changes which branch handles
    // which key.
    on_field(i, value);
  }
  // Every key that is not OPTIONAL must have appeared, including NULLABLE and NULL_ONLY ones. Each
  // missing key is reported under its own path.
  for (size_t i = 0; i < N; ++i) {
    if (seen.test(i) || fields[i].presence == Presence::OPTIONAL) continue;
    At at(c, fields[i].name);
    c.error("missing required key");
  }
  // Answers true even when fields had errors; only a non-object gives false.
  return true;
}

// --- PE

void read_imported_symbol(Ctx& c, od::value v, ImportedDll& dll) {
  // Index 0 is the address and index 1 the name.
  static constexpr std::array fields{req("address"), opt("name")};
  ImportedSymbol sym;
  read_record(c, v, STRICT, fields, [&](size_t i, od::value x) {
    if (i == 0) sym.address = address_of(read_hex_int(c, x));
    else sym.name = copy_string(c, x);
  });
  // The symbol is kept even after an error, since any error makes the whole parse throw.
  dll.imports.push_back(std::move(sym));
}

void read_imported_dll(Ctx& c, od::value v, PE& pe) {
  static constexpr std::array fields{req("dll"), req("imports")};
  ImportedDll dll;
  read_record(c, v, STRICT, fields, [&](size_t i, od::value x) {
    // Index 0 names the library, and index 1 is its list of imported symbols, each appended to
    // `dll`.
    if (i == 0) dll.dll = copy_string(c, x);
    else read_list(c, x, [&](od::value e) { read_imported_symbol(c, e, dll); });
  });
  pe.imports.push_back(std::move(dll));
}

void read_exported_symbol(Ctx& c, od::value v, PE& pe) {
  // The ordinal falls back to 0 if it fails to read; the error is still recorded.
  static constexpr std::array fields{req("address"), req("name"), req("ordinal")};
  ExportedSymbol sym;
  read_record(c, v, STRICT, fields, [&](size_t i, od::value x) {
    if (i == 0) sym.address = address_of(read_hex_int(c, x));
    else if (i == 1) sym.name = copy_string(c, x);
    else sym.ordinal = read_integer(c, x).value_or(0);
  });
  pe.exports.push_back(std::move(sym));
}

void read_directory_entry(Ctx& c, od::value v) {
  // Validated and discarded: a string name and two hex-ints.
  static constexpr std::array fields{req("name"), req("virtual_address"), req("size")};
  read_record(c, v, STRICT, fields, [&](size_t i, od::value x) {
    if (i == 0) (void)read_string(c, x);
    else (void)read_hex_int(c, x);
  });
}

void read_section(Ctx& c, od::value v, PE& pe) {
  // Only the name and virtual address are kept. Index 5 (characteristics) is a string, index 7
  // (entropy) a float, and every other index a hex-int.
  static constexpr std::array fields{req("name"),         req("raw_address"),     req("virtual_address"),
                                     req("virtual_size"), req("size_of_data"),    req("characteristics"),
                                     req("characteristics_raw"), req("entropy")};
  Section section;
  read_record(c, v, STRICT, fields, [&](size_t i, od::value x) {
    switch (i) {
      case 0: section.name = copy_string(c, x); break;
      case 2: section.virtual_address = address_of(read_hex_int(c, x)); break;
      case 5: (void)read_string(c, x); break;
      case 7: read_float(c, x); break;
      default: (void)read_hex_int(c, x); break;
    }
  });
  pe.sections.push_back(std::move(section));
}

void read_resource(Ctx& c, od::value v) {
  // Indexes 0–3 are strings (language may be missing and filetype null), 4–5 are hex-ints, and 6
  // is a float.
  static constexpr std::array fields{req("name"),   opt("language"), req("sublanguage"), nullable("filetype"),
                                     req("offset"), req("size"),     req("entropy")};
  read_record(c, v, STRICT, fields, [&](size_t i, od::value x) {
    if (i <= 3) (void)read_string(c, x);
    else if (i <= 5) (void)read_hex_int(c, x);
    else read_float(c, x);
  });
}

void read_overlay(Ctx& c, od::value v) {
  static constexpr std::array fields{req("offset"), req("size")};
  read_record(c, v, STRICT, fields, [&](size_t, od::value x) { (void)read_hex_int(c, x); });
}

void read_kv(Ctx& c, od::value v) {
  static constexpr std::array fields{req("name"), req("value")};
  read_record(c, v, STRICT, fields, [&](size_t, od::value x) { (void)read_string(c, x); });
}

void read_digital_signer(Ctx& c, od::value v) {
  // A lenient record: undeclared keys are dropped. Each declared key present must be a string, and
  // only the first six are required.
  static constexpr std::array fields{req("md5_fingerprint"),
                                     req("not_after"),
                                     req("not_before"),
                                     req("serial_number"),
                                     req("sha1_fingerprint"),
                                     req("sha256_fingerprint"),
                                     opt("issuer_commonName"),
                                     opt("issuer_countryName"),
                                     opt("issuer_localityName"),
                                     opt("issuer_organizationName"),
                                     opt("issuer_stateOrProvinceName"),
                                     opt("subject_commonName"),
                                     opt("subject_countryName"),
                                     opt("subject_localityName"),
                                     opt("subject_organizationName"),
                                     opt("subject_stateOrProvinceName"),
                                     opt("extensions_authorityInfoAccess_caIssuers"),
                                     opt("extensions_authorityKeyIdentifier"),
                                     opt("extensions_cRLDistributionPoints_0"),
                                     opt("extensions_certificatePolicies_0"),
                                     opt("extensions_subjectAltName_0"),
                                     opt("extensions_subjectKeyIdentifier")};
  read_record(c, v, LENIENT, fields, [&](size_t, od::value x) { (void)read_string(c, x); });
}

void read_aux_signer(Ctx& c, od::value v) {
  static constexpr std::array fields{req("name"), req("Issued to"), req("Issued by"), req("Expires"),
                                     req("SHA1 hash")};
  read_record(c, v, STRICT, fields, [&](size_t, od::value x) { (void)read_string(c, x); });
}

void read_signer(Ctx& c, od::value v) {
  // All keys are optional. aux_valid and aux_error are booleans, aux_signers is a list of records,
  // and the rest are strings.
  static constexpr std::array fields{opt("aux_sha1"),  opt("aux_timestamp"),  opt("aux_valid"),
                                     opt("aux_error"), opt("aux_error_desc"), opt("aux_signers")};
  read_record(c, v, STRICT, fields, [&](size_t i, od::value x) {
    if (i == 2 || i == 3) read_bool(c, x);
    else if (i == 5) read_list(c, x, [&](od::value e) { read_aux_signer(c, e); });
    else (void)read_string(c, x);
  });
}

PE read_pe(Ctx& c, od::value v) {
  // peid_signatures must be present and null, so it never reaches the dispatch below.
  static constexpr std::array fields{
      Field{"peid_signatures", Presence::NULL_ONLY},
      req("imagebase"),
      req("entrypoint"),
      req("reported_checksum"),
      req("actual_checksum"),
      req("osversion"),
      opt("pdbpath"),
      req("timestamp"),
      req("imports"),
      opt("imported_dll_count"),
      req("imphash"),
      opt("exported_dll_name"),
      req("exports"),
      req("dirents"),
      req("sections"),
      opt("ep_bytes"),
      opt("overlay"),
      req("resources"),
      req("versioninfo"),
      opt("icon"),
      opt("icon_hash"),
      opt("icon_fuzzy"),
      opt("icon_dhash"),
      req("digital_signers"),
      req("guest_signers"),
  };
  PE pe;
  read_record(c, v, STRICT, fields, [&](size_t i, od::value x) {
    // Dispatch goes by name, except indexes 2–4 (entrypoint and both checksums), which are plain
    // hex-ints. Every name without its own branch, such as osversion, timestamp or imphash, falls
    // through to the final string check.
    const std::string_view name = fields[i].name;
    if (name == "imagebase") {
      pe.imagebase = address_of(read_hex_int(c, x));
    } else if (i >= 2 && i <= 4) {
      (void)read_hex_int(c, x);
    } else if (name == "imports") {
      // A list of libraries, or a map from a name to each.
      if (type_of(x) == od::json_type::object) read_map(c, x, [&](std::string_view, od::value e) { read_imported_dll(c, e, pe); });
      else read_list(c, x, [&](od::value e) { read_imported_dll(c, e, pe); });
    } else if (name == "imported_dll_count") {
      (void)read_integer(c, x);
    } else if (name == "exports") {
      // Exports, sections and imports are the PE lists kept in the model. Directory entries,
      // resources and version info are only checked.
      read_list(c, x, [&](od::value e) { read_exported_symbol(c, e, pe); });
    } else if (name == "dirents") {
      read_list(c, x, [&](od::value e) { read_directory_entry(c, e); });
    } else if (name == "sections") {
      read_list(c, x, [&](od::value e) { read_section(c, e, pe); });
    } else if (name == "ep_bytes") {
      read_hex_bytes(c, x);
    } else if (name == "overlay") {
      read_overlay(c, x);
    } else if (name == "resources") {
      read_list(c, x, [&](od::value e) { read_resource(c, e); });
    } else if (name == "versioninfo") {
      read_list(c, x, [&](od::value e) { read_kv(c, e); });
    } else if (name == "digital_signers") {
      read_list(c, x, [&](od::value e) { read_digital_signer(c, e); });
    } else if (name == "guest_signers") {
      // guest_signers is a single record, not a list.
      read_signer(c, x);
    } else {
      (void)read_string(c, x);
    }
  });
  return pe;
}

// --- files

// File, and with `process_file` the ProcessFile of procdump and CAPE payloads.
File read_file(Ctx& c, od::value v, bool process_file = false) {
  // The first FILE_FIELDS entries are the File keys, and the rest belong to ProcessFile only.
  static constexpr std::array fields{
      req("type"),        opt("cape_type_code"), opt("cape_type"),   opt("pid"),          req("name"),
      req("path"),        nullable("guest_paths"), opt("timestamp"), req("crc32"),        req("md5"),
      req("sha1"),        req("sha256"),         req("sha512"),      opt("sha3_384"),     req("ssdeep"),
      opt("tlsh"),        opt("rh_hash"),        req("size"),        opt("pe"),           opt("ep_bytes"),
      opt("entrypoint"),  opt("data"),           opt("strings"),     opt("yara"),         opt("cape_yara"),
      opt("clamav"),
      // ProcessFile only (dropped as undeclared keys of a lenient record otherwise)
      opt("process_path"), opt("process_name"), opt("module_path"), opt("virtual_address"), opt("target_pid"),
      opt("target_path"), opt("target_process"),
  };
  // Must equal the number of File keys above: 5 rows of 5 plus clamav make 26.
  constexpr size_t FILE_FIELDS = 26;
  File file;
  read_record(c, v, LENIENT, fields, [&](size_t i, od::value x) {
    const std::string_view name = fields[i].name;
    // In a plain File the ProcessFile keys are matched but not checked. Being optional, they are
    // never reported missing either.
    if (i >= FILE_FIELDS && !process_file) return;
    if (name == "type") file.type = copy_string(c, x);
    else if (name == "md5") file.md5 = copy_string(c, x);
    else if (name == "sha1") file.sha1 = copy_string(c, x);
    else if (name == "sha256") file.sha256 = copy_string(c, x);
    else if (name == "cape_type_code" || name == "size" || name == "entrypoint") (void)read_integer(c, x);
    else if (name == "pid") {
      // An integer; in a dropped file also the empty string.
      if (!process_file && type_of(x) == od::json_type::string) {
        // The empty string, or a string parse_decimal accepts, passes; anything else is an error.
        const std::string_view s = check(x.get_string());
        if (!s.empty() && !parse_decimal(s)) c.error(fmt::format("expected an integer or the empty string, got the string {}", quote_value(s)));
      } else {
        (void)read_integer(c, x);
      }
    } else if (name == "name" || name == "guest_paths") read_string_or_string_list(c, x);
    else if (name == "tlsh") {
      // tlsh may be a boolean or a string.
      if (type_of(x) == od::json_type::boolean) read_bool(c, x);
      else (void)read_string(c, x);
    } else if (name == "pe") file.pe = read_pe(c, x);
    else if (name == "ep_bytes") read_hex_bytes(c, x);
    else if (name == "strings") (void)read_string_list(c, x);
    else if (name == "yara" || name == "cape_yara" || name == "clamav") read_any(c, x);
    else if (name == "virtual_address") (void)read_hex_int(c, x);
    else if (name == "target_pid") {
      // target_pid may be any string or an integer.
      if (type_of(x) == od::json_type::string) (void)read_string(c, x);
      else (void)read_integer(c, x);
    } else (void)read_string(c, x);
  });
  return file;
}

// An array is accepted without looking at its items. configs is declared but never read.
void read_cape(Ctx& c, od::value v) {
  // A Cape record, or a list of anything.
  if (type_of(v) == od::json_type::array) return;
  static constexpr std::array fields{req("payloads"), opt("configs")};
  read_record(c, v, STRICT, fields, [&](size_t i, od::value x) {
    // Payloads are checked as ProcessFile records and then discarded.
    if (i == 0) read_list(c, x, [&](od::value e) { (void)read_file(c, e, true); });
  });
}

// --- behaviour

void read_environ(Ctx& c, od::value v, std::vector<std::pair<std::string, std::string>>* out) {
  // `out` is null for the process tree, whose environment is checked but not kept.
  read_map(c, v, [&](std::string_view key, od::value x) {
    auto s = read_string(c, x);
    if (s && out) out->emplace_back(std::string(key), std::string(*s));
  });
}

std::vector<int64_t> read_integer_list(Ctx& c, od::value v) {
  std::vector<int64_t> out;
  read_list(c, v, [&](od::value e) {
    if (auto n = read_integer(c, e)) out.push_back(*n);
  });
  return out;
}

// Declared here because calls are checked inside read_process, before the call reader is defined.
void read_call_into(Ctx& c, od::value v, Call& call);

// Calls are not stored decoded. Each one becomes a CallRef holding the byte span of its text in
// the report, plus its thread id, which CallDecoder::decode reads again later.
Process read_process(Ctx& c, od::value v, const ReportBytes& bytes, od::parser& call_parser) {
  // file_activities: real reports carry it (lists of read, written and deleted files per
  // process); it is accepted and not read.
  static constexpr std::array fields{req("process_id"), req("process_name"), req("parent_id"), req("module_path"),
                                     req("first_seen"), req("calls"),        req("threads"),   req("environ"),
                                     opt("file_activities")};
  Process p;
  read_record(c, v, STRICT, fields, [&](size_t i, od::value x) {
    switch (i) {
      case 0: p.process_id = read_integer(c, x).value_or(0); break;
      case 1: p.process_name = copy_string(c, x); break;
      case 2: p.parent_id = read_integer(c, x).value_or(0); break;
      case 3: p.module_path = copy_string(c, x); break;
      case 4: (void)read_string(c, x); break;
      case 5:
        read_list(c, x, [&](od::value e) {
          // A call that is not an object is reported and gets no CallRef.
          if (!expect_type(c, e, od::json_type::object, "an object")) return;
          od::object o = check(e.get_object());
          // raw_json consumes the whole object and gives its exact text span, which points into
          // the report buffer. The main parser then resumes after it.
          const std::string_view raw = check(o.raw_json());
          CallRef ref;
          // The offset is counted from the start of the report text. A call whose text starts at
          // byte 1000 and runs for 250 bytes gives offset 1000 and length 250.
          ref.offset = static_cast<uint64_t>(raw.data() - bytes.text.data());
          ref.length = static_cast<uint32_t>(raw.size());
          // The call is checked on its own text, as the extractor decodes it later.
          od::document doc = check(call_parser.iterate(simdjson::padded_string_view(
              raw.data(), raw.size(), bytes.capacity - static_cast<size_t>(ref.offset))));
          Call call;
          read_call_into(c, check(doc.get_value()), call);
          // Keeping the thread id lets calls be grouped by thread without decoding them.
          ref.thread_id = call.thread_id;
          p.calls.push_back(ref);
        });
        break;
      case 6: p.threads = read_integer_list(c, x); break;
      case 7: read_environ(c, x, &p.environ); break;
      default: read_any(c, x); break;
    }
  });
  return p;
}

void read_process_tree(Ctx& c, od::value v) {
  // The children list recurses into the same reader, so the whole tree is checked; nothing from it
  // is kept.
  static constexpr std::array fields{req("name"),    req("pid"),     req("parent_id"), req("module_path"),
                                     req("threads"), req("environ"), req("children")};
  read_record(c, v, STRICT, fields, [&](size_t i, od::value x) {
    switch (i) {
      case 1:
      case 2: (void)read_integer(c, x); break;
      case 4: (void)read_integer_list(c, x); break;
      case 5: read_environ(c, x, nullptr); break;
      case 6: read_list(c, x, [&](od::value e) { read_process_tree(c, e); }); break;
      default: (void)read_string(c, x); break;
    }
  });
}

void read_encrypted_buffer(Ctx& c, od::value v) {
  // crypt_key may be a string, or else a hex-int. pid and buffer_size are integers, and the rest
  // are strings.
  static constexpr std::array fields{req("process_name"), req("pid"),         req("api_call"),
                                     req("buffer"),       opt("buffer_size"), opt("crypt_key")};
  read_record(c, v, STRICT, fields, [&](size_t i, od::value x) {
    if (i == 1 || i == 4) (void)read_integer(c, x);
    else if (i == 5 && type_of(x) != od::json_type::string) (void)read_hex_int(c, x);
    else (void)read_string(c, x);
  });
}

Summary read_summary(Ctx& c, od::value v) {
  // Every key must hold a string list. Only seven are kept; the read, write and delete lists are
  // checked and dropped.
  static constexpr std::array fields{req("files"),         req("read_files"),        req("write_files"),
                                     req("delete_files"),  req("keys"),              req("read_keys"),
                                     req("write_keys"),    req("delete_keys"),       req("executed_commands"),
                                     req("resolved_apis"), req("mutexes"),           req("created_services"),
                                     req("started_services")};
  Summary s;
  read_record(c, v, STRICT, fields, [&](size_t i, od::value x) {
    std::vector<std::string> list = read_string_list(c, x);
    switch (i) {
      case 0: s.files = std::move(list); break;
      case 4: s.keys = std::move(list); break;
      case 8: s.executed_commands = std::move(list); break;
      case 9: s.resolved_apis = std::move(list); break;
      case 10: s.mutexes = std::move(list); break;
      case 11: s.created_services = std::move(list); break;
      case 12: s.started_services = std::move(list); break;
      default: break;
    }
  });
  return s;
}

void read_behavior(Ctx& c, od::value v, CapeReport& report, od::parser& call_parser) {
  // anomaly and encryptedbuffers: real reports leave them out; both are optional here.
  static constexpr std::array fields{req("summary"), req("processes"),       req("processtree"),
                                     opt("anomaly"), opt("encryptedbuffers"), opt("enhanced")};
  read_record(c, v, STRICT, fields, [&](size_t i, od::value x) {
    switch (i) {
      case 0: report.summary = read_summary(c, x); break;
      case 1:
        // Processes are appended in list order.
        read_list(c, x, [&](od::value e) { report.processes.push_back(read_process(c, e, report.bytes, call_parser)); });
        break;
      case 2: read_list(c, x, [&](od::value e) { read_process_tree(c, e); }); break;
      case 3: (void)read_string_list(c, x); break;
      case 4: read_list(c, x, [&](od::value e) { read_encrypted_buffer(c, e); }); break;
      default: read_any(c, x); break;
    }
  });
}

// --- calls

ArgumentValue read_argument_value(Ctx& c, od::value v) {
  // An integer gives INTEGER. A string is classified by argument_value_of_string. An array gives
  // LIST with only its element count kept.
  ArgumentValue out;
  const od::json_type t = type_of(v);
  if (t == od::json_type::number) {
    if (auto n = json_integer(v)) {
      out.kind = ArgumentValue::Kind::INTEGER;
      out.integer = *n;
      return out;
    }
  } else if (t == od::json_type::string) {
    return argument_value_of_string(check(v.get_string()));
  } else if (t == od::json_type::array) {
    out.kind = ArgumentValue::Kind::LIST;
    od::array a = check(v.get_array());
    for (auto e : a) {
      (void)check(std::move(e));
      ++out.list_size;
    }
    return out;
  }
  // Floating-point numbers reach here too, because the number branch returns only for integers.
  // Objects and booleans are also errors; a null value never gets this far, since read_record
  // stops it first.
  c.error(fmt::format("expected an argument value (an integer, a string or a list), got {}",
                      t == od::json_type::number ? std::string_view("a floating-point number") : json_type_name(t)));
  return out;
}

void read_argument(Ctx& c, od::value v, Call& call) {
  static constexpr std::array fields{req("name"), req("value"), opt("pretty_value")};
  Argument arg;
  read_record(c, v, STRICT, fields, [&](size_t i, od::value x) {
    if (i == 0) arg.name = read_string(c, x).value_or("");
    else if (i == 1) arg.value = read_argument_value(c, x);
    else arg.pretty_value = read_string(c, x);
  });
  // The argument is appended even after an error; any error makes the caller throw.
  call.arguments.push_back(arg);
}

void read_call_into(Ctx& c, od::value v, Call& call) {
  static constexpr std::array fields{req("timestamp"), req("thread_id"),  req("category"), req("api"),
                                     req("arguments"), req("status"),     req("return"),   opt("pretty_return"),
                                     req("repeated"),  req("caller"),     req("parentcaller"), req("id")};
  // Every member is set anew (an optional one may be missing); the argument list keeps its
  // capacity from call to call.
  std::vector<Argument> arguments = std::move(call.arguments);
  arguments.clear();
  call = Call{};
  call.arguments = std::move(arguments);
  read_record(c, v, STRICT, fields, [&](size_t i, od::value x) {
    switch (i) {
      case 0: call.timestamp = read_string(c, x).value_or(""); break;
      case 1: call.thread_id = read_integer(c, x).value_or(0); break;
      case 2: call.category = read_string(c, x).value_or(""); break;
      case 3: call.api = read_string(c, x).value_or(""); break;
      case 4: read_list(c, x, [&](od::value e) { read_argument(c, e, call); }); break;
      case 5:
        // status is stored only if it really is a boolean; otherwise it keeps the reset value.
        if (expect_type(c, x, od::json_type::boolean, "a boolean")) call.status = check(x.get_bool());
        break;
      // A hex-int that fails to read leaves a default NumberValue.
      case 6: call.return_ = read_hex_int(c, x).value_or(NumberValue()); break;
      case 7: call.pretty_return = read_string(c, x); break;
      case 8: call.repeated = read_integer(c, x).value_or(0); break;
      case 9: call.caller = read_hex_int(c, x).value_or(NumberValue()); break;
      case 10: call.parentcaller = read_hex_int(c, x).value_or(NumberValue()); break;
      case 11: call.id = read_integer(c, x).value_or(0); break;
    }
  });
}

// --- root

void read_static(Ctx& c, od::value v, CapeReport& report) {
  static constexpr std::array fields{opt("pe"), opt("orvil_velk")};
  // has_static is true whenever `static` is an object, even an empty one. orvil_velk is accepted
  // unread.
  report.has_static = read_record(c, v, STRICT, fields, [&](size_t i, od::value x) {
    if (i == 0) report.static_pe = read_pe(c, x);
  });
}

void read_target(Ctx& c, od::value v, CapeReport& report) {
  static constexpr std::array fields{req("category"), req("file"), opt("pe")};
  read_record(c, v, STRICT, fields, [&](size_t i, od::value x) {
    if (i == 0) report.target_category = copy_string(c, x);
    else if (i == 1) report.target_file = read_file(c, x);
    else (void)read_pe(c, x);
  });
}

void read_info(Ctx& c, od::value v, CapeReport& report) {
  static constexpr std::array fields{req("version")};
  // Only version is required. Other info keys are dropped because the record is lenient.
  read_record(c, v, LENIENT, fields, [&](size_t, od::value x) { report.version = copy_string(c, x); });
}

void read_detections2pid(Ctx& c, od::value v) {
  read_map(c, v, [&](std::string_view key, od::value x) {
    // Keys must be decimal, like "1234"; "abc" is an error. Each value must be a string list.
    if (!parse_decimal(key)) c.error("expected a decimal integer as key");
    (void)read_string_list(c, x);
  });
}

void read_report(Ctx& c, od::value v, CapeReport& report, od::parser& call_parser) {
  // procmemory and malscore: real reports ("lite" reports among them) leave them out; both
  // are optional here.
  static constexpr std::array fields{
      req("target"),  req("info"),        opt("static"),       opt("strings"),     req("behavior"),
      opt("CAPE"),    opt("dropped"),     opt("procdump"),     opt("procmemory"),  opt("network"),
      opt("suricata"), opt("curtain"),    opt("sysmon"),       opt("url_analysis"), opt("deduplicated_shots"),
      opt("statistics"), opt("ttps"),     opt("debug"),        opt("signatures"),  opt("detections"),
      opt("malfamily_tag"), opt("malscore"), opt("detections2pid"),
  };
  // Lenient, so unknown top-level keys are dropped. Declared keys with no branch below, such as
  // network or signatures, are accepted unread.
  read_record(c, v, LENIENT, fields, [&](size_t i, od::value x) {
    const std::string_view name = fields[i].name;
    if (name == "target") read_target(c, x, report);
    else if (name == "info") read_info(c, x, report);
    else if (name == "static") read_static(c, x, report);
    else if (name == "strings") report.strings = read_string_list(c, x);
    else if (name == "behavior") read_behavior(c, x, report, call_parser);
    else if (name == "CAPE") read_cape(c, x);
    else if (name == "dropped") read_list(c, x, [&](od::value e) { (void)read_file(c, e); });
    else if (name == "procdump") read_list(c, x, [&](od::value e) { (void)read_file(c, e, true); });
    else if (name == "procmemory")
      read_list(c, x, [&](od::value e) {
        // procmemory must be a list of nulls only.
        if (!check(e.is_null())) c.error(fmt::format("expected null, got {}", json_type_name(type_of(e))));
      });
    else if (name == "malfamily_tag") (void)read_string(c, x);
    else if (name == "malscore") read_float(c, x);
    else if (name == "detections2pid") read_detections2pid(c, x);
  });
}

std::string json_fault_text(simdjson::error_code code, std::string_view text, const char* at) {
  std::string where;
  // A byte offset is added only when `at` lies within the text, its end included. An `at` 17 bytes
  // in gives "invalid JSON at byte 17: …".
  if (at && at >= text.data() && at <= text.data() + text.size())
    where = fmt::format(" at byte {}", static_cast<size_t>(at - text.data()));
  return fmt::format("invalid JSON{}: {}", where, simdjson::error_message(code));
}

// Growable padded output of the inflater.
class PaddedOutput : public util::InflateOutput {
 public:
  // Each request resizes the buffer to the size asked for plus simdjson's padding and returns its
  // start, which may move from one call to the next.
  uint8_t* grow(size_t size) override {
    buf.resize(size + simdjson::SIMDJSON_PADDING);
    return reinterpret_cast<uint8_t*>(buf.data());
  }
  std::string buf;
};

}  // namespace

// ---------------------------------------------------------------------------------------

CapeValidationError::CapeValidationError(std::vector<std::string> errors, size_t more)
    : UnsupportedFormatError(join_errors(errors, more)), errors_(std::move(errors)) {}

// Copies the text and adds SIMDJSON_PADDING zero bytes. `text` excludes the padding and `capacity`
// includes it, so a 100-byte report gets a capacity of 100 plus the padding.
ReportBytes ReportBytes::copy_of(std::string_view text) {
  auto owned = std::make_shared<std::string>();
  owned->reserve(text.size() + simdjson::SIMDJSON_PADDING);
  owned->assign(text);
  owned->append(simdjson::SIMDJSON_PADDING, '\0');
  ReportBytes out;
  out.text = std::string_view(owned->data(), text.size());
  out.capacity = owned->size();
  out.owner = std::move(owned);
  return out;
}

// There are three paths: gzip input is inflated within MAX_REPORT_SIZE; a mapped file with room
// left on its last page is used in place; anything else is copied with padding.
ReportBytes ReportBytes::of_sample(std::shared_ptr<const Sample> sample) {
  const auto bytes = sample->bytes();
  const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (util::is_gzip_magic(view)) {
    auto out = std::make_shared<PaddedOutput>();
    util::InflateOptions options;
    options.format = util::InflateFormat::GZIP;
    options.trailing = util::InflateTrailing::MEMBERS;
    options.expected_ratio = 8;
    size_t size = 0;
    try {
      // An inflate failure becomes a ValueError that names the sample's path.
      size = util::inflate_bounded(bytes, MAX_REPORT_SIZE, *out, options);
    } catch (const util::InflateError& e) {
      throw ValueError(fmt::format("cannot decompress {}: {}", sample->path().string(), e.what()));
    }
    // Sets the final size to the inflated length plus the padding, so capacity covers exactly
    // that.
    out->buf.resize(size + simdjson::SIMDJSON_PADDING);
    ReportBytes r;
    r.text = std::string_view(out->buf.data(), size);
    r.capacity = out->buf.size();
    // Aliasing constructor: the owner shares ownership of the PaddedOutput while typed as void.
    r.owner = std::shared_ptr<const void>(out, out.get());
    return r;
  }
  // The size limit is checked before any copy is made.
  if (view.size() > MAX_REPORT_SIZE)
    throw ValueError(fmt::format("report {} is larger than {} bytes", sample->path().string(), MAX_REPORT_SIZE));
  if (sample->is_mapped() && !view.empty()) {
    // The rest of the mapping's last page reads as zeros: room for the padding without a
    // copy of the report, unless the file ends too close to a page boundary.
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto end = reinterpret_cast<uintptr_t>(view.data() + view.size());
    // Rounds the end up to the next page boundary. With 4096-byte pages, an end at offset 5000 of
    // a page-aligned mapping gives a page_end of 8192 and 3192 spare bytes. An end exactly on a
    // boundary leaves 0 bytes and takes the copy path.
    const uintptr_t page_end = (end + page - 1) / page * page;
    if (page_end - end >= simdjson::SIMDJSON_PADDING) {
      ReportBytes r;
      r.text = view;
      r.capacity = view.size() + (page_end - end);
      // Holding the sample keeps the mapping alive for as long as the bytes are used.
      r.owner = sample;
      return r;
    }
  }
  ReportBytes r = copy_of(view);
  return r;
}

// "0x10" gives INTEGER 16 and "42" gives INTEGER through parse_decimal. "0xzz" stays a STRING and
// is not tried as decimal. Unlike parse_hex_int, there is no unsigned-decimal fallback.
ArgumentValue argument_value_of_string(std::string_view s) {
  ArgumentValue out;
  std::optional<NumberValue> n;
  if (s.starts_with("0x")) {
    if (auto v = parse_hex_digits(s.substr(2))) n = NumberValue(*v);
  } else if (auto v = parse_decimal(s)) {
    n = NumberValue(*v);
  }
  if (n) {
    out.kind = ArgumentValue::Kind::INTEGER;
    out.integer = *n;
  } else {
    out.kind = ArgumentValue::Kind::STRING;
    out.string = s;
  }
  return out;
}

CapeReport CapeReport::from_buf(ReportBytes bytes) {
  CapeReport report;
  report.bytes = std::move(bytes);
  const std::string_view text = report.bytes.text;
  Ctx c;
  od::parser parser;
  od::parser call_parser;
  od::document doc;
  bool iterating = false;
  try {
    // An oversized report is refused before parsing and reported as a single validation error.
    if (text.size() > MAX_REPORT_SIZE)
      throw CapeValidationError({fmt::format("report is larger than {} bytes", MAX_REPORT_SIZE)});
    // The text is parsed in place, and the buffer's capacity beyond the text serves as the
    // padding.
    doc = check(parser.iterate(simdjson::padded_string_view(text.data(), text.size(), report.bytes.capacity)));
    // Set only after iterate succeeds, so the catch asks a live document for its location.
    iterating = true;
    const od::json_type t = check(doc.type());
    // A non-object root is refused before any record walk starts.
    if (t != od::json_type::object) throw CapeValidationError({fmt::format("expected an object, got {}", json_type_name(t))});
    read_report(c, check(doc.get_value()), report, call_parser);
  } catch (const JsonFault& fault) {
    const char* at = nullptr;
    // Without a location the message carries no byte offset.
    if (!iterating || doc.current_location().get(at)) at = nullptr;
    // A JSON fault replaces every validation error found so far with the single syntax message.
    c.errors.clear();
    c.more = 0;
    c.errors.push_back(json_fault_text(fault.code, text, at));
  }
  // Any listed error throws, so a report that comes back has passed every check.
  if (c.failed()) throw CapeValidationError(std::move(c.errors), c.more);
  return report;
}

// ---------------------------------------------------------------------------------------

struct CallDecoder::State {
  // Reused by every decode call. The parser is separate from any parser still walking a report.
  od::parser parser;
  // The decoded call returned by reference. It is overwritten, with its argument capacity kept, by
  // the next decode on this decoder.
  Call call;
};

CallDecoder::CallDecoder() : state_(std::make_unique<State>()) {}
CallDecoder::~CallDecoder() = default;

const Call& CallDecoder::decode(const ReportBytes& bytes, const CallRef& ref, std::string_view path) {
  Ctx c;
  // The path prefixes every error, so messages name the call's place in the report.
  c.path = path;
  const char* start = bytes.text.data() + ref.offset;
  try {
    // Written as length > size − offset, so that offset + length cannot overflow. With a 1000-byte
    // text, offset 900 and length 150, 150 > 100 fails.
    if (ref.offset > bytes.text.size() || ref.length > bytes.text.size() - ref.offset)
      throw CapeValidationError({fmt::format("{}: call outside the report", path)});
    // The capacity remaining after the offset serves as padding, as it did when the call was first
    // checked.
    od::document doc = check(state_->parser.iterate(
        simdjson::padded_string_view(start, ref.length, bytes.capacity - static_cast<size_t>(ref.offset))));
    read_call_into(c, check(doc.get_value()), state_->call);
  } catch (const JsonFault& fault) {
    // The message carries no byte offset, only the error text.
    c.error(json_fault_text(fault.code, std::string_view(start, ref.length), nullptr));
  }
  if (c.failed()) throw CapeValidationError(std::move(c.errors), c.more);
  // A reference into the decoder's state, valid until the next decode on this decoder.
  return state_->call;
}

}  // namespace velk::features::extractors::cape
