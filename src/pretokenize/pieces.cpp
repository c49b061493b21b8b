/*
 * Finds where one piece ends by starting a block driver at the given offset and taking its first
 * piece.
 */
#include "pretokenize/pieces.hpp"

namespace tessark::pretok {

size_t piece_end(PretokenizerKind kind, const uint8_t* text, size_t length, size_t start) {
  BlockDriver pieces(text, length, start, kernels_for(kind, ScanForm::Active));
  ByteSpan piece{start, start};
  pieces.next(piece);
  return piece.end;
}

} // namespace tessark::pretok
