/*
 * Looks for a space at which a text can be cut, jumping from one space to the next until one
 * passes the tests on its neighbours and on added tokens. The cheap byte tests run before the
 * token search. SpacedTokens gathers the relevant tokens beforehand, and its longest length bounds
 * how far around a space they are searched.
 */
#include "pretokenize/safe_split.hpp"

#include <algorithm>
#include <cstring>

namespace tessark::pretok {
namespace {

bool ascii_letter_or_digit(uint8_t b) {
  return uint8_t((b | 0x20) - 0x61) < 26 || uint8_t(b - 0x30) < 10;
}
bool ascii_letter_byte(uint8_t b) { return uint8_t((b | 0x20) - 0x61) < 26; }

// Whether an occurrence of a spaced added token starts before w and ends
// after it, searching the window that any such occurrence lies in.
bool token_straddles(const uint8_t* text, size_t length, size_t w, const SpacedTokens& added) {
  // Needs a non-empty list, which the caller checks, or longest - 1 would wrap. With longest 5 and
  // w 10 the window is bytes 6 to 13.
  const size_t reach = added.longest - 1;
  const size_t lo = w > reach ? w - reach : 0;
  const size_t hi = std::min(length, w + reach);
  const std::string_view window(reinterpret_cast<const char*>(text) + lo, hi - lo);
  const size_t cut = w - lo;
  for (const std::string& token : added.tokens) {
    for (size_t at = window.find(token); at != std::string_view::npos && at < cut;
         at = window.find(token, at + 1)) {
      if (at + token.size() > cut) return true;
    }
  }
  return false;
}

} // namespace

void SpacedTokens::add(std::string_view token) {
  if (token.find(' ') == std::string_view::npos) return;
  tokens.emplace_back(token);
  longest = std::max(longest, token.size());
}

std::optional<size_t> find_safe_split(const uint8_t* text, size_t length, size_t search_start,
                                      const SpacedTokens& added) {
  size_t w = std::max<size_t>(search_start, 1);
  while (w + 1 < length) {
    // Stopping short of the last byte keeps text[w + 1] readable.
    const void* space = std::memchr(text + w, ' ', length - 1 - w);
    if (!space) return std::nullopt;
    w = size_t(static_cast<const uint8_t*>(space) - text);
    if (ascii_letter_or_digit(text[w - 1]) && ascii_letter_byte(text[w + 1]) &&
        (added.tokens.empty() || !token_straddles(text, length, w, added)))
      return w;
    ++w;
  }
  return std::nullopt;
}

} // namespace tessark::pretok
