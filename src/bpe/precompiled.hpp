// The precompiled character map of SentencePiece models: a double-array trie
// from UTF-8 strings to offsets into an area of NUL-terminated replacement
// strings, and the normalization that applies it.
//
// Blob layout: a little-endian uint32 L, then L / 4 little-endian uint32 trie
// units (L rounded down to a multiple of 4), then the string area, which must
// be valid UTF-8. Each trie unit packs:
//   bits 0-7   label (the byte that leads to this node; bit 31 is set on
//              value units so that they never match a label)
//   bit 8      has_leaf: the node ends a key; the unit at (this node XOR
//              offset) holds the key's value in bits 0-30
//   bit 9      offset scale: when set, the offset is shifted left by 8
//   bits 10-31 offset to the node's children
// The walk from the root XORs the position with the unit's offset, then with
// each input byte, and checks that the label of the unit reached equals the
// byte. A malformed blob may point anywhere, so every position and every
// string offset is checked before use; a check that fails ends the walk as if
// the key were absent.
//
// Normalization goes by extended grapheme cluster. A cluster shorter than 6
// bytes is first looked up whole: when some key is a prefix of it, the
// cluster becomes the replacement of the shortest such key (whatever of the
// cluster lies beyond that key is dropped). Otherwise each character is looked
// up alone and replaced when it is a key, copied when not.
#pragma once

#include "util/error.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::bpe {

class PrecompiledCharsmap {
public:
  // Decodes and validates a blob; the error message is "Cannot parse
  // precompiled_charsmap".
  static Result<PrecompiledCharsmap> parse(std::string_view blob);

  // The replacement of the shortest key that is a prefix of `chunk`.
  std::optional<std::string_view> transform(std::string_view chunk) const;

  // Appends the normalization of `text` to `out`. Printable ASCII that maps
  // to itself is copied in runs, other ASCII bytes and CR LF come from tables
  // built at parse time, and only the rest walks the trie.
  void normalize(std::string_view text, std::string& out) const;
  std::string normalize(std::string_view text) const {
    std::string out;
    normalize(text, out);
    return out;
  }

  // The same result without the ASCII tables, one cluster at a time.
  void normalize_reference(std::string_view text, std::string& out) const;

  // A blob that parses back to this map (what saving a model stores).
  std::string blob() const;

private:
  void normalize_cluster(const uint8_t* g, size_t len, std::string& out) const;

  std::vector<uint32_t> units_;
  std::string strings_;
  // Normalization of each ASCII byte as a cluster of its own, and of CR LF.
  std::array<std::string, 128> ascii_;
  std::string crlf_;
  // Every printable ASCII byte (0x20 to 0x7E) maps to itself.
  bool printable_identity_ = false;
};

} // namespace tessark::bpe
