// How many pool threads a call runs with. The process has one limit
// (set_max_threads; by default the pool's own size, the CPUs the process may
// run on), and a call may ask for fewer (num_threads). A call whose count is
// not the pool's runs in a task arena of that many threads made for the call
// alone (a few microseconds; workers come from the one pool), so concurrent
// calls with their own counts never share an arena or wait for a slot in one.
#pragma once

#include <oneapi/tbb/task_arena.h>

#include <cstddef>
#include <utility>

namespace tessark {

// Threads of the pool as the process starts it (follows the CPU affinity).
size_t default_pool_threads();

// The process-wide limit: what set_max_threads set, else default_pool_threads().
size_t max_threads();

// Sets the limit for every later call and every parallel step of the process
// (a oneTBB global_control, so a count above the CPUs is honoured too); 0
// restores the default. Safe to call from any thread.
void set_max_threads(size_t threads);

// The most threads any call may run with: the larger of the pool's default
// size and the limit (pools of per-thread workers are made this large).
size_t most_threads();

// The threads a call asking for `threads` runs with: that many, at most the
// limit; 0 asks for the limit.
size_t call_threads(size_t threads);

// Runs f() with call_threads(threads) threads: where it is, when that is the
// current arena's size, else in an arena of its own of that size (whose
// calling thread is one of them). Returns what f returns.
template <class F> decltype(auto) with_threads(size_t threads, F&& f) {
  const int count = int(call_threads(threads));
  if (count == oneapi::tbb::this_task_arena::max_concurrency()) return std::forward<F>(f)();
  oneapi::tbb::task_arena arena(count);
  return arena.execute(std::forward<F>(f));
}

} // namespace tessark
