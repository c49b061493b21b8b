// What both engines take from the BPE model of a tokenizer.json alike: the
// merges resolved to vocabulary ids in priority order, and the members and
// added-token flags that change nothing while unset and are refused by name
// when set to what the engines do not do.
#pragma once

#include "bpe/model.hpp"
#include "load_tokenizer/hf_json.hpp"
#include "util/error.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <string_view>
#include <vector>

namespace tessark::hf {

// The model's vocabulary strings and their ids (the strings point into the
// model).
using VocabIds = boost::unordered_flat_map<std::string_view, bpe::TokenId>;
VocabIds vocab_ids(const Model& model);

// The merges as ids, first merged first: a merge's priority is its position
// in the file's list, and a pair listed again takes its last position, as
// tokenizers reads them. A merge is refused, naming its index and strings,
// when either string or their concatenation is not a vocabulary string.
Result<std::vector<bpe::MergeRule>> merges_in_priority_order(const Model& model,
                                                             const VocabIds& ids);

// Refuses, naming the member and its value: a dropout other than 0, a
// continuing_subword_prefix or end_of_word_suffix other than "" (they change
// which merges apply), an added token with single_word true, and an added
// token whose id is not the one tokenizers gives it, which ignores the ids
// the file states: a vocabulary string's own id, else the next id after the
// vocabulary and the added tokens before it that are not in it.
Result<void> check_model_members(const TokenizerJson& json, const VocabIds& ids);

} // namespace tessark::hf
