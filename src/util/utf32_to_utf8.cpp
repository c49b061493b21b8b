#include "util/utf32_to_utf8.hpp"

#include "util/isa.hpp"

#include <immintrin.h>

namespace tessark::utf8 {
namespace {

bool encodable(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

#define TESSARK_UTF8_AVX512 "avx512f,avx512bw,avx512vl,avx512vbmi2,popcnt"

// Shifts of every lane, as the zero-masking forms with every lane kept: the
// plain forms trip GCC 12's uninitialized-value warning inside its headers.
[[gnu::always_inline, gnu::target(TESSARK_UTF8_AVX512)]] inline __m512i shr(__m512i v, int bits) {
  return _mm512_maskz_srli_epi32(0xFFFF, v, unsigned(bits));
}
[[gnu::always_inline, gnu::target(TESSARK_UTF8_AVX512)]] inline __m512i shl(__m512i v, int bits) {
  return _mm512_maskz_slli_epi32(0xFFFF, v, unsigned(bits));
}

} // namespace

size_t utf32_to_utf8_scalar(const uint32_t* cps, size_t n, uint8_t* out) {
  uint8_t* o = out;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t cp = cps[i];
    if (cp < 0x80) {
      *o++ = uint8_t(cp);
    } else if (cp < 0x800) {
      *o++ = uint8_t(0xC0 | cp >> 6);
      *o++ = uint8_t(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      if (!encodable(cp)) return kNotEncodable;
      *o++ = uint8_t(0xE0 | cp >> 12);
      *o++ = uint8_t(0x80 | (cp >> 6 & 0x3F));
      *o++ = uint8_t(0x80 | (cp & 0x3F));
    } else {
      if (!encodable(cp)) return kNotEncodable;
      *o++ = uint8_t(0xF0 | cp >> 18);
      *o++ = uint8_t(0x80 | (cp >> 12 & 0x3F));
      *o++ = uint8_t(0x80 | (cp >> 6 & 0x3F));
      *o++ = uint8_t(0x80 | (cp & 0x3F));
    }
  }
  return size_t(o - out);
}

// 16 code points per step. Each 32-bit lane becomes the code point's UTF-8
// bytes in memory order (the lead byte lowest), chosen among the one- to
// four-byte forms by its range; a byte mask keeps the first `length` bytes of
// every lane and the compress packs them. A step of ASCII only narrows the
// lanes instead. The last n % 16 go through the scalar loop.
[[gnu::target(TESSARK_UTF8_AVX512)]] size_t utf32_to_utf8_avx512(const uint32_t* cps, size_t n,
                                                                 uint8_t* out) {
  uint8_t* o = out;
  const __m512i six_bits = _mm512_set1_epi32(0x3F);
  const __m512i tail = _mm512_set1_epi32(0x80);
  const __m512i byte_index = _mm512_set1_epi32(0x03020100);
  const __m512i one = _mm512_set1_epi32(1);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i cp = _mm512_loadu_si512(cps + i);
    const __mmask16 two = _mm512_cmpge_epu32_mask(cp, _mm512_set1_epi32(0x80));
    if (!two) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm512_maskz_cvtepi32_epi8(0xFFFF, cp));
      o += 16;
      continue;
    }
    const __mmask16 three = _mm512_cmpge_epu32_mask(cp, _mm512_set1_epi32(0x800));
    const __mmask16 four = _mm512_cmpge_epu32_mask(cp, _mm512_set1_epi32(0x10000));
    const __mmask16 surrogate = _mm512_cmplt_epu32_mask(
        _mm512_sub_epi32(cp, _mm512_set1_epi32(0xD800)), _mm512_set1_epi32(0x800));
    const __mmask16 too_large = _mm512_cmpgt_epu32_mask(cp, _mm512_set1_epi32(0x10FFFF));
    if (surrogate | too_large) return kNotEncodable;
    // Continuation bytes: 10xxxxxx of bits 0-5, 6-11 and 12-17.
    const __m512i c0 = _mm512_or_si512(_mm512_and_si512(cp, six_bits), tail);
    const __m512i c1 = _mm512_or_si512(_mm512_and_si512(shr(cp, 6), six_bits), tail);
    const __m512i c2 = _mm512_or_si512(_mm512_and_si512(shr(cp, 12), six_bits), tail);
    const __m512i w2 =
        _mm512_or_si512(_mm512_or_si512(shr(cp, 6), _mm512_set1_epi32(0xC0)), shl(c0, 8));
    const __m512i w3 = _mm512_or_si512(_mm512_or_si512(shr(cp, 12), _mm512_set1_epi32(0xE0)),
                                       _mm512_or_si512(shl(c1, 8), shl(c0, 16)));
    const __m512i w4 =
        _mm512_or_si512(_mm512_or_si512(shr(cp, 18), _mm512_set1_epi32(0xF0)),
                        _mm512_or_si512(shl(c2, 8), _mm512_or_si512(shl(c1, 16), shl(c0, 24))));
    __m512i word = _mm512_mask_mov_epi32(cp, two, w2);
    word = _mm512_mask_mov_epi32(word, three, w3);
    word = _mm512_mask_mov_epi32(word, four, w4);
    __m512i length = one;
    length = _mm512_mask_add_epi32(length, two, length, one);
    length = _mm512_mask_add_epi32(length, three, length, one);
    length = _mm512_mask_add_epi32(length, four, length, one);
    // The length in every byte of its lane against 0, 1, 2, 3.
    const __m512i lengths = _mm512_mullo_epi32(length, _mm512_set1_epi32(0x01010101));
    const __mmask64 keep = _mm512_cmplt_epu8_mask(byte_index, lengths);
    _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep, word));
    o += _mm_popcnt_u64(keep);
  }
  const size_t rest = utf32_to_utf8_scalar(cps + i, n - i, o);
  return rest == kNotEncodable ? kNotEncodable : size_t(o - out) + rest;
}

bool utf32_to_utf8_vector_supported() { return cpu_features().avx512_vbmi2; }

Isa utf32_to_utf8_isa() {
  static const Isa isa =
      active_isa() == Isa::Avx512 && utf32_to_utf8_vector_supported() ? Isa::Avx512 : Isa::Scalar;
  return isa;
}

size_t utf32_to_utf8(const uint32_t* cps, size_t n, uint8_t* out) {
  return utf32_to_utf8_isa() == Isa::Avx512 ? utf32_to_utf8_avx512(cps, n, out)
                                            : utf32_to_utf8_scalar(cps, n, out);
}

} // namespace tessark::utf8
