// The pretoken cache shared by a tokenizer's worker copies: entries found as
// stored across growth (long pretokens compared by their bytes, whatever
// their hashes), a full cache refusing, several threads inserting and reading
// the same keys at once, and worker copies sharing it.
#include "bpe/byte_level.hpp"
#include "bpe/shared_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tessark::bpe {
namespace {

// Key k: its decimal digits, padded to 1..15 bytes by k's value.
std::string key_text(uint32_t k) {
  std::string s = std::to_string(k);
  s.append(k % 7, char('a' + k % 26));
  return s.substr(0, kShortKeyMax);
}

std::string named(char c, uint32_t k) {
  std::string s(1, c);
  s += std::to_string(k);
  return s;
}

PretokenCache::ShortLookup lookup_of(const std::string& s) {
  return PretokenCache::short_lookup(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Key k's ids: one id for most keys, k % 5 + 2 ids for every third.
std::vector<uint32_t> ids_of(uint32_t k) {
  if (k % 3 != 0) return {k * 7 + 1};
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < k % 5 + 2; ++i) ids.push_back(k * 7 + i);
  return ids;
}

std::vector<uint32_t> found_ids(const SharedPretokenCache::Entry& e) {
  return std::vector<uint32_t>(e.data(), e.data() + e.count);
}

// Any pretoken, short or long, with its own hash or a given one.
PretokenCache::Key key_of(const std::string& s) {
  return PretokenCache::key(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
const SharedPretokenCache::Entry* find(const SharedPretokenCache& cache,
                                       const PretokenCache::Key& k) {
  return k.m <= kShortKeyMax ? cache.find(PretokenCache::short_lookup(k)) : cache.find_long(k);
}
const SharedPretokenCache::Entry* find(const SharedPretokenCache& cache, const std::string& s) {
  return find(cache, key_of(s));
}

// Key k of the threads' test: short for even k, 16..80 bytes for odd k.
std::string mixed_key(uint32_t k) {
  std::string s = named('t', k);
  if (k % 2) s.append(16 + k % 65 - std::min<size_t>(s.size(), 16), char('A' + k % 26));
  return s;
}

// Growth twofold, or fourfold while under 2^fourfold_bits slots: every
// entry is still found, with the ids of the first insert of its text.
TEST(SharedPretokenCache, EntriesSurviveGrowth) {
  for (const unsigned fourfold_bits : {0u, 10u}) {
    SCOPED_TRACE(fourfold_bits);
    SharedPretokenCache cache(4, 16, fourfold_bits); // 16 slots at first: grows again and again
    SharedPretokenCache::Writer writer;
    constexpr uint32_t kKeys = 20000;
    std::vector<size_t> sizes = {cache.capacity()};
    for (uint32_t k = 0; k < kKeys; ++k) {
      const std::string s = key_text(k);
      if (cache.find(lookup_of(s))) continue; // an earlier key with the same text
      ASSERT_TRUE(cache.insert(lookup_of(s), ids_of(k), writer)) << k;
      if (cache.capacity() != sizes.back()) sizes.push_back(cache.capacity());
    }
    ASSERT_GT(sizes.size(), 2u);
    for (size_t i = 1; i < sizes.size(); ++i) {
      const bool fourfold = sizes[i - 1] < (size_t(1) << fourfold_bits);
      EXPECT_EQ(sizes[i], sizes[i - 1] * (fourfold ? 4 : 2)) << sizes[i - 1];
    }
    for (uint32_t k = 0; k < kKeys; ++k) {
      const std::string s = key_text(k);
      const SharedPretokenCache::Entry* e = cache.find(lookup_of(s));
      // An entry landing while the table was copied may be left behind; it is
      // merged again when next seen. None is here: one thread, and the copy
      // happens between inserts.
      ASSERT_NE(e, nullptr) << k;
      // The first key with this text won.
      uint32_t first = k;
      for (uint32_t j = 0; j < k; ++j)
        if (key_text(j) == s) {
          first = j;
          break;
        }
      EXPECT_EQ(found_ids(*e), ids_of(first)) << k;
    }
    std::set<std::string> distinct;
    for (uint32_t k = 0; k < kKeys; ++k) distinct.insert(key_text(k));
    EXPECT_EQ(cache.entries(), distinct.size());
    // Keys that differ only in length (trailing zero bytes) stay apart.
    const std::string zero(1, '\0'), zeros(3, '\0');
    ASSERT_TRUE(cache.insert(lookup_of(zero), std::vector<uint32_t>{1}, writer));
    ASSERT_TRUE(cache.insert(lookup_of(zeros), std::vector<uint32_t>{2, 3}, writer));
    EXPECT_EQ(found_ids(*cache.find(lookup_of(zero))), std::vector<uint32_t>{1});
    EXPECT_EQ(found_ids(*cache.find(lookup_of(zeros))), (std::vector<uint32_t>{2, 3}));
  }
}

TEST(SharedPretokenCache, LongPretokensAreComparedByTheirBytes) {
  SharedPretokenCache cache(4, 16);
  SharedPretokenCache::Writer writer;
  // 40 long keys under one hash, differing in one byte (first, middle or
  // last) or in length only; then enough short keys to grow the table
  // several times.
  std::vector<std::string> texts;
  const std::string base(100, 'x');
  for (size_t i = 0; i < 12; ++i) {
    for (const size_t at : {size_t(0), size_t(50), size_t(99)}) {
      std::string s = base;
      s[at] = char('a' + i);
      texts.push_back(s);
    }
  }
  for (const size_t m : {16, 17, 99, 100}) texts.push_back(base.substr(0, m));
  std::vector<std::string> unique(texts);
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  const auto same_hash = [](const std::string& s) {
    PretokenCache::Key k = key_of(s);
    k.hash = 12345;
    return k;
  };
  for (uint32_t i = 0; i < unique.size(); ++i) {
    ASSERT_EQ(find(cache, same_hash(unique[i])), nullptr) << i;
    // The cache keeps its own copy of the bytes: the caller's may change.
    std::string text = unique[i];
    ASSERT_TRUE(cache.insert(same_hash(text), ids_of(i), writer)) << i;
    text.assign(text.size(), '?');
  }
  for (uint32_t k = 0; k < 3000; ++k)
    ASSERT_TRUE(cache.insert(lookup_of(named('s', k)), ids_of(k), writer));
  EXPECT_GE(cache.capacity(), size_t(1) << 13);
  for (uint32_t i = 0; i < unique.size(); ++i) {
    const auto* e = find(cache, same_hash(unique[i]));
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(found_ids(*e), ids_of(i)) << i;
  }
  EXPECT_EQ(find(cache, same_hash(std::string(100, '?'))), nullptr);
  // Too long for the cache: refused.
  const size_t entries = cache.entries();
  const std::string too_long(SharedPretokenCache::kLongMax + 1, 'z');
  EXPECT_FALSE(cache.insert(key_of(too_long), std::vector<uint32_t>{1}, writer));
  EXPECT_EQ(cache.entries(), entries);
}

TEST(SharedPretokenCache, FullCacheRefusesAndKeepsWhatItHas) {
  SharedPretokenCache cache(6, 6); // one table of 64 slots
  SharedPretokenCache::Writer writer;
  std::vector<uint32_t> taken;
  bool refused = false;
  for (uint32_t k = 0; k < 1000; ++k) {
    if (cache.insert(lookup_of(named('k', k)), ids_of(k), writer)) {
      taken.push_back(k);
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_LE(taken.size(), 64u);
  EXPECT_EQ(cache.capacity(), 64u);
  for (uint32_t k : taken) {
    const auto* e = cache.find(lookup_of(named('k', k)));
    ASSERT_NE(e, nullptr) << k;
    EXPECT_EQ(found_ids(*e), ids_of(k));
  }
}

TEST(SharedPretokenCache, ThreadsInsertingTheSameKeysAgree) {
  SharedPretokenCache cache(4, 18);
  constexpr uint32_t kKeys = 30000;
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  std::vector<size_t> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SharedPretokenCache::Writer writer;
      // Each thread walks the keys from its own start, half of them shared
      // with each neighbour, reading what the others wrote as it goes.
      for (uint32_t n = 0; n < kKeys; ++n) {
        const uint32_t k = (n + uint32_t(t) * kKeys / 2) % kKeys;
        const std::string s = mixed_key(k);
        if (const auto* e = find(cache, s)) {
          wrong[t] += found_ids(*e) != ids_of(k);
          continue;
        }
        cache.insert(key_of(s), ids_of(k), writer);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0u) << t;
  // A key that landed in a table just as it was replaced may be gone (it
  // depends on timing); inserted again, it is found like the others.
  SharedPretokenCache::Writer writer;
  for (uint32_t k = 0; k < kKeys; ++k) {
    const std::string s = mixed_key(k);
    if (!find(cache, s)) {
      ASSERT_TRUE(cache.insert(key_of(s), ids_of(k), writer));
    }
    const auto* e = find(cache, s);
    ASSERT_NE(e, nullptr) << k;
    ASSERT_EQ(found_ids(*e), ids_of(k)) << k;
  }
}

// Threads inserting new keys while the table grows and grows again keep
// them: the others insert into the larger table while one copies. (When the
// copy came first, whatever the others placed meanwhile was lost: about a
// third of the keys here.)
TEST(SharedPretokenCache, GrowthKeepsWhatOtherThreadsInsertMeanwhile) {
  SharedPretokenCache cache(4, 20, 12);
  constexpr uint32_t kPerThread = 40000;
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SharedPretokenCache::Writer writer;
      for (uint32_t n = 0; n < kPerThread; ++n) {
        const uint32_t k = uint32_t(t) * kPerThread + n;
        cache.insert(key_of(mixed_key(k)), ids_of(k), writer);
      }
    });
  }
  for (auto& th : threads) th.join();
  size_t missing = 0;
  for (uint32_t k = 0; k < kPerThread * kThreads; ++k) {
    const auto* e = find(cache, mixed_key(k));
    if (!e) {
      ++missing;
      continue;
    }
    ASSERT_EQ(found_ids(*e), ids_of(k)) << k;
  }
  // Only a key whose thread read the old table just before the switch can
  // be lost: a handful at most.
  EXPECT_LE(missing, kPerThread * kThreads / 1000);
}

TEST(SharedPretokenCache, WorkerCopiesShareTheirShortPretokens) {
  std::vector<std::string> ranks;
  for (int b = 0; b < 256; ++b) ranks.emplace_back(1, char(b));
  for (const char* t : {"he", "ll", "hell", "hello", " w", "or", " wor", "ld", " world"})
    ranks.emplace_back(t);
  auto main = Tokenizer::from_ranks(ranks);
  ASSERT_TRUE(main.has_value());
  Tokenizer a = main->worker_copy(), b = main->worker_copy();
  std::vector<TokenId> from_a, from_b;
  a.encode_document("hello world, hello there", from_a);
  const size_t entries = main->shared_cache().entries();
  EXPECT_GT(entries, 0u);
  b.encode_document("hello world, hello there", from_b);
  EXPECT_EQ(from_b, from_a);
  // b found every pretoken a had cached: nothing new, nothing of its own.
  EXPECT_EQ(main->shared_cache().entries(), entries);
  EXPECT_EQ(b.cache().short_entries() + b.cache().long_entries(), 0u);
}

} // namespace
} // namespace tessark::bpe
