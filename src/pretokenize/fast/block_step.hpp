// Helpers shared by the block steps of the scanners (r50k, the cl100k
// family): bit spans of a 64-byte block, the class of every byte (ASCII from
// the block masks, the character straddling the block start and every
// non-ASCII character by the scanner's classifier), the last character of
// each whitespace run, and the contraction fix-up at apostrophes. The larger
// ones are forced inline: each block step is compiled with them for its own
// mask form, and a call per block (the class masks spilled to memory to pass
// them) costs the block step 5-8% on non-ASCII text.
#pragma once

#include "pretokenize/fast/mask.hpp"
#include "pretokenize/fast/runs.hpp"
#include "pretokenize/unicode.hpp"

#include <cstddef>
#include <cstdint>

namespace tessark::pretok {

inline uint64_t bit(unsigned k) { return uint64_t(1) << k; }
// Bits k .. k+len-1, clipped at bit 63.
inline uint64_t span_bits(unsigned k, unsigned len) {
  return len >= 64 ? ~uint64_t(0) << k : ((bit(len) - 1) << k);
}
// The bits of the run of ones that starts at bit 0 (all ones when x is).
inline uint64_t leading_run(uint64_t x) { return ((x + 1) & ~x) - 1; }

// Whether the character at p is whitespace (narrow class).
inline bool whitespace_at(const uint8_t* s, size_t n, size_t p) {
  const uint8_t b = s[p];
  if (b < 0x80) return ascii_whitespace(b);
  return narrow_class(decode_char(s, n, p).cp) == NarrowClass::Whitespace;
}

// The character that ends just before a block, or straddles its start.
struct CharBeforeBlock {
  uint32_t cp = 0; // 0 for a block at the start of the text
  NarrowClass cls = NarrowClass::Other;
  uint8_t class_bit = 0; // 1 << cls, or 0 at the start of the text
  size_t start = 0;      // where it starts in the text
  uint64_t tail = 0;     // its bytes inside the block (from bit 0), if it straddles

  // 1 when there is a character before the block and it is of class c, else 0.
  uint64_t is(NarrowClass c) const { return class_bit >> unsigned(c) & 1; }
};

// `class_of` gives the class of a non-ASCII code point.
template <class ClassOf>
[[gnu::always_inline]] inline CharBeforeBlock char_before_block(const uint8_t* s, size_t n,
                                                                size_t i, ClassOf class_of) {
  CharBeforeBlock out;
  if (i == 0) return out;
  const CharAt before = char_before(s, n, i);
  out.cp = before.ch.cp;
  out.cls = out.cp < 0x80 ? ascii_narrow_class(uint8_t(out.cp)) : class_of(out.cp);
  out.class_bit = uint8_t(1u << unsigned(out.cls));
  out.start = before.start;
  const size_t char_end = before.start + before.ch.len;
  if (char_end > i) out.tail = span_bits(0, unsigned(char_end - i));
  return out;
}

// Every byte of a block with the class of its character: multi-byte
// characters give theirs to all of their bytes.
struct BlockClasses {
  uint64_t letters;
  uint64_t numbers;
  uint64_t whitespace;
  uint64_t cont;          // bytes after the first of a character
  uint64_t wide_numbers;  // bytes of non-ASCII number characters
  uint64_t wide_ws_leads; // leads of multi-byte whitespace characters
};

template <class ClassOf>
[[gnu::always_inline]] inline BlockClasses
classify_block(const uint8_t* s, size_t n, size_t i, const BlockMasks& m,
               const CharBeforeBlock& before, ClassOf class_of) {
  BlockClasses c{m.letters,   m.digits, m.spaces | m.other_whitespace | m.newlines,
                 before.tail, 0,        0};
  if (before.tail) {
    switch (before.cls) {
    case NarrowClass::Letter: c.letters |= before.tail; break;
    case NarrowClass::Number:
      c.numbers |= before.tail;
      c.wide_numbers |= before.tail;
      break;
    case NarrowClass::Whitespace: c.whitespace |= before.tail; break;
    case NarrowClass::Other: break;
    }
  }
  for (uint64_t rest = m.non_ascii & ~c.cont; rest;) {
    const unsigned k = unsigned(__builtin_ctzll(rest));
    const DecodedChar ch = decode_char(s, n, i + k);
    const uint64_t bytes = span_bits(k, ch.len);
    switch (class_of(ch.cp)) {
    case NarrowClass::Letter: c.letters |= bytes; break;
    case NarrowClass::Number:
      c.numbers |= bytes;
      c.wide_numbers |= bytes;
      break;
    case NarrowClass::Whitespace:
      c.whitespace |= bytes;
      c.wide_ws_leads |= bit(k);
      break;
    case NarrowClass::Other: break;
    }
    c.cont |= bytes & ~bit(k);
    rest &= ~bytes;
  }
  return c;
}

// The lead of the last character of each whitespace run (whose next
// character is not whitespace), and where a run that reaches past the block
// goes on.
struct WhitespaceRunEnds {
  uint64_t last;
  size_t continues_at;
};

[[gnu::always_inline]] inline WhitespaceRunEnds
whitespace_run_ends(const uint8_t* s, size_t n, size_t i, const BlockClasses& c) {
  const uint64_t w = c.whitespace;
  // ASCII by mask (bit 63 looks at the character at i + 64), multi-byte
  // characters one by one.
  const bool ws_at_64 = whitespace_at(s, n, i + 64);
  WhitespaceRunEnds out{w & ~c.cont & ~c.wide_ws_leads & ~(w >> 1 | uint64_t(ws_at_64) << 63),
                        i + 64};
  for (uint64_t lead = c.wide_ws_leads; lead; lead &= lead - 1) {
    const unsigned k = unsigned(__builtin_ctzll(lead));
    const unsigned after = k + decode_char(s, n, i + k).len;
    const bool next_ws = after < 64 ? (w >> after & 1) : whitespace_at(s, n, i + after);
    if (!next_ws) out.last |= bit(k);
    if (after > 64) out.continues_at = i + after;
  }
  return out;
}

// Contractions at the apostrophes (among `apostrophes`) that start pieces:
// `length(s, n, p)` is the length of the contraction at p, or 0; its piece
// ends there. An apostrophe too near the end of the block to decide makes
// the rest of the block uncertain.
template <class Length>
[[gnu::always_inline]] inline void fix_contractions(const uint8_t* s, size_t n, size_t i,
                                                    uint64_t apostrophes, uint64_t& boundaries,
                                                    uint64_t& uncertain, Length length) {
  for (uint64_t a = apostrophes; a; a &= a - 1) {
    const unsigned z = unsigned(__builtin_ctzll(a));
    if (z > 60) {
      uncertain |= ~uint64_t(0) << z;
      return;
    }
    // A contraction is at most 3 bytes, so z + len <= 63.
    const unsigned len = unsigned(length(s, n, i + z));
    if (len) boundaries = (boundaries & ~((bit(len - 1) - 1) << (z + 1))) | bit(z + len);
  }
}

} // namespace tessark::pretok
