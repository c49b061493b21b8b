// The transfer meter: a callback-like reporter gets every state with the
// running figures and one final state; a console sees nothing of a short
// call; the rendered line.
#include "capture_reporter.hpp"
#include "util/transfer_meter.hpp"

#include <gtest/gtest.h>

namespace tessark {
namespace {

// Asks for every update, so that none is held back, and stores copies to be compared after the
// meter has finished.
class EveryUpdate final : public Reporter {
public:
  void progress_update(const ProgressUpdate& update) override { updates.push_back(update); }
  bool wants_every_update() const override { return true; }
  std::vector<ProgressUpdate> updates; // lines are not kept
};

TEST(TransferMeter, EveryUpdateCarriesTheRunningFigures) {
  EveryUpdate reporter;
  TransferMeter meter(100, reporter);
  meter.add(10, 1, 5);
  meter.add(30, 2, 7);
  meter.add(60, 0, 0);
  meter.finish();
  // A second finish and a later add must report nothing: three adds and one finish make the four
  // updates.
  meter.finish();
  meter.add(1, 1, 1);
  ASSERT_EQ(reporter.updates.size(), 4u);
  // Running sums of the adds: 10, then 10 + 30 = 40, then 40 + 60 = 100. The last row repeats the
  // third, as finish changes only the final flag.
  const uint64_t expected[][3] = {{10, 1, 5}, {40, 3, 12}, {100, 3, 12}, {100, 3, 12}};
  for (size_t i = 0; i < 4; ++i) {
    const ProgressUpdate& u = reporter.updates[i];
    EXPECT_EQ(u.position, expected[i][0]) << i;
    EXPECT_EQ(u.documents, expected[i][1]) << i;
    EXPECT_EQ(u.tokens, expected[i][2]) << i;
    EXPECT_EQ(u.length, 100u);
    EXPECT_EQ(u.final, i == 3) << i;
  }
}

TEST(TransferMeter, ConsolesSeeNothingOfAShortCall) {
  for (const bool terminal : {false, true}) {
    testing::CaptureReporter reporter(terminal);
    TransferMeter meter(100, reporter);
    meter.add(100, 4, 40);
    meter.finish();
    EXPECT_TRUE(reporter.updates.empty()) << terminal;
  }
}

TEST(TransferMeter, Render) {
  ProgressUpdate state;
  state.position = 1'500'000'000;
  state.length = 3'000'000'000;
  state.elapsed_seconds = 3;
  state.documents = 12345;
  state.tokens = 5'600'000;
  // Half of the length is done, so two of four cells are filled. 1.5 GB in 3 s is 500 MB/s, and
  // the other 1.5 GB needs 3 s more.
  EXPECT_EQ(
      TransferMeter::render(state, 4),
      "[\xe2\x96\x88\xe2\x96\x88\xe2\x96\x91\xe2\x96\x91] 1.5 GB / 3.0 GB  500.0 MB/s  3s left"
      "  12345 docs  5.6M tokens");
  // Zero counts drop their fields from the line, and a width of 0 leaves empty brackets.
  state.documents = state.tokens = 0;
  EXPECT_EQ(TransferMeter::render(state, 0), "[] 1.5 GB / 3.0 GB  500.0 MB/s  3s left");
  // Units step by 1000, so 999 stays in bytes.
  EXPECT_EQ(TransferMeter::bytes_text(999), "999 B");
  EXPECT_EQ(TransferMeter::bytes_text(1234), "1.2 kB");
}

} // namespace
} // namespace tessark
