#include "util/mapping_watch.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

namespace tessark::file {

namespace {

// Slots the handler scans without locks: a slot is live while `begin` is
// non-zero; `end` is written before `begin` and cleared after it.
struct Slot {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<bool> lost{false};
  std::atomic<bool> taken{false};
};

// One slot per file held mapped at once (a batch of files loads together).
constexpr int kSlots = 4096;
Slot g_slots[kSlots];
std::atomic<int> g_high_water{0}; // slots [0, g_high_water) may be live

std::mutex g_install_mutex;
struct sigaction g_previous = {}; // the SIGBUS action before ours
std::atomic<uintptr_t> g_page_size{4096};

// The action in place before ours, for a fault that is not ours.
void pass_on(int sig, siginfo_t* info, void* context) {
  if ((g_previous.sa_flags & SA_SIGINFO) && g_previous.sa_sigaction) {
    g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // The default action: a hardware fault repeats on return and now kills;
  // a sent signal is sent again.
  ::signal(sig, SIG_DFL);
  if (info->si_code <= 0) ::raise(sig);
}

// Async-signal-safe: atomics and mmap(2) only.
void on_sigbus(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  const int live = g_high_water.load(std::memory_order_acquire);
  for (int i = 0; info->si_code > 0 && i < live; ++i) {
    Slot& slot = g_slots[i];
    const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    const uintptr_t end = slot.end.load(std::memory_order_acquire);
    if (begin == 0 || address < begin || address >= end) continue;
    // Everything from the lost page to the mapping's end becomes zero pages
    // in one step (a truncated file loses its tail, so one fault serves the
    // rest of a sequential read).
    const uintptr_t page = g_page_size.load(std::memory_order_relaxed);
    const uintptr_t first = address & ~(page - 1);
    const uintptr_t last = (end + page - 1) & ~(page - 1);
    void* zeros = ::mmap(reinterpret_cast<void*>(first), last - first, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros == MAP_FAILED) break;
    slot.lost.store(true, std::memory_order_release);
    errno = saved_errno;
    return;
  }
  errno = saved_errno;
  pass_on(sig, info, context);
}

// Puts the handler in place unless it is there (something else, such as a
// fault-dumping handler enabled after us, may have replaced it).
void install_handler() {
  std::lock_guard lock(g_install_mutex);
  struct sigaction current = {};
  ::sigaction(SIGBUS, nullptr, &current);
  if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_sigbus) return;
  g_page_size.store(uintptr_t(::sysconf(_SC_PAGESIZE)), std::memory_order_relaxed);
  struct sigaction ours = {};
  ours.sa_sigaction = on_sigbus;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  g_previous = current;
  ::sigaction(SIGBUS, &ours, nullptr);
}

} // namespace

MappingWatch& MappingWatch::operator=(MappingWatch&& other) noexcept {
  if (this != &other) {
    end();
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

MappingWatch::~MappingWatch() { end(); }

MappingWatch MappingWatch::watch(const void* base, size_t size) {
  install_handler();
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (!g_slots[i].taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel))
      continue;
    int high = g_high_water.load(std::memory_order_relaxed);
    while (high <= i && !g_high_water.compare_exchange_weak(high, i + 1)) {
    }
    Slot& slot = g_slots[i];
    slot.lost.store(false, std::memory_order_relaxed);
    slot.end.store(reinterpret_cast<uintptr_t>(base) + size, std::memory_order_release);
    slot.begin.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
    return MappingWatch(i);
  }
  return MappingWatch();
}

bool MappingWatch::lost_pages() const {
  return slot_ >= 0 && g_slots[slot_].lost.load(std::memory_order_acquire);
}

void MappingWatch::end() {
  if (slot_ < 0) return;
  Slot& slot = g_slots[slot_];
  slot.begin.store(0, std::memory_order_release);
  slot.end.store(0, std::memory_order_release);
  slot.taken.store(false, std::memory_order_release);
  slot_ = -1;
}

} // namespace tessark::file
