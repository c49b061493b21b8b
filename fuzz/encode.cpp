// Encoding arbitrary bytes under every pretokenizer kind: the scalar
// matcher, the portable block step and every vector block step the
// processor has cut the same pieces, which tile the text; a byte-level
// tokenizer's ids are those of every piece merged whole (no cache, no split
// into parts) and decode back to the text. The walk (BacktrackMerge) and the
// byte pair path give every piece, and the whole input taken as one piece,
// the ids of the plain merge of its bytes, under small merges, merges grown
// from common letters and those merges listed out of order.
#include "bpe/backtrack_merge.hpp"
#include "bpe/byte_level.hpp"
#include "fuzz_targets.hpp"
#include "pretokenize/pieces.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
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

// A model and the merge routines' tables over it.
struct MergeModel {
  bpe::Vocab vocab;
  bpe::MergeMap merges;
  std::optional<bpe::ByteRemapping> remapping;
  std::unique_ptr<bpe::MergeIndex> index;
  std::shared_ptr<const bpe::BacktrackMerge> walk;

  void finish() {
    index = std::make_unique<bpe::MergeIndex>(merges, remapping, vocab);
    walk = bpe::BacktrackMerge::build(merges, *index, remapping, vocab);
    FUZZ_CHECK(walk != nullptr);
  }
};

// The small merges above; 600 tokens grown from common letters and UTF-8
// lead bytes, each two existing tokens joined, in the order made (ids
// following the merges) or shuffled (ids out of merge order, merges listed
// before their parts').
const std::array<MergeModel, 3>& merge_models() {
  static const std::array<MergeModel, 3> models = [] {
    std::array<MergeModel, 3> m;
    const auto small = bpe::Tokenizer::from_ranks(small_ranks());
    FUZZ_CHECK(small.has_value());
    m[0].vocab = small->vocab();
    m[0].merges = small->merges();
    m[0].remapping = small->byte_remapping();
    std::mt19937_64 rng(11);
    const std::string letters = " etaoinsh\n\xc3\xa9\xe3\x81";
    bpe::Vocab vocab;
    for (unsigned b = 0; b < 256; ++b) vocab.emplace_back(std::string(1, char(b)));
    std::unordered_set<std::string> known;
    std::vector<bpe::MergeRule> rules;
    while (rules.size() < 600) {
      const auto pick = [&]() -> bpe::TokenId {
        if (rules.empty() || rng() % 3 == 0) return uint8_t(letters[rng() % letters.size()]);
        return rules[rng() % rules.size()].merged;
      };
      const bpe::TokenId left = pick(), right = pick();
      std::string bytes = std::string(vocab[left].view()) + std::string(vocab[right].view());
      if (bytes.size() > 12 || !known.insert(bytes).second) continue;
      rules.push_back({left, right, bpe::TokenId(vocab.size())});
      vocab.emplace_back(std::move(bytes));
    }
    m[1].vocab = m[2].vocab = vocab;
    m[1].merges = bpe::MergeMap::in_priority_order(rules);
    std::shuffle(rules.begin(), rules.end(), rng);
    m[2].merges = bpe::MergeMap::in_priority_order(rules);
    for (MergeModel& model : m) model.finish();
    return m;
  }();
  return models;
}

// The plain merge of the bytes, the byte pair path and the walk (when it
// takes the input) agree.
void check_merges(const MergeModel& model, std::string_view piece) {
  const auto* p = reinterpret_cast<const uint8_t*>(piece.data());
  std::vector<bpe::TokenId> plain, got;
  bpe::MergeWorkspace workspace;
  for (const uint8_t b : piece) plain.push_back(model.remapping ? (*model.remapping)[b] : b);
  bpe::bpe_merge(model.merges, plain, workspace);
  bpe::bpe_merge_bytes(model.merges, *model.index, model.remapping, p, piece.size(), got,
                       workspace);
  FUZZ_CHECK(got == plain);
  if (model.walk->merge(model.merges, *model.index, p, piece.size(), got, workspace))
    FUZZ_CHECK(got == plain);
}

} // namespace

int encode(const uint8_t* data, size_t size) {
  const std::string_view text = as_text(data, size);
  for (const pretok::PretokenizerKind kind : pretok::kAllKinds) {
    check_pieces(kind, text);
    check_round_trip(kind, text);
  }
  // Tokenizers of the grown merges, in order and shuffled (built from parts:
  // their caches start with the tokens the walk finds whole), against every
  // piece merged whole.
  static std::array<std::unique_ptr<bpe::Tokenizer>, 2> grown;
  for (size_t i = 0; i < grown.size(); ++i) {
    if (!grown[i]) {
      const MergeModel& model = merge_models()[i + 1];
      bpe::TokenizerParts parts;
      parts.vocab = model.vocab;
      parts.token_ids = bpe::build_token_ids(model.vocab);
      parts.merges = model.merges;
      grown[i] = std::make_unique<bpe::Tokenizer>(bpe::Tokenizer::from_parts(std::move(parts)));
    }
    std::vector<bpe::TokenId> ids;
    grown[i]->encode_document(text, ids);
    FUZZ_CHECK(ids == merged_pieces(*grown[i], text));
  }
  for (const MergeModel& model : merge_models()) {
    check_merges(model, text);
    for (const pretok::ByteSpan& piece :
         pieces_of(pretok::PretokenizerKind::R50k, pretok::ScanForm::Scalar, text))
      check_merges(model, text.substr(piece.start, piece.end - piece.start));
  }
  return 0;
}

} // namespace tessark::fuzz
