// Building the Python tokenizer object of a parsed tokenizer.json.
#pragma once

#include "lib/py.hpp"
#include "load_tokenizer/hf_json.hpp"

namespace tessark::py {

// A new SentencePieceTokenizer from the parsed records of a byte_fallback
// model; nullptr with an exception set.
PyObject* sentencepiece_tokenizer_from_json(hf::TokenizerJson json);

} // namespace tessark::py
