/*
 * Sends lines to Python's sys.stdout and sys.stderr, and progress to stderr or a Python callback,
 * for native code that may run without the interpreter lock: write and call_back take it
 * themselves. The first Python exception is stored, and output and callbacks stop from then on.
 * raise_failure, called with the lock held, raises it again and resets the console.
 */
#include "lib/console.hpp"

#include <string>

namespace tessark::py {

bool convert_progress_choice(PyObject* value, ProgressChoice& out) {
  if (!value) return true;
  // Tested before truth, since a callable is usually true as well and would only switch the
  // display on.
  if (PyCallable_Check(value)) {
    out = {true, value};
    return true;
  }
  const int show = PyObject_IsTrue(value);
  if (show < 0) {
    annotate_argument("progress");
    return false;
  }
  out = {show == 1, nullptr};
  return true;
}

Console::Console(PyObject* callback) : callback_(Py_XNewRef(callback)) {
  PyObject* err = PySys_GetObject("stderr"); // borrowed
  Ref answer(err && err != Py_None ? PyObject_CallMethod(err, "isatty", nullptr) : nullptr);
  terminal_ = answer && PyObject_IsTrue(answer.get()) == 1;
  // A stream without isatty() is not a terminal.
  if (!answer) PyErr_Clear();
}

// Needs the interpreter lock, as it drops references.
Console::~Console() {
  for (PyObject* part : failure_) Py_XDECREF(part);
  Py_XDECREF(callback_);
}

void Console::output_line(std::string_view line) { write("stdout", std::string(line) + "\n"); }

void Console::progress_line(std::string_view line) { write("stderr", std::string(line) + "\n"); }

void Console::progress_update(const ProgressUpdate& update) {
  if (callback_) return call_back(update);
  write("stderr", console_text(update, terminal_));
}

void Console::call_back(const ProgressUpdate& update) {
  const PyGILState_STATE lock = PyGILState_Ensure();
  if (!failed_) {
    // The casts match K, which reads an unsigned long long from the variable arguments.
    Ref called(PyObject_CallFunction(
        callback_, "KKKKd", static_cast<unsigned long long>(update.position),
        static_cast<unsigned long long>(update.length),
        static_cast<unsigned long long>(update.documents),
        static_cast<unsigned long long>(update.tokens), update.elapsed_seconds));
    if (!called) keep_failure();
  }
  PyGILState_Release(lock);
}

void Console::keep_failure() {
  failed_ = true;
  PyErr_Fetch(&failure_[0], &failure_[1], &failure_[2]);
}

void Console::write(const char* stream, std::string_view text) {
  const PyGILState_STATE lock = PyGILState_Ensure();
  if (!failed_) {
    PyObject* file = PySys_GetObject(stream); // borrowed; None or absent: nowhere to write
    if (file && file != Py_None) {
      Ref str(PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "backslashreplace"));
      Ref written(str ? PyObject_CallMethod(file, "write", "O", str.get()) : nullptr);
      Ref flushed(written ? PyObject_CallMethod(file, "flush", nullptr) : nullptr);
      // A null from any of the three steps carries through to flushed, so one test catches them
      // all.
      if (!flushed) keep_failure();
    }
  }
  PyGILState_Release(lock);
}

bool Console::raise_failure() {
  if (!failed_) return false;
  if (!failure_[0])
    failure_[0] = Py_NewRef(PyExc_RuntimeError); // a write failed without saying why
  // PyErr_Restore takes over the references, so the fields are cleared to keep the destructor from
  // releasing them again.
  PyErr_Restore(failure_[0], failure_[1], failure_[2]);
  failure_[0] = failure_[1] = failure_[2] = nullptr;
  failed_ = false;
  return true;
}

} // namespace tessark::py
