// The binding's reporter: the core's output lines go to Python's sys.stdout,
// its progress lines and bars to sys.stderr, exactly as print() would write
// them, so redirections of those streams (and pytest's capture) see them.
//
// The core runs without the interpreter lock and reports from pool threads:
// each write takes the lock for as long as it writes. A write that raises
// stops all later writes; the exception is raised once the call is over.
#pragma once

#include "lib/py.hpp"
#include "util/report.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string_view>

namespace tessark::py {

class Console final : public Reporter {
public:
  // Asks sys.stderr.isatty() now. Construct and destroy with the lock held.
  // With a `callback`, the states of transfer meters are not drawn but
  // passed to it as callback(bytes_done, bytes_total, documents, tokens,
  // elapsed_seconds), every state as it comes; lines are written as usual.
  explicit Console(PyObject* callback = nullptr);
  ~Console() override;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void output_line(std::string_view line) override;
  void progress_line(std::string_view line) override;
  void progress_update(const ProgressUpdate& update) override;
  bool progress_is_terminal() const override { return terminal_; }
  bool wants_every_update() const override { return callback_ != nullptr; }

  // With the lock held: sets the exception a write raised and returns true,
  // or returns false when every write went through.
  bool raise_failure();

private:
  void write(const char* stream, std::string_view text);
  void call_back(const ProgressUpdate& update);
  void keep_failure(); // with the lock held and an exception set

  PyObject* callback_ = nullptr; // owned
  bool terminal_ = false;
  bool failed_ = false;
  PyObject* failure_[3] = {nullptr, nullptr, nullptr}; // type, value, traceback
};

// A `progress` argument: false (nothing shown), true (the console), or a
// callable taking the figures of transfer meters.
struct ProgressChoice {
  bool show = true;
  PyObject* callback = nullptr; // borrowed
};

// Reads a `progress` argument (absent: true); false with the exception set.
bool convert_progress_choice(PyObject* value, ProgressChoice& out);

// Runs work(Reporter&) without the interpreter lock, reporting to a Console
// when `progress` is true and to nowhere otherwise. Call with the lock held;
// nullopt (with the exception set) when a write raised.
template <class Work>
auto run_reporting(ProgressChoice progress, Work&& work)
    -> std::optional<decltype(work(silent_reporter()))> {
  std::optional<Console> console;
  if (progress.show) console.emplace(progress.callback);
  Reporter& reporter = console ? static_cast<Reporter&>(*console) : silent_reporter();
  auto result = [&] {
    ReleaseGil unlocked;
    return work(reporter);
  }();
  if (console && console->raise_failure()) return std::nullopt;
  return result;
}
template <class Work> auto run_reporting(bool progress, Work&& work) {
  return run_reporting(ProgressChoice{progress, nullptr}, std::forward<Work>(work));
}

// run_reporting for long work that Ctrl-C stops: work(Reporter&, const
// std::atomic<bool>& stop) runs on a thread of its own while the calling
// thread waits without the lock, waking every 50 ms to run the handlers of
// pending signals (PyErr_CheckSignals; Python's own for SIGINT raises
// KeyboardInterrupt). When a handler raises, `stop` is set and the work
// waited for (it looks at the flag between its steps), then nullopt is
// returned with the handler's exception set, whatever the work gave. Only
// the main thread runs handlers; on any other the work just runs.
template <class Work>
auto run_stoppable(ProgressChoice progress, Work&& work)
    -> std::optional<decltype(work(silent_reporter(), std::declval<const std::atomic<bool>&>()))> {
  std::optional<Console> console;
  if (progress.show) console.emplace(progress.callback);
  Reporter& reporter = console ? static_cast<Reporter&>(*console) : silent_reporter();
  std::atomic<bool> stop{false};
  auto done = std::async(std::launch::async, [&]() {
    return work(reporter, static_cast<const std::atomic<bool>&>(stop));
  });
  Ref raised[3]; // the exception a handler raised: type, value, traceback
  for (;;) {
    {
      ReleaseGil unlocked;
      if (raised[0]) {
        done.wait();
        break;
      }
      if (done.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
    }
    if (PyErr_CheckSignals() < 0) {
      PyObject* parts[3];
      PyErr_Fetch(&parts[0], &parts[1], &parts[2]);
      for (int k = 0; k < 3; ++k) raised[k] = Ref(parts[k]);
      if (!raised[0]) raised[0] = Ref::borrowed(PyExc_KeyboardInterrupt);
      stop.store(true);
    }
  }
  auto result = done.get();
  const bool failed = console && console->raise_failure();
  if (raised[0]) {
    if (failed) PyErr_Clear();
    PyErr_Restore(raised[0].release(), raised[1].release(), raised[2].release());
    return std::nullopt;
  }
  if (failed) return std::nullopt;
  return result;
}

} // namespace tessark::py
