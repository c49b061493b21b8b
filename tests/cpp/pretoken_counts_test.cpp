// Parallel pretoken counting: counts equal a sequential count of the
// documents, whatever the number of threads and under every split kind, and
// the progress bar and duration renderings.
#include "bpe_train/pretoken_counts.hpp"
#include "capture_reporter.hpp"
#include "input/documents.hpp"
#include "pretokenize/pieces.hpp"
#include "random_text.hpp"
#include "util/progress_bar.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <map>
#include <string>
#include <vector>

namespace tessark::bpe_train {
namespace {

// Copies the table into an ordered map that owns its keys, so results from different runs compare
// with == whatever order the table yields its pieces in. The += would sum a piece that came up
// twice instead of overwriting its count.
std::map<std::string, uint64_t> as_map(const PretokenCounts& counts) {
  std::map<std::string, uint64_t> out;
  for (const auto& [piece, count] : counts) out[std::string(piece)] += count;
  return out;
}

// Runs the count inside an arena of the given concurrency, which caps the TBB parallelism of the
// work started there. The conversion to a map happens inside the arena too, so only plain strings
// and counts leave it. The split is fixed to R50k.
std::map<std::string, uint64_t> counted_in_arena(std::string_view text, std::string_view sep,
                                                 int threads) {
  oneapi::tbb::task_arena arena(threads);
  std::map<std::string, uint64_t> out;
  arena.execute([&] { out = as_map(count_pretokens(text, sep, pretok::PretokenizerKind::R50k)); });
  return out;
}

TEST(PretokenCounts, Cases) {
  using Counts = std::map<std::string, uint64_t>;
  struct Case {
    std::string text, sep;
    // Pieces keep their leading space, so "a" and " a" are different keys: "a a a" gives one "a"
    // and two " a".
    Counts expected;
  } cases[] = {
      {"a b<|endoftext|>a", "<|endoftext|>", {{"a", 2}, {" b", 1}}},
      {"a a a", "<|endoftext|>", {{"a", 1}, {" a", 2}}},
      // The separator never reaches the scanner; with an empty one it is text.
      {"<|endoftext|><|endoftext|>x<|endoftext|>", "<|endoftext|>", {{"x", 1}}},
      {"a<|endoftext|>a", "", {{"a", 2}, {"<|", 1}, {"endoftext", 1}, {"|>", 1}}},
      {"", "<|endoftext|>", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    for (int threads : {1, 2, 3}) {
      EXPECT_EQ(counted_in_arena(c.text, c.sep, threads), c.expected)
          << ::testing::PrintToString(c.text) << " threads " << threads;
    }
  }
}

TEST(PretokenCounts, RandomDocumentsMatchASequentialCount) {
  testing::RandomText random(31);
  // "aba" can overlap itself ("ababa" holds it at 0 and at 2), so the result depends on matching
  // from the left without overlap. With the empty separator the whole text is one document.
  for (const std::string sep : {"<|endoftext|>", "\n\n", "aba", ""}) {
    std::string text;
    for (int k = 0; k < 300; ++k) {
      text += random.document(size_t(k % 7) * 150);
      // Every third round writes the separator twice, which puts an empty document between the
      // two.
      text += k % 3 ? sep : sep + sep;
      // With "aba" as the separator this is one more separator right after the last; with the
      // others it is text at the head of the next document.
      if (k % 5 == 0) text += "aba";
    }
    // Sequential reference: one pass over the documents of the whole buffer.
    std::map<std::string, uint64_t> expected;
    input::SeparatorDocuments docs(text, sep, 0, text.size());
    while (auto d = docs.next()) {
      PretokenCounts one;
      count_document_pieces(std::string_view(text).substr(d->first, d->second - d->first),
                            pretok::PretokenizerKind::R50k, one);
      // The keys are copied into strings here because the table lives for one document only.
      for (const auto& [piece, count] : one) expected[std::string(piece)] += count;
    }
    for (int threads : {1, 2, 4, 7}) {
      EXPECT_EQ(counted_in_arena(text, sep, threads), expected)
          << "separator " << ::testing::PrintToString(sep) << " threads " << threads;
    }
  }
}

// Every kind counts the pieces its scanner gives, and the figures the
// progress receives are the text's: every byte, document and piece.
TEST(PretokenCounts, EveryKindCountsItsPiecesAndReportsTheText) {
  testing::RandomText random(47);
  std::string text;
  size_t documents = 0;
  for (int k = 0; k < 200; ++k) {
    const std::string doc = random.document(size_t(k % 9) * 120 + 1);
    // A document that is empty or contains the separator would make the tally in `documents`
    // differ from what the splitter yields, so neither is added.
    if (doc.empty() || doc.find("<|endoftext|>") != std::string::npos) continue;
    text += doc + "<|endoftext|>";
    ++documents;
  }
  for (const pretok::PretokenizerKind kind : pretok::kAllKinds) {
    std::map<std::string, uint64_t> expected;
    uint64_t pieces = 0;
    input::SeparatorDocuments docs(text, "<|endoftext|>", 0, text.size());
    while (auto d = docs.next()) {
      const std::string_view doc = std::string_view(text).substr(d->first, d->second - d->first);
      pretok::for_each_piece(kind, reinterpret_cast<const uint8_t*>(doc.data()), doc.size(),
                             [&](pretok::ByteSpan p) {
                               // Span offsets count from the start of the document, so the piece
                               // is cut from `doc` and not from `text`.
                               expected[std::string(doc.substr(p.start, p.end - p.start))]++;
                               ++pieces;
                             });
    }
    oneapi::tbb::task_arena arena(3);
    arena.execute([&] {
      // A new progress object for each kind, so that its words, documents and bytes start again
      // and can be compared with a single pass.
      CountProgress progress(text.size(), silent_reporter());
      EXPECT_EQ(as_map(count_pretokens(text, "<|endoftext|>", kind, &progress)), expected)
          << pretok::kind_key(kind);
      EXPECT_EQ(progress.words(), pieces) << pretok::kind_key(kind);
      EXPECT_EQ(progress.documents(), documents);
      // Separator bytes count as well, although no expected piece covers them.
      EXPECT_EQ(progress.bytes(), text.size());
    });
  }
}

TEST(PretokenCounts, DurationUnits) {
  using std::chrono::nanoseconds;
  // Nanoseconds print as a whole number, larger units with two decimals: 1,234,000,000 ns is 1.234
  // s and prints as 1.23s. The micro sign is the two UTF-8 bytes c2 b5.
  EXPECT_EQ(format_duration(nanoseconds(800)), "800ns");
  EXPECT_EQ(format_duration(nanoseconds(12'000)), "12.00\xc2\xb5s");
  EXPECT_EQ(format_duration(nanoseconds(45'670'000)), "45.67ms");
  EXPECT_EQ(format_duration(nanoseconds(1'234'000'000)), "1.23s");
}

TEST(ProgressBar, Rendering) {
  // Each block character takes three bytes in UTF-8, so a bar's width counts characters, not
  // bytes.
  const std::string full = "\xe2\x96\x88", empty = "\xe2\x96\x91";
  std::string half;
  for (int k = 0; k < 5; ++k) half += full;
  for (int k = 0; k < 5; ++k) half += empty;
  // 3725 s is 1 h 2 min 5 s. The rate, 50/3725, rounds to 0/s, yet the time left comes from the
  // unrounded figures: 50 more steps at 74.5 s each are 3725 s, shown in the largest unit as 1h.
  EXPECT_EQ(ProgressBar::render(50, 100, 3725, 10),
            "[01:02:05] [" + half + "] 50/100  0/s  1h left");
  // A length of zero draws a full bar with nothing left, so neither the fraction nor the rate may
  // divide by zero.
  EXPECT_EQ(ProgressBar::render(0, 0, 0, 3, "merges"),
            "[00:00:00] [" + full + full + full + "] 0/0 merges  0/s  0s left");
  // 30000 steps in 10 s are 3.0k/s; the other 10000 need 3.3 s, shown as 3s.
  EXPECT_EQ(ProgressBar::render(30000, 40000, 10, 0, "merges"),
            "[00:00:10] [] 30000/40000 merges  3.0k/s  3s left");
  EXPECT_EQ(ProgressBar::rate(850, 1), "850");
  EXPECT_EQ(ProgressBar::rate(4'500'000, 1), "4.5M");
  // One step per second with 90 to go is 90 s, which is cut to whole minutes.
  EXPECT_EQ(ProgressBar::eta(10, 100, 10), "1m");
  EXPECT_EQ(ProgressBar::eta(90, 100, 9), "1s");
  EXPECT_EQ(ProgressBar::eta(100, 100, 9), "0s");
  // Hours grow past two digits and do not roll over into days.
  EXPECT_EQ(ProgressBar::elapsed_precise(360000), "100:00:00");
}

// The states a bar sends while it moves through `steps` positions at once.
std::vector<testing::CaptureReporter::Update> drawn(bool terminal, int steps,
                                                    double line_interval = 0) {
  // Declared before the bar that is given it, so it is destroyed after the bar.
  testing::CaptureReporter reporter(terminal);
  ProgressBar::Options options;
  options.length = uint64_t(steps);
  options.bar_width = 4;
  options.line_interval_seconds = line_interval;
  ProgressBar bar(options, reporter);
  // Both ends are included: `steps` + 1 calls, the last of which reaches the full length.
  for (int k = 0; k <= steps; ++k) bar.set_position(uint64_t(k));
  bar.finish();
  bar.finish(); // once only
  return reporter.updates;
}

TEST(ProgressBar, RedrawsAreRateLimitedAndTheLastStateIsFinal) {
  // Not a terminal: one state, at the end.
  const auto file = drawn(false, 100000);
  ASSERT_EQ(file.size(), 1u);
  EXPECT_TRUE(file[0].final);
  EXPECT_EQ(file[0].position, 100000u);
  EXPECT_NE(file[0].line.find("] 100000/100000  "), std::string::npos) << file[0].line;
  EXPECT_TRUE(file[0].line.ends_with("/s  0s left")) << file[0].line;
  // With a line interval a quick loop still shows its final state alone.
  EXPECT_EQ(drawn(false, 100000, 5).size(), 1u);
  // A terminal: a quick loop draws once or twice plus the final state.
  const auto tty = drawn(true, 100000);
  ASSERT_GE(tty.size(), 2u);
  EXPECT_LE(tty.size(), 4u);
  for (size_t k = 0; k + 1 < tty.size(); ++k) EXPECT_FALSE(tty[k].final);
  EXPECT_TRUE(tty.back().final);
  EXPECT_EQ(tty.back().position, 100000u);
  EXPECT_EQ(tty.back().length, 100000u);
}

} // namespace
} // namespace tessark::bpe_train
