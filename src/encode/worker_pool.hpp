// Pooled workers for parallel encoding: one slot per pool thread (as many as
// the largest call may run with, util/thread_limit.hpp), each a lock
// over an optional worker (a copy of an engine with its own caches). Workers
// are made on first use of their slot and kept, caches included, for later
// chunks and later calls; any chunk may use any slot.
//
// A holder that fails (an exception while encoding or while making the
// worker) marks its slot; the next holder drops that worker and makes a
// fresh one, so a failure never wedges the pool or leaves a worker in an
// unknown state behind.
//
// Callers outside the pool's threads (several Python threads encoding with
// one tokenizer) never wait: they take a slot that is free at that moment, or
// else a spare worker, which is made when none is left and kept for later
// calls. There are never more spares than such callers at one time.
#pragma once

#include "util/thread_limit.hpp"
#include "util/thread_pool.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tessark::encode {

template <class Worker> class WorkerPool {
public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs use(Worker&) with a worker of the first slot that can be locked
  // without waiting; make() builds a worker for an empty slot. With every
  // slot busy the thread yields and scans again (a slot frees as soon as any
  // holder finishes: holders never wait on anything while holding one).
  //
  // The scan starts at the slot numbered like the calling pool thread, so a
  // thread keeps using the same worker from chunk to chunk and call to call
  // (its cache stays with the core that filled it) instead of all threads
  // contending for the first slot.
  template <class Make, class Use> decltype(auto) with_worker(Make&& make, Use&& use) {
    std::call_once(created_, [&] { create(most_threads()); });
    const int index = oneapi::tbb::this_task_arena::current_thread_index();
    const size_t first = index > 0 ? size_t(index) % count_ : 0;
    for (;;) {
      for (size_t n = 0; n < count_; ++n) {
        Slot& slot = slots_[(first + n) % count_];
        std::unique_lock lock(slot.mutex, std::try_to_lock);
        if (lock.owns_lock()) return run_in_slot(slot, make, use);
      }
      std::this_thread::yield();
    }
  }

  // Runs use(Worker&) with a worker nobody holds, without waiting: the
  // worker of a slot that can be locked now, else a spare (made by make()
  // when every spare is in use). A spare goes back to the spares when use()
  // returns and is dropped when it throws.
  template <class Make, class Use> decltype(auto) with_idle_worker(Make&& make, Use&& use) {
    std::call_once(created_, [&] { create(most_threads()); });
    for (size_t n = 0; n < count_; ++n) {
      std::unique_lock lock(slots_[n].mutex, std::try_to_lock);
      if (lock.owns_lock()) return run_in_slot(slots_[n], make, use);
    }
    std::unique_ptr<Worker> spare = take_spare();
    if (!spare) {
      make_room_for_spare();
      try {
        spare = std::make_unique<Worker>(make());
      } catch (...) {
        forget_spare();
        throw;
      }
    }
    struct GiveBack {
      WorkerPool& pool;
      std::unique_ptr<Worker>& worker;
      ~GiveBack() {
        if (std::uncaught_exceptions() == 0) {
          pool.return_spare(std::move(worker));
        } else {
          pool.forget_spare();
        }
      }
    } give_back{*this, spare};
    return use(*spare);
  }

  // Number of slots (0 before first use).
  size_t slots() const { return count_; }
  // Slots holding a worker; for tests, call only while no holder is active.
  size_t workers() const {
    size_t n = 0;
    for (size_t i = 0; i < count_; ++i) n += slots_[i].worker.has_value();
    return n;
  }
  // Spare workers not in use; for tests, as workers().
  size_t spares() const {
    std::lock_guard lock(spares_mutex_);
    return spares_.size();
  }
  // Creates the pool with `threads` slots now (tests); no effect once created.
  void create_with(size_t threads) {
    std::call_once(created_, [&] { create(threads); });
  }

private:
  struct Slot {
    std::mutex mutex;
    bool failed = false;
    std::optional<Worker> worker;
  };

  // use(worker of the slot) for a holder of the slot's lock.
  template <class Make, class Use> decltype(auto) run_in_slot(Slot& slot, Make& make, Use& use) {
    try {
      if (slot.failed) {
        slot.worker.reset();
        slot.failed = false;
      }
      if (!slot.worker) slot.worker.emplace(make());
      return use(*slot.worker);
    } catch (...) {
      slot.failed = true;
      throw;
    }
  }

  void create(size_t threads) {
    count_ = threads > 0 ? threads : 1;
    slots_ = std::make_unique<Slot[]>(count_);
  }

  std::unique_ptr<Worker> take_spare() {
    std::lock_guard lock(spares_mutex_);
    if (spares_.empty()) return nullptr;
    std::unique_ptr<Worker> worker = std::move(spares_.back());
    spares_.pop_back();
    return worker;
  }
  // The list of spares has room for every spare that exists (in it or in
  // use), so giving one back never allocates: the room is made before a
  // spare is (and may throw std::bad_alloc there, before any work).
  void make_room_for_spare() {
    std::lock_guard lock(spares_mutex_);
    spares_.reserve(spares_made_ + 1);
    ++spares_made_;
  }
  // A spare dropped (its use threw) or never made.
  void forget_spare() noexcept {
    std::lock_guard lock(spares_mutex_);
    --spares_made_;
  }
  // Keeps the worker for later.
  void return_spare(std::unique_ptr<Worker> worker) noexcept {
    std::lock_guard lock(spares_mutex_);
    spares_.push_back(std::move(worker));
  }

  std::once_flag created_;
  std::unique_ptr<Slot[]> slots_;
  size_t count_ = 0;
  mutable std::mutex spares_mutex_;
  std::vector<std::unique_ptr<Worker>> spares_;
  size_t spares_made_ = 0; // spares in the list or in use
};

} // namespace tessark::encode
