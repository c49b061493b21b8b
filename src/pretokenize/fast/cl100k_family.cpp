#include "pretokenize/fast/cl100k_family.hpp"

#include "pretokenize/fast/block_step.hpp"
#include "pretokenize/fast/mask_avx2.hpp"
#include "pretokenize/fast/mask_avx512.hpp"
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
  return classed_char_at(
      s, n, p, [](uint8_t b) { return ascii_narrow_class(b); },
      [](uint32_t cp) { return family_class<Wide>(cp); });
}

template <bool Wide> inline NarrowClass class_of(uint32_t cp) {
  return cp < 0x80 ? ascii_narrow_class(uint8_t(cp)) : family_class<Wide>(cp);
}

template <bool Wide> size_t letter_run_end(const uint8_t* s, size_t n, size_t p) {
  return pretok::letter_run_end(
      s, n, p, [](uint32_t cp) { return family_class<Wide>(cp) == NarrowClass::Letter; });
}

// " ?[^\s\p{L}\p{N}]+[\r\n]*" from p inside the run of other characters.
template <bool Wide> size_t other_piece_end(const uint8_t* s, size_t n, size_t p) {
  return pretok::other_piece_end(
      s, n, p, [](uint32_t cp) { return family_class<Wide>(cp) == NarrowClass::Other; });
}

// ---------------------------------------------------------------------------
// Scalar matchers.

// How numbers make pieces: "\p{N}" one character each, "\p{N}{1,3}" groups
// of three from the start of a run, "(?:\p{N}{1,3})+" the whole run.
enum class Digits : uint8_t { Single, Groups, Runs };

struct Cl100kTraits {
  static constexpr bool kWide = false, kEndRunWhole = true;
  static constexpr Digits kDigits = Digits::Groups;
};
struct Cl100kDigitRunsTraits {
  static constexpr bool kWide = false, kEndRunWhole = true;
  static constexpr Digits kDigits = Digits::Runs;
};
struct Olmo3Traits {
  static constexpr bool kWide = false, kEndRunWhole = false;
  static constexpr Digits kDigits = Digits::Groups;
};
struct Qwen2Traits {
  static constexpr bool kWide = false, kEndRunWhole = false;
  static constexpr Digits kDigits = Digits::Single;
};
struct Qwen3_5Traits {
  static constexpr bool kWide = true, kEndRunWhole = false;
  static constexpr Digits kDigits = Digits::Single;
};

template <class K> size_t number_piece_end(const uint8_t* s, size_t n, size_t p, uint32_t len) {
  p += len;
  if constexpr (K::kDigits == Digits::Groups) {
    return number_group_end(s, n, p, 2,
                            [](uint32_t cp) { return narrow_class(cp) == NarrowClass::Number; });
  } else if constexpr (K::kDigits == Digits::Runs) {
    return narrow_run_end(s, n, p, NarrowClass::Number);
  }
  return p;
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
      return line_break_whitespace_end<K::kEndRunWhole>(s, n, p);
    }
    if (b == '\'') {
      if (const size_t len = folded_contraction_length(s, n, p)) return p + len;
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
  return line_break_whitespace_end<K::kEndRunWhole>(s, n, p);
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

// Inlined into each form's function with the masks of that form (kept in
// registers rather than passed through a call).
template <bool Wide, Digits Numbers>
[[gnu::always_inline]] inline BlockResult family_block_step(const uint8_t* s, size_t n, size_t i,
                                                            const BlockMasks& m) {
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
  if (Numbers == Digits::Groups && pD)
    leading_digits = before.cp < 0x80 ? digits_before(s, n, i) : -1;

  const uint64_t leads = ~cont;
  const uint64_t O = ~(W | L | D);
  const uint64_t U = W & ~NL; // whitespace other than CR and LF
  const uint64_t prevL = L << 1 | pL, prevO = O << 1 | pO, prevS = S << 1 | pS;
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
  if constexpr (Numbers == Digits::Groups) {
    boundaries |= digit_group_starts(D, leads, c.wide_numbers, pD, leading_digits, uncertain);
  } else if constexpr (Numbers == Digits::Runs) {
    boundaries |= D & leads & ~(D << 1 | uint64_t(pD));
  } else {
    boundaries |= D & leads;
  }

  // Whitespace. The tail of an other run: CR/LF bytes right after it.
  const uint64_t tail_marks = NL & (prevO | uint64_t(p_tail));
  const uint64_t T = NL & ~(NL + tail_marks);
  boundaries |= line_break_whitespace_starts(s, n, i, c, NL, T, pW, pNL, p_tail, uncertain);
  if (unknown_tail) uncertain |= leading_run(W);

  // Contractions at the apostrophes that start pieces.
  fix_contractions(s, n, i, m.apostrophes & boundaries & ~uncertain, boundaries, uncertain,
                   folded_contraction_length);
  return {boundaries & leads & ~uncertain, uncertain};
}

template <bool Wide, Digits Numbers>
BlockResult family_step_portable(const uint8_t* s, size_t n, size_t i) {
  return family_block_step<Wide, Numbers>(s, n, i, block_masks_portable(s + i));
}
template <bool Wide, Digits Numbers>
[[gnu::target(TESSARK_TARGET_AVX2)]] BlockResult family_step_avx2(const uint8_t* s, size_t n,
                                                                  size_t i) {
  return family_block_step<Wide, Numbers>(s, n, i, avx2::block_masks(s + i));
}
template <bool Wide, Digits Numbers>
[[gnu::target(TESSARK_TARGET_AVX512)]] BlockResult family_step_avx512(const uint8_t* s, size_t n,
                                                                      size_t i) {
  static const LetterPages pages = letter_pages([](uint32_t cp) { return family_class<Wide>(cp); });
  return family_block_step<Wide, Numbers>(s, n, i, avx512::block_masks(s + i, pages));
}

template <bool Wide, Digits Numbers>
constexpr BlockSteps kFamilySteps = {family_step_portable<Wide, Numbers>,
                                     family_step_avx2<Wide, Numbers>,
                                     family_step_avx512<Wide, Numbers>};

} // namespace

size_t cl100k_next_piece_end(const uint8_t* s, size_t n, size_t p) {
  return family_next_piece_end<Cl100kTraits>(s, n, p);
}
size_t cl100k_digit_runs_next_piece_end(const uint8_t* s, size_t n, size_t p) {
  return family_next_piece_end<Cl100kDigitRunsTraits>(s, n, p);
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

const BlockSteps kCl100kBlockSteps = kFamilySteps<false, Digits::Groups>;
const BlockSteps kCl100kDigitRunsBlockSteps = kFamilySteps<false, Digits::Runs>;
const BlockSteps kQwen2BlockSteps = kFamilySteps<false, Digits::Single>;
const BlockSteps kQwen3_5BlockSteps = kFamilySteps<true, Digits::Single>;

} // namespace tessark::pretok
