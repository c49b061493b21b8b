// The o200k scanner: splits UTF-8 text exactly as the split pattern
//   [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   |[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?
//   |\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
// does (leftmost-first alternation, greedy quantifiers with backtracking),
// through a scalar matcher and a 64-byte block step with identical results.
//
// Classes (unicode.hpp's cased table): Upper = Lu Lt, Lower = Ll, Caseless =
// Lm Lo, Mark = M; these four are letter-like. Other is what is not a letter,
// number or whitespace: marks count as other too, as in [^\s\p{L}\p{N}].
//
// What each alternative consumes, as leftmost-first resolves it:
//  1. An optional prefix: one character that is not CR, LF, a letter or a
//     number (whitespace, other, a mark). Then the body: R, the run of
//     Upper/Caseless/Mark; if a Lower letter follows R, R and the run of
//     Lower/Caseless/Mark from there; otherwise R up to its last Caseless
//     letter or mark (no match when R has none). Then a contraction if one
//     follows, in any case ('s, 't, 're, 've, 'm, 'll, 'd; "s" also U+017F).
//  2. Tried only when 1 fails at both prefix choices, which leaves R all
//     Upper with no Lower letter after it: the prefix, R (non-empty), a
//     contraction if one follows.
//     So a prefix joins the piece exactly when a letter-like character
//     follows it. A run of letters splits before an Upper letter that comes
//     after a Lower one (with only Caseless/Mark between), and, where no
//     Lower letter follows R, right after R's last Caseless letter or mark
//     (the Upper letters after it are a piece of their own). A mark at the
//     start of a piece gives the same piece as prefix and as the body's
//     first character. Contractions only come right after a body, and end
//     the piece.
//  3. \p{N}{1,3}: one to three numbers.
//  4. An optional space, a run of other (marks included), then every CR, LF
//     and '/' byte after it.
//  5-7. Whitespace: the run up to its last CR or LF; else a longer run that
//     does not end the text gives back its last character to the next piece
//     (which it may prefix); else the run.
#pragma once

#include "pretokenize/fast/block_driver.hpp"

#include <cstddef>
#include <cstdint>

namespace tessark::pretok {

// Scalar matcher: the end of the piece that starts at `start` (< length).
size_t o200k_next_piece_end(const uint8_t* text, size_t length, size_t start);

// The block step in each form.
extern const BlockSteps kO200kBlockSteps;

} // namespace tessark::pretok
