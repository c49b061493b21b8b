#include "pretokenize/fast/cl100k_family.hpp"

#include "pretokenize/fast/block_step.hpp"
#include "pretokenize/fast/runs.hpp"
#include "pretokenize/unicode.hpp"

#include <algorithm>

namespace tessark::pretok {
namespace {

// ---------------------------------------------------------------------------
// Classes. Every kind sorts characters into the four classes of the narrow
// table: Letter, Number, Whitespace, Other. Qwen3_5 reads the wide table and
// counts marks as letters ("[\p{L}\p{M}]+"); everything else that is not a
// letter, number or whitespace is Other.

constexpr NarrowClass kWideAsFamily[16] = {
    NarrowClass::Letter,     // Letter
    NarrowClass::Number,     // Number
    NarrowClass::Whitespace, // Whitespace
    NarrowClass::Letter,     // Mark
    NarrowClass::Other,      // PunctOrSymbol
    NarrowClass::Other,      // Other
    NarrowClass::Other,      NarrowClass::Other, NarrowClass::Other, NarrowClass::Other,
    NarrowClass::Other,      NarrowClass::Other, NarrowClass::Other, NarrowClass::Other,
    NarrowClass::Other,      NarrowClass::Other,
};

template <bool Wide> inline NarrowClass family_class(uint32_t cp) {
  if constexpr (Wide) {
    return kWideAsFamily[unsigned(wide_class(cp))];
  } else {
    return narrow_class(cp);
  }
}

template <bool Wide> inline NarrowChar family_char_at(const uint8_t* s, size_t n, size_t p) {
  const uint8_t b = s[p];
  if (b < 0x80) return {ascii_narrow_class(b), 1};
  const DecodedChar ch = decode_char(s, n, p);
  return {family_class<Wide>(ch.cp), ch.len};
}

template <bool Wide> inline NarrowClass class_of(uint32_t cp) {
  return cp < 0x80 ? ascii_narrow_class(uint8_t(cp)) : family_class<Wide>(cp);
}

template <bool Wide> size_t letter_run_end(const uint8_t* s, size_t n, size_t p) {
  return pretok::letter_run_end(
      s, n, p, [](uint32_t cp) { return family_class<Wide>(cp) == NarrowClass::Letter; });
}

// " ?[^\s\p{L}\p{N}]+[\r\n]*" from the first other character after the
// optional space: the run of other characters, then every CR and LF byte.
template <bool Wide> size_t other_piece_end(const uint8_t* s, size_t n, size_t p) {
  while (p < n) {
    const uint8_t b = s[p];
    if (b < 0x80) {
      if (ascii_letter(b) || ascii_digit(b) || ascii_whitespace(b)) break;
      ++p;
      continue;
    }
    const DecodedChar ch = decode_char(s, n, p);
    if (family_class<Wide>(ch.cp) != NarrowClass::Other) break;
    p += ch.len;
  }
  while (p < n && ascii_newline(s[p])) ++p;
  return p;
}

// ---------------------------------------------------------------------------
// Scalar matchers.

struct Cl100kTraits {
  static constexpr bool kWide = false, kGroups = true, kEndRunWhole = true;
};
struct Olmo3Traits {
  static constexpr bool kWide = false, kGroups = true, kEndRunWhole = false;
};
struct Qwen2Traits {
  static constexpr bool kWide = false, kGroups = false, kEndRunWhole = false;
};
struct Qwen3_5Traits {
  static constexpr bool kWide = true, kGroups = false, kEndRunWhole = false;
};

// The whitespace alternatives for a run starting at p: "\s++$" (Cl100k only),
// then "\s*[\r\n]+" (the match ends after the last line break of the run),
// "\s+(?!\S)" (a longer run gives back its last character), "\s+".
template <class K> size_t whitespace_piece_end(const uint8_t* s, size_t n, size_t p) {
  size_t after_newline = 0; // just after the last CR or LF of the run
  size_t last = p;          // start of the run's last character
  unsigned count = 0;
  while (p < n) {
    const uint8_t b = s[p];
    if (b < 0x80) {
      if (!ascii_whitespace(b)) break;
      if (ascii_newline(b)) after_newline = p + 1;
      last = p++;
    } else {
      const DecodedChar ch = decode_char(s, n, p);
      if (narrow_class(ch.cp) != NarrowClass::Whitespace) break;
      last = p;
      p += ch.len;
    }
    ++count;
  }
  if (K::kEndRunWhole && p == n) return n;
  if (after_newline) return after_newline;
  if (p == n || count < 2) return p;
  return last;
}

template <class K> size_t number_piece_end(const uint8_t* s, size_t n, size_t p, uint32_t len) {
  p += len;
  if constexpr (K::kGroups) {
    return number_group_end(s, n, p, 2,
                            [](uint32_t cp) { return narrow_class(cp) == NarrowClass::Number; });
  }
  return p;
}

inline bool folds_to(uint8_t b, char lower) { return (b | 0x20) == uint8_t(lower); }

// "(?i:'s|'t|'re|'ve|'m|'ll|'d)" at an apostrophe: the contraction's length,
// or 0. Under case folding "s" also matches U+017F (LATIN SMALL LETTER LONG S).
inline size_t contraction_length(const uint8_t* s, size_t n, size_t p) {
  if (p + 1 >= n) return 0;
  const uint8_t c1 = s[p + 1];
  if (folds_to(c1, 's') || folds_to(c1, 't') || folds_to(c1, 'm') || folds_to(c1, 'd')) return 2;
  if (p + 2 >= n) return 0;
  const uint8_t c2 = s[p + 2];
  if (c1 == 0xC5 && c2 == 0xBF) return 3;
  if ((folds_to(c1, 'l') && folds_to(c2, 'l')) ||
      ((folds_to(c1, 'r') || folds_to(c1, 'v')) && folds_to(c2, 'e')))
    return 3;
  return 0;
}

template <class K> size_t family_next_piece_end(const uint8_t* s, size_t n, size_t p) {
  constexpr bool kWide = K::kWide;
  const uint8_t b = s[p];
  NarrowChar c;
  if (b < 0x80) {
    if (ascii_letter(b)) return letter_run_end<kWide>(s, n, p + 1);
    if (b == ' ') {
      // The space prefixes a word (rule of the letters) or an other run.
      if (p + 1 < n) {
        const NarrowChar next = family_char_at<kWide>(s, n, p + 1);
        if (next.cls == NarrowClass::Letter) return letter_run_end<kWide>(s, n, p + 1 + next.len);
        if (next.cls == NarrowClass::Other) return other_piece_end<kWide>(s, n, p + 1 + next.len);
      }
      return whitespace_piece_end<K>(s, n, p);
    }
    if (b == '\'') {
      if (const size_t len = contraction_length(s, n, p)) return p + len;
    }
    c = {ascii_narrow_class(b), 1};
  } else {
    c = family_char_at<kWide>(s, n, p);
  }
  switch (c.cls) {
  case NarrowClass::Letter: return letter_run_end<kWide>(s, n, p + c.len);
  case NarrowClass::Number: return number_piece_end<K>(s, n, p, c.len);
  case NarrowClass::Whitespace:
  case NarrowClass::Other: break;
  }
  // A prefix character (anything but CR, LF, a letter or a number) joins the
  // letters that follow it.
  const size_t q = p + c.len;
  if (q < n && !ascii_newline(b) && family_char_at<kWide>(s, n, q).cls == NarrowClass::Letter)
    return letter_run_end<kWide>(s, n, q);
  if (c.cls == NarrowClass::Other) return other_piece_end<kWide>(s, n, q);
  return whitespace_piece_end<K>(s, n, p);
}

// ---------------------------------------------------------------------------
// Block step.
//
// Every byte gets the class of its character (multi-byte characters give
// theirs to all of their bytes); only character leads can be piece starts.
// A lead starts a piece unless:
//  - letter: the character before is a letter, non-line-break whitespace
//    (which always starts a piece when a letter follows: it is the last of its
//    run), or an other character that itself starts a piece (the prefix);
//  - number: the character before is a number and, with digit groups, the
//    digit is not a multiple of three from the start of its run;
//  - other: the character before is other, or is the space byte (which then
//    starts the " ?" other piece);
//  - whitespace: see the whitespace masks below.
// Contractions are fixed up afterwards at the apostrophes that start pieces.
// Whatever depends on text far outside the block is looked up there with a
// bounded scan, or marked uncertain for the scalar matcher.

constexpr size_t kLookLimit = 128; // bounded scans before and after a block

enum class Known : uint8_t { No, Yes, Unknown };

// Whether the CR/LF byte run that ends at i (s[i - 1] is CR or LF) is the
// line-break tail of an other run: the character before the run is other.
template <bool Wide> Known newline_tail_before(const uint8_t* s, size_t n, size_t i) {
  const size_t floor = i > kLookLimit ? i - kLookLimit : 0;
  size_t j = i - 1;
  while (j > floor && ascii_newline(s[j - 1])) --j;
  if (j == 0) return Known::No;
  if (ascii_newline(s[j - 1])) return Known::Unknown;
  return class_of<Wide>(char_before(s, n, j).ch.cp) == NarrowClass::Other ? Known::Yes : Known::No;
}

// How many digits the ASCII digit run that ends at i has (s[i - 1] is a
// digit), or -1 when it is too long to count here or holds a non-ASCII
// number character.
int digits_before(const uint8_t* s, size_t n, size_t i) {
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
Known newline_ahead(const uint8_t* s, size_t n, size_t p) {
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

template <BlockMasksFn Masks, bool Wide, bool Groups>
BlockResult family_block_step(const uint8_t* s, size_t n, size_t i) {
  const BlockMasks m = Masks(s + i);
  const auto classify = [](uint32_t cp) { return family_class<Wide>(cp); };
  const CharBeforeBlock before = char_before_block(s, n, i, classify);
  const BlockClasses c = classify_block(s, n, i, m, before, classify);
  const uint64_t L = c.letters, D = c.numbers, W = c.whitespace, cont = c.cont;
  const uint64_t S = m.spaces, NL = m.newlines;
  uint64_t uncertain = 0;

  // Carry-in: the character that ends just before the block (or straddles
  // its start).
  const bool pL = before.is(NarrowClass::Letter), pD = before.is(NarrowClass::Number);
  const bool pW = before.is(NarrowClass::Whitespace), pO = before.is(NarrowClass::Other);
  const bool pS = before.cp == 0x20, pNL = before.cp == 0x0A || before.cp == 0x0D;
  const bool straddle = before.tail != 0;
  bool p_tail = false;        // it is a CR/LF of an other run's tail
  bool p_other_start = false; // it is an other character that starts a piece
  bool unknown_tail = false;
  int leading_digits = 0; // digits of the run it ends, when it is a digit
  if (pO) {
    if (before.start == 0) {
      p_other_start = true;
    } else {
      const CharAt before2 = char_before(s, n, before.start);
      p_other_start = before2.ch.cp != 0x20 && class_of<Wide>(before2.ch.cp) != NarrowClass::Other;
    }
  }
  if (pNL) {
    const Known tail = newline_tail_before<Wide>(s, n, i);
    p_tail = tail == Known::Yes;
    unknown_tail = tail == Known::Unknown;
  }
  if (Groups && pD) leading_digits = before.cp < 0x80 ? digits_before(s, n, i) : -1;

  const uint64_t leads = ~cont;
  const uint64_t O = ~(W | L | D);
  const uint64_t U = W & ~NL; // whitespace other than CR and LF
  const uint64_t prevL = L << 1 | pL, prevD = D << 1 | pD, prevW = W << 1 | pW;
  const uint64_t prevO = O << 1 | pO, prevS = S << 1 | pS, prevNL = NL << 1 | pNL;
  const uint64_t prevU = U << 1 | uint64_t(pW && !pNL);

  // Other characters that start a piece, and the bytes of those characters
  // (spread from the lead over the continuation bytes by a carry).
  const uint64_t other_starts = O & leads & ~(prevO | prevS);
  uint64_t x = other_starts | uint64_t(straddle && p_other_start);
  const uint64_t cx = cont | x;
  const uint64_t other_start_bytes = cx & ~(cx + x);
  const uint64_t prev_other_start = other_start_bytes << 1 | uint64_t(p_other_start && !straddle);

  uint64_t boundaries = L & leads & ~(prevL | prevU | prev_other_start);
  boundaries |= other_starts;

  // Numbers.
  if constexpr (Groups) {
    if (D) {
      // Group starts: run starts, then every third digit after them, by
      // doubling the reach (3, 6, 12, 24, 48) over spans of digits.
      uint64_t groups = D & leads & ~prevD;
      if (pD && (D & 1)) {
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
      boundaries |= D & leads & groups;
      // A non-ASCII number character makes its position and the rest of its
      // run uncertain (groups count characters, not bytes).
      if (c.wide_numbers) uncertain |= (D & ~(D + c.wide_numbers)) | c.wide_numbers;
    }
  } else {
    boundaries |= D & leads;
  }

  // Whitespace. The tail of an other run: CR/LF bytes right after it.
  const uint64_t tail_marks = NL & (prevO | uint64_t(p_tail));
  const uint64_t T = NL & ~(NL + tail_marks);
  const uint64_t prevT = T << 1 | uint64_t(p_tail);

  // The last character of each whitespace run.
  const WhitespaceRunEnds run_ends = whitespace_run_ends(s, n, i, c);
  const uint64_t last_ws = run_ends.last;

  const uint64_t u_leads = U & leads;
  boundaries |= u_leads & ~prevW;          // a run starts
  boundaries |= NL & ~prevW & ~prevO;      // a run starts with a line break (not a tail)
  boundaries |= u_leads & prevT;           // the run after a tail
  boundaries |= u_leads & prevW & last_ws; // a longer run gives back its last character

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
    if (more == Known::No) boundaries |= bit(k);
    if (more == Known::Unknown) uncertain |= ~uint64_t(0) << k;
  }
  if (unknown_tail) uncertain |= leading_run(W);

  // Contractions at the apostrophes that start pieces.
  fix_contractions(s, n, i, m.apostrophes & boundaries & ~uncertain, boundaries, uncertain,
                   contraction_length);
  return {boundaries & leads & ~uncertain, uncertain};
}

template <bool Wide, bool Groups> BlockStep step_in_form(ScanForm form) {
  switch (form) {
  case ScanForm::Portable: return family_block_step<block_masks_portable, Wide, Groups>;
  case ScanForm::Avx2:
    return isa_supported(Isa::Avx2) ? family_block_step<block_masks_avx2, Wide, Groups> : nullptr;
  case ScanForm::Avx512:
    return isa_supported(Isa::Avx512) ? family_block_step<block_masks_avx512, Wide, Groups>
                                      : nullptr;
  case ScanForm::Active:
    switch (active_isa()) {
    case Isa::Avx512: return family_block_step<block_masks_avx512, Wide, Groups>;
    case Isa::Avx2: return family_block_step<block_masks_avx2, Wide, Groups>;
    case Isa::Scalar: return nullptr;
    }
    return nullptr;
  case ScanForm::Scalar: return nullptr;
  }
  return nullptr;
}

} // namespace

size_t cl100k_next_piece_end(const uint8_t* s, size_t n, size_t p) {
  return family_next_piece_end<Cl100kTraits>(s, n, p);
}
size_t olmo3_next_piece_end(const uint8_t* s, size_t n, size_t p) {
  return family_next_piece_end<Olmo3Traits>(s, n, p);
}
size_t qwen2_next_piece_end(const uint8_t* s, size_t n, size_t p) {
  return family_next_piece_end<Qwen2Traits>(s, n, p);
}
size_t qwen3_5_next_piece_end(const uint8_t* s, size_t n, size_t p) {
  return family_next_piece_end<Qwen3_5Traits>(s, n, p);
}

BlockStep cl100k_family_block_step(PretokenizerKind kind, ScanForm form) {
  switch (kind) {
  case PretokenizerKind::Cl100k:
  case PretokenizerKind::Olmo3: return step_in_form<false, true>(form);
  case PretokenizerKind::Qwen2: return step_in_form<false, false>(form);
  case PretokenizerKind::Qwen3_5: return step_in_form<true, false>(form);
  case PretokenizerKind::R50k:
  case PretokenizerKind::DeepseekV3: break;
  }
  return nullptr;
}

} // namespace tessark::pretok
