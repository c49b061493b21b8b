#include "pretokenize/fast/o200k.hpp"

#include "pretokenize/fast/block_step.hpp"
#include "pretokenize/fast/runs.hpp"
#include "pretokenize/unicode.hpp"

namespace tessark::pretok {
namespace {

using C = CasedClass;

constexpr unsigned set_of(C c) { return 1u << unsigned(c); }
constexpr unsigned kLetterLike =
    set_of(C::Upper) | set_of(C::Lower) | set_of(C::Caseless) | set_of(C::Mark);
constexpr unsigned kSecondRun = set_of(C::Lower) | set_of(C::Caseless) | set_of(C::Mark);
constexpr unsigned kOtherRun = set_of(C::Other) | set_of(C::Mark);
inline bool in(C c, unsigned set) { return set >> unsigned(c) & 1; }

inline C ascii_cased_class(uint8_t b) {
  if (uint8_t(b - 'a') < 26) return C::Lower;
  if (uint8_t(b - 'A') < 26) return C::Upper;
  if (ascii_digit(b)) return C::Number;
  if (ascii_whitespace(b)) return C::Whitespace;
  return C::Other;
}

inline C class_of(uint32_t cp) {
  return cp < 0x80 ? ascii_cased_class(uint8_t(cp)) : cased_class(cp);
}

using CasedChar = ClassedChar<C>;

inline CasedChar cased_char_at(const uint8_t* s, size_t n, size_t p) {
  return classed_char_at(
      s, n, p, [](uint8_t b) { return ascii_cased_class(b); },
      [](uint32_t cp) { return cased_class(cp); });
}

// ---------------------------------------------------------------------------
// Scalar matcher.

// "[\p{Ll}\p{Lm}\p{Lo}\p{M}]*" from p.
size_t second_run_end(const uint8_t* s, size_t n, size_t p) {
  return letter_run_end<true>(s, n, p, [](uint32_t cp) { return in(cased_class(cp), kSecondRun); });
}

// The body of a letter piece at q (a letter-like character), as alternatives
// 1 and 2 resolve it (see the header): R; R and the second run when a Lower
// letter follows R; else R up to its last Caseless letter or mark.
size_t body_end(const uint8_t* s, size_t n, size_t q) {
  size_t p = q, after_last_caseless = 0;
  while (p < n) {
    const CasedChar c = cased_char_at(s, n, p);
    if (c.cls == C::Upper) {
      p += c.len;
    } else if (c.cls == C::Caseless || c.cls == C::Mark) {
      p += c.len;
      after_last_caseless = p;
    } else if (c.cls == C::Lower) {
      return second_run_end(s, n, p + c.len);
    } else {
      break;
    }
  }
  return after_last_caseless ? after_last_caseless : p;
}

size_t letter_piece_end(const uint8_t* s, size_t n, size_t q) {
  const size_t end = body_end(s, n, q);
  return end < n && s[end] == '\'' ? end + folded_contraction_length(s, n, end) : end;
}

// " ?[^\s\p{L}\p{N}]+[\r\n/]*" from p inside the run: other characters and
// marks, then CR, LF and '/' bytes.
size_t other_piece_end(const uint8_t* s, size_t n, size_t p) {
  return pretok::other_piece_end<true>(s, n, p,
                                       [](uint32_t cp) { return in(cased_class(cp), kOtherRun); });
}

} // namespace

size_t o200k_next_piece_end(const uint8_t* s, size_t n, size_t p) {
  const uint8_t b = s[p];
  if (ascii_letter(b)) return letter_piece_end(s, n, p);
  const CasedChar c = cased_char_at(s, n, p);
  switch (c.cls) {
  case C::Upper:
  case C::Lower:
  case C::Caseless:
  case C::Mark: return letter_piece_end(s, n, p);
  case C::Number:
    return number_group_end(s, n, p + c.len, 2,
                            [](uint32_t cp) { return cased_class(cp) == C::Number; });
  case C::Whitespace:
    if (ascii_newline(b)) return line_break_whitespace_end<false>(s, n, p);
    break;
  case C::Other: break;
  }
  // A prefix (whitespace other than CR and LF, or other) joins the letters
  // that follow it; a space joins the other run that follows it.
  const size_t q = p + c.len;
  if (q < n) {
    const CasedChar next = cased_char_at(s, n, q);
    if (in(next.cls, kLetterLike)) return letter_piece_end(s, n, q);
    if (b == ' ' && next.cls == C::Other) return other_piece_end(s, n, q + next.len);
  }
  if (c.cls == C::Other) return other_piece_end(s, n, q);
  return line_break_whitespace_end<false>(s, n, p);
}

namespace {

// ---------------------------------------------------------------------------
// Block step.
//
// Every byte gets the class of its character; only character leads start
// pieces. The rules, as masks over the block:
//  - Tails: a CR or LF right after an other character (or after a mark that
//    is inside an other run, below) starts a tail, which takes every CR, LF
//    and '/' byte after it.
//  - Other runs: in a run of other characters and marks (tails left out),
//    an other character right after another, or right after a space, makes
//    the rest of the run one piece (alternative 4 matched before it; "A4"
//    below). Before that every other character starts a piece, and a mark
//    belongs to a letter piece (the prefix or body of alternative 1 or 2).
//  - Letter-like characters in letter pieces (not A4 marks, not the letters
//    of a contraction) continue the piece of a letter-like character, a
//    whitespace prefix or an other prefix before them; else they start one.
//    Inside such a run an Upper letter starts a piece after a Lower letter
//    (with only Caseless/Mark between: the "lower phase"), and after a
//    Caseless letter or mark in the upper phase when the run of Upper
//    letters it begins ends the letters.
//  - Numbers: groups of three. Whitespace: the shared line-break rules with
//    the tails above.
//  - Contractions: at an apostrophe right after a letter piece (not after
//    another contraction); the piece ends after it.
// What the character before the block means to these rules is worked out
// from the text before it with bounded scans; what cannot be is left to the
// scalar matcher.

enum class RunState : uint8_t { Fresh, AfterSpace, OtherStart, InA4, LetterMark, Tail, Unknown };
enum class Contraction : uint8_t { None, EndsHere, Crosses, Unknown };

// How deep the lookups before a block may call each other.
constexpr int kLookDepth = 4;

inline bool tail_byte(uint8_t b) { return ascii_newline(b) || b == '/'; }

RunState other_run_state(const uint8_t* s, size_t n, size_t end, int depth);

// Whether the CR, LF or '/' byte s[end - 1] is in a tail: its run of such
// bytes holds a CR or LF right after '/' (which ends an other run or is a
// tail already), or starts with a CR or LF right after an other character or
// an A4 mark.
Known tail_before(const uint8_t* s, size_t n, size_t end, int depth) {
  const size_t floor = end > kLookLimit ? end - kLookLimit : 0;
  size_t j = end - 1;
  while (true) {
    if (j > 0 && ascii_newline(s[j]) && s[j - 1] == '/') return Known::Yes;
    if (j == 0 || !tail_byte(s[j - 1])) break;
    if (j == floor) return Known::Unknown;
    --j;
  }
  if (j == 0 || !ascii_newline(s[j])) return Known::No;
  const C before = class_of(char_before(s, n, j).ch.cp);
  if (before == C::Other) return Known::Yes;
  if (before != C::Mark) return Known::No;
  if (depth == 0) return Known::Unknown;
  const RunState st = other_run_state(s, n, j, depth - 1);
  if (st == RunState::Unknown) return Known::Unknown;
  return st == RunState::InA4 ? Known::Yes : Known::No;
}

// The role of the other character or mark that ends at (or straddles) `end`:
// it starts a piece (OtherStart), is inside an A4 run, is a mark of a letter
// piece, or is a tail '/'. Found by walking back to the start of its run and
// forward again.
RunState other_run_state(const uint8_t* s, size_t n, size_t end, int depth) {
  size_t r = end;
  while (r > 0) {
    const CharAt ch = char_before(s, n, r);
    if (!in(class_of(ch.ch.cp), kOtherRun)) break;
    if (end - ch.start > kLookLimit) return RunState::Unknown;
    r = ch.start;
  }
  RunState st = RunState::Fresh;
  if (r > 0 && s[r - 1] == ' ') {
    st = RunState::AfterSpace;
  } else if (r > 0 && ascii_newline(s[r - 1]) && s[r] == '/') {
    if (depth == 0) return RunState::Unknown;
    const Known tail = tail_before(s, n, r, depth - 1);
    if (tail == Known::Unknown) return RunState::Unknown;
    if (tail == Known::Yes) {
      while (r < end && s[r] == '/') ++r;
      if (r == end) return RunState::Tail;
    }
  }
  for (size_t p = r; p < end;) {
    const CasedChar c = cased_char_at(s, n, p);
    if (c.cls == C::Mark) {
      if (st != RunState::InA4) st = RunState::LetterMark;
    } else {
      const bool joins = st == RunState::AfterSpace || st == RunState::OtherStart;
      st = joins || st == RunState::InA4 ? RunState::InA4 : RunState::OtherStart;
    }
    p += c.len;
  }
  return st;
}

Contraction contraction_at(const uint8_t* s, size_t n, size_t i, int depth);

// Whether the character that ends at a is letter-like and in a letter piece,
// and not the last letter of a contraction: a body a contraction may follow.
Known body_before(const uint8_t* s, size_t n, size_t a, int depth) {
  if (a == 0) return Known::No;
  if (depth == 0) return Known::Unknown;
  switch (class_of(char_before(s, n, a).ch.cp)) {
  case C::Upper:
  case C::Lower:
  case C::Caseless:
    switch (contraction_at(s, n, a, depth - 1)) {
    case Contraction::EndsHere: return Known::No;
    case Contraction::Unknown: return Known::Unknown;
    default: return Known::Yes;
    }
  case C::Mark:
    switch (other_run_state(s, n, a, depth - 1)) {
    case RunState::LetterMark: return Known::Yes;
    case RunState::Unknown: return Known::Unknown;
    default: return Known::No;
    }
  default: return Known::No;
  }
}

// Whether a contraction covers the byte before i, and whether it ends at i.
Contraction contraction_at(const uint8_t* s, size_t n, size_t i, int depth) {
  for (size_t back = 1; back <= 3 && back <= i; ++back) {
    const size_t a = i - back;
    if (s[a] != '\'') continue;
    const size_t len = folded_contraction_length(s, n, a);
    if (a + len < i) continue;
    // At most one apostrophe this near has a contraction reaching i.
    switch (body_before(s, n, a, depth)) {
    case Known::No: return Contraction::None;
    case Known::Unknown: return Contraction::Unknown;
    case Known::Yes: break;
    }
    return a + len == i ? Contraction::EndsHere : Contraction::Crosses;
  }
  return Contraction::None;
}

// Whether the letter-like run that ends at `end` is in the lower phase there:
// the nearest Upper or Lower letter before, past Caseless letters and marks,
// is Lower (and not the last letter of a contraction, after which a new body
// starts in the upper phase).
Known lower_phase_before(const uint8_t* s, size_t n, size_t end) {
  size_t r = end;
  while (r > 0 && end - r <= kLookLimit) {
    const CharAt ch = char_before(s, n, r);
    const C cls = class_of(ch.ch.cp);
    if (cls == C::Caseless || cls == C::Mark) {
      r = ch.start;
      continue;
    }
    if (cls != C::Lower) return Known::No;
    switch (contraction_at(s, n, r, kLookDepth)) {
    case Contraction::EndsHere: return Known::No;
    case Contraction::Unknown: return Known::Unknown;
    default: return Known::Yes;
    }
  }
  return r == 0 ? Known::No : Known::Unknown;
}

// Whether the run of Upper letters that goes on at p is followed by a
// letter-like character (which keeps it in the piece before it).
Known letter_after_upper_run(const uint8_t* s, size_t n, size_t p) {
  const size_t limit = std::min(n, p + kLookLimit);
  while (p < limit) {
    const CasedChar c = cased_char_at(s, n, p);
    if (c.cls != C::Upper) return in(c.cls, kLetterLike) ? Known::Yes : Known::No;
    p += c.len;
  }
  return p >= n ? Known::No : Known::Unknown;
}

// What the character before the block (ending at it or straddling its start)
// means to the rules.
struct Carry {
  bool fallback = false;      // too far to work out: the scalar matcher decides
  bool other = false;         // other (not a mark)
  bool other_in_run = false;  // other, not in a tail
  bool other_start = false;   // other, and starts a piece
  bool space = false;         // the space byte
  bool whitespace = false;    // whitespace, CR and LF included
  bool line_break = false;    // CR or LF
  bool in_tail = false;       // CR, LF or '/' in a tail
  bool in_a4 = false;         // other or mark inside an A4 run, after its first character
  bool mark_in_a4 = false;    // a mark inside an A4 run
  bool body = false;          // letter-like in a letter piece, not a contraction's letter
  bool body_caseless = false; // body, Caseless or Mark
  bool lower_phase = false;   // body, in the lower phase
  bool number = false;
  int leading_digits = 0; // digits of the run it ends, when it is a digit
};

bool may_be_contraction_letter(uint32_t cp) {
  if (cp == 0x17F) return true;
  if (cp >= 0x80 || !ascii_letter(uint8_t(cp))) return false;
  switch (cp | 0x20) {
  case 's':
  case 't':
  case 'm':
  case 'd':
  case 'l':
  case 'r':
  case 'v':
  case 'e': return true;
  default: return false;
  }
}

// The common cases, inline: an ASCII letter with no apostrophe right before
// it (which might make it a contraction's letter), and the space.
[[gnu::always_inline]] inline bool carry_in_fast(const uint8_t* s, size_t i, Carry& k) {
  const uint8_t x = s[i - 1];
  if (x == ' ') {
    k.whitespace = k.space = true;
    return true;
  }
  if (!ascii_letter(x) || (i >= 2 && s[i - 2] == '\'') || (i >= 3 && s[i - 3] == '\''))
    return false;
  k.body = true;
  k.lower_phase = x >= 'a';
  return true;
}

// Every case. `next_at`: where the character after it starts.
[[gnu::noinline]] Carry carry_in(const uint8_t* s, size_t n, size_t i, const CharAt& before, C cls,
                                 size_t next_at) {
  Carry k;
  const uint32_t cp = before.ch.cp;
  switch (cls) {
  case C::Number:
    k.number = true;
    k.leading_digits = cp < 0x80 ? digits_before(s, n, i) : -1;
    return k;
  case C::Whitespace:
    k.whitespace = true;
    k.space = cp == ' ';
    k.line_break = cp == '\n' || cp == '\r';
    if (k.line_break) {
      const Known tail = tail_before(s, n, i, kLookDepth);
      k.fallback = tail == Known::Unknown;
      k.in_tail = tail == Known::Yes;
    }
    return k;
  case C::Other: {
    k.other = true;
    if (cp == '/') {
      const Known tail = tail_before(s, n, i, kLookDepth);
      k.fallback = tail == Known::Unknown;
      k.in_tail = tail == Known::Yes;
      if (k.in_tail || k.fallback) return k;
    }
    k.other_in_run = true;
    if (cp == '\'' && contraction_at(s, n, i, kLookDepth) != Contraction::None) {
      k.fallback = true; // a contraction reaches into the block
      return k;
    }
    // Only a prefix join needs its role.
    if (next_at >= n || !in(cased_char_at(s, n, next_at).cls, kLetterLike)) return k;
    const RunState st = other_run_state(s, n, i, kLookDepth);
    k.fallback = st == RunState::Unknown;
    k.other_start = st == RunState::OtherStart;
    k.in_a4 = st == RunState::InA4;
    return k;
  }
  case C::Mark: {
    const RunState st = other_run_state(s, n, i, kLookDepth);
    k.fallback = st == RunState::Unknown;
    k.in_a4 = k.mark_in_a4 = st == RunState::InA4;
    k.body = k.body_caseless = st == RunState::LetterMark;
    return k;
  }
  case C::Upper:
  case C::Lower:
  case C::Caseless:
    if (may_be_contraction_letter(cp)) {
      const Contraction c = contraction_at(s, n, i, kLookDepth);
      if (c == Contraction::Crosses || c == Contraction::Unknown) {
        k.fallback = true;
        return k;
      }
      if (c == Contraction::EndsHere) return k;
    }
    k.body = true;
    k.body_caseless = cls == C::Caseless;
    k.lower_phase = cls == C::Lower;
    return k;
  }
  return k;
}

// Byte classes of a block: multi-byte characters give theirs to all of their
// bytes.
struct CasedBlock {
  BlockClasses c; // whitespace, numbers and the rest for the shared helpers
  uint64_t upper, lower, caseless, marks;

  [[gnu::always_inline]] void add(C cls, uint64_t bytes) {
    switch (cls) {
    case C::Upper: upper |= bytes; break;
    case C::Lower: lower |= bytes; break;
    case C::Caseless: caseless |= bytes; break;
    case C::Mark: marks |= bytes; break;
    case C::Number:
      c.numbers |= bytes;
      c.wide_numbers |= bytes;
      break;
    case C::Whitespace: c.whitespace |= bytes; break;
    case C::Other: break;
    }
  }
};

[[gnu::always_inline]] inline CasedBlock classify(const uint8_t* s, size_t n, size_t i,
                                                  const BlockMasks& m, const CaseMasks& cm,
                                                  C before_cls, uint64_t before_tail) {
  CasedBlock b{};
  b.c.whitespace = m.spaces | m.other_whitespace | m.newlines;
  b.c.numbers = m.digits;
  b.upper = cm.upper;
  b.lower = m.letters & ~cm.upper;
  b.c.cont = before_tail;
  if (before_tail) b.add(before_cls, before_tail);
  for (uint64_t rest = m.non_ascii & ~before_tail; rest;) {
    const unsigned k = unsigned(__builtin_ctzll(rest));
    const DecodedChar ch = decode_char(s, n, i + k);
    const uint64_t bytes = span_bits(k, ch.len);
    const C cls = cased_class(ch.cp);
    b.add(cls, bytes);
    if (cls == C::Whitespace) b.c.wide_ws_leads |= bit(k);
    b.c.cont |= bytes & ~bit(k);
    rest &= ~bytes;
  }
  return b;
}

// The piece starts of a block from its classes and carry. `Cl` and `Mk` are
// the block's caseless letters and marks: the step passes literal zeros for
// the many blocks that have neither, so that this body is also compiled
// without the work they need.
[[gnu::always_inline]] inline BlockResult
block_pieces(const uint8_t* s, size_t n, size_t i, const CasedBlockMasks& masks,
             const CasedBlock& b, const Carry& k, const CharAt& before, uint64_t Cl, uint64_t Mk) {
  const BlockMasks& m = masks.block;
  const CaseMasks& cm = masks.cases;
  const uint64_t Up = b.upper, Lw = b.lower;
  const uint64_t N = b.c.numbers, W = b.c.whitespace, leads = ~b.c.cont;
  const uint64_t NL = m.newlines, SP = m.spaces, AP = m.apostrophes;
  const uint64_t LL = Up | Lw | Cl | Mk;
  const uint64_t O = ~(LL | N | W);
  const uint64_t U = W & ~NL;
  const uint64_t NLS = NL | cm.slashes;
  uint64_t uncertain = 0;

  // Tails after other characters, then the other runs with them left out.
  const uint64_t marks0 = NL & (O << 1 | uint64_t(k.other));
  const uint64_t T0 = fill_from_first(NLS, marks0, k.in_tail);
  const uint64_t On = O & ~T0;
  const uint64_t joins =
      On & leads & (On << 1 | uint64_t(k.other_in_run) | SP << 1 | uint64_t(k.space));
  const uint64_t A4 = fill_from_first((On | Mk) & ~T0, joins, k.in_a4);
  const uint64_t MkA4 = Mk & A4;
  // Tails after A4 marks too; a '/' they add would change the other runs
  // after it (rare: the scalar matcher takes it from there).
  const uint64_t marks = marks0 | (NL & (MkA4 << 1 | uint64_t(k.mark_in_a4)));
  const uint64_t T = marks == marks0 ? T0 : fill_from_first(NLS, marks, k.in_tail);
  if (const uint64_t late = T & ~T0 & cm.slashes)
    uncertain |= ~uint64_t(0) << __builtin_ctzll(late);
  const uint64_t other_starts = On & ~T & ~A4; // bytes of other characters that start pieces

  // Contractions: at apostrophes right after a letter piece.
  const uint64_t body = LL & ~MkA4;
  uint64_t contraction_letters = 0, contraction_starts = 0, contraction_ends = 0;
  unsigned last_end = 64;
  for (uint64_t a = AP & (body << 1 | uint64_t(k.body)); a; a &= a - 1) {
    const unsigned z = unsigned(__builtin_ctzll(a));
    if (z == last_end) continue; // right after a contraction: not after a body
    if (z > 60) {
      uncertain |= ~uint64_t(0) << z;
      break;
    }
    const unsigned len = unsigned(folded_contraction_length(s, n, i + z));
    if (!len) continue;
    contraction_letters |= span_bits(z + 1, len - 1);
    contraction_starts |= bit(z);
    contraction_ends |= bit(z + len);
    last_end = z + len;
  }

  // Letter pieces.
  const uint64_t LLr = body & ~contraction_letters;
  const uint64_t prev_body = LLr << 1 | uint64_t(k.body);
  const uint64_t prev_prefix = (U << 1 | uint64_t(k.whitespace && !k.line_break)) |
                               (other_starts << 1 | uint64_t(k.other_start));
  uint64_t boundaries = LLr & leads & ~(prev_body | prev_prefix);

  const uint64_t B = (Cl | Mk) & LLr;
  bool lower_phase = k.lower_phase;
  if (k.body_caseless) {
    // The phase before the block matters only to an Upper letter right after
    // the leading Caseless letters and marks.
    const unsigned f = B == ~uint64_t(0) ? 64 : unsigned(__builtin_ctzll(~B));
    if (f < 64 && (Up >> f & 1)) {
      const Known phase = lower_phase_before(s, n, before.start + before.ch.len);
      if (phase == Known::Unknown) uncertain |= leading_run(LLr);
      lower_phase = phase == Known::Yes;
    }
  }
  const uint64_t lower = fill_from_first((Lw & LLr) | B, Lw & LLr, lower_phase);
  const uint64_t prev_lower = lower << 1 | uint64_t(lower_phase);
  const uint64_t upper_leads = Up & leads & LLr;
  boundaries |= upper_leads & prev_lower;
  for (uint64_t c = upper_leads & (B << 1 | uint64_t(k.body_caseless)) & ~prev_lower; c;
       c &= c - 1) {
    // An Upper run after a Caseless letter or mark in the upper phase: its
    // own piece when no letter-like character follows it.
    const unsigned z = unsigned(__builtin_ctzll(c));
    const uint64_t run = ~(Up >> z);
    const unsigned after = run ? z + unsigned(__builtin_ctzll(run)) : 64;
    Known letter;
    if (after < 64) {
      letter = (LL >> after & 1) ? Known::Yes : Known::No;
    } else {
      const CharAt last = char_before(s, n, i + 64);
      letter = letter_after_upper_run(s, n, last.start + last.ch.len);
    }
    if (letter == Known::No) boundaries |= bit(z);
    if (letter == Known::Unknown) uncertain |= ~uint64_t(0) << z;
  }

  // Other characters, numbers, whitespace.
  boundaries |= other_starts;
  boundaries |=
      digit_group_starts(N, leads, b.c.wide_numbers, k.number, k.leading_digits, uncertain);
  boundaries |= line_break_whitespace_starts(s, n, i, b.c, NL, T, k.whitespace, k.line_break,
                                             k.in_tail, uncertain);

  boundaries = (boundaries & ~contraction_starts) | contraction_ends;
  return {boundaries & leads & ~uncertain, uncertain};
}

template <CasedBlockMasksFn Masks> BlockResult o200k_step(const uint8_t* s, size_t n, size_t i) {
  const CasedBlockMasks masks = Masks(s + i);

  // The character before the block.
  CharAt before{0, {0, 0}};
  C before_cls = C::Other;
  uint64_t before_tail = 0;
  if (i > 0 && s[i - 1] < 0x80) {
    before = {i - 1, {s[i - 1], 1}};
    before_cls = ascii_cased_class(s[i - 1]);
  } else if (i > 0) {
    before = char_before(s, n, i);
    before_cls = class_of(before.ch.cp);
    const size_t end = before.start + before.ch.len;
    if (end > i) before_tail = span_bits(0, unsigned(end - i));
  }
  const CasedBlock b = classify(s, n, i, masks.block, masks.cases, before_cls, before_tail);

  Carry k;
  if (i > 0 && !carry_in_fast(s, i, k)) {
    k = carry_in(s, n, i, before, before_cls, before.start + before.ch.len);
    if (k.fallback) return {0, ~uint64_t(0)};
  }
  if (!(b.caseless | b.marks)) return block_pieces(s, n, i, masks, b, k, before, 0, 0);
  return block_pieces(s, n, i, masks, b, k, before, b.caseless, b.marks);
}

} // namespace

const BlockSteps kO200kBlockSteps = {o200k_step<cased_block_masks_portable>,
                                     o200k_step<cased_block_masks_avx2>,
                                     o200k_step<cased_block_masks_avx512>};

} // namespace tessark::pretok
