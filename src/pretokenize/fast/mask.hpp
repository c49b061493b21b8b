// Block masks: for a 64-byte block of text, one bit per byte for each of the
// byte classes the scanners combine into piece boundaries. The 256-bit and
// 512-bit forms live in their own files with their own target attributes; the
// portable form below is the reference they are tested against.
#pragma once

#include <cstdint>

namespace tessark::pretok {

struct BlockMasks {
  uint64_t letters;          // ASCII letters
  uint64_t digits;           // ASCII digits
  uint64_t spaces;           // 0x20
  uint64_t other_whitespace; // 0x09, 0x0B, 0x0C
  uint64_t newlines;         // 0x0A, 0x0D
  uint64_t non_ascii;        // 0x80 and above
  uint64_t apostrophes;      // 0x27
  // Leads of three-byte characters of letters-only pages (block_step.hpp's
  // LetterPages), where the form finds them; 0 where it does not.
  uint64_t wide_letter_leads = 0;
};

using BlockMasksFn = BlockMasks (*)(const uint8_t* block);

// The instruction sets of the vector forms. The mask builders of a form are
// inline (mask_avx2.hpp, mask_avx512.hpp) so that a block step built for the
// form (a function with this target attribute, called only where the form
// runs) keeps the masks in registers; everything else is compiled for
// baseline x86-64.
#define TESSARK_TARGET_AVX2 "avx2,bmi,bmi2,lzcnt,popcnt"
#define TESSARK_TARGET_AVX512 "avx512f,avx512bw,avx512vl,bmi,bmi2,lzcnt,popcnt"

// Two more byte classes that only the o200k block step tells apart, with the
// block masks in one pass; the other scanners do not pay for them.
struct CaseMasks {
  uint64_t upper;   // ASCII upper-case letters
  uint64_t slashes; // 0x2F
};
struct CasedBlockMasks {
  BlockMasks block;
  CaseMasks cases;
};

using CasedBlockMasksFn = CasedBlockMasks (*)(const uint8_t* block);

// The vector forms, for the processors that have them (util/isa.hpp).
BlockMasks block_masks_avx2(const uint8_t* block);
BlockMasks block_masks_avx512(const uint8_t* block);
CasedBlockMasks cased_block_masks_avx2(const uint8_t* block);
CasedBlockMasks cased_block_masks_avx512(const uint8_t* block);

inline BlockMasks block_masks_portable(const uint8_t* block) {
  BlockMasks m{};
  for (unsigned k = 0; k < 64; ++k) {
    const uint8_t b = block[k];
    const uint64_t bit = uint64_t(1) << k;
    if (uint8_t((b | 0x20) - 0x61) < 26) m.letters |= bit;
    if (uint8_t(b - 0x30) < 10) m.digits |= bit;
    if (b == 0x20) m.spaces |= bit;
    if (b == 0x09 || b == 0x0B || b == 0x0C) m.other_whitespace |= bit;
    if (b == 0x0A || b == 0x0D) m.newlines |= bit;
    if (b >= 0x80) m.non_ascii |= bit;
    if (b == 0x27) m.apostrophes |= bit;
  }
  return m;
}

inline CaseMasks case_masks_portable(const uint8_t* block) {
  CaseMasks m{};
  for (unsigned k = 0; k < 64; ++k) {
    const uint8_t b = block[k];
    const uint64_t bit = uint64_t(1) << k;
    if (uint8_t(b - 0x41) < 26) m.upper |= bit;
    if (b == 0x2F) m.slashes |= bit;
  }
  return m;
}

inline CasedBlockMasks cased_block_masks_portable(const uint8_t* block) {
  return {block_masks_portable(block), case_masks_portable(block)};
}

} // namespace tessark::pretok
