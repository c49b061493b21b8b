// Where the core's console output goes. The core never writes to the
// process's streams: it hands its lines and the states of its progress bars
// to a Reporter chosen by the caller. The default reporter is silent; the
// Python binding's writes to sys.stdout and sys.stderr.
//
// A reporter may be called from any thread (counting reports from pool
// workers), so implementations serialise their own writes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessark {

// One drawn state of a progress bar: the figures it shows and the line they
// render as. A reporter that is not a console (a callback) reads the figures.
struct ProgressUpdate {
  uint64_t position = 0; // bytes done, for a transfer meter
  uint64_t length = 0;   // bytes in all
  double elapsed_seconds = 0;
  bool final = false;     // the bar's last state; its line stays
  std::string_view line;  // the rendered bar, without line ends
  uint64_t documents = 0; // a transfer meter's documents and tokens so far
  uint64_t tokens = 0;
};

class Reporter {
public:
  virtual ~Reporter() = default;

  // A line of ordinary output, such as what a phase produced ("95327 unique
  // words"); standard output on a console. Without its line feed.
  virtual void output_line(std::string_view line) { (void)line; }
  // A line of progress, such as a phase starting or its timing; standard
  // error on a console. Without its line feed.
  virtual void progress_line(std::string_view line) { (void)line; }
  // A state of a progress bar. When the progress sink is a terminal every
  // state redraws the bar's line in place and the final one ends it;
  // otherwise a bar sends only its final state, shown as one line.
  virtual void progress_update(const ProgressUpdate& update) { (void)update; }
  // Whether progress goes to a terminal (decides how bars are drawn).
  virtual bool progress_is_terminal() const { return false; }
  // Whether every state of a transfer meter is wanted as it comes (a
  // callback), rather than the few a console shows.
  virtual bool wants_every_update() const { return false; }
};

// The reporter that drops everything.
Reporter& silent_reporter();

// What a console writes for a bar's state: on a terminal a carriage return,
// the line and an erase to the end of the line (a longer earlier state may
// have been drawn), plus a line feed after the final state; elsewhere the
// line and a line feed.
std::string console_text(const ProgressUpdate& update, bool terminal);

} // namespace tessark
