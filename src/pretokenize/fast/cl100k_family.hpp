// The cl100k family: four split patterns with the same seven alternatives
//   contraction | [^\r\n\p{L}\p{N}]?\p{L}+ | \p{N}{1,3} or \p{N}
//   | ' '?[^\s\p{L}\p{N}]+[\r\n]* | whitespace up to the last line break
//   | \s+(?!\S) | \s+
// that differ only in digits per number piece (three for Cl100k and Olmo3,
// one for Qwen2 and Qwen3_5), in whether combining marks count as letters
// (Qwen3_5), and in the whitespace run that reaches the end of the text
// (Cl100k keeps it whole, its "\s++$" alternative).
//
// Each kind has a scalar matcher; the block steps, with identical pieces, are
// shared: one with digit groups of three (Cl100k, Olmo3), one with single
// digits (Qwen2), and one over the wide class table (Qwen3_5). They never
// decide anything that depends on the end of the text, so Cl100k and Olmo3
// can share theirs.
#pragma once

#include "pretokenize/fast/block_driver.hpp"
#include "pretokenize/fast/mask.hpp"
#include "pretokenize/kind.hpp"

#include <cstddef>
#include <cstdint>

namespace tessark::pretok {

// Scalar matchers: the end of the piece that starts at `start` (< length).
size_t cl100k_next_piece_end(const uint8_t* text, size_t length, size_t start);
size_t olmo3_next_piece_end(const uint8_t* text, size_t length, size_t start);
size_t qwen2_next_piece_end(const uint8_t* text, size_t length, size_t start);
size_t qwen3_5_next_piece_end(const uint8_t* text, size_t length, size_t start);

// The block step of a kind of the family in a form; null for ScanForm::Scalar,
// for a kind outside the family, and for a vector form the processor lacks.
BlockStep cl100k_family_block_step(PretokenizerKind kind, ScanForm form);

using Cl100kPieces = BlockDriver<cl100k_next_piece_end>;
using Olmo3Pieces = BlockDriver<olmo3_next_piece_end>;
using Qwen2Pieces = BlockDriver<qwen2_next_piece_end>;
using Qwen3_5Pieces = BlockDriver<qwen3_5_next_piece_end>;

} // namespace tessark::pretok
