// One binding for every tokenizer class. `TokenizerClass<Engine>` writes the
// instance layout, construction, deallocation, __repr__, pickling, the
// vocabulary properties and the methods both classes have (from_hf, encode,
// encode_ordinary, encode_batch, encode_files, the decode family, the
// look-ups) once; an
// engine trait says how its native state encodes one document, a batch or
// files, where its model is and how the model is saved. A class file defines
// its trait, the methods that are its own, and its method table, listing the
// shared entries at their places in its order.
//
// A method both classes gain is written here once: a static function taking
// the fast-call arguments, a `*_method()` entry that pairs it with its text
// signature and docstring, and (when the engines differ) one more trait
// operation.
//
// Threads: every method may run on any number of Python threads at once.
// The model is immutable; what encoding mutates lives in encode contexts.
// `encode` takes the main context when it is free and otherwise an idle one
// from the engine's pool (made on demand and kept), so concurrent calls never
// wait for each other or fail, and the interpreter lock is released while the
// engine works. The borrow flag stays for methods that would change the
// model: such a method would take it exclusively, and every other method
// takes it shared.
#pragma once

#include "bpe/model.hpp"
#include "bpe/serialize.hpp"
#include "encode/chunks.hpp"
#include "encode/worker_pool.hpp"
#include "lib/arrays.hpp"
#include "lib/batch.hpp"
#include "lib/console.hpp"
#include "lib/file_source.hpp"
#include "lib/py.hpp"
#include "lib/shards.hpp"
#include "lib/special_tokens.hpp"
#include "lib/threads.hpp"
#include "load_tokenizer/hf_reader.hpp"
#include "util/file.hpp"
#include "util/sha256.hpp"
#include "util/thread_limit.hpp"
#include "util/thread_pool.hpp"

#include <array>
#include <atomic>
#include <concepts>
#include <initializer_list>
#include <memory>
#include <mutex>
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
    requires(typename E::State& state, const typename E::State& read, typename E::Context& context,
             std::string_view document, std::vector<uint32_t>& ids,
             std::span<const std::string_view> documents, const SourceSpec& source, PyObject* obj,
             DocumentInput& input, const hf::TokenizerJson& json,
             const bpe::SpecialTokenRequest& request, const typename E::Specials& specials,
             Reporter& reporter, const encode::FileWindow& window, size_t count, size_t bytes) {
      // "tessark_rs.<class name>", the type flags and slots of the class's
      // own (Py_tp_new, may be none) and its method table in its order.
      { E::kTypeName } -> std::convertible_to<const char*>;
      { E::kTypeFlags } -> std::convertible_to<unsigned long>;
      { E::kTypeDoc } -> std::convertible_to<const char*>;
      { E::own_slots() } -> std::same_as<std::span<const PyType_Slot>>;
      { E::methods() } -> std::same_as<PyMethodDef*>;
      // The native state of one instance, built from what the loaders make.
      requires std::constructible_from<typename E::State, typename E::Model&&>;
      { E::from_json(json) } -> std::same_as<Result<typename E::Model>>;
      // The read-only model behind decoding, the look-ups, the properties
      // and __repr__: decode, vocab_size(), merges_count(), vocab_entries(),
      // merge_list(), token_bytes(), token_id() and special_tokens().
      { E::model(read).decode(std::span<const uint32_t>()) } -> std::same_as<Result<std::string>>;
      { E::model(read).special_tokens() } -> std::same_as<std::vector<bpe::NamedToken>>;
      // The special tokens add_special_tokens=True puts around a document.
      { E::model(read).post_processor() } -> std::same_as<const bpe::PostProcessor&>;
      // The engine's own settings for __repr__, such as "pattern='r50k'".
      { E::repr_settings(E::model(read)) } -> std::same_as<std::string>;
      // Pickling: the model as bytes, and the model of such bytes.
      { E::save(E::model(read)) } -> std::same_as<std::string>;
      { E::load(document) } -> std::same_as<Result<typename E::Model>>;
      // save(path): the model as a tokenizer.json document.
      { E::tokenizer_json(E::model(read)) } -> std::same_as<Result<std::string>>;
      // encode's `input` argument; false with the exception set.
      { E::convert_input(obj, input) } -> std::same_as<bool>;
      // Encode contexts: the main one, a pool of others, and how one is made.
      { E::main_context(state) } -> std::same_as<typename E::Context&>;
      { E::contexts(state) } -> std::same_as<encode::WorkerPool<typename E::Context>&>;
      { E::make_context(read) } -> std::same_as<typename E::Context>;
      // What a request of allowed_special / disallowed_special names makes
      // (the added tokens matched, the special tokens refused), made once
      // per distinct request by the model and kept there.
      {
        E::model(read).specials_for(request)
      } -> std::same_as<Result<std::shared_ptr<const typename E::Specials>>>;
      // One document with one context (held by this caller alone): every
      // added token matched, or those of `specials`.
      E::encode(read, context, document, ids);
      E::encode_with(read, context, specials, document, ids);
      // Batches and files (without the interpreter lock); null specials:
      // every added token matched, none refused.
      { E::encode_batch(state, documents, &specials) } -> std::same_as<Result<encode::TokenRows>>;
      // A batch of `count` documents, about `bytes` long, that arrive while
      // it encodes (encode/driver.hpp).
      {
        E::stream_batch(state, count, bytes, &specials)
      } -> std::same_as<std::unique_ptr<encode::DocumentStream>>;
      // Files, with a progress reporter (null: none).
      {
        E::encode_files(state, source, &specials, &reporter)
      } -> std::same_as<Result<encode::TokenRows>>;
      // One window of a shard run (encode/shard_writer.hpp).
      {
        E::encode_window(state, window, source.format, &specials)
      } -> std::same_as<Result<encode::TokenRows>>;
    };

template <TokenizerEngine E> struct TokenizerClass {
  using State = typename E::State;
  using Model = typename E::Model;
  using Context = typename E::Context;
  using Specials = typename E::Specials;
  using EncodeOne = void (*)(const State&, Context&, std::string_view, std::vector<uint32_t>&);

  // What one instance owns natively.
  struct Native {
    explicit Native(Model model)
        : state(std::move(model)), special_ids(E::model(state).special_tokens()) {}
    State state;
    std::mutex main_busy;        // held while encode uses the main context
    bpe::TokenIdSet special_ids; // the added tokens, which skip_special_tokens drops
  };

  // Values built on first use and kept for the life of the instance.
  enum Cached { kVocab, kMerges, kSpecialTokens, kSavedModel, kCachedCount };

  struct Object {
    PyObject_HEAD
    Native* native; // owned; set before the instance is handed out
    BorrowFlag borrow;
    PyObject* cached[kCachedCount]; // owned references, or nullptr
  };

  static Object* as_object(PyObject* self) { return reinterpret_cast<Object*>(self); }

  // The class, created on first use; a borrowed reference, or nullptr with
  // the exception set.
  static PyObject* type() {
    static PyObject* created = create_type();
    return created;
  }

  // A new instance owning a state built from `model`; nullptr with an
  // exception set. The native part comes first: a failure there
  // (MemoryError) leaves no half-made object behind, and a failed object
  // allocation frees it again.
  static PyObject* new_instance(Model model) {
    PyObject* cls = type();
    if (!cls) return nullptr;
    return guarded([&]() -> PyObject* {
      auto native = std::make_unique<Native>(std::move(model));
      PyObject* self = alloc_instance(reinterpret_cast<PyTypeObject*>(cls));
      if (!self) return nullptr;
      Object* t = as_object(self);
      new (&t->borrow) BorrowFlag();
      for (PyObject*& value : t->cached) value = nullptr;
      t->native = native.release();
      start_pool_threads();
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

  // Method table entries: the name, flags, text signature and docstring
  // written once (the encode docstrings are the class's own).
  static PyMethodDef from_hf_method() {
    return {"from_hf", fastcall(from_hf), kFastCall | METH_STATIC,
            docstring("from_hf(path)", kFromHfDoc)};
  }
  static PyMethodDef from_pretrained_method() {
    return {kFromPretrained, fastcall(pretrained<kFromPretrained, kPretrainedParams>),
            kFastCall | METH_CLASS,
            docstring("from_pretrained($type, repo_id, *, revision=None)", kFromPretrainedDoc)};
  }
  static PyMethodDef save_pretrained_method() {
    return {
        kSavePretrained, fastcall(pretrained<kSavePretrained, kSavePretrainedParams>), kFastCall,
        docstring("save_pretrained($self, folder, *, model_max_length=None)", kSavePretrainedDoc)};
  }
  // encode, encode_batch and encode_files take the special-token keywords;
  // their docstrings end with what kSpecialKeywordsDoc says about them.
  static PyMethodDef encode_method(const char* doc) {
    return {"encode", fastcall(encode), kFastCall,
            docstring("encode($self, input, *, allowed_special=None, disallowed_special=None, "
                      "add_special_tokens=False)",
                      std::string(doc) + kSpecialKeywordsDoc + kAddSpecialTokensDoc)};
  }
  static PyMethodDef save_method(const char* doc) {
    return {"save", fastcall(save), kFastCall, docstring("save($self, path)", doc)};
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
            docstring("encode_batch($self, inputs, *, allowed_special=None, "
                      "disallowed_special=None, skip_nulls=False, output=None, "
                      "add_special_tokens=False, num_threads=None)",
                      std::string(doc) + kSpecialKeywordsDoc + kBatchRefusalDoc + kArrowInputDoc +
                          kOutputDoc + kAddSpecialTokensDoc + kThreadsDoc)};
  }
  static PyMethodDef encode_files_method(const char* doc) {
    return {"encode_files", fastcall(encode_files), kFastCall,
            docstring("encode_files($self, source, *, allowed_special=None, "
                      "disallowed_special=None, progress=True, format=None, output=None, "
                      "add_special_tokens=False, num_threads=None)",
                      std::string(doc) + kSpecialKeywordsDoc + kFilesRefusalDoc + kProgressDoc +
                          kFormatDoc + kOutputDoc + kAddSpecialTokensDoc + kThreadsDoc)};
  }
  static PyMethodDef write_shards_method() {
    return {"write_shards", fastcall(write_shards), kFastCall,
            docstring("write_shards($self, source, out_dir, *, eos=None, dtype=None, "
                      "shard_tokens=134217728, threads=None, progress=True, "
                      "group_bytes=1073741824, window_bytes=33554432, groups=None, "
                      "allowed_special=None, disallowed_special=None, format=None, "
                      "shard_format='npy', verify='checksum', add_special_tokens=False)",
                      std::string(kWriteShardsDoc) + kProgressDoc + kFormatDoc)};
  }
  // The class's method table: its own entries in its order, then the shared
  // methods the classes list last (shared_methods), then the end marker.
  // Built on the first call and kept.
  static PyMethodDef* method_table(std::initializer_list<PyMethodDef> own) {
    static std::vector<PyMethodDef> table = [&] {
      std::vector<PyMethodDef> all(own);
      for (const PyMethodDef& def : shared_methods()) all.push_back(def);
      all.push_back({nullptr, nullptr, 0, nullptr});
      return all;
    }();
    return table.data();
  }

  // decode, decode_str, decode_batch, decode_str_batch, token_to_id,
  // id_to_token, encode_single_token, then pickling, in this order.
  static std::vector<PyMethodDef> shared_methods() {
    return {
        {"decode", fastcall(decode<false>), kFastCall,
         docstring("decode($self, tokens, *, skip_special_tokens=False)", kDecodeDoc)},
        {"decode_str", fastcall(decode<true>), kFastCall,
         docstring("decode_str($self, tokens, *, errors='replace', skip_special_tokens=False)",
                   kDecodeStrDoc)},
        {"decode_batch", fastcall(decode_batch<false>), kFastCall,
         docstring("decode_batch($self, rows, *, skip_special_tokens=False, num_threads=None)",
                   std::string(kDecodeBatchDoc) + kThreadsDoc)},
        {"decode_str_batch", fastcall(decode_batch<true>), kFastCall,
         docstring("decode_str_batch($self, rows, *, errors='replace', skip_special_tokens=False, "
                   "num_threads=None)",
                   std::string(kDecodeStrBatchDoc) + kThreadsDoc)},
        {"token_to_id", fastcall(token_to_id<false>), kFastCall,
         docstring("token_to_id($self, token)", kTokenToIdDoc)},
        {"id_to_token", fastcall(id_to_token), kFastCall,
         docstring("id_to_token($self, id)", kIdToTokenDoc)},
        {"encode_single_token", fastcall(token_to_id<true>), kFastCall,
         docstring("encode_single_token($self, token)", kEncodeSingleTokenDoc)},
        {"_from_state", fastcall(from_state), kFastCall | METH_CLASS,
         docstring("_from_state($type, state, checksum=None)", kFromStateDoc)},
        {"__reduce__", reinterpret_cast<PyCFunction>(reduce), METH_NOARGS,
         docstring("__reduce__($self)", kReduceDoc)},
    };
  }

  // Runs body(native) under a shared borrow of the instance (RuntimeError
  // "Already mutably borrowed" while a method holds it exclusively), C++
  // exceptions turned into Python ones.
  template <class F> static PyObject* with_native(PyObject* self, F&& body) {
    Object* t = as_object(self);
    SharedBorrow borrow(t->borrow);
    if (!borrow.ok()) return nullptr;
    return guarded([&]() -> PyObject* { return body(*t->native); });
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

  // from_pretrained(repo_id, *, revision=None) and save_pretrained(folder, *,
  // model_max_length=None): the Hub download and the folder's
  // tokenizer_config.json are Python's work (the function `Name` of
  // tessark_rs._pretrained), called with the class or the instance first and
  // the two bound arguments after it.
  template <const char* Name, const std::array<const char*, 2>& Params>
  static PyObject* pretrained(PyObject* first, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    PyObject* bound[2];
    if (!bind({Name, Params, 1, 1}, args, nargs, kwnames, bound)) return nullptr;
    Ref module(PyImport_ImportModule("tessark_rs._pretrained"));
    if (!module) return nullptr;
    Ref function(PyObject_GetAttrString(module.get(), Name));
    if (!function) return nullptr;
    return PyObject_CallFunctionObjArgs(function.get(), first, bound[0],
                                        bound[1] ? bound[1] : Py_None, nullptr);
  }

  // save(path): the model as a tokenizer.json file, made and written
  // without the interpreter lock (the file appears whole or not at all).
  static PyObject* save(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    PyObject* bound[1];
    if (!bind({"save", kPathParams, 1}, args, nargs, kwnames, bound)) return nullptr;
    return with_native(self, [&](Native& native) -> PyObject* {
      std::string path;
      if (!path_argument(bound[0], "path", path)) return nullptr;
      Result<void> written = without_gil_if(true, [&]() -> Result<void> {
        Result<std::string> text = E::tokenizer_json(E::model(native.state));
        if (!text) return fail(std::move(text.error()));
        return file::write_file(path, *text);
      });
      if (!written) return raise(written.error());
      Py_RETURN_NONE;
    });
  }

  // encode(input, *, allowed_special=None, disallowed_special=None): one
  // document, without the interpreter lock, with the main context or an idle
  // pooled one (their caches persist across calls).
  static PyObject* encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    PyObject* bound[4];
    if (!bind({"encode", kEncodeParams, 1, 1}, args, nargs, kwnames, bound)) return nullptr;
    bpe::SpecialTokenRequest request;
    if (!convert_special_request(bound[1], bound[2], request)) return nullptr;
    bool add_special = false;
    if (!convert_add_special_tokens(bound[3], add_special)) return nullptr;
    return encode_one(self, bound[0], request, add_special);
  }

  // encode_ordinary(input): encode with no special token matched or refused.
  static PyObject* encode_ordinary(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    PyObject* bound[1];
    if (!bind({"encode_ordinary", kInputParams, 1}, args, nargs, kwnames, bound)) return nullptr;
    bpe::SpecialTokenRequest request;
    request.allowed = bpe::SpecialTokenNames::none();
    return encode_one(self, bound[0], request, false);
  }

  // A class's own variant of encode(input).
  template <const char* Name, EncodeOne Encode>
  static PyObject* encode_variant(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    PyObject* bound[1];
    if (!bind({Name, kInputParams, 1}, args, nargs, kwnames, bound)) return nullptr;
    return with_native(self, [&](Native& native) -> PyObject* {
      DocumentInput input;
      if (!E::convert_input(bound[0], input)) return nullptr;
      if (auto size = bpe::check_document_size(input.bytes().size()); !size)
        return raise(size.error());
      std::vector<uint32_t> ids = result_buffer(input.bytes().size());
      {
        ReleaseGil unlocked;
        with_idle_context(
            native, [&](Context& context) { Encode(native.state, context, input.bytes(), ids); });
      }
      return wrap_encoded(std::move(ids));
    });
  }

  // encode_batch(inputs, *, allowed_special, disallowed_special): documents
  // in parallel on the engine's workers.
  static PyObject* encode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    PyObject* bound[7];
    if (!bind({"encode_batch", kInputsParams, 1, 1}, args, nargs, kwnames, bound)) return nullptr;
    bpe::SpecialTokenRequest request;
    if (!convert_special_request(bound[1], bound[2], request)) return nullptr;
    const int skip_nulls = bound[3] ? PyObject_IsTrue(bound[3]) : 0;
    if (skip_nulls < 0) return nullptr;
    RowsOutput output;
    if (!convert_rows_output(bound[4], output)) return nullptr;
    bool add_special = false;
    if (!convert_add_special_tokens(bound[5], add_special)) return nullptr;
    size_t threads = 0;
    if (!convert_thread_count(bound[6], threads)) return nullptr;
    return with_native(self, [&](Native& native) -> PyObject* {
      const bpe::PostProcessor* post = post_processor_if(native, add_special);
      Result<std::shared_ptr<const Specials>> specials = specials_of(native.state, request);
      if (specials) {
        // A list of str encodes while it converts.
        Ref list;
        size_t characters = 0;
        const int strs = str_sequence(bound[0], list, characters);
        if (strs < 0) return nullptr;
        if (strs > 0) {
          // The stream is made and fed in the call's arena, so its chunks
          // start there (the calling thread, holding the interpreter lock
          // while it converts, is that arena's own: it waits on no slot).
          PyObject* rows = with_threads(threads, [&] {
            auto stream = E::stream_batch(native.state, size_t(PyList_Size(list.get())), characters,
                                          specials->get());
            return stream_rows(list.get(), *stream, output, post);
          });
          if constexpr (requires { E::scan_error(native.state); }) {
            if (auto failed = E::scan_error(native.state); failed && rows) {
              Py_DECREF(rows);
              return raise(*failed);
            }
          }
          return rows;
        }
      }
      DocumentBatch batch;
      if (!convert_batch(bound[0], skip_nulls, batch)) return nullptr;
      if (!specials) return raise(specials.error());
      if (batch.documents.empty()) return make_token_rows({}, output);
      return rows_without_gil(
          [&] {
            return with_threads(threads, [&] {
              return with_special_tokens(
                  E::encode_batch(native.state, batch.documents, specials->get()), post);
            });
          },
          output);
    });
  }

  // encode_files(source, *, allowed_special, disallowed_special, progress,
  // format): every document of the files, in parallel.
  static PyObject* encode_files(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    PyObject* bound[8];
    if (!bind({"encode_files", kSourceParams, 1, 1}, args, nargs, kwnames, bound)) return nullptr;
    bpe::SpecialTokenRequest request;
    if (!convert_special_request(bound[1], bound[2], request)) return nullptr;
    ProgressChoice progress;
    if (!convert_progress_choice(bound[3], progress)) return nullptr;
    input::FormatChoice format;
    if (!convert_format_choice(bound[4], format)) return nullptr;
    RowsOutput output;
    if (!convert_rows_output(bound[5], output)) return nullptr;
    bool add_special = false;
    if (!convert_add_special_tokens(bound[6], add_special)) return nullptr;
    size_t threads = 0;
    if (!convert_thread_count(bound[7], threads)) return nullptr;
    return with_native(self, [&](Native& native) -> PyObject* {
      std::optional<SourceSpec> source = resolve_source(bound[0], format);
      if (!source) return nullptr;
      Result<std::shared_ptr<const Specials>> specials = specials_of(native.state, request);
      if (!specials) return raise(specials.error());
      const bpe::PostProcessor* post = post_processor_if(native, add_special);
      auto rows = run_reporting(progress, [&](Reporter& reporter) {
        return with_threads(threads, [&] {
          return with_special_tokens(
              E::encode_files(native.state, *source, specials->get(), &reporter), post);
        });
      });
      if (!rows) return nullptr;
      if (!*rows) return raise(rows->error());
      return make_token_rows(std::move(**rows), output);
    });
  }

  // write_shards(source, out_dir, *, eos, dtype, shard_tokens, threads,
  // progress, group_bytes, window_bytes, groups, allowed_special,
  // disallowed_special, format, shard_format): the files as token shards on disk
  // (encode/shard_writer.hpp); the manifest as a dict. Document text is
  // ordinary text unless a special-token keyword is given; Ctrl-C stops the
  // run between windows (run_stoppable).
  static PyObject* write_shards(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    PyObject* bound[16];
    if (!bind({"write_shards", kShardParams, 2, 2}, args, nargs, kwnames, bound)) return nullptr;
    bool add_special = false;
    if (!convert_add_special_tokens(bound[15], add_special)) return nullptr;
    ProgressChoice progress;
    if (!convert_progress_choice(bound[6], progress)) return nullptr;
    bpe::SpecialTokenRequest request;
    if (!convert_special_request(bound[10], bound[11], request,
                                 encode::ShardSettings::ordinary_text()))
      return nullptr;
    input::FormatChoice format;
    if (!convert_format_choice(bound[12], format)) return nullptr;
    PyObject* options[kShardOptionCount] = {bound[1], bound[2], bound[3], bound[4],  bound[5],
                                            bound[7], bound[8], bound[9], bound[13], bound[14]};
    return with_native(self, [&](Native& native) -> PyObject* {
      const Model& model = E::model(native.state);
      encode::ShardRun run;
      const ShardVocabulary vocabulary{model.vocab_size(),
                                       [&](std::string_view text) { return model.token_id(text); }};
      if (!convert_shard_options(options, vocabulary, run)) return nullptr;
      Result<std::shared_ptr<const Specials>> specials = specials_of(native.state, request);
      if (!specials) return raise(specials.error());
      std::optional<SourceSpec> source = resolve_source(bound[0], format);
      if (!source) return nullptr;
      run.format = source->format;
      run.settings.special_tokens = request.normalized();
      if (add_special) {
        run.settings.document_prefix = model.post_processor().before;
        run.settings.document_suffix = model.post_processor().after;
      }
      run.settings.tokenizer_sha256 = model_sha256(self);
      if (run.settings.tokenizer_sha256.empty()) return nullptr;
      auto manifest =
          run_stoppable(progress, [&](Reporter& reporter, const std::atomic<bool>& stop) {
            run.stop = &stop;
            const encode::WindowEncoder encode_window = [&](const encode::FileWindow& window) {
              return E::encode_window(native.state, window, run.format, specials->get());
            };
            return encode::write_shards(source->paths, run, encode_window, reporter);
          });
      if (!manifest) return nullptr;
      if (!*manifest) return raise(manifest->error());
      return manifest_dict(**manifest);
    });
  }

  // The saved model as bytes (what pickling stores), made once per
  // instance without the interpreter lock; a new reference or nullptr.
  static PyObject* saved_model(PyObject* self) {
    return cached(self, kSavedModel, [](Native& native) -> PyObject* {
      std::string bytes;
      {
        ReleaseGil unlocked;
        bytes = E::save(E::model(native.state));
      }
      return PyBytes_FromStringAndSize(bytes.data(), Py_ssize_t(bytes.size()));
    });
  }

  // The SHA-256 of the saved model, as hex (the tokenizer's identity in a
  // shard manifest); empty with the exception set on failure.
  static std::string model_sha256(PyObject* self) {
    Ref saved(saved_model(self));
    if (!saved) return {};
    return sha256_hex(
        std::string_view(PyBytes_AsString(saved.get()), size_t(PyBytes_Size(saved.get()))));
  }

  // decode(tokens, *, skip_special_tokens=False) -> bytes, and
  // decode_str(tokens, *, errors='replace', skip_special_tokens=False) -> str.
  template <bool AsStr>
  static PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    DecodeOptions options;
    PyObject* tokens = bind_decode<AsStr, false>(args, nargs, kwnames, options);
    if (!tokens) return nullptr;
    return with_native(self, [&](Native& native) -> PyObject* {
      std::vector<uint32_t> ids;
      if (!convert_token_ids(tokens, ids)) return nullptr;
      Result<std::string> bytes = without_gil_if(ids.size() >= kLongDecode, [&] {
        return decode_ids(native, ids, options.skip_special_tokens);
      });
      if (!bytes) return raise(bytes.error());
      return decoded_object<AsStr>(*bytes, options);
    });
  }

  // decode_batch(rows, *, skip_special_tokens=False) -> list of bytes, and
  // decode_str_batch(rows, *, errors='replace', ...) -> list of str.
  template <bool AsStr>
  static PyObject* decode_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
    DecodeOptions options;
    PyObject* rows = bind_decode<AsStr, true>(args, nargs, kwnames, options);
    if (!rows) return nullptr;
    return with_native(self, [&](Native& native) -> PyObject* {
      IdRows input;
      if (!convert_id_rows(rows, input)) return nullptr;
      // Long batches decode their rows in parallel, without the lock.
      const bool parallel = input.ids.size() >= kLongDecode;
      Result<std::vector<std::string>> texts = without_gil_if(parallel, [&] {
        return decode_rows(native, input, options.skip_special_tokens,
                           parallel ? options.threads : 1);
      });
      if (!texts) return raise(texts.error());
      Ref list(PyList_New(Py_ssize_t(texts->size())));
      if (!list) return nullptr;
      for (size_t i = 0; i < texts->size(); ++i) {
        PyObject* item = decoded_object<AsStr>((*texts)[i], options);
        if (!item) return nullptr;
        PyList_SetItem(list.get(), Py_ssize_t(i), item); // steals the item
      }
      return list.release();
    });
  }

  // token_to_id(token) -> int | None, and encode_single_token(token) -> int
  // (Strict: ValueError when no token is spelled so).
  template <bool Strict>
  static PyObject* token_to_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    PyObject* bound[1];
    const char* name = Strict ? "encode_single_token" : "token_to_id";
    if (!bind({name, kTokenParams, 1}, args, nargs, kwnames, bound)) return nullptr;
    return with_native(self, [&](Native& native) -> PyObject* {
      DocumentInput token;
      if (!convert_document(bound[0], token)) return nullptr;
      const std::optional<bpe::TokenId> id = E::model(native.state).token_id(token.bytes());
      if (id) return PyLong_FromUnsignedLong(*id);
      if (!Strict) Py_RETURN_NONE;
      Ref text(PyObject_Repr(bound[0]));
      if (text) PyErr_Format(PyExc_ValueError, "no single token is spelled %U", text.get());
      return nullptr;
    });
  }

  // id_to_token(id) -> bytes | None.
  static PyObject* id_to_token(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    PyObject* bound[1];
    if (!bind({"id_to_token", kIdParams, 1}, args, nargs, kwnames, bound)) return nullptr;
    return with_native(self, [&](Native& native) -> PyObject* {
      Ref index(PyNumber_Index(bound[0]));
      if (!index) return nullptr;
      int overflow = 0;
      const long long id = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (id == -1 && PyErr_Occurred()) return nullptr;
      if (overflow || id < 0 || id >= bpe::kNoToken) Py_RETURN_NONE;
      const std::optional<std::string_view> bytes =
          E::model(native.state).token_bytes(bpe::TokenId(id));
      if (!bytes) Py_RETURN_NONE;
      return PyBytes_FromStringAndSize(bytes->data(), Py_ssize_t(bytes->size()));
    });
  }

  // __reduce__(): (type(self)._from_state, (saved model bytes, checksum)).
  // The bytes are made once per instance, without the interpreter lock.
  static PyObject* reduce(PyObject* self, PyObject*) {
    Ref saved(saved_model(self));
    if (!saved) return nullptr;
    Ref restore(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(self)), "_from_state"));
    if (!restore) return nullptr;
    const uint32_t checksum = bpe::saved_model_checksum(
        std::string_view(PyBytes_AsString(saved.get()), size_t(PyBytes_Size(saved.get()))));
    return Py_BuildValue("(O(Ok))", restore.get(), saved.get(), (unsigned long)checksum);
  }

  // _from_state(state): the tokenizer of bytes that __reduce__ made.
  static PyObject* from_state(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    PyObject* bound[2];
    if (!bind({"_from_state", kStateParams, 1}, args, nargs, kwnames, bound)) return nullptr;
    if (!PyBytes_Check(bound[0])) {
      PyErr_Format(PyExc_TypeError, "argument 'state': expected bytes, got %s",
                   type_text(bound[0]).c_str());
      return nullptr;
    }
    const std::string_view saved(PyBytes_AsString(bound[0]), size_t(PyBytes_Size(bound[0])));
    // A state pickled before states carried a checksum has none.
    if (bound[1] && bound[1] != Py_None) {
      const unsigned long long checksum = PyLong_AsUnsignedLongLong(bound[1]);
      if (PyErr_Occurred()) {
        annotate_argument("checksum");
        return nullptr;
      }
      if (auto checked = bpe::check_saved_model(saved, checksum); !checked)
        return raise(checked.error());
    }
    return guarded([&]() -> PyObject* {
      Result<Model> model = without_gil_if(true, [&] { return E::load(saved); });
      if (!model) return raise(model.error());
      return new_instance(std::move(*model));
    });
  }

private:
  static constexpr const char* kPathParams[] = {"path"};
  static constexpr char kFromPretrained[] = "from_pretrained";
  static constexpr char kSavePretrained[] = "save_pretrained";
  static constexpr std::array<const char*, 2> kPretrainedParams = {"repo_id", "revision"};
  static constexpr std::array<const char*, 2> kSavePretrainedParams = {"folder",
                                                                       "model_max_length"};
  static constexpr const char* kFromPretrainedDoc =
      "The tokenizer of a model on the Hugging Face Hub: its tokenizer.json,\n"
      "downloaded with huggingface_hub.hf_hub_download into the hub's cache\n"
      "($TESSARK_HUB_CACHE when set, else huggingface_hub's own: HF_HOME,\n"
      "HF_HUB_CACHE) and read from there once it is cached, then loaded as\n"
      "from_hf loads it. revision: a branch, tag or commit (default: the\n"
      "main branch). Needs huggingface_hub (pip install tessark_rs[hub]),\n"
      "ImportError naming the extra otherwise; FileNotFoundError naming the\n"
      "repository when it has no tokenizer.json.";
  static constexpr const char* kSavePretrainedDoc =
      "Write `folder` (created when missing) as transformers reads a\n"
      "tokenizer: tokenizer.json (save) and tokenizer_config.json, with\n"
      "tokenizer_class \"PreTrainedTokenizerFast\", the bos, eos, cls, sep,\n"
      "pad and unk tokens the file's post-processor and special tokens\n"
      "name, and model_max_length when given.\n"
      "transformers.AutoTokenizer.from_pretrained(folder) then gives the ids\n"
      "of encode(text, add_special_tokens=True). Returns the paths written.";
  static constexpr const char* kInputParams[] = {"input"};
  static constexpr const char* kEncodeParams[] = {"input", "allowed_special", "disallowed_special",
                                                  "add_special_tokens"};
  static constexpr const char* kInputsParams[] = {
      "inputs", "allowed_special",    "disallowed_special", "skip_nulls",
      "output", "add_special_tokens", "num_threads"};
  static constexpr const char* kSourceParams[] = {
      "source", "allowed_special", "disallowed_special", "progress",
      "format", "output",          "add_special_tokens", "num_threads"};
  static constexpr const char* kShardParams[] = {"source",
                                                 "out_dir",
                                                 "eos",
                                                 "dtype",
                                                 "shard_tokens",
                                                 "threads",
                                                 "progress",
                                                 "group_bytes",
                                                 "window_bytes",
                                                 "groups",
                                                 "allowed_special",
                                                 "disallowed_special",
                                                 "format",
                                                 "shard_format",
                                                 "verify",
                                                 "add_special_tokens"};
  static constexpr const char* kDecodeParams[] = {"tokens", "skip_special_tokens"};
  static constexpr const char* kDecodeStrParams[] = {"tokens", "skip_special_tokens", "errors"};
  static constexpr const char* kDecodeBatchParams[] = {"rows", "skip_special_tokens",
                                                       "num_threads"};
  static constexpr const char* kDecodeStrBatchParams[] = {"rows", "skip_special_tokens", "errors",
                                                          "num_threads"};
  static constexpr const char* kTokenParams[] = {"token"};
  static constexpr const char* kIdParams[] = {"id"};
  static constexpr const char* kStateParams[] = {"state", "checksum"};
  // Decoding this many ids or more releases the interpreter lock.
  static constexpr size_t kLongDecode = size_t(1) << 14;

  static constexpr const char* kSpecialKeywordsDoc =
      "\n\n"
      "Special tokens are a rank file's special tokens, or the added tokens\n"
      "of a tokenizer.json marked \"special\": true (the others are always\n"
      "matched). Given neither keyword (None is not given), every special\n"
      "token is matched and none refused. Given either, both work as\n"
      "tiktoken's encode takes them, the one left out taking tiktoken's\n"
      "default (allowed_special=set(), disallowed_special='all'):\n"
      "allowed_special ('all' or a set of str) are matched in the text,\n"
      "leftmost-longest among the tokens matched; disallowed_special ('all':\n"
      "every special token not allowed, or a set of str) anywhere in the\n"
      "text raise ValueError naming the token and its byte offset; the rest\n"
      "are encoded as ordinary text. So allowed_special={'<|endoftext|>'}\n"
      "alone refuses the other special tokens, and\n"
      "disallowed_special={'<|endoftext|>'} alone leaves them ordinary text.\n"
      "A name that is not a special token raises ValueError, a value that is\n"
      "not 'all' or a collection of str TypeError.";
  static constexpr const char* kAddSpecialTokensDoc =
      "\n\n"
      "add_special_tokens=True puts the special tokens of the tokenizer's\n"
      "post-processor around each document, as HuggingFace tokenizers'\n"
      "encode(text, add_special_tokens=True) does for one sequence (for\n"
      "example <s> ... </s> for RoBERTa); a rank file or a tokenizer.json\n"
      "without a post-processor adds nothing. The default, False, adds\n"
      "none.";
  static constexpr const char* kBatchRefusalDoc =
      " A disallowed token fails the whole\n"
      "call, its message starting with \"document N: \" for the first such\n"
      "document.";
  static constexpr const char* kFilesRefusalDoc =
      " A disallowed token fails the whole\n"
      "call, its message naming the file and line (\"path: line N: \").";
  static constexpr const char* kArrowInputDoc =
      "\n\n"
      "Arrow input: any object exporting the Arrow PyCapsule interface\n"
      "(__arrow_c_stream__ or __arrow_c_array__: pyarrow arrays and chunked\n"
      "arrays, a table's column, polars Series, DuckDB results) of type\n"
      "string, large_string or string_view, or a table of one such column,\n"
      "is read in place, chunk by chunk, with no Python object made per\n"
      "document. Other types raise TypeError naming their format. A null raises ValueError naming "
      "its\n"
      "row; with skip_nulls=True it is an empty row instead (no ids), so the\n"
      "result keeps one row per input row (as datasets.Dataset.map needs).\n"
      "skip_nulls=True does the same for None in a list.";
  static constexpr const char* kOutputDoc =
      "\n\n"
      "output: None or 'awkward' (the default) returns an awkward.Array of\n"
      "`n * var * uint32`, or a list of uint32 NumPy arrays without awkward;\n"
      "'arrow' returns a pyarrow.LargeListArray of uint32 (an ArrowRows\n"
      "object, which any Arrow library imports, without pyarrow), built on\n"
      "the native buffers without a copy.";
  static constexpr const char* kThreadsDoc =
      "\n\n"
      "num_threads: the most threads this call uses, the calling thread\n"
      "included (None: get_max_threads(); a larger count is taken as that).\n"
      "Results do not depend on it. ValueError below 1.";
  static constexpr const char* kProgressDoc =
      "\n\n"
      "progress: True shows a bar on sys.stderr (bytes, throughput, time\n"
      "left, documents, tokens) when it is a terminal, else a line every\n"
      "five seconds (calls shorter than the first interval show nothing);\n"
      "False shows nothing; a callable is called instead with (bytes_done,\n"
      "bytes_total, documents, tokens, elapsed_seconds) after every step\n"
      "and once at the end. An exception it raises is raised when the call\n"
      "ends.";
  static constexpr const char* kWriteShardsDoc =
      "Encode files into token shards in `out_dir` (created when missing)\n"
      "with memory bounded by window_bytes, not by the corpus, and return\n"
      "the manifest (manifest.json) as a dict.\n"
      "\n"
      "`source` is what encode_files takes (directories and glob patterns\n"
      "expanded in sorted order); the documents equal encode_files' rows\n"
      "with the same special-token keywords, in order. The files are packed\n"
      "in order into groups of about group_bytes on disk\n"
      "(plan_shard_groups: a group closes at the first file end at or past\n"
      "group_bytes); each group's documents fill shards in order, a shard\n"
      "closing at the first document end at or past shard_tokens tokens,\n"
      "so shards hold whole documents and depend on the inputs and\n"
      "settings alone. Shard p of group g is a pair of files named\n"
      "shard-GGGGG-PPPPP.* in the shard_format asked for: 'npy' (the\n"
      "default) .tokens.npy (the ids) and .offsets.npy (int64, documents + 1\n"
      "offsets from 0), which np.load(..., mmap_mode='r') reads; 'megatron'\n"
      "a Megatron-style indexed dataset, .bin (the ids) and .idx (MMIDIDX\n"
      "version 1: sizes, pointers, document indices; one sequence per\n"
      "document); 'flat' .bin (the ids alone, eos ending every document)\n"
      "and .offsets.npy. tessark_rs.shards.open reads every format. eos (a\n"
      "token's text or an id) is appended to every document; 'flat' needs\n"
      "it. dtype is 'uint16', 'uint32' or 'int32' (default: uint16 when\n"
      "vocab_size <= 65536, else uint32, or int32 for 'megatron', which has\n"
      "no uint32).\n"
      "threads limits the encoding threads (default: all). groups (plan\n"
      "indices) writes only those groups of the plan, for a cluster driver\n"
      "giving each machine whole groups: their files are named as the\n"
      "whole run names them and resumed alike, other groups' files are\n"
      "left alone, manifest.json is not written (write_shard_manifest\n"
      "writes the run's), and the manifest returned lists the groups\n"
      "written and those an earlier run finished that stay valid\n"
      "(groups=[] writes nothing and returns only the latter).\n"
      "\n"
      "Special tokens: given neither keyword, document text is ordinary\n"
      "text, so a document holding \"<|endoftext|>\" gets the ids of that\n"
      "text, not the special token (eos is still appended). Given either,\n"
      "both work as in encode (tiktoken's encode; the one left out takes\n"
      "tiktoken's default): allowed_special ('all' or a set of str) are\n"
      "matched in documents; disallowed_special ('all': every special token\n"
      "not allowed, or a set of str) in a document raise ValueError naming\n"
      "the file and line, the group's files removed. The manifest records\n"
      "both. add_special_tokens=True puts the post-processor's special\n"
      "tokens around every document (such as Llama 3's <|begin_of_text|>\n"
      "before it), in front of eos, as encode_files gives them; the manifest\n"
      "records them as document_prefix and document_suffix.\n"
      "\n"
      "Files are written under temporary names (holding the process id),\n"
      "synced and renamed; the manifest is rewritten after each group and\n"
      "marked complete at the end, and records each shard file's CRC-32\n"
      "(zlib.crc32 of its bytes). A rerun with the same settings keeps every\n"
      "group whose input files (paths, sizes, mtimes) and shard files are\n"
      "unchanged and redoes the rest, removing their stale files; a rerun\n"
      "with other settings redoes every group. verify says how a kept\n"
      "group's shard files are checked: 'checksum' (the default: each file\n"
      "read and its CRC-32 compared, so a damaged byte is caught) or 'size'\n"
      "(cheap, for folders too large to re-read). A finished folder is\n"
      "re-checked without writing, so it may be read-only.\n"
      "\n"
      "While it runs, a call holds an advisory lock on what it writes (a\n"
      "lock file in out_dir, removed at the end): the whole folder, or with\n"
      "groups= those groups alone, so shares of one plan run side by side.\n"
      "A second call that needs a part already held raises OSError at once\n"
      "naming the folder and the process holding it. Ctrl-C (KeyboardInterrupt) stops the\n"
      "run before its next window: the groups done stay, the group in\n"
      "progress is removed, the manifest is not marked complete.\n"
      "\n"
      "Raises ValueError for an eos that is no token, a dtype that cannot\n"
      "hold the vocabulary's ids or that the shard format lacks, 'flat'\n"
      "without eos, a size that is not positive, a file this\n"
      "build does not read (before anything is written), and a bad record\n"
      "(naming file and line; the group's files are removed), OSError for\n"
      "files that cannot be read or written.";
  static constexpr const char* kFormatDoc =
      "\n\n"
      "format: how files given as paths are read. None: by their names,\n"
      "JSON Lines (field \"text\") when every name ends in .jsonl, .json\n"
      "or .ndjson (each optionally .gz, .zst, .zstd), else each file one\n"
      "document; 'jsonl' or 'text' reads them all so (a file source has its\n"
      "own format). A file this build does not read is a ValueError naming\n"
      "it and its format (file_source says which).";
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
                              const bpe::SpecialTokenRequest& request, bool add_special) {
    return with_native(self, [&](Native& native) -> PyObject* {
      DocumentInput input;
      if (!E::convert_input(input_object, input)) return nullptr;
      if (auto size = bpe::check_document_size(input.bytes().size()); !size)
        return raise(size.error());
      Result<std::shared_ptr<const Specials>> specials = specials_of(native.state, request);
      if (!specials) return raise(specials.error());
      const Specials* chosen = specials->get();
      if (chosen) {
        if (auto refused = chosen->disallowed.check(input.bytes())) return raise(*refused);
      }
      std::vector<uint32_t> ids = result_buffer(input.bytes().size());
      {
        ReleaseGil unlocked;
        with_idle_context(native, [&](Context& context) {
          bpe::encode_with_special_tokens(
              post_processor_if(native, add_special), ids, [&](std::vector<uint32_t>& out) {
                if (chosen) {
                  E::encode_with(native.state, context, *chosen, input.bytes(), out);
                } else {
                  E::encode(native.state, context, input.bytes(), out);
                }
              });
        });
      }
      if constexpr (requires { E::scan_error(native.state); }) {
        if (auto failed = E::scan_error(native.state)) return raise(*failed);
      }
      return wrap_encoded(std::move(ids));
    });
  }

  // add_special_tokens: false, or true for any value Python takes as true.
  static bool convert_add_special_tokens(PyObject* value, bool& out) {
    if (!value) return true;
    const int set = PyObject_IsTrue(value);
    if (set < 0) return false;
    out = set;
    return true;
  }

  // The post-processor when add_special_tokens asks for it; null otherwise.
  static const bpe::PostProcessor* post_processor_if(const Native& native, bool add_special) {
    return add_special ? &E::model(native.state).post_processor() : nullptr;
  }

  // `rows` with the post-processor's ids around each (none when null).
  static Result<encode::TokenRows> with_special_tokens(Result<encode::TokenRows> rows,
                                                       const bpe::PostProcessor* post) {
    if (rows && post) encode::add_special_tokens(*rows, *post);
    return rows;
  }

  // The specials of a request; null for the default request.
  static Result<std::shared_ptr<const Specials>>
  specials_of(const State& state, const bpe::SpecialTokenRequest& request) {
    if (request.is_default()) return std::shared_ptr<const Specials>();
    return E::model(state).specials_for(request);
  }

  // Room for the ids of a document of `bytes` bytes: about as many as text
  // has (a third of its bytes in English, half in CJK), so that most results
  // grow once or not at all instead of a dozen times from empty.
  static std::vector<uint32_t> result_buffer(size_t bytes) {
    std::vector<uint32_t> ids;
    ids.reserve(bytes / 3 + 16);
    return ids;
  }

  // The ids of one document as a NumPy array. The array keeps the whole
  // buffer: after the guess above or a doubling growth much of it can be
  // unused, and a result that leaves 16 KiB and a quarter unused gives the
  // excess back.
  static PyObject* wrap_encoded(std::vector<uint32_t> ids) {
    const size_t unused = ids.capacity() - ids.size();
    if (unused >= 4096 && unused > ids.size() / 4) ids.shrink_to_fit();
    return wrap_ids(std::move(ids));
  }

  // work(context) with the main context when it is free, else with an idle
  // context of the pool. Called without the interpreter lock.
  template <class Work> static void with_idle_context(Native& native, Work&& work) {
    if (std::unique_lock main(native.main_busy, std::try_to_lock); main.owns_lock()) {
      work(E::main_context(native.state));
      return;
    }
    E::contexts(native.state).with_idle_worker([&] { return E::make_context(native.state); }, work);
  }

  struct DecodeOptions {
    bool skip_special_tokens = false;
    std::string errors = "replace";
    size_t threads = 0; // batches: num_threads (0: the limit)
  };

  // Binds (tokens or rows, *, skip_special_tokens=False[, errors='replace']
  // [, num_threads=None]) and returns the first argument (borrowed); nullptr
  // with the exception set.
  template <bool AsStr, bool Batch>
  static PyObject* bind_decode(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               DecodeOptions& options) {
    constexpr const char* name =
        Batch ? (AsStr ? "decode_str_batch" : "decode_batch") : (AsStr ? "decode_str" : "decode");
    using Names = std::span<const char* const>;
    constexpr Names params =
        Batch ? (AsStr ? Names(kDecodeStrBatchParams) : Names(kDecodeBatchParams))
              : (AsStr ? Names(kDecodeStrParams) : Names(kDecodeParams));
    PyObject* bound[4];
    static_assert(params.size() <= std::size(bound));
    if (!bind({name, params, 1, 1}, args, nargs, kwnames, std::span(bound, params.size())))
      return nullptr;
    if (Batch && !convert_thread_count(bound[params.size() - 1], options.threads)) return nullptr;
    if (bound[1]) {
      const int skip = PyObject_IsTrue(bound[1]);
      if (skip < 0) return nullptr;
      options.skip_special_tokens = skip;
    }
    if (AsStr && bound[2]) {
      std::string_view errors;
      if (!PyUnicode_Check(bound[2])) {
        PyErr_Format(PyExc_TypeError, "argument 'errors': expected str, got %s",
                     type_text(bound[2]).c_str());
        return nullptr;
      }
      if (!utf8_of(bound[2], errors)) return nullptr;
      options.errors = errors;
    }
    return bound[0];
  }

  // The bytes of the ids, without the added tokens when `skip` is set.
  static Result<std::string> decode_ids(const Native& native, std::span<const uint32_t> ids,
                                        bool skip) {
    if (!skip || native.special_ids.empty()) return E::model(native.state).decode(ids);
    return E::model(native.state).decode(native.special_ids.without(ids));
  }

  // decode_ids of every row, on up to `threads` threads (0: the limit); the
  // first failing row's error, naming it.
  static Result<std::vector<std::string>> decode_rows(const Native& native, const IdRows& rows,
                                                      bool skip, size_t threads) {
    const size_t count = rows.ends.size();
    auto row = [&](size_t i) {
      const size_t start = i ? rows.ends[i - 1] : 0;
      return std::span<const uint32_t>(rows.ids.data() + start, rows.ends[i] - start);
    };
    std::vector<std::string> texts(count);
    std::atomic<size_t> first_failed{count};
    auto decode_range = [&](const oneapi::tbb::blocked_range<size_t>& range) {
      for (size_t i = range.begin(); i != range.end(); ++i) {
        Result<std::string> text = decode_ids(native, row(i), skip);
        if (text) {
          texts[i] = std::move(*text);
          continue;
        }
        size_t seen = first_failed.load();
        while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
        }
      }
    };
    const oneapi::tbb::blocked_range<size_t> all(0, count);
    if (threads == 1 || count < 2) {
      decode_range(all);
    } else {
      with_threads(threads, [&] { oneapi::tbb::parallel_for(all, decode_range); });
    }
    if (const size_t i = first_failed.load(); i < count) {
      // The failure again, now that it is known to be the first.
      Result<std::string> text = decode_ids(native, row(i), skip);
      return fail("row " + std::to_string(i) + ": " + text.error().message(), text.error().kind());
    }
    return texts;
  }

  template <bool AsStr>
  static PyObject* decoded_object(const std::string& bytes, const DecodeOptions& options) {
    if constexpr (AsStr) {
      return PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), options.errors.c_str());
    } else {
      return PyBytes_FromStringAndSize(bytes.data(), Py_ssize_t(bytes.size()));
    }
  }

  // work(), without the interpreter lock when `release` is set.
  template <class Work> static auto without_gil_if(bool release, Work&& work) {
    if (!release) return work();
    ReleaseGil unlocked;
    return work();
  }

  // The instance's value in slot `slot`, built by build(native) (a new
  // reference) on first use. A new reference, or nullptr with the exception set.
  template <class Build> static PyObject* cached(PyObject* self, Cached slot, Build&& build) {
    Object* t = as_object(self);
    if (!t->cached[slot]) {
      PyObject* made = with_native(self, build);
      if (!made) return nullptr;
      // Another thread may have filled the slot while this one built.
      if (t->cached[slot]) {
        Py_DECREF(made);
      } else {
        t->cached[slot] = made;
      }
    }
    return Py_NewRef(t->cached[slot]);
  }

  static PyObject* get_vocab_size(PyObject* self, void*) {
    return with_native(self, [](Native& native) {
      return PyLong_FromSize_t(E::model(native.state).vocab_size());
    });
  }
  static PyObject* get_vocab(PyObject* self, void*) {
    return cached(self, kVocab, [](Native& native) -> PyObject* {
      Ref dict(id_bytes_dict(E::model(native.state).vocab_entries()));
      return dict ? PyDictProxy_New(dict.get()) : nullptr;
    });
  }
  static PyObject* get_merges(PyObject* self, void*) {
    return cached(self, kMerges, [](Native& native) -> PyObject* {
      Ref list(byte_pair_list(E::model(native.state).merge_list()));
      return list ? PyList_AsTuple(list.get()) : nullptr;
    });
  }
  static PyObject* get_special_tokens(PyObject* self, void*) {
    return cached(self, kSpecialTokens, [](Native& native) -> PyObject* {
      Ref dict(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [content, id] : E::model(native.state).special_tokens()) {
        Ref key(PyUnicode_DecodeUTF8(content.data(), Py_ssize_t(content.size()), "replace"));
        Ref value(PyLong_FromUnsignedLong(id));
        if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0)
          return nullptr;
      }
      return PyDictProxy_New(dict.get());
    });
  }

  // "BPETokenizer(vocab_size=50257, merges=50000, pattern='r50k', special_tokens=1)"
  static PyObject* repr(PyObject* self) {
    return with_native(self, [](Native& native) {
      const Model& m = E::model(native.state);
      const std::string_view type_name(E::kTypeName);
      std::string text(type_name.substr(type_name.rfind('.') + 1));
      text += "(vocab_size=" + std::to_string(m.vocab_size()) +
              ", merges=" + std::to_string(m.merges_count()) + ", ";
      const std::string settings = E::repr_settings(m);
      if (!settings.empty()) text += settings + ", ";
      text += "special_tokens=" + std::to_string(m.special_tokens().size()) + ")";
      return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
    });
  }

  static void dealloc(PyObject* self) {
    Object* t = as_object(self);
    delete t->native;
    t->borrow.~BorrowFlag();
    for (PyObject* value : t->cached) Py_XDECREF(value);
    free_instance(self);
  }

  static constexpr const char* kFromHfDoc =
      "The tokenizer of a HuggingFace tokenizer.json file (a str or os.PathLike\n"
      "path). Which file takes which class: see load_hf_json.\n"
      "\n"
      "Raises a FileReadError (an OSError and a RuntimeError) when the file\n"
      "cannot be read, and RuntimeError naming what is not supported or not\n"
      "well formed in its contents.";
  static constexpr const char* kDecodeDoc =
      "The bytes of the token ids (a sequence of int or a 1-D uint32 NumPy\n"
      "array) concatenated. With skip_special_tokens=True the added tokens\n"
      "(special_tokens) are left out.\n"
      "\n"
      "Raises ValueError for an id that names no token (not below\n"
      "vocab_size, or in a gap of the vocabulary, where id_to_token gives\n"
      "None), TypeError for anything but a sequence of integers,\n"
      "OverflowError for an integer outside 0..2**32-1.";
  static constexpr const char* kDecodeStrDoc =
      "decode() read as UTF-8 text: a str. `errors` is the codec's error\n"
      "handler for bytes that are no UTF-8 ('replace' puts U+FFFD, 'strict'\n"
      "raises UnicodeDecodeError, and so on). Raises as decode does.";
  static constexpr const char* kDecodeBatchDoc =
      "decode() of every row: a list of bytes. `rows` is what encode_batch\n"
      "returns (an awkward Array, a list of NumPy arrays, Arrow rows: any\n"
      "Arrow list or large_list of integers, read through the Arrow\n"
      "PyCapsule interface) or any sequence of id sequences. Raises as\n"
      "decode does; a ValueError names the row (a null row or id too).";
  static constexpr const char* kDecodeStrBatchDoc =
      "decode_str() of every row: a list of str. Takes the rows of\n"
      "decode_batch and the options of decode_str, and raises as they do.";
  static constexpr const char* kTokenToIdDoc =
      "The id of the token spelled `token` (bytes, or str as UTF-8), added\n"
      "tokens included; None when no token is spelled so. Raises TypeError\n"
      "for anything else, UnicodeEncodeError for a str with lone surrogates.";
  static constexpr const char* kIdToTokenDoc =
      "The bytes of token `id` (as decode gives them for that id alone, but\n"
      "without the text-level decoding of SentencePieceTokenizer); None for\n"
      "an id that names no token. Raises TypeError for a non-integer.";
  static constexpr const char* kEncodeSingleTokenDoc =
      "The id of the token spelled `token` (bytes, or str as UTF-8), added\n"
      "tokens included. Raises ValueError when no single token is spelled so\n"
      "(the text would encode as several tokens), TypeError for anything but\n"
      "bytes or str.";
  static constexpr const char* kFromStateDoc =
      "The tokenizer of a state that __reduce__ made (pickling): the saved\n"
      "model's bytes and their CRC-32 (None for a state pickled before states\n"
      "carried one). Raises ValueError for bytes that are not such a state,\n"
      "whose checksum does not match, or that a newer release saved in a\n"
      "format this one cannot read.";
  static constexpr const char* kReduceDoc =
      "Pickling: the tokenizer's whole model as bytes (no path; caches are\n"
      "not saved), made once per object. A tokenizer unpickled in another\n"
      "process gives the same ids, special tokens and settings.";

  static inline PyGetSetDef getset[] = {
      {"vocab_size", get_vocab_size, nullptr,
       "Size of the vocabulary: one greater than the largest token ID,\n"
       "including added tokens.",
       nullptr},
      {"vocab", get_vocab, nullptr,
       "The vocabulary: a read-only mapping (types.MappingProxyType) from\n"
       "token ID to token bytes, in ID order, including added tokens. Built\n"
       "on first access and kept: every access returns the same object.",
       nullptr},
      {"merges", get_merges, nullptr,
       "The merge rules: a tuple of `(left, right)` byte pairs in\n"
       "merge-priority order. Built on first access and kept.",
       nullptr},
      {"special_tokens", get_special_tokens, nullptr,
       "The added tokens: a read-only mapping from their text (str) to\n"
       "their ID, in ID order. These are what skip_special_tokens drops.",
       nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };

  static PyObject* create_type() {
    static std::vector<PyType_Slot> slots = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
        {Py_tp_methods, E::methods()},
        {Py_tp_getset, getset},
        {Py_tp_doc, const_cast<char*>(E::kTypeDoc)},
    };
    for (const PyType_Slot& slot : E::own_slots()) slots.push_back(slot);
    slots.push_back({0, nullptr});
    static PyType_Spec layout = {E::kTypeName, sizeof(Object), 0, E::kTypeFlags, slots.data()};
    return PyType_FromSpec(&layout);
  }
};

} // namespace tessark::py
