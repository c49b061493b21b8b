// Reporting: training hands every line and bar state to its reporter and
// writes nothing to the process's streams itself; a console shows a bar's
// states as carriage-return redraws on a terminal, as one line elsewhere.
#include "bpe_train/merge_loop.hpp"
#include "bpe_train/training_lines.hpp"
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

// Off a terminal the final flag makes no difference: each state is a line of its own. On a
// terminal the carriage return goes back to the line's start and ESC [K clears what a longer
// earlier state left behind; only the final state adds a newline, so later output starts below the
// bar.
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
  train();
  // Fetching the text also ends that stream's capture, so both streams are fetched even when one
  // is empty. Standard error follows standard output in the result.
  std::string out = ::testing::internal::GetCapturedStdout();
  return out + ::testing::internal::GetCapturedStderr();
}

TEST(Report, TrainingReportsItsLinesAndPrintsNothing) {
  CaptureReporter reporter;
  const std::string text = "hello world<|endoftext|>hello there";
  size_t merges = 0;
  const std::string printed = process_output([&] {
    auto result = train_bpe(BytesInput{text}, {}, options_for(300), reporter);
    // A failed ASSERT leaves only this lambda; the test itself goes on with `merges` still 0.
    ASSERT_TRUE(result.has_value());
    merges = result->merges.size();
  });
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(reporter.output.empty());
  // One line each for the start of counting, its result, the start of merging and the end. The
  // text has 11 + 13 + 11 = 35 bytes, and 300 - 256 leaves room for 44 merges.
  ASSERT_EQ(reporter.progress.size(), 4u);
  // The words hello (twice), " world" and " there" need fewer than 44 merges.
  const std::string expected[] = {
      R"(Counting words \(r50k split\) in 35 B on \d+ threads?)",
      R"(Counted 35 B in [\d.]+(s|ms|µs|ns) \([\d.]+ [kMG]?B/s\): 2 documents, 4 words, 3 distinct)",
      R"(Merging: 3 distinct words \(4 in all\), 256 bytes in the alphabet, up to 44 merges)",
      "Trained " + std::to_string(256 + merges) + " tokens \\(" + std::to_string(merges) +
          R"( merges\) in [\d.]+(s|ms|µs|ns); no pair is left to merge)",
  };
  // regex_match must cover the whole line, so extra text at either end fails too.
  for (size_t k = 0; k < 4; ++k)
    EXPECT_TRUE(std::regex_match(reporter.progress[k], std::regex(expected[k])))
        << reporter.progress[k];
  // Not a terminal, a short loop: the bar's final state only.
  ASSERT_EQ(reporter.updates.size(), 1u);
  EXPECT_TRUE(reporter.updates[0].final);
  // The bar ends at the merges really made and is not pushed to its length of 44 when the pairs
  // run out early.
  EXPECT_EQ(reporter.updates[0].position, merges);
  EXPECT_EQ(reporter.updates[0].length, 44u);
  EXPECT_NE(reporter.updates[0].line.find("] " + std::to_string(merges) + "/44 merges  "),
            std::string::npos)
      << reporter.updates[0].line;

  // The silent reporter: nothing anywhere.
  EXPECT_EQ(process_output([&] {
              auto result = train_bpe(BytesInput{text}, {}, options_for(300), silent_reporter());
              ASSERT_TRUE(result.has_value());
            }),
            "");
}

// Calls the line builders directly with fixed figures, so the wording can be compared exactly,
// without the patterns that real timings need.
TEST(Report, MessageTexts) {
  EXPECT_EQ(grouped(0), "0");
  EXPECT_EQ(grouped(999), "999");
  EXPECT_EQ(grouped(1000), "1,000");
  EXPECT_EQ(grouped(1066812), "1,066,812");
  EXPECT_EQ(counting_started_line("3 files", 42'300'000, pretok::PretokenizerKind::O200k, 8),
            "Counting words (o200k split) in 3 files, 42.3 MB, on 8 threads");
  // An empty source name leaves only the size, and a single thread takes the singular.
  EXPECT_EQ(counting_started_line("", 512, pretok::PretokenizerKind::DeepseekV3, 1),
            "Counting words (deepseek_v3 split) in 512 B on 1 thread");
  // 42.3 MB in 2 s is 21.15 MB/s, shown with one decimal.
  EXPECT_EQ(counting_done_line({42'300'000, 12345, 9'412'345, 1'066'812}, 2),
            "Counted 42.3 MB in 2.00s (21.1 MB/s): 12,345 documents, 9,412,345 words, "
            "1,066,812 distinct");
  // Sizes use decimal units: 2048 bytes are 2.0 kB.
  EXPECT_EQ(runs_merged_line(1, 2048, 0.25),
            "Merged 1 sorted run spilled to disk (2.0 kB) in 250.00ms");
  EXPECT_EQ(words_kept_line(500000, 1066812),
            "Kept the 500,000 most frequent of 1,066,812 distinct words (max_words)");
  // A full vocabulary needs no explanation, so the line stops after the time; the next case adds
  // the reason and the threshold of 5.
  EXPECT_EQ(training_done_line(32000, 31743, MergeStop::VocabularyFull, 0, 3.1),
            "Trained 32,000 tokens (31,743 merges) in 3.10s");
  EXPECT_EQ(training_done_line(300, 43, MergeStop::BelowMinFrequency, 5, 0.5),
            "Trained 300 tokens (43 merges) in 500.00ms; no pair occurs 5 times or more "
            "(min_frequency)");
}

TEST(Report, FileSourcesReportTheirBytesAndNoInternals) {
  // The files hold 8, 15 and 5 bytes, the newline of b.jsonl included, which makes the 28 B
  // expected below.
  TempDir dir;
  FilesInput files{{dir.write("a.txt", "hi there"), dir.write("b.jsonl", "{\"text\": \"hi\"}\n"),
                    dir.write("c.txt", "there")},
                   input::DocumentFormat::text()};
  CaptureReporter reporter;
  const std::string printed = process_output(
      [&] { ASSERT_TRUE(count_words(files, {.separator = std::nullopt}, reporter).has_value()); });
  EXPECT_EQ(printed, "");
  // Counting alone reports its start and its result; the merging lines belong to training.
  ASSERT_EQ(reporter.progress.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      reporter.progress[0],
      std::regex(R"(Counting words \(r50k split\) in 3 files, 28 B, on \d+ threads?)")))
      << reporter.progress[0];
  // b.jsonl is read as text here: one document of one pretoken run each.
  EXPECT_TRUE(std::regex_match(
      reporter.progress[1],
      std::regex(
          R"(Counted 28 B in [\d.]+(s|ms|µs|ns) \(.*\): 3 documents, \d+ words, \d+ distinct)")))
      << reporter.progress[1];
}

} // namespace
} // namespace tessark::bpe_train
