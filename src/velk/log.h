// Logging: named loggers ("velk", "velk.loader", ...) that all write through one handler
// on the shared standard-error console. A record shows its level, the logger's name
// (dimmed), a colon, a blank and the message, with the source location at the right edge.
// Messages are terminal markup: "[dim]x[/dim]" renders as style, "\[" prints a bracket.
//
// Use the VELK_LOG_* macros: they test the level before formatting, so a disabled debug
// line costs one comparison, and they record the caller's file and line.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace velk::log {

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

// Name as printed in a record: "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view level_name(Level level);

class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  // A logger below "velk" follows the root level unless given its own (the code-analysis
  // engine's loggers are limited to critical messages).
  bool enabled(Level level) const;
  void set_level(Level level) { own_level_ = static_cast<int>(level); }
  void log(Level level, std::string_view message, const char* file, int line) const;

 private:
  std::string name_;
  int own_level_ = 0;  // 0: inherit the root level
};

// The process-wide logger with that name (created on first use; references stay valid).
Logger& get_logger(std::string_view name);

void set_root_level(Level level);
Level root_level();

// Where records go. The default sink formats for the standard-error console; tests can
// capture records by installing their own.
struct Record {
  Level level;
  std::string_view logger;
  std::string_view message;
  const char* file;
  int line;
};
using Sink = void (*)(const Record&);
void set_sink(Sink sink);  // nullptr restores the console handler
void console_sink(const Record& record);
// One record as the console handler prints it (no line end): the level padded to 8 and
// coloured, a blank, the logger's name dimmed, ": ", the rendered message, and the source
// location "file.cpp:123" at the right edge of `width` columns. Styles only when color.
std::string format_record(const Record& record, int width, bool color);

// Escapes "[" so that text from outside (paths, rule names) is never read as markup.
std::string escape_markup(std::string_view text);

}  // namespace velk::log

#define VELK_LOG_AT(logger, level, ...)                                                     \
  do {                                                                                      \
    const ::velk::log::Logger& velk_log_l_ = (logger);                                      \
    if (velk_log_l_.enabled(level))                                                         \
      velk_log_l_.log(level, ::fmt::format(__VA_ARGS__), __FILE__, __LINE__);               \
  } while (0)
#define VELK_DEBUG(logger, ...) VELK_LOG_AT(logger, ::velk::log::Level::Debug, __VA_ARGS__)
#define VELK_INFO(logger, ...) VELK_LOG_AT(logger, ::velk::log::Level::Info, __VA_ARGS__)
#define VELK_WARNING(logger, ...) VELK_LOG_AT(logger, ::velk::log::Level::Warning, __VA_ARGS__)
#define VELK_ERROR(logger, ...) VELK_LOG_AT(logger, ::velk::log::Level::Error, __VA_ARGS__)
#define VELK_CRITICAL(logger, ...) VELK_LOG_AT(logger, ::velk::log::Level::Critical, __VA_ARGS__)
