/*
 * Serves zeroed memory from calloc or, from 2 MiB up, from an aligned anonymous mapping; the size
 * alone tells free_zeroed which one to undo.
 */
#include "util/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace tessark {
namespace {
constexpr size_t kHugePage = size_t(2) << 20;
} // namespace

void* allocate_zeroed(size_t bytes) {
  if (bytes < kHugePage) return std::calloc(1, bytes);
  // The extra 2 MiB guarantees an aligned start: a 4 MiB request mapped at 3 MiB begins at 4 MiB,
  // with 1 MiB trimmed from each side.
  const size_t span = bytes + kHugePage;
  void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(p, aligned - start);
  if (start + span > aligned + bytes)
    munmap(reinterpret_cast<void*>(aligned + bytes), start + span - aligned - bytes);
  madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE); // only a hint
  return reinterpret_cast<void*>(aligned);
}

void free_zeroed(void* p, size_t bytes) {
  if (!p) return;
  if (bytes < kHugePage) {
    std::free(p);
  } else {
    munmap(p, bytes);
  }
}

} // namespace tessark
