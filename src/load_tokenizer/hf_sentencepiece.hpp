// Building the SentencePiece-style engine from a parsed tokenizer.json whose
// model has byte fallback. Everything the engine cannot reproduce exactly is
// refused here, with a message naming the offending value.
#pragma once

#include "bpe/sentencepiece.hpp"
#include "load_tokenizer/hf_json.hpp"
#include "util/error.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tessark::hf {

// The byte a vocabulary string of the form "<0xHH>" (either letter case)
// names, or nullopt for any other string.
std::optional<uint8_t> byte_token_value(std::string_view token);

// A vocabulary string as bytes: the named byte for "<0xHH>", otherwise the
// string's own UTF-8 bytes.
std::string sentencepiece_token_bytes(std::string_view token);

Result<bpe::SentencePieceBPE> build_sentencepiece(const TokenizerJson& json);

} // namespace tessark::hf
