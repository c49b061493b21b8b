// UTF-8 as the whole project reads it: one character decoded, buffers
// validated (with the first error described), bytes shown lossily, and the
// Unicode White_Space property.
//
// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
// Decoding never reads outside the text. A byte sequence that is not valid
// UTF-8 (stray continuation byte, truncated or overlong sequence, surrogate,
// lead byte 0xC0, 0xC1 or 0xF5..0xFF) decodes as a one-byte character with
// the code point `kInvalid`, one past U+10FFFF, so tables indexed by code
// point can carry an entry for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tessark::utf8 {

inline constexpr uint32_t kInvalid = 0x110000;

struct Decoded {
  uint32_t cp;  // kInvalid for an invalid sequence
  uint32_t len; // bytes consumed: 1 to 4, 1 for an invalid sequence
};

inline bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// The character at s[0] (n >= 1). Inline: every scanner calls it for each
// non-ASCII character.
inline Decoded decode(const uint8_t* s, size_t n) {
  const uint32_t b0 = s[0];
  if (b0 < 0x80) return {b0, 1};
  constexpr Decoded invalid{kInvalid, 1};
  if (b0 < 0xC2) return invalid;
  if (b0 < 0xE0) {
    if (n < 2 || !is_continuation(s[1])) return invalid;
    return {(b0 & 0x1F) << 6 | (s[1] & 0x3Fu), 2};
  }
  if (b0 < 0xF0) {
    if (n < 3 || !is_continuation(s[1]) || !is_continuation(s[2])) return invalid;
    const uint32_t cp = (b0 & 0x0F) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
    return {cp, 3};
  }
  if (b0 < 0xF5) {
    if (n < 4 || !is_continuation(s[1]) || !is_continuation(s[2]) || !is_continuation(s[3]))
      return invalid;
    const uint32_t cp =
        (b0 & 0x07) << 18 | (s[1] & 0x3Fu) << 12 | (s[2] & 0x3Fu) << 6 | (s[3] & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return invalid;
    return {cp, 4};
  }
  return invalid;
}

// Length of the leading run of ASCII bytes, a word at a time.
inline size_t ascii_prefix(const uint8_t* s, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

// Length of the longest prefix made of complete, valid characters.
inline size_t valid_prefix(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    i += ascii_prefix(s + i, n - i);
    if (i == n) break;
    const Decoded d = decode(s + i, n - i);
    if (d.cp == kInvalid) return i;
    i += d.len;
  }
  return n;
}

inline bool is_valid(const uint8_t* s, size_t n) { return valid_prefix(s, n) == n; }

// An invalid sequence at s[0] (where decode gives kInvalid): `length` bytes
// are its maximal subpart, the longest start of a well-formed character (at
// least 1); `truncated` when that start runs into the end of the text.
struct InvalidSequence {
  size_t length;
  bool truncated;
};
InvalidSequence invalid_sequence(const uint8_t* s, size_t n);

// Why `text` is not valid UTF-8, for its first invalid sequence: "invalid
// utf-8 sequence of N bytes from index I" (N bytes of maximal subpart), or
// "incomplete utf-8 byte sequence from index I" when the text ends inside a
// character. nullopt for valid text (checked with a vector routine first).
std::optional<std::string> first_error(std::string_view text);

// Appends `bytes` with every maximal invalid subpart replaced by U+FFFD.
void append_lossy(std::string_view bytes, std::string& out);
// The same into a new string (for showing paths and separators).
std::string lossy(std::string_view bytes);

// The White_Space property: what "\s" means in the split patterns, what
// Strip removes and what a rank file's fields are trimmed of.
inline bool is_white_space(uint32_t cp) {
  if (cp < 0x80) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  switch (cp) {
  case 0x85:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000: return true;
  default: return cp >= 0x2000 && cp <= 0x200A;
  }
}
// No White_Space code point lies above this one.
inline constexpr uint32_t kLastWhiteSpace = 0x3000;

} // namespace tessark::utf8
