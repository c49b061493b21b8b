/*
 * Shared plumbing between the C++ core and the Python C API: turning Error values into exceptions,
 * matching call arguments to parameters, converting str and path objects, and allocating and
 * freeing instances. Failures follow the interpreter's convention: a null, false or empty result
 * with an exception set. The argument helpers build on one another, with the plain converter
 * setting the exception and the outer function then rewriting it through prefix_exception to name
 * the argument. These functions touch Python objects, so the interpreter lock must be held.
 */
#include "lib/py.hpp"

#include <algorithm>
#include <cstring>
#include <forward_list>

namespace tessark::py {

// Returns a borrowed reference owned by the static, so callers must not release it.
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

// The first errno in the error's chain (depth first), 0 when there is none.
static int chain_os_code(const Error& error) {
  if (error.os_code() != 0) return error.os_code();
  for (const Error& cause : error.causes())
    if (const int code = chain_os_code(cause)) return code;
  return 0;
}

static bool chain_writes(const Error& error) {
  if (error.is_write_failure()) return true;
  for (const Error& cause : error.causes())
    if (chain_writes(cause)) return true;
  return false;
}

// Sets the exception matching `error` and returns nullptr, so callers can write `return
// raise(...)`. Runtime and OS errors with an errno anywhere in their chain go to raise_file_error
// first: a Runtime error without a code whose cause carries 2 is raised with code 2 and the full
// report. For other kinds an errno is ignored.
PyObject* raise(const Error& error) {
  const bool runtime = error.kind() == ErrorKind::Runtime;
  if (runtime || error.kind() == ErrorKind::OS) {
    if (const int code = chain_os_code(error))
      return raise_file_error(code, runtime ? error.report() : error.message(),
                              chain_writes(error));
  }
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

// Rewrites the pending exception so its text starts with `prefix`, keeping its type; does nothing
// when none is pending. PyErr_Fetch clears the indicator and hands over three references, which
// every path below must either restore or release.
void prefix_exception(const std::string& prefix) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  // A codec's error stays itself (its message names the position); the
  // prefix, without its ": ", becomes a note shown under it.
  if (value && PyErr_GivenExceptionMatches(type, PyExc_UnicodeError)) {
    // With the prefix "argument 'text': " the note reads "argument 'text'". Codec errors cannot be
    // rebuilt from a message alone, as their constructors take the encoding, object and positions.
    std::string_view note(prefix);
    if (note.ends_with(": ")) note.remove_suffix(2);
    Ref added(PyObject_CallMethod(value, "add_note", "s#", note.data(), Py_ssize_t(note.size())));
    if (added) {
      // PyErr_Restore takes over all three references, so nothing is released on this branch. In
      // the other one the exception raised by add_note stays set and the original is dropped.
      PyErr_Restore(type, value, traceback);
    } else {
      Py_DECREF(type);
      Py_DECREF(value);
      Py_XDECREF(traceback);
    }
    return;
  }
  Ref text(value ? PyObject_Str(value) : nullptr);
  if (!text) {
    PyErr_Clear();
    PyErr_Format(type, "%sinvalid value", prefix.c_str());
  } else {
    PyErr_Format(type, "%s%U", prefix.c_str(), text.get());
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

void annotate_argument(const char* name) {
  prefix_exception("argument '" + std::string(name) + "': ");
}

// Gives the str() of the object's type, such as "<class 'int'>", for use in messages. A failure
// here is cleared and replaced by a placeholder so that the caller can still raise its own error.
std::string type_text(PyObject* obj) {
  Ref text(PyObject_Str(reinterpret_cast<PyObject*>(Py_TYPE(obj))));
  std::string_view view;
  if (!text || !utf8_of(text.get(), view)) {
    PyErr_Clear();
    return "<unknown type>";
  }
  return std::string(view);
}

// The view points into a buffer cached inside `str`, so it is valid only while that object lives.
// A str with lone surrogates has no UTF-8 form and fails with UnicodeEncodeError.
bool utf8_of(PyObject* str, std::string_view& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (!data) return false;
  out = std::string_view(data, size_t(size));
  return true;
}

bool text_argument(PyObject* obj, const char* name, std::string_view& out) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected str, got %s", type_text(obj).c_str());
  } else if (utf8_of(obj, out)) {
    return true;
  }
  annotate_argument(name);
  return false;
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

Ref path_text(PyObject* obj) {
  Ref text(PyOS_FSPath(obj));
  if (!text) {
    // Only TypeError is reworded; whatever else an object's `__fspath__` raises passes through
    // unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "expected str or os.PathLike, got %s", type_text(obj).c_str());
    }
    return Ref();
  }
  // PyOS_FSPath also accepts bytes, which are refused here.
  if (!PyUnicode_Check(text.get())) {
    PyErr_Format(PyExc_TypeError, "expected str or os.PathLike returning str, got %s",
                 type_text(text.get()).c_str());
    return Ref();
  }
  return text;
}

bool path_bytes(PyObject* obj, std::string& out) {
  Ref text = path_text(obj);
  return text && encode_path(text.get(), out);
}

bool path_argument(PyObject* obj, const char* name, std::string& out) {
  if (path_bytes(obj, out)) return true;
  annotate_argument(name);
  return false;
}

// Spreads a fastcall argument array over the parameter slots of `out`. The slots receive borrowed
// references, and an omitted optional parameter stays nullptr, which is how callers tell it from
// an explicit None.
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          std::span<PyObject*> out) {
  const size_t count = sig.names.size();
  if (out.size() != count) {
    PyErr_Format(PyExc_SystemError, "%s(): %zu parameters bound into %zu places", sig.function,
                 count, out.size());
    return false;
  }
  for (size_t k = 0; k < count; ++k) out[k] = nullptr;
  // A `positional` larger than the parameter count simply means that all may be given by position.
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
    // Catches a parameter given both by position and by keyword, since positional values were
    // stored first.
    if (out[slot]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.function,
                   sig.names[slot]);
      return false;
    }
    // Keyword values follow the positional ones in `args`: for f(1, b=2), nargs is 1 and the value
    // of `b` is args[1].
    out[slot] = args[nargs + j];
  }
  // Required parameters are the first `required` names, so optional ones must come after them.
  for (size_t k = 0; k < sig.required; ++k) {
    if (!out[k]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", sig.function,
                   sig.names[k], k + 1);
      return false;
    }
  }
  return true;
}

PyObject* alloc_instance(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  return alloc(type, 0);
}

// Instances of heap types own a reference to their type. The type is read before the memory goes
// and released after it, because `self` can no longer be used by then.
void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Builds a docstring that lives until process exit, so the returned pointer can be stored in
// method and type tables. The "--" line is the marker CPython uses to split the signature into
// `__text_signature__`.
const char* docstring(std::string_view signature, std::string_view body) {
  static std::forward_list<std::string> texts; // nodes never move
  std::string& text = texts.emplace_front();
  text.append(signature).append("\n--\n\n").append(body);
  return text.c_str();
}

bool pair_items(PyObject* item, const std::string& what, const char* shape, Ref& first,
                Ref& second) {
  // Checking for tuple or list first keeps a two-character str from passing as a pair.
  if (!PyTuple_Check(item) && !PyList_Check(item)) {
    PyErr_Format(PyExc_TypeError, "%s: expected a %s pair, got %s", what.c_str(), shape,
                 type_text(item).c_str());
    return false;
  }
  if (PySequence_Size(item) != 2) {
    PyErr_Format(PyExc_TypeError, "%s: expected a %s pair", what.c_str(), shape);
    return false;
  }
  first = Ref(PySequence_GetItem(item, 0));
  second = Ref(PySequence_GetItem(item, 1));
  return first && second;
}

} // namespace tessark::py
