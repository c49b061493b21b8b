// State that belongs to one process and must not follow it across fork().
//
// fork() copies the memory of every thread but continues only the one that
// called it: a lock another thread held at that moment stays locked in the
// child for ever, and whatever that thread was changing stays half changed.
// A PerProcess<T> is made afresh on its first use in each process; in a
// forked child the parent's copy is left behind as it was, never locked,
// used or destroyed (its memory is the parent's, shared copy-on-write until
// touched). The pool's worker slots and the special-token settings are held
// this way.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tessark {

// How many times this process's ancestry has forked since the module was
// loaded: 0 in the process that loaded it, one more in each forked child (a
// pthread_atfork handler counts them).
uint64_t fork_count();

template <class T> class PerProcess {
public:
  PerProcess() = default;
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;
  ~PerProcess() {
    Held* held = current_.load(std::memory_order_acquire);
    if (held && held->forks == fork_count()) delete held;
  }

  // This process's T, made by make() (returning a T by value, which may be
  // neither copyable nor movable) on the first call in this process. Threads
  // racing to make it all get the one installed first.
  template <class Make> T& get(Make&& make) {
    const uint64_t forks = fork_count();
    Held* held = current_.load(std::memory_order_acquire);
    while (!held || held->forks != forks) {
      auto fresh = std::make_unique<Held>(make, forks);
      // On success the copy from before the fork (if any) is dropped
      // without being destroyed; on failure `held` is the one another
      // thread installed first.
      if (current_.compare_exchange_strong(held, fresh.get(), std::memory_order_acq_rel)) {
        held = fresh.release();
      }
    }
    return held->value;
  }

  // This process's T, or nullptr before its first get() here.
  T* find() const {
    Held* held = current_.load(std::memory_order_acquire);
    return held && held->forks == fork_count() ? &held->value : nullptr;
  }

private:
  struct Held {
    template <class Make> Held(Make& make, uint64_t f) : value(make()), forks(f) {}
    T value;
    uint64_t forks;
  };
  std::atomic<Held*> current_{nullptr};
};

} // namespace tessark
