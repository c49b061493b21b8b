// The BPETokenizer class: the byte-level engine behind the shared tokenizer
// binding (tokenizer_class.hpp).
#pragma once

#include "bpe/byte_level.hpp"
#include "encode/bpe_batch.hpp"
#include "lib/tokenizer_class.hpp"

#include <span>

namespace tessark::py {

// Native state of one instance.
struct BpeTokenizerState {
  explicit BpeTokenizerState(bpe::Tokenizer tokenizer) : main(std::move(tokenizer)) {}
  bpe::Tokenizer main;        // used only by encode, decode, the properties and __repr__
  encode::BpeWorkerPool pool; // worker copies for encode_batch and encode_files
};

struct BpeEngine {
  using State = BpeTokenizerState;
  using Model = bpe::Tokenizer;
  using Specials = bpe::Tokenizer::Specials;
  static constexpr const char* kTypeName = "builtins.BPETokenizer";
  static constexpr unsigned kTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  static std::span<const PyType_Slot> own_slots();
  static PyMethodDef* methods();

  static Result<Model> from_json(const hf::TokenizerJson& json);
  static const bpe::Tokenizer& model(const State& state) { return state.main; }
  static bool convert_input(PyObject* obj, DocumentInput& out) {
    return convert_document(obj, out);
  }
  static void encode(State& state, std::string_view document, std::vector<uint32_t>& ids) {
    state.main.encode_document(document, ids);
  }
  static void encode_with(State& state, const Specials& specials, std::string_view document,
                          std::vector<uint32_t>& ids) {
    state.main.encode_document(document, specials.matched, ids);
  }
  static Result<encode::TokenRows>
  encode_batch(State& state, std::span<const std::string_view> documents, const Specials* specials);
  static Result<encode::TokenRows> encode_files(State& state, const SourceSpec& source,
                                                const Specials* specials);
};

using BpeTokenizerClass = TokenizerClass<BpeEngine>;
extern template struct TokenizerClass<BpeEngine>;

} // namespace tessark::py
