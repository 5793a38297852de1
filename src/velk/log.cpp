/*
 * Holds the process-wide logger registry, the root level and the installed sink, and turns records
 * into console lines. The logging macros call Logger::enabled and then Logger::log, which checks
 * the level again and serialises every sink call behind one mutex. It hands a Record to the
 * installed sink, or to console_sink when none is set. console_sink gets the text from
 * format_record, using the console's width and colour setting. Loggers live in a registry that is
 * never freed, so the references get_logger returns stay valid for the whole process.
 */
#include "velk/log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "velk/terminal/console.h"

namespace velk::log {

namespace {

// Stored as the enum's int so it can be atomic; Logger::enabled compares raw level numbers against
// it.
std::atomic<int> g_root_level{static_cast<int>(Level::Info)};
// A null sink means console_sink is used; the release store in set_sink pairs with the acquire
// load in Logger::log.
std::atomic<Sink> g_sink{nullptr};

// A transparent hash lets the map be searched with a string_view without building a std::string
// for each lookup.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Registry {
  std::mutex mutex;
  // unique_ptr keeps each Logger at a fixed address when the map rehashes, which is why the
  // references get_logger returns never move.
  std::unordered_map<std::string, std::unique_ptr<Logger>, NameHash, std::equal_to<>> loggers;
};

Registry& registry() {
  // Never destroyed: loggers are used from destructors of other static objects.
  static Registry* r = new Registry();
  return *r;
}

// Width of the level column: the longest level name ("CRITICAL").
constexpr size_t LEVEL_WIDTH = 8;

std::string_view level_style(Level level) {
  switch (level) {
    case Level::Debug: return "green";
    case Level::Info: return "blue";
    case Level::Warning: return "yellow";
    case Level::Error: return "bold red";
    case Level::Critical: return "bold reverse red";
  }
  // Reached only for a value outside the enum; the level name is then left unstyled.
  return "";
}

// Strips directories on either separator, so "src/velk/main.cpp" and "src\velk\main.cpp" both give
// "main.cpp"; a null file gives an empty view.
std::string_view base_name(const char* file) {
  if (file == nullptr) return {};
  std::string_view f(file);
  auto slash = f.find_last_of("/\\");
  return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
    case Level::Critical: return "CRITICAL";
  }
  return "NOTSET";
}

bool Logger::enabled(Level level) const {
  // Level 0 marks an unset own level. For example, a logger set to Critical (50) drops a Warning
  // (30) even when the root is Debug (10).
  int threshold = own_level_ != 0 ? own_level_ : g_root_level.load(std::memory_order_relaxed);
  return static_cast<int>(level) >= threshold;
}

void Logger::log(Level level, std::string_view message, const char* file, int line) const {
  // Checked again so that a direct call to log, not made through the macros, still honours the
  // level.
  if (!enabled(level)) return;
  Record record{level, name_, message, file, line};
  Sink sink = g_sink.load(std::memory_order_acquire);
  // One record at a time, whichever thread logs: a sink sees whole records in order and
  // needs no lock of its own.
  static std::mutex* const writing = new std::mutex();
  std::lock_guard lock(*writing);
  (sink ? sink : console_sink)(record);
}

Logger& get_logger(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  // Creation happens under the registry mutex, so two threads asking for the same new name get the
  // same Logger.
  if (it == r.loggers.end())
    it = r.loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  return *it->second;
}

void set_root_level(Level level) { g_root_level.store(static_cast<int>(level), std::memory_order_relaxed); }

Level root_level() { return static_cast<Level>(g_root_level.load(std::memory_order_relaxed)); }

void set_sink(Sink sink) { g_sink.store(sink, std::memory_order_release); }

std::string format_record(const Record& record, int width, bool color) {
  using namespace velk::terminal;
  std::string level(level_name(record.level));
  // Pads to the column width, so "INFO" becomes "INFO" plus four blanks; the padding sits inside
  // the styled span.
  if (level.size() < LEVEL_WIDTH) level.append(LEVEL_WIDTH - level.size(), ' ');

  std::string head = styled(level, level_style(record.level), color);
  head += ' ';
  head += styled(record.logger, "dim", color);
  head += ": ";
  std::string message = render_markup(record.message, color);

  // Continuation lines of a message start under the logger's name.
  std::string_view first = message;
  std::string rest;
  // With "a\nb\nc", first is "a", and rest is a newline, nine blanks and "b", then the same for
  // "c". The location is appended after first, so it stays on the record's first line.
  if (auto nl = message.find('\n'); nl != std::string::npos) {
    first = std::string_view(message).substr(0, nl);
    std::string_view tail = std::string_view(message).substr(nl + 1);
    const std::string indent(LEVEL_WIDTH + 1, ' ');
    while (true) {
      auto next = tail.find('\n');
      rest += '\n';
      rest += indent;
      rest.append(tail.substr(0, next));
      if (next == std::string_view::npos) break;
      tail = tail.substr(next + 1);
    }
  }

  std::string out = head;
  out.append(first);
  if (record.file != nullptr) {
    std::string location = fmt::format("{}:{}", base_name(record.file), record.line);
    size_t used = cell_width(out);
    size_t loc_width = location.size();
    // A width of 0 or less falls back to 80 columns.
    size_t w = width > 0 ? static_cast<size_t>(width) : 80;
    // Right-aligned when it fits on the first line; otherwise after one blank.
    size_t pad = (used + 1 + loc_width <= w) ? w - used - loc_width : 1;
    out.append(pad, ' ');
    out += styled(location, "dim", color);
  }
  out += rest;
  return out;
}

// Reads width and colour from the console again for each record.
void console_sink(const Record& record) {
  auto& console = velk::terminal::log_console();
  console.print_text(format_record(record, console.width(), console.color()));
}

std::string escape_markup(std::string_view text) { return velk::terminal::escape_markup(text); }

}  // namespace velk::log
