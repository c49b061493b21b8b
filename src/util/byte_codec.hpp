// A compact byte encoding for saved files: unsigned LEB128 integers, byte
// strings as a length and the bytes, little-endian fixed-width integers. The
// reader never fails loudly: the first read past the end or out of range
// stops it, and ok() tells.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessark::codec {

// Payload encoding: unsigned LEB128 integers, byte strings as a length and
// the bytes.
class Writer {
public:
  void byte(uint8_t b) { out_ += char(b); }
  void varint(uint64_t v) {
    for (; v >= 0x80; v >>= 7) out_ += char((v & 0x7F) | 0x80);
    out_ += char(v);
  }
  void bytes(std::string_view s) {
    varint(s.size());
    out_ += s;
  }
  void raw(std::string_view s) { out_ += s; }
  std::string& text() { return out_; }

private:
  std::string out_;
};

// Reads what Writer wrote. The first read that runs past the end or finds a
// value out of its range stops the reader: later reads give zeros, and ok()
// is false from then on.
class Reader {
public:
  explicit Reader(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}
  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && p_ == end_; }
  // Stops the reader for a value that read well but is out of its range.
  void refuse() { stop(); }

  uint8_t byte() {
    if (p_ == end_) return stop();
    return uint8_t(*p_++);
  }
  bool flag() {
    const uint8_t b = byte();
    if (b > 1) stop();
    return b == 1;
  }
  // An enumerator no greater than `last`.
  template <class Enum> Enum enumerator(Enum last) {
    const uint8_t b = byte();
    if (b > uint8_t(last)) stop();
    return Enum(ok_ ? b : 0);
  }
  // The shortest encoding of a value below 2**64 only: a tenth byte past 1
  // or a final zero byte after the first is corrupt, never a value silently
  // cut to 64 bits or one of two encodings.
  uint64_t varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return stop();
      const auto b = uint8_t(*p_++);
      if ((shift == 63 && b > 1) || (b == 0 && shift > 0)) return stop();
      v |= uint64_t(b & 0x7F) << shift;
      if (b < 0x80) return v;
    }
    return stop();
  }
  // A count of items that take at least `item_size` bytes each, so never
  // more than the bytes left allow (nothing is allocated for a bogus count).
  size_t count(size_t item_size = 1) {
    const uint64_t n = varint();
    if (n > uint64_t(end_ - p_) / item_size) return stop();
    return size_t(n);
  }
  // An id below `bound`.
  uint32_t id(uint64_t bound) {
    const uint64_t v = varint();
    if (v >= bound) return stop();
    return uint32_t(v);
  }
  // An id below `bound`, or 0xFFFFFFFF (saved as 0, ids as id + 1).
  uint32_t optional_id(uint64_t bound) {
    const uint64_t v = varint();
    if (v == 0) return 0xFFFFFFFFu;
    if (v - 1 >= bound) return stop();
    return uint32_t(v - 1);
  }
  std::string_view raw(size_t n) {
    if (n > size_t(end_ - p_)) {
      stop();
      return {};
    }
    const std::string_view out(p_, n);
    p_ += n;
    return out;
  }
  std::string_view bytes() { return raw(count()); }

private:
  uint8_t stop() {
    ok_ = false;
    p_ = end_;
    return 0;
  }

  const char* p_;
  const char* end_;
  bool ok_ = true;
};

inline void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += char(v >> (8 * i) & 0xFF);
}
inline uint64_t get_le(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(uint8_t(p[i])) << (8 * i);
  return v;
}

} // namespace tessark::codec
