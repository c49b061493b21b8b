/*
 * Decodes a charsmap blob into trie units and a string area, then rewrites text through that trie
 * one grapheme cluster at a time. Parsing has to fill the units and strings first, because the
 * ASCII and CR LF tables are then computed by running the ordinary lookup over them. The fast
 * normalization answers from those tables where a cluster's extent is known from the bytes alone,
 * and hands the rest to the same cluster routine that the reference version uses throughout, so
 * both must give equal output.
 */
#include "bpe/precompiled.hpp"

#include "bpe/grapheme.hpp"
#include "pretokenize/unicode.hpp"
#include "util/utf8.hpp"

#include <cstring>

namespace tessark::bpe {
namespace {

// Builds the value with shifts, so neither host byte order nor alignment matters. The caller must
// guarantee four readable bytes.
uint32_t load_le32(const char* p) {
  const auto* b = reinterpret_cast<const uint8_t*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

bool has_leaf(uint32_t unit) { return (unit >> 8 & 1) != 0; }
uint32_t unit_value(uint32_t unit) { return unit & 0x7FFFFFFFu; }
uint32_t unit_label(uint32_t unit) { return unit & (0x80000000u | 0xFFu); }
// Bit 9 masked and shifted right by 6 gives a shift of 8 or 0. For unit 0xE00 the base is 3 and
// bit 9 is set, so the offset is 3 << 8 = 768.
uint32_t unit_offset(uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

} // namespace

Result<PrecompiledCharsmap> PrecompiledCharsmap::parse(std::string_view blob) {
  if (blob.size() < 4) return fail("Cannot parse precompiled_charsmap");
  const size_t trie_bytes = load_le32(blob.data()) / 4 * size_t(4);
  // The size check above keeps this subtraction from wrapping.
  if (blob.size() - 4 < trie_bytes) return fail("Cannot parse precompiled_charsmap");
  PrecompiledCharsmap map;
  map.units_.resize(trie_bytes / 4);
  for (size_t i = 0; i < map.units_.size(); ++i) map.units_[i] = load_le32(blob.data() + 4 + 4 * i);
  map.strings_.assign(blob.substr(4 + trie_bytes));
  // With the whole area valid, a replacement that starts on a character boundary and stops at a
  // NUL is valid too.
  if (!utf8::is_valid(reinterpret_cast<const uint8_t*>(map.strings_.data()), map.strings_.size()))
    return fail("Cannot parse precompiled_charsmap");

  map.printable_identity_ = true;
  for (unsigned b = 0; b < 128; ++b) {
    const char c = char(b);
    std::string& norm = map.ascii_[b];
    // A byte without a key maps to itself, as normalize_cluster would leave it.
    if (auto r = map.transform(std::string_view(&c, 1))) {
      norm.assign(*r);
    } else {
      norm.assign(1, c);
    }
    if (b >= 0x20 && b <= 0x7E && norm != std::string_view(&c, 1)) map.printable_identity_ = false;
  }
  // CR LF is a single cluster, so joining the two ascii_ entries could differ: a key for "\r"
  // alone also swallows the "\n".
  map.normalize_cluster(reinterpret_cast<const uint8_t*>("\r\n"), 2, map.crlf_);
  return map;
}

std::string PrecompiledCharsmap::blob() const {
  std::string out;
  out.reserve(4 + 4 * units_.size() + strings_.size());
  auto put_le32 = [&](uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out += char(v >> shift & 0xFF);
  };
  put_le32(uint32_t(4 * units_.size()));
  for (const uint32_t unit : units_) put_le32(unit);
  out += strings_;
  return out;
}

std::optional<std::string_view> PrecompiledCharsmap::transform(std::string_view chunk) const {
  const size_t count = units_.size();
  if (count == 0) return std::nullopt;
  uint32_t pos = unit_offset(units_[0]);
  for (const char ch : chunk) {
    const uint8_t byte = uint8_t(ch);
    pos ^= byte;
    if (pos >= count) return std::nullopt;
    const uint32_t unit = units_[pos];
    if (unit_label(unit) != byte) return std::nullopt;
    // Must come before the leaf test, since the value unit sits at the node's child base.
    pos ^= unit_offset(unit);
    if (has_leaf(unit)) {
      if (pos >= count) return std::nullopt;
      const size_t start = unit_value(units_[pos]);
      // The replacement runs from `start` to the next NUL or the end of the
      // area; it must start on a character boundary of the (valid) area.
      if (start > strings_.size()) return std::nullopt;
      // A start equal to the area's size passes and yields an empty replacement, which deletes the
      // key; nullopt means no key.
      if (start < strings_.size() && pretok::is_continuation(uint8_t(strings_[start])))
        return std::nullopt;
      const size_t nul = strings_.find('\0', start);
      const size_t end = nul == std::string::npos ? strings_.size() : nul;
      // The view points into strings_, so it must not outlive the map.
      return std::string_view(strings_).substr(start, end - start);
    }
  }
  return std::nullopt;
}

void PrecompiledCharsmap::normalize_cluster(const uint8_t* g, size_t len, std::string& out) const {
  const auto* text = reinterpret_cast<const char*>(g);
  if (len < 6) {
    if (auto r = transform(std::string_view(text, len))) {
      out += *r;
      return;
    }
  }
  for (size_t i = 0; i < len;) {
    const size_t char_len = pretok::decode_char(g, len, i).len;
    const std::string_view part(text + i, char_len);
    // A one-character cluster shorter than 6 bytes was looked up above.
    const bool looked_up = len < 6 && char_len == len;
    if (auto r = looked_up ? std::nullopt : transform(part)) {
      out += *r;
    } else {
      out += part;
    }
    i += char_len;
  }
}

void PrecompiledCharsmap::normalize_reference(std::string_view text, std::string& out) const {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    const size_t end = grapheme_end(s, n, i);
    normalize_cluster(s + i, end - i, out);
    i = end;
  }
}

void PrecompiledCharsmap::normalize(std::string_view text, std::string& out) const {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t b = s[i];
    if (b >= 0x80) {
      const size_t end = grapheme_end(s, n, i);
      normalize_cluster(s + i, end - i, out);
      i = end;
      continue;
    }
    if (b == '\r' && i + 1 < n && s[i + 1] == '\n') {
      out += crlf_;
      i += 2;
      continue;
    }
    // A printable character directly before a non-ASCII byte may start a
    // longer cluster (a combining mark follows); control characters never do.
    const bool printable = b >= 0x20 && b <= 0x7E;
    if (printable && printable_identity_) {
      size_t j = i + 1;
      while (j < n && s[j] >= 0x20 && s[j] <= 0x7E) ++j;
      // Gives back the last printable byte when a non-ASCII byte follows. For "abe" plus U+0301,
      // "ab" is copied and "e" is left to form a cluster with the mark; a run of one byte becomes
      // empty and falls through.
      if (j < n && s[j] >= 0x80) --j;
      if (j > i) {
        out.append(text.data() + i, j - i);
        i = j;
        continue;
      }
    }
    if (printable && i + 1 < n && s[i + 1] >= 0x80) {
      const size_t end = grapheme_end(s, n, i);
      normalize_cluster(s + i, end - i, out);
      i = end;
      continue;
    }
    out += ascii_[b];
    ++i;
  }
}

} // namespace tessark::bpe
