// `pretokenizer(text)` and its iterator: the r50k scanner over a bytes
// object, one piece per `__next__`, holding only the object and a position.
// The iterator refuses to be pickled (as generators do): what to pickle is
// the bytes.
#include "lib/registry.hpp"
#include "pretokenize/pieces.hpp"

#include <new>

namespace tessark::py {
namespace {

// Iteration state of one pretokenizer() call. `position` is the byte offset where the next piece
// starts; it only moves forward, and once it reaches the size of `text` the iterator is exhausted.
// The offset stays meaningful because a bytes object is immutable.
struct PretokenizerIterObject {
  PyObject_HEAD
  PyObject* text; // a bytes object, kept alive by the iterator
  size_t position;
  BorrowFlag borrow;
};

// Releases the fields before the memory. The flag was built by placement new, so its destructor
// has to be called by hand, and free_instance comes last because it gives up `self`.
void iter_dealloc(PyObject* self) {
  auto* it = reinterpret_cast<PretokenizerIterObject*>(self);
  Py_XDECREF(it->text);
  it->borrow.~BorrowFlag();
  free_instance(self);
}

PyObject* iter_self(PyObject* self) { return Py_NewRef(self); }

// Cuts one piece and advances past it. The exclusive borrow covers the whole read and update of
// `position`, so a conflicting call fails instead of returning the same piece twice.
PyObject* next_piece(PyObject* self) {
  auto* it = reinterpret_cast<PretokenizerIterObject*>(self);
  ExclusiveBorrow borrow(it->borrow);
  if (!borrow.ok()) return nullptr;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(it->text, &data, &size) < 0) return nullptr;
  const auto* text = reinterpret_cast<const uint8_t*>(data);
  if (it->position >= size_t(size)) return nullptr; // StopIteration
  const size_t start = it->position;
  // For b"hi you" the first call scans from 0 and ends at 2 (b"hi"); the second runs from 2 to 6
  // (b" you"); the third finds position 6 equal to the size and stops.
  const size_t end = pretok::piece_end(pretok::PretokenizerKind::R50k, text, size_t(size), start);
  it->position = end;
  return PyBytes_FromStringAndSize(data + start, Py_ssize_t(end - start));
}

// The scanner builds its class table on first use.
PyObject* iter_next(PyObject* self) {
  return guarded([&] { return next_piece(self); });
}

// Overriding `__reduce__` also makes copy.copy() fail with this TypeError, since copying falls
// back on the same protocol.
PyObject* iter_reduce(PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError,
                  "cannot pickle 'PretokenizerIter' object: pickle the bytes and call "
                  "pretokenizer() on them again");
  return nullptr;
}

PyMethodDef iter_methods[] = {
    {"__reduce__", iter_reduce, METH_NOARGS,
     "__reduce__($self)\n--\n\nRefused: raises TypeError (pickle the bytes instead)."},
    {nullptr, nullptr, 0, nullptr},
};

const char kIterDoc[] = "Iterator over the r50k pretokens of a bytes object, each a bytes\n"
                        "object; made by pretokenizer(). Not picklable (TypeError): pickle the\n"
                        "bytes instead.";

PyType_Slot iter_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc)},
    {Py_tp_methods, iter_methods},
    {Py_tp_doc, const_cast<char*>(kIterDoc)},
    {Py_tp_iter, reinterpret_cast<void*>(iter_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
    {0, nullptr},
};

// Instantiation from Python is disallowed because next_piece relies on `text` being set, which
// only pretokenizer() does.
PyType_Spec iter_spec = {
    "tessark_rs.PretokenizerIter",
    sizeof(PretokenizerIterObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    iter_slots,
};

const char* const kPretokenizerParams[] = {"text"};

PyObject* pretokenizer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind({"pretokenizer", kPretokenizerParams, 1}, args, nargs, kwnames, bound)) return nullptr;
  PyObject* text = bound[0];
  if (!PyBytes_Check(text)) {
    PyErr_Format(PyExc_TypeError, "argument 'text': expected bytes, got %s",
                 type_text(text).c_str());
    return nullptr;
  }
  Ref type(pretokenizer_iter_type());
  if (!type) return nullptr;
  // The allocator returns raw storage and runs no C++ constructors, so every field is set below
  // before the object is handed out.
  PyObject* self = alloc_instance(reinterpret_cast<PyTypeObject*>(type.get()));
  if (!self) return nullptr;
  auto* it = reinterpret_cast<PretokenizerIterObject*>(self);
  it->text = Py_NewRef(text);
  it->position = 0;
  new (&it->borrow) BorrowFlag();
  return self;
}

PyMethodDef pretokenizer_def = {
    "pretokenizer", fastcall(pretokenizer), kFastCall,
    "pretokenizer(text)\n--\n\n"
    "An iterator over the pieces the r50k split pattern cuts `text` (bytes)\n"
    "into, each a bytes object, in order; their concatenation is `text`.\n"
    "Raises TypeError for anything but bytes."};

} // namespace

// The static keeps one reference for the life of the process; each caller gets a new one to
// release.
PyObject* pretokenizer_iter_type() {
  static PyObject* type = PyType_FromSpec(&iter_spec);
  return Py_XNewRef(type);
}

PyObject* make_pretokenizer_function(PyObject* module) {
  return make_module_function(&pretokenizer_def, module);
}

} // namespace tessark::py
