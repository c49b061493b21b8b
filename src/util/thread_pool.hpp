// The process-wide work-stealing pool (oneTBB's default arena). Every parallel
// step runs on it; its size follows the process's CPU affinity.
//
// The pool does not survive fork(): a child forked once the pool has started
// gets none of its threads and a copy of their half-done state, which oneTBB
// trips over (a crash in its waiter lists). There, pool_usable() is false and
// every parallel step runs on the calling thread, never entering oneTBB; a
// child forked before the pool started gets a pool of its own.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include <cstddef>

namespace tessark {

// False in a process forked after the pool started (see above).
bool pool_usable();
// Records that the pool has started (before the first use of oneTBB).
void note_pool_started();

// Worker threads of the pool the calling thread belongs to (the global pool
// when called from outside any pool task); 1 where the pool is not usable.
inline size_t pool_threads() {
  if (!pool_usable()) return 1;
  const int n = oneapi::tbb::this_task_arena::max_concurrency();
  return n > 0 ? size_t(n) : 1;
}

// Has the pool start its worker threads now, without waiting for them (once
// per process; nothing when the process may use one core): the first
// parallel call would otherwise wait on their creation, milliseconds of a
// first call over a few MB. Called when a tokenizer is made.
void start_pool_threads();

// Runs f(i) for every i in [0, n) on the pool, one task per index (in
// order on the calling thread where the pool is not usable).
template <class F> void parallel_for_each_index(size_t n, F&& f) {
  if (!pool_usable()) {
    for (size_t i = 0; i < n; ++i) f(i);
    return;
  }
  note_pool_started();
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<size_t>(0, n, 1),
                            [&](const oneapi::tbb::blocked_range<size_t>& r) {
                              for (size_t i = r.begin(); i != r.end(); ++i) f(i);
                            });
}

} // namespace tessark
