// A terminal progress bar drawn on the process's standard error from the
// template "[{elapsed_precise}] [{bar}] {pos}/{len} ({eta})". Redraws are
// limited to a fixed rate; when standard error is not a terminal the bar is
// written once, when it finishes, so logs get one line instead of a stream of
// carriage returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tessark {

class ProgressBar {
public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    uint64_t length = 0;
    double max_redraws_per_second = 20;
    size_t bar_width = 40;
    // Where to draw; nullptr means the process's standard error. Whether it is
    // a terminal is taken from the stream's descriptor unless `force_terminal`.
    std::FILE* out = nullptr;
    int force_terminal = -1; // -1 detect, 0 not a terminal, 1 terminal
  };

  explicit ProgressBar(Options options);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Moves the bar; draws when the redraw interval has passed.
  void set_position(uint64_t position);
  // Draws the final state and ends the line, leaving the bar on the screen.
  void finish();

  // The line the bar shows for a state, without carriage return or line feed.
  static std::string render(uint64_t position, uint64_t length, double elapsed_seconds,
                            size_t bar_width);
  // "HH:MM:SS"
  static std::string elapsed_precise(double seconds);
  // Remaining time in the largest whole unit: "0s", "42s", "3m", "2h", "5d".
  static std::string eta(uint64_t position, uint64_t length, double elapsed_seconds);

private:
  void draw(bool final_line);

  Options options_;
  std::FILE* out_;
  bool terminal_;
  bool finished_ = false;
  uint64_t position_ = 0;
  Clock::time_point start_;
  Clock::time_point last_draw_;
  bool drawn_ = false;
};

} // namespace tessark
