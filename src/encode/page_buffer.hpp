// A growable array of plain values in its own anonymous memory mapping.
//
// Parallel encoding holds the ids of every chunk until they are copied, in
// order, into one flat result. With heap vectors the chunk memory freed
// during that copy mostly stays with the allocator (the freed blocks sit in
// per-thread arenas), so the peak would be two copies of the output. A
// mapping goes back to the system the moment it is released, and growth
// moves pages with mremap instead of copying them, so the peak stays near one
// copy. Untouched capacity costs address space only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

namespace tessark::encode {

namespace pages {
enum class Backing : unsigned char {
  Lazy,      // pages committed when first written
  Populated, // every page committed at once (one system call instead of a fault per page)
  Huge,      // lazily, in 2 MiB pages where the system allows (few faults for large arrays)
};
// Anonymous private read-write mapping of `bytes` (a multiple of the page
// size); throws std::bad_alloc when the system refuses.
void* map(size_t bytes, Backing backing = Backing::Lazy);
// Grows a mapping made by map() to `new_bytes`, moving it if needed.
void* remap(void* base, size_t old_bytes, size_t new_bytes);
void unmap(void* base, size_t bytes);
// `bytes` rounded up to whole pages (at least one page for non-zero bytes).
size_t round_up(size_t bytes);
// memcpy with non-temporal stores for the aligned middle part.
void stream_copy(void* to, const void* from, size_t bytes);
// Orders the non-temporal stores before later stores.
void store_fence();
} // namespace pages

template <class T> class PageBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

public:
  PageBuffer() = default;
  PageBuffer(PageBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PageBuffer& operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() { release(); }

  // Never null, even without a mapping (then it points at a static zero).
  T* data() { return data_ ? data_ : empty_data(); }
  const T* data() const { return data_ ? data_ : empty_data(); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::span<const T> view() const { return {data(), size_}; }
  // Bytes of address space held (whole pages).
  size_t mapped_bytes() const { return pages::round_up(capacity_ * sizeof(T)); }

  // Room for n values; a first mapping is made with `backing`, growth
  // remaps (keeping the mapping's advice).
  void reserve(size_t n, pages::Backing backing = pages::Backing::Lazy) {
    if (n <= capacity_) return;
    const size_t bytes = pages::round_up(n * sizeof(T));
    void* p = data_ ? pages::remap(data_, mapped_bytes(), bytes) : pages::map(bytes, backing);
    data_ = static_cast<T*>(p);
    capacity_ = bytes / sizeof(T);
  }

  void append(const T* values, size_t n) {
    if (n == 0) return;
    if (size_ + n > capacity_) reserve(std::max(size_ + n, capacity_ * 2));
    std::memcpy(data_ + size_, values, n * sizeof(T));
    size_ += n;
  }
  void append(std::span<const T> values) { append(values.data(), values.size()); }
  // As append, but the stores bypass the caches (for output written now and
  // read much later, which would otherwise evict data the writer reuses).
  // Call pages::store_fence() before another thread reads the values.
  void append_streaming(const T* values, size_t n) {
    if (n == 0) return;
    if (size_ + n > capacity_) reserve(std::max(size_ + n, capacity_ * 2));
    pages::stream_copy(data_ + size_, values, n * sizeof(T));
    size_ += n;
  }
  void push_back(T value) { append(&value, 1); }

  // A buffer of exactly n values (no growth expected) without writing them:
  // the caller fills [0, n).
  static PageBuffer for_overwrite(size_t n, pages::Backing backing) {
    PageBuffer buffer;
    if (n > 0) {
      const size_t bytes = pages::round_up(n * sizeof(T));
      buffer.data_ = static_cast<T*>(pages::map(bytes, backing));
      buffer.capacity_ = bytes / sizeof(T);
      buffer.size_ = n;
    }
    return buffer;
  }
  // Room for n values committed at once (before a run of appends whose total
  // is about known); growth past it is lazy.
  void reserve_committed(size_t n) { reserve(n, pages::Backing::Populated); }
  // Empties the buffer, keeping its pages.
  void clear() { size_ = 0; }
  // Gives back the whole pages past the end.
  void shrink_to_fit() {
    if (!data_) return;
    if (size_ == 0) return release();
    const size_t bytes = pages::round_up(size_ * sizeof(T));
    if (bytes < mapped_bytes()) {
      data_ = static_cast<T*>(pages::remap(data_, mapped_bytes(), bytes));
      capacity_ = bytes / sizeof(T);
    }
  }
  // Gives the mapping back now.
  void release() {
    if (data_) pages::unmap(data_, mapped_bytes());
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

private:
  static T* empty_data() {
    alignas(T) static unsigned char zero[sizeof(T)] = {};
    return reinterpret_cast<T*>(zero);
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

} // namespace tessark::encode
