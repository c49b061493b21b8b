// Safe split points: where a long document can be cut into fragments that
// are pretokenized (and encoded) on their own without changing its pieces
// under any kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::pretok {

// Added tokens that contain a space byte: the only ones that can straddle a
// safe split candidate (which is a space).
struct SpacedTokens {
  std::vector<std::string> tokens;
  size_t longest = 0;

  // Keeps `token` when it contains the byte 0x20.
  void add(std::string_view token);
};

// The first safe split point at or after `search_start`: a position w where
// text[w] is a space, text[w - 1] an ASCII letter or digit and text[w + 1] an
// ASCII letter, with no occurrence of a spaced added token straddling w.
// Cutting there gives, under every kind, the pieces of the whole text (a
// piece starts at w, and neither side's pieces look across it). nullopt when
// there is none before the last byte.
std::optional<size_t> find_safe_split(const uint8_t* text, size_t length, size_t search_start,
                                      const SpacedTokens& added);

} // namespace tessark::pretok
