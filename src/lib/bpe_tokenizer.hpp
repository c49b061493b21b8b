// The BPETokenizer instance layout, shared by the files that add methods or
// construct instances (tokenizer.json loading, batch and file encoding).
#pragma once

#include "bpe/tiktoken.hpp"
#include "lib/py.hpp"

#include <memory>

namespace tessark::py {

// Native state of one instance. Parallel encoding adds its worker pool here.
struct BpeTokenizerState {
  explicit BpeTokenizerState(bpe::Tokenizer tokenizer) : main(std::move(tokenizer)) {}
  bpe::Tokenizer main; // used only by encode, decode, the properties and __repr__
};

struct BpeTokenizerObject {
  PyObject_HEAD BpeTokenizerState* state;
  BorrowFlag borrow;
};

inline BpeTokenizerObject* as_bpe_tokenizer(PyObject* self) {
  return reinterpret_cast<BpeTokenizerObject*>(self);
}

// A new BPETokenizer instance owning `tokenizer`; nullptr with an exception.
PyObject* new_bpe_tokenizer(bpe::Tokenizer tokenizer);

} // namespace tessark::py
