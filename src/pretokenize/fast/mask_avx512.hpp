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

// Bit b of byte i of a 32-byte bitmap at every byte of `index` (i << 3 | b,
// 0..255 in each byte), by byte shuffles.
TESSARK_AVX512_INLINE __mmask64 bitmap_test(const uint8_t* bitmap, __m512i index) {
  const __mmask32 all = ~__mmask32(0);
  const __m512i byte_index =
      _mm512_and_si512(_mm512_maskz_srli_epi16(all, index, 3), _mm512_set1_epi8(0x1F));
  const __m512i low = _mm512_maskz_broadcast_i32x4(
      0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bitmap)));
  const __m512i high = _mm512_maskz_broadcast_i32x4(
      0xFFFF, _mm_loadu_si128(reinterpret_cast<const __m128i*>(bitmap + 16)));
  const __m512i byte = _mm512_mask_blend_epi8(
      _mm512_test_epi8_mask(byte_index, _mm512_set1_epi8(0x10)),
      _mm512_shuffle_epi8(low, byte_index), _mm512_shuffle_epi8(high, byte_index));
  const __m512i bit_of = _mm512_maskz_broadcast_i32x4(
      0xFFFF, _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, char(128), 1, 2, 4, 8, 16, 32, 64, char(128)));
  const __m512i bit = _mm512_shuffle_epi8(bit_of, _mm512_and_si512(index, _mm512_set1_epi8(7)));
  return _mm512_test_epi8_mask(byte, bit);
}

// The leads at block positions 0..61 of valid three-byte characters that
// `letters` (block_step.hpp's LetterPages) says are letters. Reads 66 bytes
// from `block`. The shifts are the zero-masking forms with every lane kept
// (the plain ones trip GCC 12's uninitialized-value warning in its headers);
// 16-bit shifts serve for bytes with the bits that cross masked off.
template <class Letters>
TESSARK_AVX512_INLINE uint64_t three_byte_letter_leads(const uint8_t* block,
                                                       const Letters& letters) {
  const __m512i b0 = _mm512_loadu_si512(block);
  const __m512i b1 = _mm512_loadu_si512(block + 1);
  const __m512i b2 = _mm512_loadu_si512(block + 2);
  const __m512i top2 = _mm512_set1_epi8(char(0xC0));
  const __m512i continuation = _mm512_set1_epi8(char(0x80));
  const uint64_t leads = _mm512_cmpeq_epi8_mask(_mm512_and_si512(b0, _mm512_set1_epi8(char(0xF0))),
                                                _mm512_set1_epi8(char(0xE0))) &
                         _mm512_cmpeq_epi8_mask(_mm512_and_si512(b1, top2), continuation) &
                         _mm512_cmpeq_epi8_mask(_mm512_and_si512(b2, top2), continuation) &
                         ((uint64_t(1) << 62) - 1);
  if (!leads) return 0;
  const __mmask32 all = ~__mmask32(0);
  // The page: code point >> 8, from the lead's low four bits and the first
  // continuation byte's bits 2-5.
  const __m512i page = _mm512_or_si512(
      _mm512_and_si512(_mm512_maskz_slli_epi16(all, b0, 4), _mm512_set1_epi8(char(0xF0))),
      _mm512_and_si512(_mm512_maskz_srli_epi16(all, b1, 2), _mm512_set1_epi8(0x0F)));
  uint64_t found = leads & bitmap_test(letters.pages, page);
  const uint64_t detailed =
      leads & _mm512_cmpeq_epi8_mask(page, _mm512_set1_epi8(char(Letters::kDetailedPage)));
  if (detailed) {
    // The code point's low byte: bits 0-1 of the first continuation byte,
    // then bits 0-5 of the second.
    const __m512i low = _mm512_or_si512(
        _mm512_and_si512(_mm512_maskz_slli_epi16(all, b1, 6), _mm512_set1_epi8(char(0xC0))),
        _mm512_and_si512(b2, _mm512_set1_epi8(0x3F)));
    found |= detailed & bitmap_test(letters.detailed, low);
  }
  return found;
}

// block_masks with the three-byte letters that `letters` names (for a block
// that has non-ASCII bytes).
template <class Letters>
TESSARK_AVX512_INLINE BlockMasks block_masks(const uint8_t* block, const Letters& letters) {
  BlockMasks m = block_masks(block);
  if (m.non_ascii) m.wide_letter_leads = three_byte_letter_leads(block, letters);
  return m;
}

} // namespace tessark::pretok::avx512
