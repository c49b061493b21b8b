/*
 * Cuts input into chunks and joins their ids back in chunk order, whatever order they finish in.
 * ChunkCutter forms groups and fragments, ChunkRunner hands out indexes and keeps the error of the
 * lowest failing one, and RowAssembler lends a sink in begin and joins it after complete. Its
 * mutex guards the slots and spare buffers, while chunks write their ids outside it. A failed
 * chunk is not completed, so the runner's result must be checked before RowAssembler::finish.
 */
#include "encode/chunks.hpp"

#include "util/thread_pool.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <cstring>

namespace tessark::encode {

size_t chunk_size(size_t total_bytes, size_t threads) {
  // 64 MiB on 8 threads gives 64 MiB / 128 = 512 KiB; 4 MiB would give 32 KiB and is raised to 64
  // KiB.
  const size_t per_chunk = total_bytes / (16 * std::max<size_t>(threads, 1));
  return std::max(per_chunk, kMinChunkBytes);
}

std::vector<WorkChunk> make_work_chunks(std::span<const std::string_view> documents,
                                        size_t chunk_size, const pretok::SpacedTokens* spaced) {
  std::vector<WorkChunk> chunks;
  ChunkCutter cutter(chunk_size, spaced);
  for (size_t i = 0; i < documents.size(); ++i) cutter.add(i, documents[i], chunks);
  cutter.finish(chunks);
  return chunks;
}

void ChunkCutter::add(size_t index, std::string_view document, std::vector<WorkChunk>& out) {
  const size_t length = document.size();
  if (!spaced_ || length <= 2 * chunk_size_) {
    if (group_.count == 0) group_.first = index;
    ++group_.count;
    group_bytes_ += length;
    if (group_bytes_ >= chunk_size_) finish(out);
    return;
  }
  // The open group holds earlier documents, so it goes out before the first fragment: chunk order
  // must be document order.
  finish(out);
  const auto* text = reinterpret_cast<const uint8_t*>(document.data());
  size_t s = 0;
  bool first = true;
  // With chunk_size_ 100 and 250 bytes, the first search starts at 100; a split at 103 leaves 147
  // bytes, and one at 205 leaves 45, the last fragment. When no split is found, the whole rest
  // becomes one fragment.
  while (length - s > chunk_size_ + 1) {
    const auto w = pretok::find_safe_split(text, length, s + chunk_size_, *spaced_);
    if (!w) break;
    out.emplace_back(FragmentChunk{index, s, *w, first});
    first = false;
    s = *w;
  }
  out.emplace_back(FragmentChunk{index, s, length, first});
}

void ChunkCutter::finish(std::vector<WorkChunk>& out) {
  // Tested by count, not bytes, so that a group of empty documents still gets its rows.
  if (group_.count > 0) out.emplace_back(group_);
  group_ = DocumentsChunk{};
  group_bytes_ = 0;
}

RowAssembler::RowAssembler(size_t chunks, size_t estimated_ids, size_t expected_chunks)
    : slots_(chunks), max_spare_(pool_threads() + 1) {
  // The result grows by remapping when the estimate is short; 2 MiB pages
  // keep its page faults few.
  if (std::max(chunks, expected_chunks) > 1) result_.reserve(estimated_ids, pages::Backing::Huge);
}

void RowAssembler::add_chunk() {
  std::lock_guard lock(mutex_);
  slots_.emplace_back();
}

ChunkSink RowAssembler::begin(size_t k, size_t estimated_ids, bool continuation) {
  std::lock_guard lock(mutex_);
  Slot& slot = slots_[k];
  slot.continuation = continuation;
  // next_ stays at k until this chunk completes, so no join touches result_ while the chunk writes
  // there without the lock.
  if (k == next_) {
    slot.direct = true;
    ++direct_;
    return {result_, slot.counts};
  }
  if (!spare_.empty()) {
    slot.tokens = std::move(spare_.back());
    spare_.pop_back();
  }
  slot.tokens.reserve_committed(estimated_ids);
  return {slot.tokens, slot.counts};
}

void RowAssembler::join(Slot& slot) {
  if (!slot.direct) {
    result_.append_streaming(slot.tokens.data(), slot.tokens.size());
    pages::store_fence(); // before the lock is released
    if (spare_.size() < max_spare_) {
      slot.tokens.clear();
      spare_.push_back(std::move(slot.tokens));
    } else {
      slot.tokens.release();
    }
  }
  // A continuation extends its document's row: counts_ {5} and slot counts {3} give {8}, not a
  // second row.
  if (slot.continuation) {
    if (counts_.empty()) {
      orphan_continuation_ = true;
    } else {
      for (const int64_t count : slot.counts) counts_.back() += count;
    }
  } else {
    counts_.insert(counts_.end(), slot.counts.begin(), slot.counts.end());
  }
  std::vector<int64_t>().swap(slot.counts);
}

void RowAssembler::complete(size_t k) {
  std::lock_guard lock(mutex_);
  slots_[k].done = true;
  while (next_ < slots_.size() && slots_[next_].done) join(slots_[next_++]);
}

Result<TokenRows> RowAssembler::finish() {
  std::lock_guard lock(mutex_);
  if (next_ != slots_.size()) return fail("chunk outputs missing when assembling rows");
  if (orphan_continuation_) return fail("continuation fragment before any document");
  spare_.clear();
  result_.shrink_to_fit();
  TokenRows rows;
  rows.tokens = std::move(result_);
  rows.counts = std::move(counts_);
  return rows;
}

void ChunkRunner::failed(size_t k, Error error) {
  std::lock_guard lock(mutex_);
  // run_next skips only indexes above first_failed_, so a lower chunk still runs and can replace
  // this error.
  if (error_ && error_->first < k) return;
  error_.emplace(k, std::move(error));
  first_failed_.store(k, std::memory_order_relaxed);
}

Result<void> ChunkRunner::result() {
  std::lock_guard lock(mutex_);
  if (error_) return fail(std::move(error_->second));
  return {};
}

std::vector<TokenId>& document_scratch() {
  thread_local std::vector<TokenId> ids;
  return ids;
}

void finish_chunk(std::vector<TokenId>& scratch) {
  pages::store_fence();
  constexpr size_t kKeep = size_t(1) << 20; // ids (4 MiB)
  if (scratch.capacity() > kKeep) std::vector<TokenId>().swap(scratch);
}

std::optional<Error> invalid_utf8_document(std::string_view document) {
  std::optional<std::string> reason = utf8::first_error(document);
  if (!reason) return std::nullopt;
  return Error("invalid UTF-8 in document: " + *reason, ErrorKind::Value);
}

} // namespace tessark::encode
