// Reading HuggingFace tokenizer.json documents: the JSON reader that fills the
// records of hf_json.hpp (strict about missing, repeated and mistyped members,
// lenient about members it does not know).
#pragma once

#include "load_tokenizer/hf_json.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tessark::hf {

// Ids above this are refused by the reader: both model builders allocate a
// dense vocabulary of (largest id + 1) entries, so one stray id near 2^32
// would otherwise ask for tens of gigabytes.
inline constexpr uint32_t kMaxTokenId = (1u << 24) - 1;

// Parses tokenizer.json contents. Errors read
// "Failed to parse tokenizer JSON: <what> [at <member path>]".
Result<TokenizerJson> parse_tokenizer_json(std::string_view contents);

// Reads the whole file at `path` and parses it. Errors: "Failed to read
// <path>" with the OS error as cause, or "Failed to parse <path>" with the
// parse error as cause.
Result<TokenizerJson> read_tokenizer_json(const std::string& path);

} // namespace tessark::hf
