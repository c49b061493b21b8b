// The block driver over a synthetic scanner whose pieces are known: the block
// step reports the true piece starts of a block but leaves stretches of it
// uncertain (any mix of certain and uncertain positions, far more varied than
// the real block steps give), and the scalar matcher gives the true end.
// Whatever the block results leave open, the driver must give the true
// pieces, through next(), through for_each() and through a mix of the two,
// from any piece start.
#include "pretokenize/fast/block_driver.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace tessark::pretok {
namespace {

struct Truth {
  std::vector<bool> starts; // a piece starts at p (and one ends there)
  uint64_t seed = 0;
};

// The matcher and the step are plain functions (the driver takes them as
// pointers), so they read the truth of the running case from here.
thread_local const Truth* g_truth = nullptr;

size_t true_end(const uint8_t*, size_t n, size_t p) {
  for (++p; p < n && !g_truth->starts[p];) ++p;
  return p;
}

uint64_t mix(uint64_t x) {
  x ^= x >> 31;
  x *= 0x9E3779B97F4A7C15ull;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  return x ^ x >> 32;
}

// Uncertain positions of the block at i: none, a tail, one position, a
// scatter, a stretch in the middle, or everything. Always the same for one
// block (the driver may compute a block again).
uint64_t uncertain_bits(size_t i) {
  const uint64_t r = mix(g_truth->seed ^ i * 0x100000001B3ull), q = mix(r);
  const unsigned k = unsigned(q & 63), len = unsigned(q >> 6 & 63);
  switch (r % 7) {
  case 0: return ~uint64_t(0) << k;
  case 1: return uint64_t(1) << k;
  case 2: return q & q >> 7 & q >> 13;
  case 3: return (len == 0 ? 0 : (~uint64_t(0) >> (64 - len))) << k;
  case 4: return ~uint64_t(0);
  default: return 0;
  }
}

BlockResult synthetic_step(const uint8_t*, size_t n, size_t i) {
  EXPECT_LE(i + kBlockReach, n) << "block too near the end of the text";
  uint64_t starts = 0;
  for (unsigned k = 0; k < 64; ++k)
    if (g_truth->starts[i + k]) starts |= uint64_t(1) << k;
  const uint64_t unsure = uncertain_bits(i);
  return {starts & ~unsure, unsure};
}

constexpr ScanKernels kSynthetic = {true_end, synthetic_step};

// Piece lengths mostly short, some longer than a block.
Truth random_truth(std::mt19937_64& rng, size_t length) {
  Truth t;
  t.seed = rng();
  t.starts.assign(length, false);
  for (size_t p = 0; p < length;) {
    t.starts[p] = true;
    const uint64_t r = rng();
    p += r % 8 == 0 ? 1 + r / 8 % 200 : 1 + r / 8 % 7;
  }
  return t;
}

std::vector<ByteSpan> true_pieces(size_t length, size_t start) {
  std::vector<ByteSpan> out;
  for (size_t p = start; p < length;) {
    const size_t e = true_end(nullptr, length, p);
    out.push_back({p, e});
    p = e;
  }
  return out;
}

TEST(BlockDriver, TruePiecesWhateverTheBlocksLeaveUncertain) {
  std::mt19937_64 rng(0x5CA9);
  const std::vector<uint8_t> text(4096, 'x'); // never read by the synthetic scanner
  for (int round = 0; round < 3000; ++round) {
    const size_t length = rng() % 2000;
    const Truth truth = random_truth(rng, length);
    g_truth = &truth;
    size_t start = length == 0 ? 0 : rng() % length;
    while (start > 0 && !truth.starts[start]) --start;
    const std::vector<ByteSpan> want = true_pieces(length, start);

    std::vector<ByteSpan> got;
    ByteSpan piece;
    BlockDriver stepped(text.data(), length, start, kSynthetic);
    while (stepped.next(piece)) got.push_back(piece);
    ASSERT_FALSE(stepped.next(piece)); // stays exhausted
    ASSERT_EQ(got, want) << "next(), round " << round;

    got.clear();
    BlockDriver(text.data(), length, start, kSynthetic).for_each([&](ByteSpan p) {
      got.push_back(p);
    });
    ASSERT_EQ(got, want) << "for_each(), round " << round;

    // Some pieces one at a time (stopping anywhere among the ends a block
    // decided), then the rest in the loop.
    got.clear();
    BlockDriver mixed(text.data(), length, start, kSynthetic);
    for (size_t k = rng() % (want.size() + 1); k > 0 && mixed.next(piece); --k)
      got.push_back(piece);
    mixed.for_each([&](ByteSpan p) { got.push_back(p); });
    ASSERT_EQ(got, want) << "next() then for_each(), round " << round;
  }
  g_truth = nullptr;
}

} // namespace
} // namespace tessark::pretok
