// Safe split points: every point found is one by definition and none is
// missed, cutting at all of them keeps the pieces of every kind, and the
// edges (text ends, non-ASCII neighbours, spaced added tokens).
#include "piece_spans.hpp"
#include "pretokenize/safe_split.hpp"
#include "random_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::pretok {
namespace {

using K = PretokenizerKind;

using testing::same_spans;
using testing::spans;

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Every safe point, straight from the definition.
std::vector<size_t> safe_points_by_definition(std::string_view text,
                                              const std::vector<std::string>& tokens) {
  std::vector<bool> straddled(text.size() + 1, false);
  for (const std::string& token : tokens) {
    for (size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1))
      for (size_t w = at + 1; w < at + token.size(); ++w) straddled[w] = true;
  }
  std::vector<size_t> out;
  for (size_t w = 1; w + 1 < text.size(); ++w) {
    if (text[w] == ' ' && (letter(text[w - 1]) || digit(text[w - 1])) && letter(text[w + 1]) &&
        !straddled[w])
      out.push_back(w);
  }
  return out;
}

TEST(SafeSplit, CuttingAtEverySafePointKeepsThePieces) {
  const std::vector<std::string> added = {"o W", "the x",   " I",     "a  a",
                                          "e w", "<|x y|>", "nospace"};
  SpacedTokens spaced;
  for (const std::string& token : added) spaced.add(token);
  ASSERT_EQ(spaced.tokens.size(), 6u);
  ASSERT_EQ(spaced.longest, 7u);

  testing::RandomText random(0x5AFE);
  for (int k = 0; k < 40; ++k) {
    // Random text between plain words gives many candidates, with every
    // kind of neighbour on both sides.
    std::string doc;
    while (doc.size() < 6000) {
      doc += random.document(random.pick(200));
      doc += " Lorem ipsum dolor 42 sit amet, the x";
    }
    // Added tokens across candidate points.
    for (int j = 0; j < 60; ++j) {
      const size_t at = random.pick(doc.size());
      if (at < doc.size() && (doc[at] & 0xC0) != 0x80)
        doc.insert(at, added[random.pick(added.size())]);
    }
    const auto* s = reinterpret_cast<const uint8_t*>(doc.data());
    std::vector<size_t> points;
    for (size_t from = 0;;) {
      const std::optional<size_t> w = find_safe_split(s, doc.size(), from, spaced);
      if (!w) break;
      ASSERT_GE(*w, from);
      points.push_back(*w);
      from = *w + 1;
    }
    ASSERT_EQ(points, safe_points_by_definition(doc, spaced.tokens));
    ASSERT_GT(points.size(), 100u);

    for (const K kind : kAllKinds) {
      const std::vector<ByteSpan> whole = spans(kind, doc);
      std::vector<ByteSpan> joined;
      size_t begin = 0;
      for (size_t k2 = 0; k2 <= points.size(); ++k2) {
        const size_t end = k2 < points.size() ? points[k2] : doc.size();
        for (const ByteSpan& p : spans(kind, std::string_view(doc).substr(begin, end - begin)))
          joined.push_back({p.start + begin, p.end + begin});
        begin = end;
      }
      ASSERT_EQ(joined, whole) << kind_name(kind);
    }
  }
}

TEST(SafeSplit, Edges) {
  const SpacedTokens none;
  auto find = [&](std::string_view text, size_t from, const SpacedTokens& tokens) {
    return find_safe_split(reinterpret_cast<const uint8_t*>(text.data()), text.size(), from,
                           tokens);
  };
  EXPECT_EQ(find("ab cd", 0, none), std::optional<size_t>(2));
  EXPECT_EQ(find("a1 b", 0, none), std::optional<size_t>(2));
  EXPECT_EQ(find(" ab", 0, none), std::nullopt); // nothing before the space
  EXPECT_EQ(find("ab ", 0, none), std::nullopt); // the space is the last byte
  EXPECT_EQ(find("ab 1 ! y ,z", 0, none), std::nullopt);
  EXPECT_EQ(find("ab cd ef", 3, none), std::optional<size_t>(5));
  EXPECT_EQ(find("", 0, none), std::nullopt);
  EXPECT_EQ(find("é a", 0, none), std::nullopt); // only ASCII letters and digits
  SpacedTokens tokens;
  tokens.add("b c");
  EXPECT_EQ(find("ab cd ef", 0, tokens), std::optional<size_t>(5));
  SpacedTokens ending_in_space; // an occurrence whose last byte is the space itself
  ending_in_space.add("ab ");
  EXPECT_EQ(find("ab cd ef", 0, ending_in_space), std::optional<size_t>(5));
  SpacedTokens starting_at_space; // begins at the cut: it does not straddle it
  starting_at_space.add(" cd");
  EXPECT_EQ(find("ab cd ef", 0, starting_at_space), std::optional<size_t>(2));
}

} // namespace
} // namespace tessark::pretok
