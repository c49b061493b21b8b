// Progress of a long call that works through bytes of input: bytes done of
// the total, throughput, time left, and the documents and tokens made so far,
// handed to a Reporter as ProgressUpdate states.
//
// How often a state is sent depends on the reporter: a terminal is redrawn at
// most ten times a second, other consoles get a line every five seconds, and
// a reporter that wants every update (a callback) gets each one. A console
// sees nothing of a call shorter than the first interval (one second on a
// terminal, five elsewhere), so short calls stay quiet; once a state was
// shown, the final one is shown too. Any thread may call add(); states are
// sent under a lock.
#pragma once

#include "util/report.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace tessark {

class TransferMeter {
public:
  using Clock = std::chrono::steady_clock;

  // The reporter must outlive the meter. `token_unit` names the third
  // figure ("tokens" for encoding, "words" for counting pretokens).
  TransferMeter(uint64_t total_bytes, Reporter& reporter, std::string_view token_unit = "tokens");
  TransferMeter(const TransferMeter&) = delete;
  TransferMeter& operator=(const TransferMeter&) = delete;

  // Adds work done since the last call; may send a state.
  void add(uint64_t bytes, uint64_t documents, uint64_t tokens);
  // Sends the final state (when the reporter is shown states at all). A
  // meter never finished (the call failed) sends no final state.
  void finish();

  // "[██████░░░░] 1.2 GB / 2.0 GB  512.3 MB/s  2s left  12345 docs  5.6M tokens"
  // (without the counts while both are 0)
  static std::string render(const ProgressUpdate& state, size_t bar_width = 30,
                            std::string_view token_unit = "tokens");
  // "512 B", "12.3 kB", "4.5 MB", "1.2 GB" (powers of 1000).
  static std::string bytes_text(double bytes);

private:
  void send(bool final_state); // under the lock

  Reporter& reporter_;
  std::string token_unit_;
  std::mutex mutex_;
  ProgressUpdate state_;
  Clock::time_point start_;
  Clock::time_point last_sent_;
  double first_delay_;
  double interval_;
  bool every_update_;
  bool shown_ = false;
  bool finished_ = false;
};

} // namespace tessark
