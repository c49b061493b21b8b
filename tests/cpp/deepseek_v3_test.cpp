// The deepseek-v3 scanner: the cases where the three isolating splits
// interact (segment ends made by numbers and CJK characters, the ASCII
// punctuation rule, leftover characters). Agreement with the regex package
// over random text and the corpus is tested from Python.
#include "pretokenize/fast/deepseek_v3.hpp"
#include "random_text.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::pretok {
namespace {

std::vector<std::string> pieces(std::string_view text) {
  // Exactly the text's size, so that a sanitizer build catches overreads.
  const std::unique_ptr<uint8_t[]> exact(new uint8_t[text.size()]);
  std::memcpy(exact.get(), text.data(), text.size());
  DeepseekV3Pieces it(exact.get(), text.size());
  std::vector<std::string> out;
  ByteSpan piece;
  size_t expected_start = 0;
  while (it.next(piece)) {
    EXPECT_EQ(piece.start, expected_start);
    EXPECT_GT(piece.end, piece.start);
    out.emplace_back(text.substr(piece.start, piece.end - piece.start));
    expected_start = piece.end;
  }
  EXPECT_EQ(expected_start, text.size());
  return out;
}

struct Case {
  std::string text;
  std::vector<std::string> expected;
};

TEST(DeepseekV3, PatternCases) {
  const Case cases[] = {
      {"Hello world", {"Hello", " world"}},
      {"12345", {"123", "45"}},
      {"\uFF11\uFF12\uFF13\uFF14", {"\uFF11\uFF12\uFF13", "\uFF14"}},
      {"a1b", {"a", "1", "b"}},
      {" 123", {" ", "123"}},
      // A whitespace run before a number or a CJK character ends its segment.
      {"a  1", {"a", "  ", "1"}},
      {"a  \u3042", {"a", "  ", "\u3042"}},
      {"a  b", {"a", " ", " b"}},
      {"\u4f60\u597dworld", {"\u4f60\u597d", "world"}},
      {"\u4e00\u4e8c\u4e09456", {"\u4e00\u4e8c\u4e09", "456"}},
      {"\u30a2\u30fb\u30a4", {"\u30a2", "\u30fb", "\u30a4"}},
      {"\u9fa5\u9fa6", {"\u9fa5", "\u9fa6"}},                   // U+9FA6 is outside the CJK range
      {"\u3040\u3040\u3042x", {"\u3040", "\u3040\u3042", "x"}}, // unassigned U+3040 prefixes kana
      {"!abc", {"!abc"}},
      {"(abc", {"(abc"}},
      {"#tag", {"#tag"}},
      {"!!abc", {"!!", "abc"}},
      {" !abc", {" !", "abc"}},
      {"!\u00e9", {"!", "\u00e9"}},
      {"!abc\u00e9", {"!abc", "\u00e9"}},
      {"don't", {"don", "'t"}},
      {" 'll", {" '", "ll"}},
      {"a\tb", {"a", "\tb"}},
      {"\u3000abc", {"\u3000abc"}},
      {"\t!", {"\t", "!"}},
      {"x!\n\nabc", {"x", "!\n\n", "abc"}},
      {"a\r\n\r\nb", {"a", "\r\n\r\n", "b"}},
      {"a\n b", {"a", "\n", " b"}},
      {"a\n ", {"a", "\n", " "}},
      {"a\u200b\u200bb", {"a", "\u200b", "\u200bb"}},
      {"\u200b\u200b", {"\u200b\u200b"}},
      {"\u200b\u200b1", {"\u200b\u200b", "1"}},
      {"e\u0301x", {"e\u0301x"}},
      {"1\u0301", {"1", "\u0301"}},
      {"\u00a7\u20ac x", {"\u00a7\u20ac", " x"}},
      {" \u20ac\n\n", {" \u20ac\n\n"}},
      {"", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pieces(c.text), c.expected) << ::testing::PrintToString(c.text);
}

TEST(DeepseekV3, ArbitraryBytesNeverBreakTiling) {
  testing::RandomText random(55);
  for (int k = 0; k < 5000; ++k) pieces(random.bytes(random.pick(400)));
  for (const char* tail : {"\xE3", "\xE3\x80", "\xF0\x9F\x98", "\xC3", "\x80", "\xFF", "!\xE4\xB8"})
    pieces(std::string("a ") + tail);
}

} // namespace
} // namespace tessark::pretok
