// The BPETokenizer class: constructors from rank files, single-document
// encode, decode, the vocabulary properties and the text representation.
#include "lib/bpe_tokenizer.hpp"

#include "lib/arrays.hpp"
#include "lib/batch.hpp"
#include "lib/registry.hpp"
#include "load_tokenizer/hf.hpp"
#include "load_tokenizer/rank_file.hpp"

#include <filesystem>
#include <new>

namespace tessark::py {
namespace {

PyObject* type_object() {
  static PyObject* type = bpe_tokenizer_type();
  return type;
}

PyObject* load_from(const Result<std::filesystem::path>& path) {
  if (!path) return raise(path.error());
  auto tokenizer = load::load_rank_file(*path);
  if (!tokenizer) return raise(tokenizer.error());
  return new_bpe_tokenizer(std::move(*tokenizer));
}

PyObject* bpe_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  if (PyTuple_Size(args) != 0 || (kwargs && PyDict_Size(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "BPETokenizer() takes no arguments");
    return nullptr;
  }
  return guarded([&] { return load_from(load::default_tokenizer_path()); });
}

void bpe_dealloc(PyObject* self) {
  BpeTokenizerObject* t = as_bpe_tokenizer(self);
  delete t->state;
  t->borrow.~BorrowFlag();
  free_instance(self);
}

const char* const kPathParams[] = {"path"};

PyObject* from_tiktoken(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind({"from_tiktoken", kPathParams, 1}, args, nargs, kwnames, bound)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string path;
    if (!path_argument(bound[0], "path", path)) return nullptr;
    return load_from(std::filesystem::path(path));
  });
}

PyObject* from_hf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind({"from_hf", kPathParams, 1}, args, nargs, kwnames, bound)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string path;
    if (!path_argument(bound[0], "path", path)) return nullptr;
    auto json = hf::read_tokenizer_json(path);
    if (!json) return raise(json.error());
    auto tokenizer = hf::build_byte_level_tokenizer(*json);
    if (!tokenizer) return raise(tokenizer.error());
    return new_bpe_tokenizer(std::move(*tokenizer));
  });
}

const char* const kInputParams[] = {"input"};

PyObject* encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind({"encode", kInputParams, 1}, args, nargs, kwnames, bound)) return nullptr;
  BpeTokenizerObject* t = as_bpe_tokenizer(self);
  ExclusiveBorrow borrow(t->borrow);
  if (!borrow.ok()) return nullptr;
  return guarded([&]() -> PyObject* {
    DocumentInput input;
    if (!convert_document(bound[0], input)) return nullptr;
    std::vector<uint32_t> ids;
    t->state->main.encode_document(input.bytes(), ids);
    // The array keeps the whole buffer: after the vector's doubling growth up
    // to half of it can be unused, so a large result gives back the excess.
    if (ids.size() >= 65536 && ids.capacity() - ids.size() > ids.size() / 4) ids.shrink_to_fit();
    return wrap_ids(std::move(ids));
  });
}

const char* const kTokensParams[] = {"tokens"};

PyObject* decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind({"decode", kTokensParams, 1}, args, nargs, kwnames, bound)) return nullptr;
  BpeTokenizerObject* t = as_bpe_tokenizer(self);
  SharedBorrow borrow(t->borrow);
  if (!borrow.ok()) return nullptr;
  return guarded([&]() -> PyObject* {
    std::vector<uint32_t> ids;
    if (!convert_token_ids(bound[0], ids)) return nullptr;
    auto bytes = t->state->main.decode(ids);
    if (!bytes) return raise(bytes.error());
    return PyBytes_FromStringAndSize(bytes->data(), Py_ssize_t(bytes->size()));
  });
}

PyObject* get_vocab_size(PyObject* self, void*) {
  BpeTokenizerObject* t = as_bpe_tokenizer(self);
  SharedBorrow borrow(t->borrow);
  if (!borrow.ok()) return nullptr;
  return PyLong_FromSize_t(t->state->main.vocab_size());
}

PyObject* get_vocab(PyObject* self, void*) {
  BpeTokenizerObject* t = as_bpe_tokenizer(self);
  SharedBorrow borrow(t->borrow);
  if (!borrow.ok()) return nullptr;
  return guarded([&] { return id_bytes_dict(t->state->main.vocab_entries()); });
}

PyObject* get_merges(PyObject* self, void*) {
  BpeTokenizerObject* t = as_bpe_tokenizer(self);
  SharedBorrow borrow(t->borrow);
  if (!borrow.ok()) return nullptr;
  return guarded([&] { return byte_pair_list(t->state->main.merge_list()); });
}

PyObject* bpe_repr(PyObject* self) {
  BpeTokenizerObject* t = as_bpe_tokenizer(self);
  SharedBorrow borrow(t->borrow);
  if (!borrow.ok()) return nullptr;
  return guarded([&] {
    const std::string text = t->state->main.description();
    return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
  });
}

// In the class's order: from_tiktoken, from_hf, encode, encode_batch,
// encode_files, then the properties, then decode. Later methods are added at
// their place here.
PyMethodDef bpe_methods[] = {
    {"from_tiktoken", fastcall(from_tiktoken), kFastCall | METH_STATIC,
     "from_tiktoken(path)\n--\n\n"},
    {"from_hf", fastcall(from_hf), kFastCall | METH_STATIC, "from_hf(path)\n--\n\n"},
    {"encode", fastcall(encode), kFastCall,
     "encode($self, input)\n--\n\n"
     "Encode a single document (str or bytes) with the main tokenizer,\n"
     "whose pretoken cache persists across calls."},
    {"encode_batch", fastcall(bpe_encode_batch), kFastCall,
     "encode_batch($self, inputs)\n--\n\n"
     "Encode a batch of documents in parallel on the worker thread pool, releasing the GIL.\n"
     "Takes a list of str or a list of bytes (all elements of the same\n"
     "type), or an awkward Array of strings/bytestrings — whose flat\n"
     "buffers are used directly, with no per-document Python objects. For\n"
     "files, use encode_files. Returns an awkward.Array with one row of\n"
     "token ids per document (a single flat buffer plus offsets, not one\n"
     "numpy array per document).\n"
     "\n"
     "Documents are grouped into chunks of at least MIN_CHUNK_BYTES (small\n"
     "batches are encoded serially), and a document larger than a chunk is\n"
     "split at pretoken-safe boundaries and reassembled with identical\n"
     "tokens — a single huge document still uses all cores. Chunks are\n"
     "encoded by pooled workers whose pretoken caches persist across calls."},
    {"encode_files", fastcall(bpe_encode_files), kFastCall,
     "encode_files($self, source)\n--\n\n"
     "Encode all documents from files in parallel, releasing the GIL.\n"
     "Returns an awkward.Array with one row of token ids per document.\n"
     "\n"
     "`source` is a TextFileSource / JsonlFileSource, a single path, or a\n"
     "list of paths (defaults per extension: .jsonl → JSONL with field\n"
     "\"text\", anything else → plain text with each file as one document).\n"
     "All of the work happens natively: files are mmapped (or decompressed into\n"
     "memory for .gz/.zst) and cut into chunks at document boundaries; a\n"
     "file that is one huge document is split at pretoken-safe boundaries\n"
     "and reassembled with identical tokens, so it still uses all cores.\n"
     "Chunks are encoded by pooled workers whose pretoken caches persist\n"
     "across calls."},
    {"decode", fastcall(decode), kFastCall, "decode($self, tokens)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef bpe_getset[] = {
    {"vocab_size", get_vocab_size, nullptr, kVocabSizeDoc, nullptr},
    {"vocab", get_vocab, nullptr, kVocabDoc, nullptr},
    {"merges", get_merges, nullptr, kMergesDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot bpe_slots[] = {
    {Py_tp_doc, const_cast<char*>("BPETokenizer()\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(bpe_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(bpe_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(bpe_repr)},
    {Py_tp_methods, bpe_methods},
    {Py_tp_getset, bpe_getset},
    {0, nullptr},
};

PyType_Spec bpe_spec = {
    "builtins.BPETokenizer",
    sizeof(BpeTokenizerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    bpe_slots,
};

} // namespace

PyObject* bpe_tokenizer_type() {
  static PyObject* type = PyType_FromSpec(&bpe_spec);
  return Py_XNewRef(type);
}

PyObject* new_bpe_tokenizer(bpe::Tokenizer tokenizer) {
  PyObject* type = type_object();
  if (!type) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* self = alloc(tp, 0);
  if (!self) return nullptr;
  BpeTokenizerObject* t = as_bpe_tokenizer(self);
  new (&t->borrow) BorrowFlag();
  t->state = nullptr;
  try {
    t->state = new BpeTokenizerState(std::move(tokenizer));
  } catch (...) {
    Py_DECREF(self);
    throw;
  }
  return self;
}

} // namespace tessark::py
