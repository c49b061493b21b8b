// Which vocabulary entries are an added token's own: an added token's id
// whose bytes are the token's content. A rank file leaves them out (tiktoken
// takes special tokens separately); a tokenizer.json keeps them in its
// model's vocabulary under the token's own text, which is how `tokenizers`
// gives an added token its id (one it finds in no vocabulary gets the next
// free id instead, wrong wherever the ids leave a gap).
#pragma once

#include "bpe/model.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <span>
#include <string_view>

namespace tessark::save {

class AddedEntries {
public:
  // `added`: (content, id) pairs.
  explicit AddedEntries(std::span<const bpe::NamedToken> added) {
    for (const auto& [bytes, id] : added) bytes_.emplace(id, bytes);
  }
  bool holds(bpe::TokenId id, std::string_view bytes) const {
    auto it = bytes_.find(id);
    return it != bytes_.end() && it->second == bytes;
  }

private:
  boost::unordered_flat_map<bpe::TokenId, std::string_view> bytes_;
};

} // namespace tessark::save
