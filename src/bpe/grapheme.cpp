/*
 * Finds where a user-perceived character (a Unicode grapheme cluster) ends in a byte string.
 * Starting at a position, it decodes one character at a time, gets its break properties from ICU,
 * and extends the cluster until a pair of neighbours must be split. Most rules look only at that
 * pair; emoji joined by ZWJ and flag pairs also need state carried from earlier characters.
 */
#include "bpe/grapheme.hpp"

#include "pretokenize/unicode.hpp"

#include <unicode/uchar.h>

namespace tessark::bpe {
namespace {

enum class Gcb : uint8_t {
  Other,
  CR,
  LF,
  Control,
  Extend,
  Zwj,
  RegionalIndicator,
  Prepend,
  SpacingMark,
  L,
  V,
  T,
  LV,
  LVT,
};

// ICU reports the pictographic flag separately from the break class, so a character carries both.
struct BreakClass {
  Gcb gcb;
  bool pictographic;
};

BreakClass classify(uint32_t cp) {
  // Treated as a control, an undecodable sequence joins neither neighbour, and ICU is not asked
  // about it.
  if (cp == pretok::kInvalidCodePoint) return {Gcb::Control, false};
  const bool pict = u_hasBinaryProperty(UChar32(cp), UCHAR_EXTENDED_PICTOGRAPHIC);
  switch (u_getIntPropertyValue(UChar32(cp), UCHAR_GRAPHEME_CLUSTER_BREAK)) {
  case U_GCB_CR: return {Gcb::CR, pict};
  case U_GCB_LF: return {Gcb::LF, pict};
  case U_GCB_CONTROL: return {Gcb::Control, pict};
  case U_GCB_EXTEND: return {Gcb::Extend, pict};
  case U_GCB_ZWJ: return {Gcb::Zwj, pict};
  case U_GCB_REGIONAL_INDICATOR: return {Gcb::RegionalIndicator, pict};
  case U_GCB_PREPEND: return {Gcb::Prepend, pict};
  case U_GCB_SPACING_MARK: return {Gcb::SpacingMark, pict};
  case U_GCB_L: return {Gcb::L, pict};
  case U_GCB_V: return {Gcb::V, pict};
  case U_GCB_T: return {Gcb::T, pict};
  case U_GCB_LV: return {Gcb::LV, pict};
  case U_GCB_LVT: return {Gcb::LVT, pict};
  default: return {Gcb::Other, pict};
  }
}

bool is_control(Gcb g) { return g == Gcb::Control || g == Gcb::CR || g == Gcb::LF; }

// Where the emoji-sequence rule stands after the last character.
enum class Emoji : uint8_t { None, Pictographic, PictographicZwj };

} // namespace

// The first character is decoded before any bounds check here, so pos must be below n.
size_t grapheme_end(const uint8_t* s, size_t n, size_t pos) {
  pretok::DecodedChar ch = pretok::decode_char(s, n, pos);
  BreakClass prev = classify(ch.cp);
  size_t i = pos + ch.len;
  Emoji emoji = prev.pictographic ? Emoji::Pictographic : Emoji::None;
  size_t regional = prev.gcb == Gcb::RegionalIndicator ? 1 : 0;
  while (i < n) {
    // Nearly all text breaks between two ASCII characters (CR LF aside).
    if (s[i] < 0x80 && s[i - 1] < 0x80 && !(s[i - 1] == '\r' && s[i] == '\n')) break;
    ch = pretok::decode_char(s, n, i);
    const BreakClass cur = classify(ch.cp);
    bool join;
    if (prev.gcb == Gcb::CR && cur.gcb == Gcb::LF) {
      join = true;
    } else if (is_control(prev.gcb) || is_control(cur.gcb)) {
      // Tested before the Extend rule: a combining mark after a newline starts its own cluster.
      join = false;
    } else if (prev.gcb == Gcb::L) {
      // This branch hides the general Extend rule below, so those classes are repeated here.
      join = cur.gcb == Gcb::L || cur.gcb == Gcb::V || cur.gcb == Gcb::LV || cur.gcb == Gcb::LVT ||
             cur.gcb == Gcb::Extend || cur.gcb == Gcb::Zwj || cur.gcb == Gcb::SpacingMark;
    } else if ((prev.gcb == Gcb::LV || prev.gcb == Gcb::V) &&
               (cur.gcb == Gcb::V || cur.gcb == Gcb::T)) {
      join = true;
    } else if ((prev.gcb == Gcb::LVT || prev.gcb == Gcb::T) && cur.gcb == Gcb::T) {
      join = true;
    } else if (cur.gcb == Gcb::Extend || cur.gcb == Gcb::Zwj || cur.gcb == Gcb::SpacingMark) {
      join = true;
    } else if (prev.gcb == Gcb::Prepend) {
      join = true;
    } else if (prev.gcb == Gcb::Zwj && cur.pictographic && emoji == Emoji::PictographicZwj) {
      join = true;
    } else if (prev.gcb == Gcb::RegionalIndicator && cur.gcb == Gcb::RegionalIndicator) {
      // regional counts the run ending at prev. With four indicators, the second joins (1 is odd)
      // and the third breaks (2 is even), giving two flags.
      join = regional % 2 == 1;
    } else {
      join = false;
    }
    if (!join) break;
    if (cur.pictographic) {
      emoji = Emoji::Pictographic;
    } else if (cur.gcb == Gcb::Extend && emoji == Emoji::Pictographic) {
      // stays
    } else if (cur.gcb == Gcb::Zwj && emoji == Emoji::Pictographic) {
      emoji = Emoji::PictographicZwj;
    } else {
      // A second ZWJ in a row also lands here, so a following pictograph no longer joins.
      emoji = Emoji::None;
    }
    regional = cur.gcb == Gcb::RegionalIndicator ? regional + 1 : 0;
    prev = cur;
    i += ch.len;
  }
  return i;
}

} // namespace tessark::bpe
