// Building the byte-level engine `Tokenizer` from the parsed records of a
// tokenizer.json: vocabulary and merges written in the byte-level alphabet,
// added tokens, the pretokenizer kind of the pre_tokenizer record and the NFC
// flag of the normalizer.
#pragma once

#include "bpe/byte_level.hpp"
#include "load_tokenizer/hf_json.hpp"
#include "pretokenize/kind.hpp"
#include "util/error.hpp"

#include <optional>

namespace tessark::hf {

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
