// The pending bytes of a stream iterator: decoded bytes read but not yet
// handed out, appended block by block. Consuming only moves the start; the
// bytes are moved to the front when a read needs the room. At least kPadding
// readable bytes always follow the pending bytes, so a JSON parser that
// reads ahead in blocks may be run on them in place.
#pragma once

#include "input/file_source.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tessark::input {

class StreamBuffer {
public:
  static constexpr size_t kPadding = 64;

  explicit StreamBuffer(size_t block) : block_(std::max<size_t>(block, 1)) {
    grow(4096 + kPadding);
  }
  ~StreamBuffer() { std::free(data_); }
  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;

  std::string_view view() const { return {data_ + head_, tail_ - head_}; }
  // Offset in the stream of the first pending byte.
  uint64_t offset() const { return consumed_; }

  void consume(size_t n) {
    head_ += n;
    consumed_ += n;
    if (head_ == tail_) head_ = tail_ = 0;
  }

  // Reads the next block of the stream behind the pending bytes; 0 at the
  // end of the stream. Views of the pending bytes are invalidated.
  Result<size_t> fill(ByteStream& stream) {
    if (capacity_ - tail_ < block_ + kPadding) {
      if (head_ > 0) {
        std::memmove(data_, data_ + head_, tail_ - head_);
        tail_ -= head_;
        head_ = 0;
      }
      if (capacity_ - tail_ < block_ + kPadding)
        grow(std::max(capacity_ * 2, tail_ + block_ + kPadding));
    }
    auto n = stream.read(std::span<char>(data_ + tail_, block_));
    if (n) tail_ += *n;
    std::memset(data_ + tail_, ' ', kPadding); // keep the padding initialised
    return n;
  }

private:
  // Out of memory is std::bad_alloc, as for any allocation (util/error.hpp).
  void grow(size_t capacity) {
    void* grown = std::realloc(data_, capacity);
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
  }

  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t tail_ = 0;
  size_t block_;
  uint64_t consumed_ = 0;
};

} // namespace tessark::input
