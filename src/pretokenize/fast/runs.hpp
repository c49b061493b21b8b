// Run scanning shared by the scalar matchers: word-at-a-time skipping of ASCII
// letters, per-character classification for everything else, whitespace runs
// with line breaks, and case-insensitive contractions.
#pragma once

#include "pretokenize/unicode.hpp"

#include <cstring>

namespace tessark::pretok {

// How many of the 8 bytes at s, from the first, are ASCII letters (lower-case
// ones only, with `lower_only`).
inline unsigned ascii_letter_prefix8(const uint8_t* s, bool lower_only = false) {
  uint64_t w;
  std::memcpy(&w, s, 8);
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t fold = lower_only ? 0 : 0x2020202020202020ull;
  const uint64_t v = (w | fold) & ~kHigh;                // folded case, top bit cleared
  const uint64_t at_least_a = v + 0x1F1F1F1F1F1F1F1Full; // top bit: v >= 0x61
  const uint64_t past_z = v + 0x0505050505050505ull;     // top bit: v >= 0x7B
  const uint64_t letters = at_least_a & ~past_z & ~w & kHigh;
  const uint64_t others = ~letters & kHigh;
  return others ? unsigned(__builtin_ctzll(others)) >> 3 : 8;
}

// ASCII bytes in the narrow classes.
inline NarrowClass ascii_narrow_class(uint8_t b) {
  if (ascii_letter(b)) return NarrowClass::Letter;
  if (ascii_digit(b)) return NarrowClass::Number;
  if (ascii_whitespace(b)) return NarrowClass::Whitespace;
  return NarrowClass::Other;
}

// A character's class under one of the classifications, and its length.
template <class Class> struct ClassedChar {
  Class cls;
  uint32_t len;
};
using NarrowChar = ClassedChar<NarrowClass>;

// The character at p: an ASCII byte classed by `ascii_class(byte)`, any other
// character by `class_of(code point)`.
template <class AsciiClass, class ClassOf>
inline auto classed_char_at(const uint8_t* s, size_t n, size_t p, AsciiClass ascii_class,
                            ClassOf class_of) -> ClassedChar<decltype(ascii_class(uint8_t()))> {
  const uint8_t b = s[p];
  if (b < 0x80) return {ascii_class(b), 1};
  const DecodedChar ch = decode_char(s, n, p);
  return {class_of(ch.cp), ch.len};
}

inline NarrowChar narrow_char_at(const uint8_t* s, size_t n, size_t p) {
  return classed_char_at(
      s, n, p, [](uint8_t b) { return ascii_narrow_class(b); },
      [](uint32_t cp) { return narrow_class(cp); });
}

// End of the maximal run of letters starting at p: ASCII letters 8 bytes at a
// time (lower-case ones only, with `LowerOnly`), other characters while
// `is_letter(code point)` holds. Each scanner passes its own notion of a
// letter (narrow or wide class, marks or not, by case).
template <bool LowerOnly = false, class IsLetter>
inline size_t letter_run_end(const uint8_t* s, size_t n, size_t p, IsLetter is_letter) {
  while (p < n) {
    if (p + 8 <= n) {
      const unsigned k = ascii_letter_prefix8(s + p, LowerOnly);
      p += k;
      if (k == 8) continue;
      if (p >= n) break;
    }
    const uint8_t b = s[p];
    if (b < 0x80) {
      if (LowerOnly ? uint8_t(b - 0x61) >= 26 : !ascii_letter(b)) return p;
      ++p;
      continue;
    }
    const DecodedChar ch = decode_char(s, n, p);
    if (!is_letter(ch.cp)) return p;
    p += ch.len;
  }
  return n;
}

// End of a group of at most `max_chars` numbers starting at p: ASCII digits,
// other characters while `is_number(code point)` holds.
template <class IsNumber>
inline size_t number_group_end(const uint8_t* s, size_t n, size_t p, int max_chars,
                               IsNumber is_number) {
  for (int k = 0; k < max_chars && p < n; ++k) {
    const uint8_t b = s[p];
    if (b < 0x80) {
      if (!ascii_digit(b)) break;
      ++p;
    } else {
      const DecodedChar ch = decode_char(s, n, p);
      if (!is_number(ch.cp)) break;
      p += ch.len;
    }
  }
  return p;
}

inline size_t narrow_letter_run_end(const uint8_t* s, size_t n, size_t p) {
  return letter_run_end(s, n, p,
                        [](uint32_t cp) { return narrow_class(cp) == NarrowClass::Letter; });
}

// "\s*[\r\n]+ | \s+(?!\S) | \s+" for a whitespace run starting at p: the
// match ends after the last line break of the run; else a longer run gives
// back its last character, unless it reaches the end of the text. With
// `EndRunWhole` ("\s++$" first) a run that reaches the end is whole.
template <bool EndRunWhole> size_t line_break_whitespace_end(const uint8_t* s, size_t n, size_t p) {
  size_t after_newline = 0; // just after the last CR or LF of the run
  size_t last = p;          // start of the run's last character
  unsigned count = 0;
  while (p < n) {
    const uint8_t b = s[p];
    if (b < 0x80) {
      if (!ascii_whitespace(b)) break;
      if (ascii_newline(b)) after_newline = p + 1;
      last = p++;
    } else {
      const DecodedChar ch = decode_char(s, n, p);
      if (narrow_class(ch.cp) != NarrowClass::Whitespace) break;
      last = p;
      p += ch.len;
    }
    ++count;
  }
  if (EndRunWhole && p == n) return n;
  if (after_newline) return after_newline;
  if (p == n || count < 2) return p;
  return last;
}

inline bool folds_to(uint8_t b, char lower) { return (b | 0x20) == uint8_t(lower); }

// "(?i:'s|'t|'re|'ve|'m|'ll|'d)" at an apostrophe: the contraction's length,
// or 0. Under case folding "s" also matches U+017F (LATIN SMALL LETTER LONG S).
inline size_t folded_contraction_length(const uint8_t* s, size_t n, size_t p) {
  if (p + 1 >= n) return 0;
  const uint8_t c1 = s[p + 1];
  if (folds_to(c1, 's') || folds_to(c1, 't') || folds_to(c1, 'm') || folds_to(c1, 'd')) return 2;
  if (p + 2 >= n) return 0;
  const uint8_t c2 = s[p + 2];
  if (c1 == 0xC5 && c2 == 0xBF) return 3;
  if ((folds_to(c1, 'l') && folds_to(c2, 'l')) ||
      ((folds_to(c1, 'r') || folds_to(c1, 'v')) && folds_to(c2, 'e')))
    return 3;
  return 0;
}

// " ?[^\s\p{L}\p{N}]+" and the line breaks after it, from p inside the run:
// the characters that are not ASCII letters, digits or whitespace (beyond
// ASCII, while `is_other(code point)` holds), then every CR and LF byte, and
// every '/' byte too with `SlashTail` ("[\r\n/]*").
template <bool SlashTail = false, class IsOther>
inline size_t other_piece_end(const uint8_t* s, size_t n, size_t p, IsOther is_other) {
  while (p < n) {
    const uint8_t b = s[p];
    if (b < 0x80) {
      if (ascii_letter(b) || ascii_digit(b) || ascii_whitespace(b)) break;
      ++p;
      continue;
    }
    const DecodedChar ch = decode_char(s, n, p);
    if (!is_other(ch.cp)) break;
    p += ch.len;
  }
  while (p < n && (ascii_newline(s[p]) || (SlashTail && s[p] == '/'))) ++p;
  return p;
}

// End of the maximal run of characters of narrow class `cls` starting at p.
inline size_t narrow_run_end(const uint8_t* s, size_t n, size_t p, NarrowClass cls) {
  while (p < n) {
    const NarrowChar c = narrow_char_at(s, n, p);
    if (c.cls != cls) return p;
    p += c.len;
  }
  return n;
}

} // namespace tessark::pretok
