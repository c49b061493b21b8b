/*
 * Supplies the memory mappings behind PageBuffer and a copy that bypasses the caches. Sizes are
 * rounded with round_up first, and remap and unmap must be given the mapping's current rounded
 * size.
 */
#include "encode/page_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <new>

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

void* map(size_t bytes, Backing backing) {
  const int flags =
      MAP_PRIVATE | MAP_ANONYMOUS | (backing == Backing::Populated ? MAP_POPULATE : 0);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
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

void unmap(void* base, size_t bytes) { munmap(base, bytes); }

} // namespace tessark::encode::pages
