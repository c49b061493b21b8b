// The merge loop: the tie rules and where the loop stops on small word sets,
// a brute-force trainer as reference on random word sets (every setting:
// min_frequency, max_token_length, the alphabet, marks), the vocabulary's
// layout, the indexed queue against a naive one, and results that do not
// depend on the number of threads.
#include "bpe/byte_alphabet.hpp"
#include "bpe_train/merge_loop.hpp"
#include "bpe_train/merge_queue.hpp"
#include "bpe_train/pretoken_counts.hpp"
#include "random_text.hpp"
#include "test_data.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tessark::bpe_train {
namespace {

using Merges = std::vector<std::pair<std::string, std::string>>;
using WordList = std::vector<std::pair<std::string, uint64_t>>;

TrainOptions options_for(uint64_t vocab_size, TieBreaking rule,
                         std::vector<std::string> specials = {}) {
  TrainOptions options;
  options.vocab_size = vocab_size;
  options.special_tokens = std::move(specials);
  options.tie_breaking = rule;
  return options;
}

// `words` must outlive the result (the keys point into it).
WordCounts counts_of(const WordList& words) {
  WordCounts counts;
  // Counts are added, not assigned, so a word listed twice gets the sum of its counts.
  for (const auto& [word, count] : words) counts.counts[word] += count;
  return counts;
}

TrainingResult train_words(const WordList& words, const TrainOptions& options) {
  Result<TrainingWords> prepared = build_words(counts_of(words), options.symbols);
  EXPECT_TRUE(prepared.has_value());
  return run_merge_loop(std::move(*prepared), options, silent_reporter());
}

const TieBreaking kRules[] = {TieBreaking::HuggingFace, TieBreaking::RawTokenIds,
                              TieBreaking::AssembledBytes};
const char* rule_name(TieBreaking rule) {
  switch (rule) {
  case TieBreaking::HuggingFace: return "huggingface";
  case TieBreaking::RawTokenIds: return "raw_token_ids";
  case TieBreaking::AssembledBytes: return "assembled_bytes";
  }
  return "?";
}

TEST(MergeLoop, TieRulesAndCountTail) {
  struct Case {
    const char* what;
    WordList words;
    uint64_t vocab_size;
    std::vector<std::string> specials;
    Merges huggingface, raw_token_ids, assembled_bytes;
  };
  const Merges ab = {{"a", "b"}};
  const Case cases[] = {
      {"equal counts, second byte decides", {{"ab", 5}, {"ac", 5}}, 257, {}, ab, ab, ab},
      {"space pair against a printable pair",
       {{"xy", 3}, {" z", 3}},
       257,
       {},
       {{"x", "y"}},
       {{" ", "z"}},
       {{" ", "z"}}},
      {"byte 0x7f against byte 0xa1: byte-level rank puts 0xa1 first",
       {{"\x7f\x7f", 2}, {"\xa1\xa1", 2}},
       257,
       {},
       {{"\xa1", "\xa1"}},
       {{"\x7f", "\x7f"}},
       {{"\x7f", "\x7f"}}},
      {"merged left token against a byte pair",
       {{"abc", 2}, {"ab", 3}, {"yz", 2}},
       258,
       {},
       {{"a", "b"}, {"y", "z"}},
       {{"a", "b"}, {"y", "z"}},
       {{"a", "b"}, {"ab", "c"}}},
      {"a proper prefix sorts first under assembled bytes",
       {{"abc", 2}, {"ab", 3}, {"az", 2}},
       258,
       {},
       {{"a", "b"}, {"a", "z"}},
       {{"a", "b"}, {"a", "z"}},
       {{"a", "b"}, {"a", "z"}}},
      {"aaaa: (a,a) at 3, then (aa,aa) at 1; (aa,a) fell to 0 and is never merged",
       {{"aaaa", 1}},
       1000,
       {},
       {{"a", "a"}, {"aa", "aa"}},
       {{"a", "a"}, {"aa", "aa"}},
       {{"a", "a"}, {"aa", "aa"}}},
      {"a pair whose count fell to zero ends the loop, room left or not",
       {{"abc", 5}},
       259,
       {},
       {{"a", "b"}, {"ab", "c"}},
       {{"a", "b"}, {"ab", "c"}},
       {{"a", "b"}, {"ab", "c"}}},
      {"vocab_size reached by the special tokens", {{"ab", 5}}, 256, {"<|endoftext|>"}, {}, {}, {}},
      {"no words", {}, 300, {}, {}, {}, {}},
      {"single-byte words have no pairs", {{"a", 4}, {"b", 1}}, 300, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    for (TieBreaking rule : kRules) {
      const Merges& expected = rule == TieBreaking::HuggingFace   ? c.huggingface
                               : rule == TieBreaking::RawTokenIds ? c.raw_token_ids
                                                                  : c.assembled_bytes;
      const TrainingResult result =
          train_words(c.words, options_for(c.vocab_size, rule, c.specials));
      EXPECT_EQ(result.merges, expected) << c.what << " / " << rule_name(rule);
      EXPECT_EQ(result.vocab.size(), 256 + c.specials.size() + result.merges.size()) << c.what;
    }
  }
}

TEST(MergeLoop, VocabularyLayout) {
  // Specials follow the bytes in order, duplicates and single bytes included;
  // a merge equal to a special token still gets its own id.
  TrainingResult result =
      train_words({{"ab", 3}}, options_for(300, TieBreaking::RawTokenIds, {"ab", "a", "ab"}));
  ASSERT_EQ(result.vocab.size(), 260u);
  for (int b = 0; b < 256; ++b) EXPECT_EQ(result.vocab[b], std::string(1, char(b)));
  EXPECT_EQ(result.vocab[256], "ab");
  EXPECT_EQ(result.vocab[257], "a");
  EXPECT_EQ(result.vocab[258], "ab");
  EXPECT_EQ(result.vocab[259], "ab");
  EXPECT_EQ(result.merges, (Merges{{"a", "b"}}));

  // Specials first (BpeTrainer's place), then the bytes.
  TrainOptions first = options_for(300, TieBreaking::HuggingFace, {"<s>", "</s>"});
  first.special_tokens_first = true;
  result = train_words({{"ab", 3}}, first);
  ASSERT_EQ(result.vocab.size(), 259u);
  EXPECT_EQ(result.vocab[0], "<s>");
  EXPECT_EQ(result.vocab[1], "</s>");
  for (int b = 0; b < 256; ++b) EXPECT_EQ(result.vocab[2 + b], std::string(1, char(b)));
  EXPECT_EQ(result.vocab[258], "ab");

  // A smaller alphabet: its bytes in ascending order, then marked symbols
  // in byte order, then merged tokens; vocab_size counts all of them.
  TrainOptions small = options_for(8, TieBreaking::HuggingFace, {"<s>"});
  small.symbols.initial_alphabet.reset();
  small.symbols.end_of_word_suffix = "</w>";
  result = train_words({{"ba", 3}, {"cb", 1}}, small);
  EXPECT_EQ(result.vocab,
            (std::vector<std::string>{"a", "b", "c", "<s>", "a</w>", "b</w>", "ba</w>", "cb</w>"}));
  EXPECT_EQ(result.merges, (Merges{{"b", "a</w>"}, {"c", "b</w>"}}));
}

TEST(MergeLoop, AJoinedTokenThatExistsKeepsItsId) {
  // With the prefix "x", "xa" is the symbol of a non-first "a"; merging
  // (x, xa) joins "x" and "a" (the prefix dropped) into those same bytes,
  // which keep their id, as BpeTrainer keeps them: the vocabulary gains only
  // "xab".
  TrainOptions options = options_for(1000, TieBreaking::HuggingFace);
  options.symbols.initial_alphabet.reset();
  options.symbols.continuing_subword_prefix = "x";
  const TrainingResult result = train_words({{"xa", 5}, {"xab", 3}}, options);
  EXPECT_EQ(result.merges, (Merges{{"x", "xa"}, {"xa", "xb"}}));
  EXPECT_EQ(result.vocab, (std::vector<std::string>{"a", "b", "x", "xa", "xb", "xab"}));
}

TEST(MergeLoop, ChooseAlphabet) {
  std::array<uint64_t, 256> frequency{};
  frequency['a'] = 9, frequency['b'] = 5, frequency['c'] = 5, frequency['d'] = 1;
  frequency[0xa1] = 5; // byte-level order puts 0xa1 (U+00A1) after the ASCII letters
  auto chosen = [&](std::string initial, std::optional<uint64_t> limit) {
    SymbolOptions options;
    options.initial_alphabet.reset();
    for (char c : initial) options.initial_alphabet.set(uint8_t(c));
    options.limit_alphabet = limit;
    const std::bitset<256> alphabet = choose_alphabet(frequency, options);
    std::string out;
    for (int b = 0; b < 256; ++b)
      if (alphabet.test(b)) out += char(b);
    return out;
  };
  EXPECT_EQ(chosen("", std::nullopt), "abcd\xa1");
  EXPECT_EQ(chosen("z", std::nullopt), "abcdz\xa1");
  EXPECT_EQ(chosen("", 10), "abcd\xa1");
  EXPECT_EQ(chosen("", 4), "abc\xa1");
  EXPECT_EQ(chosen("", 2), "ab"); // b, c and 0xa1 tie: the first in byte-level order stays
  EXPECT_EQ(chosen("", 3), "abc");
  EXPECT_EQ(chosen("zy", 3), "ayz"); // the initial bytes first, then by frequency
  EXPECT_EQ(chosen("zy", 1), "y");   // initial bytes tie: byte-level order
  EXPECT_EQ(chosen("", 0), "");
}

TEST(MergeLoop, ArgumentChecks) {
  EXPECT_EQ(check_train_arguments(uint64_t(1) << 32, "huggingface").error().kind(),
            ErrorKind::Assertion);
  // The largest size accepted is 2^32 - 1, one below the value refused above, so the two checks
  // pin the bound from both sides.
  EXPECT_EQ(check_train_arguments((uint64_t(1) << 32) - 1, "huggingface").value(),
            TieBreaking::HuggingFace);
  // The bound is checked first.
  EXPECT_EQ(check_train_arguments(uint64_t(1) << 32, "bogus").error().kind(), ErrorKind::Assertion);
  // Rule names are matched with their case: "HuggingFace" is refused, and the message quotes it as
  // it was given.
  const auto bad = check_train_arguments(1000, "HuggingFace");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Value);
  EXPECT_EQ(bad.error().message(), "tie_breaking must be 'huggingface', 'raw_token_ids', or "
                                   "'assembled_bytes', got \"HuggingFace\"");
  EXPECT_EQ(parse_tie_breaking("raw_token_ids").value(), TieBreaking::RawTokenIds);
  EXPECT_EQ(parse_tie_breaking("assembled_bytes").value(), TieBreaking::AssembledBytes);
}

// Brute force with BpeTrainer's settings, from their meanings alone: words
// as strings of symbols (marks by place in the pretoken, bytes outside the
// alphabet dropped), every pair recounted after every merge (a pair that is
// not of two first symbols counted only while its bytes stay under
// max_token_length), the pair with the highest count (at least
// max(1, min_frequency)) merged, ties by the rule, a joined token that exists
// keeping its id. Returns the merges.
Merges reference_merges(const WordList& list, const TrainOptions& options) {
  const SymbolOptions& sym = options.symbols;
  std::array<uint64_t, 256> frequency{};
  for (const auto& [w, c] : list)
    for (char ch : w) frequency[uint8_t(ch)] += c;
  // The alphabet, written out from its meaning: the initial bytes and the
  // seen ones, the least wanted removed first.
  std::vector<int> alphabet;
  for (int b = 0; b < 256; ++b)
    if (sym.initial_alphabet.test(b) || frequency[b] > 0) alphabet.push_back(b);
  const auto& rank = bpe::byte_level_rank();
  auto wanted_less = [&](int x, int y) {
    const uint64_t wx = sym.initial_alphabet.test(x) ? UINT64_MAX : frequency[x];
    const uint64_t wy = sym.initial_alphabet.test(y) ? UINT64_MAX : frequency[y];
    return wx != wy ? wx < wy : rank[x] > rank[y];
  };
  while (sym.limit_alphabet && alphabet.size() > *sym.limit_alphabet)
    alphabet.erase(std::min_element(alphabet.begin(), alphabet.end(), wanted_less));
  const std::set<int> kept(alphabet.begin(), alphabet.end());

  std::vector<std::string> vocab; // internal ids: bytes, marked symbols, merged
  for (int b = 0; b < 256; ++b) vocab.emplace_back(1, char(b));
  std::vector<std::vector<std::string>> word_texts;
  std::vector<int64_t> counts;
  std::set<std::string> marked;
  for (const auto& [w, c] : list) {
    std::vector<std::string> symbols;
    for (size_t i = 0; i < w.size(); ++i) {
      if (!kept.contains(uint8_t(w[i]))) continue;
      std::string t = (i > 0 ? sym.continuing_subword_prefix : "") + w.substr(i, 1) +
                      (i + 1 == w.size() ? sym.end_of_word_suffix : "");
      if (t.size() > 1) marked.insert(t);
      symbols.push_back(t);
    }
    word_texts.push_back(symbols);
    counts.push_back(int64_t(c));
  }
  vocab.insert(vocab.end(), marked.begin(), marked.end());
  std::map<std::string, uint32_t> id_of;
  for (uint32_t id = 0; id < vocab.size(); ++id)
    if (id >= 256 || kept.contains(int(id))) id_of[vocab[id]] = id;
  const uint32_t first_merged = uint32_t(vocab.size());
  std::vector<uint64_t> length(vocab.size(), 1);
  std::vector<std::vector<uint32_t>> words;
  for (const auto& texts : word_texts) {
    words.emplace_back();
    for (const auto& t : texts) words.back().push_back(id_of.at(t));
  }

  auto r = [&](uint32_t id) { return id < 256 ? rank[id] : id; };
  auto smaller = [&](std::pair<uint32_t, uint32_t> x, std::pair<uint32_t, uint32_t> y) {
    switch (options.tie_breaking) {
    case TieBreaking::HuggingFace:
      return std::pair(r(x.first), r(x.second)) < std::pair(r(y.first), r(y.second));
    case TieBreaking::RawTokenIds: return x < y;
    case TieBreaking::AssembledBytes:
      return std::tie(vocab[x.first], vocab[x.second], x) <
             std::tie(vocab[y.first], vocab[y.second], y);
    }
    return false;
  };
  const int64_t least = int64_t(std::max<uint64_t>(options.min_frequency, 1));
  const uint64_t base = options.special_tokens.size() + kept.size() + marked.size();
  uint64_t size = base;
  Merges merges;
  while (size < options.vocab_size) {
    std::map<std::pair<uint32_t, uint32_t>, int64_t> pairs;
    for (size_t w = 0; w < words.size(); ++w) {
      for (size_t i = 0; i + 1 < words[w].size(); ++i) {
        const uint32_t x = words[w][i], y = words[w][i + 1];
        const bool first = x < first_merged && y < first_merged;
        if (options.max_token_length && !first &&
            length[x] + length[y] >= *options.max_token_length)
          continue;
        pairs[{x, y}] += counts[w];
      }
    }
    std::pair<uint32_t, uint32_t> best{};
    int64_t best_count = 0;
    for (const auto& [pair, count] : pairs) {
      if (count > best_count || (count == best_count && count > 0 && smaller(pair, best))) {
        best = pair;
        best_count = count;
      }
    }
    if (best_count < least) break;
    merges.emplace_back(vocab[best.first], vocab[best.second]);
    std::string right = vocab[best.second];
    const std::string& prefix = sym.continuing_subword_prefix;
    if (!prefix.empty() && right.starts_with(prefix)) right = right.substr(prefix.size());
    const std::string token = vocab[best.first] + right;
    uint32_t id;
    if (auto known = id_of.find(token); known != id_of.end()) {
      id = known->second;
    } else {
      id = uint32_t(vocab.size());
      vocab.push_back(token);
      length.push_back(length[best.first] + length[best.second]);
      id_of[token] = id;
      ++size;
    }
    for (auto& word : words) {
      std::vector<uint32_t> out;
      for (size_t i = 0; i < word.size();) {
        if (i + 1 < word.size() && word[i] == best.first && word[i + 1] == best.second) {
          out.push_back(id);
          i += 2;
        } else {
          out.push_back(word[i++]);
        }
      }
      word = std::move(out);
    }
  }
  return merges;
}

WordList random_words(std::mt19937_64& rng, size_t n) {
  // A small alphabet makes ties, repeated pairs and runs common.
  const std::string alphabet = "aab c\x7f\xa1\xe3";
  // The letter is an index into 8 characters, two of which are 'a', so 'a' is drawn a quarter of
  // the time and runs of it are frequent.
  std::uniform_int_distribution<size_t> length(1, 14), letter(0, alphabet.size() - 1);
  std::uniform_int_distribution<uint64_t> count(1, 6);
  std::map<std::string, uint64_t> words;
  // The loop counts distinct words: a word drawn again adds to its count and does not bring the
  // end closer.
  while (words.size() < n) {
    std::string w;
    const size_t len = length(rng);
    for (size_t i = 0; i < len; ++i) w += alphabet[letter(rng)];
    words[w] += count(rng);
  }
  return {words.begin(), words.end()};
}

TEST(MergeLoop, RandomWordsAgainstBruteForce) {
  std::mt19937_64 rng(20261207);
  // TESSARK_STRESS=1 (make stress) runs many more word sets.
  const int rounds = std::getenv("TESSARK_STRESS") ? 400 : 12;
  for (int round = 0; round < rounds; ++round) {
    const WordList words = random_words(rng, 20 + 40 * size_t(round % 16));
    for (TieBreaking rule : kRules) {
      const TrainOptions options = options_for(256 + 400, rule);
      const Merges expected = reference_merges(words, options);
      const TrainingResult got = train_words(words, options);
      ASSERT_EQ(got.merges, expected) << "round " << round << " / " << rule_name(rule);
    }
  }
}

// Every setting, alone and together, against the brute force.
TEST(MergeLoop, SettingsAgainstBruteForce) {
  std::mt19937_64 rng(20270115);
  const int rounds = std::getenv("TESSARK_STRESS") ? 600 : 40;
  std::uniform_int_distribution<int> pick(0, 1 << 20);
  for (int round = 0; round < rounds; ++round) {
    const WordList words = random_words(rng, 10 + 20 * size_t(round % 12));
    TrainOptions options = options_for(0, kRules[round % 3], {"<s>"});
    const int bits = pick(rng);
    options.min_frequency = (bits & 3) == 0 ? 0 : uint64_t(bits & 3) * 2; // 0, 2, 4, 6
    if (bits & 4) options.max_token_length = 1 + (bits >> 3) % 5;
    if (bits & 64) options.symbols.initial_alphabet.reset();
    if (bits & 128) options.symbols.initial_alphabet.set('z').set('a');
    if (bits & 256) options.symbols.limit_alphabet = 3 + (bits >> 9) % 5;
    if (bits & 4096) options.symbols.continuing_subword_prefix = "##";
    if (bits & 8192) options.symbols.end_of_word_suffix = "</w>";
    options.vocab_size = 200 + (bits >> 14) % 300;
    const Merges expected = reference_merges(words, options);
    const TrainingResult got = train_words(words, options);
    ASSERT_EQ(got.merges, expected) << "round " << round << " settings " << bits;
    EXPECT_LE(got.vocab.size(), std::max<uint64_t>(options.vocab_size, 1 + 256 + 3 * 256));
  }
}

// The merges of the documents of `text`, trained in an arena of `threads`.
Merges train_in_arena(std::string_view text, int threads, uint64_t vocab_size, TieBreaking rule) {
  oneapi::tbb::task_arena arena(threads);
  Merges merges;
  arena.execute([&] {
    auto result = train_bpe(BytesInput{text}, {}, options_for(vocab_size, rule), silent_reporter());
    ASSERT_TRUE(result.has_value());
    merges = std::move(result->merges);
  });
  return merges;
}

TEST(MergeLoop, SameMergesForOneAndTwoThreads) {
  std::string text;
  const auto files = testing::corpus_files();
  if (!files.empty()) {
    // Mixed scripts and long pieces: a slice of each corpus file.
    for (const auto& file : files) {
      const auto docs = testing::read_jsonl_texts(file);
      for (size_t k = 0; k < docs.size() && k < 60; ++k) text += docs[k] + "<|endoftext|>";
    }
  } else {
    testing::RandomText random(7);
    for (int k = 0; k < 400; ++k) text += random.document(2000) + "<|endoftext|>";
  }
  for (TieBreaking rule : kRules) {
    const Merges one = train_in_arena(text, 1, 3000, rule);
    const Merges two = train_in_arena(text, 2, 3000, rule);
    const Merges again = train_in_arena(text, 2, 3000, rule);
    // Without special tokens, 3000 leaves room for 2744 merges. Checking that they were all made
    // keeps the comparisons below from passing on empty lists.
    EXPECT_EQ(one.size(), 3000u - 256);
    EXPECT_TRUE(one == two) << rule_name(rule);
    // The second run with two threads may be scheduled differently, so this catches an order of
    // work that leaks into the result.
    EXPECT_TRUE(two == again) << rule_name(rule);
  }
}

TEST(MergeLoop, ApplyMergeDeltas) {
  // Words: aaaa (x1), xaay (x2), aa (x3). Merging (a, a) into 256.
  const WordList list = {{"aaaa", 1}, {"xaay", 2}, {"aa", 3}};
  WordCounts counts;
  for (const auto& [w, c] : list) counts.counts[w] = c;
  Result<TrainingWords> prepared = build_words(counts);
  ASSERT_TRUE(prepared.has_value());
  Words& words = prepared->words;
  std::vector<uint32_t> all(words.list.size());
  for (uint32_t k = 0; k < all.size(); ++k) all[k] = k;
  const MergeEffects effects = apply_merge(words, all, 'a', 'a', 256);
  std::map<std::pair<uint32_t, uint32_t>, int64_t> deltas;
  for (const auto& [key, d] : effects.deltas) deltas[{pair_left(key), pair_right(key)}] += d;
  const std::map<std::pair<uint32_t, uint32_t>, int64_t> expected = {
      {{'a', 'a'}, -1}, {{256, 'a'}, 0},  {{256, 256}, 1}, {{'x', 'a'}, -2},
      {{'x', 256}, 2},  {{'a', 'y'}, -2}, {{256, 'y'}, 2}};
  EXPECT_EQ(deltas, expected);
  const std::map<int64_t, std::vector<uint32_t>> rewritten = {
      {1, {256, 256}}, {2, {'x', 256, 'y'}}, {3, {256}}};
  for (size_t w = 0; w < words.list.size(); ++w) {
    const auto s = words.symbols_of(w);
    EXPECT_EQ(std::vector<uint32_t>(s.begin(), s.end()), rewritten.at(words.list[w].count));
  }
  // Only positive amounts record a position: never for (a, a), (x, a) or (a, y).
  for (const auto& [key, word] : effects.new_positions) {
    EXPECT_TRUE(pair_left(key) == 256 || pair_right(key) == 256) << key;
    EXPECT_LT(word, words.list.size());
  }
}

TEST(MergeLoop, ParallelApplyEqualsWordByWord) {
  // Enough words to take the pool path; the same merge applied one word at a
  // time (always on the calling thread) must give the same words and sums.
  std::mt19937_64 rng(5);
  const WordList list = random_words(rng, 4 * MergeEffectsScratch::kMinParallelWords);
  auto prepare = [&] {
    Result<TrainingWords> prepared = build_words(counts_of(list));
    EXPECT_TRUE(prepared.has_value());
    return std::move(*prepared);
  };
  TrainingWords bulk = prepare(), single = prepare();
  const PairKey pair = pair_key('a', 'a');
  const std::vector<uint32_t> where = bulk.pair_index.at(pair);
  ASSERT_GT(where.size(), MergeEffectsScratch::parallel_threshold(4));

  using Sums = std::map<PairKey, int64_t>;
  using Positions = std::set<std::pair<PairKey, uint32_t>>;
  Sums bulk_sums, single_sums;
  Positions bulk_positions, single_positions;
  oneapi::tbb::task_arena arena(4);
  arena.execute([&] {
    const MergeEffects effects = apply_merge(bulk.words, where, 'a', 'a', 256);
    for (const auto& [key, d] : effects.deltas) bulk_sums[key] += d;
    bulk_positions.insert(effects.new_positions.begin(), effects.new_positions.end());
  });
  for (uint32_t w : where) {
    const MergeEffects effects = apply_merge(single.words, std::vector<uint32_t>{w}, 'a', 'a', 256);
    for (const auto& [key, d] : effects.deltas) single_sums[key] += d;
    single_positions.insert(effects.new_positions.begin(), effects.new_positions.end());
  }
  EXPECT_EQ(bulk_sums, single_sums);
  EXPECT_EQ(bulk_positions, single_positions);
  EXPECT_EQ(bulk.words.list.size(), single.words.list.size());
  for (size_t w = 0; w < bulk.words.list.size(); ++w) {
    const auto a = bulk.words.symbols_of(w), b = single.words.symbols_of(w);
    ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "word " << w;
  }
}

TEST(MergeLoop, BuildWords) {
  const WordList list = {{"aaa", 2}, {"ab", 5}, {"b", 7}};
  Result<TrainingWords> prepared = build_words(counts_of(list));
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->words.list.size(), 3u);
  // Overlapping occurrences all count.
  EXPECT_EQ(prepared->pair_counts.at(pair_key('a', 'a')), 4);
  EXPECT_EQ(prepared->pair_counts.at(pair_key('a', 'b')), 5);
  EXPECT_EQ(prepared->pair_counts.size(), 2u);
  // A word with a repeated pair is listed once.
  EXPECT_EQ(prepared->pair_index.at(pair_key('a', 'a')).size(), 1u);
  EXPECT_EQ(prepared->pair_index.at(pair_key('a', 'b')).size(), 1u);
}

struct NaiveOrder {
  template <class E> bool operator()(const E& a, const E& b) const {
    return a.priority != b.priority ? a.priority > b.priority : a.tie < b.tie;
  }
};

TEST(MergeQueue, RandomOperationsAgainstAMap) {
  std::mt19937_64 rng(99);
  MergeQueue<NaiveOrder> queue;
  std::map<uint32_t, int64_t> model; // every key's priority; served while positive
  std::uniform_int_distribution<uint32_t> key(0, 300);
  std::uniform_int_distribution<int64_t> delta(-20, 20);
  std::uniform_int_distribution<int> op(0, 9);
  auto best = [&] {
    auto found = model.end();
    for (auto it = model.begin(); it != model.end(); ++it) {
      if (it->second > 0 && (found == model.end() || it->second > found->second)) found = it;
    }
    return found; // the highest priority, then the smallest key
  };
  for (int step = 0; step < 200000; ++step) {
    const int o = op(rng);
    if (o < 6) {
      const uint32_t k = key(rng);
      const int64_t d = delta(rng);
      queue.add(k, d, k);
      model[k] += d;
    } else if (o < 8) {
      const auto expected = best();
      ASSERT_EQ(queue.empty(), expected == model.end()) << "step " << step;
      if (expected == model.end()) continue;
      const auto top = queue.pop();
      ASSERT_EQ(top.key, expected->first) << "step " << step;
      ASSERT_EQ(top.priority, expected->second);
      expected->second = 0;
    } else {
      const uint32_t k = key(rng);
      const auto p = queue.priority(k);
      auto it = model.find(k);
      const bool served = it != model.end() && it->second > 0;
      ASSERT_EQ(p.has_value(), served);
      if (p) {
        ASSERT_EQ(*p, it->second);
      }
    }
  }
}

} // namespace
} // namespace tessark::bpe_train
