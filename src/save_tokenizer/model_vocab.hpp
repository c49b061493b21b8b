// The vocabulary a saved file gives its model: every entry except those an
// added token fills (an added token's id whose bytes are the token's own),
// which the file lists with the added tokens instead.
#pragma once

#include "bpe/model.hpp"

#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tessark::save {

using VocabEntries = std::vector<std::pair<bpe::TokenId, std::string_view>>;

// `entries` (ascending ids) without those of `added` ((bytes, id) pairs).
VocabEntries model_vocab(VocabEntries entries, std::span<const bpe::NamedToken> added);

} // namespace tessark::save
