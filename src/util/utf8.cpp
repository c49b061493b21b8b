#include "util/utf8.hpp"

#include <simdjson.h>

namespace tessark::utf8 {

InvalidSequence invalid_sequence(const uint8_t* s, size_t n) {
  // Width by the lead byte, the allowed range of the second byte, then plain
  // continuation bytes: the subpart is as long as the prefix that could
  // still have become a character.
  const uint8_t b = s[0];
  size_t width = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    width = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    width = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    width = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  }
  if (width == 0) return {1, false};
  for (size_t k = 1; k < width; ++k) {
    if (k >= n) return {k, true};
    const bool fits = k == 1 ? s[k] >= lo && s[k] <= hi : is_continuation(s[k]);
    if (!fits) return {k, false};
  }
  return {width, false}; // a valid character: not reached from an invalid decode
}

std::optional<std::string> first_error(std::string_view text) {
  if (simdjson::validate_utf8(text.data(), text.size())) return std::nullopt;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const size_t at = valid_prefix(s, n);
  if (at == n) return std::nullopt; // unreachable: the vector check said invalid
  const InvalidSequence bad = invalid_sequence(s + at, n - at);
  if (bad.truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(at);
  return "invalid utf-8 sequence of " + std::to_string(bad.length) + " bytes from index " +
         std::to_string(at);
}

void append_lossy(std::string_view bytes, std::string& out) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    const size_t valid = valid_prefix(s + i, n - i);
    out.append(bytes.data() + i, valid);
    i += valid;
    if (i == n) break;
    out += "\xEF\xBF\xBD";
    i += invalid_sequence(s + i, n - i).length;
  }
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  append_lossy(bytes, out);
  return out;
}

} // namespace tessark::utf8
