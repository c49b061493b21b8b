// The deepseek-v3 scanner: three isolating splits in a row,
//   1. \p{N}{1,3}
//   2. [\u4E00-\u9FA5\u3040-\u309F\u30A0-\u30FF]+
//   3. [ASCII punctuation][A-Za-z]+ | [^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+
//      | ' '?[\p{P}\p{S}]+[\r\n]* | \s*[\r\n]+ | \s+(?!\S) | \s+
// (each applied to every piece of the one before, keeping the stretches it
// does not match as pieces), folded into one left-to-right pass. Steps 1 and
// 2 cut the text into digit groups, CJK runs and plain segments; step 3 never
// looks across the end of its segment, which acts as the end of the text.
// Scalar only: there is no block step.
#pragma once

#include "pretokenize/fast/block_driver.hpp"

#include <cstddef>
#include <cstdint>

namespace tessark::pretok {

// The end of the piece that starts at `start` (< length).
size_t deepseek_v3_next_piece_end(const uint8_t* text, size_t length, size_t start);

class DeepseekV3Pieces {
public:
  DeepseekV3Pieces(const uint8_t* text, size_t length, size_t start = 0)
      : text_(text), length_(length), pos_(start) {}

  bool next(ByteSpan& piece) {
    if (pos_ >= length_) return false;
    const size_t end = deepseek_v3_next_piece_end(text_, length_, pos_);
    piece = {pos_, end};
    pos_ = end;
    return true;
  }

  size_t position() const { return pos_; }

private:
  const uint8_t* text_;
  size_t length_;
  size_t pos_;
};

} // namespace tessark::pretok
