// The merge routines against a quadratic reference (stack path and heap path,
// with merged ids as priorities and with shuffled ranks, on the same inputs),
// the byte remapping, and deriving merges from ranks.
#include "bpe/model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tessark::bpe {
namespace {

// The textbook rule: merge the adjacent pair of lowest priority, leftmost
// first, until no pair has a merge. `priority(a, b)` returns (priority,
// merged id) or priority kNoToken.
template <class Lookup> std::vector<TokenId> reference_merge(std::vector<TokenId> s, Lookup look) {
  for (;;) {
    uint32_t best = kNoToken;
    size_t at = 0;
    TokenId merged = 0;
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      const auto [priority, id] = look(s[i], s[i + 1]);
      if (priority < best) {
        best = priority;
        at = i;
        merged = id;
      }
    }
    if (best == kNoToken) return s;
    s[at] = merged;
    s.erase(s.begin() + long(at) + 1);
  }
}

std::vector<TokenId> reference(const MergeMap& merges, std::vector<TokenId> s) {
  return reference_merge(std::move(s), [&](TokenId a, TokenId b) {
    const TokenId m = merges.find(a, b);
    return std::pair<uint32_t, TokenId>(m, m);
  });
}

std::vector<TokenId> reference(const RankedMergeMap& merges, std::vector<TokenId> s) {
  return reference_merge(std::move(s), [&](TokenId a, TokenId b) {
    const RankedMerge* m = merges.find(a, b);
    return m ? std::pair<uint32_t, TokenId>(m->rank, m->merged)
             : std::pair<uint32_t, TokenId>(kNoToken, 0);
  });
}

// A random merge table over `base` initial symbols. Some merged ids are given
// to two different pairs (equal priority), and pairs of one repeated symbol
// are common so that runs merge in several rounds.
struct RandomTables {
  MergeMap merges;
  RankedMergeMap ranked;
  MergeMap by_rank; // the rules of `ranked` in rank order
};

RandomTables random_tables(std::mt19937_64& rng, TokenId base, TokenId count) {
  RandomTables t;
  std::vector<TokenId> ranks(count);
  for (TokenId k = 0; k < count; ++k) ranks[k] = k;
  std::shuffle(ranks.begin(), ranks.end(), rng);
  TokenId next = base;
  for (TokenId k = 0; k < count; ++k) {
    auto pick = [&] { return TokenId(rng() % next); };
    TokenId a = pick(), b = rng() % 4 == 0 ? a : pick();
    if (t.merges.find(a, b) != kNoToken) continue;
    const bool share = k > 0 && rng() % 8 == 0; // same merged id as the previous merge
    const TokenId merged = share ? next - 1 : next++;
    t.merges.insert(a, b, merged);
    t.ranked.insert(a, b, RankedMerge{merged, ranks[k]});
  }
  std::vector<std::pair<uint32_t, MergeRule>> by_rank;
  t.ranked.for_each([&](TokenId a, TokenId b, const RankedMerge& m) {
    by_rank.push_back({m.rank, {a, b, m.merged}});
  });
  std::sort(by_rank.begin(), by_rank.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<MergeRule> rules;
  for (const auto& entry : by_rank) rules.push_back(entry.second);
  t.by_rank = MergeMap::in_priority_order(rules);
  return t;
}

std::vector<TokenId> random_symbols(std::mt19937_64& rng, size_t n, TokenId base) {
  std::vector<TokenId> s(n);
  const int style = int(rng() % 3);
  for (size_t i = 0; i < n; ++i) {
    switch (style) {
    case 0: s[i] = TokenId(rng() % base); break;
    case 1: s[i] = TokenId(rng() % 2); break; // nearly one repeated symbol
    default: s[i] = i % 7 == 6 ? TokenId(rng() % base) : 0; break;
    }
  }
  return s;
}

int stress_factor() { return std::getenv("TESSARK_STRESS") ? 50 : 1; }

// The merge table against a map: entries of one word each while every id
// fits, moved to key-value slots by the first id that does not (at the
// boundary and far past it), with replacements, absent pairs and for_each
// agreeing before and after the move.
TEST(MergeMap, AgreesWithAMapThroughTheMoveToWideSlots) {
  constexpr TokenId kLastPacked = (1u << 21) - 2;
  const TokenId large_ids[] = {kLastPacked + 1, kLastPacked + 2, kMaxTokenId};
  for (const TokenId large : large_ids) {
    for (const int when : {-1, 0, 500, 1999}) { // -1: never
      std::mt19937 rng(large + TokenId(when) * 7919u);
      MergeMap merges;
      std::map<std::pair<TokenId, TokenId>, TokenId> expected;
      const auto id = [&] {
        return rng() % 3 == 0 ? kLastPacked - rng() % 4 : TokenId(rng() % 3000);
      };
      for (int i = 0; i < 2000; ++i) {
        TokenId left = id(), right = id(), merged = id();
        if (i == when) (rng() % 3 == 0 ? left : rng() % 2 ? right : merged) = large;
        merges.insert(left, right, merged);
        expected[{left, right}] = merged;
      }
      ASSERT_EQ(merges.size(), expected.size());
      for (const auto& [pair, merged] : expected)
        ASSERT_EQ(merges.find(pair.first, pair.second), merged) << large << " " << when;
      for (int i = 0; i < 2000; ++i) {
        const TokenId left = id(), right = rng() % 2 ? id() : large;
        const auto it = expected.find({left, right});
        EXPECT_EQ(merges.find(left, right), it == expected.end() ? kNoToken : it->second);
      }
      std::map<std::pair<TokenId, TokenId>, TokenId> listed;
      merges.for_each([&](TokenId l, TokenId r, TokenId m) { listed[{l, r}] = m; });
      EXPECT_EQ(listed, expected);
    }
  }
}

TEST(BpeMerge, RandomTablesSmallAndLargePathsAgreeWithReference) {
  std::mt19937_64 rng(1234);
  MergeWorkspace workspace;
  for (int table = 0; table < 40 * stress_factor(); ++table) {
    const TokenId base = TokenId(2 + rng() % 6);
    const RandomTables t = random_tables(rng, base, TokenId(5 + rng() % 60));
    for (int round = 0; round < 60; ++round) {
      const size_t n = 2 + rng() % 199; // 2..200 symbols
      const std::vector<TokenId> input = random_symbols(rng, n, base);
      const std::vector<TokenId> expected = reference(t.merges, input);

      std::vector<TokenId> large = input;
      detail::merge_large(t.merges, large, workspace);
      ASSERT_EQ(large, expected) << "table " << table << " n " << n;
      if (n <= 32) {
        std::vector<TokenId> small = input;
        detail::merge_small(t.merges, small);
        ASSERT_EQ(small, expected) << "table " << table << " n " << n;
      }
      std::vector<TokenId> dispatched = input;
      bpe_merge(t.merges, dispatched, workspace);
      ASSERT_EQ(dispatched, expected);

      // The same pairs under shuffled ranks, in the table of their rules in
      // rank order (priorities are positions: the SentencePiece engine's).
      const std::vector<TokenId> expected_ranked = reference(t.ranked, input);
      std::vector<TokenId> ranked_large = input;
      detail::merge_large(t.by_rank, ranked_large, workspace);
      ASSERT_EQ(ranked_large, expected_ranked) << "table " << table << " n " << n;
      if (n <= 32) {
        std::vector<TokenId> ranked_small = input;
        detail::merge_small(t.by_rank, ranked_small);
        ASSERT_EQ(ranked_small, expected_ranked) << "table " << table << " n " << n;
      }
    }
  }
}

// The byte entry point reads its first pair lookups from the byte pair
// array: the same result as merging the remapped symbols, with a remapping
// onto a few symbols (many bytes sharing one) and without one, for short and
// long inputs.
TEST(BpeMerge, BytePairPathEqualsMergingTheRemappedSymbols) {
  std::mt19937_64 rng(4321);
  MergeWorkspace workspace;
  for (int table = 0; table < 30 * stress_factor(); ++table) {
    const bool remapped = table % 3 != 0;
    const TokenId base = remapped ? TokenId(2 + rng() % 6) : 256;
    const RandomTables t = random_tables(rng, base, TokenId(5 + rng() % (remapped ? 60 : 600)));
    std::optional<ByteRemapping> remapping;
    if (remapped) {
      remapping.emplace();
      for (auto& id : *remapping) id = TokenId(rng() % base);
    }
    const MergeIndex index(t.merges, remapping, Vocab{});
    for (int round = 0; round < 60; ++round) {
      const size_t n = rng() % 120; // 0..119 bytes
      std::vector<uint8_t> bytes(n);
      for (auto& b : bytes) b = uint8_t(remapped || rng() % 2 ? rng() : rng() % 4);
      std::vector<TokenId> expected(n);
      for (size_t i = 0; i < n; ++i) expected[i] = remapping ? (*remapping)[bytes[i]] : bytes[i];
      bpe_merge(t.merges, expected, workspace);
      std::vector<TokenId> got = {7, 7, 7}; // overwritten
      bpe_merge_bytes(t.merges, index, remapping, bytes.data(), n, got, workspace);
      ASSERT_EQ(got, expected) << "table " << table << " n " << n;
    }
  }
}

// One to three bytes worked out directly: every such string over a few bytes
// dense in merges (so both pairs of three bytes merge, with equal and unequal
// ids, and the result merges again) gives what merging the symbols gives.
TEST(BpeMerge, TinyMergeEqualsMergingTheSymbols) {
  std::mt19937_64 rng(777);
  MergeWorkspace workspace;
  for (int table = 0; table < 40 * stress_factor(); ++table) {
    const bool remapped = table % 2 == 1;
    const TokenId base = remapped ? TokenId(2 + rng() % 4) : 256;
    std::optional<ByteRemapping> remapping;
    if (remapped) {
      remapping.emplace();
      for (auto& id : *remapping) id = TokenId(rng() % base);
    }
    // Without a remapping, merges among bytes 0..5 only: random ones would
    // hardly ever meet.
    const RandomTables t = random_tables(rng, remapped ? base : 6, TokenId(5 + rng() % 40));
    const MergeIndex index(t.merges, remapping, Vocab{});
    constexpr unsigned kBytes = 6;
    for (size_t m = 1; m <= 3; ++m) {
      for (unsigned code = 0; code < (m == 1 ? kBytes : m == 2 ? kBytes * kBytes : 216); ++code) {
        uint8_t bytes[3];
        for (size_t i = 0, c = code; i < m; ++i, c /= kBytes) bytes[i] = uint8_t(c % kBytes);
        std::vector<TokenId> expected(m);
        for (size_t i = 0; i < m; ++i) expected[i] = remapping ? (*remapping)[bytes[i]] : bytes[i];
        bpe_merge(t.merges, expected, workspace);
        TokenId ids[3];
        const size_t count = merge_tiny(t.merges, index, remapping, bytes, m, ids);
        ASSERT_EQ(std::vector<TokenId>(ids, ids + count), expected)
            << "table " << table << " m " << m << " code " << code;
      }
    }
  }
}

// Points where a merge may join: the pair of bytes there, then the bytes
// around it that the joined tokens spell, one or two on each side.
TEST(MergeIndex, JoinsOnlyWhereSomeMergeSpellsTheBytesAround) {
  Vocab vocab;
  for (unsigned b = 0; b < 256; ++b) vocab.emplace_back(std::string(1, char(b)));
  MergeMap merges;
  auto add = [&](std::string_view left, std::string_view right) {
    auto id = [&](std::string_view bytes) {
      for (TokenId i = 0; i < vocab.size(); ++i)
        if (vocab[i].view() == bytes) return i;
      vocab.emplace_back(std::string(bytes));
      return TokenId(vocab.size() - 1);
    };
    const TokenId l = id(left), r = id(right);
    merges.insert(l, r, id(std::string(left) + std::string(right)));
  };
  add("x", "y");   // one byte each
  add("a", "b");   // (makes "ab")
  add("ab", "c");  // two or more on the left
  add("e", "f");   // (makes "ef")
  add("d", "ef");  // two or more on the right
  add("g", "h");   // (makes "gh")
  add("i", "j");   // (makes "ij")
  add("gh", "ij"); // two or more on both sides
  const MergeIndex index(merges, std::nullopt, vocab);
  struct Case {
    std::string_view piece;
    size_t at;
    bool joins;
  };
  const Case cases[] = {
      {"xy", 1, true},    {"qxyq", 2, true},  {"yx", 1, false},   {"abc", 2, true},
      {"zbc", 2, false},  {"bc", 1, false},   {"def", 1, true},   {"deg", 1, false},
      {"de", 1, false},   {"ghij", 2, true},  {"ghik", 2, false}, {"ghi", 2, false},
      {"fhij", 2, false}, {"abcd", 3, false}, {"ab", 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        index.may_join(reinterpret_cast<const uint8_t*>(c.piece.data()), c.piece.size(), c.at),
        c.joins)
        << c.piece << " at " << c.at;
  }
  // A merge whose token does not spell its parts: every point may join.
  merges.insert('q', 'q', 'z');
  const MergeIndex unsure(merges, std::nullopt, vocab);
  EXPECT_TRUE(unsure.may_join(reinterpret_cast<const uint8_t*>("zbc"), 3, 2));
  EXPECT_TRUE(unsure.may_join(reinterpret_cast<const uint8_t*>("yx"), 2, 1));
}

TEST(BpeMerge, Cases) {
  // a=0, b=1, c=2
  MergeMap m;
  m.insert(0, 0, 10); // aa
  m.insert(1, 2, 11); // bc
  m.insert(0, 1, 11); // ab, same priority as bc
  MergeWorkspace ws;
  struct Case {
    std::vector<TokenId> in, out;
  };
  const Case cases[] = {
      {{0}, {0}},                     // one symbol: untouched
      {{0, 0, 0}, {10, 0}},           // leftmost pair first; (aa, a) has no merge
      {{0, 0, 0, 0}, {10, 10}},       //
      {{2, 1, 2, 0, 1}, {2, 11, 11}}, // equal priorities: leftmost wins, both merge
      {{0, 1, 2}, {11, 2}},           // ab and bc tie: ab (leftmost) takes the b
      {{3, 4, 5}, {3, 4, 5}},         // no merges apply
  };
  for (const Case& c : cases) {
    std::vector<TokenId> s = c.in;
    bpe_merge(m, s, ws);
    EXPECT_EQ(s, c.out);
    // The same input padded past 32 symbols with an unmergeable symbol takes
    // the heap path and must end the same way.
    std::vector<TokenId> long_input = c.in;
    long_input.insert(long_input.end(), 40, 7);
    bpe_merge(m, long_input, ws);
    std::vector<TokenId> long_expected = c.out;
    long_expected.insert(long_expected.end(), 40, 7);
    EXPECT_EQ(long_input, long_expected);
  }
  // An empty table leaves the symbols alone on both paths.
  MergeMap none;
  for (size_t n : {2u, 5u, 32u, 33u, 100u}) {
    std::vector<TokenId> s(n, 1);
    bpe_merge(none, s, ws);
    EXPECT_EQ(s, std::vector<TokenId>(n, 1));
  }
}

TEST(BpeMerge, LongRunOfOneSymbolIsFastAndCorrect) {
  // Powers of two: a, aa, aaaa, ... A run of 2^k + 1 symbols ends as one
  // token of 2^k and a single a.
  MergeMap m;
  for (TokenId k = 0; k < 20; ++k) m.insert(k, k, k + 1);
  MergeWorkspace ws;
  std::vector<TokenId> s((1u << 19) + 1, 0);
  bpe_merge(m, s, ws);
  EXPECT_EQ(s, (std::vector<TokenId>{19, 0}));
}

Vocab byte_vocab(std::vector<unsigned> order) {
  Vocab v;
  for (unsigned b : order) v.emplace_back(std::string(1, char(b)));
  return v;
}

TEST(ByteRemapping, IdentityAbsentPermutationPresent) {
  std::vector<unsigned> order(256);
  for (unsigned b = 0; b < 256; ++b) order[b] = b;
  auto identity = build_byte_remapping(byte_vocab(order));
  ASSERT_TRUE(identity.has_value());
  EXPECT_FALSE(identity->has_value());

  std::swap(order[65], order[66]);
  Vocab v = byte_vocab(order);
  v.emplace_back(std::string("A")); // a later duplicate does not win
  auto swapped = build_byte_remapping(v);
  ASSERT_TRUE(swapped.has_value() && swapped->has_value());
  EXPECT_EQ((**swapped)['A'], 66u);
  EXPECT_EQ((**swapped)['B'], 65u);
  EXPECT_EQ((**swapped)['C'], 67u);
}

TEST(ByteRemapping, BytesThatNeverOccurInUtf8MayBeMissing) {
  std::vector<unsigned> order;
  for (unsigned b = 0; b < 256; ++b)
    if (b != 0xC0 && b != 0xC1 && b < 0xF5) order.push_back(b);
  Vocab v;
  v.emplace_back(std::string("xy")); // id 0
  for (unsigned b : order) v.emplace_back(std::string(1, char(b)));
  auto r = build_byte_remapping(v);
  ASSERT_TRUE(r.has_value() && r->has_value());
  for (unsigned b : {0xC0u, 0xC1u, 0xF5u, 0xFFu}) EXPECT_EQ((**r)[b], 0u) << b;
  EXPECT_EQ((**r)[0], 1u);
  EXPECT_EQ((**r)[0xC2], 0xC1u);
}

TEST(ByteRemapping, MissingUtf8ByteFails) {
  for (unsigned missing : {0x80u, 0x0Au, 0x00u, 0xF4u}) {
    std::vector<unsigned> order;
    for (unsigned b = 0; b < 256; ++b)
      if (b != missing) order.push_back(b);
    auto r = build_byte_remapping(byte_vocab(order));
    ASSERT_FALSE(r.has_value());
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02x", missing);
    EXPECT_EQ(r.error().message(),
              std::string("Byte remapping failed: no single-byte vocab entry for byte ") + hex);
  }
}

Vocab ranked_vocab(std::vector<std::string> extra) {
  Vocab v;
  for (unsigned b = 0; b < 256; ++b) v.emplace_back(std::string(1, char(b)));
  for (auto& t : extra) v.emplace_back(std::move(t));
  return v;
}

TEST(MergesFromRanks, DerivesOnePairPerToken) {
  // 256: "ab", 257: "cd", 258: "abcd", 259: "abc", 260: "" (skipped)
  auto model = merges_from_ranks(ranked_vocab({"ab", "cd", "abcd", "abc", ""}));
  ASSERT_TRUE(model.has_value()) << model.error().message();
  EXPECT_EQ(model->merges.size(), 4u);
  EXPECT_EQ(model->merges.find('a', 'b'), 256u);
  EXPECT_EQ(model->merges.find('c', 'd'), 257u);
  EXPECT_EQ(model->merges.find(256, 257), 258u);
  EXPECT_EQ(model->merges.find(256, 'c'), 259u);
  EXPECT_FALSE(model->byte_remapping.has_value());
  EXPECT_EQ(model->token_ids.at("abcd"), 258u);
}

TEST(MergesFromRanks, MalformedVocabulariesFail) {
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  };
  const Case cases[] = {
      {{"abc"},
       "Token \"abc\" of rank 256 reduces to 3 symbol(s) under the merges of lower ranks "
       "instead of 2"},
      {{"ab", "ab"},
       "Token \"ab\" of rank 257 reduces to 1 symbol(s) under the merges of lower ranks "
       "instead of 2"},
  };
  for (const Case& c : cases) {
    auto model = merges_from_ranks(ranked_vocab(c.extra));
    ASSERT_FALSE(model.has_value());
    EXPECT_EQ(model.error().message(), c.message);
  }
  // A multi-byte token whose byte has no single-byte token.
  Vocab v;
  for (unsigned b = 0; b < 255; ++b) v.emplace_back(std::string(1, char(b)));
  v.emplace_back(std::string("a\xff"));
  auto model = merges_from_ranks(v);
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error().message(),
            "Token \"a\\xff\" of rank 255 contains byte 0xff, which has no single-byte token");
}

} // namespace
} // namespace tessark::bpe
