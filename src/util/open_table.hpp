// A small open-addressing hash table with linear probing for fixed-size keys
// that have a spare "empty" value (pairs of token ids, 16-byte pretoken keys).
//
// Keys and values sit together in one slot array, so a hit costs one cache
// line in the common case. The slot is taken from the low bits of the hash
// (the hashes of util/hash.hpp rotate their best bits there). The load factor
// stays at or below one half: most lookups in a merge loop are misses, and a
// miss must stop after a probe or two.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace tessark {

// Policy: `static uint64_t hash(const Key&)`, `static Key empty_key()`,
// `static bool is_empty(const Key&)`; keys compare with ==.
template <class Key, class Value, class Policy> class OpenTable {
public:
  struct Slot {
    Key key;
    Value value;
  };

  OpenTable() = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The value stored under `key`, or nullptr. An empty table answers without
  // hashing.
  const Value* find(const Key& key) const {
    if (size_ == 0) return nullptr;
    return find_hashed(key, Policy::hash(key));
  }

  // find() with the key's hash already computed (Policy::hash(key)).
  const Value* find_hashed(const Key& key, uint64_t hash) const {
    if (size_ == 0) return nullptr;
    size_t i = size_t(hash) & mask_;
    for (;;) {
      const Slot& s = slots_[i];
      if (s.key == key) return &s.value;
      if (Policy::is_empty(s.key)) return nullptr;
      i = (i + 1) & mask_;
    }
  }

  // The value under `key`, or `fallback`. The probe ends on a match or an
  // empty slot through one branch that is nearly always taken, and the
  // result is selected without a branch: whether a pair has a merge is
  // unpredictable, so a branch on it would mispredict half the time.
  Value get_or(const Key& key, Value fallback) const {
    if (size_ == 0) return fallback;
    size_t i = size_t(Policy::hash(key)) & mask_;
    for (;;) {
      const Slot& s = slots_[i];
      const bool hit = s.key == key;
      if (hit | Policy::is_empty(s.key)) return hit ? s.value : fallback;
      i = (i + 1) & mask_;
    }
  }

  // Inserts or replaces; returns true when the key was new.
  bool insert_or_assign(const Key& key, const Value& value) {
    return insert_or_assign_hashed(key, Policy::hash(key), value);
  }

  // insert_or_assign() with the key's hash already computed.
  bool insert_or_assign_hashed(const Key& key, uint64_t hash, const Value& value) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t i = size_t(hash) & mask_;
    for (;;) {
      Slot& s = slots_[i];
      if (Policy::is_empty(s.key)) {
        s.key = key;
        s.value = value;
        ++size_;
        return true;
      }
      if (s.key == key) {
        s.value = value;
        return false;
      }
      i = (i + 1) & mask_;
    }
  }

  // Makes room for `n` entries without rehashing on the way.
  void reserve(size_t n) {
    size_t want = 16;
    while (want < n * 2) want *= 2;
    if (want > slots_.size()) rehash(want);
  }

  void clear() {
    slots_.clear();
    mask_ = 0;
    size_ = 0;
  }

  // Calls f(key, value) for every entry, in slot order.
  template <class F> void for_each(F&& f) const {
    if (size_ == 0) return;
    for (const Slot& s : slots_)
      if (!Policy::is_empty(s.key)) f(s.key, s.value);
  }

  // Bytes held by the slot array.
  size_t memory_bytes() const { return slots_.capacity() * sizeof(Slot); }

private:
  void grow() { rehash(slots_.empty() ? 16 : slots_.size() * 2); }

  void rehash(size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{Policy::empty_key(), Value{}});
    mask_ = capacity - 1;
    for (const Slot& s : old) {
      if (Policy::is_empty(s.key)) continue;
      size_t i = size_t(Policy::hash(s.key)) & mask_;
      while (!Policy::is_empty(slots_[i].key)) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

} // namespace tessark
