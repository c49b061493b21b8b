// The precompiled charsmap: blob validation, the cluster rules of the
// normalization, the ASCII shortcut agreeing with the cluster-by-cluster
// reference, and malformed blobs never reading out of bounds.
#include "bpe/grapheme.hpp"
#include "bpe/precompiled.hpp"
#include "charsmap_builder.hpp"
#include "random_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace tessark::bpe {
namespace {

using testing::build_charsmap;

std::vector<std::string> clusters(const std::string& text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    const size_t end = grapheme_end(s, text.size(), i);
    EXPECT_GT(end, i);
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

TEST(Grapheme, ClusterBoundaries) {
  struct Case {
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"ab", {"a", "b"}},
      {"\r\n\n\r", {"\r\n", "\n", "\r"}},
      {"a\u0301\u0308b", {"a\u0301\u0308", "b"}},
      {"\x01\u0301", {"\x01", "\u0301"}},                             // no extending a control
      {"\u1100\u1161\u11a8\u1100", {"\u1100\u1161\u11a8", "\u1100"}}, // Hangul L V T | L
      {"\uac00\u11a8", {"\uac00\u11a8"}},                             // LV T
      {"\U0001F468\u200d\U0001F469x", {"\U0001F468\u200d\U0001F469", "x"}},
      {"a\u200d\U0001F469", {"a\u200d", "\U0001F469"}}, // ZWJ joins emoji only after one
      {"\U0001F1FA\U0001F1F8\U0001F1EB\U0001F1F7\U0001F1EB",
       {"\U0001F1FA\U0001F1F8", "\U0001F1EB\U0001F1F7", "\U0001F1EB"}},
      {"\u0600\u0661", {"\u0600\u0661"}}, // Prepend
      {"\u0915\u093f", {"\u0915\u093f"}}, // SpacingMark
      {"\xff\u0301", {"\xff", "\u0301"}}, // an invalid byte stands alone
  };
  for (const Case& c : cases) EXPECT_EQ(clusters(c.text), c.expected) << c.text;
}

TEST(PrecompiledCharsmap, RefusesMalformedBlobs) {
  const std::string good = build_charsmap({{"\xef\xac\x81", "fi"}});
  struct Case {
    const char* name;
    std::string blob;
    bool ok;
  } cases[] = {
      {"empty", "", false},
      {"three bytes", std::string("\x00\x00\x00", 3), false},
      {"no trie, no strings", std::string(4, '\0'), true},
      {"trie longer than the blob", std::string("\x64\x00\x00\x00", 4) + std::string(50, '\0'),
       false},
      // The trie is L / 4 whole units; a ragged length rounds down.
      {"ragged length that fits once rounded",
       std::string("\x33\x00\x00\x00", 4) + std::string(50, '\0'), true},
      {"string area not UTF-8", good + "\xc3", false},
      {"string area with a stray continuation byte", good + "\x80", false},
      {"valid", good, true},
  };
  for (const Case& c : cases) {
    auto map = PrecompiledCharsmap::parse(c.blob);
    EXPECT_EQ(map.has_value(), c.ok) << c.name;
    if (!map) {
      EXPECT_EQ(map.error().message(), "Cannot parse precompiled_charsmap") << c.name;
    }
  }
}

TEST(PrecompiledCharsmap, NormalizesByCluster) {
  const std::string blob = build_charsmap({
      {"\xef\xac\x81", "fi"},    // U+FB01
      {"e\xcc\x81", "\xc3\xa9"}, // e + U+0301 -> U+00E9
      {"\r", " "},               // a key that is a prefix of the next one
      {"\r\n", "\n"},
      {"\xe2\x91\xa0", "1"},                        // U+2460
      {"\xe3\x8d\xbf", "\xe6\xa0\xaa\xe5\xbc\x8f"}, // a one-character key, longer result
      {"\xe2\x80\x8b", ""},                         // U+200B deleted
  });
  auto map = PrecompiledCharsmap::parse(blob);
  ASSERT_TRUE(map);
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain ascii text", "plain ascii text"},
      {"\xef\xac\x81le", "file"},
      {"caf"
       "e\xcc\x81!",
       "caf\xc3\xa9!"},
      // The shortest key that prefixes a cluster wins, and the rest of the
      // cluster is dropped.
      {"e\xcc\x81\xcc\x81x", "\xc3\xa9x"},
      {"a\r\nb", "a b"},
      {"\r\r", "  "},
      // Clusters of 6 bytes or more go character by character.
      {"e\xcc\x81\xcc\x81\xcc\x81", "e\xcc\x81\xcc\x81\xcc\x81"},
      {"\xe2\x91\xa0\xe2\x91\xa0", "11"},
      {"x\xe2\x80\x8by", "xy"},
      {"\xe3\x8d\xbf", "\xe6\xa0\xaa\xe5\xbc\x8f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map->normalize(c.in), c.out) << c.in;
    std::string reference;
    map->normalize_reference(c.in, reference);
    EXPECT_EQ(reference, c.out) << c.in;
  }
}

TEST(PrecompiledCharsmap, AsciiTablesWhenPrintableAsciiChanges) {
  // "A" maps to "a": the printable run copy is off, and "A" before a
  // combining mark is part of a longer cluster whose shortest key is "A".
  auto map = PrecompiledCharsmap::parse(build_charsmap({{"A", "a"}, {"\t", " "}}));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->normalize("ABC\tA"), "aBC a");
  EXPECT_EQ(map->normalize("xA\xcc\x81y"), "xay");
  EXPECT_EQ(map->normalize("\r\n"), "\r\n");
}

TEST(PrecompiledCharsmap, TableShortcutAgreesWithReferenceRandom) {
  auto map = PrecompiledCharsmap::parse(build_charsmap({
      {"\xef\xac\x81", "fi"},
      {"e\xcc\x81", "\xc3\xa9"},
      {"\r", " "},
      {"a", "A"},
      {"\xc2\xa0", " "},
      {"\xe3\x80\x80", "  "},
      {"\xef\xbc\x91", "1"},
  }));
  ASSERT_TRUE(map);
  testing::RandomText rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string text = rng.document(rng.pick(200));
    if (i % 3 == 0)
      text += "e\xcc\x81"
              "a\xcc\x81\r\n";
    std::string reference;
    map->normalize_reference(text, reference);
    ASSERT_EQ(map->normalize(text), reference) << text;
  }
}

// Malformed tries point anywhere: every position and string offset the walk
// follows must be checked. Run under AddressSanitizer (make asan) this also
// proves that nothing reads out of bounds.
TEST(PrecompiledCharsmap, CorruptedBlobsNeverCrashRandom) {
  const std::string good = build_charsmap({
      {"\xef\xac\x81", "fi"},
      {"e\xcc\x81", "\xc3\xa9"},
      {"\r", " "},
      {"\xe2\x91\xa0", "1"},
      {"\xe2\x91\xa1", "2"},
      {"\xc2\xa0", " "},
      {"ab", "AB"},
  });
  testing::RandomText text_rng(11);
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) texts.push_back(text_rng.document(120));
  texts.push_back("e\xcc\x81\xef\xac\x81\r\n\xe2\x91\xa0\xe2\x91\xa1\xc2\xa0"
                  "ab");
  std::mt19937_64 rng(3);
  size_t accepted = 0;
  auto exercise = [&](const std::string& blob) {
    auto map = PrecompiledCharsmap::parse(blob);
    if (!map) return;
    ++accepted;
    for (const std::string& t : texts) {
      std::string reference;
      map->normalize_reference(t, reference);
      ASSERT_EQ(map->normalize(t), reference);
    }
  };
  for (size_t len = 0; len <= good.size(); ++len) exercise(good.substr(0, len));
  const int rounds = std::getenv("TESSARK_STRESS") ? 300000 : 3000;
  for (int round = 0; round < rounds; ++round) {
    std::string blob = good;
    const int edits = 1 + int(rng() % 6);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 4) {
      case 0: blob[rng() % blob.size()] ^= char(1u << (rng() % 8)); break;
      case 1: blob[rng() % blob.size()] = char(rng()); break;
      case 2: { // a random trie unit
        const size_t units = (blob.size() - 4) / 4;
        const size_t at = 4 + 4 * (rng() % units);
        const uint32_t u = uint32_t(rng());
        for (int i = 0; i < 4; ++i) blob[at + i] = char(u >> (8 * i));
        break;
      }
      default: // a random trie length
        for (int i = 0; i < 4; ++i) blob[size_t(i)] = char(rng() % (i == 0 ? 256 : 2));
        break;
      }
    }
    exercise(blob);
  }
  EXPECT_GT(accepted, 1000u);
}

} // namespace
} // namespace tessark::bpe
