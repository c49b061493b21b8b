// The pieces of a text as byte spans, for tests that compare ways of scanning.
#pragma once

#include "pretokenize/pieces.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace tessark::testing {

inline std::vector<pretok::ByteSpan> spans(pretok::PretokenizerKind kind, std::string_view text,
                                           pretok::ScanForm form = pretok::ScanForm::Active) {
  std::vector<pretok::ByteSpan> out;
  pretok::for_each_piece(kind, form, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                         [&](pretok::ByteSpan p) { out.push_back(p); });
  return out;
}

inline bool same_spans(const std::vector<pretok::ByteSpan>& a,
                       const std::vector<pretok::ByteSpan>& b) {
  return std::equal(
      a.begin(), a.end(), b.begin(), b.end(),
      [](pretok::ByteSpan x, pretok::ByteSpan y) { return x.start == y.start && x.end == y.end; });
}

} // namespace tessark::testing
