/*
 * Hands batch results to Python as Arrow data by sharing ownership of one immutable column instead
 * of copying it. arrow_token_rows moves the ids and offsets into a reference-counted TokenColumn,
 * wraps it in a Python object, and passes that object to pyarrow when it can be imported. The
 * consumer then calls back into the object's capsule methods, which build C structs pointing into
 * the column. Each exported array or stream holds its own share, so the buffers go away with the
 * last holder, whichever that is. Until a consumer moves a struct out, its capsule's destructor is
 * responsible for releasing it.
 */
#include "lib/arrow_output.hpp"

#include "lib/arrow_abi.hpp"
#include "lib/registry.hpp"

#include <atomic>
#include <cerrno>
#include <memory>
#include <new>

namespace tessark::py {
namespace {

using arrow::ArrowArray;
using arrow::ArrowArrayStream;
using arrow::ArrowSchema;

// The buffers of exported rows. `live` counts the columns not yet freed
// (ArrowRows._live_columns, for tests of who frees them).
struct TokenColumn {
  TokenColumn(encode::PageBuffer<uint32_t>&& ids, std::vector<int64_t>&& offsets)
      : ids(std::move(ids)), offsets(std::move(offsets)) {
    // Relaxed order is enough because the counter guards no other data; it is atomic since the
    // last share may be dropped on a consumer's thread.
    live.fetch_add(1, std::memory_order_relaxed);
  }
  ~TokenColumn() { live.fetch_sub(1, std::memory_order_relaxed); }
  TokenColumn(const TokenColumn&) = delete;
  TokenColumn& operator=(const TokenColumn&) = delete;

  // There is one more offset than rows, row i spanning offsets[i] to offsets[i + 1]: {0, 2, 2, 5}
  // gives 3 rows, the second empty. A column without rows still needs one offset, or this would be
  // -1.
  int64_t rows() const { return int64_t(offsets.size()) - 1; }

  encode::PageBuffer<uint32_t> ids;
  std::vector<int64_t> offsets;
  static inline std::atomic<int64_t> live{0};
};
using SharedColumn = std::shared_ptr<const TokenColumn>;

// Releases an exported array or schema, the children a consumer did not
// move out first, then what its private data owns.
template <class T, class Parts> void release_exported(T* value) {
  // Children go first because their structs live inside the parent's parts, which the delete below
  // frees. A child that was moved out has a null release and is skipped; its new holder releases
  // it.
  for (int64_t i = 0; i < value->n_children; ++i) {
    T* child = value->children[i];
    if (child->release) child->release(child);
  }
  // Parts must be the very type stored in private_data. It may be null, as in the schema's child,
  // where the delete does nothing.
  delete static_cast<Parts*>(value->private_data);
  value->release = nullptr;
}

// What one exported array (the list or its values) owns: a share of the
// column, its buffer table and, for the list, its child.
struct ArrayParts {
  // The list and its values each hold a share, since a consumer may move the child out and keep it
  // after releasing the list.
  SharedColumn column;
  const void* buffers[2] = {nullptr, nullptr}; // no validity bitmap: no nulls
  ArrowArray child{};
  // Points into this same object, so the parts must stay at one heap address: a copy's table would
  // still refer to the original's child.
  ArrowArray* children[1] = {&child};
};

constexpr auto release_array = release_exported<ArrowArray, ArrayParts>;

// Borrows the buffer and child tables inside `parts` and makes `parts` the private data that
// release_array deletes. With `children` 0 the child table is set but not walked.
ArrowArray array_of(ArrayParts* parts, int64_t length, int64_t children) {
  return ArrowArray{length,        0,    0, 2, children, parts->buffers, parts->children, nullptr,
                    release_array, parts};
}

// The large_list<uint32> array of the column into `out`; throws
// std::bad_alloc before anything is exported.
void export_array(const SharedColumn& column, ArrowArray* out) {
  // Both allocations come before any ownership is handed over, so if the second throws, the first
  // is freed by its unique_ptr and `out` is untouched.
  auto values = std::make_unique<ArrayParts>();
  auto list = std::make_unique<ArrayParts>();
  values->column = column;
  values->buffers[1] = column->ids.data();
  list->column = column;
  list->buffers[1] = column->offsets.data();
  // From here nothing allocates. For offsets {0, 2, 2, 5} the values array has length 5 and the
  // list array length 3.
  list->child = array_of(values.release(), int64_t(column->ids.size()), 0);
  *out = array_of(list.get(), column->rows(), 1);
  // `out` owns the parts now, through its private_data; keeping them in the unique_ptr too would
  // free them twice.
  list.release();
}

// The schema: "+L" (nullable, as pyarrow's own lists) of "I" named "item".
struct SchemaParts {
  ArrowSchema child{};
  ArrowSchema* children[1] = {&child};
};

constexpr auto release_schema = release_exported<ArrowSchema, SchemaParts>;

void export_schema(ArrowSchema* out) {
  auto parts = std::make_unique<SchemaParts>();
  // The child has no private data: its strings are literals and its struct sits inside the
  // parent's parts.
  parts->child = ArrowSchema{"I",     "item",         nullptr, arrow::kFlagNullable, 0, nullptr,
                             nullptr, release_schema, nullptr};
  *out = ArrowSchema{
      "+L",           "",         nullptr, arrow::kFlagNullable, 1, parts->children, nullptr,
      release_schema, parts.get()};
  parts.release();
}

// A stream of one array: the column, then its end.
struct StreamParts {
  SharedColumn column;
  bool given = false;
};

int stream_schema(ArrowArrayStream*, ArrowSchema* out) {
  // The caller is a C interface, so the exception is turned into an errno value here rather than
  // unwinding through the consumer.
  try {
    export_schema(out);
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

int stream_next(ArrowArrayStream* stream, ArrowArray* out) {
  auto* parts = static_cast<StreamParts*>(stream->private_data);
  // The end of the stream is success with a null release, and later calls keep answering the same.
  if (parts->given) {
    out->release = nullptr;
    return 0;
  }
  try {
    export_array(parts->column, out);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  // Set only after the export succeeded, so a call that ran out of memory can be repeated and
  // still get the array.
  parts->given = true;
  return 0;
}

// No text is kept for failures; the consumer has just the errno value.
const char* stream_error(ArrowArrayStream*) { return nullptr; }

void release_stream(ArrowArrayStream* stream) {
  delete static_cast<StreamParts*>(stream->private_data);
  stream->release = nullptr;
}

// A capsule's destructor: releases the struct unless a consumer moved it
// out, then frees it.
template <class T> void free_capsule(PyObject* capsule) {
  // Looking the pointer up under the capsule's current name keeps the name check from failing if a
  // consumer renamed the capsule.
  auto* value = static_cast<T*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
  if (!value) {
    PyErr_Clear();
    return;
  }
  if (value->release) value->release(value);
  delete value;
}

// A capsule named `name` owning a struct that fill(struct*) exports.
template <class T, class Fill> PyObject* capsule_of(const char* name, Fill&& fill) {
  // The struct starts zeroed, so if `fill` throws, nothing has been exported and only the struct's
  // memory is freed.
  auto value = std::make_unique<T>();
  fill(value.get());
  PyObject* capsule = PyCapsule_New(value.get(), name, free_capsule<T>);
  if (!capsule) {
    // No capsule exists to run free_capsule, so what `fill` exported is released by hand; the
    // unique_ptr then frees the struct itself.
    value->release(value.get());
    return nullptr;
  }
  value.release();
  return capsule;
}

struct ArrowRowsObject {
  PyObject_HEAD
  SharedColumn* column; // owned
};

SharedColumn& column_of(PyObject* self) {
  return *reinterpret_cast<ArrowRowsObject*>(self)->column;
}

// Gives up this object's share only; arrays and streams already exported keep the column alive
// through theirs.
void rows_dealloc(PyObject* self) {
  delete reinterpret_cast<ArrowRowsObject*>(self)->column;
  free_instance(self);
}

Py_ssize_t rows_length(PyObject* self) { return Py_ssize_t(column_of(self)->rows()); }

const char* const kCapsuleParams[] = {"requested_schema"};

// requested_schema is accepted and not followed: the consumer casts (the
// interface lets a producer that cannot give the type asked for ignore it).
bool bind_requested(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  return bind({name, kCapsuleParams, 0}, args, nargs, kwnames, bound);
}

PyObject* schema_capsule() { return capsule_of<ArrowSchema>(arrow::kSchemaCapsule, export_schema); }

PyObject* rows_c_array(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_requested("__arrow_c_array__", args, nargs, kwnames)) return nullptr;
  return guarded([&]() -> PyObject* {
    // If the array capsule fails after this, dropping the Ref runs the capsule's destructor, which
    // releases the schema. On success the tuple holds its own references.
    Ref schema(schema_capsule());
    if (!schema) return nullptr;
    const SharedColumn& column = column_of(self);
    Ref array(capsule_of<ArrowArray>(arrow::kArrayCapsule,
                                     [&](ArrowArray* out) { export_array(column, out); }));
    if (!array) return nullptr;
    return PyTuple_Pack(2, schema.get(), array.get());
  });
}

PyObject* rows_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  if (!bind_requested("__arrow_c_stream__", args, nargs, kwnames)) return nullptr;
  return guarded([&]() -> PyObject* {
    const SharedColumn& column = column_of(self);
    // StreamParts copies the shared pointer, so the stream may outlive this object. The array
    // itself is built when the consumer asks for it, not here.
    return capsule_of<ArrowArrayStream>(arrow::kStreamCapsule, [&](ArrowArrayStream* out) {
      *out = ArrowArrayStream{stream_schema, stream_next, stream_error, release_stream,
                              new StreamParts{column}};
    });
  });
}

PyObject* rows_c_schema(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* { return schema_capsule(); });
}

PyObject* rows_live_columns(PyObject*, PyObject*) {
  return PyLong_FromLongLong(TokenColumn::live.load(std::memory_order_relaxed));
}

PyMethodDef rows_methods[] = {
    {"__arrow_c_array__", fastcall(rows_c_array), kFastCall,
     "__arrow_c_array__($self, requested_schema=None)\n--\n\n"
     "The rows as an Arrow array: a (schema, array) pair of PyCapsules of\n"
     "the C Data Interface, over this object's buffers (no copy).\n"
     "requested_schema is not followed."},
    {"__arrow_c_stream__", fastcall(rows_c_stream), kFastCall,
     "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
     "The rows as an Arrow stream of one array (a PyCapsule of the C\n"
     "Stream Interface), over this object's buffers."},
    {"__arrow_c_schema__", rows_c_schema, METH_NOARGS,
     "__arrow_c_schema__($self)\n--\n\n"
     "The rows' type, large_list<uint32>, as a PyCapsule of the C Data\n"
     "Interface."},
    {"_live_columns", rows_live_columns, METH_NOARGS | METH_STATIC,
     "_live_columns()\n--\n\n"
     "How many exported columns of rows are not freed yet (for tests)."},
    {nullptr, nullptr, 0, nullptr},
};

const char kRowsDoc[] = "Rows of token ids as Arrow data (large_list<uint32>), what\n"
                        "encode_batch(..., output='arrow') returns when pyarrow is not\n"
                        "installed. Any Arrow library imports it without a copy through the\n"
                        "PyCapsule interface (__arrow_c_array__, __arrow_c_stream__), e.g.\n"
                        "pyarrow.array(rows) or polars.Series(rows). The buffers stay\n"
                        "valid as long as this object or any array imported from it lives.";

PyType_Slot rows_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(rows_dealloc)},
    {Py_tp_methods, rows_methods},
    {Py_tp_doc, const_cast<char*>(kRowsDoc)},
    {Py_sq_length, reinterpret_cast<void*>(rows_length)},
    {0, nullptr},
};

// Python code cannot instantiate the type, so instances come from arrow_token_rows with their
// column set, and column_of dereferences it unchecked.
PyType_Spec rows_spec = {
    "tessark_rs.ArrowRows",
    sizeof(ArrowRowsObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    rows_slots,
};

} // namespace

// The type is created on the first call and kept by the static; each caller gets a new reference
// of its own.
PyObject* arrow_rows_type() {
  static PyObject* type = PyType_FromSpec(&rows_spec);
  return Py_XNewRef(type);
}

PyObject* arrow_token_rows(encode::PageBuffer<uint32_t>&& ids, std::vector<int64_t>&& offsets) {
  return guarded([&]() -> PyObject* {
    Ref type(arrow_rows_type());
    if (!type) return nullptr;
    auto column = std::make_unique<SharedColumn>(
        std::make_shared<const TokenColumn>(std::move(ids), std::move(offsets)));
    Ref rows(alloc_instance(reinterpret_cast<PyTypeObject*>(type.get())));
    if (!rows) return nullptr;
    // Follows the allocation with nothing fallible in between, so later error returns deallocate
    // an object whose column is set.
    reinterpret_cast<ArrowRowsObject*>(rows.get())->column = column.release();
    Ref pyarrow(PyImport_ImportModule("pyarrow"));
    if (!pyarrow) {
      // Only an ImportError means falling back to the bare rows object; any other exception raised
      // while importing is passed on.
      if (!PyErr_ExceptionMatches(PyExc_ImportError)) return nullptr;
      PyErr_Clear();
      return rows.release();
    }
    Ref array_function(PyObject_GetAttrString(pyarrow.get(), "array"));
    if (!array_function) return nullptr;
    // The result keeps the column alive through its own share, so `rows` can be dropped on return.
    return PyObject_CallFunctionObjArgs(array_function.get(), rows.get(), nullptr);
  });
}

} // namespace tessark::py
