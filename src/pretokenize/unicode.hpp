// Character classification shared by every scanner: ASCII predicates, the
// narrow (2-bit) and wide (4-bit) class tables for non-ASCII code points, and
// the UTF-8 decoding convention.
//
// Decoding is util/utf8.hpp's: it never reads outside the text, and a byte
// sequence that is not valid UTF-8 decodes as a one-byte character with the
// code point `kInvalidCodePoint`, which both tables classify as Other. Scalar
// matchers and block steps use the same decoder, so they agree on invalid
// input as well.
#pragma once

#include "util/utf8.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tessark::pretok {

enum class NarrowClass : uint8_t { Letter = 0, Number = 1, Whitespace = 2, Other = 3 };
enum class WideClass : uint8_t {
  Letter = 0,
  Number = 1,
  Whitespace = 2,
  Mark = 3,
  PunctOrSymbol = 4,
  Other = 5,
};

// One past U+10FFFF; the tables carry a padding entry for it.
inline constexpr uint32_t kInvalidCodePoint = utf8::kInvalid;

namespace detail {
extern std::atomic<const uint8_t*> narrow_table;
extern std::atomic<const uint8_t*> wide_table;
const uint8_t* build_narrow_table();
const uint8_t* build_wide_table();
} // namespace detail

// The packed tables, built on first use (thread-safe, once per process).
inline const uint8_t* narrow_class_table() {
  const uint8_t* table = detail::narrow_table.load(std::memory_order_acquire);
  return table ? table : detail::build_narrow_table();
}
inline const uint8_t* wide_class_table() {
  const uint8_t* table = detail::wide_table.load(std::memory_order_acquire);
  return table ? table : detail::build_wide_table();
}

// `cp` must be at most kInvalidCodePoint.
inline NarrowClass narrow_class(uint32_t cp) {
  return NarrowClass((narrow_class_table()[cp >> 2] >> ((cp & 3) * 2)) & 3);
}
inline WideClass wide_class(uint32_t cp) {
  return WideClass((wide_class_table()[cp >> 1] >> ((cp & 1) * 4)) & 0xF);
}

// ASCII predicates. They are exact for bytes below 0x80 and false for every
// byte of 0x80 and above.
inline bool ascii_letter(uint8_t b) { return uint8_t((b | 0x20) - 0x61) < 26; }
inline bool ascii_digit(uint8_t b) { return uint8_t(b - 0x30) < 10; }
inline bool ascii_whitespace(uint8_t b) { return b == 0x20 || uint8_t(b - 0x09) < 5; }
inline bool ascii_newline(uint8_t b) { return b == 0x0A || b == 0x0D; }
// The 32 printable ASCII punctuation and symbol characters.
inline bool ascii_punct(uint8_t b) {
  return (b >= 0x21 && b <= 0x2F) || (b >= 0x3A && b <= 0x40) || (b >= 0x5B && b <= 0x60) ||
         (b >= 0x7B && b <= 0x7E);
}

// Characters are decoded by the project's one UTF-8 decoder.
using DecodedChar = utf8::Decoded;
using utf8::is_continuation;

// Decodes the character that starts at p (p < n).
inline DecodedChar decode_char(const uint8_t* s, size_t n, size_t p) {
  return utf8::decode(s + p, n - p);
}

struct CharAt {
  size_t start;
  DecodedChar ch;
};

// The character that contains byte p - 1 (0 < p <= n): it ends at p, or
// straddles p when p is inside a multi-byte character. Agrees with a forward
// decode from any earlier character start.
inline CharAt char_before(const uint8_t* s, size_t n, size_t p) {
  const size_t last = p - 1;
  const size_t floor = last >= 3 ? last - 3 : 0;
  size_t j = last;
  while (j > floor && is_continuation(s[j])) --j;
  if (!is_continuation(s[j])) {
    const DecodedChar ch = decode_char(s, n, j);
    if (j + ch.len > last) return {j, ch};
  }
  return {last, {kInvalidCodePoint, 1}};
}

} // namespace tessark::pretok
