// The cl100k family: five split patterns with the same seven alternatives
//   contraction | [^\r\n\p{L}\p{N}]?\p{L}+ | numbers
//   | ' '?[^\s\p{L}\p{N}]+[\r\n]* | whitespace up to the last line break
//   | \s+(?!\S) | \s+
// that differ only in how numbers make pieces (groups of three for Cl100k and
// Olmo3, one character for Qwen2 and Qwen3_5, the whole run for
// Cl100kDigitRuns), in whether combining marks count as letters (Qwen3_5),
// and in the whitespace run that reaches the end of the text (Cl100k and
// Cl100kDigitRuns keep it whole, their "\s++$" alternative).
//
// Each kind has a scalar matcher; the block steps, with identical pieces, are
// shared: one with digit groups of three (Cl100k, Olmo3), one with single
// digits (Qwen2), one with whole runs (Cl100kDigitRuns), and one over the
// wide class table (Qwen3_5). They never decide anything that depends on the
// end of the text, so Cl100k and Olmo3 can share theirs.
#pragma once

#include "pretokenize/fast/block_driver.hpp"

#include <cstddef>
#include <cstdint>

namespace tessark::pretok {

// Scalar matchers: the end of the piece that starts at `start` (< length).
size_t cl100k_next_piece_end(const uint8_t* text, size_t length, size_t start);
size_t cl100k_digit_runs_next_piece_end(const uint8_t* text, size_t length, size_t start);
size_t olmo3_next_piece_end(const uint8_t* text, size_t length, size_t start);
size_t qwen2_next_piece_end(const uint8_t* text, size_t length, size_t start);
size_t qwen3_5_next_piece_end(const uint8_t* text, size_t length, size_t start);

// The block steps in each form: digit groups of three (Cl100k and Olmo3),
// whole digit runs (Cl100kDigitRuns), single digits (Qwen2), and single digits
// over the wide class table (Qwen3_5).
extern const BlockSteps kCl100kBlockSteps;
extern const BlockSteps kCl100kDigitRunsBlockSteps;
extern const BlockSteps kQwen2BlockSteps;
extern const BlockSteps kQwen3_5BlockSteps;

} // namespace tessark::pretok
