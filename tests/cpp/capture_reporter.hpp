// A reporter that keeps what the core reports, for tests that check the
// lines and bar states (the core may report from pool threads).
#pragma once

#include "util/report.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace tessark::testing {

class CaptureReporter final : public Reporter {
public:
  struct Update {
    uint64_t position, length;
    bool final;
    std::string line;
  };

  explicit CaptureReporter(bool terminal = false) : terminal_(terminal) {}

  void output_line(std::string_view line) override {
    std::lock_guard lock(mutex_);
    output.emplace_back(line);
  }
  void progress_line(std::string_view line) override {
    std::lock_guard lock(mutex_);
    progress.emplace_back(line);
  }
  void progress_update(const ProgressUpdate& update) override {
    std::lock_guard lock(mutex_);
    updates.push_back({update.position, update.length, update.final, std::string(update.line)});
  }
  bool progress_is_terminal() const override { return terminal_; }

  std::vector<std::string> output, progress;
  std::vector<Update> updates;

private:
  std::mutex mutex_;
  bool terminal_;
};

} // namespace tessark::testing
