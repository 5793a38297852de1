// A console: one output stream (a FILE* or memory) that knows whether it is a terminal,
// how wide it is and whether to use colour, and that keeps at most one transient "live"
// line (a progress bar or spinner) at the bottom. Every normal line is written above the
// live line: the live line is erased, the line printed, and the live line drawn again, so
// log lines and progress never overwrite each other. On anything but a terminal the live
// line is never drawn.
//
// log_console() is the console on standard error shared by the log handler and every
// progress display. A Console is safe to use from several threads (a display thread
// redraws the live line while the program logs).
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "velk/terminal/markup.h"
#include "velk/terminal/text.h"

namespace velk::terminal {

enum class ColorMode { Auto, Always, Never };

class Console {
 public:
  // Bound to a stream; terminal detection, width and colour follow the stream. A terminal
  // whose TERM is "dumb" counts as no terminal. The stream is not closed.
  explicit Console(std::FILE* file);

  // In memory: what is written is kept and read back with captured(). `terminal` makes the
  // console behave like an interactive terminal of that width (colour, live line).
  struct Memory {
    bool terminal = false;
    int width = 80;
  };
  explicit Console(Memory memory);

  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  bool is_terminal() const { return terminal_; }
  // Columns: the terminal's width (asked each time, so a resized window is followed), 80
  // when the stream is not a terminal or does not tell.
  int width() const;
  // Auto: colour on a terminal unless NO_COLOR is set; Always/Never force it.
  void set_color_mode(ColorMode mode);
  ColorMode color_mode() const;
  bool color() const;
  // The escape sequences for text on this console: styles and hyperlinks both follow color().
  Ansi ansi() const { return Ansi::all(color()); }

  // One line of markup, rendered for this console (styles or plain), line end appended.
  void print(std::string_view markup);
  // One line written as given (it may hold escape sequences already), line end appended.
  void print_text(std::string_view text);
  // Styled text rendered for this console, line end appended.
  void print_styled(const Text& text);
  // Raw text; the live line is kept off the screen while a line is left unfinished.
  void write(std::string_view text);

  // Shows `text` (already rendered; cut to the width) as the live line, replacing the
  // previous one.
  void set_live(std::string_view text);
  // Removes the live line from the screen.
  void clear_live();
  bool has_live() const;

  // Memory consoles: everything written so far (escape sequences included).
  std::string captured() const;
  void clear_captured();

 private:
  void emit(const std::string& bytes);
  void append_live_erase(std::string& out) const;
  void append_live_draw(std::string& out) const;
  bool live_drawable() const { return terminal_ && live_active_ && !line_open_; }
  int width_locked() const;

  mutable std::mutex mutex_;
  std::FILE* file_ = nullptr;
  bool memory_ = false;
  int memory_width_ = 80;
  bool terminal_ = false;
  bool no_color_env_ = false;
  ColorMode color_mode_ = ColorMode::Auto;
  std::string buffer_;  // memory consoles
  std::string live_;
  bool live_active_ = false;
  bool live_on_screen_ = false;
  bool line_open_ = false;  // the last write did not end a line
};

// The console on standard error.
Console& log_console();

}  // namespace velk::terminal
