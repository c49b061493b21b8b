// Random documents for differential tests: fragments drawn from the character
// groups that exercise the scanners (words in every letter case, ASCII
// punctuation, whitespace of every kind, CRLF, contractions, digits of several
// scripts, combining marks, CJK and kana, emoji, zero-width and control
// characters), with runs.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tessark::testing {

// Picks the sequence length from the size of the code point. For example 0x3000 takes the
// three-byte branch and gives E3 80 80. Surrogates and values above 0x10FFFF are not rejected, so
// callers must pass valid code points.
inline void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    // The shift binds tighter than the bitwise or, so this is 0xC0 | (cp >> 6). For 0xA0 the two
    // bytes are C2 A0.
    out += char(0xC0 | cp >> 6);
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | cp >> 12);
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | cp >> 18);
    out += char(0x80 | (cp >> 12 & 0x3F));
    out += char(0x80 | (cp >> 6 & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

class RandomText {
public:
  explicit RandomText(uint64_t seed) : rng_(seed) {}

  // A valid UTF-8 document of about `target` bytes.
  std::string document(size_t target) {
    // Fragments are appended whole and never cut, so no character is split at the end, but the
    // result can be longer than the target. A target of 0 gives an empty string.
    std::string out;
    while (out.size() < target) fragment(out);
    return out;
  }

  // Arbitrary bytes, mostly invalid UTF-8 mixed with valid fragments.
  std::string bytes(size_t target) {
    std::string out;
    while (out.size() < target) {
      // About one turn in three adds a valid fragment; the others add 1 to 8 bytes of any value.
      if (pick(3) == 0) {
        fragment(out);
      } else {
        const size_t k = 1 + pick(8);
        for (size_t j = 0; j < k; ++j) out += char(pick(256));
      }
    }
    return out;
  }

  // Gives a value from 0 to n - 1. n must be at least 1, because 0 - 1 wraps round to the largest
  // size_t. Each call advances the shared generator, so adding or reordering calls changes all
  // documents that follow for a given seed.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

private:
  void fragment(std::string& out) {
    static const char* const kWords[] = {"hello", "World",  "a",     "I",      "the",  "DON",
                                         "x",     "Zz",     "naïve", "straße", "café", "ſ",
                                         "Ωmega", "привет", "ǅemal", "ʰa",     "NASA"};
    // Holds near misses beside the real suffixes: upper case, a lone "'l", and U+017F, which case
    // folding turns into s.
    static const char* const kContractions[] = {"'s",  "'t", "'m",      "'d",  "'ll", "'ve",
                                                "'re", "'S", "'LL",     "'Re", "'l",  "'x",
                                                "'",   "''", "'\u017f", "'ſs"};
    static const char* const kPunct[] = {"!", ".",  ",",   "?", "(", ")", "\"", "#", "$", "_",
                                         "-", "--", "...", "@", "`", "~", "§",  "€", "“", "”"};
    // The plain space is listed three times to make it more frequent, 3 picks in 17.
    static const uint32_t kSpaces[] = {0x20,   0x20,   0x20,   0x09,   0x0B,   0x0C,
                                       0xA0,   0x85,   0x1680, 0x2000, 0x2007, 0x200A,
                                       0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // Besides decimal digits there are numbers that are not: superscript two, a Roman numeral and
    // one half.
    static const uint32_t kDigits[] = {'0',    '1',    '5',    '9',    0x0660, 0x0669, 0x0966,
                                       0xFF10, 0xFF13, 0xFF19, 0x00B2, 0x2160, 0x00BD, 0x1D7CE};
    // 0x0000 becomes a real NUL byte in the string, so users must go by its size and not by a
    // terminator.
    static const uint32_t kOdd[] = {0x0301, 0x0308, 0x200B,  0xFEFF,  0x180E, 0x001C, 0x0000,
                                    0x007F, 0x00AD, 0x1F600, 0x1F44D, 0x2764, 0xE000, 0x10FFFD};
    static const uint32_t kCjk[] = {0x4E00, 0x4F60, 0x597D, 0x9FA5, 0x9FA6, 0x3042, 0x3093,
                                    0x30A2, 0x30FB, 0x30FC, 0x3001, 0x3002, 0xAC00, 0x20000};
    // Whitespace runs with line breaks inside them, punctuation before words,
    // long digit runs.
    static const char* const kRuns[] = {"\n    ", "  \n",     " \r\n\t",  " \n \n",   "\n\n  \n ",
                                        "\t\n",   "\u3000\n", "\n\u00a0", "\r\r\n  ", "    "};
    static const char* const kPrefixed[] = {"#tag",   "!abc",      "(x",           "'abc",
                                            "\"Word", "\u00bfQu",  "\U0001F600ok", "\u200bz",
                                            "--a",    "1234567890"};
    // One call in ten runs for 1 to 80 turns. The kind is drawn again in each turn, so a long call
    // strings together different fragments instead of repeating one.
    const size_t repeat = pick(10) == 0 ? 1 + pick(80) : 1;
    for (size_t r = 0; r < repeat; ++r) {
      // The 14 values are equally likely. Words and single spaces own two each, and 11 falls to
      // the default, a printable ASCII character from space to tilde.
      switch (pick(14)) {
      case 12: out += kRuns[pick(std::size(kRuns))]; break;
      case 13: out += kPrefixed[pick(std::size(kPrefixed))]; break;
      case 0:
      case 1: out += kWords[pick(std::size(kWords))]; break;
      case 2: out += kContractions[pick(std::size(kContractions))]; break;
      case 3: out += kPunct[pick(std::size(kPunct))]; break;
      case 4:
      case 5: append_utf8(out, kSpaces[pick(std::size(kSpaces))]); break;
      case 6: out += pick(2) ? "\r\n" : "\n"; break;
      case 7: append_utf8(out, kDigits[pick(std::size(kDigits))]); break;
      case 8: append_utf8(out, kOdd[pick(std::size(kOdd))]); break;
      case 9: append_utf8(out, kCjk[pick(std::size(kCjk))]); break;
      case 10: out += char('a' + pick(26)); break;
      default: out += char(' ' + pick(95)); break;
      }
    }
  }

  std::mt19937_64 rng_;
};

} // namespace tessark::testing
