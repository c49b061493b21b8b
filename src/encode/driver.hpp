// The parallel encoding driver shared by both engines: a batch of documents
// or a set of files goes through chunking, chunk encoding on the pool and
// reassembly. What differs per engine is only how a chunk gets an encoder
// (a pooled worker copy, or a fresh encode context) and whether documents
// must be checked for UTF-8 first; the engine files pass that in.
#pragma once

#include "encode/chunks.hpp"
#include "input/file_source.hpp"
#include "input/jsonl.hpp"
#include "util/thread_pool.hpp"

#include <cstddef>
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
};

// Encodes one chunk with encode(std::string_view, std::vector<TokenId>&).
// Fails for a JSON Lines line that is not a usable record (ValueError naming
// the file and line) and, with check_utf8, for a file document that is not
// UTF-8; nothing of the chunk is kept then.
template <class Encode>
Result<ChunkOutput> encode_chunk(const WorkChunk& chunk, const ChunkSources& sources,
                                 Encode&& encode) {
  ChunkOutput out;
  std::vector<TokenId>& ids = chunk_scratch();
  ids.clear();
  if (const auto* group = std::get_if<DocumentsChunk>(&chunk)) {
    out.counts.reserve(group->count);
    for (const std::string_view document : sources.documents.subspan(group->first, group->count))
      encode_document_into(ids, out.counts, document, encode);
  } else if (const auto* fragment = std::get_if<FragmentChunk>(&chunk)) {
    const std::string_view piece = sources.documents[fragment->document].substr(
        fragment->start, fragment->end - fragment->start);
    encode_document_into(ids, out.counts, piece, encode);
    out.continuation = !fragment->is_first;
  } else {
    const auto& range = std::get<FileRangeChunk>(chunk);
    const std::string_view file = sources.files[range.file].bytes();
    std::optional<Error> bad_document;
    auto documents = input::for_each_range_document(
        file, *sources.format, range.start, range.end, [&](std::string_view document) {
          if (bad_document) return;
          if (sources.check_utf8) {
            if (auto reason = utf8_error(document)) {
              bad_document = invalid_utf8_error(*reason);
              return;
            }
          }
          encode_document_into(ids, out.counts, document, encode);
        });
    if (bad_document) return fail(std::move(*bad_document));
    if (!documents)
      return fail(input::jsonl_record_error(sources.paths[range.file], file, documents.error()));
  }
  finish_chunk(out, ids);
  return out;
}

// Encodes every chunk (in parallel when there are several) and reassembles
// the rows. with_encoder(f) must call f(encode) with an encoder reserved for
// one chunk and return f's result.
template <class WithEncoder>
Result<TokenRows> encode_work(std::span<const WorkChunk> chunks, const ChunkSources& sources,
                              WithEncoder&& with_encoder) {
  auto outputs = run_chunks(chunks.size(), [&](size_t i) -> Result<ChunkOutput> {
    return with_encoder([&](auto&& encode) { return encode_chunk(chunks[i], sources, encode); });
  });
  if (!outputs) return fail(std::move(outputs.error()));
  return assemble_rows(std::move(*outputs));
}

// The FileRange chunks of loaded files: each file cut into ranges of about
// chunk_size at document boundaries, files in order, ranges in file order.
std::vector<WorkChunk> file_range_chunks(std::span<const input::LoadedFile> files,
                                         const input::DocumentFormat& format, size_t chunk_size);

// Total bytes of the documents / of the loaded files.
size_t total_bytes(std::span<const std::string_view> documents);
size_t total_bytes(std::span<const input::LoadedFile> files);

// Chunk size for `total` bytes on the current pool, unless `forced` (tests)
// is non-zero.
inline size_t chunk_size_for(size_t total, size_t forced) {
  return forced ? forced : chunk_size(total, pool_threads());
}

} // namespace tessark::encode
