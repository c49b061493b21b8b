// An indexed max-priority queue: a binary heap plus a map from key to heap
// slot, so the priority of any key can be changed in place (sifted towards
// the top, then towards the bottom) instead of pushing stale duplicates.
//
// `Higher(a, b)` is true when entry a is served before entry b. It must be a
// strict order; when it orders every pair of distinct keys (priority first,
// then a tie rule) the maximum is unique and the order in which keys were
// inserted or changed never shows in what the queue returns.
#pragma once

#include "util/piece_hash.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tessark::bpe_train {

template <class Key, class Higher> class MergeQueue {
public:
  struct Entry {
    int64_t priority;
    Key key;
  };

  explicit MergeQueue(Higher higher = Higher()) : higher_(std::move(higher)) {}

  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  const Entry& top() const { return heap_.front(); }
  bool contains(const Key& key) const { return slot_.contains(key); }

  std::optional<int64_t> priority(const Key& key) const {
    auto it = slot_.find(key);
    if (it == slot_.end()) return std::nullopt;
    return heap_[it->second].priority;
  }

  void reserve(size_t n) {
    heap_.reserve(n);
    slot_.reserve(n);
  }

  // `key` must not be in the queue.
  void insert(const Key& key, int64_t priority) {
    assert(!contains(key));
    heap_.push_back({priority, key});
    slot_[key] = heap_.size() - 1;
    sift_up(heap_.size() - 1);
  }

  Entry pop() {
    Entry out = heap_.front();
    slot_.erase(out.key);
    Entry last = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) {
      heap_[0] = last;
      slot_[last.key] = 0;
      sift_down(0);
    }
    return out;
  }

  // Adds `delta` to the priority of `key`, inserting it with priority `delta`
  // when absent.
  void add(const Key& key, int64_t delta) {
    auto [it, inserted] = slot_.try_emplace(key, heap_.size());
    if (inserted) {
      heap_.push_back({delta, key});
      sift_up(heap_.size() - 1);
      return;
    }
    const size_t slot = it->second;
    heap_[slot].priority += delta;
    sift_down(sift_up(slot));
  }

  // Every entry, in heap order (for tests and diagnostics).
  const std::vector<Entry>& entries() const { return heap_; }

private:
  // Both sifts move the travelling entry into the hole only once and rewrite
  // the slot of every entry they shift. Return the final slot.
  size_t sift_up(size_t slot) {
    const Entry moving = heap_[slot];
    while (slot > 0) {
      const size_t parent = (slot - 1) / 2;
      if (!higher_(moving, heap_[parent])) break;
      heap_[slot] = heap_[parent];
      slot_[heap_[slot].key] = slot;
      slot = parent;
    }
    heap_[slot] = moving;
    slot_[moving.key] = slot;
    return slot;
  }

  size_t sift_down(size_t slot) {
    const size_t n = heap_.size();
    const Entry moving = heap_[slot];
    for (;;) {
      size_t child = 2 * slot + 1;
      if (child >= n) break;
      if (child + 1 < n && higher_(heap_[child + 1], heap_[child])) ++child;
      if (!higher_(heap_[child], moving)) break;
      heap_[slot] = heap_[child];
      slot_[heap_[slot].key] = slot;
      slot = child;
    }
    heap_[slot] = moving;
    slot_[moving.key] = slot;
    return slot;
  }

  Higher higher_;
  std::vector<Entry> heap_;
  boost::unordered_flat_map<Key, size_t, PairKeyHash> slot_;
};

} // namespace tessark::bpe_train
