// Pretokenizer kinds and the piece iterator over any kind.
#pragma once

#include "pretokenize/fast/r50k.hpp"
#include "pretokenize/piece.hpp"

#include <cstddef>
#include <cstdint>

namespace tessark::pretok {

enum class PretokenizerKind : uint8_t {
  R50k = 0,
  Cl100k = 1,
  Qwen2 = 2,
  Qwen3_5 = 3,
  Olmo3 = 4,
  DeepseekV3 = 5,
};

const char* kind_name(PretokenizerKind kind);

// Calls f(ByteSpan) for every piece of text[0, length) in order. The kind is
// dispatched once per text, so the per-piece loop is a direct one.
template <class F>
void for_each_piece(PretokenizerKind kind, const uint8_t* text, size_t length, F&& f) {
  ByteSpan piece;
  switch (kind) {
  case PretokenizerKind::R50k:
  default: {
    R50kPieces pieces = r50k_pieces(text, length);
    while (pieces.next(piece)) f(piece);
    return;
  }
  }
}

} // namespace tessark::pretok
