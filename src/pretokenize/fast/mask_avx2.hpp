// 256-bit form of the block masks: two 32-byte vectors per block, byte-wise
// predicates by wrapping adds and unsigned-minimum compares, one movemask each.
// Inline, for the block steps built for this form (see mask.hpp).
#pragma once

#include "pretokenize/fast/mask.hpp"

#include <immintrin.h>

// Splits a 64-byte block into two 32-byte halves, classifies each into 32-bit masks, then joins
// them so that bit k of a result stands for byte k of the block. The cased variant derives its two
// extra masks from the same loaded vectors. No state is kept between calls, but all 64 bytes must
// be readable.
#define TESSARK_AVX2_INLINE [[gnu::always_inline, gnu::target(TESSARK_TARGET_AVX2)]] inline

namespace tessark::pretok::avx2 {

struct Half {
  uint32_t letters, digits, spaces, other_whitespace, newlines, non_ascii, apostrophes;
};

TESSARK_AVX2_INLINE uint32_t mask_of(__m256i v) { return uint32_t(_mm256_movemask_epi8(v)); }

// x <= limit for unsigned bytes, as min(x, limit) == x.
TESSARK_AVX2_INLINE __m256i le(__m256i x, char limit) {
  // AVX2 compares bytes only as signed, which would put 0x80 and above below zero.
  return _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(limit)), x);
}

TESSARK_AVX2_INLINE __m256i load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

TESSARK_AVX2_INLINE Half half_masks(__m256i b) {
  const __m256i folded = _mm256_or_si256(b, _mm256_set1_epi8(0x20));
  // Adding 0x9F subtracts 0x61 modulo 256: 'Z' folds to 0x7A and gives 0x19, '[' folds to 0x7B and
  // gives 0x1A, '@' wraps to 0xFF.
  const __m256i letters = le(_mm256_add_epi8(folded, _mm256_set1_epi8(char(0x9F))), 0x19);
  const __m256i digits = le(_mm256_add_epi8(b, _mm256_set1_epi8(char(0xD0))), 0x09);
  const __m256i newlines = _mm256_or_si256(_mm256_cmpeq_epi8(b, _mm256_set1_epi8(0x0A)),
                                           _mm256_cmpeq_epi8(b, _mm256_set1_epi8(0x0D)));
  // Maps 0x09..0x0D to 0..4, so LF and CR match too until they are masked off below.
  const __m256i controls = le(_mm256_add_epi8(b, _mm256_set1_epi8(char(0xF7))), 0x04);
  Half h;
  h.letters = mask_of(letters);
  h.digits = mask_of(digits);
  h.spaces = mask_of(_mm256_cmpeq_epi8(b, _mm256_set1_epi8(0x20)));
  h.newlines = mask_of(newlines);
  h.other_whitespace = mask_of(controls) & ~h.newlines;
  // movemask takes each byte's top bit, so no compare is needed.
  h.non_ascii = mask_of(b);
  h.apostrophes = mask_of(_mm256_cmpeq_epi8(b, _mm256_set1_epi8(0x27)));
  return h;
}

// Widen before shifting: a 32-bit value cannot be shifted by 32.
inline uint64_t join(uint32_t lo, uint32_t hi) { return uint64_t(lo) | uint64_t(hi) << 32; }

inline BlockMasks join(const Half& lo, const Half& hi) {
  // Positional, so the order must follow BlockMasks; wide_letter_leads keeps its default 0.
  return {join(lo.letters, hi.letters),        join(lo.digits, hi.digits),
          join(lo.spaces, hi.spaces),          join(lo.other_whitespace, hi.other_whitespace),
          join(lo.newlines, hi.newlines),      join(lo.non_ascii, hi.non_ascii),
          join(lo.apostrophes, hi.apostrophes)};
}

TESSARK_AVX2_INLINE BlockMasks block_masks(const uint8_t* block) {
  return join(half_masks(load(block)), half_masks(load(block + 32)));
}

TESSARK_AVX2_INLINE uint32_t upper(__m256i b) {
  // No case folding here: 'Z' gives 0x19, 'a' gives 0x20 and fails.
  return mask_of(le(_mm256_add_epi8(b, _mm256_set1_epi8(char(0xBF))), 0x19));
}

TESSARK_AVX2_INLINE uint32_t slashes(__m256i b) {
  return mask_of(_mm256_cmpeq_epi8(b, _mm256_set1_epi8(0x2F)));
}

TESSARK_AVX2_INLINE CasedBlockMasks cased_block_masks(const uint8_t* block) {
  const __m256i lo = load(block), hi = load(block + 32);
  return {join(half_masks(lo), half_masks(hi)),
          {join(upper(lo), upper(hi)), join(slashes(lo), slashes(hi))}};
}

} // namespace tessark::pretok::avx2
