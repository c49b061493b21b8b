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

#include <cstddef>
#include <cstdint>

namespace tessark::pretok {

// The end of the piece that starts at `start` (< length).
size_t deepseek_v3_next_piece_end(const uint8_t* text, size_t length, size_t start);

} // namespace tessark::pretok
