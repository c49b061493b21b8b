// The SentencePieceTokenizer class: construction from a tokenizer.json file,
// single-document encode (raw or already normalized), decode, the vocabulary
// properties and the text representation. No public constructor: instances
// come from from_hf and load_hf_json.
#include "lib/sentencepiece_tokenizer.hpp"

#include "lib/arrays.hpp"
#include "lib/batch.hpp"
#include "lib/load_hf_json.hpp"
#include "lib/registry.hpp"
#include "load_tokenizer/hf.hpp"
#include "load_tokenizer/hf_sentencepiece.hpp"

#include <new>
#include <string>

namespace tessark::py {
namespace {

PyObject* type_object() {
  static PyObject* type = sentencepiece_tokenizer_type();
  return type;
}

// The UTF-8 text of a str argument; TypeError annotated with `name` for
// anything else (bytes included).
bool convert_text(PyObject* obj, const char* name, std::string_view& out) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected str, got %s", type_text(obj).c_str());
    annotate_argument(name);
    return false;
  }
  if (!utf8_of(obj, out)) {
    annotate_argument(name);
    return false;
  }
  return true;
}

void sp_dealloc(PyObject* self) {
  SpTokenizerObject* t = as_sp_tokenizer(self);
  delete t->state;
  t->borrow.~BorrowFlag();
  free_instance(self);
}

const char* const kPathParams[] = {"path"};

PyObject* from_hf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind({"from_hf", kPathParams, 1}, args, nargs, kwnames, bound)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string path;
    if (!path_argument(bound[0], "path", path)) return nullptr;
    auto json = hf::read_tokenizer_json(path);
    if (!json) return raise(json.error());
    auto model = hf::build_sentencepiece(*json);
    if (!model) return raise(model.error());
    return new_sentencepiece_tokenizer(std::move(*model));
  });
}

const char* const kInputParams[] = {"input"};

template <bool Normalize>
PyObject* encode_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  const char* name = Normalize ? "encode" : "encode_no_normalize";
  if (!bind({name, kInputParams, 1}, args, nargs, kwnames, bound)) return nullptr;
  std::string_view text;
  if (!convert_text(bound[0], "input", text)) return nullptr;
  SpTokenizerObject* t = as_sp_tokenizer(self);
  ExclusiveBorrow borrow(t->borrow);
  if (!borrow.ok()) return nullptr;
  return guarded([&] {
    std::vector<uint32_t> ids;
    if constexpr (Normalize) {
      t->state->model->encode_document(t->state->main, text, ids);
    } else {
      t->state->model->encode_no_normalize(t->state->main, text, ids);
    }
    return wrap_ids(std::move(ids));
  });
}

PyObject* encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return encode_impl<true>(self, args, nargs, kwnames);
}

PyObject* encode_no_normalize(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return encode_impl<false>(self, args, nargs, kwnames);
}

const char* const kTokensParams[] = {"tokens"};

PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind({"decode", kTokensParams, 1}, args, nargs, kwnames, bound)) return nullptr;
  SpTokenizerObject* t = as_sp_tokenizer(self);
  SharedBorrow borrow(t->borrow);
  if (!borrow.ok()) return nullptr;
  return guarded([&]() -> PyObject* {
    std::vector<uint32_t> ids;
    if (!convert_token_ids(bound[0], ids)) return nullptr;
    const std::string bytes = t->state->model->decode(ids);
    return PyBytes_FromStringAndSize(bytes.data(), Py_ssize_t(bytes.size()));
  });
}

PyObject* get_vocab_size(PyObject* self, void*) {
  SpTokenizerObject* t = as_sp_tokenizer(self);
  SharedBorrow borrow(t->borrow);
  if (!borrow.ok()) return nullptr;
  return PyLong_FromSize_t(t->state->model->vocab_size());
}

PyObject* get_vocab(PyObject* self, void*) {
  SpTokenizerObject* t = as_sp_tokenizer(self);
  SharedBorrow borrow(t->borrow);
  if (!borrow.ok()) return nullptr;
  return guarded([&] { return id_bytes_dict(t->state->model->vocab_entries()); });
}

PyObject* get_merges(PyObject* self, void*) {
  SpTokenizerObject* t = as_sp_tokenizer(self);
  SharedBorrow borrow(t->borrow);
  if (!borrow.ok()) return nullptr;
  return guarded([&] { return byte_pair_list(t->state->model->merge_list()); });
}

PyObject* sp_repr(PyObject* self) {
  SpTokenizerObject* t = as_sp_tokenizer(self);
  SharedBorrow borrow(t->borrow);
  if (!borrow.ok()) return nullptr;
  const std::string text = t->state->model->description();
  return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
}

// In the class's order: from_hf, encode_batch, encode, encode_files, then the
// properties, then encode_no_normalize and decode. encode_batch and
// encode_files are added at their places here with the batch driver.
PyMethodDef sp_methods[] = {
    {"from_hf", fastcall(from_hf), kFastCall | METH_STATIC, "from_hf(path)\n--\n\n"},
    {"encode_batch", fastcall(sp_encode_batch), kFastCall,
     "encode_batch($self, inputs)\n--\n\n"
     "Encode a batch of documents in parallel, releasing the GIL. Accepts\n"
     "the same inputs and returns the same awkward.Array shape as\n"
     "BPETokenizer.encode_batch. Documents must be valid UTF-8."},
    {"encode", fastcall(encode), kFastCall,
     "encode($self, input)\n--\n\n"
     "Encode a single document, with a pretoken cache that persists across\n"
     "calls."},
    {"encode_files", fastcall(sp_encode_files), kFastCall,
     "encode_files($self, source)\n--\n\n"
     "Encode all documents from files in parallel. Accepts the same\n"
     "sources and applies the same chunking policy as\n"
     "BPETokenizer.encode_files, and likewise returns an awkward.Array\n"
     "with one row of token ids per document."},
    {"encode_no_normalize", fastcall(encode_no_normalize), kFastCall,
     "encode_no_normalize($self, input)\n--\n\n"},
    {"decode", fastcall(decode), kFastCall, "decode($self, tokens)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef sp_getset[] = {
    {"vocab_size", get_vocab_size, nullptr, kVocabSizeDoc, nullptr},
    {"vocab", get_vocab, nullptr, kVocabDoc, nullptr},
    {"merges", get_merges, nullptr, kMergesDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot sp_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(sp_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(sp_repr)},
    {Py_tp_methods, sp_methods},
    {Py_tp_getset, sp_getset},
    {0, nullptr},
};

PyType_Spec sp_spec = {
    "builtins.SentencePieceTokenizer",
    sizeof(SpTokenizerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    sp_slots,
};

} // namespace

PyObject* sentencepiece_tokenizer_type() {
  static PyObject* type = PyType_FromSpec(&sp_spec);
  return Py_XNewRef(type);
}

PyObject* sentencepiece_tokenizer_from_json(hf::TokenizerJson json) {
  return guarded([&]() -> PyObject* {
    auto model = hf::build_sentencepiece(json);
    if (!model) return raise(model.error());
    return new_sentencepiece_tokenizer(std::move(*model));
  });
}

PyObject* new_sentencepiece_tokenizer(bpe::SentencePieceBPE model) {
  PyObject* type = type_object();
  if (!type) return nullptr;
  SpTokenizerState* state = nullptr;
  try {
    state = new SpTokenizerState(std::move(model));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc(tp, 0);
  if (!self) {
    delete state;
    return nullptr;
  }
  SpTokenizerObject* t = as_sp_tokenizer(self);
  new (&t->borrow) BorrowFlag();
  t->state = state;
  return self;
}

} // namespace tessark::py
