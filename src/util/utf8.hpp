// Strict UTF-8 checks (no overlong forms, no surrogates, nothing past
// U+10FFFF) with a word-at-a-time path over ASCII.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tessark::utf8 {

struct Decoded {
  uint32_t code_point; // 0xFFFFFFFF for an invalid sequence
  uint32_t length;     // bytes consumed: 1 for an invalid sequence
};

inline constexpr uint32_t kInvalid = 0xFFFFFFFFu;

// The character at s[0] (n >= 1).
inline Decoded decode(const uint8_t* s, size_t n) {
  const uint32_t b0 = s[0];
  if (b0 < 0x80) return {b0, 1};
  constexpr Decoded invalid{kInvalid, 1};
  auto cont = [&](size_t k) { return k < n && (s[k] & 0xC0) == 0x80; };
  if (b0 < 0xC2) return invalid;
  if (b0 < 0xE0) {
    if (!cont(1)) return invalid;
    return {(b0 & 0x1F) << 6 | (s[1] & 0x3Fu), 2};
  }
  if (b0 < 0xF0) {
    if (!cont(1) || !cont(2)) return invalid;
    const uint32_t cp = (b0 & 0x0F) << 12 | (s[1] & 0x3Fu) << 6 | (s[2] & 0x3Fu);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
    return {cp, 3};
  }
  if (b0 < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return invalid;
    const uint32_t cp =
        (b0 & 0x07) << 18 | (s[1] & 0x3Fu) << 12 | (s[2] & 0x3Fu) << 6 | (s[3] & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return invalid;
    return {cp, 4};
  }
  return invalid;
}

// Length of the leading run of ASCII bytes.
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
    if (d.code_point == kInvalid) return i;
    i += d.length;
  }
  return n;
}

inline bool is_valid(const uint8_t* s, size_t n) { return valid_prefix(s, n) == n; }

} // namespace tessark::utf8
