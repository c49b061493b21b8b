// `load_hf_json(data)`: a tokenizer from tokenizer.json contents held in
// memory. The model's byte_fallback flag picks the class, as the two classes'
// from_hf constructors do for files.
#include "lib/bpe_tokenizer.hpp"
#include "lib/registry.hpp"
#include "lib/sentencepiece_tokenizer.hpp"

namespace tessark::py {
namespace {

const char* const kParams[] = {"data"};

PyObject* load_hf_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind({"load_hf_json", kParams, 1}, args, nargs, kwnames, bound)) return nullptr;
  PyObject* data = bound[0];
  // The interpreter lock is held throughout, so bytes and bytearray contents
  // are read in place.
  std::string_view contents;
  if (PyUnicode_Check(data)) {
    if (!utf8_of(data, contents)) return nullptr;
  } else if (PyBytes_Check(data)) {
    contents = std::string_view(PyBytes_AsString(data), size_t(PyBytes_Size(data)));
  } else if (PyByteArray_Check(data)) {
    contents = std::string_view(PyByteArray_AsString(data), size_t(PyByteArray_Size(data)));
  } else {
    PyErr_Format(PyExc_TypeError, "expected tokenizer.json contents as str or bytes, got %s",
                 type_text(data).c_str());
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    auto json = hf::parse_tokenizer_json(contents);
    if (!json) return raise(json.error());
    if (json->model.byte_fallback) return SpTokenizerClass::from_json(*json);
    return BpeTokenizerClass::from_json(*json);
  });
}

PyMethodDef load_hf_json_def = {
    "load_hf_json", fastcall(load_hf_json), kFastCall,
    "load_hf_json(data)\n--\n\n"
    "Load a tokenizer from in-memory HuggingFace `tokenizer.json` contents\n"
    "(str or bytes). Returns a SentencePieceTokenizer when the model uses\n"
    "byte_fallback, a BPETokenizer otherwise \xe2\x80\x94 the same split as the two\n"
    "classes' from_hf constructors.\n"
    "\n"
    "Raises TypeError for anything but str or bytes, and RuntimeError\n"
    "naming what is not supported or not well formed in the contents."};

} // namespace

PyObject* make_load_hf_json_function(PyObject* module) {
  return make_module_function(&load_hf_json_def, module);
}

} // namespace tessark::py
