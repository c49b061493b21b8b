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

// Builds the byte-level engine of a model without byte fallback. Refuses,
// naming the member and its value, what it cannot reproduce exactly: byte
// fallback, a model member check_model_members refuses, a vocabulary without
// the byte-level string of a byte of UTF-8 text, a merge naming a string
// outside the vocabulary, a pre_tokenizer other than those
// byte_level_split takes, a normalizer other than NFC.
Result<bpe::Tokenizer> build_byte_level_tokenizer(const TokenizerJson& json);

// How a byte-level model's text is cut into pieces.
struct ByteLevelSplit {
  pretok::PretokenizerKind kind = pretok::PretokenizerKind::R50k;
  std::shared_ptr<const pretok::RegexSplit> regex; // the Regex kind's steps
  bool add_prefix_space = false;
};

// The split a pre_tokenizer record asks for, its Sequences flattened: a
// ByteLevel step alone (use_regex unset or true) is R50k, with its
// add_prefix_space; Split steps (a Regex pattern, behavior "Isolated", not
// inverted) followed by one ByteLevel step with use_regex false and no
// add_prefix_space give their regexes, in order, to
// pretok::split_for_split_patterns (a scanner's kind, else the Regex kind). Anything else is
// refused by name: no pre_tokenizer or no ByteLevel step (tokenizers then reads the vocabulary as
// characters, not bytes), another step type ("Unsupported pre_tokenizer type: <type> ..."), a step
// after the ByteLevel one, and each other value of those members.
Result<ByteLevelSplit> byte_level_split(const std::optional<PreTokenizerJson>& pre);

// The NFC flag of a normalizer record: "NFC" on, "Sequence" on if any member
// is, anything else "Unsupported normalizer type: <type>".
Result<bool> normalizer_nfc(const NormalizerJson& normalizer);

} // namespace tessark::hf
