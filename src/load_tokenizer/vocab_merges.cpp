/*
 * Turns a vocabulary and merges given as byte strings into a byte-level tokenizer. The entries
 * become a table indexed by id, special tokens are checked against that table, and its inverse,
 * from bytes to id, resolves the merges to id triples. The first check that fails ends the build
 * and its error goes to the caller. Special tokens are added last, to the assembled tokenizer.
 */
#include "load_tokenizer/vocab_merges.hpp"

#include "load_tokenizer/hf_reader.hpp"

#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>

namespace tessark::load {
namespace {

std::unexpected<Error> bad_value(std::string message) {
  return fail(std::move(message), ErrorKind::Value);
}

// Moves the strings out of `entries`, so the caller's list is spent afterwards. Ids may have gaps:
// ids 0, 1 and 5 give six slots, with 2 to 4 left empty.
Result<bpe::Vocab> build_vocab(std::vector<std::pair<bpe::TokenId, std::string>>& entries) {
  bpe::TokenId largest = 0;
  for (const auto& [id, bytes] : entries) {
    // Checked for every entry before the table is sized by the largest id, so one huge id cannot
    // ask for a huge allocation.
    if (id > hf::kMaxTokenId)
      return bad_value("token id " + std::to_string(id) + " is above the supported maximum " +
                       std::to_string(hf::kMaxTokenId));
    largest = std::max(largest, id);
  }
  bpe::Vocab vocab(entries.empty() ? 0 : size_t(largest) + 1);
  for (auto& [id, bytes] : entries) {
    // An empty slot means an unused id, so an empty token would look like a gap and slip past the
    // duplicate test below.
    if (bytes.empty()) return bad_value("token " + std::to_string(id) + " is empty");
    if (!vocab[id].empty()) return bad_value("token id " + std::to_string(id) + " is given twice");
    vocab[id] = bpe::SharedBytes(std::move(bytes));
  }
  return vocab;
}

Result<bpe::MergeMap> build_merges(const std::vector<std::pair<std::string, std::string>>& merges,
                                   const bpe::TokenIds& ids) {
  auto id_of = [&](const std::string& bytes) {
    auto it = ids.find(bytes);
    return it == ids.end() ? bpe::kNoToken : it->second;
  };
  std::vector<bpe::MergeRule> rules;
  rules.reserve(merges.size());
  boost::unordered_flat_set<uint64_t> listed;
  for (size_t k = 0; k < merges.size(); ++k) {
    const auto& [left, right] = merges[k];
    const bpe::TokenId l = id_of(left), r = id_of(right), merged = id_of(left + right);
    if (l == bpe::kNoToken || r == bpe::kNoToken || merged == bpe::kNoToken) {
      const std::string& missing = l == bpe::kNoToken ? left : r == bpe::kNoToken ? right : "";
      return bad_value(
          "merge " + std::to_string(k) + " (" + quoted(left) + ", " + quoted(right) +
          "): " + (missing.empty() ? "the joined bytes are" : quoted(missing) + " is") +
          " no token of the vocabulary");
    }
    // Only the first rule of a pair is kept, so a later repeat cannot change its priority. `k`
    // still counts the repeats, so errors give the index in the caller's list.
    if (listed.insert(bpe::pair_key(l, r)).second) rules.push_back({l, r, merged});
  }
  return bpe::MergeMap::in_priority_order(rules);
}

Result<void> check_special_tokens(const std::vector<std::pair<std::string, bpe::TokenId>>& specials,
                                  const bpe::Vocab& vocab) {
  boost::unordered_flat_set<bpe::TokenId> ids;
  for (const auto& [content, id] : specials) {
    if (content.empty()) return bad_value("a special token cannot be empty");
    if (id == bpe::kNoToken)
      return bad_value("special token " + quoted(content) + " has id 4294967295");
    if (!ids.insert(id).second)
      return bad_value("special token " + quoted(content) + " has id " + std::to_string(id) +
                       ", which another special token has");
    // A special token may reuse a vocabulary id only with identical bytes; ids in a gap or past
    // the table are free.
    if (id < vocab.size() && !vocab[id].empty() && vocab[id].view() != content)
      return bad_value("special token " + quoted(content) + " has id " + std::to_string(id) +
                       ", which the vocabulary gives to " + quoted(vocab[id].view()));
  }
  return {};
}

} // namespace

Result<bpe::Tokenizer> tokenizer_from_vocab(VocabMerges input) {
  bpe::TokenizerParts parts;
  auto vocab = build_vocab(input.vocab);
  if (!vocab) return fail(std::move(vocab.error()));
  parts.vocab = std::move(*vocab);
  if (auto checked = check_special_tokens(input.special_tokens, parts.vocab); !checked)
    return fail(std::move(checked.error()));
  // Must come before the merges, which look up their left, right and joined bytes here.
  parts.token_ids = bpe::build_token_ids(parts.vocab);
  auto merges = build_merges(input.merges, parts.token_ids);
  if (!merges) return fail(std::move(merges.error()));
  parts.merges = std::move(*merges);
  auto remapping = bpe::build_byte_remapping(parts.vocab);
  // Keeps the message but reports the failure as a Value error, like the other input checks.
  if (!remapping) return fail(Error(remapping.error().message(), ErrorKind::Value));
  parts.byte_remapping = *remapping;
  parts.pretokenizer_kind = input.kind;
  parts.regex_split = input.regex_split;
  bpe::Tokenizer tokenizer = bpe::Tokenizer::from_parts(std::move(parts));
  if (auto added = tokenizer.add_special_tokens(input.special_tokens); !added)
    return fail(std::move(added.error()));
  return tokenizer;
}

} // namespace tessark::load
