// The pieces of a text under any kind: the iterator object against the
// callback loop, in the active form and the scalar matchers alone.
#include "pretokenize/pieces.hpp"
#include "random_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessark::pretok {
namespace {

using K = PretokenizerKind;

std::vector<ByteSpan> spans(K kind, std::string_view text, ScanForm form = ScanForm::Active) {
  std::vector<ByteSpan> out;
  for_each_piece(kind, form, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                 [&](ByteSpan p) { out.push_back(p); });
  return out;
}

TEST(PieceIterator, MatchesTheCallbackLoopForEveryKind) {
  testing::RandomText random(23);
  for (int k = 0; k < 300; ++k) {
    const std::string doc = random.document(random.pick(1500));
    for (const K kind : kAllKinds) {
      PieceIterator it(kind, reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
      EXPECT_EQ(it.kind(), kind);
      std::vector<ByteSpan> got;
      ByteSpan piece;
      while (it.next(piece)) got.push_back(piece);
      EXPECT_FALSE(it.next(piece)); // stays exhausted
      ASSERT_EQ(got, spans(kind, doc)) << kind_name(kind);
      ASSERT_EQ(got, spans(kind, doc, ScanForm::Scalar)) << kind_name(kind);
    }
  }
}

} // namespace
} // namespace tessark::pretok
