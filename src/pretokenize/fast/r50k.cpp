#include "pretokenize/fast/r50k.hpp"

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

} // namespace

size_t r50k_next_piece_end(const uint8_t* s, size_t n, size_t p) {
  const uint8_t b = s[p];
  if (b == '\'') {
    if (p + 1 == n) return n;
    if (is_contraction_letter(s[p + 1])) return p + 2;
    if (p + 2 < n && is_contraction_pair(s[p + 1], s[p + 2])) return p + 3;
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

bool whitespace_at(const uint8_t* s, size_t n, size_t p) {
  const uint8_t b = s[p];
  if (b < 0x80) return ascii_whitespace(b);
  return narrow_class(decode_char(s, n, p).cp) == NarrowClass::Whitespace;
}

inline uint64_t bit(unsigned k) { return uint64_t(1) << k; }
// Bits k .. k+len-1, clipped at bit 63.
inline uint64_t span_bits(unsigned k, unsigned len) {
  return len >= 64 ? ~uint64_t(0) << k : ((bit(len) - 1) << k);
}

// The block step. Per byte: class masks (multi-byte characters give their
// class to all of their bytes), `cont` for bytes that continue a character;
// then the rules of the pattern as mask arithmetic:
//  - a non-whitespace character continues the previous piece after the space
//    byte (the " ?" prefix), or after a character of its own class (letters,
//    numbers, other);
//  - a whitespace character continues the run before it unless it is the last
//    of its run (the run gives it back to the next piece);
//  - contractions are fixed up afterwards at the apostrophes that start pieces.
template <BlockMasksFn Masks> BlockResult block_step(const uint8_t* s, size_t n, size_t i) {
  const BlockMasks m = Masks(s + i);
  uint64_t L = m.letters, D = m.digits, S = m.spaces;
  uint64_t W = m.spaces | m.other_whitespace | m.newlines;
  uint64_t cont = 0;
  uint64_t multibyte_ws = 0; // leads of non-ASCII whitespace characters

  uint64_t pL = 0, pD = 0, pW = 0, pS = 0;
  if (i > 0) {
    const CharAt before = char_before(s, n, i);
    const NarrowClass cls = before.ch.cp < 0x80 ? ascii_narrow_class(uint8_t(before.ch.cp))
                                                : narrow_class(before.ch.cp);
    pL = cls == NarrowClass::Letter;
    pD = cls == NarrowClass::Number;
    pW = cls == NarrowClass::Whitespace;
    pS = before.ch.cp == 0x20;
    const size_t char_end = before.start + before.ch.len;
    if (char_end > i) { // the character straddles the block start
      const uint64_t tail = span_bits(0, unsigned(char_end - i));
      cont |= tail;
      if (pL) L |= tail;
      if (pD) D |= tail;
      if (pW) W |= tail;
    }
  }

  uint64_t rest = m.non_ascii & ~cont;
  while (rest) {
    const unsigned k = unsigned(__builtin_ctzll(rest));
    const DecodedChar ch = decode_char(s, n, i + k);
    const uint64_t bytes = span_bits(k, ch.len);
    switch (narrow_class(ch.cp)) {
    case NarrowClass::Letter: L |= bytes; break;
    case NarrowClass::Number: D |= bytes; break;
    case NarrowClass::Whitespace:
      W |= bytes;
      multibyte_ws |= bit(k);
      break;
    case NarrowClass::Other: break;
    }
    cont |= bytes & ~bit(k);
    rest &= ~bytes;
  }
  const uint64_t O = ~(W | L | D);
  const uint64_t pO = i > 0 && !(pL | pD | pW);

  const uint64_t prevL = L << 1 | pL, prevD = D << 1 | pD, prevW = W << 1 | pW;
  const uint64_t prevO = O << 1 | pO, prevS = S << 1 | pS;

  // Whitespace whose next character is not whitespace (the last of its run).
  const uint64_t next_ws_64 = whitespace_at(s, n, i + 64);
  uint64_t last_ws = W & ~(W >> 1 | next_ws_64 << 63) & ~multibyte_ws;
  for (uint64_t leads = multibyte_ws; leads; leads &= leads - 1) {
    const unsigned k = unsigned(__builtin_ctzll(leads));
    const size_t after = k + decode_char(s, n, i + k).len;
    const bool next_ws = after < 64 ? (W >> after & 1) : whitespace_at(s, n, i + after);
    if (!next_ws) last_ws |= bit(unsigned(k));
  }

  const uint64_t continues = (O & prevO) | prevS | (L & prevL) | (D & prevD);
  uint64_t boundaries = ((~W & ~continues) | (W & ~(prevW & ~last_ws))) & ~cont;

  uint64_t uncertain = 0;
  for (uint64_t apostrophes = m.apostrophes & boundaries; apostrophes;
       apostrophes &= apostrophes - 1) {
    const unsigned z = unsigned(__builtin_ctzll(apostrophes));
    if (z > 60) {
      uncertain = ~uint64_t(0) << z;
      break;
    }
    const uint8_t c1 = s[i + z + 1];
    if (is_contraction_letter(c1)) {
      boundaries = (boundaries & ~bit(z + 1)) | bit(z + 2);
    } else if (is_contraction_pair(c1, s[i + z + 2])) {
      boundaries = (boundaries & ~bit(z + 1)) | bit(z + 3);
    }
  }
  return {boundaries & ~uncertain, uncertain};
}

} // namespace

BlockResult r50k_block_step_avx2(const uint8_t* s, size_t n, size_t i) {
  return block_step<block_masks_avx2>(s, n, i);
}
BlockResult r50k_block_step_avx512(const uint8_t* s, size_t n, size_t i) {
  return block_step<block_masks_avx512>(s, n, i);
}
BlockResult r50k_block_step_portable(const uint8_t* s, size_t n, size_t i) {
  return block_step<block_masks_portable>(s, n, i);
}

BlockStep r50k_block_step(Isa isa) {
  switch (isa) {
  case Isa::Avx2: return r50k_block_step_avx2;
  case Isa::Avx512: return r50k_block_step_avx512;
  case Isa::Scalar: break;
  }
  return nullptr;
}

size_t r50k_single_step(const uint8_t* s, size_t n, size_t start) {
  R50kPieces pieces = r50k_pieces(s, n, start);
  ByteSpan piece{start, start};
  pieces.next(piece);
  return piece.end;
}

} // namespace tessark::pretok
