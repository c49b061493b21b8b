// 512-bit form of the block masks: one 64-byte vector per block, each
// predicate compared straight into a 64-bit mask register. Inline, for the
// block steps built for this form (see mask.hpp).
#pragma once

#include "pretokenize/fast/mask.hpp"

#include <immintrin.h>

#define TESSARK_AVX512_INLINE [[gnu::always_inline, gnu::target(TESSARK_TARGET_AVX512)]] inline

namespace tessark::pretok::avx512 {

TESSARK_AVX512_INLINE BlockMasks masks_of(__m512i b) {
  const __m512i folded = _mm512_or_si512(b, _mm512_set1_epi8(0x20));
  BlockMasks m;
  m.letters = _mm512_cmple_epu8_mask(_mm512_add_epi8(folded, _mm512_set1_epi8(char(0x9F))),
                                     _mm512_set1_epi8(0x19));
  m.digits = _mm512_cmple_epu8_mask(_mm512_add_epi8(b, _mm512_set1_epi8(char(0xD0))),
                                    _mm512_set1_epi8(0x09));
  m.spaces = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(0x20));
  m.newlines = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(0x0A)) |
               _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(0x0D));
  m.other_whitespace = _mm512_cmple_epu8_mask(_mm512_add_epi8(b, _mm512_set1_epi8(char(0xF7))),
                                              _mm512_set1_epi8(0x04)) &
                       ~m.newlines;
  m.non_ascii = _mm512_movepi8_mask(b);
  m.apostrophes = _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(0x27));
  return m;
}

TESSARK_AVX512_INLINE BlockMasks block_masks(const uint8_t* block) {
  return masks_of(_mm512_loadu_si512(block));
}

TESSARK_AVX512_INLINE CasedBlockMasks cased_block_masks(const uint8_t* block) {
  const __m512i b = _mm512_loadu_si512(block);
  const CaseMasks cases{_mm512_cmple_epu8_mask(_mm512_add_epi8(b, _mm512_set1_epi8(char(0xBF))),
                                               _mm512_set1_epi8(0x19)),
                        _mm512_cmpeq_epi8_mask(b, _mm512_set1_epi8(0x2F))};
  return {masks_of(b), cases};
}

} // namespace tessark::pretok::avx512
