// The pieces of a text under any kind: the kind's kernels (kernels.hpp) run
// by the block driver, as a callback loop or as an iterator object.
#pragma once

#include "pretokenize/fast/block_driver.hpp"
#include "pretokenize/kernels.hpp"
#include "pretokenize/kind.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tessark::pretok {

// Calls f(ByteSpan) for every piece of text[0, length) in order.
template <class F>
void for_each_piece(PretokenizerKind kind, ScanForm form, const uint8_t* text, size_t length,
                    F&& f) {
  BlockDriver(text, length, 0, kernels_for(kind, form)).for_each(f);
}

template <class F>
void for_each_piece(PretokenizerKind kind, const uint8_t* text, size_t length, F&& f) {
  for_each_piece(kind, ScanForm::Active, text, length, std::forward<F>(f));
}

// The pieces of one text under any kind, one at a time, for callers that
// cannot take a callback.
class PieceIterator : public BlockDriver {
public:
  PieceIterator(PretokenizerKind kind, const uint8_t* text, size_t length,
                ScanForm form = ScanForm::Active)
      : BlockDriver(text, length, 0, kernels_for(kind, form)), kind_(kind) {}

  PretokenizerKind kind() const { return kind_; }

private:
  PretokenizerKind kind_;
};

// The end of the piece that starts at `start` (< length), found from blocks
// that start at `start` when they can: one piece per call, for a caller that
// keeps only a position (the Python iterator).
size_t piece_end(PretokenizerKind kind, const uint8_t* text, size_t length, size_t start);

} // namespace tessark::pretok
