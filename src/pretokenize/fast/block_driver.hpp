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

// A scanner's block step in each form: over the portable masks (the reference
// the vector forms are tested against), and built for AVX2 and for AVX-512.
// A vector form runs only where the processor has it.
struct BlockSteps {
  BlockStep portable;
  BlockStep avx2;
  BlockStep avx512;
};

// A scanner's two layers as the driver runs them: the scalar matcher (never
// null) and the block step (null: every piece comes from the scalar matcher).
// pretokenize/kernels.hpp's table gives them for a kind and a form.
struct ScanKernels {
  ScalarMatcher scalar;
  BlockStep step;
};

// Bulk iteration over one text. Blocks start at `start` + 64k.
//
// When a block decides a piece, every later certain boundary of that block up
// to its first uncertain position is a piece end too (each starts where the
// one before ends): they are kept as a bitmask, and the pieces after the
// first are taken one bit at a time (count trailing zeros, clear lowest bit).
// That leaves one cheap step per piece with a one-cycle dependency from piece
// to piece; reading the block results again at every piece start made each
// piece wait on a variable shift and a trailing-zero count of the one before
// (about 70% of the r50k scan time on English text).
//
// Both layers are called through pointers: a block step runs once per 64
// bytes, and the scalar matcher, in its own file, was never inlined here
// anyway; one driver then serves every kind, and a caller's callback is
// instantiated once rather than once per kind. Without a block step the
// scalar matcher runs in a loop of its own (no ready ends to check, nothing
// kept in the members between pieces): the scalar forms scan 4-6% faster so
// than through next().
class BlockDriver {
public:
  BlockDriver(const uint8_t* text, size_t length, size_t start, ScanKernels kernels)
      : text_(text), length_(length), pos_(start), base_(start), scalar_(kernels.scalar),
        step_(kernels.step) {}

  bool next(ByteSpan& piece) {
    if (ready_) {
      piece = {pos_, take_ready()};
      pos_ = piece.end;
      return true;
    }
    return next_slow(piece);
  }

  // Calls f(ByteSpan) for every remaining piece: the ends a block decided in
  // a tight loop over their bits, everything else through next(); once there
  // is no block step (none in this form, or the last bytes of the text), the
  // scalar matcher in a loop of its own.
  template <class F> void for_each(F&& f) {
    ByteSpan piece;
    while (step_) {
      take_all_ready(f);
      if (!next_slow(piece)) return;
      f(piece);
    }
    // (No ready ends here: they come from a block step, which is dropped only
    // when none are left.)
    size_t pos = pos_;
    while (pos < length_) {
      const size_t end = scalar_(text_, length_, pos);
      f(ByteSpan{pos, end});
      pos = end;
    }
    pos_ = pos;
  }

  size_t position() const { return pos_; }

private:
  static constexpr size_t kNone = ~size_t(0);

  template <class F> void take_all_ready(F& f) {
    size_t pos = pos_;
    for (uint64_t ready = ready_; ready; ready &= ready - 1) {
      const size_t end = block_ + unsigned(__builtin_ctzll(ready));
      f(ByteSpan{pos, end});
      pos = end;
    }
    pos_ = pos;
    ready_ = 0;
  }

  size_t take_ready() {
    const size_t end = block_ + unsigned(__builtin_ctzll(ready_));
    ready_ &= ready_ - 1;
    return end;
  }

  bool next_slow(ByteSpan& piece) {
    if (pos_ >= length_) return false;
    size_t end = step_ ? from_blocks() : 0;
    if (end == 0) end = scalar_(text_, length_, pos_);
    piece = {pos_, end};
    pos_ = end;
    return true;
  }

  const BlockResult& block_at(size_t start) {
    if (start != cached_start_) {
      cached_ = step_(text_, length_, start);
      cached_start_ = start;
    }
    return cached_;
  }

  // The first end among the boundaries of block `start` in `from` that come
  // before its first uncertain position in `watched`, or 0; the ends after it
  // (up to that position) become the ready ones.
  size_t take_ends(size_t start, const BlockResult& r, uint64_t from, uint64_t watched) {
    const uint64_t unsure = r.uncertain & watched;
    const uint64_t ends = r.boundaries & from & ((unsure & (0 - unsure)) - 1);
    if (!ends) return 0;
    block_ = start;
    ready_ = ends & (ends - 1);
    return start + unsigned(__builtin_ctzll(ends));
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
    const uint64_t watched = ~uint64_t(0) << bit; // includes pos_ itself
    if (const size_t end = take_ends(start, a, watched << 1, watched)) return end;
    if (a.uncertain & watched) return 0;
    // The piece runs past this block: its end is the first boundary of a
    // later block, through blocks with neither boundary nor uncertain
    // position (long runs of CJK letters span several).
    for (size_t next = start + 64; next + kBlockReach <= length_; next += 64) {
      const BlockResult& b = block_at(next);
      if (const size_t end = take_ends(next, b, ~uint64_t(0), ~uint64_t(0))) return end;
      if (b.uncertain) return 0;
    }
    return 0;
  }

  const uint8_t* text_;
  size_t length_;
  size_t pos_;
  size_t base_;
  ScalarMatcher scalar_;
  BlockStep step_;
  size_t block_ = 0;   // start of the block the ready ends are in
  uint64_t ready_ = 0; // decided piece ends after pos_ (bit k: block_ + k)
  size_t cached_start_ = kNone;
  BlockResult cached_{};
};

} // namespace tessark::pretok
