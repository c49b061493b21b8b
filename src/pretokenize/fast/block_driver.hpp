// Pieces and the driver shared by every scanner that has a block step.
//
// A scanner has two layers that must give the same pieces: a scalar matcher
// (start of a piece -> its end) and a block step that computes, for a 64-byte
// block, every position where a piece starts plus the positions it cannot
// decide. The driver takes a piece from the block results when its end is a
// certain boundary and every position before it is certain; otherwise it asks
// the scalar matcher. It only ever advances from a true piece start, so a
// wrong "continues" verdict at the start of a block (a contraction begun in the
// previous block, say) is never consulted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessark::pretok {

// Half-open byte range of one piece.
struct ByteSpan {
  size_t start;
  size_t end;

  friend bool operator==(const ByteSpan&, const ByteSpan&) = default;
};

struct BlockResult {
  uint64_t boundaries; // bit k: a piece starts at block start + k (where certain)
  uint64_t uncertain;  // bit k: no verdict for block start + k
};

// A block starting at i may be used only when the text holds at least this
// many bytes from i: the block itself plus the longest character that starts
// at i + 64 and the bytes a multi-byte whitespace character near the end needs.
inline constexpr size_t kBlockReach = 70;

using ScalarMatcher = size_t (*)(const uint8_t* text, size_t length, size_t start);
using BlockStep = BlockResult (*)(const uint8_t* text, size_t length, size_t block_start);

// Bulk iteration over one text. Blocks start at `start` + 64k. With a null
// block step every piece comes from the scalar matcher.
template <ScalarMatcher Scalar> class BlockDriver {
public:
  BlockDriver(const uint8_t* text, size_t length, size_t start, BlockStep step)
      : text_(text), length_(length), pos_(start), base_(start), step_(step) {}

  bool next(ByteSpan& piece) {
    if (pos_ >= length_) return false;
    size_t end = step_ ? from_blocks() : 0;
    if (end == 0) end = Scalar(text_, length_, pos_);
    piece = {pos_, end};
    pos_ = end;
    return true;
  }

  size_t position() const { return pos_; }

private:
  static constexpr size_t kNone = ~size_t(0);

  const BlockResult& block_at(size_t start) {
    if (start != a_start_) {
      if (start == b_start_) {
        a_ = b_;
      } else {
        a_ = step_(text_, length_, start);
      }
      a_start_ = start;
    }
    return a_;
  }

  // End of the piece at pos_ when the blocks decide it, else 0.
  size_t from_blocks() {
    const size_t start = base_ + ((pos_ - base_) & ~size_t(63));
    if (start + kBlockReach > length_) {
      step_ = nullptr; // the rest of the text is scanned by the scalar matcher
      return 0;
    }
    const BlockResult& a = block_at(start);
    const unsigned bit = unsigned(pos_ - start);
    const uint64_t unsure = a.uncertain >> bit; // includes pos_ itself
    const uint64_t ahead = (a.boundaries >> bit) & ~uint64_t(1);
    if (ahead) {
      const unsigned d = unsigned(__builtin_ctzll(ahead));
      return (unsure & ((uint64_t(1) << d) - 1)) ? 0 : pos_ + d;
    }
    if (unsure) return 0;
    // The piece runs past this block: its end is the first boundary of the next.
    const size_t next = start + 64;
    if (next + kBlockReach > length_) return 0;
    if (b_start_ != next) {
      b_ = step_(text_, length_, next);
      b_start_ = next;
    }
    if (!b_.boundaries) return 0;
    const unsigned d = unsigned(__builtin_ctzll(b_.boundaries));
    return (b_.uncertain & ((uint64_t(1) << d) - 1)) ? 0 : next + d;
  }

  const uint8_t* text_;
  size_t length_;
  size_t pos_;
  size_t base_;
  BlockStep step_;
  size_t a_start_ = kNone;
  BlockResult a_{};
  size_t b_start_ = kNone;
  BlockResult b_{};
};

} // namespace tessark::pretok
