#include "lib/py.hpp"

#include <algorithm>
#include <cstring>

namespace tessark::py {

PyObject* assertion_error_type() {
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "tessark_rs.InternalAssertionError",
      "An internal assertion failed. Derived from BaseException, not Exception.",
      PyExc_BaseException, nullptr);
  return type;
}

// Messages may hold bytes that are not UTF-8 (a path in the file-system
// encoding); those are shown as backslash escapes instead of failing.
static void set_exception(PyObject* type, const std::string& text) {
  Ref message(PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "backslashreplace"));
  if (message) PyErr_SetObject(type, message.get());
}

PyObject* raise(const Error& error) {
  PyObject* type = PyExc_RuntimeError;
  switch (error.kind()) {
  case ErrorKind::Runtime: set_exception(PyExc_RuntimeError, error.report()); return nullptr;
  case ErrorKind::Type: type = PyExc_TypeError; break;
  case ErrorKind::Value: type = PyExc_ValueError; break;
  case ErrorKind::OS: type = PyExc_OSError; break;
  case ErrorKind::Overflow: type = PyExc_OverflowError; break;
  case ErrorKind::Assertion:
    type = assertion_error_type();
    if (!type) return nullptr;
    break;
  }
  set_exception(type, error.message());
  return nullptr;
}

void annotate_argument(const char* name) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref text(value ? PyObject_Str(value) : nullptr);
  // Unicode errors cannot be built from a message alone; their base class
  // ValueError carries the annotated text instead.
  if (PyErr_GivenExceptionMatches(type, PyExc_UnicodeError)) {
    Py_DECREF(type);
    type = Py_NewRef(PyExc_ValueError);
  }
  if (!text) {
    PyErr_Clear();
    PyErr_Format(type, "argument '%s': invalid value", name);
  } else {
    PyErr_Format(type, "argument '%s': %U", name, text.get());
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

std::string type_text(PyObject* obj) {
  Ref text(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(obj))));
  std::string_view view;
  if (!text || !utf8_of(text.get(), view)) {
    PyErr_Clear();
    return "<unknown type>";
  }
  return std::string(view);
}

bool utf8_of(PyObject* str, std::string_view& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) return false;
  out = std::string_view(data, size_t(size));
  return true;
}

bool encode_path(PyObject* str, std::string& out) {
  Ref bytes(PyUnicode_EncodeFSDefault(str));
  if (!bytes) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return false;
  out.assign(data, size_t(size));
  return true;
}

bool path_argument(PyObject* obj, const char* name, std::string& out) {
  Ref text(PyOS_FSPath(obj));
  if (text && !PyUnicode_Check(text.get())) {
    PyErr_Format(PyExc_TypeError, "expected str or os.PathLike object, not %s",
                 type_text(text.get()).c_str());
    text = Ref();
  }
  if (!text || !encode_path(text.get(), out)) {
    annotate_argument(name);
    return false;
  }
  return true;
}

bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          PyObject** out) {
  const size_t count = sig.names.size();
  for (size_t k = 0; k < count; ++k) out[k] = nullptr;
  const size_t positional = std::min(count, sig.positional);
  if (size_t(nargs) > positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional argument%s (%zd given)",
                 sig.function, positional, positional == 1 ? "" : "s", nargs);
    return false;
  }
  for (Py_ssize_t k = 0; k < nargs; ++k) out[k] = args[k];
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    PyObject* key = PyTuple_GetItem(kwnames, j);
    std::string_view name;
    if (!key || !utf8_of(key, name)) return false;
    size_t slot = count;
    for (size_t k = 0; k < count; ++k) {
      if (name == sig.names[k]) {
        slot = k;
        break;
      }
    }
    if (slot == count) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.function,
                   key);
      return false;
    }
    if (out[slot]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function,
                   sig.names[slot]);
      return false;
    }
    out[slot] = args[nargs + j];
  }
  for (size_t k = 0; k < sig.required; ++k) {
    if (!out[k]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", sig.function,
                   sig.names[k], k + 1);
      return false;
    }
  }
  return true;
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& flag) : flag_(&flag) {
  if (!flag.try_exclusive()) {
    flag_ = nullptr;
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  }
}

SharedBorrow::SharedBorrow(BorrowFlag& flag) : flag_(&flag) {
  if (!flag.try_shared()) {
    flag_ = nullptr;
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  }
}

void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

} // namespace tessark::py
