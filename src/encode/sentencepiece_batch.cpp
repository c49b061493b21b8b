/*
 * Turns document batches, streams and whole files into rows of token ids by cutting the input into
 * chunks for the shared driver. Each entry point fills a ChunkSources, derives a chunk size from
 * the byte total and passes an encoder factory that gives every chunk its own context. In-memory
 * batches are checked for size and UTF-8 before they are chunked, while file input sets check_utf8
 * and leaves that to the chunk run. Failures come back as Result values.
 */
#include "encode/sentencepiece_batch.hpp"

#include "encode/driver.hpp"

namespace tessark::encode {
namespace {

using Specials = bpe::SentencePieceBPE::Specials;

// Runs f(encode) with a new encode context for one chunk, matching the added
// tokens of `specials` (all of them without).
auto fresh_context_encoder(const bpe::SentencePieceBPE& model, const Specials* specials) {
  // The returned lambda keeps references to the model and, when given, to `specials`, so both must
  // outlive it, also where a stream holds on to the encoder.
  const bpe::SpAddedTokenMatch& matched = specials ? specials->matched : model.all_added_tokens();
  return [&model, &matched](auto&& f) {
    bpe::SpEncodeContext context;
    return f([&](std::string_view document, std::vector<TokenId>& ids) {
      model.encode_document(context, document, matched, ids);
    });
  };
}

const bpe::DisallowedTokens* disallowed_tokens(const Specials* specials) {
  // Null means that nothing is refused, with no specials or an empty list alike. Otherwise the
  // pointer leads into `specials` and is valid only as long as that object.
  return specials && !specials->disallowed.empty() ? &specials->disallowed : nullptr;
}

// The rows of FileRange chunks of `sources.files`.
Result<TokenRows> encode_file_chunks(const bpe::SentencePieceBPE& model,
                                     const std::vector<WorkChunk>& chunks, ChunkSources sources,
                                     const input::DocumentFormat& format,
                                     const Specials* specials) {
  // `sources` is this function's own copy, so the caller's stays unchanged. It points at `format`,
  // which the caller must keep alive during the call.
  sources.format = &format;
  sources.check_utf8 = true;
  sources.disallowed = disallowed_tokens(specials);
  return encode_work(chunks, sources, fresh_context_encoder(model, specials));
}

} // namespace

Result<TokenRows> encode_batch(const bpe::SentencePieceBPE& model,
                               std::span<const std::string_view> documents,
                               size_t forced_chunk_size, const Specials* specials) {
  auto sizes = check_document_sizes(documents);
  if (!sizes) return fail(std::move(sizes.error()));
  // All documents are checked before any chunk is made, so one bad document at the end fails the
  // whole call without rows.
  for (const std::string_view document : documents) {
    if (auto invalid = invalid_utf8_document(document)) return fail(std::move(*invalid));
  }
  const size_t size = chunk_size_for(total_bytes(documents), forced_chunk_size);
  const std::vector<WorkChunk> chunks = make_work_chunks(documents, size, nullptr);
  ChunkSources sources;
  sources.documents = documents;
  sources.disallowed = disallowed_tokens(specials);
  return encode_work(chunks, sources, fresh_context_encoder(model, specials));
}

std::unique_ptr<DocumentStream> stream_batch(const bpe::SentencePieceBPE& model, size_t count,
                                             size_t estimated_bytes, const Specials* specials,
                                             size_t forced_chunk_size) {
  // No documents are set here because they arrive through the stream later; the estimate can only
  // guide the chunk size.
  ChunkSources sources;
  sources.disallowed = disallowed_tokens(specials);
  return make_document_stream(count, estimated_bytes,
                              chunk_size_for(estimated_bytes, forced_chunk_size), std::nullopt,
                              sources, fresh_context_encoder(model, specials));
}

Result<TokenRows> encode_files(const bpe::SentencePieceBPE& model,
                               const std::vector<std::string>& paths,
                               const input::DocumentFormat& format, size_t forced_chunk_size,
                               const Specials* specials, Reporter* progress) {
  auto files = input::load_files(paths);
  if (!files) return fail(std::move(files.error()));
  const size_t size = chunk_size_for(total_bytes(*files), forced_chunk_size);
  ChunkSources sources;
  sources.files = *files;
  sources.paths = paths;
  // Declared outside the branch because sources.progress points into it: the meter has to live
  // until the encoding below has ended.
  std::optional<TransferMeter> meter;
  if (progress) meter.emplace(total_bytes(*files), *progress);
  sources.progress = meter ? &*meter : nullptr;
  return finished(unless_shrunk(encode_file_chunks(model, file_range_chunks(*files, format, size),
                                                   sources, format, specials),
                                *files, paths),
                  meter);
}

Result<TokenRows> encode_window(const bpe::SentencePieceBPE& model, const FileWindow& window,
                                const input::DocumentFormat& format, const Specials* specials) {
  ChunkSources sources;
  sources.files = window.files;
  sources.paths = window.paths;
  sources.lines_before = window.lines_before;
  // The 0 means no forced size, so the size follows from the window's own bytes.
  const size_t size = chunk_size_for(window_bytes(window), 0);
  return unless_shrunk(
      encode_file_chunks(model, window_chunks(window, format, size), sources, format, specials),
      window.files, window.paths);
}

} // namespace tessark::encode
