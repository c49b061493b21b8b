// Fast multiplicative hashes for the merge tables and pretoken caches, plus
// byte-string hashes for maps keyed by owned strings and for long pretokens.
//
// These are not keyed hashes: the inputs are token ids and pretokens of the
// caller's own text, and lookups must cost a couple of multiplications. The
// final rotation moves the well-mixed high bits of the product down, because
// the open-addressing tables here take their slot from the low bits.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tessark {

inline constexpr uint64_t kHashMultiplier = 0xf1357aea2e62a9c5ULL;

// Pair of 32-bit values: ((left * K) + right) * K, rotated left by 26.
inline uint64_t hash_pair(uint32_t left, uint32_t right) {
  return std::rotl((uint64_t(left) * kHashMultiplier + right) * kHashMultiplier, 26);
}

// Two 64-bit words (a 16-byte key read as little-endian words).
inline uint64_t hash_words(uint64_t w0, uint64_t w1) {
  return std::rotl((w0 * kHashMultiplier + w1) * kHashMultiplier, 26);
}

// One 64-bit key.
inline uint64_t hash_u64(uint64_t key) { return std::rotl(key * kHashMultiplier, 26); }

// Any byte string: 8 bytes per step, the length folded in.
inline uint64_t hash_bytes(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  uint64_t h = n * kHashMultiplier;
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = std::rotl((h ^ w) * kHashMultiplier, 26);
    p += 8;
    n -= 8;
  }
  if (n) {
    uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = std::rotl((h ^ w) * kHashMultiplier, 26);
  }
  return h ^ (h >> 29);
}

// A byte string of 16 bytes or more (the pretoken cache's long keys): four
// lanes of 8 bytes, each its own chain, so the multiplications of a 32-byte
// step overlap instead of each waiting for the one before (about 2.5 times
// as fast as hash_bytes on CJK pretokens). The last step reads the final 32
// bytes (16..31-byte strings: the first and the last 16), overlapping the
// step before; the length is in the seeds.
inline uint64_t hash_bytes_wide(const uint8_t* p, size_t n) {
  const auto load = [](const uint8_t* q) {
    uint64_t w;
    std::memcpy(&w, q, 8);
    return w;
  };
  const auto mix = [](uint64_t h, uint64_t w) { return std::rotl((h ^ w) * kHashMultiplier, 26); };
  uint64_t a = n * kHashMultiplier;
  uint64_t b = a ^ 0x243f6a8885a308d3ULL;
  uint64_t c = a ^ 0x13198a2e03707344ULL;
  uint64_t d = a ^ 0xa4093822299f31d0ULL;
  const auto step = [&](const uint8_t* q, const uint8_t* r) {
    a = mix(a, load(q));
    b = mix(b, load(q + 8));
    c = mix(c, load(r));
    d = mix(d, load(r + 8));
  };
  if (n >= 32) {
    const uint8_t* last = p + n - 32;
    for (; p < last; p += 32) step(p, p + 16);
    step(last, last + 16);
  } else {
    step(p, p + n - 16);
  }
  const uint64_t h = mix(mix(mix(a, b), c), d);
  return h ^ (h >> 29);
}

// Transparent hash and equality for maps keyed by std::string and looked up
// with string_view. Maps built on these mix the hash further themselves.
struct BytesHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return hash_bytes(s); }
};
struct BytesEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

} // namespace tessark
