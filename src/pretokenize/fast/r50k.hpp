// The r50k scanner: splits UTF-8 text exactly as the split pattern
//   '(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// does, through a scalar matcher and a 64-byte block step with identical results.
#pragma once

#include "pretokenize/fast/block_driver.hpp"

#include <cstddef>
#include <cstdint>

namespace tessark::pretok {

// Scalar matcher: the end of the piece that starts at `start` (< length).
size_t r50k_next_piece_end(const uint8_t* text, size_t length, size_t start);

// The block step in each form; a step requires length >= block_start + 70.
extern const BlockSteps kR50kBlockSteps;

} // namespace tessark::pretok
