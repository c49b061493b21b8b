/*
 * Turns position changes into throttled one-line progress reports for a Reporter. set_position()
 * records the position and may draw; finish() draws the last recorded state once, after which
 * later positions are stored but not drawn. Both go through draw(), which measures elapsed time
 * from construction and has the static formatting functions build the line. The drawing state has
 * no lock here, so calls on one bar must not overlap.
 */
#include "util/progress_bar.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace tessark {
namespace {

constexpr const char* kDone = "\xe2\x96\x88"; // U+2588 FULL BLOCK
constexpr const char* kTodo = "\xe2\x96\x91"; // U+2591 LIGHT SHADE

double seconds_between(ProgressBar::Clock::time_point a, ProgressBar::Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

} // namespace

ProgressBar::ProgressBar(Options options, Reporter& reporter)
    : options_(std::move(options)), reporter_(reporter),
      terminal_(reporter.progress_is_terminal()) {
  start_ = Clock::now();
  last_draw_ = start_;
}

void ProgressBar::set_position(uint64_t position) {
  position_ = position;
  if (finished_) return;
  if (!terminal_ && options_.line_interval_seconds <= 0) return;
  const Clock::time_point now = Clock::now();
  // A log's first line comes after one interval, so a short loop leaves one line.
  const double interval =
      terminal_ ? 1.0 / options_.max_redraws_per_second : options_.line_interval_seconds;
  // On a terminal the first call draws at once because drawn_ is still false; later ones wait out
  // the interval, 0.05 s at 20 redraws per second.
  if ((drawn_ || !terminal_) && seconds_between(last_draw_, now) < interval) return;
  last_draw_ = now;
  draw(false);
}

void ProgressBar::finish() {
  if (finished_) return;
  finished_ = true;
  draw(true);
}

void ProgressBar::draw(bool final_line) {
  const double elapsed = seconds_between(start_, Clock::now());
  const std::string line =
      render(position_, options_.length, elapsed, options_.bar_width, options_.unit);
  // The update's line is a view of the local string, so a reporter that keeps the text past this
  // call must copy it.
  reporter_.progress_update({position_, options_.length, elapsed, final_line, line});
  drawn_ = true;
}

std::string ProgressBar::elapsed_precise(double seconds) {
  const uint64_t total = seconds > 0 ? uint64_t(seconds) : 0;
  char text[48];
  std::snprintf(text, sizeof text, "%02llu:%02llu:%02llu",
                static_cast<unsigned long long>(total / 3600),
                static_cast<unsigned long long>(total / 60 % 60),
                static_cast<unsigned long long>(total % 60));
  return text;
}

std::string ProgressBar::eta(uint64_t position, uint64_t length, double elapsed_seconds) {
  double remaining = 0;
  // Position 0 would divide by zero, and a position past the length would wrap the unsigned
  // subtraction; both leave 0. For 10 of 40 after 5 s, 0.5 s per item times 30 gives "15s".
  if (position > 0 && position < length) {
    remaining = elapsed_seconds / double(position) * double(length - position);
  }
  struct Unit {
    double seconds;
    const char* suffix;
  };
  // Largest unit first, since the first that fits wins and its fraction is dropped: 7199 s gives
  // "1h".
  const Unit units[] = {{86400, "d"}, {3600, "h"}, {60, "m"}};
  for (const Unit& unit : units) {
    if (remaining >= unit.seconds) {
      return std::to_string(uint64_t(remaining / unit.seconds)) + unit.suffix;
    }
  }
  return std::to_string(uint64_t(remaining)) + "s";
}

std::string ProgressBar::rate(uint64_t position, double elapsed_seconds) {
  const double per_second = elapsed_seconds > 0 ? double(position) / elapsed_seconds : 0.0;
  char text[32];
  if (per_second < 1e3) {
    std::snprintf(text, sizeof text, "%.0f", per_second);
  } else if (per_second < 1e6) {
    std::snprintf(text, sizeof text, "%.1fk", per_second / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.1fM", per_second / 1e6);
  }
  return text;
}

std::string ProgressBar::cells(size_t done, size_t width) {
  std::string text;
  for (size_t k = 0; k < width; ++k) text += k < done ? kDone : kTodo;
  return text;
}

std::string ProgressBar::render(uint64_t position, uint64_t length, double elapsed_seconds,
                                size_t bar_width, std::string_view unit) {
  const uint64_t shown = std::min(position, length);
  // A zero length shows a full bar and avoids dividing by zero. Truncation holds back the last
  // cell: 999 of 1000 at width 40 is 39.96, so 39 cells.
  const size_t done =
      length == 0 ? bar_width : size_t(double(shown) / double(length) * double(bar_width));
  std::string line;
  line.reserve(64 + 3 * bar_width);
  line += '[';
  line += elapsed_precise(elapsed_seconds);
  line += "] [";
  line += cells(done, bar_width);
  line += "] ";
  line += std::to_string(position);
  line += '/';
  line += std::to_string(length);
  if (!unit.empty()) {
    line += ' ';
    line += unit;
  }
  line += "  ";
  line += rate(position, elapsed_seconds);
  line += "/s  ";
  line += eta(position, length, elapsed_seconds);
  line += " left";
  return line;
}

} // namespace tessark
