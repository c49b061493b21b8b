// The r50k scanner: splits UTF-8 text exactly as the split pattern
//   '(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// does, through a scalar matcher and a 64-byte block step with identical results.
#pragma once

#include "pretokenize/fast/block_driver.hpp"
#include "pretokenize/fast/mask.hpp"

#include <cstddef>
#include <cstdint>

namespace tessark::pretok {

// Scalar matcher: the end of the piece that starts at `start` (< length).
size_t r50k_next_piece_end(const uint8_t* text, size_t length, size_t start);

// Block step with the given mask form; requires length >= block_start + 70.
BlockResult r50k_block_step_avx2(const uint8_t* text, size_t length, size_t block_start);
BlockResult r50k_block_step_avx512(const uint8_t* text, size_t length, size_t block_start);
BlockResult r50k_block_step_portable(const uint8_t* text, size_t length, size_t block_start);

// The block step of a form (null for Isa::Scalar).
BlockStep r50k_block_step(Isa isa);

using R50kPieces = BlockDriver<r50k_next_piece_end>;

// Bulk iterator over `text` with the processor's form (or a forced one).
inline R50kPieces r50k_pieces(const uint8_t* text, size_t length, size_t start = 0) {
  return R50kPieces(text, length, start, r50k_block_step(active_isa()));
}

// Single step: the end of the piece at `start`, deciding it from blocks that
// start at `start` when they can.
size_t r50k_single_step(const uint8_t* text, size_t length, size_t start);

} // namespace tessark::pretok
