/*
 * Implements Console. Each output call builds one string while holding the mutex: it erases the
 * live line if it is shown, adds the text, and redraws the live line if it may be drawn. That
 * string goes to emit, which either appends it to the memory buffer or writes and flushes it to
 * the stream. live_on_screen_ records what is really on the terminal, so an erase is only sent
 * when there is something to erase.
 */
#include "velk/terminal/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace velk::terminal {

namespace {

// Erase the current line and return to its first column.
constexpr std::string_view ERASE_LINE = "\r\x1b[2K";

// A variable set to the empty string counts as unset, so an empty NO_COLOR does not turn colour
// off.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

Console::Console(std::FILE* file) : file_(file) {
  int fd = file ? fileno(file) : -1;
  const char* term = std::getenv("TERM");
  // fd stays -1 for a null stream, so such a console is never a terminal, and width_locked returns
  // 80 before it would call fileno.
  terminal_ = fd >= 0 && isatty(fd) == 1 && !(term && std::strcmp(term, "dumb") == 0);
  no_color_env_ = env_set("NO_COLOR");
}

// Memory consoles never read NO_COLOR, so in Auto mode colour follows `terminal` alone; a width of
// zero or less falls back to 80.
Console::Console(Memory memory)
    : memory_(true), memory_width_(memory.width > 0 ? memory.width : 80), terminal_(memory.terminal) {}

int Console::width_locked() const {
  if (memory_) return memory_width_;
  if (!terminal_) return 80;
  struct winsize ws {};
  // Asked on every call rather than cached; a failed ioctl or a reported width of 0 gives 80.
  if (ioctl(fileno(file_), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

int Console::width() const {
  std::lock_guard lock(mutex_);
  return width_locked();
}

void Console::set_color_mode(ColorMode mode) {
  std::lock_guard lock(mutex_);
  color_mode_ = mode;
}

ColorMode Console::color_mode() const {
  std::lock_guard lock(mutex_);
  return color_mode_;
}

bool Console::color() const {
  std::lock_guard lock(mutex_);
  switch (color_mode_) {
    case ColorMode::Always: return true;
    case ColorMode::Never: return false;
    case ColorMode::Auto: break;
  }
  return terminal_ && !no_color_env_;
}

void Console::emit(const std::string& bytes) {
  // Nothing is written or flushed for empty output, for example clear_live with no live line on
  // screen.
  if (bytes.empty()) return;
  if (memory_) {
    buffer_ += bytes;
    return;
  }
  std::fwrite(bytes.data(), 1, bytes.size(), file_);
  // Flushed at once so a redrawn live line reaches the terminal without waiting for a line end.
  std::fflush(file_);
}

void Console::append_live_erase(std::string& out) const {
  if (live_on_screen_) out += ERASE_LINE;
}

void Console::append_live_draw(std::string& out) const {
  // One column is left free: writing the last column makes some terminals wrap, and a
  // wrapped live line could no longer be erased.
  int w = width_locked();
  out += '\r';
  // Example: at width 80 the live text is cut to 79 columns; the ESC[K after it clears whatever is
  // left of a longer previous live line.
  out += truncate_cells(live_, w > 1 ? static_cast<size_t>(w - 1) : 1);
  out += "\x1b[K";
}

// color() takes and releases the lock before print_text takes it again, because the mutex is not
// recursive.
void Console::print(std::string_view markup) { print_text(render_markup(markup, color())); }

void Console::print_styled(const Text& text) { print_text(text.render(ansi())); }

void Console::print_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  std::string out;
  out.reserve(text.size() + live_.size() + 16);
  append_live_erase(out);
  out.append(text);
  out += '\n';
  line_open_ = false;
  // A newline always ends the line, so the live line comes back here whenever one is active on a
  // terminal.
  live_on_screen_ = live_drawable();
  if (live_on_screen_) append_live_draw(out);
  emit(out);
}

void Console::write(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard lock(mutex_);
  std::string out;
  append_live_erase(out);
  out.append(text);
  // An unfinished line keeps the live line hidden: it was erased above and stays off until a later
  // write or print ends the line, and the next write sends no erase because nothing is on screen.
  line_open_ = text.back() != '\n';
  live_on_screen_ = live_drawable();
  if (live_on_screen_) append_live_draw(out);
  emit(out);
}

void Console::set_live(std::string_view text) {
  std::lock_guard lock(mutex_);
  live_.assign(text);
  live_active_ = true;
  // Off a terminal, or while a line is open, the text is only stored; the next print, or a write
  // that ends the line, draws it.
  if (!live_drawable()) return;
  std::string out;
  append_live_draw(out);
  live_on_screen_ = true;
  emit(out);
}

void Console::clear_live() {
  std::lock_guard lock(mutex_);
  std::string out;
  append_live_erase(out);
  live_active_ = false;
  live_on_screen_ = false;
  live_.clear();
  emit(out);
}

bool Console::has_live() const {
  std::lock_guard lock(mutex_);
  return live_active_;
}

std::string Console::captured() const {
  std::lock_guard lock(mutex_);
  return buffer_;
}

void Console::clear_captured() {
  std::lock_guard lock(mutex_);
  buffer_.clear();
}

Console& log_console() {
  // Never destroyed: loggers may still write from destructors of other static objects.
  static Console* console = new Console(stderr);
  return *console;
}

}  // namespace velk::terminal
