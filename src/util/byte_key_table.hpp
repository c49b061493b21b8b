// An open-addressing hash table keyed by byte strings of any length (the
// pretoken cache's long keys). The caller hashes a key and passes the hash
// in, so that a lookup that misses and the insert after it hash the bytes
// once between them.
//
// Key bytes are copied into an append-only arena of large blocks that never
// move: an insert allocates nothing of its own (one block per many keys) and
// growing the table copies no key. A slot holds the key's hash, where its
// bytes are, its length and the value; growing places the slots again by
// their stored hashes without reading a key. Linear probing from the low
// bits of the hash, load factor at most one half, as in OpenTable.
//
// Beside the slots, a dense array holds a 16-bit tag per slot (high bits of
// the hash; 0 when empty), and probes walk the tags: a pretoken seen for
// the first time (most long ones on a first pass) misses after reading one
// line of tags, two bytes per slot, where reading 32-byte slots would take
// a cache and TLB miss in an array sixteen times the size. A tag that
// matches leads to the slot, whose full hash and length are compared before
// its bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace tessark {

template <class Value> class ByteKeyTable {
  static_assert(std::is_trivially_copyable_v<Value>);

public:
  struct Slot {
    uint64_t hash;
    const uint8_t* bytes;
    size_t length;
    Value value;
  };

  ByteKeyTable() = default;
  // Moves keep the blocks where they are; a copy would have to copy every
  // key, which the cache never needs.
  ByteKeyTable(ByteKeyTable&&) noexcept = default;
  ByteKeyTable& operator=(ByteKeyTable&&) noexcept = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The value stored under the m > 0 bytes at p, or nullptr. A miss starts
  // loading the slot where an insert of the key would go: a miss is nearly
  // always followed by one, after the key is merged, and the slot's cache
  // line (a random one of a large array) is then at hand.
  const Value* find(const uint8_t* p, size_t m, uint64_t hash) const {
    if (size_ == 0) return nullptr;
    const uint16_t tag = tag_of(hash);
    for (size_t i = size_t(hash) & mask_;; i = (i + 1) & mask_) {
      const uint16_t t = tags_[i];
      if (t == 0) {
        __builtin_prefetch(&slots_[i], 1);
        return nullptr;
      }
      if (t == tag && matches(slots_[i], p, m, hash)) return &slots_[i].value;
    }
  }

  // Inserts or replaces the value under the m > 0 bytes at p; returns true
  // when the key was new.
  bool insert_or_assign(const uint8_t* p, size_t m, uint64_t hash, const Value& value) {
    if ((size_ + 1) * 2 > capacity_) grow();
    const uint16_t tag = tag_of(hash);
    for (size_t i = size_t(hash) & mask_;; i = (i + 1) & mask_) {
      const uint16_t t = tags_[i];
      if (t == 0) {
        tags_[i] = tag;
        slots_[i] = Slot{hash, copy_bytes(p, m), m, value};
        ++size_;
        return true;
      }
      if (t == tag && matches(slots_[i], p, m, hash)) {
        slots_[i].value = value;
        return false;
      }
    }
  }

  // Drops every entry and returns the memory.
  void clear() { *this = ByteKeyTable(); }

  // Bytes held by the slot and tag arrays and the key blocks.
  size_t memory_bytes() const {
    return capacity_ * (sizeof(Slot) + sizeof(uint16_t)) + block_bytes_;
  }

private:
  // The first key block; later ones double up to kMaxBlock. A key longer
  // than the next block gets a block of its own size.
  static constexpr size_t kFirstBlock = size_t(16) << 10;
  static constexpr size_t kMaxBlock = size_t(1) << 20;

  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  template <class T> using CArray = std::unique_ptr<T[], Free>;

  static uint16_t tag_of(uint64_t hash) { return uint16_t(hash >> 48) | 1; }

  static bool matches(const Slot& s, const uint8_t* p, size_t m, uint64_t hash) {
    return s.hash == hash && s.length == m && std::memcmp(s.bytes, p, m) == 0;
  }

  template <class T> static CArray<T> zeroed(size_t n) {
    CArray<T> a(static_cast<T*>(std::calloc(n, sizeof(T))));
    if (!a) throw std::bad_alloc();
    return a;
  }

  const uint8_t* copy_bytes(const uint8_t* p, size_t m) {
    if (m > block_left_) new_block(m);
    uint8_t* dst = block_cursor_;
    std::memcpy(dst, p, m);
    block_cursor_ += m;
    block_left_ -= m;
    return dst;
  }

  void new_block(size_t m) {
    const size_t size = std::max(next_block_, m);
    next_block_ = std::min(next_block_ * 2, kMaxBlock);
    blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(size));
    block_cursor_ = blocks_.back().get();
    block_left_ = size;
    block_bytes_ += size;
  }

  // Arrays from calloc: every tag empty without writing it, and the pages of
  // large ones come from the system already zeroed (and slots are written
  // before they are read).
  void grow() {
    const size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
    CArray<uint16_t> tags = zeroed<uint16_t>(capacity);
    CArray<Slot> slots = zeroed<Slot>(capacity);
    const size_t mask = capacity - 1;
    for (size_t k = 0; k < capacity_; ++k) {
      if (tags_[k] == 0) continue;
      size_t i = size_t(slots_[k].hash) & mask;
      while (tags[i] != 0) i = (i + 1) & mask;
      tags[i] = tags_[k];
      slots[i] = slots_[k];
    }
    tags_ = std::move(tags);
    slots_ = std::move(slots);
    capacity_ = capacity;
    mask_ = mask;
  }

  CArray<uint16_t> tags_;
  CArray<Slot> slots_;
  size_t capacity_ = 0;
  size_t mask_ = 0;
  size_t size_ = 0;
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  uint8_t* block_cursor_ = nullptr;
  size_t block_left_ = 0;
  size_t next_block_ = kFirstBlock;
  size_t block_bytes_ = 0;
};

} // namespace tessark
