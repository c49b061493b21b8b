/*
 * Filters a vocabulary list down to the entries that are not an added token's own, where both id
 * and bytes must agree: an entry sharing only the id stays.
 */
#include "save_tokenizer/model_vocab.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>

namespace tessark::save {

VocabEntries model_vocab(VocabEntries entries, std::span<const bpe::NamedToken> added) {
  boost::unordered_flat_map<bpe::TokenId, std::string_view> added_bytes;
  for (const auto& [bytes, id] : added) added_bytes.emplace(id, bytes);
  std::erase_if(entries, [&](const std::pair<bpe::TokenId, std::string_view>& entry) {
    auto it = added_bytes.find(entry.first);
    return it != added_bytes.end() && it->second == entry.second;
  });
  return entries;
}

} // namespace tessark::save
