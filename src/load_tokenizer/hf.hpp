// Reading HuggingFace tokenizer.json documents: the JSON reader that fills the
// records of hf_json.hpp (strict about missing, repeated and mistyped members,
// lenient about members it does not know), and the build of a byte-level
// `Tokenizer` from the parsed records.
#pragma once

#include "bpe/byte_level.hpp"
#include "load_tokenizer/hf_json.hpp"
#include "pretokenize/kind.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <optional>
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

// Builds the byte-level engine of a model without byte fallback. Refuses what
// it cannot reproduce exactly: another model type, byte fallback, a
// vocabulary without a single-byte token for a byte of UTF-8 text, an unknown
// split pattern, a normalizer other than NFC.
Result<bpe::Tokenizer> build_byte_level_tokenizer(const TokenizerJson& json);

// The pretokenizer kind a pre_tokenizer record asks for: no record or a
// record without Split regexes whose type is ByteLevel is R50k; another
// record without Split regexes is "Unsupported pre_tokenizer type: <type> (no
// Split regex found)"; otherwise the regexes of its Split steps (depth first,
// in order) go to pretok::kind_for_split_patterns.
Result<pretok::PretokenizerKind>
select_pretokenizer_kind(const std::optional<PreTokenizerJson>& pre);

// The NFC flag of a normalizer record: "NFC" on, "Sequence" on if any member
// is, anything else "Unsupported normalizer type: <type>".
Result<bool> normalizer_nfc(const NormalizerJson& normalizer);

} // namespace tessark::hf
