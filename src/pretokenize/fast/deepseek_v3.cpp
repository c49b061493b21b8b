#include "pretokenize/fast/deepseek_v3.hpp"

#include "pretokenize/fast/runs.hpp"
#include "pretokenize/unicode.hpp"

#include <array>

namespace tessark::pretok {
namespace {

// What a character is to the three steps. Number and the three CJK classes
// end a plain segment; inside a CJK run everything that is not CJK ends it.
enum class Ds : uint8_t {
  Word,     // \p{L} or \p{M}
  Punct,    // \p{P} or \p{S}
  Space,    // \s
  Leftover, // none of these (controls, format characters, unassigned, ...)
  Number,   // \p{N}
  CjkWord,  // a letter or mark in the ranges of step 2
  CjkPunct,
  CjkOther,
};

struct DsChar {
  Ds cls;
  uint32_t len;
};

constexpr std::array<Ds, 128> make_ascii_classes() {
  std::array<Ds, 128> t{};
  for (unsigned b = 0; b < 128; ++b) {
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'))
      t[b] = Ds::Word;
    else if (b >= '0' && b <= '9')
      t[b] = Ds::Number;
    else if (b == ' ' || (b >= 0x09 && b <= 0x0D))
      t[b] = Ds::Space;
    else if (b > 0x20 && b < 0x7F)
      t[b] = Ds::Punct; // what remains of the printable range
    else
      t[b] = Ds::Leftover;
  }
  return t;
}
constexpr std::array<Ds, 128> kAscii = make_ascii_classes();

inline bool cjk(uint32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FA5) || (cp >= 0x3040 && cp <= 0x30FF);
}

inline Ds class_of(uint32_t cp) {
  const WideClass w = wide_class(cp);
  if (w == WideClass::Number) return Ds::Number;
  if (cjk(cp)) {
    switch (w) {
    case WideClass::Letter:
    case WideClass::Mark: return Ds::CjkWord;
    case WideClass::PunctOrSymbol: return Ds::CjkPunct;
    default: return Ds::CjkOther;
    }
  }
  switch (w) {
  case WideClass::Letter:
  case WideClass::Mark: return Ds::Word;
  case WideClass::Whitespace: return Ds::Space;
  case WideClass::PunctOrSymbol: return Ds::Punct;
  default: return Ds::Leftover;
  }
}

inline DsChar char_at(const uint8_t* s, size_t n, size_t p) {
  const uint8_t b = s[p];
  if (b < 0x80) return {kAscii[b], 1};
  const DecodedChar ch = decode_char(s, n, p);
  return {class_of(ch.cp), ch.len};
}

inline bool class_at(const uint8_t* s, size_t n, size_t p, Ds cls) {
  return p < n && char_at(s, n, p).cls == cls;
}

inline bool ends_segment(Ds cls) { return cls >= Ds::Number; }

// Maximal run of word characters of a plain segment.
size_t word_run_end(const uint8_t* s, size_t n, size_t p) {
  return letter_run_end(s, n, p, [](uint32_t cp) { return class_of(cp) == Ds::Word; });
}

size_t ascii_letter_run_end(const uint8_t* s, size_t n, size_t p) {
  while (p + 8 <= n) {
    const unsigned k = ascii_letter_prefix8(s + p);
    p += k;
    if (k < 8) return p;
  }
  while (p < n && ascii_letter(s[p])) ++p;
  return p;
}

// Run of characters of one class (used for punctuation and inside CJK runs).
size_t class_run_end(const uint8_t* s, size_t n, size_t p, Ds cls) {
  while (p < n) {
    const uint8_t b = s[p];
    if (b < 0x80) {
      if (kAscii[b] != cls) return p;
      ++p;
      continue;
    }
    const DecodedChar ch = decode_char(s, n, p);
    if (class_of(ch.cp) != cls) return p;
    p += ch.len;
  }
  return n;
}

// " ?[\p{P}\p{S}]+[\r\n]*" from the first punctuation character after the
// optional space.
size_t punct_piece_end(const uint8_t* s, size_t n, size_t p) {
  p = class_run_end(s, n, p, Ds::Punct);
  while (p < n && ascii_newline(s[p])) ++p;
  return p;
}

// "\s*[\r\n]+|\s+(?!\S)|\s+" inside a plain segment: the end of the segment
// (a number or CJK character, or the end of the text) ends the run like the
// end of the text does.
size_t whitespace_piece_end(const uint8_t* s, size_t n, size_t p) {
  size_t after_newline = 0;
  size_t last = p;
  unsigned count = 0;
  DsChar c{Ds::Leftover, 0};
  while (p < n) {
    c = char_at(s, n, p);
    if (c.cls != Ds::Space) break;
    if (ascii_newline(s[p])) after_newline = p + 1;
    last = p;
    p += c.len;
    ++count;
  }
  if (after_newline) return after_newline;
  if (p == n || ends_segment(c.cls) || count < 2) return p;
  return last;
}

// Characters at which no alternative of step 3 matches stay together as one
// piece, except that the last of them begins the next piece when a word
// follows (it is that word's prefix).
size_t leftover_piece_end(const uint8_t* s, size_t n, size_t p, Ds leftover, Ds word) {
  const size_t start = p;
  size_t last = p;
  while (p < n) {
    const DsChar c = char_at(s, n, p);
    if (c.cls != leftover) {
      if (c.cls == word && last > start) return last;
      break;
    }
    last = p;
    p += c.len;
  }
  return p;
}

size_t wide_number_group_end(const uint8_t* s, size_t n, size_t p) {
  return number_group_end(s, n, p, 3,
                          [](uint32_t cp) { return wide_class(cp) == WideClass::Number; });
}

// A piece inside a run of CJK characters: step 3 restricted to the run.
size_t cjk_piece_end(const uint8_t* s, size_t n, size_t p, DsChar c) {
  switch (c.cls) {
  case Ds::CjkWord: return class_run_end(s, n, p + c.len, Ds::CjkWord);
  case Ds::CjkPunct: return class_run_end(s, n, p + c.len, Ds::CjkPunct);
  default: break;
  }
  if (class_at(s, n, p + c.len, Ds::CjkWord)) return class_run_end(s, n, p + c.len, Ds::CjkWord);
  return leftover_piece_end(s, n, p, Ds::CjkOther, Ds::CjkWord);
}

} // namespace

size_t deepseek_v3_next_piece_end(const uint8_t* s, size_t n, size_t p) {
  const uint8_t b = s[p];
  DsChar c;
  if (b < 0x80) {
    if (ascii_letter(b)) return word_run_end(s, n, p + 1);
    if (b == ' ' && p + 1 < n) {
      const uint8_t b1 = s[p + 1];
      if (ascii_letter(b1)) return word_run_end(s, n, p + 2);
      if (ascii_punct(b1)) return punct_piece_end(s, n, p + 2);
      if (b1 >= 0x80) {
        const DsChar next = char_at(s, n, p + 1);
        if (next.cls == Ds::Word) return word_run_end(s, n, p + 1 + next.len);
        if (next.cls == Ds::Punct) return punct_piece_end(s, n, p + 1 + next.len);
      }
      return whitespace_piece_end(s, n, p);
    }
    if (ascii_punct(b)) {
      if (p + 1 < n && ascii_letter(s[p + 1])) return ascii_letter_run_end(s, n, p + 2);
      return punct_piece_end(s, n, p + 1);
    }
    if (ascii_digit(b)) return wide_number_group_end(s, n, p);
    c = {kAscii[b], 1};
  } else {
    c = char_at(s, n, p);
  }
  switch (c.cls) {
  case Ds::Word: return word_run_end(s, n, p + c.len);
  case Ds::Punct: return punct_piece_end(s, n, p + c.len);
  case Ds::Number: return wide_number_group_end(s, n, p);
  case Ds::CjkWord:
  case Ds::CjkPunct:
  case Ds::CjkOther: return cjk_piece_end(s, n, p, c);
  case Ds::Space:
  case Ds::Leftover: break;
  }
  // Whitespace other than CR and LF, and leftover characters, prefix a word.
  const size_t q = p + c.len;
  if (!ascii_newline(b) && class_at(s, n, q, Ds::Word)) return word_run_end(s, n, q);
  if (c.cls == Ds::Space) return whitespace_piece_end(s, n, p);
  return leftover_piece_end(s, n, p, Ds::Leftover, Ds::Word);
}

} // namespace tessark::pretok
