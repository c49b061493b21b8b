// Module entry of the extension `tessark_rs._native`: multi-phase
// initialisation with a single execution step that creates every class and
// function and adds each, in registry order, to the module and to its
// `__all__`. The package `tessark_rs` re-exports them all; every one of them
// names the package as its `__module__`.
#include "lib/registry.hpp"

namespace tessark::py {
namespace {

struct Registration {
  const char* name;
  PyObject* (*create_type)();              // a class ...
  PyObject* (*create_function)(PyObject*); // ... or a function bound to the module
};

// The registration order is also the order of `__all__`.
const Registration kRegistry[] = {
    {"train_bpe", nullptr, make_train_bpe_function},
    {"FileSource", file_source_type, nullptr},
    {"TextFileSource", text_file_source_type, nullptr},
    {"JsonlFileSource", jsonl_file_source_type, nullptr},
    {"file_source", nullptr, make_file_source_function},
    {"PretokenizerIter", pretokenizer_iter_type, nullptr},
    {"BPETokenizer", bpe_tokenizer_type, nullptr},
    {"SentencePieceTokenizer", sentencepiece_tokenizer_type, nullptr},
    {"ArrowRows", arrow_rows_type, nullptr},
    {"pretokenizer", nullptr, make_pretokenizer_function},
    {"pretokenized_counts", nullptr, make_pretokenized_counts_function},
    {"save_counts", nullptr, make_save_counts_function},
    {"load_counts", nullptr, make_load_counts_function},
    {"load_hf_json", nullptr, make_load_hf_json_function},
    {"plan_shard_groups", nullptr, make_plan_shard_groups_function},
    {"write_shard_manifest", nullptr, make_write_shard_manifest_function},
    {"set_max_threads", nullptr, make_set_max_threads_function},
    {"get_max_threads", nullptr, make_get_max_threads_function},
    {"FileReadError", file_read_error_type, nullptr},
    {"MissingFileError", missing_file_error_type, nullptr},
    {"FileAccessError", file_access_error_type, nullptr},
    {"FileWriteError", file_write_error_type, nullptr},
};

int add_to_all(PyObject* module, const char* name) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyModule_AddObjectRef(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      return -1;
    }
  }
  Ref owned(all);
  if (!PyList_Check(all)) {
    PyErr_SetString(PyExc_TypeError, "__all__ exists but is not a list");
    return -1;
  }
  Ref text(PyUnicode_FromString(name));
  if (!text) return -1;
  return PyList_Append(all, text.get());
}

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "tessark_rs._native must be initialised as a module");
    return -1;
  }
  for (const Registration& entry : kRegistry) {
    Ref object(entry.create_type ? entry.create_type() : entry.create_function(module));
    if (!object) return -1;
    if (PyModule_AddObjectRef(module, entry.name, object.get()) < 0) return -1;
    if (add_to_all(module, entry.name) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tessark_rs._native",
    "The native part of tessark_rs; import the package `tessark_rs` instead.",
    0,       // no per-module state
    nullptr, // functions are added by the execution step
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

PyObject* make_module_function(PyMethodDef* def, PyObject* module) {
  Ref name(PyUnicode_FromString(kPackageName));
  if (!name) return nullptr;
  return PyCFunction_NewEx(def, module, name.get());
}

} // namespace tessark::py

PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&tessark::py::module_def); }
