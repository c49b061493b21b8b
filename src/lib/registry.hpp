// What the module registers, one creator per name. Each creator returns a new
// reference to a type object (created once per process) or to a function
// object bound to the module.
#pragma once

#include "lib/py.hpp"

namespace tessark::py {

// The package users import; the `__module__` of every class and function.
inline constexpr const char* kPackageName = "tessark_rs";

PyObject* make_train_bpe_function(PyObject* module);
PyObject* file_source_type();
PyObject* text_file_source_type();
PyObject* jsonl_file_source_type();
PyObject* pretokenizer_iter_type();
PyObject* bpe_tokenizer_type();
PyObject* sentencepiece_tokenizer_type();
PyObject* arrow_rows_type();
PyObject* make_pretokenizer_function(PyObject* module);
PyObject* make_pretokenized_counts_function(PyObject* module);
PyObject* make_save_counts_function(PyObject* module);
PyObject* make_load_counts_function(PyObject* module);
PyObject* make_load_hf_json_function(PyObject* module);
PyObject* make_plan_shard_groups_function(PyObject* module);
PyObject* make_file_source_function(PyObject* module);
PyObject* make_write_shard_manifest_function(PyObject* module);
PyObject* make_set_max_threads_function(PyObject* module);
PyObject* make_get_max_threads_function(PyObject* module);
PyObject* file_read_error_type();
PyObject* missing_file_error_type();
PyObject* file_access_error_type();
PyObject* file_write_error_type();

// Creates a function object from a static definition, bound to `module`, with
// the package as its __module__.
PyObject* make_module_function(PyMethodDef* def, PyObject* module);

} // namespace tessark::py
