// set_max_threads(max_threads) and get_max_threads(): the limit on the pool
// threads of every call of the process (util/thread_limit.hpp), as the
// HuggingFace tokenizers package has them.
#include "lib/threads.hpp"

#include "lib/registry.hpp"
#include "util/thread_limit.hpp"

#include <algorithm>
#include <cstdint>

namespace tessark::py {

namespace {

// A count of at least 1 from an integer (past size_t's range: SIZE_MAX);
// false with ValueError `refusal` below 1, TypeError for a non-integer.
bool positive_count(PyObject* value, const char* name, const char* refusal, size_t& out) {
  Ref index(PyNumber_Index(value));
  if (!index) {
    annotate_argument(name);
    return false;
  }
  int overflow = 0;
  const long long count = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (count == -1 && PyErr_Occurred()) return false;
  if (overflow < 0 || (!overflow && count < 1)) {
    PyErr_SetString(PyExc_ValueError, refusal);
    return false;
  }
  out = overflow ? SIZE_MAX : size_t(count);
  return true;
}

// The largest limit taken: every arena and worker pool has a slot per
// thread, so a count in the millions would take gigabytes before any work.
constexpr size_t kMostMaxThreads = 4096;

} // namespace

bool convert_thread_count(PyObject* value, size_t& out) {
  out = 0;
  if (!value || value == Py_None) return true;
  return positive_count(value, "num_threads",
                        "num_threads must be at least 1, or None for the process's limit "
                        "(set_max_threads)",
                        out);
}

namespace {

PyObject* set_max_threads_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  static constexpr const char* kParams[] = {"max_threads"};
  PyObject* bound[1];
  if (!bind({"set_max_threads", kParams, 1}, args, nargs, kwnames, bound)) return nullptr;
  size_t threads = 0; // None: the default
  if (bound[0] != Py_None &&
      !positive_count(bound[0], "max_threads",
                      "max_threads must be at least 1, or None to restore the default", threads))
    return nullptr;
  threads = std::min(threads, kMostMaxThreads);
  return guarded([&]() -> PyObject* {
    set_max_threads(threads);
    Py_RETURN_NONE;
  });
}

PyObject* get_max_threads_impl(PyObject*, PyObject*) { return PyLong_FromSize_t(max_threads()); }

PyMethodDef set_max_threads_def = {
    "set_max_threads", fastcall(set_max_threads_impl), kFastCall,
    "set_max_threads(max_threads)\n--\n\n"
    "Sets the most threads any call of this process uses, the calling\n"
    "thread included: every batch and file method (whose num_threads may\n"
    "ask for fewer), write_shards, training. 1 runs everything on the\n"
    "calling thread; a count above the CPUs is honoured (up to 4096). None\n"
    "restores the default, the CPUs the process may run on (its CPU\n"
    "affinity).\n"
    "\n"
    "Raises ValueError for a count below 1, TypeError for a non-integer."};

PyMethodDef get_max_threads_def = {
    "get_max_threads", get_max_threads_impl, METH_NOARGS,
    "get_max_threads()\n--\n\n"
    "The most threads any call of this process uses: what set_max_threads\n"
    "set, else the CPUs the process may run on."};

} // namespace

PyObject* make_set_max_threads_function(PyObject* module) {
  return make_module_function(&set_max_threads_def, module);
}

PyObject* make_get_max_threads_function(PyObject* module) {
  return make_module_function(&get_max_threads_def, module);
}

} // namespace tessark::py
