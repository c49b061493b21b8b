// The binding layer's toolkit: owned references, native errors turned into
// Python exceptions, argument binding for the fast-call convention, and the
// borrow counter that guards a tokenizer's native state. This is the only
// part of the project (with the other files of src/lib) that sees Python.h.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "util/error.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tessark::py {

// An owned (strong) reference, released on scope exit.
class Ref {
public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  static Ref borrowed(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

private:
  PyObject* p_ = nullptr;
};

// The one guard every entry point (function, method, getter, constructor)
// runs its body in. The core reports foreseeable failures as values; running
// out of memory is the exception it may throw (util/error.hpp), and it
// becomes MemoryError here. Any other C++ exception, which would be a fault,
// becomes RuntimeError rather than ending the process.
template <class F> auto guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_MemoryError,
                    "out of memory: the native code could not allocate what the call needs");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return decltype(body())(nullptr);
}

// Sets the Python exception for a native error (class by its kind; the full
// report for RuntimeError) and returns nullptr. An OS or runtime error with
// an errno in its chain (a file the system refused) becomes the FileReadError
// of that errno instead (FileWriteError when the chain holds a write
// failure), with the same message.
PyObject* raise(const Error& error);

// Sets the FileReadError (MissingFileError for ENOENT, FileAccessError for
// EACCES and EPERM) of errno `code` with `message`, a failure to write with
// another errno being FileWriteError; returns nullptr.
PyObject* raise_file_error(int code, const std::string& message, bool write = false);

// The exception type of internal assertions that ordinary input can reach. It
// derives from BaseException directly, so `except Exception` does not catch it.
PyObject* assertion_error_type();

// Prefixes the pending exception's message with `prefix`, keeping its class.
// A UnicodeError keeps its message (which names the position) and gets the
// prefix as a note (add_note) instead.
void prefix_exception(const std::string& prefix);
// prefix_exception("argument '<name>': ").
void annotate_argument(const char* name);

// str(type(obj)), for messages such as "expected str or bytes, got <class 'int'>".
std::string type_text(PyObject* obj);
// The UTF-8 text of a str; false with the encoding error set (lone surrogates).
bool utf8_of(PyObject* str, std::string_view& out);

// A str parameter's UTF-8 text; TypeError "expected str, got <class '...'>"
// for anything else (bytes included), and the codec's UnicodeEncodeError
// (naming the position) for lone surrogates, both annotated with the
// parameter name.
bool text_argument(PyObject* obj, const char* name, std::string_view& out);

// The file-system bytes of a str path (undecodable bytes come back as they
// were given, through the surrogateescape handler).
bool encode_path(PyObject* str, std::string& out);
// os.fspath(obj) when that is a str (a str, or an os.PathLike whose path is a
// str). Otherwise nullptr with TypeError "expected str or os.PathLike, got
// <class '...'>" ("... os.PathLike returning str, got <class 'bytes'>" for a
// bytes path), or with what __fspath__ raised.
Ref path_text(PyObject* obj);
// The file-system bytes of path_text(obj).
bool path_bytes(PyObject* obj, std::string& out);
// path_bytes for a parameter: errors annotated with its name.
bool path_argument(PyObject* obj, const char* name, std::string& out);

// The two items of `item`, a tuple or list of two (new references in
// `first` and `second`). False with TypeError "<what>: expected a <shape>
// pair[, got <class '...'>]" for anything else.
bool pair_items(PyObject* item, const std::string& what, const char* shape, Ref& first,
                Ref& second);

// Converts each item of a sequence with `convert(item, index, value)` and
// appends the values to `out`. False with the exception set at the first
// failure (of the sequence protocol or of `convert`).
template <class Container, class Convert>
bool collect_items(PyObject* sequence, Container& out, Convert&& convert) {
  const Py_ssize_t n = PySequence_Size(sequence);
  if (n < 0) return false;
  // Geometric growth: callers append many sequences to one container (the
  // rows of a decode batch), and room for exactly one more each time made
  // that quadratic (seconds for a few million ids).
  const size_t needed = out.size() + size_t(n);
  if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
  // A list's items are read directly (a reference of their own is still
  // taken: converting may run code that changes the list).
  const bool list = PyList_Check(sequence);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item =
        list ? Ref::borrowed(PyList_GetItem(sequence, i)) : Ref(PySequence_GetItem(sequence, i));
    typename Container::value_type value{};
    if (!item || !convert(item.get(), i, value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

// Binds fast-call arguments to parameters by position and keyword. `out`
// receives borrowed references, nullptr for an absent optional parameter
// (callers treat None as absent where the default is None). Parameters past
// the first `positional` are keyword-only. Returns false with TypeError set
// on misuse. `out` has one place per parameter: a method whose array and
// names differ in length raises SystemError instead of writing past it.
struct Signature {
  const char* function;
  std::span<const char* const> names;
  size_t required;
  size_t positional = SIZE_MAX;
};
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
          std::span<PyObject*> out);

// Borrow counter of one instance: 0 free, n > 0 shared by n users, -1 held
// exclusively. All changes are compare-and-swap.
class BorrowFlag {
public:
  bool try_exclusive() {
    int64_t expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
  }
  void release_exclusive() { state_.store(0, std::memory_order_release); }
  bool try_shared() {
    int64_t current = state_.load(std::memory_order_relaxed);
    while (current >= 0) {
      if (state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire))
        return true;
    }
    return false;
  }
  void release_shared() { state_.fetch_sub(1, std::memory_order_release); }

private:
  std::atomic<int64_t> state_{0};
};

// An RAII borrow, exclusive or shared; `ok()` is false (with RuntimeError
// "Already borrowed" / "Already mutably borrowed" set) when refused.
template <bool Exclusive> class Borrow {
public:
  explicit Borrow(BorrowFlag& flag) : flag_(&flag) {
    if (Exclusive ? flag.try_exclusive() : flag.try_shared()) return;
    flag_ = nullptr;
    PyErr_SetString(PyExc_RuntimeError,
                    Exclusive ? "Already borrowed" : "Already mutably borrowed");
  }
  ~Borrow() {
    if (!flag_) return;
    if constexpr (Exclusive) {
      flag_->release_exclusive();
    } else {
      flag_->release_shared();
    }
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  bool ok() const { return flag_ != nullptr; }

private:
  BorrowFlag* flag_;
};
using ExclusiveBorrow = Borrow<true>;
using SharedBorrow = Borrow<false>;

// Releases the interpreter lock for the lifetime of the object.
class ReleaseGil {
public:
  ReleaseGil() : state_(PyEval_SaveThread()) {}
  ~ReleaseGil() { PyEval_RestoreThread(state_); }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
  PyThreadState* state_;
};

// A new instance of a heap type through its tp_alloc slot (zeroed memory, a
// new reference to the type); nullptr with MemoryError set.
PyObject* alloc_instance(PyTypeObject* type);
// Frees an instance of a heap type and drops the instance's type reference.
void free_instance(PyObject* self);

// A docstring that gives `inspect.signature` its text: `signature` (such as
// "encode($self, input)"), the marker line, then `body`. The text is kept for
// the life of the process, as method tables need.
const char* docstring(std::string_view signature, std::string_view body);

// A fast-call function (self, args, nargs, kwnames) as the PyCFunction a
// method table stores, and the flags that go with it.
template <class F> PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}
constexpr int kFastCall = METH_FASTCALL | METH_KEYWORDS;

} // namespace tessark::py
