// The merge loop's priority queue: a binary max-heap of (priority, tie,
// key) entries over dense keys (pair ids), with each key's current priority
// in an array. An entry is checked against the array when it reaches the
// top: a priority that fell (most changes: every merge takes occurrences
// from the pairs around it) only changes the array, one that rose pushes a
// new entry, and a stale entry at the top is re-entered with the current
// priority or dropped. So a change costs one array write, or a push, never a
// search for the entry; the top entry whose priority is current is the
// maximum (every key with a positive priority has an entry at least that
// high, and one exactly that high).
//
// The tie value is given with a key's changes (a tie rule's rank of the
// pair), so comparing entries of equal priority reads no other memory.
// `Higher(a, b)` is true when entry a is served before entry b. It must be a
// strict order; when it orders every pair of distinct keys (priority first,
// then a tie rule) the maximum is unique and the order in which keys were
// changed never shows in what the queue returns.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tessark::bpe_train {

template <class Higher> class MergeQueue {
public:
  using Key = uint32_t;
  struct Entry {
    int64_t priority;
    uint64_t tie;
    Key key;
  };

  explicit MergeQueue(Higher higher = Higher()) : higher_(std::move(higher)) {}

  void reserve(size_t n) {
    heap_.reserve(n);
    priority_.reserve(n);
  }

  // Adds `delta` to the priority of `key` (0 when never given). Keys with a
  // priority of zero or below are not served.
  void add(Key key, int64_t delta, uint64_t tie) {
    if (key >= priority_.size()) priority_.resize(size_t(key) + 1, 0);
    int64_t& priority = priority_[key];
    priority += delta;
    if (delta > 0 && priority > 0) push({priority, tie, key});
  }

  std::optional<int64_t> priority(Key key) const {
    if (key >= priority_.size() || priority_[key] <= 0) return std::nullopt;
    return priority_[key];
  }

  bool empty() {
    settle();
    return heap_.empty();
  }
  // The entry served next; the queue must not be empty.
  const Entry& top() {
    settle();
    return heap_.front();
  }
  // Removes the top entry and its key (priority 0 from then on, until a
  // change raises it again).
  Entry pop() {
    settle();
    const Entry out = heap_.front();
    drop_top();
    priority_[out.key] = 0;
    return out;
  }

private:
  // Until the top entry's priority is current: a stale one is re-entered
  // with the current priority when that is positive, else dropped.
  void settle() {
    while (!heap_.empty()) {
      const Entry top = heap_.front();
      const int64_t current = priority_[top.key];
      if (current == top.priority) return;
      drop_top();
      if (current > 0 && current < top.priority) push({current, top.tie, top.key});
    }
  }

  // std::push_heap and pop_heap keep the greatest at the front under a
  // "less" order: an entry served later is less.
  void push(const Entry& entry) {
    heap_.push_back(entry);
    std::push_heap(heap_.begin(), heap_.end(), later());
  }
  void drop_top() {
    std::pop_heap(heap_.begin(), heap_.end(), later());
    heap_.pop_back();
  }
  auto later() const {
    return [this](const Entry& a, const Entry& b) { return higher_(b, a); };
  }

  Higher higher_;
  std::vector<Entry> heap_;
  std::vector<int64_t> priority_; // by key
};

} // namespace tessark::bpe_train
