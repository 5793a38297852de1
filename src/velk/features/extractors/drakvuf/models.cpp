// Reading a DRAKVUF log line by line with simdjson's on-demand parser into the compact
// report of models.h.
#include "velk/features/extractors/drakvuf/models.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

#include "velk/features/extractors/report_values.h"
#include "velk/log.h"
#include "velk/util/byte_source.h"

namespace velk::features::extractors::drakvuf {

namespace od = simdjson::ondemand;

namespace {

// A function-local static, so the logger is looked up once, on first use.
log::Logger& logger() {
  static log::Logger& l = log::get_logger("velk.features.extractors.drakvuf.models");
  return l;
}

// Arena chunks hold at least this much; a larger call gets a chunk of its own size.
constexpr size_t CHUNK_SIZE = size_t{16} << 20;
// An arena offset holds the chunk index from bit 40 up and the position in the chunk below it;
// reserve builds this split and at undoes it.
constexpr int CHUNK_SHIFT = 40;

// The start of a line as DRAKVUF writes it.
constexpr std::string_view PLUGIN_HEAD = "{\"Plugin\": \"";

// A line that is not valid JSON: skipped.
struct BadLine {
  // The simdjson error that made the line bad, kept for the debug message.
  simdjson::error_code code;
};

// Unwraps a simdjson result, throwing BadLine on any error, so the catch in add_padded_line counts
// the line as bad instead of reporting a validation error.
template <typename T>
T check(simdjson::simdjson_result<T>&& r) {
  T v;
  if (auto e = std::move(r).get(v)) throw BadLine{e};
  return v;
}

// Visits every value below v, so that a damaged part of a key nobody reads still makes the
// line a bad one.
void skip_checked(od::value v) {
  // Each kind is consumed with its own getter so simdjson checks its text; arrays and objects
  // recurse into their elements.
  switch (check(v.type())) {
    case od::json_type::array:
      for (auto e : check(v.get_array())) skip_checked(check(std::move(e)));
      break;
    case od::json_type::object:
      for (auto f : check(v.get_object())) {
        od::field field = check(std::move(f));
        (void)check(field.unescaped_key());
        skip_checked(field.value());
      }
      break;
    case od::json_type::string: (void)check(v.get_string()); break;
    case od::json_type::number: (void)check(v.get_number()); break;
    case od::json_type::boolean: (void)check(v.get_bool()); break;
    case od::json_type::null: (void)check(v.is_null()); break;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------

DrakvufValidationError::DrakvufValidationError(std::string_view model, std::vector<std::string> errors)
    : UnsupportedFormatError([&] {
        std::string out = errors.size() == 1 ? fmt::format("1 validation error for {}: ", model)
                                             : fmt::format("{} validation errors for {}: ", errors.size(), model);
        for (size_t i = 0; i < errors.size(); ++i) {
          if (i) out += "; ";
          out += errors[i];
        }
        return out;
      }()),
      errors_(std::move(errors)) {}

// Ids are dense in order of first sight: the first distinct text gets 0, the next 1, and a
// repeated text returns its old id.
uint32_t NamePool::intern(std::string_view text) {
  if (auto it = ids_.find(text); it != ids_.end()) return it->second;
  names_.emplace_back(text);
  const auto id = static_cast<uint32_t>(names_.size() - 1);
  // The key views the stored copy, not text, whose buffer is the caller's; names_ is a deque, so
  // adding a string moves none of the others.
  ids_.emplace(names_.back(), id);
  return id;
}

// Trims white space, reads a sign and a base prefix, then accumulates digits with an overflow
// check; a negative result is formed from the unsigned magnitude.
std::optional<NumberValue> parse_int_literal(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    // OR with 0x20 lowercases an ASCII letter, so 0X and 0x both match.
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16;
    else if (p == 'o') base = 8;
    else if (p == 'b') base = 2;
    if (base != 10) {
      s.remove_prefix(2);
      // After a prefix an underscore may come first: 0x_10.
      if (!s.empty() && s.front() == '_') s.remove_prefix(1);
    }
  }
  // A lone sign, a lone prefix such as 0x or 0x_, or blank text yields nothing.
  if (s.empty()) return std::nullopt;
  auto digit = [&](char c) -> int {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    // A digit outside the base is refused: in base 8, '9' gives -1.
    return d >= 0 && static_cast<unsigned>(d) < base ? d : -1;
  };
  uint64_t v = 0;
  bool all_zero = true;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_') {
      // Single underscores between digits only.
      if (i + 1 >= s.size() || s[i + 1] == '_' || i == 0) return std::nullopt;
      continue;
    }
    const int d = digit(s[i]);
    if (d < 0) return std::nullopt;
    all_zero = all_zero && d == 0;
    // Checked before multiplying: in base 10, any v above (2^64 - 1 - d) / 10 would wrap on v * 10
    // + d.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<unsigned>(d)) / base) return std::nullopt;
    v = v * base + static_cast<unsigned>(d);
  }
  // Decimal digits may not begin with 0, except zeros alone.
  if (base == 10 && s.front() == '0' && !all_zero) return std::nullopt;
  if (!negative) return NumberValue(v);
  // A magnitude up to 2^63 fits when negated: -9223372036854775808 is the lowest value read, one
  // below it is refused.
  if (v > uint64_t{1} << 63) return std::nullopt;
  // 0 - v wraps modulo 2^64 and the conversion to int64_t yields -v; for v = 2^63 it yields the
  // lowest int64_t.
  return NumberValue(static_cast<int64_t>(0 - v));
}

// ---------------------------------------------------------------------------------------

struct DrakvufReport::Parser {
  // One on-demand parser serves every line; string views it returns stay valid only until the next
  // iterate.
  od::parser parser;
  // The record being read.
  std::string_view model;
  // Set for each line by add_padded_line; it opens every message made by error.
  uint64_t line_number = 0;
  // Cleared at the start of each line and moved into the thrown DrakvufValidationError.
  std::vector<std::string> errors;
  std::string key;
  // The arguments of the call being read (kept to spare an allocation per line).
  std::vector<std::pair<std::string_view, std::string_view>> arguments;

  // Stops storing after MAX_LISTED_ERRORS messages, yet any call leaves errors non-empty, so a
  // record with many faults still fails, listing only the first ten.
  void error(std::string_view key_path, std::string_view what) {
    if (errors.size() < MAX_LISTED_ERRORS)
      errors.push_back(fmt::format("line {}: {}: {}", line_number, key_path, what));
  }

  // A wrong type is recorded and the value still walked by skip_checked, so damaged JSON inside it
  // makes the line bad rather than merely invalid.
  std::optional<std::string_view> string(std::string_view key_path, od::value v) {
    const od::json_type t = check(v.type());
    if (t == od::json_type::string) return check(v.get_string());
    error(key_path, fmt::format("expected a string, got {}", json_type_name(t)));
    skip_checked(v);
    return std::nullopt;
  }

  // Accepts a JSON integer within int64_t or a string that parse_decimal reads; numbers of other
  // kinds are still read in full so that a damaged literal throws BadLine.
  std::optional<int64_t> integer(std::string_view key_path, od::value v) {
    const od::json_type t = check(v.type());
    if (t == od::json_type::number) {
      switch (check(v.get_number_type())) {
        case od::number_type::signed_integer: return check(v.get_int64());
        case od::number_type::unsigned_integer:
          (void)check(v.get_uint64());
          error(key_path, "expected an integer, got a number beyond the 64-bit signed range");
          return std::nullopt;
        default:
          (void)check(v.get_double());
          error(key_path, "expected an integer, got a floating-point number");
          return std::nullopt;
      }
    }
    // get_string has already consumed the value, so no skip_checked is needed on failure.
    if (t == od::json_type::string) {
      const std::string_view s = check(v.get_string());
      if (auto n = parse_decimal(s)) return n;
      error(key_path, fmt::format("expected an integer, got the string {}", quote_value(s)));
      return std::nullopt;
    }
    error(key_path, fmt::format("expected an integer, got {}", json_type_name(t)));
    skip_checked(v);
    return std::nullopt;
  }

  // Records "missing required key" for each pair whose seen flag is false, in the order given.
  void missing(std::initializer_list<std::pair<std::string_view, bool>> fields) {
    for (auto [name, seen] : fields)
      if (!seen) error(name, "missing required key");
  }
};

// The parser sits behind a unique_ptr so Parser can stay defined in this file.
DrakvufReport::DrakvufReport() : parser_(std::make_unique<Parser>()) {}
// The destructor and moves are defaulted here, where Parser is complete, as unique_ptr's deleter
// requires.
DrakvufReport::~DrakvufReport() = default;
DrakvufReport::DrakvufReport(DrakvufReport&&) noexcept = default;
DrakvufReport& DrakvufReport::operator=(DrakvufReport&&) noexcept = default;

// Lines are numbered from 1, overlong ones included, so messages give the line's place in the
// file.
DrakvufReport DrakvufReport::from_raw_report(util::ByteSource& source) {
  DrakvufReport report;
  util::LineReader lines(source, MAX_LOG_LINE_SIZE);
  std::string_view line;
  bool too_long = false;
  uint64_t number = 0;
  // Each line is parsed where it was read, with the reader keeping the parser's padding free
  // after it (its contents do not matter).
  while (lines.next_view(line, too_long, simdjson::SIMDJSON_PADDING)) {
    ++number;
    if (too_long) {
      ++report.bad_lines_;
      // Only the first 256 bytes are logged, so an overlong line does not flood the log.
      VELK_DEBUG(logger(), "bad DRAKVUF log line: {}...", log::escape_markup(line.substr(0, 256)));
      continue;
    }
    // The capacity passed counts the padding that next_view left free after the line.
    report.add_padded_line(line.data(), line.size(), line.size() + simdjson::SIMDJSON_PADDING, number);
  }
  return report;
}

// Finds or adds a thread's index: a bucket lists every index whose key has this hash and full keys
// are compared, so colliding keys only lengthen the scan.
uint32_t DrakvufReport::thread_of(const ThreadKey& key) {
  const uint64_t h = std::hash<int64_t>{}(key.pid) * 31 ^ std::hash<int64_t>{}(key.ppid) * 17 ^
                     std::hash<int64_t>{}(key.tid);
  auto& ids = thread_ids_[h];
  for (uint32_t id : ids)
    if (threads_[id] == key) return id;
  // A new thread is numbered by its position, so indexes are dense and follow first appearance, as
  // threads() states.
  threads_.push_back(key);
  ids.push_back(static_cast<uint32_t>(threads_.size() - 1));
  return ids.back();
}

// Starts a new chunk when the current one lacks room, leaving the old chunk's tail unused; the
// chunk is max(CHUNK_SIZE, size), so a 20 MB call gets a chunk of exactly 20 MB.
char* DrakvufReport::reserve(size_t size, uint64_t& offset) {
  if (chunks_.empty() || chunk_sizes_.back() - chunk_used_ < size) {
    const size_t chunk = std::max(CHUNK_SIZE, size);
    // The bytes start uninitialised; the caller writes what it reserved before anything reads it.
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(chunk));
    chunk_sizes_.push_back(chunk);
    chunk_used_ = 0;
  }
  // In the third chunk (index 2) with 100 bytes used, the offset is (2 << 40) | 100.
  offset = (static_cast<uint64_t>(chunks_.size() - 1) << CHUNK_SHIFT) | chunk_used_;
  char* out = chunks_.back().get() + chunk_used_;
  chunk_used_ += size;
  return out;
}

// Valid only right after reserve and for at most the size reserved: it rewinds chunk_used_, so the
// next reservation starts where the written bytes end.
void DrakvufReport::unreserve(size_t size) { chunk_used_ -= size; }

// The high bits pick the chunk and the low 40 bits the position in it, as reserve encoded them.
const char* DrakvufReport::at(uint64_t offset) const {
  return chunks_[offset >> CHUNK_SHIFT].get() + (offset & ((uint64_t{1} << CHUNK_SHIFT) - 1));
}

namespace {

// The arena's numbers are LEB128 varints: most are below 128 (lengths of short values,
// ids of the first names of the pool) and take one byte.
constexpr size_t MAX_VARINT_SIZE = 5;  // of a uint32_t

// The byte count put_varint writes: 127 takes 1, 128 takes 2, the largest uint32_t takes 5, hence
// MAX_VARINT_SIZE.
size_t varint_size(uint32_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}
// Seven bits a byte, lowest first, the high bit set on all but the last: 300 becomes 0xAC 0x02.
void put_varint(char*& p, uint32_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
}
// A length varint then the raw bytes with no terminator; the caller reserves varint_size(size) +
// size bytes.
void put_text(char*& p, std::string_view s) {
  put_varint(p, static_cast<uint32_t>(s.size()));
  std::memcpy(p, s.data(), s.size());
  p += s.size();
}
// The arena was written by put_varint: no bounds to check.
uint32_t get_varint(const char*& p) {
  // Reassembles the seven-bit groups in the order put_varint wrote them, stopping at the first
  // byte below 0x80.
  uint32_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto b = static_cast<uint8_t>(*p++);
    v |= static_cast<uint32_t>(b & 0x7F) << shift;
    if (b < 0x80) return v;
  }
}
// Returns a view into the arena, valid while the report lives, and moves p past the text.
std::string_view get_text(const char*& p) {
  const uint32_t n = get_varint(p);
  std::string_view s(p, n);
  p += n;
  return s;
}

// Adds or replaces (a later duplicate name replaces the value of an earlier one, which
// keeps its place).
void set_argument(std::vector<std::pair<std::string_view, std::string_view>>& args, std::string_view name,
                  std::string_view value) {
  // Arguments a=1 then a=2 leave one entry, a=2, in the first one's place.
  for (auto& [n, v] : args)
    if (n == name) {
      v = value;
      return;
    }
  args.emplace_back(name, value);
}

}  // namespace

// padded_ is reused from line to line; the zero bytes after the text give add_padded_line the
// padding it needs.
void DrakvufReport::add_line(std::string_view line, uint64_t line_number) {
  padded_.assign(line);
  padded_.append(simdjson::SIMDJSON_PADDING, '\0');
  add_padded_line(padded_.data(), line.size(), padded_.size(), line_number);
}

void DrakvufReport::add_padded_line(const char* data, size_t size, size_t capacity, uint64_t line_number) {
  const std::string_view line(data, size);
  // DRAKVUF writes the plugin's name first: a line of another plugin is passed over
  // without being parsed (half the lines of a run are theirs).
  if (line.starts_with(PLUGIN_HEAD)) {
    // Only the text between the opening quote and the next quote is compared; with no closing
    // quote the line is parsed in full.
    const std::string_view rest = line.substr(PLUGIN_HEAD.size());
    const size_t end = rest.find('"');
    if (end != std::string_view::npos) {
      const std::string_view name = rest.substr(0, end);
      // A name holding a backslash may be escaped text that reads as syscall or apimon, so it goes
      // on to a full parse.
      if (name != "syscall" && name != "apimon" && name.find('\\') == std::string_view::npos) return;
    }
  }
  // The parser state is shared by all lines: errors is cleared here, and arguments is reused to
  // keep its capacity.
  Parser& p = *parser_;
  p.line_number = line_number;
  p.errors.clear();

  // Fields of a call, read before it is stored. Keys and strings are views of the parser's
  // buffers, which hold the whole line's text until the next line is parsed.
  std::string_view plugin, event, timestamp, process_name, method, return_value;
  std::optional<int64_t> pid, ppid, tid;
  std::vector<std::pair<std::string_view, std::string_view>>& args = p.arguments;
  args.clear();
  // Filled only for DLL records; imports gather while Rva is read.
  LoadedDLL dll;
  std::optional<std::string_view> dll_name;
  // True only for api_called; with call below it chooses which keys are read.
  bool kind_api = false;

  try {
    // The capacity lets simdjson read the padding past size; any failure of iterate, such as
    // invalid UTF-8, makes the line bad.
    od::document doc = check(p.parser.iterate(simdjson::padded_string_view(data, size, capacity)));
    od::object object;
    if (check(doc.type()) != od::json_type::object) return;  // JSON, but no record
    object = check(doc.get_object());
    od::value plugin_value;
    // find_field_unordered finds Plugin wherever it lies; an absent Plugin means a line of no
    // interest, any other error a bad line.
    if (auto e = object.find_field_unordered("Plugin").get(plugin_value)) {
      if (e == simdjson::NO_SUCH_FIELD) return;
      throw BadLine{e};
    }
    // A non-string Plugin is passed over, not invalid, as only syscall and apimon records have a
    // model.
    if (check(plugin_value.type()) != od::json_type::string) return;
    plugin = check(plugin_value.get_string());
    // model is set before any error can be recorded, so every message and exception names the
    // right model.
    if (plugin == "apimon") {
      (void)check(object.reset());
      // The object was rewound above so that Event is searched from the start, after the lookup of
      // Plugin.
      od::value event_value;
      if (auto e = object.find_field_unordered("Event").get(event_value)) {
        if (e == simdjson::NO_SUCH_FIELD) return;
        throw BadLine{e};
      }
      if (check(event_value.type()) != od::json_type::string) return;
      event = check(event_value.get_string());
      if (event == "api_called") {
        p.model = "WinApiCall";
        kind_api = true;
      } else if (event == "dll_loaded") {
        p.model = "LoadedDLL";
      } else if (event == "dll_discovered") {
        p.model = "DiscoveredDLL";
      } else {
        return;
      }
    } else if (plugin == "syscall") {
      p.model = "SystemCall";
    } else {
      return;
    }
    (void)check(object.reset());

    // Slots mean different keys per model: for an API call 7 to 9 are Event, ReturnValue and
    // Arguments, for a system call Syscall, Module and NArgs, and for a DLL record 3 is Rva or
    // PID.
    bool seen[12] = {};
    std::optional<int64_t> dll_pid;
    // SystemCall and WinApiCall become stored calls; LoadedDLL and DiscoveredDLL fill the DLL
    // lists.
    const bool call = p.model == "SystemCall" || kind_api;
    // The object was rewound just above, so this loop sees every key, Plugin and Event included; a
    // repeated key is read again and its last value wins.
    for (auto member : object) {
      od::field f = check(std::move(member));
      const std::string_view key = check(f.unescaped_key());
      od::value v = f.value();
      if (call) {
        // A key is marked seen even when its type is wrong, so it reports one type error and not a
        // missing key as well; value_or's empty string is never stored, because any recorded error
        // throws before the call is kept.
        if (key == "Plugin") { seen[0] = true; (void)p.string(key, v); }
        else if (key == "TimeStamp") { seen[1] = true; timestamp = p.string(key, v).value_or(""); }
        else if (key == "ProcessName") { seen[2] = true; process_name = p.string(key, v).value_or(""); }
        else if (key == "PPID") { seen[3] = true; ppid = p.integer(key, v); }
        else if (key == "PID") { seen[4] = true; pid = p.integer(key, v); }
        else if (key == "TID") { seen[5] = true; tid = p.integer(key, v); }
        else if (key == "Method") { seen[6] = true; method = p.string(key, v).value_or(""); }
        else if (kind_api && key == "Event") { seen[7] = true; (void)p.string(key, v); }
        else if (kind_api && key == "ReturnValue") { seen[8] = true; return_value = p.string(key, v).value_or(""); }
        else if (kind_api && key == "Arguments") {
          // Elements are added with set_argument, so a name given twice keeps its first place with
          // the later value.
          seen[9] = true;
          const od::json_type t = check(v.type());
          // A non-array Arguments is skipped whole and the loop goes on to the next key, with an
          // error that will reject the record.
          if (t != od::json_type::array) {
            p.error(key, fmt::format("expected a list, got {}", json_type_name(t)));
            skip_checked(v);
            continue;
          }
          size_t i = 0;
          for (auto element : check(v.get_array())) {
            od::value e = check(std::move(element));
            // Every element is counted, rejected ones included, so a message names the element's
            // position in the list.
            const size_t index = i++;
            // The element's path is spelled out only for a message.
            const od::json_type et = check(e.type());
            if (et != od::json_type::string) {
              p.error(fmt::format("Arguments[{}]", index), fmt::format("expected a string, got {}", json_type_name(et)));
              skip_checked(e);
              continue;
            }
            const std::string_view s = check(e.get_string());
            // Splits at the first '=' only: "Flags=a=b" gives the name Flags and the value a=b.
            const size_t eq = s.find('=');
            if (eq == std::string_view::npos) {
              p.error(fmt::format("Arguments[{}]", index), fmt::format("expected name=value, got the string {}", quote_value(s)));
              continue;
            }
            // The views point into the parser's buffer, which holds until the call is copied into
            // the arena below.
            set_argument(args, s.substr(0, eq), s.substr(eq + 1));
          }
        } else if (!kind_api && key == "Syscall") { seen[7] = true; (void)p.integer(key, v); }
        else if (!kind_api && key == "Module") { seen[8] = true; (void)p.string(key, v); }
        else if (!kind_api && key == "NArgs") { seen[9] = true; (void)p.integer(key, v); }
        else if (!kind_api && std::find(std::begin(REQUIRED_SYSCALL_FIELD_NAMES), std::end(REQUIRED_SYSCALL_FIELD_NAMES),
                                        key) == std::end(REQUIRED_SYSCALL_FIELD_NAMES)) {
          // Every other key of a system call is one of its arguments.
          if (auto s = p.string(key, v)) set_argument(args, key, *s);
        } else {
          // Reached by the keys of REQUIRED_SYSCALL_FIELD_NAMES not handled above (CR3, vCPU,
          // UserId and the like), by undeclared keys of an API call and by repeats of the API-only
          // keys in a system call; they are only checked.
          skip_checked(v);
        }
        // Checked after each key; set_argument does not grow the list for a repeated name, so a
        // stop needs 4097 distinct arguments, and the recorded error rejects the record.
        if (args.size() > MAX_CALL_ARGUMENTS) {
          p.error("Arguments", fmt::format("more than {} arguments", MAX_CALL_ARGUMENTS));
          break;
        }
      } else {
        // DLL records: every key other than those listed is only checked by skip_checked.
        if (key == "Plugin") { seen[0] = true; (void)p.string(key, v); }
        else if (key == "Event") { seen[1] = true; (void)p.string(key, v); }
        else if (key == "DllName") { seen[2] = true; dll_name = p.string(key, v); }
        else if (p.model == "LoadedDLL" && key == "Rva") {
          // An Rva entry maps a function name to its address; each entry whose address reads as an
          // integer is kept in record order, a repeated name twice.
          seen[3] = true;
          const od::json_type t = check(v.type());
          if (t != od::json_type::object) {
            p.error(key, fmt::format("expected an object, got {}", json_type_name(t)));
            skip_checked(v);
            continue;
          }
          for (auto entry : check(v.get_object())) {
            od::field e = check(std::move(entry));
            const std::string_view name = check(e.unescaped_key());
            // The key path spelled out for messages reads as Rva.<name>.
            if (auto address = p.integer(fmt::format("Rva.{}", name), e.value()))
              dll.imports.emplace_back(names_.intern(name), static_cast<uint64_t>(*address));
          }
        } else if (p.model == "DiscoveredDLL" && key == "PID") { seen[3] = true; dll_pid = p.integer(key, v); }
        else skip_checked(v);
      }
    }

    // Missing keys are reported after the scan, after any type errors already recorded, in the
    // model's key order.
    if (call) {
      p.missing({{"Plugin", seen[0]}, {"TimeStamp", seen[1]}, {"ProcessName", seen[2]}, {"PPID", seen[3]},
                 {"PID", seen[4]}, {"TID", seen[5]}, {"Method", seen[6]}});
      if (kind_api) p.missing({{"Event", seen[7]}, {"ReturnValue", seen[8]}, {"Arguments", seen[9]}});
      else p.missing({{"Syscall", seen[7]}, {"Module", seen[8]}, {"NArgs", seen[9]}});
    } else {
      p.missing({{"Plugin", seen[0]}, {"Event", seen[1]}, {"DllName", seen[2]},
                 {p.model == "LoadedDLL" ? "Rva" : "PID", seen[3]}});
    }
    // This is no BadLine, so it escapes the catch below and ends the caller's read; the next line
    // clears the moved-from errors before use.
    if (!p.errors.empty()) throw DrakvufValidationError(p.model, std::move(p.errors));

    // Past the throw, every required key was seen with a good value, so dll_name, dll_pid, pid,
    // ppid and tid all hold values.
    if (!call) {
      dll.name = names_.intern(*dll_name);
      if (p.model == "LoadedDLL") loaded_dlls_.push_back(std::move(dll));
      else discovered_dlls_.push_back({dll.name, *dll_pid});
      return;
    }
    // Counted before the pid check, so syscall_count and apicall_count include pid 0 calls.
    if (kind_api) ++apicall_count_;
    else ++syscall_count_;
    // Calls outside any process (pid 0) are not kept.
    if (*pid == 0) return;
    // Past this bound a 32-bit index could not name the call.
    if (calls_.size() >= MAX_CALLS) throw ValueError(fmt::format("the log holds more than {} calls", MAX_CALLS));
    CallRecord record;
    record.kind = kind_api ? CallKind::API : CallKind::SYSCALL;
    // Pool ids and the thread index take the place of repeated texts in the 24-byte record.
    record.thread = thread_of({*pid, *ppid, *tid});
    record.name = names_.intern(method);
    record.process_name = names_.intern(process_name);
    record.arguments = static_cast<uint16_t>(args.size());
    // A worst-case size: each argument name id is budgeted at MAX_VARINT_SIZE, as its id is known
    // only once interned; for a system call with a 26-byte time stamp and one 3-byte value, 27 + 9
    // = 36 bytes are reserved and 32 written if the id is below 128.
    size_t size = varint_size(static_cast<uint32_t>(timestamp.size())) + timestamp.size();
    if (kind_api) size += varint_size(static_cast<uint32_t>(return_value.size())) + return_value.size();
    for (const auto& [name, value] : args) size += MAX_VARINT_SIZE + varint_size(static_cast<uint32_t>(value.size())) + value.size();
    char* const start = reserve(size, record.offset);
    char* out = start;
    // Layout: time stamp, then for API calls the return value, then each argument's name id and
    // value; the time stamp comes first so timestamp() reads nothing else.
    put_text(out, timestamp);
    if (kind_api) put_text(out, return_value);
    for (const auto& [name, value] : args) {
      put_varint(out, names_.intern(name));
      put_text(out, value);
    }
    // Gives back the surplus of the estimate, here 4 bytes, so the next call's bytes follow these
    // directly.
    unreserve(size - static_cast<size_t>(out - start));
    calls_.push_back(record);
  } catch (const BadLine& bad) {
    // A bad line only bumps the count; anything it interned before failing stays in the pool.
    ++bad_lines_;
    VELK_DEBUG(logger(), "bad DRAKVUF log line: {} ({})",
               log::escape_markup(line.substr(0, 256)), simdjson::error_message(bad.code));
  }
}

// Reads only the first text of the call's bytes, which add_padded_line writes first.
std::string_view DrakvufReport::timestamp(const CallRecord& record) const {
  const char* p = at(record.offset);
  return get_text(p);
}

// Reads in the order written: time stamp, return value for API calls only, then exactly
// record.arguments name and value pairs; reading out of order would misplace every later field.
void DrakvufReport::decode(const CallRecord& record, Call& out) const {
  const char* p = at(record.offset);
  const ThreadKey& key = threads_[record.thread];
  out.kind = record.kind;
  // String literals, so the views stay valid for the whole program.
  out.plugin_name = record.kind == CallKind::API ? "apimon" : "syscall";
  out.timestamp = get_text(p);
  // A system call stores no return value, so none is read and the view is left empty.
  out.return_value = record.kind == CallKind::API ? get_text(p) : std::string_view();
  out.process_name = names_[record.process_name];
  out.pid = key.pid;
  out.ppid = key.ppid;
  out.tid = key.tid;
  out.name = names_[record.name];
  // clear keeps the vector's capacity, so decoding call after call allocates only when a call has
  // more arguments than any before.
  out.arguments.clear();
  for (uint32_t i = 0; i < record.arguments; ++i) {
    const uint32_t name = get_varint(p);
    out.arguments.push_back({names_[name], get_text(p)});
  }
}

}  // namespace velk::features::extractors::drakvuf
