// The byte-level engine: cached encoding against an uncached reference on
// random documents and merge tables, the short-key page rule, the arena limit,
// added tokens, NFC, worker copies, decode and the text description.
#include "bpe/byte_level.hpp"
#include "random_text.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tessark::bpe {
namespace {

using pretok::PretokenizerKind;

// A model over the 256 bytes (optionally stored in a permuted order, which
// needs a byte remapping) with `count` random merges of existing tokens.
TokenizerParts random_parts(uint64_t seed, size_t count, bool permuted) {
  std::mt19937_64 rng(seed);
  TokenizerParts parts;
  std::vector<unsigned> order(256);
  for (unsigned b = 0; b < 256; ++b) order[b] = b;
  if (permuted) std::shuffle(order.begin(), order.end(), rng);
  for (unsigned b : order) parts.vocab.emplace_back(std::string(1, char(b)));
  // Merges favour ASCII letters and spaces so that real words merge deeply.
  const std::string common = " etaoinshrdlucmfwypvbgk.,\n'";
  auto byte_id = [&](unsigned char c) {
    for (unsigned i = 0; i < 256; ++i)
      if (order[i] == c) return TokenId(i);
    return TokenId(0);
  };
  for (size_t k = 0; k < count; ++k) {
    const size_t n = parts.vocab.size();
    auto pick = [&]() -> TokenId {
      if (rng() % 3 == 0) return byte_id(common[rng() % common.size()]);
      return TokenId(256 + rng() % (n - 256 + 1)) % TokenId(n);
    };
    const TokenId a = pick(), b = pick();
    if (parts.merges.find(a, b) != kNoToken) continue;
    parts.merges.insert(a, b, TokenId(n));
    parts.vocab.emplace_back(std::string(parts.vocab[a].view()) +
                             std::string(parts.vocab[b].view()));
  }
  parts.token_ids = build_token_ids(parts.vocab);
  parts.byte_remapping = *build_byte_remapping(parts.vocab);
  return parts;
}

TokenizerParts copy_parts(const TokenizerParts& p) {
  TokenizerParts c;
  c.vocab = p.vocab;
  c.token_ids = p.token_ids;
  c.merges = p.merges;
  c.byte_remapping = p.byte_remapping;
  c.pretokenizer_kind = p.pretokenizer_kind;
  c.normalize_nfc = p.normalize_nfc;
  c.added_tokens = p.added_tokens;
  return c;
}

// Uncached: pretokenize, then merge every piece from scratch.
std::vector<TokenId> reference_encode(const Tokenizer& t, std::string_view text) {
  std::vector<TokenId> out;
  MergeWorkspace ws;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  pretok::for_each_piece(t.pretokenizer_kind(), s, text.size(), [&](pretok::ByteSpan piece) {
    std::vector<TokenId> symbols;
    for (size_t i = piece.start; i < piece.end; ++i)
      symbols.push_back(t.byte_remapping() ? (*t.byte_remapping())[s[i]] : s[i]);
    detail::merge_large(t.merges(), symbols, ws);
    out.insert(out.end(), symbols.begin(), symbols.end());
  });
  return out;
}

std::vector<TokenId> encode(Tokenizer& t, std::string_view text) {
  std::vector<TokenId> out;
  t.encode_document(text, out);
  return out;
}

std::string decode(const Tokenizer& t, const std::vector<TokenId>& ids) {
  auto r = t.decode(ids);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::string();
}

TEST(Tokenizer, RandomDocumentsCachedEncodingMatchesUncachedReference) {
  for (const bool permuted : {false, true}) {
    const TokenizerParts parts = random_parts(permuted ? 11 : 12, 3000, permuted);
    Tokenizer cached = Tokenizer::from_parts(copy_parts(parts));
    Tokenizer limited = Tokenizer::from_parts(copy_parts(parts));
    limited.set_cache_limits(64, 6); // fills, and starts over again and again
    EXPECT_EQ(cached.byte_remapping().has_value(), permuted);
    testing::RandomText random(permuted ? 5 : 6);
    std::vector<std::string> docs;
    const int count = std::getenv("TESSARK_STRESS") ? 30000 : 300;
    for (int i = 0; i < count; ++i)
      docs.push_back(i % 4 == 3 ? random.bytes(random.pick(400))
                                : random.document(random.pick(400)));
    for (int pass = 0; pass < 2; ++pass) { // the second pass is served from the cache
      for (const std::string& doc : docs) {
        const std::vector<TokenId> expected = reference_encode(cached, doc);
        ASSERT_EQ(encode(cached, doc), expected) << doc;
        ASSERT_EQ(encode(limited, doc), expected) << doc;
        ASSERT_EQ(decode(cached, expected), doc);
      }
    }
    EXPECT_LE(limited.cache().arena_size(), 64u);
    // A fresh worker copy gives the same ids and starts with an empty cache.
    Tokenizer worker = cached.worker_copy();
    EXPECT_EQ(worker.cache().arena_size(), 0u);
    EXPECT_TRUE(worker.vocab()[300].shares_with(cached.vocab()[300]));
    for (const std::string& doc : docs) ASSERT_EQ(encode(worker, doc), encode(cached, doc));
  }
}

TEST(Tokenizer, RandomDocumentsEveryPretokenizerKind) {
  TokenizerParts parts = random_parts(21, 2000, true);
  parts.added_tokens = {{SharedBytes("<|x|>"), 7}};
  testing::RandomText random(21);
  std::vector<std::string> docs;
  const int count = std::getenv("TESSARK_STRESS") ? 5000 : 100;
  for (int i = 0; i < count; ++i) {
    std::string doc = random.document(random.pick(300));
    if (i % 5 == 0) doc.insert(random.pick(doc.size() + 1), "<|x|>");
    docs.push_back(std::move(doc));
  }
  for (const PretokenizerKind kind : pretok::kAllKinds) {
    parts.pretokenizer_kind = kind;
    Tokenizer t = Tokenizer::from_parts(copy_parts(parts));
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::string& doc : docs) {
        std::vector<TokenId> expected;
        size_t p = 0;
        for (size_t at; (at = doc.find("<|x|>", p)) != std::string::npos; p = at + 5) {
          const auto part = reference_encode(t, std::string_view(doc).substr(p, at - p));
          expected.insert(expected.end(), part.begin(), part.end());
          expected.push_back(7);
        }
        const auto rest = reference_encode(t, std::string_view(doc).substr(p));
        expected.insert(expected.end(), rest.begin(), rest.end());
        ASSERT_EQ(encode(t, doc), expected) << pretok::kind_name(kind) << ": " << doc;
      }
    }
  }
}

// A pretoken splits where no merge joins its neighbouring bytes; a part that
// spells a whole-pretoken token is still merged (the whole-token rule is for
// pretokens only), whichever of the two was cached first.
TEST(Tokenizer, PartsOfASplitPretokenMergeAsPartsNotWholeTokens) {
  TokenizerParts parts;
  for (unsigned b = 0; b < 256; ++b) parts.vocab.emplace_back(std::string(1, char(b)));
  parts.vocab.emplace_back(std::string("bc"));  // 256 = b + c, merged first
  parts.vocab.emplace_back(std::string("ab"));  // 257 = a + b
  parts.vocab.emplace_back(std::string("abc")); // 258: no merge builds it
  parts.merges.insert('b', 'c', 256);
  parts.merges.insert('a', 'b', 257);
  parts.token_ids = build_token_ids(parts.vocab);
  parts.whole_pretoken_ids = std::make_shared<const TokenIds>(parts.token_ids);
  Tokenizer t = Tokenizer::from_parts(std::move(parts));
  const std::vector<TokenId> whole = {258}, split = {'a', 256, 'x', 'a', 256};
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_EQ(encode(t, "abc"), whole);
    EXPECT_EQ(encode(t, "abcxabc"), split);
    EXPECT_EQ(encode(t, "abc"), whole);
  }
  Tokenizer fresh = t.worker_copy();
  EXPECT_EQ(encode(fresh, "abcxabc"), split);
  EXPECT_EQ(encode(fresh, "abc"), whole);
}

TEST(Tokenizer, ShortAndLongCacheBoundary) {
  Tokenizer t = Tokenizer::from_parts(random_parts(3, 500, false));
  const size_t longest = SharedPretokenCache::kLongMax;
  const std::string fifteen(15, 'q'), sixteen(16, 'q'), longest_run(longest, 'q'),
      too_long(longest + 1, 'q');
  // (The parts a run of 'q' splits into are entries too.) Pretokens up to
  // kLongMax bytes go to the cache the worker copies share, longer ones to
  // the tokenizer's own.
  const auto shared_entries = [&] {
    return t.shared_cache().entries() + t.shared_long_cache().entries();
  };
  for (const std::string* s : {&fifteen, &sixteen, &longest_run}) {
    const size_t before = shared_entries();
    encode(t, *s);
    EXPECT_GT(shared_entries(), before) << s->size();
    EXPECT_EQ(t.cache().short_entries() + t.cache().long_entries(), 0u) << s->size();
  }
  encode(t, too_long);
  EXPECT_EQ(t.cache().long_entries(), 1u);
  // Pretokens that share their first bytes must not collide; a worker copy
  // finds the shared ones.
  Tokenizer worker = t.worker_copy();
  for (const std::string* s : {&fifteen, &sixteen, &longest_run, &too_long}) {
    EXPECT_EQ(encode(t, *s), reference_encode(t, *s)) << s->size();
    EXPECT_EQ(encode(worker, *s), reference_encode(t, *s)) << s->size();
  }
  EXPECT_EQ(worker.cache().short_entries(), 0u);
  EXPECT_EQ(worker.cache().long_entries(), 1u); // too_long only
}

TEST(ShortKey, DirectReadAndCopyGiveTheSameKey) {
  // A page-aligned buffer: the same piece placed at every offset near the
  // page end (where the key must be copied) and away from it (read in place),
  // with different garbage after it.
  constexpr size_t kPage = 4096;
  auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(kPage, 2 * kPage));
  for (size_t m = 1; m <= 15; ++m) {
    const ShortKey want = [&] {
      uint8_t clean[16] = {};
      for (size_t i = 0; i < m; ++i) clean[i] = uint8_t('a' + i);
      return make_short_key(clean, m);
    }();
    for (size_t offset :
         {size_t(0), size_t(100), size_t(0xFF0), size_t(0xFF1), size_t(0xFF8), kPage - m}) {
      std::memset(buffer, 0xAB, 2 * kPage);
      for (size_t i = 0; i < m; ++i) buffer[offset + i] = uint8_t('a' + i);
      const ShortKey got = make_short_key(buffer + offset, m);
      EXPECT_EQ(got.w0, want.w0) << m << " at " << offset;
      EXPECT_EQ(got.w1, want.w1) << m << " at " << offset;
      EXPECT_EQ(got.w1 >> 56, m);
    }
  }
  std::free(buffer);
}

TEST(Tokenizer, TextEndingAtPageEnd) {
  // The document's last pretoken ends exactly at the end of a readable page,
  // followed by an unreadable one: the key read must not cross.
  Tokenizer t = Tokenizer::from_parts(random_parts(4, 800, false));
  constexpr size_t kPage = 4096;
  void* map = mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* region = static_cast<uint8_t*>(map);
  ASSERT_EQ(mprotect(region + kPage, kPage, PROT_NONE), 0);
  for (size_t len : {1u, 3u, 15u, 16u, 40u}) {
    std::string doc = " hello world";
    doc.resize(len + 12, 'z');
    uint8_t* at = region + kPage - doc.size();
    std::memcpy(at, doc.data(), doc.size());
    const std::string_view text(reinterpret_cast<const char*>(at), doc.size());
    EXPECT_EQ(encode(t, text), reference_encode(t, doc));
  }
  munmap(map, 2 * kPage);
}

// 256 byte tokens, then "he", "hel", "hell", "hello" (ids 256..259).
TokenizerParts hello_parts() {
  TokenizerParts p;
  for (unsigned b = 0; b < 256; ++b) p.vocab.emplace_back(std::string(1, char(b)));
  for (const char* t : {"he", "hel", "hell", "hello"}) p.vocab.emplace_back(std::string(t));
  p.merges.insert('h', 'e', 256);
  p.merges.insert(256, 'l', 257);
  p.merges.insert(257, 'l', 258);
  p.merges.insert(258, 'o', 259);
  p.token_ids = build_token_ids(p.vocab);
  return p;
}

TEST(Tokenizer, AddedTokens) {
  TokenizerParts p = hello_parts();
  p.added_tokens = {{SharedBytes("<|a|>"), 300},
                    {SharedBytes("<|a|><|b|>"), 301},
                    {SharedBytes(""), 302},
                    {SharedBytes("<|b|>"), 303}};
  p.vocab.resize(304);
  p.vocab[300] = SharedBytes(std::string("<|a|>"));
  p.vocab[301] = SharedBytes(std::string("<|a|><|b|>"));
  p.vocab[303] = SharedBytes(std::string("<|b|>"));
  Tokenizer t = Tokenizer::from_parts(std::move(p));
  // Longest first, equal lengths in their given order, empty content dropped.
  ASSERT_EQ(t.added_tokens().size(), 3u);
  EXPECT_EQ(t.added_tokens()[0].id, 301u);
  EXPECT_EQ(t.added_tokens()[1].id, 300u);
  EXPECT_EQ(t.added_tokens()[2].id, 303u);

  const TokenId sp = ' ';
  struct Case {
    std::string text;
    std::vector<TokenId> ids;
  };
  const Case cases[] = {
      {"<|a|>hello", {300, 259}},
      {"hello<|a|>", {259, 300}},
      {"<|a|><|a|>", {300, 300}},
      {"<|a|><|b|>", {301}}, // the longer added token wins
      {"<|b|><|a|>", {303, 300}},
      {"hello <|a|> hello", {259, sp, 300, sp, 259}},
      {"<|a|", {'<', '|', 'a', '|'}}, // no match: ordinary text
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(encode(t, c.text), c.ids) << c.text;
}

TEST(Tokenizer, AddSpecialToken) {
  Tokenizer t = Tokenizer::from_parts(hello_parts());
  EXPECT_EQ(t.vocab_size(), 260u);
  // An id that already has bytes keeps them but still matches its content.
  ASSERT_TRUE(t.add_special_token("<x>", 259).has_value());
  EXPECT_EQ(t.vocab()[259].view(), "hello");
  EXPECT_EQ(encode(t, "a<x>"), (std::vector<TokenId>{'a', 259}));
  EXPECT_EQ(t.token_ids().at("hello"), 259u);
  EXPECT_FALSE(t.token_ids().contains("<x>"));
  // An id past the end extends the vocabulary with holes, which name no
  // token: decoding refuses them.
  ASSERT_TRUE(t.add_special_token("<|endoftext|>", 270).has_value());
  EXPECT_EQ(t.vocab_size(), 271u);
  EXPECT_EQ(t.token_ids().at("<|endoftext|>"), 270u);
  EXPECT_EQ(encode(t, "<|endoftext|><x>"), (std::vector<TokenId>{270, 259}));
  EXPECT_EQ(decode(t, {270}), "<|endoftext|>");
  EXPECT_FALSE(t.decode(std::vector<TokenId>{265, 270, 266}).has_value());
  EXPECT_EQ(t.vocab_entries().size(), 261u);
  EXPECT_FALSE(t.add_special_token("bad", kNoToken).has_value());
}

// Worker copies share the vocabulary and reverse map: a token added to
// either side afterwards stays on that side.
TEST(Tokenizer, AddSpecialTokenLeavesWorkerCopiesAsTheyWere) {
  Tokenizer t = Tokenizer::from_parts(hello_parts());
  Tokenizer worker = t.worker_copy();
  ASSERT_TRUE(t.add_special_token("<|main|>", 270).has_value());
  ASSERT_TRUE(worker.add_special_token("<|worker|>", 280).has_value());
  EXPECT_EQ(t.vocab_size(), 271u);
  EXPECT_EQ(worker.vocab_size(), 281u);
  EXPECT_EQ(t.token_id("<|main|>"), 270u);
  EXPECT_FALSE(t.token_id("<|worker|>").has_value());
  EXPECT_EQ(worker.token_id("<|worker|>"), 280u);
  EXPECT_FALSE(worker.token_id("<|main|>").has_value());
  Tokenizer fresh = Tokenizer::from_parts(hello_parts());
  EXPECT_EQ(encode(worker, "<|main|>hello"), encode(fresh, "<|main|>hello"));
  EXPECT_EQ(encode(t, "<|main|>hello"), (std::vector<TokenId>{270, 259}));
}

TEST(Tokenizer, DecodeAndAccessors) {
  Tokenizer t = Tokenizer::from_parts(hello_parts());
  EXPECT_EQ(decode(t, {259, ' ', 256}), "hello he");
  auto bad = t.decode(std::vector<TokenId>{1, 260});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "token id 260 is out of range (vocab_size is 260)");
  EXPECT_EQ(bad.error().kind(), ErrorKind::Value);
  const auto merges = t.merge_list();
  ASSERT_EQ(merges.size(), 4u);
  EXPECT_EQ(merges[0], (std::pair<std::string_view, std::string_view>("h", "e")));
  EXPECT_EQ(merges[3], (std::pair<std::string_view, std::string_view>("hell", "o")));
}

TEST(Tokenizer, NfcNormalization) {
  TokenizerParts p = random_parts(8, 200, false);
  p.added_tokens = {{SharedBytes("<s>"), 5}};
  Tokenizer plain = Tokenizer::from_parts(copy_parts(p));
  p.normalize_nfc = true;
  Tokenizer t = Tokenizer::from_parts(std::move(p));
  const std::string composed = "caf\xc3\xa9 ok";    // U+00E9
  const std::string decomposed = "cafe\xcc\x81 ok"; // e + U+0301
  EXPECT_EQ(encode(t, decomposed), encode(t, composed));
  EXPECT_EQ(encode(t, composed), encode(plain, composed));
  EXPECT_NE(encode(plain, decomposed), encode(plain, composed));
  // Segments are normalized one by one around added tokens.
  EXPECT_EQ(encode(t, decomposed + "<s>" + decomposed), encode(t, composed + "<s>" + composed));
  // A segment with invalid UTF-8 is left as it is.
  const std::string invalid = decomposed + "\xff";
  EXPECT_EQ(encode(t, invalid), encode(plain, invalid));
  // ... but only that segment.
  EXPECT_EQ(encode(t, invalid + "<s>" + decomposed), encode(plain, invalid + "<s>" + composed));
  // Hangul jamo compose, singletons change (U+212B ANGSTROM SIGN -> U+00C5).
  EXPECT_EQ(encode(t, "\xe1\x84\x80\xe1\x85\xa1"), encode(plain, "\xea\xb0\x80"));
  EXPECT_EQ(encode(t, "\xe2\x84\xab"), encode(plain, "\xc3\x85"));
}

} // namespace
} // namespace tessark::bpe
