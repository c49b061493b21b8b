// One binding for every tokenizer class. `TokenizerClass<Engine>` writes the
// instance layout, construction, deallocation, __repr__, the vocabulary
// properties and the methods both classes have (from_hf, encode,
// encode_ordinary, encode_batch, encode_files, decode) once; an engine trait
// says how its native state encodes one document, a batch or files, and
// where its model is. A class file defines its trait, the methods that are
// its own, and its method table, listing the shared entries at their places
// in its order.
//
// A method both classes gain is written here once: a static function taking
// the fast-call arguments, a `*_method()` entry that pairs it with its text
// signature, and (when the engines differ) one more trait operation.
#pragma once

#include "encode/chunks.hpp"
#include "lib/arrays.hpp"
#include "lib/batch.hpp"
#include "lib/file_source.hpp"
#include "lib/py.hpp"
#include "lib/special_tokens.hpp"
#include "load_tokenizer/hf_reader.hpp"

#include <concepts>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::py {

// What a tokenizer class needs from its engine.
template <class E>
concept TokenizerEngine =
    requires(typename E::State& state, const typename E::State& read, std::string_view document,
             std::vector<uint32_t>& ids, std::span<const std::string_view> documents,
             const SourceSpec& source, PyObject* obj, DocumentInput& input,
             const hf::TokenizerJson& json, const bpe::SpecialTokenRequest& request,
             const typename E::Specials& specials) {
      // "builtins.<class name>", the type flags and slots of the class's own
      // (Py_tp_new, Py_tp_doc; may be none) and its method table in its order.
      { E::kTypeName } -> std::convertible_to<const char*>;
      { E::kTypeFlags } -> std::convertible_to<unsigned long>;
      { E::own_slots() } -> std::same_as<std::span<const PyType_Slot>>;
      { E::methods() } -> std::same_as<PyMethodDef*>;
      // The native state of one instance, built from what the loaders make.
      requires std::constructible_from<typename E::State, typename E::Model&&>;
      { E::from_json(json) } -> std::same_as<Result<typename E::Model>>;
      // The read-only model behind decode, the properties and __repr__:
      // vocab_size(), vocab_entries(), merge_list(), description() and decode.
      { E::model(read).decode(std::span<const uint32_t>()) } -> std::same_as<Result<std::string>>;
      // encode's `input` argument; false with the exception set.
      { E::convert_input(obj, input) } -> std::same_as<bool>;
      // What a request of allowed_special / disallowed_special names makes
      // (the added tokens matched, the special tokens refused), made once
      // per distinct request by the model and kept there.
      {
        E::model(read).specials_for(request)
      } -> std::same_as<Result<std::shared_ptr<const typename E::Specials>>>;
      // One document with the main context (the caller holds the exclusive
      // borrow): every added token matched, or those of `specials`.
      E::encode(state, document, ids);
      E::encode_with(state, specials, document, ids);
      // Batches and files (shared borrow, without the interpreter lock);
      // null specials: every added token matched, none refused.
      { E::encode_batch(state, documents, &specials) } -> std::same_as<Result<encode::TokenRows>>;
      { E::encode_files(state, source, &specials) } -> std::same_as<Result<encode::TokenRows>>;
    };

template <TokenizerEngine E> struct TokenizerClass {
  using State = typename E::State;
  using Model = typename E::Model;
  using EncodeOne = void (*)(State&, std::string_view, std::vector<uint32_t>&);

  struct Object {
    PyObject_HEAD
    State* state; // owned; set before the instance is handed out
    BorrowFlag borrow;
  };

  static Object* as_object(PyObject* self) { return reinterpret_cast<Object*>(self); }

  // The class, created on first use; a borrowed reference, or nullptr with
  // the exception set.
  static PyObject* type() {
    static PyObject* created = create_type();
    return created;
  }

  // A new instance owning a state built from `model`; nullptr with an
  // exception set. The state comes first: a failure there (MemoryError)
  // leaves no half-made object behind, and a failed object allocation frees
  // the state again.
  static PyObject* new_instance(Model model) {
    PyObject* cls = type();
    if (!cls) return nullptr;
    return guarded([&]() -> PyObject* {
      auto state = std::make_unique<State>(std::move(model));
      PyObject* self = alloc_instance(reinterpret_cast<PyTypeObject*>(cls));
      if (!self) return nullptr;
      Object* t = as_object(self);
      new (&t->borrow) BorrowFlag();
      t->state = state.release();
      return self;
    });
  }

  // A new instance from parsed tokenizer.json records.
  static PyObject* from_json(const hf::TokenizerJson& json) {
    return guarded([&]() -> PyObject* {
      Result<Model> model = E::from_json(json);
      if (!model) return raise(model.error());
      return new_instance(std::move(*model));
    });
  }

  // Method table entries: the name, flags and text signature written once,
  // the docstring body the class's own.
  static PyMethodDef from_hf_method() {
    return {"from_hf", fastcall(from_hf), kFastCall | METH_STATIC, docstring("from_hf(path)", "")};
  }
  // encode, encode_batch and encode_files take the special-token keywords;
  // their docstrings end with what kSpecialKeywordsDoc says about them.
  static PyMethodDef encode_method(const char* doc) {
    return {"encode", fastcall(encode), kFastCall,
            docstring("encode($self, input, *, allowed_special='all', disallowed_special=())",
                      std::string(doc) + kSpecialKeywordsDoc)};
  }
  static PyMethodDef encode_ordinary_method() {
    return {"encode_ordinary", fastcall(encode_ordinary), kFastCall,
            docstring("encode_ordinary($self, input)", kEncodeOrdinaryDoc)};
  }
  // A class's own encode variant (another name, another engine operation)
  // with encode's input and result, without the keywords.
  template <const char* Name, EncodeOne Encode>
  static PyMethodDef encode_variant_method(const char* doc) {
    return {Name, fastcall(encode_variant<Name, Encode>), kFastCall,
            docstring(std::string(Name) + "($self, input)", doc)};
  }
  static PyMethodDef encode_batch_method(const char* doc) {
    return {"encode_batch", fastcall(encode_batch), kFastCall,
            docstring("encode_batch($self, inputs, *, allowed_special='all', "
                      "disallowed_special=())",
                      std::string(doc) + kSpecialKeywordsDoc + kBatchRefusalDoc)};
  }
  static PyMethodDef encode_files_method(const char* doc) {
    return {"encode_files", fastcall(encode_files), kFastCall,
            docstring("encode_files($self, source, *, allowed_special='all', "
                      "disallowed_special=())",
                      std::string(doc) + kSpecialKeywordsDoc + kFilesRefusalDoc)};
  }
  static PyMethodDef decode_method() {
    return {"decode", fastcall(decode), kFastCall, docstring("decode($self, tokens)", "")};
  }

  // Runs body(state) under a shared borrow of the instance (RuntimeError
  // "Already mutably borrowed" while encode holds it), C++ exceptions turned
  // into Python ones. Methods that only read the state, or hand it to the
  // engine's own workers, run in here.
  template <class F> static PyObject* with_shared_state(PyObject* self, F&& body) {
    Object* t = as_object(self);
    SharedBorrow borrow(t->borrow);
    if (!borrow.ok()) return nullptr;
    return guarded([&]() -> PyObject* { return body(*t->state); });
  }

  // from_hf(path): the tokenizer of a tokenizer.json file.
  static PyObject* from_hf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* bound[1];
    if (!bind({"from_hf", kPathParams, 1}, args, nargs, kwnames, bound)) return nullptr;
    return guarded([&]() -> PyObject* {
      std::string path;
      if (!path_argument(bound[0], "path", path)) return nullptr;
      auto json = hf::read_tokenizer_json(path);
      if (!json) return raise(json.error());
      return from_json(*json);
    });
  }

  // encode(input, *, allowed_special='all', disallowed_special=()): one
  // document with the main context, whose caches persist across calls.
  static PyObject* encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    PyObject* bound[3];
    if (!bind({"encode", kEncodeParams, 1, 1}, args, nargs, kwnames, bound)) return nullptr;
    bpe::SpecialTokenRequest request;
    if (!convert_special_request(bound[1], bound[2], request)) return nullptr;
    return encode_one(self, bound[0], request);
  }

  // encode_ordinary(input): encode with no special token matched or refused.
  static PyObject* encode_ordinary(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    PyObject* bound[1];
    if (!bind({"encode_ordinary", kInputParams, 1}, args, nargs, kwnames, bound)) return nullptr;
    bpe::SpecialTokenRequest request;
    request.allowed = bpe::SpecialTokenNames::none();
    return encode_one(self, bound[0], request);
  }

  // A class's own variant of encode(input).
  template <const char* Name, EncodeOne Encode>
  static PyObject* encode_variant(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    PyObject* bound[1];
    if (!bind({Name, kInputParams, 1}, args, nargs, kwnames, bound)) return nullptr;
    Object* t = as_object(self);
    return guarded([&]() -> PyObject* {
      DocumentInput input;
      if (!E::convert_input(bound[0], input)) return nullptr;
      ExclusiveBorrow borrow(t->borrow);
      if (!borrow.ok()) return nullptr;
      std::vector<uint32_t> ids;
      Encode(*t->state, input.bytes(), ids);
      return wrap_encoded(std::move(ids));
    });
  }

  // encode_batch(inputs, *, allowed_special, disallowed_special): documents
  // in parallel on the engine's workers.
  static PyObject* encode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    PyObject* bound[3];
    if (!bind({"encode_batch", kInputsParams, 1, 1}, args, nargs, kwnames, bound)) return nullptr;
    bpe::SpecialTokenRequest request;
    if (!convert_special_request(bound[1], bound[2], request)) return nullptr;
    return with_shared_state(self, [&](State& state) -> PyObject* {
      DocumentBatch batch;
      if (!convert_batch(bound[0], batch)) return nullptr;
      Result<std::shared_ptr<const Specials>> specials = specials_of(state, request);
      if (!specials) return raise(specials.error());
      if (batch.documents.empty()) return make_token_rows({});
      return rows_without_gil(
          [&] { return E::encode_batch(state, batch.documents, specials->get()); });
    });
  }

  // encode_files(source, *, allowed_special, disallowed_special): every
  // document of the files, in parallel.
  static PyObject* encode_files(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    PyObject* bound[3];
    if (!bind({"encode_files", kSourceParams, 1, 1}, args, nargs, kwnames, bound)) return nullptr;
    bpe::SpecialTokenRequest request;
    if (!convert_special_request(bound[1], bound[2], request)) return nullptr;
    return with_shared_state(self, [&](State& state) -> PyObject* {
      std::optional<SourceSpec> source = resolve_source(bound[0]);
      if (!source) return nullptr;
      Result<std::shared_ptr<const Specials>> specials = specials_of(state, request);
      if (!specials) return raise(specials.error());
      return rows_without_gil([&] { return E::encode_files(state, *source, specials->get()); });
    });
  }

  // decode(tokens): the bytes of the ids; ValueError for an id past the
  // vocabulary.
  static PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    PyObject* bound[1];
    if (!bind({"decode", kTokensParams, 1}, args, nargs, kwnames, bound)) return nullptr;
    return with_shared_state(self, [&](State& state) -> PyObject* {
      std::vector<uint32_t> ids;
      if (!convert_token_ids(bound[0], ids)) return nullptr;
      Result<std::string> bytes = E::model(state).decode(ids);
      if (!bytes) return raise(bytes.error());
      return PyBytes_FromStringAndSize(bytes->data(), Py_ssize_t(bytes->size()));
    });
  }

private:
  using Specials = typename E::Specials;

  static constexpr const char* kPathParams[] = {"path"};
  static constexpr const char* kInputParams[] = {"input"};
  static constexpr const char* kEncodeParams[] = {"input", "allowed_special", "disallowed_special"};
  static constexpr const char* kInputsParams[] = {"inputs", "allowed_special",
                                                  "disallowed_special"};
  static constexpr const char* kSourceParams[] = {"source", "allowed_special",
                                                  "disallowed_special"};

  static constexpr const char* kSpecialKeywordsDoc =
      "\n\n"
      "Special tokens are a rank file's special tokens, or the added tokens\n"
      "of a tokenizer.json marked \"special\": true (the others are always\n"
      "matched). allowed_special ('all' or a set of str) are matched in the\n"
      "text, leftmost-longest among the tokens matched; disallowed_special\n"
      "('all': every special token not allowed, or a set of str) anywhere in\n"
      "the text raise ValueError naming the token and its byte offset; the\n"
      "rest are encoded as ordinary text, as tiktoken's encode does. The\n"
      "defaults match every special token and refuse none. A name that is\n"
      "not a special token raises ValueError, a value that is not 'all' or a\n"
      "collection of str TypeError.";
  static constexpr const char* kBatchRefusalDoc =
      " A disallowed token fails the whole\n"
      "call, its message starting with \"document N: \" for the first such\n"
      "document.";
  static constexpr const char* kFilesRefusalDoc =
      " A disallowed token fails the whole\n"
      "call, its message naming the file and line (\"path: line N: \").";
  static constexpr const char* kEncodeOrdinaryDoc =
      "The token ids of one document with no special token matched: encode\n"
      "with allowed_special=set() and disallowed_special=(), so special\n"
      "tokens are encoded as ordinary text and nothing is refused. Added\n"
      "tokens that are not special are still matched. Takes and returns\n"
      "what encode does.";

  // encode's body for one request: the default one takes the engine's plain
  // path, any other the request's specials (made once and kept by the
  // model), refusing a disallowed token before anything is encoded.
  static PyObject* encode_one(PyObject* self, PyObject* input_object,
                              const bpe::SpecialTokenRequest& request) {
    Object* t = as_object(self);
    return guarded([&]() -> PyObject* {
      DocumentInput input;
      if (!E::convert_input(input_object, input)) return nullptr;
      ExclusiveBorrow borrow(t->borrow);
      if (!borrow.ok()) return nullptr;
      std::vector<uint32_t> ids;
      if (request.is_default()) {
        E::encode(*t->state, input.bytes(), ids);
        return wrap_encoded(std::move(ids));
      }
      Result<std::shared_ptr<const Specials>> specials = specials_of(*t->state, request);
      if (!specials) return raise(specials.error());
      if (auto refused = (*specials)->disallowed.check(input.bytes())) return raise(*refused);
      E::encode_with(*t->state, **specials, input.bytes(), ids);
      return wrap_encoded(std::move(ids));
    });
  }

  // The specials of a request; null for the default request.
  static Result<std::shared_ptr<const Specials>>
  specials_of(const State& state, const bpe::SpecialTokenRequest& request) {
    if (request.is_default()) return std::shared_ptr<const Specials>();
    return E::model(state).specials_for(request);
  }

  // The ids of one document as a NumPy array. The array keeps the whole
  // buffer: after the vector's doubling growth up to half of it can be
  // unused, so a large result gives back the excess.
  static PyObject* wrap_encoded(std::vector<uint32_t> ids) {
    if (ids.size() >= 65536 && ids.capacity() - ids.size() > ids.size() / 4) ids.shrink_to_fit();
    return wrap_ids(std::move(ids));
  }
  static constexpr const char* kTokensParams[] = {"tokens"};

  // Runs `read(model)` on the instance's model under a shared borrow.
  template <class F> static PyObject* read_model(PyObject* self, F&& read) {
    return with_shared_state(self, [&](State& state) { return read(E::model(state)); });
  }

  static PyObject* get_vocab_size(PyObject* self, void*) {
    return read_model(self, [](const auto& m) { return PyLong_FromSize_t(m.vocab_size()); });
  }
  static PyObject* get_vocab(PyObject* self, void*) {
    return read_model(self, [](const auto& m) { return id_bytes_dict(m.vocab_entries()); });
  }
  static PyObject* get_merges(PyObject* self, void*) {
    return read_model(self, [](const auto& m) { return byte_pair_list(m.merge_list()); });
  }
  static PyObject* repr(PyObject* self) {
    return read_model(self, [](const auto& m) {
      const std::string text = m.description();
      return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
    });
  }

  static void dealloc(PyObject* self) {
    Object* t = as_object(self);
    delete t->state;
    t->borrow.~BorrowFlag();
    free_instance(self);
  }

  static inline PyGetSetDef getset[] = {
      {"vocab_size", get_vocab_size, nullptr,
       "Size of the vocabulary: one greater than the largest token ID,\n"
       "including added tokens.",
       nullptr},
      {"vocab", get_vocab, nullptr,
       "The vocabulary as a freshly built dict mapping token ID to token\n"
       "bytes, in ID order, including added tokens.",
       nullptr},
      {"merges", get_merges, nullptr,
       "The merge rules as a freshly built list of `(left, right)` byte\n"
       "pairs in merge-priority order.",
       nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };

  static PyObject* create_type() {
    static std::vector<PyType_Slot> slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
        {Py_tp_methods, E::methods()},
        {Py_tp_getset, getset},
    };
    for (const PyType_Slot& slot : E::own_slots()) slots.push_back(slot);
    slots.push_back({0, nullptr});
    static PyType_Spec spec = {E::kTypeName, sizeof(Object), 0, E::kTypeFlags, slots.data()};
    return PyType_FromSpec(&spec);
  }
};

} // namespace tessark::py
