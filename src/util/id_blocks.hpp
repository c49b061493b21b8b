// An append-only store of runs of 32-bit ids, addressed by a 32-bit index, in
// blocks of 2^16 ids (256 KiB) that never move: growing copies nothing and
// maps no page twice (a vector that doubles copies everything and faults in
// every new page again), and a short-lived store costs one small block. A run
// never straddles two blocks; one longer than a block (a pretoken of 64 KiB
// and more) is refused.
#pragma once

#include "util/huge_pages.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tessark {

class IdBlocks {
public:
  static constexpr unsigned kBlockBits = 16;
  static constexpr size_t kBlockIds = size_t(1) << kBlockBits;

  IdBlocks() = default;
  IdBlocks(IdBlocks&& other) noexcept
      : blocks_(std::move(other.blocks_)), end_(std::exchange(other.end_, 0)) {}
  IdBlocks& operator=(IdBlocks&& other) noexcept {
    if (this != &other) {
      clear();
      blocks_ = std::move(other.blocks_);
      end_ = std::exchange(other.end_, 0);
    }
    return *this;
  }
  IdBlocks(const IdBlocks&) = delete;
  IdBlocks& operator=(const IdBlocks&) = delete;
  ~IdBlocks() { clear(); }

  // The index a run of n ids would start at (past any block it cannot fit).
  uint64_t next_start(size_t n) const {
    const uint64_t in_block = end_ & (kBlockIds - 1);
    return in_block + n > kBlockIds ? (end_ | (kBlockIds - 1)) + 1 : end_;
  }
  // Index past the last id stored (the gaps before skipped blocks counted).
  uint64_t end() const { return end_; }

  // Copies `ids` and returns the index of the copy; nullopt for a run longer
  // than a block, or when memory is refused.
  std::optional<uint64_t> append(std::span<const uint32_t> ids) {
    if (ids.size() > kBlockIds) return std::nullopt;
    const uint64_t at = next_start(ids.size());
    const size_t block = size_t(at >> kBlockBits);
    if (block == blocks_.size()) {
      auto* fresh = static_cast<uint32_t*>(allocate_zeroed(kBlockIds * sizeof(uint32_t)));
      if (!fresh) return std::nullopt;
      blocks_.push_back(fresh);
    }
    std::copy(ids.begin(), ids.end(), writable_at(at));
    end_ = at + ids.size();
    return at;
  }

  const uint32_t* at_index(uint64_t index) const {
    return blocks_[size_t(index >> kBlockBits)] + (index & (kBlockIds - 1));
  }

  void clear() {
    for (uint32_t* b : blocks_) free_zeroed(b, kBlockIds * sizeof(uint32_t));
    blocks_.clear();
    end_ = 0;
  }

private:
  uint32_t* writable_at(uint64_t index) {
    return const_cast<uint32_t*>(std::as_const(*this).at_index(index));
  }

  std::vector<uint32_t*> blocks_;
  uint64_t end_ = 0;
};

} // namespace tessark
