// The byte-level alphabet: every byte's character and back, strings in and
// out of the alphabet, and the order of the bytes by their characters.
#include "bpe/byte_alphabet.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessark::bpe {
namespace {

TEST(ByteLevelAlphabet, MapsEveryByteAndOnlyThoseCharacters) {
  // The 188 printable bytes stand for themselves, the 68 others for U+0100..U+0143.
  char32_t next = 0x100;
  std::string all_chars;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
    const char32_t c = byte_level_char(uint8_t(b));
    EXPECT_EQ(c, printable ? char32_t(b) : next++) << b;
    std::string utf8;
    if (c < 0x80) {
      utf8 = std::string(1, char(c));
    } else {
      utf8 = {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
    }
    EXPECT_EQ(byte_level_decoded(utf8), std::string(1, char(b))) << b;
    all_chars += utf8;
  }
  EXPECT_EQ(next, char32_t(0x144));
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += char(b);
  EXPECT_EQ(byte_level_decoded(all_chars), all_bytes);

  struct Case {
    std::string token, bytes;
  } cases[] = {
      {"\xc4\xa0the", " the"},                          // Ġthe
      {"\xc3\xa4\xc2\xbd\xc5\x82", "\xe4\xbd\xa0"},     // ä½ł: the bytes of 你
      {"\xe4\xbd\xa0", "\xe4\xbd\xa0"},                 // 你 written literally stays UTF-8
      {"\xc4\xa0\xe4\xbd\xa0", "\xc4\xa0\xe4\xbd\xa0"}, // one outside character: all literal
      {"a b", "a b"},                                   // U+0020 is not in the alphabet
      {"\xc5\x84", "\xc5\x84"},                         // U+0144, just past the alphabet
      {"\xc2\xad", "\xc2\xad"},                         // U+00AD stands for nothing itself
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(byte_level_decoded(c.token), c.bytes) << c.token;
}

TEST(ByteLevelAlphabet, RankFollowsTheCharacters) {
  const auto& rank = byte_level_rank();
  EXPECT_EQ(rank['!'], 0u);
  EXPECT_EQ(rank['~'], 93u);
  EXPECT_EQ(rank[161], 94u);
  EXPECT_EQ(rank[172], 105u);
  EXPECT_EQ(rank[174], 106u);
  EXPECT_EQ(rank[255], 187u);
  EXPECT_EQ(rank[0], 188u);
  EXPECT_EQ(rank[' '], 220u);
  EXPECT_EQ(rank[127], 221u);
  EXPECT_EQ(rank[173], 255u);
  // A permutation of 0..255 in the order of the characters.
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      ASSERT_EQ(rank[a] < rank[b], byte_level_char(uint8_t(a)) < byte_level_char(uint8_t(b)))
          << a << " " << b;
    }
  }
}

} // namespace
} // namespace tessark::bpe
