// A fast hash for short byte strings (pretokens average a few bytes): one or
// two unaligned loads and a 64x64->128 multiply fold. The result is mixed well
// enough in every bit that open-addressing tables need no extra mixing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tessark {

namespace piece_hash_detail {
inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t fold_multiply(uint64_t a, uint64_t b) {
  const __uint128_t r = static_cast<__uint128_t>(a) * b;
  return uint64_t(r) ^ uint64_t(r >> 64);
}
} // namespace piece_hash_detail

inline uint64_t piece_hash(const char* p, size_t n) {
  using namespace piece_hash_detail;
  constexpr uint64_t k0 = 0x9E3779B97F4A7C15ull;
  constexpr uint64_t k1 = 0xD6E8FEB86659FD93ull;
  constexpr uint64_t k2 = 0xA0761D6478BD642Full;
  uint64_t a = 0, b = 0, seed = k2 ^ n;
  if (n <= 16) {
    if (n >= 8) {
      a = load64(p);
      b = load64(p + n - 8);
    } else if (n >= 4) {
      a = load32(p);
      b = load32(p + n - 4);
    } else if (n > 0) {
      a = uint64_t(uint8_t(p[0])) << 16 | uint64_t(uint8_t(p[n >> 1])) << 8 | uint8_t(p[n - 1]);
    }
  } else {
    size_t i = 0;
    for (; i + 16 < n; i += 16) seed = fold_multiply(load64(p + i) ^ k0, load64(p + i + 8) ^ seed);
    a = load64(p + n - 16);
    b = load64(p + n - 8);
  }
  return fold_multiply(a ^ k0, b ^ seed ^ k1) * k0 + n;
}

inline uint64_t mix64(uint64_t x) {
  return piece_hash_detail::fold_multiply(x ^ 0x9E3779B97F4A7C15ull, 0xD6E8FEB86659FD93ull);
}

// Hasher for string_view keys of boost::unordered_flat_map.
struct PieceHash {
  using is_avalanching = void;
  size_t operator()(std::string_view s) const { return piece_hash(s.data(), s.size()); }
};

// Equality for string_view keys, inlined for the short strings that dominate
// (no call into memcmp for up to 16 bytes).
struct PieceEqual {
  bool operator()(std::string_view a, std::string_view b) const {
    const size_t n = a.size();
    if (n != b.size()) return false;
    using namespace piece_hash_detail;
    if (n >= 8) {
      if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
      return load64(a.data()) == load64(b.data()) &&
             load64(a.data() + n - 8) == load64(b.data() + n - 8);
    }
    if (n >= 4) {
      return load32(a.data()) == load32(b.data()) &&
             load32(a.data() + n - 4) == load32(b.data() + n - 4);
    }
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
};

// Hasher for packed integer keys (token pairs).
struct PairKeyHash {
  using is_avalanching = void;
  size_t operator()(uint64_t x) const { return mix64(x); }
};

} // namespace tessark
