#include "util/per_process.hpp"

#include <pthread.h>

namespace tessark {

namespace {

std::atomic<uint64_t> g_forks{0};

void count_fork_in_child() { g_forks.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library loads, before any thread of ours exists.
[[maybe_unused]] const bool g_registered = [] {
  pthread_atfork(nullptr, nullptr, count_fork_in_child);
  return true;
}();

} // namespace

uint64_t fork_count() { return g_forks.load(std::memory_order_relaxed); }

} // namespace tessark
