// Counting's progress: bytes of the input read, documents and words
// (pretokens) counted, shown as a transfer meter ("... 12.3 MB/s  4s left
// 1234 docs  5.6M words"). Workers keep their own tally and hand it over
// about once a megabyte, so the meter's lock is rarely taken.
#pragma once

#include "util/report.hpp"
#include "util/transfer_meter.hpp"

#include <atomic>
#include <cstdint>

namespace tessark::bpe_train {

class CountProgress {
public:
  // The reporter must outlive the progress.
  CountProgress(uint64_t total_bytes, Reporter& reporter);

  void add(uint64_t bytes, uint64_t documents, uint64_t words);
  // Sends the meter's final state (when it was shown at all).
  void finish() { meter_.finish(); }

  uint64_t total_bytes() const { return total_bytes_; }
  uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  uint64_t documents() const { return documents_.load(std::memory_order_relaxed); }
  uint64_t words() const { return words_.load(std::memory_order_relaxed); }

private:
  TransferMeter meter_;
  uint64_t total_bytes_;
  std::atomic<uint64_t> bytes_{0}, documents_{0}, words_{0};
};

// One worker's figures not yet handed to the progress; flushed when about a
// megabyte has gathered and when it goes out of scope. A null progress takes
// nothing.
class CountTally {
public:
  explicit CountTally(CountProgress* progress) : progress_(progress) {}
  CountTally(const CountTally&) = delete;
  CountTally& operator=(const CountTally&) = delete;
  ~CountTally() { flush(); }

  // One document of `bytes` input bytes that held `words` pretokens.
  void document(uint64_t bytes, uint64_t words) {
    bytes_ += bytes;
    words_ += words;
    ++documents_;
    if (bytes_ >= kBatchBytes) flush();
  }
  // Input bytes read that are not a document's (separators, JSON around
  // the text, compressed bytes).
  void bytes(uint64_t bytes) {
    bytes_ += bytes;
    if (bytes_ >= kBatchBytes) flush();
  }
  void flush();

private:
  static constexpr uint64_t kBatchBytes = uint64_t(1) << 20;
  CountProgress* progress_;
  uint64_t bytes_ = 0, documents_ = 0, words_ = 0;
};

} // namespace tessark::bpe_train
