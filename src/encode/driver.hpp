// The parallel encoding driver shared by both engines: a batch of documents
// or a set of files goes through chunking, chunk encoding on the pool and
// reassembly. What differs per engine is only how a chunk gets an encoder
// (a pooled worker copy, or a fresh encode context) and whether documents
// must be checked for UTF-8 first; the engine files pass that in.
#pragma once

#include "bpe/special_tokens.hpp"
#include "encode/chunks.hpp"
#include "input/file_source.hpp"
#include "input/jsonl.hpp"
#include "util/thread_pool.hpp"
#include "util/transfer_meter.hpp"

#include <oneapi/tbb/task_group.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::encode {

// Where the chunks of one call point into.
struct ChunkSources {
  std::span<const std::string_view> documents; // DocumentsChunk, FragmentChunk
  std::span<const input::LoadedFile> files;    // FileRangeChunk
  std::span<const std::string> paths;          // names for errors, parallel to files
  const input::DocumentFormat* format = nullptr;
  bool check_utf8 = false; // file documents must be valid UTF-8 (SentencePiece)
  // Special tokens no document may hold (encode_batch / encode_files with
  // disallowed_special); null for none.
  const bpe::DisallowedTokens* disallowed = nullptr;
  // The documents are whole files, named by `paths` (errors name the file).
  bool documents_are_files = false;
  // Where each encoded chunk's bytes, documents and tokens are counted
  // (a progress meter); null for none.
  TransferMeter* progress = nullptr;
  // Line feeds in each file before the bytes of `files` (windows of a file
  // read as a stream), for the line numbers of errors; empty: none.
  std::span<const uint64_t> lines_before;
  uint64_t lines_before_file(size_t file) const {
    return file < lines_before.size() ? lines_before[file] : 0;
  }
};

// ValueError for the first document past bpe::kMaxDocumentBytes, before any
// work: "document N: <why>", or "<path>: <why>" when the documents are whole
// files named by `paths`.
Result<void> check_document_sizes(std::span<const std::string_view> documents,
                                  std::span<const std::string> paths = {});
// The error "<name>: <why>" for one document past the limit, if it is.
std::optional<Error> oversized_document(const std::string& name, std::string_view document);

// The error of a disallowed special token in `text`, which starts at `base`
// in batch document `index`: "document 3: ..." or, for whole files,
// "path: line 7: ..."; nullopt when there is none.
std::optional<Error> disallowed_in_document(const ChunkSources& sources, size_t index,
                                            std::string_view text, size_t base = 0);
// The same for a document of loaded file `file` found at `where`
// (for_each_range_document): "path: line 7: ...".
std::optional<Error> disallowed_in_file_document(const ChunkSources& sources, size_t file,
                                                 std::string_view document, size_t where);

// Encodes one chunk with encode(std::string_view, std::vector<TokenId>&)
// into `sink`. Fails for a JSON Lines line that is not a usable record
// (ValueError naming the file and line), with check_utf8 for a file document
// that is not UTF-8, and for a disallowed special token; the call fails as a
// whole then.
template <class Encode>
Result<void> encode_chunk(const WorkChunk& chunk, const ChunkSources& sources,
                          const ChunkSink& sink, Encode&& encode) {
  std::vector<TokenId>& scratch = document_scratch();
  if (const auto* group = std::get_if<DocumentsChunk>(&chunk)) {
    sink.counts.reserve(group->count);
    for (size_t i = group->first; i < group->first + group->count; ++i) {
      if (sources.disallowed) {
        if (auto refused = disallowed_in_document(sources, i, sources.documents[i]))
          return fail(std::move(*refused));
      }
      encode_document_into(sink, scratch, sources.documents[i], encode);
    }
  } else if (const auto* fragment = std::get_if<FragmentChunk>(&chunk)) {
    const std::string_view piece = sources.documents[fragment->document].substr(
        fragment->start, fragment->end - fragment->start);
    if (sources.disallowed) {
      if (auto refused =
              disallowed_in_document(sources, fragment->document, piece, fragment->start))
        return fail(std::move(*refused));
    }
    encode_document_into(sink, scratch, piece, encode);
  } else {
    const auto& range = std::get<FileRangeChunk>(chunk);
    const std::string_view file = sources.files[range.file].bytes();
    std::optional<Error> bad_document;
    auto documents = input::for_each_range_document(
        file, *sources.format, range.start, range.end, [&](std::string_view document, size_t at) {
          if (bad_document) return;
          bad_document = oversized_document(sources.paths[range.file], document);
          if (bad_document) return;
          if (sources.check_utf8) {
            bad_document = invalid_utf8_document(document);
            if (bad_document) return;
          }
          if (sources.disallowed) {
            bad_document = disallowed_in_file_document(sources, range.file, document, at);
            if (bad_document) return;
          }
          encode_document_into(sink, scratch, document, encode);
        });
    if (bad_document) return fail(std::move(*bad_document));
    if (!documents)
      return fail(input::jsonl_record_error(sources.paths[range.file], file, documents.error(),
                                            sources.lines_before_file(range.file)));
  }
  finish_chunk(scratch);
  return {};
}

// Bytes of text a chunk covers.
size_t chunk_bytes(const WorkChunk& chunk, const ChunkSources& sources);

// Encodes chunk k of a call into its sink in `rows` and completes it there:
// what every chunk of encode_work and of a DocumentStream runs.
// with_encoder(f) must call f(encode) with an encoder reserved for one chunk
// and return f's result.
template <class WithEncoder>
Result<void> encode_into_rows(size_t k, const WorkChunk& chunk, const ChunkSources& sources,
                              RowAssembler& rows, const WithEncoder& with_encoder) {
  const auto* fragment = std::get_if<FragmentChunk>(&chunk);
  return with_encoder([&](auto&& encode) -> Result<void> {
    const bool continuation = fragment && !fragment->is_first;
    const ChunkSink sink = rows.begin(k, chunk_bytes(chunk, sources) / 2 + 1, continuation);
    const size_t tokens_before = sink.tokens.size(), documents_before = sink.counts.size();
    auto encoded = encode_chunk(chunk, sources, sink, encode);
    if (!encoded) return encoded;
    if (sources.progress) {
      sources.progress->add(chunk_bytes(chunk, sources),
                            sink.counts.size() - documents_before - (continuation ? 1 : 0),
                            sink.tokens.size() - tokens_before);
    }
    rows.complete(k);
    return encoded;
  });
}

// Encodes every chunk (in parallel when there are several) and assembles the
// rows, each chunk through encode_into_rows.
template <class WithEncoder>
Result<TokenRows> encode_work(std::span<const WorkChunk> chunks, const ChunkSources& sources,
                              WithEncoder&& with_encoder) {
  size_t total = 0;
  for (const WorkChunk& chunk : chunks) total += chunk_bytes(chunk, sources);
  // Real text gives 0.2 to 0.5 ids per byte; the buffers grow past this.
  RowAssembler rows(chunks.size(), total / 2 + 1);
  auto done = run_chunks(chunks.size(), [&](size_t k) {
    return encode_into_rows(k, chunks[k], sources, rows, with_encoder);
  });
  if (!done) return fail(std::move(done.error()));
  return rows.finish();
}

// A batch encoded while its documents arrive: the caller gives them one at
// a time, in order, on its own thread (the binding takes each str's UTF-8
// under the interpreter lock, which no pool thread may do), and every chunk
// is started on the pool as soon as its documents are there, so encoding
// runs alongside the conversion instead of after it. The chunks are those
// make_work_chunks would cut (from a chunk size for the estimated total) and
// the rows those of encode_work.
//
// On a pool of one thread nothing could encode alongside the caller: the
// stream then runs here (runs_here()), and the chunks that add() completes
// wait for the caller to run them (run_pending(), without any lock the
// chunks do not need); once they ran, no document added before is read
// again, so the caller may reuse the memory that held them.
//
// Errors: a document past bpe::kMaxDocumentBytes fails the call ("document
// N: ...", the first such in order, whatever the chunks found) and no chunk
// starts after it; otherwise the lowest failing chunk's error.
class DocumentStream {
public:
  using RunChunk =
      std::function<Result<void>(size_t k, const WorkChunk&, const ChunkSources&, RowAssembler&)>;
  // `count` documents, about `estimated_bytes` in all; `spaced` as for
  // make_work_chunks (nullopt: documents are never cut); `sources` with
  // everything but the documents; run(k, chunk, sources, rows) encodes one.
  DocumentStream(size_t count, size_t estimated_bytes, size_t chunk_size,
                 std::optional<pretok::SpacedTokens> spaced, ChunkSources sources, RunChunk run);
  DocumentStream(const DocumentStream&) = delete;
  DocumentStream& operator=(const DocumentStream&) = delete;
  // Stops and waits for the chunks still running (without a finish or
  // abandon, which a caller holding a lock the chunks do not need may skip).
  ~DocumentStream() noexcept;

  // The next document (at most `count` in all); its bytes must stay readable
  // until finish or abandon returns.
  void add(std::string_view document);
  // Once every document was added: waits for every chunk, then the rows.
  Result<TokenRows> finish();
  // Starts no more chunks and waits for the ones running (the call failed
  // while converting).
  void abandon();
  // Whether chunks run on the calling thread (a pool of one thread).
  bool runs_here() const { return here_; }
  // Chunks complete and not run yet (only when the stream runs here).
  bool has_pending() const { return pending_ > 0; }
  // Runs them on the calling thread.
  void run_pending();
  // Chunks started on pool tasks so far (tests).
  size_t tasks_started() const { return tasks_started_; }

private:
  void start(std::vector<WorkChunk>& formed);
  void run_next();
  void wait();

  std::vector<std::string_view> documents_;
  size_t added_ = 0;
  std::optional<pretok::SpacedTokens> spaced_;
  ChunkCutter cutter_;
  ChunkSources sources_;
  RunChunk run_;
  RowAssembler rows_;
  ChunkRunner runner_;
  std::mutex chunks_mutex_;
  std::vector<WorkChunk> chunks_;
  std::vector<WorkChunk> formed_;
  oneapi::tbb::task_group tasks_;
  bool here_;
  size_t pending_ = 0;
  size_t tasks_started_ = 0;
  bool waited_ = false;
  std::optional<Error> size_error_;
};

// A DocumentStream whose chunks run encode_into_rows with `with_encoder`.
template <class WithEncoder>
std::unique_ptr<DocumentStream>
make_document_stream(size_t count, size_t estimated_bytes, size_t chunk_size,
                     std::optional<pretok::SpacedTokens> spaced, ChunkSources sources,
                     WithEncoder with_encoder) {
  return std::make_unique<DocumentStream>(
      count, estimated_bytes, chunk_size, std::move(spaced), std::move(sources),
      [with_encoder = std::move(with_encoder)](size_t k, const WorkChunk& chunk,
                                               const ChunkSources& sources, RowAssembler& rows) {
        return encode_into_rows(k, chunk, sources, rows, with_encoder);
      });
}

// The FileRange chunks of loaded files: each file cut into ranges of about
// chunk_size at document boundaries, files in order, ranges in file order.
std::vector<WorkChunk> file_range_chunks(std::span<const input::LoadedFile> files,
                                         const input::DocumentFormat& format, size_t chunk_size);

// Pieces of files encoded together (a window of a shard run): the bytes of
// each piece (views), the range of them holding its documents, the file it
// comes from and the line feeds of that file before its bytes.
struct FileWindow {
  std::vector<input::LoadedFile> files;
  std::vector<std::pair<size_t, size_t>> ranges;
  std::vector<std::string> paths;
  std::vector<uint64_t> lines_before;
};

// The FileRange chunks of a window's pieces, as file_range_chunks cuts files.
std::vector<WorkChunk> window_chunks(const FileWindow& window, const input::DocumentFormat& format,
                                     size_t chunk_size);
// Bytes of documents in the window.
size_t window_bytes(const FileWindow& window);
// The pieces' document ranges as documents (whole-file documents).
std::vector<std::string_view> window_documents(const FileWindow& window);

// `rows`, after showing the meter's final state when they were made.
inline Result<TokenRows> finished(Result<TokenRows> rows, std::optional<TransferMeter>& meter) {
  if (rows && meter) meter->finish();
  return rows;
}

// `rows`, unless one of `files` shrank while it was read (another process
// truncated it): then that is the error, whatever the encoding made of the
// zeros that stood for the lost bytes.
Result<TokenRows> unless_shrunk(Result<TokenRows> rows, std::span<const input::LoadedFile> files,
                                std::span<const std::string> paths);

// Total bytes of the documents / of the loaded files.
size_t total_bytes(std::span<const std::string_view> documents);
size_t total_bytes(std::span<const input::LoadedFile> files);

// Chunk size for `total` bytes on the current pool, unless `forced` (tests)
// is non-zero.
inline size_t chunk_size_for(size_t total, size_t forced) {
  return forced ? forced : chunk_size(total, pool_threads());
}

} // namespace tessark::encode
