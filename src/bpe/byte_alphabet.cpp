/*
 * Maps bytes to the printable characters of the byte-level alphabet and back. The tables are built
 * at compile time from one rule, and the lookups and the decoder only read them, so they need no
 * set-up or locking.
 */
#include "bpe/byte_alphabet.hpp"

namespace tessark::bpe {
namespace {

struct ByteAlphabet {
  std::array<char32_t, 256> byte_to_char{};
  // Indexed by code point; the last one used is 0x143, for byte 0xAD.
  std::array<int16_t, 0x144> char_to_byte{}; // -1: not in the alphabet
  std::array<uint32_t, 256> rank{};
};

constexpr ByteAlphabet make_byte_alphabet() {
  ByteAlphabet t;
  for (auto& b : t.char_to_byte) b = -1;
  char32_t next = 0x100;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
    // Byte 0x20 is the 33rd without a character of its own, so it gets 0x100 + 32 = 0x120.
    const char32_t c = printable ? char32_t(b) : next++;
    t.byte_to_char[b] = c;
    t.char_to_byte[c] = int16_t(b);
  }
  uint32_t rank = 0;
  // Walks the characters in code point order: the 188 bytes that stand for themselves come first,
  // so byte 0x00 gets rank 188.
  for (const int16_t b : t.char_to_byte) {
    if (b >= 0) t.rank[b] = rank++;
  }
  return t;
}

constexpr ByteAlphabet kAlphabet = make_byte_alphabet();
static_assert(kAlphabet.byte_to_char[0x00] == 0x100);
static_assert(kAlphabet.byte_to_char[0x20] == 0x120);
static_assert(kAlphabet.byte_to_char[0xAD] == 0x143);
static_assert(kAlphabet.rank['!'] == 0 && kAlphabet.rank[0x00] == 188 &&
              kAlphabet.rank[0xAD] == 255);

} // namespace

char32_t byte_level_char(uint8_t byte) { return kAlphabet.byte_to_char[byte]; }

const std::array<uint32_t, 256>& byte_level_rank() { return kAlphabet.rank; }

bool append_byte_level_decoded(std::string_view token, std::string& out) {
  const size_t start = out.size();
  const auto* s = reinterpret_cast<const uint8_t*>(token.data());
  const size_t n = token.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = s[i];
    int byte = -1;
    if (c < 0x80) {
      byte = kAlphabet.char_to_byte[c];
      i += 1;
    } else if (c >= 0xC2 && c <= 0xC5 && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
      // Every non-ASCII character of the alphabet (U+00A1..U+0143) takes two bytes.
      const char32_t cp = char32_t(c & 0x1F) << 6 | char32_t(s[i + 1] & 0x3F);
      // C4 A0 gives 0x120, byte 0x20; C5 BF gives 0x17F, past the table, so the bound is needed.
      if (cp < kAlphabet.char_to_byte.size()) byte = kAlphabet.char_to_byte[cp];
      i += 2;
    }
    // Also reached for other lead bytes and cut sequences, where i has not moved; returning here
    // keeps the loop from repeating.
    if (byte < 0) {
      // Drops only what this call added, keeping the caller's earlier text.
      out.resize(start);
      out.append(token);
      return false;
    }
    out.push_back(char(byte));
  }
  return true;
}

} // namespace tessark::bpe
