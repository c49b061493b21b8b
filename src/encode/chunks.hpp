// Cutting parallel encoding work into chunks and putting the results back
// together: the chunk size rule, the chunk kinds (groups of whole documents,
// ranges of a loaded file, fragments of one long document), running chunks on
// the pool, and the in-order reassembly into one flat id array plus one
// count per document.
#pragma once

#include "bpe/token_id.hpp"
#include "encode/page_buffer.hpp"
#include "pretokenize/safe_split.hpp"
#include "util/error.hpp"
#include "util/thread_pool.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tessark::encode {

using bpe::TokenId;

// Chunks are never smaller than this (small batches run as one chunk on the
// calling thread, without pool tasks). A chunk costs a few microseconds of
// its own (a worker taken, a sink, its place in the result) against about
// half a millisecond of encoding at this size.
inline constexpr size_t kMinChunkBytes = size_t(64) << 10;

// The target bytes of one chunk: total ÷ (16 × threads), at least
// kMinChunkBytes, so an input of a few MB already gives every thread about
// 16 chunks to balance with (text whose merges cost three times as much
// per byte as the text beside it, a multilingual file among English ones,
// leaves no thread idle at the end).
size_t chunk_size(size_t total_bytes, size_t threads);

// Whole documents [first, first + count) of the batch.
struct DocumentsChunk {
  size_t first = 0;
  size_t count = 0;
  bool operator==(const DocumentsChunk&) const = default;
};
// Bytes [start, end) of loaded file `file`, cut at document boundaries.
struct FileRangeChunk {
  size_t file = 0;
  size_t start = 0;
  size_t end = 0;
  bool operator==(const FileRangeChunk&) const = default;
};
// Bytes [start, end) of one long document, cut at safe split points.
struct FragmentChunk {
  size_t document = 0;
  size_t start = 0;
  size_t end = 0;
  bool is_first = true;
  bool operator==(const FragmentChunk&) const = default;
};
using WorkChunk = std::variant<DocumentsChunk, FileRangeChunk, FragmentChunk>;

// One row of ids per document: tokens[sum(counts[0..i)) ...] is row i.
struct TokenRows {
  PageBuffer<TokenId> tokens;
  std::vector<int64_t> counts;
};

// Groups documents into chunks of about chunk_size bytes, in order: a
// document of at most 2 × chunk_size joins the current group, which is
// emitted once it holds chunk_size bytes or more. With `spaced` (byte-level
// engines), a longer document is cut into fragments of at least chunk_size
// bytes at safe split points (pretokenize/safe_split.hpp), whose ids concatenate to
// the document's ids; without it (SentencePiece), every document stays whole.
std::vector<WorkChunk> make_work_chunks(std::span<const std::string_view> documents,
                                        size_t chunk_size, const pretok::SpacedTokens* spaced);

// make_work_chunks for documents given one at a time, in order (a batch whose
// documents are still being converted while its first chunks encode).
class ChunkCutter {
public:
  ChunkCutter(size_t chunk_size, const pretok::SpacedTokens* spaced)
      : chunk_size_(chunk_size), spaced_(spaced) {}
  // Document `index` (the one after the last given): the chunks it
  // completes are appended to `out`.
  void add(size_t index, std::string_view document, std::vector<WorkChunk>& out);
  // The chunk of the documents not in one yet, if any.
  void finish(std::vector<WorkChunk>& out);

private:
  size_t chunk_size_;
  const pretok::SpacedTokens* spaced_;
  DocumentsChunk group_;
  size_t group_bytes_ = 0;
};

// Where a chunk writes: its ids and the number of ids of each of its
// documents (one count for a fragment).
struct ChunkSink {
  PageBuffer<TokenId>& tokens;
  std::vector<int64_t>& counts;
};

// Puts the chunks' outputs together in chunk order while chunks are still
// being encoded, so no chunk output outlives its turn by much and no large
// copy is left for the end. A chunk that starts when every chunk before it
// is already in the result writes its ids straight into the result (nothing
// else writes there until it completes); any other chunk writes into a
// buffer of its own, recycled from chunks already copied in, and is copied
// in when its turn comes. Counts of a continuation fragment add to the last
// document before it. Thread-safe; begin and complete once per chunk.
class RowAssembler {
public:
  // Room for `chunks` chunks (add_chunk makes more). With more than one
  // expected, the result is reserved for about `estimated_ids` ids.
  RowAssembler(size_t chunks, size_t estimated_ids, size_t expected_chunks = 0);
  RowAssembler(const RowAssembler&) = delete;
  RowAssembler& operator=(const RowAssembler&) = delete;

  // The sink of chunk k, about `estimated_ids` long.
  ChunkSink begin(size_t k, size_t estimated_ids, bool continuation);
  // Chunk k is done: it joins the result, with every done chunk after it
  // whose turn has come.
  void complete(size_t k);
  // One chunk more, after the ones there are.
  void add_chunk();
  // The rows once every chunk completed. A continuation before any document
  // is an internal error ("continuation fragment before any document").
  Result<TokenRows> finish();

  // Chunks whose ids went straight into the result (tests).
  size_t direct_chunks() const { return direct_; }

private:
  struct Slot {
    PageBuffer<TokenId> tokens;
    std::vector<int64_t> counts;
    bool continuation = false;
    bool direct = false;
    bool done = false;
  };
  void join(Slot& slot); // under the lock

  std::mutex mutex_;
  PageBuffer<TokenId> result_;
  std::vector<int64_t> counts_;
  std::deque<Slot> slots_; // (add_chunk keeps the slots in place)
  std::vector<PageBuffer<TokenId>> spare_;
  size_t next_ = 0; // first chunk not in the result yet
  size_t direct_ = 0;
  size_t max_spare_;
  bool orphan_continuation_ = false;
};

// Each document's ids are gathered in a small buffer of the running thread
// (reused, so it stays in cache), then appended to the chunk's sink with
// stores that bypass the caches (the ids are read again only much later).
// Call finish_chunk when the chunk is done.
std::vector<TokenId>& document_scratch();
void finish_chunk(std::vector<TokenId>& scratch);

// Appends the ids of one document, encoded with encode(std::string_view
// document, std::vector<TokenId>& ids), and their number.
template <class Encode>
void encode_document_into(const ChunkSink& sink, std::vector<TokenId>& scratch,
                          std::string_view document, Encode&& encode) {
  scratch.clear();
  encode(document, scratch);
  sink.tokens.append_streaming(scratch.data(), scratch.size());
  sink.counts.push_back(int64_t(scratch.size()));
}

// Runs chunks by index, on any threads: each run_next(run_one) starts the
// next chunk index k in order (so the assembler can take most chunks straight
// into the result) with run_one(k) -> Result<void>, unless a chunk before it
// failed or the run was stopped. The error of the lowest failing index wins,
// so the error reported does not depend on timing.
class ChunkRunner {
public:
  template <class RunOne> void run_next(RunOne&& run_one) {
    const size_t k = next_.fetch_add(1, std::memory_order_relaxed);
    if (k > first_failed_.load(std::memory_order_relaxed) ||
        stopped_.load(std::memory_order_relaxed))
      return;
    Result<void> done = run_one(k);
    if (!done) failed(k, std::move(done.error()));
  }
  // No chunk starts after this (the ones running finish).
  void stop() { stopped_.store(true, std::memory_order_relaxed); }
  // Once every run_next returned: the lowest failing chunk's error, if any.
  Result<void> result();

private:
  void failed(size_t k, Error error);

  std::atomic<size_t> next_{0};
  std::atomic<size_t> first_failed_{~size_t(0)};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::optional<std::pair<size_t, Error>> error_;
};

// Runs run_one(k) for every chunk index k < n with a ChunkRunner: on the
// calling thread for one chunk or none, else one pool task per chunk.
template <class RunOne> Result<void> run_chunks(size_t n, RunOne&& run_one) {
  ChunkRunner runner;
  if (n <= 1 || !pool_usable()) {
    for (size_t i = 0; i < n; ++i) runner.run_next(run_one);
  } else {
    note_pool_started();
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<size_t>(0, n, 1),
        [&](const oneapi::tbb::blocked_range<size_t>& r) {
          for (size_t i = r.begin(); i != r.end(); ++i) runner.run_next(run_one);
        },
        oneapi::tbb::simple_partitioner());
  }
  return runner.result();
}

// ValueError "invalid UTF-8 in document: <reason>" for a document that is
// not valid UTF-8, the reason as utf8::first_error words it; nullopt for a
// valid one.
std::optional<Error> invalid_utf8_document(std::string_view document);

} // namespace tessark::encode
