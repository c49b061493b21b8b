// The exceptions of files the system refused to read or write. FileWriteError
// (a write) is an OSError and a RuntimeError. FileReadError is both
// an OSError and a RuntimeError (the class such failures had before), so
// handlers of either catch it; MissingFileError is also a FileNotFoundError
// and FileAccessError a PermissionError. Their errno and strerror attributes
// are set, and str() is the message alone, which names the file (OSError's
// own str would replace it with "[Errno 2] ...").
#include "lib/py.hpp"
#include "lib/registry.hpp"

#include <cerrno>
#include <cstring>

namespace tessark::py {
namespace {

// The type, with `bases`, whose str() is BaseException's (the message).
PyObject* make_error_type(const char* name, const char* doc, PyObject* bases) {
  if (!bases) return nullptr;
  PyType_Slot slots[] = {
      {Py_tp_str, PyType_GetSlot(reinterpret_cast<PyTypeObject*>(PyExc_BaseException), Py_tp_str)},
      {Py_tp_doc, const_cast<char*>(doc)},
      {0, nullptr},
  };
  PyType_Spec layout = {name, 0, 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
  PyObject* type = PyType_FromSpecWithBases(&layout, bases);
  Py_DECREF(bases);
  return type;
}

PyObject* base_type() {
  static PyObject* type =
      make_error_type("tessark_rs.FileReadError",
                      "A file could not be opened or read: an OSError (errno and strerror\n"
                      "set) and a RuntimeError. The message names the file.",
                      PyTuple_Pack(2, PyExc_OSError, PyExc_RuntimeError));
  return type;
}

PyObject* derived_type(const char* name, const char* doc, PyObject* os_class) {
  PyObject* base = base_type();
  return base ? make_error_type(name, doc, PyTuple_Pack(2, os_class, base)) : nullptr;
}

PyObject* missing_type() {
  static PyObject* type =
      derived_type("tessark_rs.MissingFileError",
                   "A file that does not exist: a FileNotFoundError and a FileReadError.",
                   PyExc_FileNotFoundError);
  return type;
}

PyObject* access_type() {
  static PyObject* type =
      derived_type("tessark_rs.FileAccessError",
                   "A file the process may not read: a PermissionError and a FileReadError.",
                   PyExc_PermissionError);
  return type;
}

PyObject* write_type() {
  static PyObject* type =
      make_error_type("tessark_rs.FileWriteError",
                      "A file or folder could not be created, written, synced or renamed (a\n"
                      "full disk, read-only storage, a folder another run holds): an\n"
                      "OSError (errno and strerror set) and a RuntimeError. The message\n"
                      "names the file.",
                      PyTuple_Pack(2, PyExc_OSError, PyExc_RuntimeError));
  return type;
}

} // namespace

PyObject* file_read_error_type() { return Py_XNewRef(base_type()); }
PyObject* file_write_error_type() { return Py_XNewRef(write_type()); }
PyObject* missing_file_error_type() { return Py_XNewRef(missing_type()); }
PyObject* file_access_error_type() { return Py_XNewRef(access_type()); }

PyObject* raise_file_error(int code, const std::string& message, bool write) {
  // A missing folder or a permission refused keep their classes when
  // writing too (FileNotFoundError, PermissionError); the rest of a write's
  // failures (a full disk, read-only storage) are FileWriteError.
  PyObject* type = code == ENOENT                    ? missing_type()
                   : code == EACCES || code == EPERM ? access_type()
                   : write                           ? write_type()
                                                     : base_type();
  if (!type) return nullptr;
  Ref text(PyUnicode_DecodeUTF8(message.data(), Py_ssize_t(message.size()), "backslashreplace"));
  Ref error(text ? PyObject_CallFunctionObjArgs(type, text.get(), nullptr) : nullptr);
  Ref number(PyLong_FromLong(code));
  Ref reason(PyUnicode_DecodeLocale(std::strerror(code), "surrogateescape"));
  if (!error || !number || !reason ||
      PyObject_SetAttrString(error.get(), "errno", number.get()) < 0 ||
      PyObject_SetAttrString(error.get(), "strerror", reason.get()) < 0)
    return nullptr;
  PyErr_SetObject(type, error.get());
  return nullptr;
}

} // namespace tessark::py
