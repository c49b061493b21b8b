// The process-wide thread limit and call-scoped thread counts: how many
// threads a call gets, and that the arena it runs in has that many.
#include "encode/worker_pool.hpp"
#include "util/thread_limit.hpp"

#include <gtest/gtest.h>

#include <oneapi/tbb/parallel_for.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace tessark {
namespace {

// Puts the default limit back however the test ends.
struct DefaultLimitAfter {
  ~DefaultLimitAfter() { set_max_threads(0); }
};

int arena_size(size_t threads) {
  return with_threads(threads, [] { return oneapi::tbb::this_task_arena::max_concurrency(); });
}

TEST(ThreadLimit, CallsGetTheirCountCappedByTheLimit) {
  DefaultLimitAfter restore;
  const size_t cpus = default_pool_threads();
  EXPECT_EQ(max_threads(), cpus);
  EXPECT_EQ(arena_size(0), int(cpus));
  EXPECT_EQ(arena_size(1), 1);
  EXPECT_EQ(arena_size(cpus + 8), int(cpus));
  set_max_threads(3);
  EXPECT_EQ(max_threads(), 3u);
  EXPECT_EQ(most_threads(), std::max<size_t>(cpus, 3));
  EXPECT_EQ(call_threads(0), 3u);
  EXPECT_EQ(call_threads(2), 2u);
  EXPECT_EQ(call_threads(50), 3u);
  EXPECT_EQ(arena_size(0), 3);
  EXPECT_EQ(arena_size(2), 2);
  set_max_threads(cpus + 4); // above the CPUs: honoured
  EXPECT_EQ(arena_size(0), int(cpus + 4));
  EXPECT_EQ(most_threads(), cpus + 4);
  set_max_threads(0);
  EXPECT_EQ(max_threads(), cpus);
}

TEST(ThreadLimit, AnArenaOfTwoRunsOnTwoThreads) {
  if (default_pool_threads() < 2) GTEST_SKIP() << "needs two CPUs";
  for (size_t threads : {1, 2}) {
    std::mutex mutex;
    std::set<std::thread::id> seen;
    with_threads(threads, [&] {
      oneapi::tbb::parallel_for(0, 2000, [&](int) {
        volatile double x = 0;
        for (int i = 0; i < 20000; ++i) x = x + i;
        std::lock_guard lock(mutex);
        seen.insert(std::this_thread::get_id());
      });
    });
    EXPECT_LE(seen.size(), threads);
    EXPECT_EQ(seen.count(std::this_thread::get_id()), 1u) << "the caller works in its arena";
  }
}

TEST(ThreadLimit, WorkerPoolsHaveASlotForEveryThreadACallMayUse) {
  DefaultLimitAfter restore;
  set_max_threads(default_pool_threads() + 3);
  encode::WorkerPool<int> pool;
  // The first use is in a small arena; later calls may use the whole limit.
  with_threads(1, [&] { pool.with_worker([] { return 0; }, [](int&) {}); });
  EXPECT_EQ(pool.slots(), default_pool_threads() + 3);
}

} // namespace
} // namespace tessark
