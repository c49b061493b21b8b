// Thread counts as Python gives them: the `num_threads` keyword of the batch
// methods, and the process-wide limit (set_max_threads / get_max_threads).
#pragma once

#include "lib/py.hpp"

#include <cstddef>

namespace tessark::py {

// Reads a `num_threads` argument: absent or None is 0 (the process limit),
// an integer of at least 1 that count (one past size_t's range is the
// largest). False with ValueError (below 1) or TypeError (not an integer) set.
bool convert_thread_count(PyObject* value, size_t& out);

} // namespace tessark::py
