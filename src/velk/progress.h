// Progress displays on a console's live line: VelkProgressBar for counted work (the
// capability searches: "matching" over functions or processes) and Spinner for work
// without a count ("analyzing program..."). Both are transient by default, drawn only on
// a terminal, redrawn by a display thread about ten times a second so the counting loop
// itself pays one relaxed atomic add per step, and can be switched off entirely.
//
// The progress line is built from columns, left to right: spinner, description,
// percentage, bar, done/total with unit (MofNCompleteColumnWithUnit), "•", elapsed time,
// "<", estimated remaining time, "•", rate (RateColumn), postfix (PostfixColumn). Each
// column is a pure function of a ProgressState, so its text is testable without a clock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velk/terminal/console.h"

namespace velk {

// What one redraw of a progress line shows.
struct ProgressState {
  std::string_view description;
  uint64_t completed = 0;
  uint64_t total = 0;
  double elapsed = 0;           // seconds since the display started
  std::optional<double> speed;  // steps per second; none until it can be estimated
  std::string_view unit;        // "functions", "processes"; empty: none
  std::string_view postfix;
  size_t spinner_frame = 0;
  bool finished() const { return completed >= total; }
};

namespace progress {

inline constexpr int BAR_WIDTH = 40;
// The spinner's frames and the time each is shown.
inline constexpr std::array<std::string_view, 10> SPINNER_FRAMES = {"⠋", "⠙", "⠹", "⠸", "⠼",
                                                                     "⠴", "⠦", "⠧", "⠇", "⠏"};
inline constexpr std::chrono::milliseconds SPINNER_INTERVAL{80};
// Redraw period of the display thread (ten times a second).
inline constexpr std::chrono::milliseconds REFRESH_INTERVAL{100};
// The speed is the average over this much recent time, so it follows changes in pace.
inline constexpr double SPEED_WINDOW_SECONDS = 30.0;

// "H:MM:SS", hours unbounded; negative and fractional seconds are cut to whole seconds.
std::string format_duration(double seconds);

std::string spinner_column(const ProgressState& s, bool color);
std::string description_column(const ProgressState& s, bool color);
std::string percentage_column(const ProgressState& s, bool color);  // " 50%"
std::string bar_column(const ProgressState& s, bool color, int width = BAR_WIDTH);
std::string elapsed_column(const ProgressState& s, bool color);
std::string remaining_column(const ProgressState& s, bool color);  // "-:--:--" unknown

// " 7/12 functions": the done count right-aligned to the width of the total.
struct MofNCompleteColumnWithUnit {
  static std::string render(const ProgressState& s, bool color);
};
// "12.5 functions/s", "00.0 it/s" while no speed is known or it is zero.
struct RateColumn {
  static std::string render(const ProgressState& s, bool color);
};
// The task's postfix text as given.
struct PostfixColumn {
  static std::string render(const ProgressState& s, bool color);
};

// All columns joined by blanks (no trailing blank for an empty postfix).
std::string render_progress_line(const ProgressState& s, bool color);

}  // namespace progress

struct ProgressTask {
  std::string description;
  uint64_t total = 0;
  std::string unit;
  std::string postfix;
};

struct ProgressOptions {
  bool enabled = true;       // false: nothing is ever drawn; advance() still counts
  bool transient = true;     // removed from the screen when done; else the last state stays
  bool auto_refresh = true;  // false: drawn only by refresh() (tests)
};

namespace detail {
class Refresher;
}

class VelkProgressBar {
 public:
  // Draws on `console` (log_console() when null).
  explicit VelkProgressBar(ProgressTask task, ProgressOptions options = {},
                           terminal::Console* console = nullptr);
  ~VelkProgressBar();
  VelkProgressBar(const VelkProgressBar&) = delete;
  VelkProgressBar& operator=(const VelkProgressBar&) = delete;

  void advance(uint64_t n = 1) { completed_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t completed() const { return completed_.load(std::memory_order_relaxed); }
  void set_postfix(std::string postfix);
  void set_description(std::string description);

  // Draws the current state now (also records a speed sample).
  void refresh();
  // The line as it would be drawn now.
  std::string render_line();
  // Ends the display: a transient one is erased. Called by the destructor.
  void stop();

 private:
  std::string render_line_locked(double elapsed, bool color);

  terminal::Console& console_;
  ProgressOptions options_;
  std::atomic<uint64_t> completed_{0};
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;  // guards the fields below
  ProgressTask task_;
  std::deque<std::pair<double, uint64_t>> samples_;  // (elapsed, completed) per redraw
  bool stopped_ = false;
  std::unique_ptr<detail::Refresher> refresher_;
};

// A spinner and a text ("analyzing program...") on the live line while work runs that
// cannot report a count.
class Spinner {
 public:
  explicit Spinner(std::string text, bool enabled = true, terminal::Console* console = nullptr);
  ~Spinner();
  Spinner(const Spinner&) = delete;
  Spinner& operator=(const Spinner&) = delete;

  void set_text(std::string text);  // markup
  std::string render_line();
  void refresh();
  void stop();

 private:
  terminal::Console& console_;
  bool enabled_;
  std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::string text_;
  bool stopped_ = false;
  std::unique_ptr<detail::Refresher> refresher_;
};

}  // namespace velk
