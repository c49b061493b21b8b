// State across fork(): a child forked while other threads hold the worker
// pool's slots or the special-token settings' lock gets fresh ones instead
// of waiting for ever on threads it does not have; the parent keeps its own.
#include "bpe/special_tokens.hpp"
#include "encode/worker_pool.hpp"
#include "util/per_process.hpp"
#include "util/thread_pool.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace tessark {
namespace {

// What body() returns in a forked child (its exit status), or -1 when the
// child did not end within `seconds` (it is killed by the alarm).
int exit_status_in_child(const std::function<int()>& body, unsigned seconds = 10) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(seconds);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A thread that holds something until released.
class Holder {
public:
  template <class Hold> explicit Holder(Hold hold) {
    thread_ = std::thread([this, hold] {
      hold([this] {
        holding_ = true;
        while (!release_) std::this_thread::yield();
      });
    });
    while (!holding_) std::this_thread::yield();
  }
  ~Holder() {
    release_ = true;
    thread_.join();
  }

private:
  std::atomic<bool> holding_{false}, release_{false};
  std::thread thread_;
};

struct Counter {
  int id;
};

TEST(PerProcess, ForkedChildGetsFreshPoolSlots) {
  encode::WorkerPool<Counter> pool;
  pool.create_with(1);
  int made = 0;
  auto make = [&] { return Counter{++made}; };
  auto id_of = [](Counter& c) { return c.id; };
  EXPECT_EQ(pool.with_worker(make, id_of), 1);
  EXPECT_EQ(fork_count(), 0u);
  Holder holder([&](auto wait) { pool.with_worker(make, [&](Counter&) { wait(); }); });
  // The only slot is held by a thread the child does not have: the child
  // makes its own slot (one, as in the parent) and worker.
  EXPECT_EQ(exit_status_in_child([&] {
              if (fork_count() != 1 || pool.slots() != 0) return 1;
              if (pool.with_worker(make, id_of) != 2 || pool.slots() != 1) return 2;
              if (pool.with_idle_worker(make, id_of) != 2) return 3;
              // A child of the child starts afresh too.
              return exit_status_in_child(
                  [&] { return pool.with_worker(make, id_of) == 3 ? 0 : 4; });
            }),
            0);
  // The parent's slot and worker are its own still.
  EXPECT_EQ(pool.with_idle_worker(make, id_of), 2); // its slot is held: a spare
  EXPECT_EQ(made, 2);
}

TEST(PerProcess, ForkedChildGetsFreshSpecialSettings) {
  using bpe::SpecialTokenNames;
  using bpe::SpecialTokenRequest;
  bpe::SpecialSettingCache<int> cache;
  const SpecialTokenRequest every{SpecialTokenNames::every(), SpecialTokenNames::none()};
  const SpecialTokenRequest none{SpecialTokenNames::none(), SpecialTokenNames::none()};
  auto seven = [](const SpecialTokenRequest&) -> Result<int> { return 7; };
  ASSERT_EQ(**cache.get(every, seven), 7);
  // A thread making a setting holds the cache's lock.
  Holder holder([&](auto wait) {
    (void)cache.get(none, [&](const SpecialTokenRequest&) -> Result<int> {
      wait();
      return 1;
    });
  });
  EXPECT_EQ(exit_status_in_child([&] {
              auto eight = [](const SpecialTokenRequest&) -> Result<int> { return 8; };
              // Nothing kept in the child: made again.
              auto got = cache.get(every, eight);
              return got && **got == 8 ? 0 : 1;
            }),
            0);
}

// A child forked while the pool runs tasks (the pool's threads gone, its
// state half done) runs parallel steps on its one thread, all of them.
TEST(PerProcess, ForkedChildRunsParallelStepsOnItsThread) {
  ASSERT_TRUE(pool_usable());
  Holder holder([](auto wait) {
    parallel_for_each_index(64, [&](size_t i) {
      if (i == 0) wait();
    });
  });
  EXPECT_EQ(exit_status_in_child([] {
              if (pool_usable() || pool_threads() != 1) return 1;
              std::vector<int> seen(1000);
              parallel_for_each_index(seen.size(), [&](size_t i) { seen[i] += int(i); });
              for (size_t i = 0; i < seen.size(); ++i)
                if (seen[i] != int(i)) return 2;
              return 0;
            }),
            0);
  EXPECT_TRUE(pool_usable());
}

} // namespace
} // namespace tessark
