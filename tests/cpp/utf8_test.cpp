// The UTF-8 helpers: one table of byte strings with what each helper must
// say about them, ICU's decoder as the reference on random bytes, and the
// White_Space set against ICU's property.
#include "util/utf32_to_utf8.hpp"
#include "util/utf8.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::utf8 {
namespace {

using namespace std::string_view_literals;

const uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

TEST(Utf8, Cases) {
  const std::string r = "\xEF\xBF\xBD"; // U+FFFD
  struct Case {
    std::string_view text;
    uint32_t cp;       // decode at the start (text not empty)
    uint32_t len;      // bytes decode consumed
    size_t valid;      // valid_prefix
    const char* error; // first_error; nullptr: valid
    std::string lossy; // lossy
  } cases[] = {
      {""sv, 0, 0, 0, nullptr, ""},
      {"plain ascii \x7f"sv, 'p', 1, 13, nullptr, "plain ascii \x7f"},
      {"\xc3\xa9"sv, 0xE9, 2, 2, nullptr, "\xc3\xa9"},
      {"\xe2\x82\xac"sv, 0x20AC, 3, 3, nullptr, "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80"sv, 0x1F600, 4, 4, nullptr, "\xf0\x9f\x98\x80"},
      {"\xf4\x8f\xbf\xbf"sv, 0x10FFFF, 4, 4, nullptr, "\xf4\x8f\xbf\xbf"},
      {"\xff"sv, kInvalid, 1, 0, "invalid utf-8 sequence of 1 bytes from index 0", r},
      {"ab\x80"sv, 'a', 1, 2, "invalid utf-8 sequence of 1 bytes from index 2", "ab" + r},
      // Overlong forms, a surrogate and a code point past U+10FFFF: the lead
      // alone is the maximal subpart, every later byte a stray continuation.
      {"\xc0\xaf"sv, kInvalid, 1, 0, "invalid utf-8 sequence of 1 bytes from index 0", r + r},
      {"\xe0\x80\x80"sv, kInvalid, 1, 0, "invalid utf-8 sequence of 1 bytes from index 0",
       r + r + r},
      {"\xed\xa0\x80"sv, kInvalid, 1, 0, "invalid utf-8 sequence of 1 bytes from index 0",
       r + r + r},
      {"\xf4\x90\x80\x80"sv, kInvalid, 1, 0, "invalid utf-8 sequence of 1 bytes from index 0",
       r + r + r + r},
      {"\xf5\x80"sv, kInvalid, 1, 0, "invalid utf-8 sequence of 1 bytes from index 0", r + r},
      // A good start cut off by another byte: one replacement for the start.
      {"x\xe2\x82z"sv, 'x', 1, 1, "invalid utf-8 sequence of 2 bytes from index 1", "x" + r + "z"},
      {"\xf0\x9f\x98z"sv, kInvalid, 1, 0, "invalid utf-8 sequence of 3 bytes from index 0",
       r + "z"},
      // A good start cut off by the end of the text; decode never reads past it.
      {"abc\xe2\x82"sv, 'a', 1, 3, "incomplete utf-8 byte sequence from index 3", "abc" + r},
      {"\xf0\x9f"sv, kInvalid, 1, 0, "incomplete utf-8 byte sequence from index 0", r},
      {"\xc3"sv, kInvalid, 1, 0, "incomplete utf-8 byte sequence from index 0", r},
      {"\xc3\xa9\xc3\xa9\xc3"sv, 0xE9, 2, 4, "incomplete utf-8 byte sequence from index 4",
       "\xc3\xa9\xc3\xa9" + r},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    const uint8_t* s = bytes_of(c.text);
    if (!c.text.empty()) {
      const Decoded d = decode(s, c.text.size());
      EXPECT_EQ(d.cp, c.cp);
      EXPECT_EQ(d.len, c.len);
    }
    EXPECT_EQ(valid_prefix(s, c.text.size()), c.valid);
    EXPECT_EQ(is_valid(s, c.text.size()), c.error == nullptr);
    const std::optional<std::string> error = first_error(c.text);
    EXPECT_EQ(error.value_or("(valid)"), c.error ? c.error : "(valid)");
    EXPECT_EQ(lossy(c.text), c.lossy);
  }
  // The error sits after a long valid prefix (past the vector check's blocks).
  std::string long_text(100000, 'a');
  long_text += "\xe2\x82";
  EXPECT_EQ(first_error(long_text), "incomplete utf-8 byte sequence from index 100000");
}

// Bytes that hit every lead and continuation range, with valid characters
// mixed in.
std::string random_bytes(std::mt19937& rng, size_t n) {
  static const uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0,
                                        0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xED,
                                        0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  static const std::string_view valid[] = {
      "a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\x9f\xbf", "\xee\x80\x80"};
  std::string out;
  while (out.size() < n) {
    switch (rng() % 3) {
    case 0: out += char(interesting[rng() % std::size(interesting)]); break;
    case 1: out += valid[rng() % std::size(valid)]; break;
    default: out += char(rng() & 0xFF); break;
    }
  }
  return out;
}

TEST(Utf8, RandomBytesMatchIcu) {
  std::mt19937 rng(20261201);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_bytes(rng, size_t(rng() % 40));
    const uint8_t* s = bytes_of(text);
    const int32_t n = int32_t(text.size());
    // ICU steps over each maximal invalid subpart as one error.
    std::string expected_lossy;
    int32_t first_bad = -1;
    for (int32_t i = 0; i < n;) {
      const int32_t start = i;
      UChar32 cp;
      U8_NEXT(s, i, n, cp);
      const Decoded d = decode(s + start, size_t(n - start));
      if (cp < 0) {
        EXPECT_EQ(d.cp, kInvalid);
        EXPECT_EQ(d.len, 1u);
        EXPECT_EQ(invalid_sequence(s + start, size_t(n - start)).length, size_t(i - start));
        if (first_bad < 0) first_bad = start;
        expected_lossy += "\xEF\xBF\xBD";
      } else {
        EXPECT_EQ(d.cp, uint32_t(cp));
        EXPECT_EQ(d.len, uint32_t(i - start));
        expected_lossy.append(text, size_t(start), size_t(i - start));
      }
    }
    EXPECT_EQ(lossy(text), expected_lossy) << ::testing::PrintToString(text);
    EXPECT_EQ(valid_prefix(s, text.size()), first_bad < 0 ? text.size() : size_t(first_bad));
    EXPECT_EQ(first_error(text).has_value(), first_bad >= 0);
  }
}

TEST(Utf8, WhiteSpaceIsIcusProperty) {
  for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
    ASSERT_EQ(is_white_space(uint32_t(cp)), bool(u_hasBinaryProperty(cp, UCHAR_WHITE_SPACE)))
        << std::hex << cp;
    if (is_white_space(uint32_t(cp))) {
      ASSERT_LE(uint32_t(cp), kLastWhiteSpace);
    }
  }
  EXPECT_FALSE(is_white_space(kInvalid));
}

// Code points to UTF-8: the scalar form against ICU's encoder, and the vector
// form against the scalar one, on runs drawn from each width and mixed
// (lengths not a multiple of 16 included, so the vector form's last steps
// and its scalar tail both run), and on inputs holding one surrogate or one
// value past U+10FFFF at any position.
TEST(Utf8, FromCodePointsMatchesIcuAndFormsAgree) {
  std::mt19937 rng(20261214);
  const uint32_t ranges[][2] = {
      {0, 0x7F}, {0x80, 0x7FF}, {0x800, 0xD7FF}, {0xE000, 0xFFFF}, {0x10000, 0x10FFFF}};
  const bool vector = utf32_to_utf8_vector_supported();
  for (int round = 0; round < 600; ++round) {
    const size_t n = rng() % 200;
    // Which widths this input draws from: one, or a mix weighted to ASCII.
    const unsigned only = rng() % 7;
    std::vector<uint32_t> cps(n);
    std::string expected;
    for (auto& cp : cps) {
      const unsigned r = only < 5 ? only : (rng() % 3 == 0 ? 0 : rng() % 5);
      cp = ranges[r][0] + rng() % (ranges[r][1] - ranges[r][0] + 1);
      char units[4];
      int32_t at = 0;
      U8_APPEND_UNSAFE(units, at, cp);
      expected.append(units, size_t(at));
    }
    std::vector<uint8_t> out(utf8_room(n));
    const size_t length = utf32_to_utf8_scalar(cps.data(), n, out.data());
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(out.data()), length), expected)
        << "round " << round;
    if (vector) {
      std::fill(out.begin(), out.end(), 0);
      const size_t wide = utf32_to_utf8_avx512(cps.data(), n, out.data());
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(out.data()), wide), expected)
          << "round " << round;
    }
    if (n == 0) continue;
    for (const uint32_t bad : {0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu, 0x110000u, 0xFFFFFFFFu}) {
      std::vector<uint32_t> spoiled = cps;
      spoiled[rng() % n] = bad;
      EXPECT_EQ(utf32_to_utf8_scalar(spoiled.data(), n, out.data()), kNotEncodable);
      if (vector) {
        EXPECT_EQ(utf32_to_utf8_avx512(spoiled.data(), n, out.data()), kNotEncodable);
      }
    }
  }
  // The edges of every width.
  const std::vector<uint32_t> edges = {0,      0x7F,   0x80,    0x7FF,    0x800, 0xD7FF,
                                       0xE000, 0xFFFF, 0x10000, 0x10FFFF, 0x7F,  0x80,
                                       0x7FF,  0x800,  0xFFFF,  0x10000,  0x41};
  std::vector<uint8_t> a(utf8_room(edges.size())), b(utf8_room(edges.size()));
  const size_t length = utf32_to_utf8(edges.data(), edges.size(), a.data());
  ASSERT_EQ(length, utf32_to_utf8_scalar(edges.data(), edges.size(), b.data()));
  EXPECT_EQ(std::memcmp(a.data(), b.data(), length), 0);
  EXPECT_TRUE(is_valid(a.data(), length));
}

} // namespace
} // namespace tessark::utf8
