// Reading HuggingFace tokenizer.json documents: the JSON reader that fills the
// records of hf_json.hpp (strict about missing, repeated and mistyped members,
// lenient about members it does not know).
#pragma once

#include "bpe/model.hpp"
#include "load_tokenizer/hf_json.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tessark::hf {

// Ids above this are refused by the reader (bpe/model.hpp says why).
inline constexpr uint32_t kMaxTokenId = bpe::kMaxTokenId;

// Parses tokenizer.json contents. Errors read
// "Failed to parse tokenizer JSON: <what> [at <member path>]", and for a
// model of another type (Unigram, WordPiece, WordLevel, stated or implied by
// its members) `model type "Unigram" is not supported (this module reads BPE
// models)`.
Result<TokenizerJson> parse_tokenizer_json(std::string_view contents);

// Reads the whole file at `path` and parses it. Errors: "Failed to read
// <path>" with the OS error as cause, "<path>: model type ..." for another
// model type, or "Failed to parse <path>" with the parse error as cause.
Result<TokenizerJson> read_tokenizer_json(const std::string& path);

} // namespace tessark::hf
