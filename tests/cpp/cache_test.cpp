// The pretoken cache's rules with long keys in them: entries found by the
// key they were stored under (and by their bytes alone), single ids kept in
// the entry, and the start-over that empties both tables with the arena.
#include "bpe/cache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessark::bpe {
namespace {

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::vector<uint32_t> ids_of(const PretokenCache& cache, const CacheSlot* slot) {
  if (!slot) return {};
  const uint32_t* ids = cache.ids(*slot);
  return {ids, ids + slot->count};
}

std::vector<uint32_t> lookup(const PretokenCache& cache, const std::string& s) {
  const CacheSlot* by_key = cache.find(PretokenCache::key(bytes(s), s.size()));
  EXPECT_EQ(by_key, cache.find(bytes(s), s.size())) << s;
  return ids_of(cache, by_key);
}

TEST(PretokenCache, LongKeysStartOverWithTheArena) {
  PretokenCache cache(10);
  const std::string a(20, 'a'), b = std::string(39, 'a') + 'b', shorter = "short", d(300, 'd');
  const std::string single = std::string(16, 'a') + "s";
  const std::vector<uint32_t> ids_a = {1, 2, 3}, ids_b = {4, 5, 6, 7}, ids_short = {8, 9};
  const std::vector<uint32_t> ids_d = {10, 11, 12, 13}, one = {42};

  for (const auto& [key, ids] : {std::pair{a, ids_a}, {b, ids_b}, {shorter, ids_short}}) {
    EXPECT_TRUE(lookup(cache, key).empty());
    ASSERT_TRUE(cache.store(PretokenCache::key(bytes(key), key.size()), ids));
  }
  // A single id lives in the entry, not in the arena.
  const auto stored_single = cache.store(bytes(single), single.size(), one);
  ASSERT_TRUE(stored_single);
  EXPECT_EQ(*cache.ids(*stored_single), 42u);
  EXPECT_EQ(cache.arena_size(), 9u);
  EXPECT_EQ(lookup(cache, a), ids_a);
  EXPECT_EQ(lookup(cache, b), ids_b);
  EXPECT_EQ(lookup(cache, shorter), ids_short);
  EXPECT_EQ(lookup(cache, single), one);
  EXPECT_TRUE(lookup(cache, a.substr(0, 19) + "b").empty());
  EXPECT_EQ(cache.long_entries(), 3u);
  EXPECT_EQ(cache.short_entries(), 1u);
  EXPECT_EQ(cache.starts(), 0u);

  // Past the arena limit everything goes, then d is stored from the start.
  const PretokenCache::Key key_d = PretokenCache::key(bytes(d), d.size());
  EXPECT_EQ(cache.find(key_d), nullptr);
  const auto slot_d = cache.store(key_d, ids_d);
  ASSERT_TRUE(slot_d);
  EXPECT_EQ(slot_d->start, 0u);
  EXPECT_EQ(cache.starts(), 1u);
  for (const std::string& gone : {a, b, shorter, single}) EXPECT_TRUE(lookup(cache, gone).empty());
  EXPECT_EQ(lookup(cache, d), ids_d);
  EXPECT_EQ(cache.long_entries(), 1u);
  EXPECT_EQ(cache.short_entries(), 0u);

  // More ids than the arena holds: not cached, after starting over.
  const std::vector<uint32_t> too_many(11, 7);
  EXPECT_FALSE(cache.store(bytes(a), a.size(), too_many));
  EXPECT_EQ(cache.starts(), 2u);
  EXPECT_EQ(cache.long_entries(), 0u);
  EXPECT_TRUE(lookup(cache, a).empty());
  // Stored again after the start-over, a key is found again.
  ASSERT_TRUE(cache.store(bytes(a), a.size(), ids_a));
  EXPECT_EQ(lookup(cache, a), ids_a);
}

} // namespace
} // namespace tessark::bpe
