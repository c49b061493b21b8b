/*
 * Adds each batch of counts both to atomic totals, which can be read without a lock, and to the
 * meter that shows them.
 */
#include "bpe_train/count_progress.hpp"

namespace tessark::bpe_train {

CountProgress::CountProgress(uint64_t total_bytes, Reporter& reporter)
    : meter_(total_bytes, reporter, "words"), total_bytes_(total_bytes) {}

void CountProgress::add(uint64_t bytes, uint64_t documents, uint64_t words) {
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
  documents_.fetch_add(documents, std::memory_order_relaxed);
  words_.fetch_add(words, std::memory_order_relaxed);
  meter_.add(bytes, documents, words);
}

void CountTally::flush() {
  if (progress_ && (bytes_ || documents_ || words_)) progress_->add(bytes_, documents_, words_);
  // Cleared for a null progress too; otherwise every document past a megabyte would call this
  // again.
  bytes_ = documents_ = words_ = 0;
}

} // namespace tessark::bpe_train
