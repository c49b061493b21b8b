// Reporting: training hands every line and bar state to its reporter and
// writes nothing to the process's streams itself; a console shows a bar's
// states as carriage-return redraws on a terminal, as one line elsewhere.
#include "bpe_train/merge_loop.hpp"
#include "capture_reporter.hpp"
#include "input_fixtures.hpp"
#include "util/report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

namespace tessark::bpe_train {
namespace {

using testing::CaptureReporter;
using testing::TempDir;

// The final flag matters only on a terminal, where it adds the newline that leaves the bar in
// place. ESC[K erases to the end of the row, so a shorter redraw leaves no tail of a longer one.
TEST(Report, ConsoleText) {
  struct Case {
    bool terminal, final;
    const char* expected;
  } cases[] = {
      {false, true, "[bar] 3/3\n"},
      {false, false, "[bar] 3/3\n"},
      {true, false, "\r[bar] 3/3\x1b[K"},
      {true, true, "\r[bar] 3/3\x1b[K\n"},
  };
  for (const Case& c : cases) {
    ProgressUpdate update;
    update.final = c.final;
    update.line = "[bar] 3/3";
    EXPECT_EQ(console_text(update, c.terminal), c.expected) << c.terminal << c.final;
  }
}

TrainOptions options_for(uint64_t vocab_size) {
  TrainOptions options;
  options.vocab_size = vocab_size;
  return options;
}

// Runs `train` with the process's standard output and error captured and
// returns what reached them.
template <class F> std::string process_output(F&& train) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // A failed ASSERT inside the callable returns from the callable alone, so both captures are
  // still ended below. That matters because gtest aborts if a stream is captured again while a
  // capture is open.
  train();
  std::string out = ::testing::internal::GetCapturedStdout();
  return out + ::testing::internal::GetCapturedStderr();
}

TEST(Report, TrainingReportsItsLinesAndPrintsNothing) {
  CaptureReporter reporter;
  const std::string text = "hello world<|endoftext|>hello there";
  const std::string printed = process_output([&] {
    auto result = train_bpe(BytesInput{text}, options_for(270), std::nullopt, reporter);
    ASSERT_TRUE(result.has_value());
  });
  EXPECT_EQ(printed, "");
  // The special token separates two documents whose pieces are "hello", " world", "hello" and "
  // there"; the repeated "hello" counts once, hence 3.
  EXPECT_EQ(reporter.output, (std::vector<std::string>{"3 unique words", "Starting merges"}));
  // Fatal on a mismatch, since the checks below index both entries.
  ASSERT_EQ(reporter.progress.size(), 2u);
  EXPECT_TRUE(std::regex_match(reporter.progress[0],
                               std::regex(R"(Using \d+ threads for pretokenization)")))
      << reporter.progress[0];
  EXPECT_TRUE(std::regex_match(reporter.progress[1],
                               std::regex(R"(Pretokenization took \d+(\.\d+)?(s|ms|µs|ns))")))
      << reporter.progress[1];
  // Not a terminal: the bar's final state only.
  ASSERT_EQ(reporter.updates.size(), 1u);
  EXPECT_TRUE(reporter.updates[0].final);
  // The bar's length is the requested vocabulary size, not the number of merges.
  EXPECT_EQ(reporter.updates[0].length, 270u);
  // Only the ending is pinned: the count before the slash is left open, while "(0s)" relies on so
  // small a run taking under a second.
  EXPECT_TRUE(reporter.updates[0].line.ends_with("/270 (0s)")) << reporter.updates[0].line;

  // The silent reporter: nothing anywhere.
  EXPECT_EQ(process_output([&] {
              auto result =
                  train_bpe(BytesInput{text}, options_for(270), std::nullopt, silent_reporter());
              ASSERT_TRUE(result.has_value());
            }),
            "");
}

TEST(Report, FileSourceLinesComeFromTheWorkers) {
  TempDir dir;
  // The format is given explicitly, so b.jsonl is expected to be reported as plain text like the
  // others, whatever its extension.
  FilesInput files{{dir.write("a.txt", "hi there"), dir.write("b.jsonl", "{\"text\": \"hi\"}\n"),
                    dir.write("c.txt", "there")},
                   input::DocumentFormat::text()};
  CaptureReporter reporter;
  const std::string printed =
      process_output([&] { ASSERT_TRUE(count_words(files, std::nullopt, reporter).has_value()); });
  EXPECT_EQ(printed, "");
  ASSERT_FALSE(reporter.progress.empty());
  EXPECT_TRUE(std::regex_match(reporter.progress[0],
                               std::regex(R"(FileSource: processing 3 files across \d+ threads)")))
      << reporter.progress[0];
  for (const std::string& path : files.paths) {
    const std::string line = "Processing \"" + path + "\" (Text { separator: None }, None)";
    // Workers may take the files in any order, so each line is counted rather than looked up by
    // position; exactly 1 catches both a skipped file and one processed twice.
    EXPECT_EQ(std::count(reporter.progress.begin(), reporter.progress.end(), line), 1) << line;
  }
}

} // namespace
} // namespace tessark::bpe_train
