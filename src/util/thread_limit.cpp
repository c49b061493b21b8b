#include "util/thread_limit.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace tessark {
namespace {

std::atomic<size_t> limit{0}; // 0: the default

} // namespace

size_t default_pool_threads() {
  static const size_t threads = size_t(std::max(1, oneapi::tbb::info::default_concurrency()));
  return threads;
}

size_t max_threads() {
  const size_t set = limit.load(std::memory_order_relaxed);
  return set ? set : default_pool_threads();
}

void set_max_threads(size_t threads) {
  static std::mutex changing;
  static std::unique_ptr<oneapi::tbb::global_control> control;
  std::lock_guard lock(changing);
  // The new control is made before the old one goes: oneTBB applies the
  // smallest of the controls alive, so the pool never runs unlimited between.
  std::unique_ptr<oneapi::tbb::global_control> next;
  if (threads) {
    next = std::make_unique<oneapi::tbb::global_control>(
        oneapi::tbb::global_control::max_allowed_parallelism, threads);
  }
  control = std::move(next);
  limit.store(threads, std::memory_order_relaxed);
}

size_t most_threads() { return std::max(default_pool_threads(), max_threads()); }

size_t call_threads(size_t threads) {
  const size_t most = max_threads();
  return threads == 0 ? most : std::min(threads, most);
}

} // namespace tessark
