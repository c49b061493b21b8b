// Run scanning shared by the scalar matchers: word-at-a-time skipping of ASCII
// letters, and per-character classification for everything else.
#pragma once

#include "pretokenize/unicode.hpp"

#include <cstring>

namespace tessark::pretok {

// How many of the 8 bytes at s, from the first, are ASCII letters.
inline unsigned ascii_letter_prefix8(const uint8_t* s) {
  uint64_t w;
  std::memcpy(&w, s, 8);
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t v = (w | 0x2020202020202020ull) & ~kHigh; // folded case, top bit cleared
  const uint64_t at_least_a = v + 0x1F1F1F1F1F1F1F1Full;   // top bit: v >= 0x61
  const uint64_t past_z = v + 0x0505050505050505ull;       // top bit: v >= 0x7B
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

struct NarrowChar {
  NarrowClass cls;
  uint32_t len;
};

inline NarrowChar narrow_char_at(const uint8_t* s, size_t n, size_t p) {
  const uint8_t b = s[p];
  if (b < 0x80) return {ascii_narrow_class(b), 1};
  const DecodedChar ch = decode_char(s, n, p);
  return {narrow_class(ch.cp), ch.len};
}

// End of the maximal run of letters starting at p: ASCII letters 8 bytes at a
// time, other characters while `is_letter(code point)` holds. Each scanner
// passes its own notion of a letter (narrow or wide class, marks or not).
template <class IsLetter>
inline size_t letter_run_end(const uint8_t* s, size_t n, size_t p, IsLetter is_letter) {
  while (p < n) {
    if (p + 8 <= n) {
      const unsigned k = ascii_letter_prefix8(s + p);
      p += k;
      if (k == 8) continue;
      if (p >= n) break;
    }
    const uint8_t b = s[p];
    if (b < 0x80) {
      if (!ascii_letter(b)) return p;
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
