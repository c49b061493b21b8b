/*
 * Adds up finished work under a mutex and turns the totals into a one-line progress text whenever
 * a state is due. add() counts first, then lets the clock decide whether to send, unless the
 * reporter wants every update. Both add() and finish() go through send(), which calls the reporter
 * with the lock still held, so a reporter must not call back into the same meter.
 */
#include "util/transfer_meter.hpp"

#include "util/progress_bar.hpp"

#include <algorithm>
#include <cstdio>

namespace tessark {
namespace {

double seconds_between(TransferMeter::Clock::time_point a, TransferMeter::Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// "12345", "5.6M", "1.2G"
std::string count_text(uint64_t n) {
  char text[32];
  if (n < 1000000) {
    std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(n));
  } else if (n < 1000000000) {
    std::snprintf(text, sizeof text, "%.1fM", double(n) / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%.1fG", double(n) / 1e9);
  }
  return text;
}

} // namespace

TransferMeter::TransferMeter(uint64_t total_bytes, Reporter& reporter, std::string_view token_unit)
    : reporter_(reporter), token_unit_(token_unit), start_(Clock::now()), last_sent_(start_),
      every_update_(reporter.wants_every_update()) {
  state_.length = total_bytes;
  const bool terminal = reporter.progress_is_terminal();
  first_delay_ = terminal ? 1.0 : 5.0;
  interval_ = terminal ? 0.1 : 5.0;
}

void TransferMeter::add(uint64_t bytes, uint64_t documents, uint64_t tokens) {
  std::lock_guard lock(mutex_);
  state_.position += bytes;
  state_.documents += documents;
  state_.tokens += tokens;
  // Late work still counts in the totals, but nothing is sent after the final state.
  if (finished_) return;
  if (every_update_) return send(false);
  const Clock::time_point now = Clock::now();
  // The first wait runs from the start, later ones from the last send: on a terminal, 1.0 s and
  // then 0.1 s.
  const double wait = shown_ ? interval_ : first_delay_;
  if (seconds_between(shown_ ? last_sent_ : start_, now) < wait) return;
  send(false);
}

void TransferMeter::finish() {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  finished_ = true;
  if (every_update_ || shown_) send(true);
}

void TransferMeter::send(bool final_state) {
  last_sent_ = Clock::now();
  // Set before rendering, since the rate and the time left are worked out from it.
  state_.elapsed_seconds = seconds_between(start_, last_sent_);
  state_.final = final_state;
  const std::string line = render(state_, 30, token_unit_);
  state_.line = line;
  reporter_.progress_update(state_);
  state_.line = {};
  shown_ = true;
}

std::string TransferMeter::bytes_text(double bytes) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  size_t unit = 0;
  // Stops at the last unit, so 5e15 bytes reads "5000.0 TB".
  while (bytes >= 1000 && unit + 1 < std::size(units)) {
    bytes /= 1000;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", bytes, units[unit]);
  }
  return text;
}

std::string TransferMeter::render(const ProgressUpdate& state, size_t bar_width,
                                  std::string_view token_unit) {
  // Keeps the bar within its width when more bytes arrive than announced; the text still shows the
  // real position.
  const uint64_t shown = std::min(state.position, state.length);
  // An empty total draws a full bar instead of dividing by zero. Otherwise cells round down: 1 of
  // 4 bytes at width 30 is 7.5, so 7 cells.
  const size_t done = state.length == 0
                          ? bar_width
                          : size_t(double(shown) / double(state.length) * double(bar_width));
  std::string line = "[" + ProgressBar::cells(done, bar_width) + "] " +
                     bytes_text(double(state.position)) + " / " + bytes_text(double(state.length));
  // Average since the start, not the recent speed.
  const double rate =
      state.elapsed_seconds > 0 ? double(state.position) / state.elapsed_seconds : 0.0;
  line += "  " + bytes_text(rate) + "/s  ";
  line += ProgressBar::eta(state.position, state.length, state.elapsed_seconds) + " left";
  if (state.documents || state.tokens)
    line += "  " + count_text(state.documents) + " docs  " + count_text(state.tokens) + " " +
            std::string(token_unit);
  return line;
}

} // namespace tessark
