// The BPETokenizer instance layout, shared by the files that add methods or
// construct instances (tokenizer.json loading, batch and file encoding).
#pragma once

#include "bpe/byte_level.hpp"
#include "encode/bpe_batch.hpp"
#include "lib/py.hpp"

#include <memory>

namespace tessark::py {

// Native state of one instance.
struct BpeTokenizerState {
  explicit BpeTokenizerState(bpe::Tokenizer tokenizer) : main(std::move(tokenizer)) {}
  bpe::Tokenizer main;        // used only by encode, decode, the properties and __repr__
  encode::BpeWorkerPool pool; // worker copies for encode_batch and encode_files
};

struct BpeTokenizerObject {
  PyObject_HEAD
  BpeTokenizerState* state;
  BorrowFlag borrow;
};

inline BpeTokenizerObject* as_bpe_tokenizer(PyObject* self) {
  return reinterpret_cast<BpeTokenizerObject*>(self);
}

// A new BPETokenizer instance owning `tokenizer`; nullptr with an exception.
PyObject* new_bpe_tokenizer(bpe::Tokenizer tokenizer);

} // namespace tessark::py
