// The BPETokenizer class: the byte-level engine behind the shared tokenizer
// binding (tokenizer_class.hpp).
#pragma once

#include "bpe/byte_level.hpp"
#include "encode/bpe_batch.hpp"
#include "lib/tokenizer_class.hpp"

#include <span>
#include <string>

namespace tessark::py {

// Native state of one instance. The main tokenizer holds the model and is
// encode's main context; the pool's worker copies share its model and serve
// batches, files, and encode calls that find the main context busy.
struct BpeTokenizerState {
  explicit BpeTokenizerState(bpe::Tokenizer tokenizer) : main(std::move(tokenizer)) {}
  // Declared before pool and so destroyed after it: the worker copies that share this model are
  // gone before the tokenizer they came from.
  bpe::Tokenizer main;
  encode::BpeWorkerPool pool;
};

struct BpeEngine {
  using State = BpeTokenizerState;
  using Model = bpe::Tokenizer;
  using Context = bpe::Tokenizer;
  using Specials = bpe::Tokenizer::Specials;
  static constexpr const char* kTypeName = "tessark_rs.BPETokenizer";
  // Without Py_TPFLAGS_BASETYPE Python code cannot derive from the type, and the immutable flag
  // stops it from setting attributes on the type.
  static constexpr unsigned kTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  static const char* const kTypeDoc;
  static std::span<const PyType_Slot> own_slots();
  static PyMethodDef* methods();

  static Result<Model> from_json(const hf::TokenizerJson& json);
  static const bpe::Tokenizer& model(const State& state) { return state.main; }
  static std::string repr_settings(const Model& model);
  static std::string save(const Model& model);
  static Result<Model> load(std::string_view saved);
  static Result<std::string> tokenizer_json(const Model& model);
  static bool convert_input(PyObject* obj, DocumentInput& out) {
    return convert_document(obj, out, StrUtf8::Own);
  }
  static Context& main_context(State& state) { return state.main; }
  static encode::BpeWorkerPool& contexts(State& state) { return state.pool; }
  static Context make_context(const State& state) { return state.main.worker_copy(); }
  static void encode(const State&, Context& context, std::string_view document,
                     std::vector<uint32_t>& ids) {
    context.encode_document(document, ids);
  }
  static void encode_with(const State&, Context& context, const Specials& specials,
                          std::string_view document, std::vector<uint32_t>& ids) {
    context.encode_document(document, specials.matched, ids);
  }
  static Result<encode::TokenRows>
  encode_batch(State& state, std::span<const std::string_view> documents, const Specials* specials);
  // A scan the regex engine gave up on since the last call (any context).
  static std::optional<Error> scan_error(const State& state);
  // `rows`, or the failure of a scan while they were encoded.
  static Result<encode::TokenRows> unless_scan_failed(const State& state,
                                                      Result<encode::TokenRows> rows);
  static std::unique_ptr<encode::DocumentStream>
  stream_batch(State& state, size_t count, size_t bytes, const Specials* specials);
  static Result<encode::TokenRows> encode_files(State& state, const SourceSpec& source,
                                                const Specials* specials, Reporter* progress);
  static Result<encode::TokenRows> encode_window(State& state, const encode::FileWindow& window,
                                                 const input::DocumentFormat& format,
                                                 const Specials* specials);
};

using BpeTokenizerClass = TokenizerClass<BpeEngine>;
// Keeps including files from instantiating the binding again; they link to the instantiation in
// bpe_tokenizer.cpp.
extern template struct TokenizerClass<BpeEngine>;

} // namespace tessark::py
