// The Arrow C Data Interface and C Stream Interface: the structs through
// which Arrow implementations hand each other arrays without linking each
// other. Their layout is a stable public ABI, written out here so that the
// module reads and returns Arrow arrays without depending on an Arrow
// library. The PyCapsule protocol carries them between Python objects
// (__arrow_c_array__, __arrow_c_stream__) in capsules of the names below.
//
// Ownership: whoever holds a struct whose `release` is set must call it
// exactly once; release() sets it to null. A struct is moved by copying it
// and setting the source's `release` to null.
#pragma once

#include <cstdint>
#include <vector>

namespace tessark::arrow {

inline constexpr const char* kSchemaCapsule = "arrow_schema";
inline constexpr const char* kArrayCapsule = "arrow_array";
inline constexpr const char* kStreamCapsule = "arrow_array_stream";

inline constexpr int64_t kFlagNullable = 2;

struct ArrowSchema {
  const char* format;
  const char* name;
  const char* metadata;
  int64_t flags;
  int64_t n_children;
  ArrowSchema** children;
  ArrowSchema* dictionary;
  void (*release)(ArrowSchema*);
  void* private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void** buffers;
  ArrowArray** children;
  ArrowArray* dictionary;
  void (*release)(ArrowArray*);
  void* private_data;
};

struct ArrowArrayStream {
  // Each returns 0 or an errno value; get_next gives an array whose release
  // is null at the end of the stream.
  int (*get_schema)(ArrowArrayStream*, ArrowSchema* out);
  int (*get_next)(ArrowArrayStream*, ArrowArray* out);
  const char* (*get_last_error)(ArrowArrayStream*);
  void (*release)(ArrowArrayStream*);
  void* private_data;
};

// Owns one struct moved in from a producer and releases it once.
template <class T> class Owned {
public:
  Owned() = default;
  // Takes `*from` and marks it moved.
  explicit Owned(T* from) : value_(*from) { from->release = nullptr; }
  Owned(Owned&& other) noexcept : value_(other.value_) { other.value_.release = nullptr; }
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) {
      reset();
      value_ = other.value_;
      other.value_.release = nullptr;
    }
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  T* get() { return &value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }
  T* operator->() { return &value_; }
  bool live() const { return value_.release != nullptr; }
  void reset() {
    if (value_.release) value_.release(&value_);
    value_.release = nullptr;
  }

private:
  T value_{};
};

// What a reader of an export keeps while it uses the data: the stream it
// came through (if any) and the arrays taken, released arrays first.
struct Imported {
  Owned<ArrowArrayStream> stream;
  std::vector<Owned<ArrowArray>> arrays;
};

} // namespace tessark::arrow
