// Parallel encoding with the byte-level engine: batches of documents and
// whole files, encoded by pooled worker copies of one tokenizer.
#pragma once

#include "bpe/byte_level.hpp"
#include "encode/chunks.hpp"
#include "encode/driver.hpp"
#include "encode/worker_pool.hpp"
#include "input/file_source.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::encode {

// Worker copies of one tokenizer (same model, own caches).
using BpeWorkerPool = WorkerPool<bpe::Tokenizer>;

// The added tokens of a tokenizer that contain a space (the ones a fragment
// boundary must not cut); nothing for the regex kind, whose documents are
// never cut.
std::optional<pretok::SpacedTokens> spaced_tokens(const bpe::Tokenizer& tokenizer);

// One row of ids per document, equal to encoding each document alone with
// `main`. `main` is only read (to make worker copies). Documents longer than
// twice the chunk size are cut into fragments at safe split points, so one
// huge document still uses every thread. `forced_chunk_size` (tests) replaces
// the chunk size rule when non-zero. With `specials` (Tokenizer::specials_for)
// only its added tokens are matched, and a document holding one of its
// disallowed tokens fails the call: ValueError "document 3: disallowed
// special token ...", the first such document in order.
Result<TokenRows> encode_batch(const bpe::Tokenizer& main, BpeWorkerPool& pool,
                               std::span<const std::string_view> documents,
                               size_t forced_chunk_size = 0,
                               const bpe::Tokenizer::Specials* specials = nullptr);

// encode_batch for documents that arrive one at a time (DocumentStream):
// `count` of them, about `estimated_bytes` in all (the chunk size follows
// it). `main`, `pool` and `specials` must outlive the stream.
std::unique_ptr<DocumentStream> stream_batch(const bpe::Tokenizer& main, BpeWorkerPool& pool,
                                             size_t count, size_t estimated_bytes,
                                             const bpe::Tokenizer::Specials* specials = nullptr,
                                             size_t forced_chunk_size = 0);

// One row per document of the files, in path order and document order within
// a file. Text without a separator: every file is one document, encoded as a
// batch (fragments included). Otherwise each file is cut into ranges at
// document boundaries. Errors: OSError for a file that cannot be loaded
// (nothing is encoded then), ValueError naming the file and line for a JSON
// Lines line that is not a usable record, and with `specials` as for
// encode_batch, the error naming the file and line ("path: line 7: ...").
// The files are released before returning.
// `progress` (may be null) is shown a transfer meter (util/transfer_meter.hpp)
// of the files' decoded bytes, with the documents and tokens encoded.
Result<TokenRows> encode_files(const bpe::Tokenizer& main, BpeWorkerPool& pool,
                               const std::vector<std::string>& paths,
                               const input::DocumentFormat& format, size_t forced_chunk_size = 0,
                               const bpe::Tokenizer::Specials* specials = nullptr,
                               Reporter* progress = nullptr);

// One row per document of the window's pieces, in order, as encode_files
// gives the rows of the same documents; errors name the file and its line.
Result<TokenRows> encode_window(const bpe::Tokenizer& main, BpeWorkerPool& pool,
                                const FileWindow& window, const input::DocumentFormat& format,
                                const bpe::Tokenizer::Specials* specials = nullptr);

} // namespace tessark::encode
