#include "pretokenize/fast/r50k.hpp"

#include "pretokenize/fast/block_step.hpp"
#include "pretokenize/fast/mask_avx2.hpp"
#include "pretokenize/fast/mask_avx512.hpp"
#include "pretokenize/fast/runs.hpp"
#include "pretokenize/unicode.hpp"

namespace tessark::pretok {
namespace {

// "\s+(?!\S)" then "\s+": a whitespace run that reaches the end of the text is
// one piece; a longer run gives back its last character to the next piece; a
// run of one character (of any byte length) stays whole.
size_t whitespace_piece_end(const uint8_t* s, size_t n, size_t p) {
  size_t last = p;
  unsigned count = 0;
  while (p < n) {
    const NarrowChar c = narrow_char_at(s, n, p);
    if (c.cls != NarrowClass::Whitespace) break;
    last = p;
    p += c.len;
    ++count;
  }
  if (p == n || count < 2) return p;
  return last;
}

bool is_contraction_letter(uint8_t b) { return b == 'd' || b == 'm' || b == 's' || b == 't'; }
bool is_contraction_pair(uint8_t a, uint8_t b) {
  return (a == 'l' && b == 'l') || ((a == 'r' || a == 'v') && b == 'e');
}

// "'(?:[sdmt]|ll|ve|re)" at an apostrophe: the contraction's length, or 0.
size_t contraction_length(const uint8_t* s, size_t n, size_t p) {
  if (p + 1 < n && is_contraction_letter(s[p + 1])) return 2;
  if (p + 2 < n && is_contraction_pair(s[p + 1], s[p + 2])) return 3;
  return 0;
}

} // namespace

size_t r50k_next_piece_end(const uint8_t* s, size_t n, size_t p) {
  const uint8_t b = s[p];
  if (b == '\'') {
    if (const size_t len = contraction_length(s, n, p)) return p + len;
    return narrow_run_end(s, n, p, NarrowClass::Other);
  }
  if (b == ' ') {
    if (p + 1 == n) return n;
    const NarrowChar next = narrow_char_at(s, n, p + 1);
    switch (next.cls) {
    case NarrowClass::Letter: return narrow_letter_run_end(s, n, p + 1);
    case NarrowClass::Number: return narrow_run_end(s, n, p + 1, NarrowClass::Number);
    case NarrowClass::Other: return narrow_run_end(s, n, p + 1, NarrowClass::Other);
    case NarrowClass::Whitespace: return whitespace_piece_end(s, n, p);
    }
  }
  const NarrowChar c = narrow_char_at(s, n, p);
  switch (c.cls) {
  case NarrowClass::Letter: return narrow_letter_run_end(s, n, p);
  case NarrowClass::Number: return narrow_run_end(s, n, p, NarrowClass::Number);
  case NarrowClass::Whitespace: return whitespace_piece_end(s, n, p);
  case NarrowClass::Other: break;
  }
  return narrow_run_end(s, n, p, NarrowClass::Other);
}

namespace {

// The block step. Per byte: class masks (multi-byte characters give their
// class to all of their bytes), `cont` for bytes that continue a character;
// then the rules of the pattern as mask arithmetic:
//  - a non-whitespace character continues the previous piece after the space
//    byte (the " ?" prefix), or after a character of its own class (letters,
//    numbers, other);
//  - a whitespace character continues the run before it unless it is the last
//    of its run (the run gives it back to the next piece);
//  - contractions are fixed up afterwards at the apostrophes that start pieces.
// Inlined into each form's function with the masks of that form: built there
// in registers, the step runs 4-10% faster than with the masks from a call.
[[gnu::always_inline]] inline BlockResult block_step(const uint8_t* s, size_t n, size_t i,
                                                     const BlockMasks& m) {
  const auto classify = [](uint32_t cp) { return narrow_class(cp); };
  const CharBeforeBlock before = char_before_block(s, n, i, classify);
  const BlockClasses c = classify_block(s, n, i, m, before, classify);
  const uint64_t L = c.letters, D = c.numbers, W = c.whitespace, S = m.spaces;
  const uint64_t O = ~(W | L | D);

  const uint64_t prevL = L << 1 | before.is(NarrowClass::Letter);
  const uint64_t prevD = D << 1 | before.is(NarrowClass::Number);
  const uint64_t prevW = W << 1 | before.is(NarrowClass::Whitespace);
  const uint64_t prevO = O << 1 | before.is(NarrowClass::Other);
  const uint64_t prevS = S << 1 | uint64_t(before.cp == 0x20);

  const uint64_t last_ws = whitespace_run_ends(s, n, i, c).last;
  const uint64_t continues = (O & prevO) | prevS | (L & prevL) | (D & prevD);
  uint64_t boundaries = ((~W & ~continues) | (W & ~(prevW & ~last_ws))) & ~c.cont;

  uint64_t uncertain = 0;
  fix_contractions(s, n, i, m.apostrophes & boundaries, boundaries, uncertain, contraction_length);
  return {boundaries & ~uncertain, uncertain};
}

BlockResult block_step_portable(const uint8_t* s, size_t n, size_t i) {
  return block_step(s, n, i, block_masks_portable(s + i));
}
[[gnu::target(TESSARK_TARGET_AVX2)]] BlockResult block_step_avx2(const uint8_t* s, size_t n,
                                                                 size_t i) {
  return block_step(s, n, i, avx2::block_masks(s + i));
}
[[gnu::target(TESSARK_TARGET_AVX512)]] BlockResult block_step_avx512(const uint8_t* s, size_t n,
                                                                     size_t i) {
  static const LetterPages pages = letter_pages([](uint32_t cp) { return narrow_class(cp); });
  return block_step(s, n, i, avx512::block_masks(s + i, pages));
}

} // namespace

const BlockSteps kR50kBlockSteps = {block_step_portable, block_step_avx2, block_step_avx512};

} // namespace tessark::pretok
