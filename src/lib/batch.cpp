#include "lib/batch.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL tessark_numpy_api
#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

#include <cstring>
#include <utility>

namespace tessark::py {
namespace {

constexpr const char* kBatchTypeError =
    "expected a list of str, a list of bytes, or an awkward Array of strings";
constexpr const char* kAwkwardTypeError =
    "awkward input must be an array of strings or bytestrings";
constexpr const char* kMixedTypes =
    "all documents in a batch must be of the same type (a list of str or a list of bytes)";

bool type_error(const char* message) {
  PyErr_SetString(PyExc_TypeError, message);
  return false;
}

Ref call_method(PyObject* module, const char* name, PyObject* arg) {
  Ref function(PyObject_GetAttrString(module, name));
  if (!function) return Ref();
  return Ref(PyObject_CallFunctionObjArgs(function.get(), arg, nullptr));
}

// A one-dimensional NumPy array of the given element type, or null.
PyArrayObject* vector_of(PyObject* obj, int typenum) {
  if (!PyArray_Check(obj)) return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(array) != 1 || PyArray_TYPE(array) != typenum) return nullptr;
  return array;
}

bool unpack_awkward(PyObject* awkward, PyObject* inputs, DocumentBatch& out) {
  if (!numpy_ready()) return false;
  // Strings and bytestrings become plain lists of uint8 without their markers.
  Ref bare = call_method(awkward, "without_parameters", inputs);
  Ref flat = bare ? call_method(awkward, "flatten", bare.get()) : Ref();
  if (!flat) {
    PyErr_Clear();
    return type_error(kAwkwardTypeError);
  }
  Ref content = call_method(awkward, "to_numpy", flat.get());
  if (!content) return false;
  Ref num = call_method(awkward, "num", bare.get());
  if (!num) return false;
  Ref lengths_object = call_method(awkward, "to_numpy", num.get());
  if (!lengths_object) return false;
  PyArrayObject* bytes = vector_of(content.get(), NPY_UINT8);
  PyArrayObject* lengths = vector_of(lengths_object.get(), NPY_INT64);
  if (!bytes || !lengths) return type_error(kAwkwardTypeError);
  if (!readable_in_place(lengths_object.get())) return false;
  const size_t size = size_t(PyArray_DIM(bytes, 0));
  const char* data = "";
  if (size > 0) {
    if (!readable_in_place(content.get())) return false;
    data = static_cast<const char*>(PyArray_DATA(bytes));
  }
  const size_t count = size_t(PyArray_DIM(lengths, 0));
  const auto* length = static_cast<const int64_t*>(PyArray_DATA(lengths));
  out.documents.reserve(count);
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    if (length[i] < 0 || uint64_t(length[i]) > size - offset) {
      PyErr_SetString(PyExc_ValueError,
                      "awkward input: the row lengths add up to more than the flat content");
      out.documents.clear();
      return false;
    }
    out.documents.emplace_back(data + offset, size_t(length[i]));
    offset += size_t(length[i]);
  }
  out.content = std::move(content);
  return true;
}

bool convert_sequence(PyObject* inputs, DocumentBatch& out) {
  Ref list;
  if (!PyUnicode_Check(inputs) && PySequence_Check(inputs)) list = Ref(PySequence_List(inputs));
  if (!list) {
    PyErr_Clear();
    return type_error(kBatchTypeError);
  }
  const Py_ssize_t n = PyList_Size(list.get());
  // Reserved up front: a bytearray element owns a copy whose bytes must not
  // move once the views are taken below.
  out.elements.reserve(size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    DocumentInput& element = out.elements.emplace_back();
    if (!convert_document(PyList_GetItem(list.get(), i), element)) return false;
    if (i == 0) {
      out.from_str = element.from_str();
    } else if (element.from_str() != out.from_str) {
      return type_error(kMixedTypes);
    }
  }
  out.documents.reserve(out.elements.size());
  for (const DocumentInput& element : out.elements) out.documents.push_back(element.bytes());
  return true;
}

} // namespace

bool convert_batch(PyObject* inputs, DocumentBatch& out) {
  Ref awkward(PyImport_ImportModule("awkward"));
  if (!awkward) {
    PyErr_Clear();
  } else {
    Ref array_type(PyObject_GetAttrString(awkward.get(), "Array"));
    if (!array_type) return false;
    const int is_array = PyObject_IsInstance(inputs, array_type.get());
    if (is_array < 0) return false;
    if (is_array) return unpack_awkward(awkward.get(), inputs, out);
  }
  return convert_sequence(inputs, out);
}

PyObject* make_token_rows(encode::TokenRows&& rows) {
  const size_t documents = rows.counts.size();
  Ref tokens(wrap_ids(std::move(rows.tokens)));
  if (!tokens) return nullptr;
  Ref counts(wrap_counts(std::move(rows.counts)));
  if (!counts) return nullptr;
  Ref awkward(PyImport_ImportModule("awkward"));
  if (awkward) {
    Ref unflatten(PyObject_GetAttrString(awkward.get(), "unflatten"));
    if (!unflatten) return nullptr;
    return PyObject_CallFunctionObjArgs(unflatten.get(), tokens.get(), counts.get(), nullptr);
  }
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) return nullptr;
  PyErr_Clear();
  // Without awkward: one NumPy array per document, views of the flat array.
  if (documents == 0) return PyList_New(0);
  Ref numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return nullptr;
  Ref sums = call_method(numpy.get(), "cumsum", counts.get());
  if (!sums) return nullptr;
  Ref last(PyLong_FromLong(-1));
  Ref all_but_last(last ? PySlice_New(nullptr, last.get(), nullptr) : nullptr);
  Ref bounds(all_but_last ? PyObject_GetItem(sums.get(), all_but_last.get()) : nullptr);
  if (!bounds) return nullptr;
  Ref split(PyObject_GetAttrString(numpy.get(), "split"));
  if (!split) return nullptr;
  return PyObject_CallFunctionObjArgs(split.get(), tokens.get(), bounds.get(), nullptr);
}

} // namespace tessark::py
