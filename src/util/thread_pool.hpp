// The process-wide work-stealing pool (oneTBB's default arena). Every parallel
// step runs on it; its size follows the process's CPU affinity.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <cstddef>

namespace tessark {

// Worker threads of the pool the calling thread belongs to (the global pool
// when called from outside any pool task).
inline size_t pool_threads() {
  const int n = oneapi::tbb::this_task_arena::max_concurrency();
  return n > 0 ? size_t(n) : 1;
}

// Has the pool start its worker threads now, without waiting for them (once
// per process; nothing when the process may use one core): the first
// parallel call would otherwise wait on their creation, milliseconds of a
// first call over a few MB. Called when a tokenizer is made.
void start_pool_threads();

// Runs f(i) for every i in [0, n) on the pool, one task per index.
template <class F> void parallel_for_each_index(size_t n, F&& f) {
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<size_t>(0, n, 1),
                            [&](const oneapi::tbb::blocked_range<size_t>& r) {
                              for (size_t i = r.begin(); i != r.end(); ++i) f(i);
                            });
}

} // namespace tessark
