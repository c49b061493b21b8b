// Writing HuggingFace tokenizer.json documents: the model of a byte-level
// `Tokenizer` or of a `SentencePieceBPE` as a document that `tokenizers`
// loads and encodes with the same ids, and that the readers here load back
// into an equal model. The output is deterministic: members in a fixed
// order, the vocabulary in id order, merges in priority order.
#pragma once

#include "bpe/byte_level.hpp"
#include "bpe/sentencepiece.hpp"
#include "util/error.hpp"

#include <string>

namespace tessark::save {

// A byte-level model: vocabulary and merge strings in the byte-level
// alphabet, merges in priority order, the split as Split steps followed by a
// ByteLevel step without its own regex (a lone ByteLevel step with
// add_prefix_space when the model prepends a space), the NFC normalizer when
// set, ignore_merges when whole pretokens map to single ids, added tokens
// with their special, lstrip, rstrip and normalized flags, the
// post-processor as it was read (null without one), a ByteLevel decoder. Bytes that several ids
// have are written once, with the id encoding gives them (the others are left out). ValueError when
// the split has no text `tokenizers` reads the same way, or when an added token's text is another
// token's string.
Result<std::string> byte_level_tokenizer_json(const bpe::Tokenizer& tokenizer);

// A SentencePiece model: its vocabulary (byte tokens as "<0xHH>"), merges
// in rank order, normalizer steps, Metaspace step, added tokens (raw and
// normalized) with their flags, byte fallback, the post-processor as it was
// read, and the decoder that undoes the Metaspace marks.
Result<std::string> sentencepiece_tokenizer_json(const bpe::SentencePieceBPE& model);

} // namespace tessark::save
