#include "util/thread_pool.hpp"

#include <mutex>

namespace tessark {

void start_pool_threads() {
  static std::once_flag started;
  std::call_once(started, [] {
    // One empty task per worker: the pool wakes (creates) a worker for each.
    for (size_t i = 1; i < pool_threads(); ++i) oneapi::tbb::this_task_arena::enqueue([] {});
  });
}

} // namespace tessark
