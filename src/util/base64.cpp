/*
 * Converts between raw bytes and padded base64. Encoding appends to the caller's string and cannot
 * reject input; decoding works group by group through a reverse table built at compile time, and
 * returns an error at the first group that breaks the strict form.
 */
#include "util/base64.hpp"

#include <array>

namespace tessark {
namespace {

constexpr uint8_t kBad = 0xFF;
constexpr const char* kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}

constexpr std::array<uint8_t, 256> kTable = make_table();

std::unexpected<Error> invalid_symbol(std::string_view text, size_t at) {
  return fail("invalid base64 symbol " + hex_byte(static_cast<unsigned char>(text[at])) +
              " at offset " + std::to_string(at));
}

} // namespace

void append_base64(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  if (i == n) return;
  // One or two bytes remain, and the missing ones count as zero. The single byte 0x4D gives v =
  // 0x4D0000, so the symbols are 19 (T) and 16 (Q), then two pads: "TQ==".
  const uint32_t v = uint32_t(p[i]) << 16 | (i + 1 < n ? uint32_t(p[i + 1]) << 8 : 0);
  out += kAlphabet[v >> 18];
  out += kAlphabet[(v >> 12) & 63];
  out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
  out += '=';
}

Result<std::string> base64_decode(std::string_view text) {
  const size_t n = text.size();
  if (n % 4 != 0)
    return fail("invalid base64 length " + std::to_string(n) + ": not a multiple of 4");
  std::string out;
  out.reserve(n / 4 * 3);
  for (size_t i = 0; i < n; i += 4) {
    const bool last = i + 4 == n;
    size_t padding = 0;
    // Padding is recognised only at the end of the last group. Any other "=" goes through the
    // table, where it is kBad, and is reported as an invalid symbol.
    if (last) {
      if (text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
    }
    uint32_t v[4] = {0, 0, 0, 0};
    for (size_t k = 0; k < 4 - padding; ++k) {
      const uint8_t d = kTable[static_cast<unsigned char>(text[i + k])];
      if (d == kBad) return invalid_symbol(text, i + k);
      v[k] = d;
    }
    const uint32_t word = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out += char(word >> 16);
    if (padding == 2) {
      // "TQ==" gives 0x4D0000 and passes; "TR==" gives 0x4D1000 and is refused, since otherwise
      // two texts would decode to the same byte.
      if (word & 0xFFFF) return fail("invalid base64: non-zero trailing bits");
      break;
    }
    out += char(word >> 8);
    if (padding == 1) {
      if (word & 0xFF) return fail("invalid base64: non-zero trailing bits");
      break;
    }
    out += char(word);
  }
  return out;
}

} // namespace tessark
