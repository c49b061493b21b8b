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
//
// The slots and spares are per process: a child forked while threads held
// slots (they do not exist in the child) gets fresh, empty ones of the same
// number on its first call, and leaves the parent's untouched.
#pragma once

#include "util/per_process.hpp"
#include "util/thread_limit.hpp"
#include "util/thread_pool.hpp"

#include <atomic>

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
    Slots& here = slots_here();
    const int index = pool_usable() ? oneapi::tbb::this_task_arena::current_thread_index() : 0;
    const size_t first = index > 0 ? size_t(index) % here.count : 0;
    for (;;) {
      for (size_t n = 0; n < here.count; ++n) {
        Slot& slot = here.slots[(first + n) % here.count];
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
    Slots& here = slots_here();
    for (size_t n = 0; n < here.count; ++n) {
      std::unique_lock lock(here.slots[n].mutex, std::try_to_lock);
      if (lock.owns_lock()) return run_in_slot(here.slots[n], make, use);
    }
    std::unique_ptr<Worker> spare = here.take_spare();
    if (!spare) {
      here.make_room_for_spare();
      try {
        spare = std::make_unique<Worker>(make());
      } catch (...) {
        here.forget_spare();
        throw;
      }
    }
    struct GiveBack {
      Slots& here;
      std::unique_ptr<Worker>& worker;
      ~GiveBack() {
        if (std::uncaught_exceptions() == 0) {
          here.return_spare(std::move(worker));
        } else {
          here.forget_spare();
        }
      }
    } give_back{here, spare};
    return use(*spare);
  }

  // Number of slots (0 before first use in this process).
  size_t slots() const {
    const Slots* here = slots_.find();
    return here ? here->count : 0;
  }
  // Slots holding a worker; for tests, call only while no holder is active.
  size_t workers() const {
    const Slots* here = slots_.find();
    size_t n = 0;
    for (size_t i = 0; here && i < here->count; ++i) n += here->slots[i].worker.has_value();
    return n;
  }
  // Spare workers not in use; for tests, as workers().
  size_t spares() const {
    Slots* here = slots_.find();
    if (!here) return 0;
    std::lock_guard lock(here->spares_mutex);
    return here->spares.size();
  }
  // Fixes the number of slots at `threads` and creates them now; no effect
  // on the number once it is fixed (by this or by a first use).
  void create_with(size_t threads) {
    size_t unset = 0;
    size_.compare_exchange_strong(unset, threads > 0 ? threads : 1);
    slots_here();
  }

private:
  struct Slot {
    std::mutex mutex;
    bool failed = false;
    std::optional<Worker> worker;
  };

  // One process's slots and spares.
  struct Slots {
    explicit Slots(size_t n) : count(n), slots(std::make_unique<Slot[]>(n)) {}

    std::unique_ptr<Worker> take_spare() {
      std::lock_guard lock(spares_mutex);
      if (spares.empty()) return nullptr;
      std::unique_ptr<Worker> worker = std::move(spares.back());
      spares.pop_back();
      return worker;
    }
    // The list of spares has room for every spare that exists (in it or in
    // use), so giving one back never allocates: the room is made before a
    // spare is (and may throw std::bad_alloc there, before any work).
    void make_room_for_spare() {
      std::lock_guard lock(spares_mutex);
      spares.reserve(spares_made + 1);
      ++spares_made;
    }
    // A spare dropped (its use threw) or never made.
    void forget_spare() noexcept {
      std::lock_guard lock(spares_mutex);
      --spares_made;
    }
    // Keeps the worker for later.
    void return_spare(std::unique_ptr<Worker> worker) noexcept {
      std::lock_guard lock(spares_mutex);
      spares.push_back(std::move(worker));
    }

    const size_t count;
    const std::unique_ptr<Slot[]> slots;
    std::mutex spares_mutex;
    std::vector<std::unique_ptr<Worker>> spares;
    size_t spares_made = 0; // spares in the list or in use
  };

  // This process's slots, made on its first call here: as many as the pool
  // has threads unless create_with fixed the number, and as many in a forked
  // child as in its parent.
  Slots& slots_here() {
    return slots_.get([&] {
      size_t unset = 0;
      size_.compare_exchange_strong(unset, most_threads());
      return Slots(size_.load());
    });
  }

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

  PerProcess<Slots> slots_;
  std::atomic<size_t> size_{0}; // slots per process, fixed on first use
};

} // namespace tessark::encode
