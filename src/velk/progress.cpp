/*
 * Renders a one-line progress display from fixed columns and keeps it live on a terminal console.
 * A ProgressState snapshot feeds the column functions, which render_progress_line joins with
 * spaces. VelkProgressBar builds that snapshot under its mutex from its task, the elapsed time and
 * a window of (time, completed) samples that yields the speed. Refresher runs a thread that ticks
 * each period, and the bar and Spinner use it to redraw. stop() halts that thread before taking
 * the object's mutex, and nothing is drawn when the display is disabled or the console is not a
 * terminal.
 */
#include "velk/progress.h"

#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <thread>

#include "velk/terminal/markup.h"

namespace velk {

namespace detail {

// A thread that calls `tick` every period until stopped.
class Refresher {
 public:
  Refresher(std::chrono::milliseconds period, std::function<void()> tick)
      : period_(period), tick_(std::move(tick)), thread_([this] { run(); }) {}
  // Destruction stops and joins the thread, so tick_ is never called afterwards.
  ~Refresher() { stop(); }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    // The joinable check makes a second stop(), such as an explicit one followed by the
    // destructor's, do nothing.
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      // The predicate makes wait_for return true as soon as stop_ is set, so stop() does not wait
      // out the period; false means the period elapsed.
      if (cv_.wait_for(lock, period_, [this] { return stop_; })) break;
      // tick_ runs unlocked so that stop() can set stop_ meanwhile; the join then waits only for
      // the current tick.
      lock.unlock();
      tick_();
      lock.lock();
    }
  }

  std::chrono::milliseconds period_;
  std::function<void()> tick_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once everything above is set up
};

}  // namespace detail

namespace progress {

using terminal::styled;

std::string format_duration(double seconds) {
  // Negative, NaN and infinite inputs show as 0:00:00, and fractions are truncated: 3725.9 gives
  // 1:02:05.
  uint64_t s = (std::isfinite(seconds) && seconds > 0) ? static_cast<uint64_t>(seconds) : 0;
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string spinner_column(const ProgressState& s, bool color) {
  if (s.finished()) return " ";
  return styled(SPINNER_FRAMES[s.spinner_frame % SPINNER_FRAMES.size()], "green", color);
}

std::string description_column(const ProgressState& s, bool color) {
  return terminal::render_markup(s.description, color);
}

std::string percentage_column(const ProgressState& s, bool color) {
  // A zero total reads 0%.
  double pct = s.total == 0 ? 0.0 : 100.0 * static_cast<double>(s.completed) / static_cast<double>(s.total);
  return styled(fmt::format("{:>3.0f}%", pct), "magenta", color);
}

std::string bar_column(const ProgressState& s, bool color, int width) {
  if (width <= 0) return {};
  // Counted in half cells: a half-finished cell shows as a short bar.
  uint64_t halves = 2 * static_cast<uint64_t>(width);
  // A zero total draws the bar as fully complete.
  uint64_t complete_halves = halves;
  if (s.total != 0) {
    uint64_t done = std::min(s.completed, s.total);
    // Worked example: width 10 with 3 of 8 done gives 20 * 3 / 8 = 7.5, truncated to 7 halves,
    // which is 3 full cells, one half cell and 6 remaining.
    complete_halves = static_cast<uint64_t>(static_cast<double>(halves) * static_cast<double>(done) /
                                            static_cast<double>(s.total));
  }
  uint64_t full = complete_halves / 2;
  bool half = complete_halves % 2 == 1;
  uint64_t remaining = static_cast<uint64_t>(width) - full - (half ? 1 : 0);

  std::string done_part;
  for (uint64_t i = 0; i < full; ++i) done_part += "━";
  if (half) done_part += "╸";
  std::string out = styled(done_part, s.finished() ? "green" : "magenta", color);
  if (remaining == 0) return out;
  // Without colour the remainder is spaces, so the bar still spans width cells.
  if (!color) return out + std::string(remaining, ' ');
  std::string rest;
  // After whole cells with no half cell, a left-half glyph starts the remainder and takes one of
  // its cells.
  if (!half && full > 0) {
    rest += "╺";
    --remaining;
  }
  for (uint64_t i = 0; i < remaining; ++i) rest += "━";
  return out + styled(rest, "bright_black", color);
}

std::string elapsed_column(const ProgressState& s, bool color) {
  return styled(format_duration(s.elapsed), "yellow", color);
}

std::string remaining_column(const ProgressState& s, bool color) {
  if (s.finished()) return styled(format_duration(0), "cyan", color);
  if (!s.speed || *s.speed <= 0) return styled("-:--:--", "cyan", color);
  // Rounds up, so 5 items left at 2 per second shows 0:00:03.
  double left = std::ceil(static_cast<double>(s.total - s.completed) / *s.speed);
  return styled(format_duration(left), "cyan", color);
}

std::string MofNCompleteColumnWithUnit::render(const ProgressState& s, bool color) {
  std::string total = std::to_string(s.total);
  // Completed is right-aligned to the total's width, so 7 of 120 gives "  7/120".
  std::string text = fmt::format("{:>{}}/{}", s.completed, total.size(), total);
  if (!s.unit.empty()) {
    text += ' ';
    text.append(s.unit);
  }
  return styled(text, "green", color);
}

std::string RateColumn::render(const ProgressState& s, bool color) {
  std::string_view unit = s.unit.empty() ? std::string_view("it") : s.unit;
  // !(x > 0) also treats NaN as no speed.
  std::string speed = (!s.speed || !(*s.speed > 0)) ? std::string("00.0") : fmt::format("{:.1f}", *s.speed);
  return styled(fmt::format("{} {}/s", speed, unit), "red", color);
}

std::string PostfixColumn::render(const ProgressState& s, bool color) {
  return terminal::render_markup(s.postfix, color);
}

std::string render_progress_line(const ProgressState& s, bool color) {
  std::string line;
  auto add = [&](const std::string& column) {
    if (!line.empty()) line += ' ';
    line += column;
  };
  add(spinner_column(s, color));
  add(description_column(s, color));
  add(percentage_column(s, color));
  add(bar_column(s, color));
  add(MofNCompleteColumnWithUnit::render(s, color));
  add("•");
  add(elapsed_column(s, color));
  add("<");
  add(remaining_column(s, color));
  add("•");
  add(RateColumn::render(s, color));
  std::string postfix = PostfixColumn::render(s, color);
  // Only the postfix is optional; every other column is added even when it is empty.
  if (!postfix.empty()) add(postfix);
  return line;
}

}  // namespace progress

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t spinner_frame(double elapsed) {
  // Counts whole spinner intervals elapsed; callers take the result modulo the number of frames.
  return static_cast<size_t>(elapsed * 1000.0 / static_cast<double>(progress::SPINNER_INTERVAL.count()));
}

}  // namespace

VelkProgressBar::VelkProgressBar(ProgressTask task, ProgressOptions options, terminal::Console* console)
    : console_(console ? *console : terminal::log_console()),
      options_(options),
      start_(std::chrono::steady_clock::now()),
      task_(std::move(task)) {
  // The (0, 0) sample anchors the window at the start, so the first later sample already yields a
  // speed.
  samples_.emplace_back(0.0, 0);
  if (!options_.enabled || !console_.is_terminal()) return;
  // Draws once at once rather than waiting a full period for the first tick.
  refresh();
  if (options_.auto_refresh)
    refresher_ = std::make_unique<detail::Refresher>(progress::REFRESH_INTERVAL, [this] { refresh(); });
}

VelkProgressBar::~VelkProgressBar() { stop(); }

void VelkProgressBar::set_postfix(std::string postfix) {
  std::lock_guard lock(mutex_);
  task_.postfix = std::move(postfix);
}

void VelkProgressBar::set_description(std::string description) {
  std::lock_guard lock(mutex_);
  task_.description = std::move(description);
}

std::string VelkProgressBar::render_line_locked(double elapsed, bool color) {
  uint64_t done = completed();
  // A sample is appended only when time has advanced, so the samples stay strictly increasing in
  // time.
  if (elapsed > samples_.back().first) samples_.emplace_back(elapsed, done);
  // Drops the front while the second sample is still at or before the window start; this keeps at
  // least two samples, with the front at or before the window start, so the speed spans at least
  // the window.
  while (samples_.size() > 2 && samples_[1].first <= elapsed - progress::SPEED_WINDOW_SECONDS)
    samples_.pop_front();
  std::optional<double> speed;
  const auto& [t0, c0] = samples_.front();
  const auto& [t1, c1] = samples_.back();
  // If completed went backwards, speed stays empty.
  if (t1 > t0 && c1 >= c0) speed = static_cast<double>(c1 - c0) / (t1 - t0);

  ProgressState state;
  state.description = task_.description;
  state.completed = done;
  state.total = task_.total;
  state.elapsed = elapsed;
  state.speed = speed;
  state.unit = task_.unit;
  state.postfix = task_.postfix;
  state.spinner_frame = spinner_frame(elapsed);
  return progress::render_progress_line(state, color);
}

std::string VelkProgressBar::render_line() {
  std::lock_guard lock(mutex_);
  return render_line_locked(seconds_since(start_), console_.color());
}

void VelkProgressBar::refresh() {
  if (!options_.enabled || !console_.is_terminal()) return;
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  console_.set_live(render_line_locked(seconds_since(start_), console_.color()));
}

void VelkProgressBar::stop() {
  // The refresher is stopped before taking mutex_, because a tick waiting on mutex_ in refresh()
  // would otherwise be joined while this thread holds that lock.
  if (refresher_) refresher_->stop();
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  // A disabled bar prints nothing, not even the final line.
  if (!options_.enabled) return;
  if (console_.is_terminal()) console_.clear_live();
  // The final line is printed even on a non-terminal console, so redirected output still gets the
  // last state.
  if (!options_.transient) console_.print_text(render_line_locked(seconds_since(start_), console_.color()));
}

Spinner::Spinner(std::string text, bool enabled, terminal::Console* console)
    : console_(console ? *console : terminal::log_console()),
      enabled_(enabled),
      start_(std::chrono::steady_clock::now()),
      text_(std::move(text)) {
  if (!enabled_ || !console_.is_terminal()) return;
  refresh();
  refresher_ = std::make_unique<detail::Refresher>(progress::SPINNER_INTERVAL, [this] { refresh(); });
}

Spinner::~Spinner() { stop(); }

void Spinner::set_text(std::string text) {
  std::lock_guard lock(mutex_);
  text_ = std::move(text);
}

std::string Spinner::render_line() {
  std::lock_guard lock(mutex_);
  bool color = console_.color();
  size_t frame = spinner_frame(seconds_since(start_)) % progress::SPINNER_FRAMES.size();
  return terminal::styled(progress::SPINNER_FRAMES[frame], "green", color) + " " +
         terminal::render_markup(text_, color);
}

void Spinner::refresh() {
  if (!enabled_ || !console_.is_terminal()) return;
  // render_line() locks mutex_ itself, so it is called before the lock is taken here.
  std::string line = render_line();
  std::lock_guard lock(mutex_);
  if (!stopped_) console_.set_live(line);
}

void Spinner::stop() {
  if (refresher_) refresher_->stop();
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  if (enabled_ && console_.is_terminal()) console_.clear_live();
}

}  // namespace velk
