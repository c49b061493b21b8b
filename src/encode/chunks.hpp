// Cutting parallel encoding work into chunks and putting the results back
// together: the chunk size rule, the chunk kinds (groups of whole documents,
// ranges of a loaded file, fragments of one long document), running chunks on
// the pool, and the in-order reassembly into one flat id array plus one
// count per document.
#pragma once

#include "encode/page_buffer.hpp"
#include "pretokenize/mod.hpp"
#include "util/error.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessark::encode {

using TokenId = uint32_t;

// Chunks are never smaller than this (small batches run as one chunk on the
// calling thread, without pool tasks).
inline constexpr size_t kMinChunkBytes = size_t(1) << 20;

// The target bytes of one chunk: total ÷ (16 × threads), at least
// kMinChunkBytes, so a large input gives every thread about 16 chunks to
// balance with.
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

// The ids of one chunk's documents back to back and the number of ids of
// each; a fragment other than the first of its document is a continuation
// whose single count adds to the document begun in an earlier chunk.
struct ChunkOutput {
  PageBuffer<TokenId> tokens;
  std::vector<int64_t> counts;
  bool continuation = false;
};

// One row of ids per document: tokens[sum(counts[0..i)) ...] is row i.
struct TokenRows {
  PageBuffer<TokenId> tokens;
  std::vector<int64_t> counts;
};

// Groups documents into chunks of about chunk_size bytes, in order: a
// document of at most 2 × chunk_size joins the current group, which is
// emitted once it holds chunk_size bytes or more. With `spaced` (byte-level
// engines), a longer document is cut into fragments of at least chunk_size
// bytes at safe split points (pretokenize/mod.hpp), whose ids concatenate to
// the document's ids; without it (SentencePiece), every document stays whole.
std::vector<WorkChunk> make_work_chunks(std::span<const std::string_view> documents,
                                        size_t chunk_size, const pretok::SpacedTokens* spaced);

// Concatenates the outputs in order into one flat array (copied on the pool
// when there are several; each output is released as soon as it is copied)
// and collects the counts, continuations added to the document before them.
// A continuation before any document is an internal error.
Result<TokenRows> assemble_rows(std::vector<ChunkOutput>&& outputs);

// A chunk's ids are gathered in a buffer of the thread running it, reused
// from chunk to chunk (so its pages stay committed), then copied once into
// the chunk's own mapping of their exact size by finish_chunk. The buffer is
// given back when a chunk made it larger than a few MiB.
std::vector<TokenId>& chunk_scratch();
void finish_chunk(ChunkOutput& out, std::vector<TokenId>& ids);

// Appends the ids of one document with encode(std::string_view document,
// std::vector<TokenId>& ids) and records their number.
template <class Encode>
void encode_document_into(std::vector<TokenId>& ids, std::vector<int64_t>& counts,
                          std::string_view document, Encode&& encode) {
  const size_t before = ids.size();
  encode(document, ids);
  counts.push_back(int64_t(ids.size() - before));
}

// Runs encode_one(i) -> Result<ChunkOutput> for every chunk index: on the
// calling thread for one chunk or none, else one pool task per chunk. The
// error of the lowest failing index wins (so the error reported does not
// depend on timing); chunks after a known failure are skipped.
template <class EncodeOne>
Result<std::vector<ChunkOutput>> run_chunks(size_t n, EncodeOne&& encode_one) {
  std::vector<ChunkOutput> outputs(n);
  std::vector<std::optional<Error>> errors(n);
  std::atomic<size_t> first_failed{n};
  auto run = [&](size_t i) {
    if (i > first_failed.load(std::memory_order_relaxed)) return;
    Result<ChunkOutput> out = encode_one(i);
    if (out) {
      outputs[i] = std::move(*out);
      return;
    }
    errors[i] = std::move(out.error());
    size_t seen = first_failed.load(std::memory_order_relaxed);
    while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
    }
  };
  if (n <= 1) {
    for (size_t i = 0; i < n; ++i) run(i);
  } else {
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<size_t>(0, n, 1),
        [&](const oneapi::tbb::blocked_range<size_t>& r) {
          for (size_t i = r.begin(); i != r.end(); ++i) run(i);
        },
        oneapi::tbb::simple_partitioner());
  }
  const size_t failed = first_failed.load();
  if (failed < n) return fail(std::move(*errors[failed]));
  return outputs;
}

// Why `text` is not valid UTF-8, worded as "invalid utf-8 sequence of N bytes
// from index I" (I = length of the valid prefix, N = length of the bad
// sequence) or "incomplete utf-8 byte sequence from index I" (the text ends
// inside a sequence); nullopt for valid text.
std::optional<std::string> utf8_error(std::string_view text);

// ValueError "invalid UTF-8 in document: " + the reason above.
Error invalid_utf8_error(const std::string& reason);

} // namespace tessark::encode
