// Writing tiktoken rank files: "<base64 token> <rank>" per line, one line per
// token of the vocabulary that is not an added token, in id order (the id is
// the rank). tiktoken takes the split pattern and the special tokens
// separately; rank_file_pattern gives the pattern text it reads as the
// tokenizer's split.
#pragma once

#include "bpe/byte_level.hpp"
#include "util/error.hpp"

#include <string>

namespace tessark::save {

std::string rank_file_text(const bpe::Tokenizer& tokenizer);

// The pattern tiktoken splits with as this tokenizer does; ValueError for
// a split no single tiktoken pattern reproduces and for an NFC normalizer
// (tiktoken has none).
Result<std::string> rank_file_pattern(const bpe::Tokenizer& tokenizer);

} // namespace tessark::save
