#include "lib/batch.hpp"

#include "lib/arrow_input.hpp"
#include "lib/arrow_output.hpp"

// The symbol must match the one in arrays.cpp, and NO_IMPORT_ARRAY makes this file use the API
// table loaded there. numpy_ready must therefore have succeeded before any PyArray call or macro
// here that goes through the table.
#define PY_ARRAY_UNIQUE_SYMBOL tessark_numpy_api
#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

#include <cstring>
#include <string>
#include <utility>

namespace tessark::py {
namespace {

constexpr const char* kBatchTypeError =
    "expected a list of str, a list of bytes, an Arrow array of strings, or an awkward Array of "
    "strings";
constexpr const char* kAwkwardTypeError =
    "awkward input must be an array of strings or bytestrings";
constexpr const char* kMixedTypes =
    "all documents in a batch must be of the same type (a list of str or a list of bytes)";

bool type_error(const char* message) {
  PyErr_SetString(PyExc_TypeError, message);
  return false;
}

// Returns a null Ref with the Python exception set when the lookup or the call fails; callers
// either pass that exception on or replace it.
Ref call_method(PyObject* module, const char* name, PyObject* arg) {
  Ref function(PyObject_GetAttrString(module, name));
  if (!function) return Ref();
  return Ref(PyObject_CallFunctionObjArgs(function.get(), arg, nullptr));
}

// 1 with the awkward module in `awkward` when `obj` is an awkward.Array, 0
// when it is not (or awkward is not installed), -1 with the exception set.
int awkward_array(PyObject* obj, Ref& awkward) {
  awkward = Ref(PyImport_ImportModule("awkward"));
  if (!awkward) {
    PyErr_Clear();
    return 0;
  }
  Ref array_type(PyObject_GetAttrString(awkward.get(), "Array"));
  if (!array_type) return -1;
  // The result of PyObject_IsInstance is already 1, 0 or -1 with the exception set, as this
  // function promises.
  return PyObject_IsInstance(obj, array_type.get());
}

// A one-dimensional NumPy array of the given element type, or null.
PyArrayObject* vector_of(PyObject* obj, int typenum) {
  if (!PyArray_Check(obj)) return nullptr;
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(array) != 1 || PyArray_TYPE(array) != typenum) return nullptr;
  return array;
}

// Lays views over the flat bytes by walking the row lengths: content "abcde" with lengths 2, 0, 3
// gives "ab", "" and "cde". The bytes are not copied.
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
  // Keeps the pointer non-null when there is no content, so empty documents still get a valid
  // address.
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
    // The sign is tested first because a negative length would turn huge in the unsigned cast.
    // offset never exceeds size, so the subtraction cannot wrap: with size 5 and offset 3, a
    // length of 3 is refused because only 2 bytes remain.
    if (length[i] < 0 || uint64_t(length[i]) > size - offset) {
      PyErr_SetString(PyExc_ValueError,
                      "awkward input: the row lengths add up to more than the flat content");
      out.documents.clear();
      return false;
    }
    out.documents.emplace_back(data + offset, size_t(length[i]));
    offset += size_t(length[i]);
  }
  // The views point into this array's memory, so the batch must hold the reference for as long as
  // the documents are used.
  out.content = std::move(content);
  return true;
}

bool convert_sequence(PyObject* inputs, bool skip_nulls, DocumentBatch& out) {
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
  bool typed = false; // a document other than a skipped None seen
  for (Py_ssize_t i = 0; i < n; ++i) {
    DocumentInput& element = out.elements.emplace_back();
    PyObject* item = PyList_GetItem(list.get(), i);
    if (skip_nulls && item == Py_None) continue; // an empty document
    if (!convert_document(item, element)) return false;
    if (!typed) {
      out.from_str = element.from_str();
      typed = true;
    } else if (element.from_str() != out.from_str) {
      return type_error(kMixedTypes);
    }
  }
  out.documents.reserve(out.elements.size());
  for (const DocumentInput& element : out.elements) out.documents.push_back(element.bytes());
  return true;
}

constexpr const char* kRowsTypeError =
    "expected rows of token ids: an awkward Array of lists or a sequence of sequences";

// The flat ids and the row lengths of an awkward Array of id lists.
bool unpack_awkward_rows(PyObject* awkward, PyObject* rows, IdRows& out) {
  Ref flat = call_method(awkward, "flatten", rows);
  // Each step runs only if the one before succeeded, so the single test of lengths_object below
  // covers the whole chain.
  Ref content = flat ? call_method(awkward, "to_numpy", flat.get()) : Ref();
  Ref num = content ? call_method(awkward, "num", rows) : Ref();
  Ref lengths_object = num ? call_method(awkward, "to_numpy", num.get()) : Ref();
  if (!lengths_object) {
    PyErr_Clear();
    return type_error(kRowsTypeError);
  }
  // The ids are appended, while the ends below count from 0, so out.ids must be empty on entry for
  // the final size check to hold.
  if (!convert_token_ids(content.get(), out.ids)) return false;
  PyArrayObject* lengths = vector_of(lengths_object.get(), NPY_INT64);
  if (!lengths) return type_error(kRowsTypeError);
  if (!readable_in_place(lengths_object.get())) return false;
  const size_t count = size_t(PyArray_DIM(lengths, 0));
  const auto* length = static_cast<const int64_t*>(PyArray_DATA(lengths));
  out.ends.reserve(count);
  size_t end = 0;
  for (size_t i = 0; i < count; ++i) {
    // Stores running ends instead of lengths: lengths 2, 0, 3 become 2, 2, 5, and a row begins
    // where the previous one ended.
    end += size_t(length[i]);
    out.ends.push_back(end);
  }
  if (end != out.ids.size()) return type_error(kRowsTypeError);
  return true;
}

// The rows of a sequence, each converted by convert_token_ids.
bool convert_row_sequence(PyObject* rows, IdRows& out) {
  // str and bytes pass the sequence check too, so they are ruled out by type; bytes would
  // otherwise be walked as single integers.
  if (PyUnicode_Check(rows) || PyBytes_Check(rows) || !PySequence_Check(rows))
    return type_error(kRowsTypeError);
  const Py_ssize_t n = PySequence_Size(rows);
  if (n < 0) return false;
  out.ends.reserve(size_t(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref row(PySequence_GetItem(rows, i));
    if (!row) return false;
    if (!convert_token_ids(row.get(), out.ids)) {
      prefix_exception("row " + std::to_string(i) + ": ");
      return false;
    }
    // convert_token_ids appends to the shared vector, so its size after a row is that row's end;
    // an empty row repeats the previous end.
    out.ends.push_back(out.ids.size());
  }
  return true;
}

} // namespace

bool convert_id_rows(PyObject* rows, IdRows& out) {
  if (!numpy_ready()) return false;
  if (const int arrow = convert_arrow_rows(rows, out); arrow != 0) return arrow > 0;
  Ref awkward;
  const int is_array = awkward_array(rows, awkward);
  if (is_array < 0) return false;
  // An empty awkward Array may have no element type to flatten.
  if (is_array && PyObject_Size(rows) == 0) return true;
  return is_array ? unpack_awkward_rows(awkward.get(), rows, out) : convert_row_sequence(rows, out);
}

bool convert_batch(PyObject* inputs, bool skip_nulls, DocumentBatch& out) {
  if (const int arrow = convert_arrow(inputs, skip_nulls, out); arrow != 0) return arrow > 0;
  Ref awkward;
  const int is_array = awkward_array(inputs, awkward);
  if (is_array < 0) return false;
  return is_array ? unpack_awkward(awkward.get(), inputs, out)
                  : convert_sequence(inputs, skip_nulls, out);
}

int str_sequence(PyObject* inputs, Ref& list, size_t& characters) {
  if (!PyList_Check(inputs) && !PyTuple_Check(inputs)) return 0;
  Ref items(PySequence_List(inputs));
  if (!items) return -1;
  const Py_ssize_t n = PyList_Size(items.get());
  size_t total = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);
    if (!PyUnicode_Check(item)) return 0;
    total += size_t(PyUnicode_GetLength(item));
  }
  if (n == 0) return 0;
  list = std::move(items);
  characters = total;
  return 1;
}

PyObject* stream_rows(PyObject* list, encode::DocumentStream& stream, RowsOutput output,
                      const bpe::PostProcessor* special_tokens) {
  const Py_ssize_t n = PyList_Size(list);
  // Reserved up front: the stream reads each element's bytes in place.
  std::vector<DocumentInput> elements;
  elements.reserve(size_t(n));
  // On a pool of one thread nothing encodes while the strs convert, so each
  // chunk encodes as soon as its documents are there, and long strs that
  // are not ASCII convert the Own way into scratch memory that the next
  // chunk's documents reuse: no UTF-8 copy is made and kept with each str
  // (a first pass over CJK text at one thread spent a sixth of its time on
  // those copies, most of it faulting in their fresh pages).
  Utf8Scratch scratch;
  const bool here = stream.runs_here();
  for (Py_ssize_t i = 0; i < n; ++i) {
    DocumentInput& element = elements.emplace_back();
    PyObject* item = PyList_GetItem(list, i);
    if (!(here ? convert_document(item, element, scratch) : convert_document(item, element))) {
      ReleaseGil unlocked;
      stream.abandon();
      return nullptr;
    }
    stream.add(element.bytes());
    if (stream.has_pending()) {
      {
        ReleaseGil unlocked;
        stream.run_pending();
      }
      scratch.clear();
    }
  }
  // The rows need awkward (or pyarrow), whose first import in a process
  // takes 0.1 to 0.2 s: taken here, while the chunks encode on the pool,
  // rather than after them. (Without it, make_token_rows makes other rows.)
  if (stream.tasks_started() > 0) {
    Ref module(PyImport_ImportModule(output == RowsOutput::Arrow ? "pyarrow" : "awkward"));
    if (!module) {
      if (!PyErr_ExceptionMatches(PyExc_ImportError)) {
        ReleaseGil unlocked;
        stream.abandon();
        return nullptr;
      }
      PyErr_Clear();
    }
  }
  Result<encode::TokenRows> rows;
  {
    ReleaseGil unlocked;
    rows = stream.finish();
    if (rows && special_tokens) encode::add_special_tokens(*rows, *special_tokens);
  }
  if (!rows) return raise(rows.error());
  return make_token_rows(std::move(*rows), output);
}

bool convert_rows_output(PyObject* obj, RowsOutput& out) {
  out = RowsOutput::Default;
  if (!obj || obj == Py_None) return true;
  std::string_view name;
  if (!text_argument(obj, "output", name)) return false;
  if (name == "arrow") {
    out = RowsOutput::Arrow;
  } else if (name != "awkward") {
    PyErr_Format(PyExc_ValueError, "argument 'output': expected None, 'awkward' or 'arrow', got %R",
                 obj);
    return false;
  }
  return true;
}

PyObject* make_token_rows(encode::TokenRows&& rows, RowsOutput output) {
  const size_t documents = rows.counts.size();
  // Row bounds: 0, then the running sum of the counts.
  std::vector<int64_t> offsets(documents + 1, 0);
  for (size_t i = 0; i < documents; ++i) offsets[i + 1] = offsets[i] + rows.counts[i];
  if (output == RowsOutput::Arrow)
    return arrow_token_rows(std::move(rows.tokens), std::move(offsets));
  Ref tokens(wrap_ids(std::move(rows.tokens)));
  if (!tokens) return nullptr;
  Ref bounds(wrap_counts(std::move(offsets)));
  if (!bounds) return nullptr;
  Ref awkward(PyImport_ImportModule("awkward"));
  if (awkward) {
    // The layout awkward.unflatten(tokens, counts) makes, built directly: the
    // first unflatten of a process costs about 10 ms of awkward's own setup,
    // as much as encoding a megabyte.
    Ref contents(PyObject_GetAttrString(awkward.get(), "contents"));
    if (!contents) return nullptr;
    Ref index(PyObject_GetAttrString(awkward.get(), "index"));
    if (!index) return nullptr;
    Ref bounds_index = call_method(index.get(), "Index64", bounds.get());
    if (!bounds_index) return nullptr;
    Ref flat = call_method(contents.get(), "NumpyArray", tokens.get());
    if (!flat) return nullptr;
    Ref list_type(PyObject_GetAttrString(contents.get(), "ListOffsetArray"));
    if (!list_type) return nullptr;
    Ref layout(
        PyObject_CallFunctionObjArgs(list_type.get(), bounds_index.get(), flat.get(), nullptr));
    if (!layout) return nullptr;
    return call_method(awkward.get(), "Array", layout.get()).release();
  }
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) return nullptr;
  PyErr_Clear();
  // Without awkward: one NumPy array per document, views of the flat array.
  if (documents == 0) return PyList_New(0);
  Ref numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return nullptr;
  Ref first(PyLong_FromLong(1));
  Ref last(PyLong_FromLong(-1));
  Ref inner(first && last ? PySlice_New(first.get(), last.get(), nullptr) : nullptr);
  Ref cuts(inner ? PyObject_GetItem(bounds.get(), inner.get()) : nullptr);
  if (!cuts) return nullptr;
  Ref split(PyObject_GetAttrString(numpy.get(), "split"));
  if (!split) return nullptr;
  return PyObject_CallFunctionObjArgs(split.get(), tokens.get(), cuts.get(), nullptr);
}

} // namespace tessark::py
