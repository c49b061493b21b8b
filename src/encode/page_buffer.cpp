#include "encode/page_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace tessark::encode::pages {

namespace {
size_t page_size() {
  static const size_t size = [] {
    const long n = sysconf(_SC_PAGESIZE);
    return n > 0 ? size_t(n) : size_t(4096);
  }();
  return size;
}
} // namespace

size_t round_up(size_t bytes) {
  const size_t page = page_size();
  // With 4096-byte pages, 4097 becomes 8192, 4096 stays, and 0 stays 0.
  return (bytes + page - 1) / page * page;
}

namespace {

// Mappings given back, kept for the next ones asked for. Every page of a
// fresh mapping is zeroed by the kernel at its first write; on a virtual
// machine whose host hands out memory on first touch that cost 40% of a
// first call, and a repeated call over 40 MB with 8 threads spent a third of
// its time in page faults (results, chunk outputs: made afresh every call
// and given back when the caller dropped them). A kept mapping's pages are
// written already. At most kKeptBytes in kKeptCount mappings are kept; the
// lock is only ever tried, so a process forked while another thread held it
// maps afresh instead of waiting.
class KeptMappings {
public:
  // A kept mapping cut or grown to `bytes` (the smallest one that is large
  // enough, else the largest), or nullptr; not one of more than twice the
  // size (cutting it would give back pages a larger request could use).
  void* take(size_t bytes) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || kept_.empty()) return nullptr;
    size_t pick = 0;
    for (size_t i = 1; i < kept_.size(); ++i) {
      const size_t have = kept_[i].second, best = kept_[pick].second;
      const bool fits = have >= bytes, best_fits = best >= bytes;
      if (fits != best_fits ? fits : (fits ? have < best : have > best)) pick = i;
    }
    auto [base, size] = kept_[pick];
    if (size / 2 > bytes) return nullptr;
    kept_.erase(kept_.begin() + long(pick));
    total_ -= size;
    lock.unlock();
    if (size > bytes) {
      munmap(static_cast<char*>(base) + bytes, size - bytes);
    } else if (size < bytes) {
      void* grown = mremap(base, size, bytes, MREMAP_MAYMOVE);
      if (grown == MAP_FAILED) {
        munmap(base, size);
        return nullptr;
      }
      base = grown;
    }
    return base;
  }
  // Keeps the mapping when there is room for it (dropping smaller ones to
  // make room); false when it should be unmapped.
  bool keep(void* base, size_t bytes) {
    if (bytes < kKeptMin || bytes > kKeptBytes) return false;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    std::vector<std::pair<void*, size_t>> dropped;
    while (!kept_.empty() && (total_ + bytes > kKeptBytes || kept_.size() >= kKeptCount)) {
      const auto smallest =
          std::min_element(kept_.begin(), kept_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; });
      if (smallest->second >= bytes) break;
      dropped.push_back(*smallest);
      total_ -= smallest->second;
      kept_.erase(smallest);
    }
    const bool kept = total_ + bytes <= kKeptBytes && kept_.size() < kKeptCount;
    if (kept) {
      kept_.emplace_back(base, bytes);
      total_ += bytes;
    }
    lock.unlock();
    for (const auto& [p, n] : dropped) munmap(p, n);
    return kept;
  }

private:
  static constexpr size_t kKeptBytes = size_t(256) << 20;
  static constexpr size_t kKeptCount = 64;
  static constexpr size_t kKeptMin = size_t(64) << 10;
  std::mutex mutex_;
  std::vector<std::pair<void*, size_t>> kept_;
  size_t total_ = 0;
};

KeptMappings& kept_mappings() {
  static KeptMappings* kept =
      new KeptMappings; // never destroyed: results may outlive exit handlers
  return *kept;
}

} // namespace

void* map(size_t bytes, Backing backing) {
  void* p = kept_mappings().take(bytes);
  if (!p) {
    const int flags =
        MAP_PRIVATE | MAP_ANONYMOUS | (backing == Backing::Populated ? MAP_POPULATE : 0);
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
  } else if (backing == Backing::Populated) {
    // The part past what the kept mapping had is new (only a hint: older
    // kernels leave it to page faults).
    madvise(p, bytes, MADV_POPULATE_WRITE);
  }
  // Only a hint: without transparent huge pages the mapping keeps small ones.
  if (backing == Backing::Huge) madvise(p, bytes, MADV_HUGEPAGE);
  return p;
}

void* remap(void* base, size_t old_bytes, size_t new_bytes) {
  // The mapping may move, so pointers into the old one become invalid. PageBuffer also shrinks
  // through this call.
  void* p = mremap(base, old_bytes, new_bytes, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void stream_copy(void* to, const void* from, size_t bytes) {
  auto* d = static_cast<char*>(to);
  auto* s = static_cast<const char*>(from);
  // The streaming stores need a 16-byte aligned target: an address ending in 0x5 gives a head of
  // 11 bytes. The source may stay unaligned.
  const size_t head = std::min(bytes, size_t(-reinterpret_cast<uintptr_t>(d) & 15));
  std::memcpy(d, s, head);
  d += head, s += head, bytes -= head;
  for (; bytes >= 64; d += 64, s += 64, bytes -= 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    const __m128i e = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(d), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(d + 48), e);
  }
  // At most 63 bytes are left here.
  std::memcpy(d, s, bytes);
}

void store_fence() { _mm_sfence(); }

void unmap(void* base, size_t bytes) {
  if (!kept_mappings().keep(base, bytes)) munmap(base, bytes);
}

} // namespace tessark::encode::pages
