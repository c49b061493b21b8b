// The block store of cached id runs: runs read back as written across block
// edges (a run that would straddle starts at the next block), a run longer
// than a block is refused, and clear starts from index 0.
#include "util/id_blocks.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tessark {
namespace {

std::vector<uint32_t> run_of(size_t n, uint32_t first) {
  std::vector<uint32_t> ids(n);
  std::iota(ids.begin(), ids.end(), first);
  return ids;
}

TEST(IdBlocks, RunsStayWholeAcrossBlockEdges) {
  constexpr size_t kBlock = IdBlocks::kBlockIds;
  IdBlocks blocks;
  struct Case {
    size_t n;
    uint64_t expected_start;
  };
  // 3/5 of a block, then a run that no longer fits (next block), then one
  // that fits exactly in what is left, then a whole block.
  const size_t a = kBlock * 3 / 5, b = kBlock / 2, c = kBlock - kBlock / 2;
  const Case cases[] = {
      {a, 0}, {b, kBlock}, {c, kBlock + b}, {kBlock, 2 * kBlock}, {1, 3 * kBlock}};
  std::vector<std::pair<uint64_t, std::vector<uint32_t>>> stored;
  uint32_t first = 7;
  for (const Case& k : cases) {
    std::vector<uint32_t> ids = run_of(k.n, first);
    first += uint32_t(k.n);
    const auto at = blocks.append(ids);
    ASSERT_TRUE(at.has_value()) << k.n;
    EXPECT_EQ(*at, k.expected_start) << k.n;
    stored.emplace_back(*at, std::move(ids));
  }
  for (const auto& [at, ids] : stored)
    ASSERT_TRUE(std::equal(ids.begin(), ids.end(), blocks.at_index(at))) << at;
  EXPECT_EQ(blocks.end(), 3 * kBlock + 1);

  EXPECT_FALSE(blocks.append(run_of(kBlock + 1, 0)).has_value());
  EXPECT_EQ(blocks.end(), 3 * kBlock + 1); // nothing taken

  blocks.clear();
  EXPECT_EQ(blocks.end(), 0u);
  EXPECT_EQ(blocks.append(run_of(3, 1)), 0u);
}

} // namespace
} // namespace tessark
