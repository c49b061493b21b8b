// The byte-level alphabet: the 256 printable characters that stand for the
// bytes in the vocabulary and merge strings of byte-level BPE models. Bytes
// 0x21..0x7E, 0xA1..0xAC and 0xAE..0xFF stand for themselves, the other 68
// for U+0100.. in ascending byte order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessark::bpe {

// The character that stands for `byte`, as a code point.
char32_t byte_level_char(uint8_t byte);

// The rank of each byte when the bytes are sorted by their characters.
const std::array<uint32_t, 256>& byte_level_rank();

// The bytes a vocabulary or merge string stands for: when every character
// belongs to the alphabet, one byte per character; otherwise the string's own
// UTF-8 bytes. Appends to `out`; returns whether the string was written in
// the alphabet.
bool append_byte_level_decoded(std::string_view token, std::string& out);
inline std::string byte_level_decoded(std::string_view token) {
  std::string out;
  append_byte_level_decoded(token, out);
  return out;
}

} // namespace tessark::bpe
