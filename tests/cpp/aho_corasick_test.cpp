// The automaton's leftmost-longest search against a brute-force reference,
// plus the cases that decide the semantics.
#include "util/aho_corasick.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tessark {
namespace {

// For each start in order, the longest pattern there (first in build order
// on ties); the first start with any match wins.
std::optional<AhoCorasick::Match> brute_force(const std::vector<std::string>& patterns,
                                              std::string_view text, size_t from) {
  for (size_t s = from; s < text.size(); ++s) {
    std::optional<AhoCorasick::Match> best;
    for (size_t i = 0; i < patterns.size(); ++i) {
      const std::string& p = patterns[i];
      if (p.empty() || text.substr(s, p.size()) != p) continue;
      if (!best || p.size() > best->end - best->start)
        best = AhoCorasick::Match{i, s, s + p.size()};
    }
    if (best) return best;
  }
  return std::nullopt;
}

std::shared_ptr<const AhoCorasick> build(const std::vector<std::string>& patterns) {
  std::vector<std::string_view> views(patterns.begin(), patterns.end());
  return AhoCorasick::build(views);
}

void expect_same(const std::optional<AhoCorasick::Match>& got,
                 const std::optional<AhoCorasick::Match>& want, const std::string& context) {
  ASSERT_EQ(got.has_value(), want.has_value()) << context;
  if (!got) return;
  EXPECT_EQ(got->pattern, want->pattern) << context;
  EXPECT_EQ(got->start, want->start) << context;
  EXPECT_EQ(got->end, want->end) << context;
}

TEST(AhoCorasick, MatchesBruteForceOnRandomInput) {
  std::mt19937_64 rng(7);
  const int rounds = std::getenv("TESSARK_STRESS") ? 40000 : 400;
  for (int round = 0; round < rounds; ++round) {
    // Small alphabets make overlaps, prefixes and suffixes of patterns common.
    const std::string alphabet = round % 3 == 0   ? std::string("ab")
                                 : round % 3 == 1 ? std::string("abc<|>")
                                                  : std::string("xyz\x00\xff", 5);
    auto word = [&](size_t max) {
      std::string w;
      const size_t len = rng() % (max + 1);
      for (size_t i = 0; i < len; ++i) w += alphabet[rng() % alphabet.size()];
      return w;
    };
    std::vector<std::string> patterns;
    const size_t count = 1 + rng() % 8;
    for (size_t i = 0; i < count; ++i) patterns.push_back(word(6));
    if (round % 5 == 0) patterns.push_back(patterns[0]); // a duplicate
    auto ac = build(patterns);
    for (int t = 0; t < 20; ++t) {
      const std::string text = word(60);
      const size_t from = text.empty() ? 0 : rng() % (text.size() + 1);
      std::string context = "round " + std::to_string(round) + " text " + text;
      expect_same(ac->find(text, from), brute_force(patterns, text, from), context);
      // Walking the text match by match, as the encoder does.
      size_t p = 0;
      while (p < text.size()) {
        auto got = ac->find(text, p);
        auto want = brute_force(patterns, text, p);
        expect_same(got, want, context);
        if (!got) break;
        p = got->end;
      }
    }
  }
}

TEST(AhoCorasick, LeftmostThenLongest) {
  struct Case {
    std::vector<std::string> patterns;
    std::string text;
    size_t pattern, start, end;
  };
  const Case cases[] = {
      {{"<|a|>", "<|a|><|b|>"}, "x<|a|><|b|>y", 1, 1, 11}, // longer one at the same start
      {{"abcd", "bc"}, "abcd", 0, 0, 4},                   // earlier start beats shorter end
      {{"bcde", "abc"}, "abcde", 1, 0, 3},                 // leftmost beats longer
      {{"ab", "ab"}, "xxab", 0, 2, 4},                     // duplicates: first in order
      {{"", "b"}, "ab", 1, 1, 2},                          // empty pattern never matches
      {{"aaa", "aa"}, "aaaa", 0, 0, 3},                    //
      {{"abcx", "bcy", "c"}, "abcy", 1, 1, 4},             // abcx fails: bcy starts before c
      {{std::string("\xff\x00", 2), std::string(1, '\0')}, std::string("\x01\xff\x00", 3), 0, 1, 3},
  };
  for (const Case& c : cases) {
    auto ac = build(c.patterns);
    auto m = ac->find(c.text);
    ASSERT_TRUE(m.has_value()) << c.text;
    EXPECT_EQ(m->pattern, c.pattern) << c.text;
    EXPECT_EQ(m->start, c.start) << c.text;
    EXPECT_EQ(m->end, c.end) << c.text;
  }
  EXPECT_FALSE(build({"abc"})->find("ababab").has_value());
  EXPECT_FALSE(build({""})->find("abc").has_value());
  EXPECT_FALSE(build({})->find("abc").has_value());
  EXPECT_FALSE(build({"abc"})->find("xabc", 2).has_value()); // search starts at `from`
}

TEST(AhoCorasick, EveryByteValueInPatterns) {
  std::vector<std::string> patterns;
  for (unsigned b = 0; b < 256; ++b) patterns.push_back(std::string(1, char(b)) + "!");
  patterns.push_back("!!");
  auto ac = build(patterns);
  std::string text = "xyz";
  text += char(0xFE);
  text += "!!";
  auto m = ac->find(text);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->pattern, 0xFEu);
  EXPECT_EQ(m->start, 3u);
  auto again = ac->find(text, 4);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->pattern, 0x21u); // "!!" twice: the first in build order
}

} // namespace
} // namespace tessark
