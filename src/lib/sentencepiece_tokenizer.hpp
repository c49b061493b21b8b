// The SentencePieceTokenizer class: the SentencePiece engine behind the
// shared tokenizer binding (tokenizer_class.hpp).
#pragma once

#include "bpe/sentencepiece.hpp"
#include "lib/tokenizer_class.hpp"

#include <memory>
#include <span>
#include <string>

namespace tessark::py {

// Native state of one instance. The model is immutable and shared with batch
// tasks; the main context belongs to encode and encode_no_normalize, and the
// pool holds the contexts of calls that find it busy. Building the state
// allocates the main context (std::bad_alloc when that fails).
struct SpTokenizerState {
  explicit SpTokenizerState(bpe::SentencePieceBPE m)
      : model(std::make_shared<const bpe::SentencePieceBPE>(std::move(m))) {}
  std::shared_ptr<const bpe::SentencePieceBPE> model;
  bpe::SpEncodeContext main;
  encode::WorkerPool<bpe::SpEncodeContext> contexts;
};

struct SpEngine {
  using State = SpTokenizerState;
  using Model = bpe::SentencePieceBPE;
  using Context = bpe::SpEncodeContext;
  using Specials = bpe::SentencePieceBPE::Specials;
  static constexpr const char* kTypeName = "tessark_rs.SentencePieceTokenizer";
  // No public constructor: instances come from from_hf and load_hf_json.
  static constexpr unsigned kTypeFlags =
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE;
  static const char* const kTypeDoc;
  static std::span<const PyType_Slot> own_slots() { return {}; }
  static PyMethodDef* methods();

  static Result<Model> from_json(const hf::TokenizerJson& json);
  static const bpe::SentencePieceBPE& model(const State& state) { return *state.model; }
  static std::string repr_settings(const Model& model);
  static std::string save(const Model& model);
  static Result<Model> load(std::string_view saved);
  static Result<std::string> tokenizer_json(const Model& model);
  // Documents are str only.
  static bool convert_input(PyObject* obj, DocumentInput& out) {
    return convert_text_document(obj, "input", out);
  }
  static Context& main_context(State& state) { return state.main; }
  static encode::WorkerPool<Context>& contexts(State& state) { return state.contexts; }
  static Context make_context(const State&) { return Context(); }
  static void encode(const State& state, Context& context, std::string_view document,
                     std::vector<uint32_t>& ids) {
    state.model->encode_document(context, document, ids);
  }
  static void encode_with(const State& state, Context& context, const Specials& specials,
                          std::string_view document, std::vector<uint32_t>& ids) {
    state.model->encode_document(context, document, specials.matched, ids);
  }
  static Result<encode::TokenRows>
  encode_batch(State& state, std::span<const std::string_view> documents, const Specials* specials);
  static std::unique_ptr<encode::DocumentStream>
  stream_batch(State& state, size_t count, size_t bytes, const Specials* specials);
  static Result<encode::TokenRows> encode_files(State& state, const SourceSpec& source,
                                                const Specials* specials, Reporter* progress);
  static Result<encode::TokenRows> encode_window(State& state, const encode::FileWindow& window,
                                                 const input::DocumentFormat& format,
                                                 const Specials* specials);
};

using SpTokenizerClass = TokenizerClass<SpEngine>;
extern template struct TokenizerClass<SpEngine>;

} // namespace tessark::py
