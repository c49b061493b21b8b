// Encoding arbitrary bytes under every pretokenizer kind: the scalar
// matcher, the portable block step and every vector block step the
// processor has cut the same pieces, which tile the text; a byte-level
// tokenizer's ids are those of every piece merged whole (no cache, no split
// into parts) and decode back to the text.
#include "bpe/byte_level.hpp"
#include "fuzz_targets.hpp"
#include "pretokenize/pieces.hpp"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace tessark::fuzz {

namespace {

using Pieces = std::vector<pretok::ByteSpan>;

Pieces pieces_of(pretok::PretokenizerKind kind, pretok::ScanForm form, std::string_view text) {
  Pieces out;
  pretok::for_each_piece(kind, form, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                         [&](pretok::ByteSpan piece) { out.push_back(piece); });
  return out;
}

void check_pieces(pretok::PretokenizerKind kind, std::string_view text) {
  const Pieces scalar = pieces_of(kind, pretok::ScanForm::Scalar, text);
  size_t at = 0;
  for (const pretok::ByteSpan& piece : scalar) {
    FUZZ_CHECK(piece.start == at && piece.end > piece.start);
    at = piece.end;
  }
  FUZZ_CHECK(at == text.size());
  for (const pretok::ScanForm form :
       {pretok::ScanForm::Portable, pretok::ScanForm::Avx2, pretok::ScanForm::Avx512}) {
    if (pretok::scan_form_available(form)) FUZZ_CHECK(pieces_of(kind, form, text) == scalar);
  }
}

// Every byte plus a few merges of common pairs, so merging runs too.
std::vector<std::string> small_ranks() {
  std::vector<std::string> ranks;
  for (int b = 0; b < 256; ++b) ranks.emplace_back(1, char(b));
  for (const char* token : {"th", "he", "the", " t", " th", " the", "in", "ing", "  ", "    ", "12",
                            "123", "\xc3\xa9", "\n\n", "er", "re"})
    ranks.emplace_back(token);
  return ranks;
}

bpe::Tokenizer& tokenizer_for(pretok::PretokenizerKind kind) {
  static std::array<std::unique_ptr<bpe::Tokenizer>, std::size(pretok::kAllKinds)> tokenizers;
  auto& slot = tokenizers[size_t(kind)];
  if (!slot) {
    auto built = bpe::Tokenizer::from_ranks(small_ranks(), kind);
    FUZZ_CHECK(built.has_value());
    slot = std::make_unique<bpe::Tokenizer>(std::move(*built));
  }
  return *slot;
}

// Every piece merged whole from its bytes, with no cache and no split.
std::vector<bpe::TokenId> merged_pieces(const bpe::Tokenizer& tokenizer, std::string_view text) {
  std::vector<bpe::TokenId> ids, symbols;
  bpe::MergeWorkspace workspace;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (const pretok::ByteSpan& piece :
       pieces_of(tokenizer.pretokenizer_kind(), pretok::ScanForm::Scalar, text)) {
    symbols.clear();
    for (size_t i = piece.start; i < piece.end; ++i)
      symbols.push_back(tokenizer.byte_remapping() ? (*tokenizer.byte_remapping())[bytes[i]]
                                                   : bytes[i]);
    bpe::bpe_merge(tokenizer.merges(), symbols, workspace);
    ids.insert(ids.end(), symbols.begin(), symbols.end());
  }
  return ids;
}

void check_round_trip(pretok::PretokenizerKind kind, std::string_view text) {
  bpe::Tokenizer& tokenizer = tokenizer_for(kind);
  std::vector<bpe::TokenId> ids;
  tokenizer.encode_document(text, ids);
  FUZZ_CHECK(ids == merged_pieces(tokenizer, text));
  auto decoded = tokenizer.decode(ids);
  FUZZ_CHECK(decoded.has_value() && *decoded == text);
  // The second time comes from the cache: the same ids.
  std::vector<bpe::TokenId> again;
  tokenizer.encode_document(text, again);
  FUZZ_CHECK(again == ids);
}

} // namespace

int encode(const uint8_t* data, size_t size) {
  const std::string_view text = as_text(data, size);
  for (const pretok::PretokenizerKind kind : pretok::kAllKinds) {
    check_pieces(kind, text);
    check_round_trip(kind, text);
  }
  return 0;
}

} // namespace tessark::fuzz
