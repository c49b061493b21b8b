// Helpers shared by the block steps of the scanners (r50k, the cl100k
// family, o200k): bit spans of a 64-byte block, filling runs of bits, the
// class of every byte (ASCII from the block masks, the character straddling
// the block start and every non-ASCII character by the scanner's classifier),
// bounded lookups before and after the block, the last character of each
// whitespace run, the piece starts of digit groups and of whitespace runs
// with line breaks, and the contraction fix-up at apostrophes. The larger
// ones are forced inline: each block step is compiled with them for its own
// mask form, and a call per block (the class masks spilled to memory to pass
// them) costs the block step 5-8% on non-ASCII text.
#pragma once

#include "pretokenize/fast/mask.hpp"
#include "pretokenize/fast/runs.hpp"
#include "pretokenize/unicode.hpp"

#include <algorithm>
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

// The bits of `run` at or above the first bit of `from` in each run of ones
// of `run` (`from` is a subset of `run`). With `carry`, the run through bit 0
// goes on from before the block where it is already filled, so it is filled
// from bit 0. Adding the first bit of each unfilled stretch carries through
// it and stops at the first bit of `from` or at the end of the run.
inline uint64_t fill_from_first(uint64_t run, uint64_t from, bool carry) {
  const uint64_t unfilled = run & ~from;
  const uint64_t firsts = unfilled & ~(run << 1 | uint64_t(carry));
  return run & ~(unfilled & ~(unfilled + firsts));
}

// Bounded scans before and after a block: whatever needs more is left
// uncertain for the scalar matcher.
inline constexpr size_t kLookLimit = 128;

enum class Known : uint8_t { No, Yes, Unknown };

// How many digits the ASCII digit run that ends at i has (s[i - 1] is a
// digit), or -1 when it is too long to count here or holds a non-ASCII
// number character.
inline int digits_before(const uint8_t* s, size_t n, size_t i) {
  const size_t floor = i > kLookLimit ? i - kLookLimit : 0;
  size_t j = i - 1;
  while (j > floor && ascii_digit(s[j - 1])) --j;
  if (j > 0) {
    const uint8_t b = s[j - 1];
    if (ascii_digit(b)) return -1;
    if (b >= 0x80 && narrow_class(char_before(s, n, j).ch.cp) == NarrowClass::Number) return -1;
  }
  return int(i - j);
}

// Whether the whitespace run that continues at p holds another line break:
// Yes at a CR or LF, No at the first non-whitespace character, Unknown when
// the run reaches the end of the text (where the kinds differ) or goes on
// too long.
inline Known newline_ahead(const uint8_t* s, size_t n, size_t p) {
  const size_t limit = std::min(n, p + kLookLimit);
  while (p < limit) {
    const uint8_t b = s[p];
    if (b < 0x80) {
      if (ascii_newline(b)) return Known::Yes;
      if (!ascii_whitespace(b)) return Known::No;
      ++p;
      continue;
    }
    const DecodedChar ch = decode_char(s, n, p);
    if (narrow_class(ch.cp) != NarrowClass::Whitespace) return Known::No;
    p += ch.len;
  }
  return Known::Unknown;
}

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

// Where a vector form may classify three-byte characters (U+0800 .. U+FFFF
// without the surrogates) without decoding them one by one: the
// 256-code-point pages whose every code point `class_of` calls a letter (bit
// p of `pages` for the code points p * 256 .. p * 256 + 255: CJK ideographs,
// Hangul), and one page taken code point by code point, the kana's
// U+3000 .. U+30FF (where the kana sit beside CJK punctuation): bit c of
// `detailed` for U+3000 + c.
struct LetterPages {
  static constexpr uint8_t kDetailedPage = 0x30;
  uint8_t pages[32] = {};
  uint8_t detailed[32] = {};
};
template <class ClassOf> LetterPages letter_pages(ClassOf class_of) {
  LetterPages out;
  for (uint32_t page = 0x08; page <= 0xFF; ++page) {
    if (page >= 0xD8 && page <= 0xDF) continue;
    bool letters = true;
    for (uint32_t c = 0; c < 256; ++c) {
      const bool letter = class_of(page << 8 | c) == NarrowClass::Letter;
      letters = letters && letter;
      if (page == LetterPages::kDetailedPage && letter)
        out.detailed[c >> 3] |= uint8_t(1u << (c & 7));
    }
    if (letters) out.pages[page >> 3] |= uint8_t(1u << (page & 7));
  }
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
  // Three-byte letters the form found (leads of valid characters): all of
  // their bytes at once.
  const uint64_t leads = m.wide_letter_leads & ~c.cont;
  const uint64_t tails = leads << 1 | leads << 2;
  c.letters |= leads | tails;
  c.cont |= tails;
  for (uint64_t rest = m.non_ascii & ~c.cont & ~leads; rest;) {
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

// Piece starts of "\p{N}{1,3}" among the numbers D: run starts, then every
// third digit after them, by doubling the reach (3, 6, 12, 24, 48) over spans
// of digits. `before_is_number`: the character before the block is a number,
// ending a run of `leading_digits` ASCII digits (-1: not counted). A
// non-ASCII number character makes its position and the rest of its run
// uncertain (groups count characters, not bytes).
[[gnu::always_inline]] inline uint64_t digit_group_starts(uint64_t D, uint64_t leads,
                                                          uint64_t wide_numbers,
                                                          bool before_is_number, int leading_digits,
                                                          uint64_t& uncertain) {
  if (!D) return 0;
  uint64_t groups = D & leads & ~(D << 1 | uint64_t(before_is_number));
  if (before_is_number && (D & 1)) {
    if (leading_digits < 0) {
      uncertain |= leading_run(D);
    } else {
      const unsigned t = unsigned(3 - leading_digits % 3) % 3;
      if (leading_run(D) >> t & 1) groups |= bit(t);
    }
  }
  uint64_t span = D & D << 1 & D << 2;
  for (unsigned shift = 3; shift < 64 && span; shift *= 2) {
    groups |= (groups << shift) & span;
    span &= span << shift;
  }
  if (wide_numbers) uncertain |= (D & ~(D + wide_numbers)) | wide_numbers;
  return D & leads & groups;
}

// Piece starts of whitespace under "\s*[\r\n]+ | \s+(?!\S) | \s+" (the
// whitespace run up to its last line break, a longer run giving back its last
// character), where the CR/LF bytes `tail` (and maybe more bytes that are not
// whitespace) belong to the piece before them. `before_*`: the character
// before the block is whitespace, a CR or LF, part of the tail.
[[gnu::always_inline]] inline uint64_t
line_break_whitespace_starts(const uint8_t* s, size_t n, size_t i, const BlockClasses& c,
                             uint64_t NL, uint64_t tail, bool before_ws, bool before_nl,
                             bool before_tail, uint64_t& uncertain) {
  const uint64_t W = c.whitespace, leads = ~c.cont;
  const uint64_t U = W & ~NL; // whitespace other than CR and LF
  const uint64_t prevW = W << 1 | uint64_t(before_ws), prevNL = NL << 1 | uint64_t(before_nl);
  const uint64_t prevT = tail << 1 | uint64_t(before_tail);
  const WhitespaceRunEnds run_ends = whitespace_run_ends(s, n, i, c);

  const uint64_t u_leads = U & leads;
  uint64_t starts = u_leads & ~prevW;        // a run starts
  starts |= NL & ~prevW & ~tail;             // a run starts with a line break (not a tail)
  starts |= u_leads & prevT;                 // the run after a tail
  starts |= u_leads & prevW & run_ends.last; // a longer run gives back its last character

  // After a line break of the run itself the piece goes on when another line
  // break follows in the run (it ends after the last one).
  for (uint64_t a = u_leads & prevNL & ~prevT; a; a &= a - 1) {
    const unsigned k = unsigned(__builtin_ctzll(a));
    const uint64_t stop = ~U & (~uint64_t(0) << k);
    Known more;
    if (stop) {
      more = (NL >> __builtin_ctzll(stop) & 1) ? Known::Yes : Known::No;
    } else {
      more = newline_ahead(s, n, run_ends.continues_at);
    }
    if (more == Known::No) starts |= bit(k);
    if (more == Known::Unknown) uncertain |= ~uint64_t(0) << k;
  }
  return starts;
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
