#include "load_tokenizer/hf_byte_level.hpp"

#include "bpe/byte_alphabet.hpp"
#include "pretokenize/split_patterns.hpp"
#include "util/thread_pool.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace tessark::hf {

namespace {

// Split regexes of the record tree, depth first, in order.
void collect_split_patterns(const PreTokenizerJson& pre, std::vector<std::string_view>& out) {
  if (pre.type == "Split" && pre.pattern && pre.pattern->regex) out.push_back(*pre.pattern->regex);
  for (const PreTokenizerJson& child : pre.pretokenizers) collect_split_patterns(child, out);
}

} // namespace

Result<pretok::PretokenizerKind>
select_pretokenizer_kind(const std::optional<PreTokenizerJson>& pre) {
  if (!pre) return pretok::PretokenizerKind::R50k;
  std::vector<std::string_view> patterns;
  collect_split_patterns(*pre, patterns);
  if (!patterns.empty()) return pretok::kind_for_split_patterns(patterns);
  if (pre->type == "ByteLevel") return pretok::PretokenizerKind::R50k;
  return fail("Unsupported pre_tokenizer type: " + pre->type + " (no Split regex found)");
}

Result<bool> normalizer_nfc(const NormalizerJson& normalizer) {
  if (normalizer.type == "NFC") return true;
  if (normalizer.type != "Sequence") return fail("Unsupported normalizer type: " + normalizer.type);
  bool nfc = false;
  for (const NormalizerJson& step : normalizer.normalizers) {
    auto member = normalizer_nfc(step);
    if (!member) return member;
    nfc = nfc || *member;
  }
  return nfc;
}

Result<bpe::Tokenizer> build_byte_level_tokenizer(const TokenizerJson& json) {
  const Model& model = json.model;
  if (model.type != "BPE") return fail("Unsupported model type: " + model.type + " (expected BPE)");
  if (model.byte_fallback)
    return fail("byte_fallback tokenizers should use load_hf_sentencepiece instead");

  // Vocabulary: entry i holds the bytes of the string with id i. Merges are
  // resolved against the strings written in the byte-level alphabet first
  // (that is how merges are written), then against literal ones with the
  // same bytes.
  uint32_t largest = 0;
  for (const auto& entry : model.vocab) largest = std::max(largest, entry.second);
  bpe::TokenizerParts parts;
  parts.vocab.resize(model.vocab.empty() ? 1 : size_t(largest) + 1);
  bpe::TokenIds alphabet_ids; // a string's bytes are unique among these
  alphabet_ids.reserve(model.vocab.size());
  bpe::TokenIds literal_ids; // first string wins
  std::string bytes;
  for (const auto& [text, id] : model.vocab) {
    bytes.clear();
    const bool in_alphabet = bpe::append_byte_level_decoded(text, bytes);
    parts.vocab[id] = bpe::SharedBytes(bytes);
    if (in_alphabet)
      alphabet_ids.emplace(bytes, id);
    else
      literal_ids.try_emplace(bytes, id);
  }
  auto lookup = [&](const std::string& key) -> uint32_t {
    if (auto it = alphabet_ids.find(key); it != alphabet_ids.end()) return it->second;
    if (auto it = literal_ids.find(key); it != literal_ids.end()) return it->second;
    return bpe::kNoToken;
  };

  // Added tokens fill their id's entry only when it has no bytes yet.
  for (const AddedToken& token : json.added_tokens) {
    if (token.id >= parts.vocab.size()) parts.vocab.resize(size_t(token.id) + 1);
    if (parts.vocab[token.id].empty()) parts.vocab[token.id] = bpe::SharedBytes(token.content);
  }

  // Merges in file order; a pair keeps the merged id of its first occurrence,
  // and merges naming strings outside the vocabulary are skipped. Resolving
  // the strings (three lookups in a large map per merge) is most of the load
  // time, so it runs on the pool; the table is then filled in file order.
  struct Resolved {
    uint32_t left, right, merged;
  };
  const size_t merge_count = model.merges.size();
  std::vector<Resolved> resolved(merge_count);
  constexpr size_t kMergesPerTask = 16384;
  parallel_for_each_index((merge_count + kMergesPerTask - 1) / kMergesPerTask, [&](size_t task) {
    std::string left, right;
    const size_t end = std::min(merge_count, (task + 1) * kMergesPerTask);
    for (size_t i = task * kMergesPerTask; i < end; ++i) {
      Resolved& out = resolved[i];
      out.merged = bpe::kNoToken;
      left.clear();
      right.clear();
      bpe::append_byte_level_decoded(model.merges[i].first, left);
      bpe::append_byte_level_decoded(model.merges[i].second, right);
      if ((out.left = lookup(left)) == bpe::kNoToken) continue;
      if ((out.right = lookup(right)) == bpe::kNoToken) continue;
      left += right;
      out.merged = lookup(left);
    }
  });
  parts.merges.reserve(merge_count);
  for (const Resolved& m : resolved) {
    if (m.merged != bpe::kNoToken && parts.merges.find(m.left, m.right) == bpe::kNoToken)
      parts.merges.insert(m.left, m.right, m.merged);
  }

  auto remapping = bpe::build_byte_remapping(parts.vocab);
  if (!remapping) return fail(std::move(remapping.error()));
  parts.byte_remapping = *remapping;
  parts.token_ids = bpe::build_token_ids(parts.vocab);

  auto kind = select_pretokenizer_kind(json.pre_tokenizer);
  if (!kind) return fail(std::move(kind.error()));
  parts.pretokenizer_kind = *kind;

  if (json.normalizer) {
    auto nfc = normalizer_nfc(*json.normalizer);
    if (!nfc) return fail(std::move(nfc.error()));
    parts.normalize_nfc = *nfc;
  }

  // A pretoken spells its vocabulary string in the byte-level alphabet, so
  // only strings written in the alphabet can match it whole.
  if (model.ignore_merges)
    parts.whole_pretoken_ids = std::make_shared<const bpe::TokenIds>(std::move(alphabet_ids));

  parts.added_tokens.reserve(json.added_tokens.size());
  for (const AddedToken& token : json.added_tokens)
    parts.added_tokens.emplace_back(token.content, token.id);
  return bpe::Tokenizer::from_parts(std::move(parts));
}

} // namespace tessark::hf
