// Code points (UTF-32, the form a str gives them out in) as UTF-8 bytes: how
// a str document reaches the encoders without the UTF-8 copy the str would
// otherwise keep for its lifetime.
//
// Two forms give the same bytes: a scalar loop, and an AVX-512 one that
// turns 16 code points at a time into their bytes (a word of up to four
// bytes per code point, then VBMI2's byte compress drops the unused ones).
// `utf32_to_utf8` takes the vector form where the processor has it and the
// form in use (util/isa.hpp's active_isa, which TESSARK_RS_ISA forces) is
// AVX-512; the scalar one otherwise.
#pragma once

#include "util/isa.hpp"

#include <cstddef>
#include <cstdint>

namespace tessark::utf8 {

// What the converters return when the input holds a surrogate (U+D800 ..
// U+DFFF) or a value past U+10FFFF, which have no UTF-8.
inline constexpr size_t kNotEncodable = ~size_t(0);

// Room the converters need for n code points: four bytes each, and 64 more
// for the vector form's whole-register stores.
inline constexpr size_t utf8_room(size_t n) { return 4 * n + 64; }

// Writes the UTF-8 of cps[0, n) to out (utf8_room(n) bytes) and returns its
// length, or kNotEncodable (out then holds an unspecified prefix).
size_t utf32_to_utf8(const uint32_t* cps, size_t n, uint8_t* out);
size_t utf32_to_utf8_scalar(const uint32_t* cps, size_t n, uint8_t* out);
// Only where utf32_to_utf8_vector_supported().
size_t utf32_to_utf8_avx512(const uint32_t* cps, size_t n, uint8_t* out);
// Whether this processor can run the vector form (AVX-512 with VBMI2).
bool utf32_to_utf8_vector_supported();
// The form utf32_to_utf8 runs (Scalar or Avx512), decided on first use.
Isa utf32_to_utf8_isa();

} // namespace tessark::utf8
