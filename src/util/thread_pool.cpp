#include "util/thread_pool.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace tessark {

namespace {

std::atomic<bool> g_started{false};
std::atomic<bool> g_lost{false}; // forked after the pool started

void lose_started_pool_in_child() {
  if (g_started.load(std::memory_order_relaxed)) g_lost.store(true, std::memory_order_relaxed);
}

[[maybe_unused]] const bool g_registered = [] {
  pthread_atfork(nullptr, nullptr, lose_started_pool_in_child);
  return true;
}();

} // namespace

bool pool_usable() { return !g_lost.load(std::memory_order_relaxed); }

void note_pool_started() {
  if (!g_started.load(std::memory_order_relaxed)) g_started.store(true, std::memory_order_relaxed);
}

void start_pool_threads() {
  if (!pool_usable()) return;
  static std::once_flag started;
  std::call_once(started, [] {
    note_pool_started();
    // One empty task per worker: the pool wakes (creates) a worker for each.
    for (size_t i = 1; i < pool_threads(); ++i) oneapi::tbb::this_task_arena::enqueue([] {});
  });
}

} // namespace tessark
