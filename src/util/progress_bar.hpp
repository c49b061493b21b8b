// A progress bar rendered from the template
// "[{elapsed_precise}] [{bar}] {pos}/{len} {unit}  {rate}/s  {eta} left" and
// handed to a Reporter. When the reporter's progress sink is a terminal the
// bar is redrawn at a limited rate; otherwise it is sent when it finishes and,
// with a line interval, once per interval before that, so logs get a few
// lines instead of a stream of redraws.
#pragma once

#include "util/report.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessark {

class ProgressBar {
public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    uint64_t length = 0;
    double max_redraws_per_second = 20;
    size_t bar_width = 40;
    std::string unit;                 // what is counted ("merges"); none when empty
    double line_interval_seconds = 0; // not a terminal: a line this often (0: the last only)
  };

  // The reporter must outlive the bar.
  ProgressBar(Options options, Reporter& reporter);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Moves the bar; draws when the redraw interval has passed.
  void set_position(uint64_t position);
  // Draws the final state and ends the line, leaving the bar on the screen.
  // A bar that is never finished (its loop ended by an exception) sends no
  // final state.
  void finish();

  // The line the bar shows for a state, without carriage return or line feed.
  static std::string render(uint64_t position, uint64_t length, double elapsed_seconds,
                            size_t bar_width, std::string_view unit = {});
  // "HH:MM:SS"
  static std::string elapsed_precise(double seconds);
  // `width` cells, the first `done` of them full blocks, the rest shaded.
  static std::string cells(size_t done, size_t width);
  // Remaining time in the largest whole unit: "0s", "42s", "3m", "2h", "5d".
  static std::string eta(uint64_t position, uint64_t length, double elapsed_seconds);
  // Items per second: "850", "12.3k", "4.5M".
  static std::string rate(uint64_t position, double elapsed_seconds);

private:
  void draw(bool final_line);

  Options options_;
  Reporter& reporter_;
  bool terminal_;
  bool finished_ = false;
  uint64_t position_ = 0;
  Clock::time_point start_;
  Clock::time_point last_draw_;
  bool drawn_ = false;
};

} // namespace tessark
