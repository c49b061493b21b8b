// Counting within a memory budget, below the module: runs written from
// tables with overlapping pretokens merge to their exact sum (also past
// kMaxOpenRuns runs, merged in groups first), record the split, and a sum
// past 2**64 - 1 is a ValueError rather than a wrapped count.
#include "bpe_train/count_spill.hpp"
#include "bpe_train/counts_file.hpp"
#include "bpe_train/word_count.hpp"
#include "util/file.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tessark::bpe_train {
namespace {

size_t entries_in(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  size_t n = 0;
  while (const dirent* e = ::readdir(dir))
    if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++n;
  ::closedir(dir);
  return n;
}

TEST(CountSpill, RunsMergeToTheExactSum) {
  const std::string parent = ::testing::TempDir();
  const size_t tables = CountSpill::kMaxOpenRuns * 2 + 5; // compacted twice over
  CountSpill spill({.memory_limit = 1 << 20, .directory = parent}, "o200k", 4);
  std::vector<std::string> keys;
  for (int k = 0; k < 300; ++k) {
    char key[16];
    std::snprintf(key, sizeof key, "w%d", k * 37 % 1000);
    keys.emplace_back(key);
  }
  std::map<std::string, uint64_t> expected;
  for (size_t t = 0; t < tables; ++t) {
    PretokenCounts table;
    for (size_t k = t % 7; k < keys.size(); k += 1 + t % 5) {
      table[keys[k]] += t + 1;
      expected[keys[k]] += t + 1;
    }
    spill.spill(table);
    EXPECT_TRUE(table.empty());
  }
  ASSERT_EQ(spill.runs(), tables);
  const std::string folder = spill.folder();
  // One run's split is the counting's.
  auto first = load_counts(folder + "/run-0.tskc");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->split, "o200k");

  WordCounts rest;
  rest.counts["w1"] = 5; // also in the runs
  rest.counts["only in memory"] = 2;
  expected["w1"] += 5;
  expected["only in memory"] += 2;
  auto merged = spill.merge(std::move(rest));
  ASSERT_TRUE(merged) << merged.error().message();
  std::map<std::string, uint64_t> got;
  for (const auto& [piece, count] : merged->counts) got[std::string(piece)] = count;
  EXPECT_EQ(got, expected);
  EXPECT_EQ(entries_in(folder), 0u); // runs removed, folder gone
}

// max_words while merging runs: the words keep_most_frequent keeps of the
// whole merge, for cuts inside a run of equal counts, at its edge, and past
// the number of words.
TEST(CountSpill, MaxWordsWhileMergingKeepsWhatTheWholeMergeWould) {
  std::vector<std::string> keys;
  for (int k = 0; k < 40; ++k) {
    char key[16];
    std::snprintf(key, sizeof key, "w%d", 100 + k);
    keys.emplace_back(key);
  }
  auto spilled = [&](std::optional<uint64_t> max_words) {
    CountSpill spill({.memory_limit = 1 << 20, .directory = ::testing::TempDir()}, "r50k", 1);
    for (uint64_t t = 0; t < 9; ++t) {
      PretokenCounts table;
      // Counts 1..9 over 40 words, several words per count.
      for (uint64_t k = t; k < 40; k += 3) table[keys[k]] = 1 + k % 9;
      spill.spill(table);
    }
    WordCounts rest;
    rest.counts["w100"] = 4;
    auto merged = spill.merge(std::move(rest), max_words);
    EXPECT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(spill.distinct(), 40u);
    std::map<std::string, uint64_t> out;
    for (const auto& [piece, count] : merged->counts) out[std::string(piece)] = count;
    return out;
  };
  const std::map<std::string, uint64_t> all = spilled(std::nullopt);
  for (const uint64_t n : {1, 5, 13, 39, 40, 41}) {
    WordCounts expected;
    for (const auto& [piece, count] : all) expected.counts[piece] = count;
    keep_most_frequent(expected, n);
    std::map<std::string, uint64_t> want;
    for (const auto& [piece, count] : expected.counts) want[std::string(piece)] = count;
    EXPECT_EQ(spilled(n), want) << n << " words";
  }
}

TEST(CountSpill, ASumPastTheLargestCountIsAValueError) {
  CountSpill spill({.memory_limit = 1 << 20, .directory = ::testing::TempDir()}, "r50k", 1);
  PretokenCounts table;
  table["a"] = UINT64_MAX;
  spill.spill(table);
  WordCounts rest;
  rest.counts["a"] = 1;
  auto merged = spill.merge(std::move(rest));
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().kind(), ErrorKind::Value);
  EXPECT_NE(merged.error().message().find("passes 2**64 - 1"), std::string::npos);
}

TEST(CountSpill, NothingSpilledGivesTheTableBack) {
  CountSpill spill({.memory_limit = 1 << 30, .directory = ::testing::TempDir()}, "r50k", 1);
  EXPECT_FALSE(spill.full(1000, 1000));
  WordCounts rest;
  rest.counts["x"] = 3;
  auto merged = spill.merge(std::move(rest));
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->counts.size(), 1u);
  EXPECT_TRUE(spill.folder().empty()); // no folder was made
}

} // namespace
} // namespace tessark::bpe_train
