// A byte-level tokenizer from a vocabulary and merges given as bytes (what
// training returns): the vocabulary as (id, bytes) pairs, the merges as
// (left bytes, right bytes), a split kind and special tokens.
#pragma once

#include "bpe/byte_level.hpp"
#include "pretokenize/kind.hpp"
#include "pretokenize/regex_split.hpp"
#include "util/error.hpp"

#include <string>
#include <utility>
#include <vector>

namespace tessark::load {

struct VocabMerges {
  std::vector<std::pair<bpe::TokenId, std::string>> vocab;
  std::vector<std::pair<std::string, std::string>> merges;
  pretok::PretokenizerKind kind = pretok::PretokenizerKind::R50k;
  std::shared_ptr<const pretok::RegexSplit> regex_split; // the Regex kind's steps
  std::vector<std::pair<std::string, bpe::TokenId>> special_tokens;
};

// The merges' order is their priority (the first merges first, as training
// lists them); a pair given twice keeps its first entry. Every one of the 256 bytes needs a
// single-byte token. ValueError for an empty token or one given twice, an id above the largest a
// tokenizer.json may hold, a merge whose left, right or joined bytes are no token (naming the merge
// by its index), and for special tokens that are empty, share an id, or take an id whose vocabulary
// bytes differ from theirs.
Result<bpe::Tokenizer> tokenizer_from_vocab(VocabMerges input);

} // namespace tessark::load
