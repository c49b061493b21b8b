// Rows with a post-processor's ids around each: the in-place move against
// rows rebuilt one by one, over rows of every length (empty ones included)
// and every mix of ids before and after.
#include "encode/special_token_rows.hpp"
#include "token_rows.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace tessark::encode {
namespace {

TokenRows rows_from(const std::vector<std::vector<uint32_t>>& rows) {
  TokenRows out;
  for (const auto& row : rows) {
    out.tokens.append(row.data(), row.size());
    out.counts.push_back(int64_t(row.size()));
  }
  return out;
}

TEST(SpecialTokenRows, EqualRowsRebuiltOneByOne) {
  std::mt19937 rng(9100);
  const std::vector<std::pair<std::vector<uint32_t>, std::vector<uint32_t>>> frames = {
      {{1}, {2}}, {{1, 7, 9}, {}}, {{}, {2, 2}}, {{5}, {6, 7, 8}}, {{}, {}}};
  for (const auto& [before, after] : frames) {
    for (const size_t count : {size_t(0), size_t(1), size_t(3), size_t(200)}) {
      std::vector<std::vector<uint32_t>> rows(count);
      for (auto& row : rows) {
        row.resize(rng() % 4 == 0 ? 0 : rng() % 3000); // some long enough to span pages
        for (uint32_t& id : row) id = 100 + rng() % 1000;
      }
      std::vector<std::vector<uint32_t>> expected;
      for (const auto& row : rows) {
        std::vector<uint32_t> framed = before;
        framed.insert(framed.end(), row.begin(), row.end());
        framed.insert(framed.end(), after.begin(), after.end());
        expected.push_back(std::move(framed));
      }
      TokenRows got = rows_from(rows);
      bpe::PostProcessor post;
      post.before = before;
      post.after = after;
      add_special_tokens(got, post);
      EXPECT_EQ(testing::rows_of(got), expected) << count << " rows";
    }
  }
}

} // namespace
} // namespace tessark::encode
