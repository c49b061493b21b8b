// The SentencePieceTokenizer instance layout, shared by the files that add
// methods or construct instances (tokenizer.json loading, batch and file
// encoding).
#pragma once

#include "bpe/sentencepiece.hpp"
#include "lib/py.hpp"

#include <memory>

namespace tessark::py {

// Native state of one instance. The model is immutable and shared with batch
// tasks; the main context belongs to encode and encode_no_normalize alone.
struct SpTokenizerState {
  explicit SpTokenizerState(bpe::SentencePieceBPE m)
      : model(std::make_shared<const bpe::SentencePieceBPE>(std::move(m))) {}
  std::shared_ptr<const bpe::SentencePieceBPE> model;
  bpe::SpEncodeContext main;
};

struct SpTokenizerObject {
  PyObject_HEAD
  SpTokenizerState* state;
  BorrowFlag borrow;
};

inline SpTokenizerObject* as_sp_tokenizer(PyObject* self) {
  return reinterpret_cast<SpTokenizerObject*>(self);
}

// A new SentencePieceTokenizer instance owning `model` and a fresh main
// encode context; nullptr with an exception set (MemoryError when the
// context cannot be allocated).
PyObject* new_sentencepiece_tokenizer(bpe::SentencePieceBPE model);

} // namespace tessark::py
