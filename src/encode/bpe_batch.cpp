/*
 * Encodes documents and files into token rows with pooled copies of one BPE tokenizer. Each entry
 * point cuts its input into chunks, describes where the bytes come from in a ChunkSources, and
 * hands both to the shared driver with an encoder from pooled_encoder(). Files that are one
 * document each take the same path as a batch in memory, while other formats are cut into file
 * ranges. Results read from files are passed on only after a check that the files did not shrink
 * meanwhile.
 */
#include "encode/bpe_batch.hpp"

#include "encode/driver.hpp"

namespace tessark::encode {
namespace {

// Runs f(encode) with a pooled worker copy of `main` for one chunk; the
// copies match the added tokens of `matched`.
auto pooled_encoder(const bpe::Tokenizer& main, BpeWorkerPool& pool,
                    const bpe::AddedTokenMatch& matched) {
  // Everything is captured by reference, so the tokenizer, the pool and the matched tokens must
  // outlive the returned encoder.
  return [&main, &pool, &matched](auto&& f) {
    // The first function makes a worker for the pool, the second uses one. A worker serves the
    // whole of f, so all documents f encodes share it.
    return pool.with_worker([&] { return main.worker_copy(); },
                            [&](bpe::Tokenizer& worker) {
                              return f([&](std::string_view document, std::vector<TokenId>& ids) {
                                worker.encode_document(document, matched, ids);
                              });
                            });
  };
}

// Without specials every added token is matched. The result refers into `specials` or `main` and
// is valid only as long as they are.
const bpe::AddedTokenMatch& matched_tokens(const bpe::Tokenizer& main,
                                           const bpe::Tokenizer::Specials* specials) {
  return specials ? specials->matched : main.all_added_tokens();
}

// No specials and an empty disallowed set both give null, so the driver sees a single form of
// "nothing is disallowed".
const bpe::DisallowedTokens* disallowed_tokens(const bpe::Tokenizer::Specials* specials) {
  return specials && !specials->disallowed.empty() ? &specials->disallowed : nullptr;
}

Result<TokenRows> encode_documents(const bpe::Tokenizer& main, BpeWorkerPool& pool,
                                   std::span<const std::string_view> documents,
                                   size_t forced_chunk_size, ChunkSources sources,
                                   const bpe::Tokenizer::Specials* specials) {
  // Sizes are checked before any chunk is made, so a refused document costs no encoding. Paths go
  // along only when the documents are whole files.
  auto sizes = check_document_sizes(
      documents, sources.documents_are_files ? sources.paths : std::span<const std::string>());
  if (!sizes) return fail(std::move(sizes.error()));
  const std::optional<pretok::SpacedTokens> spaced = spaced_tokens(main);
  const size_t size = chunk_size_for(total_bytes(documents), forced_chunk_size);
  // A null pointer here means that no document may be cut, whatever the chunk size.
  const std::vector<WorkChunk> chunks =
      make_work_chunks(documents, size, spaced ? &*spaced : nullptr);
  // `sources` is this function's own copy, so filling it in leaves the caller's unchanged.
  sources.documents = documents;
  sources.disallowed = disallowed_tokens(specials);
  return encode_work(chunks, sources, pooled_encoder(main, pool, matched_tokens(main, specials)));
}

// The rows of FileRange chunks of `sources.files`.
Result<TokenRows> encode_file_chunks(const bpe::Tokenizer& main, BpeWorkerPool& pool,
                                     const std::vector<WorkChunk>& chunks, ChunkSources sources,
                                     const input::DocumentFormat& format,
                                     const bpe::Tokenizer::Specials* specials) {
  // Only the address is kept, which is enough because the caller's format lives until
  // encode_work() returns.
  sources.format = &format;
  sources.disallowed = disallowed_tokens(specials);
  return encode_work(chunks, sources, pooled_encoder(main, pool, matched_tokens(main, specials)));
}

} // namespace

std::optional<pretok::SpacedTokens> spaced_tokens(const bpe::Tokenizer& tokenizer) {
  // A safe split point is one for the scanners' patterns; any other pattern
  // may look across it (a lookbehind, a piece of several words), so the
  // regex kind's documents are never cut.
  if (tokenizer.regex_split()) return std::nullopt;
  // An empty set is not the same as no set: a tokenizer without added tokens still allows cuts,
  // while nullopt above forbids them. As an example, an rstrip token "<a>" is entered as "<a> ",
  // with the space.
  pretok::SpacedTokens spaced;
  // An rstrip token takes the space after it along: no cut there either.
  for (const bpe::AddedToken& token : tokenizer.added_tokens())
    spaced.add(std::string(token.content.view()) + (token.rstrip ? " " : ""));
  return spaced;
}

Result<TokenRows> encode_batch(const bpe::Tokenizer& main, BpeWorkerPool& pool,
                               std::span<const std::string_view> documents,
                               size_t forced_chunk_size, const bpe::Tokenizer::Specials* specials) {
  return encode_documents(main, pool, documents, forced_chunk_size, {}, specials);
}

// The documents are not at hand yet, so the chunk size rests on the caller's estimate, and there
// is no size check here as there is in encode_documents(). The tokenizer, the pool and `specials`
// must outlive the stream, since its encoder and its sources refer to them.
std::unique_ptr<DocumentStream> stream_batch(const bpe::Tokenizer& main, BpeWorkerPool& pool,
                                             size_t count, size_t estimated_bytes,
                                             const bpe::Tokenizer::Specials* specials,
                                             size_t forced_chunk_size) {
  ChunkSources sources;
  sources.disallowed = disallowed_tokens(specials);
  return make_document_stream(
      count, estimated_bytes, chunk_size_for(estimated_bytes, forced_chunk_size),
      spaced_tokens(main), sources, pooled_encoder(main, pool, matched_tokens(main, specials)));
}

Result<TokenRows> encode_files(const bpe::Tokenizer& main, BpeWorkerPool& pool,
                               const std::vector<std::string>& paths,
                               const input::DocumentFormat& format, size_t forced_chunk_size,
                               const bpe::Tokenizer::Specials* specials, Reporter* progress) {
  // All files are loaded first, so one that cannot be read fails the call before any encoding.
  // `files` also owns the bytes that the views below point into.
  auto files = input::load_files(paths);
  if (!files) return fail(std::move(files.error()));
  ChunkSources sources;
  sources.paths = paths;
  std::optional<TransferMeter> meter;
  if (progress) meter.emplace(total_bytes(*files), *progress);
  // Points into the local `meter`, which must therefore be set up first and stay in place until
  // the encoding is over.
  sources.progress = meter ? &*meter : nullptr;
  // Only whole-file documents can use the document path, which cuts at points allowed by
  // spaced_tokens(). JSON Lines and separated text need the format to find their documents, so
  // they go by file ranges.
  if (format.kind == input::DocumentFormat::Kind::Text && !format.separator) {
    // Every file is one document: the batch path, with fragments for huge files.
    std::vector<std::string_view> documents;
    documents.reserve(files->size());
    for (const input::LoadedFile& file : *files) documents.push_back(file.bytes());
    sources.documents_are_files = true;
    // The order matters: the shrink check means something only after the last read of the files,
    // and the meter is finished with the checked result.
    return finished(
        unless_shrunk(encode_documents(main, pool, documents, forced_chunk_size, sources, specials),
                      *files, paths),
        meter);
  }
  // One size for all files, taken from their total and not from each file.
  const size_t size = chunk_size_for(total_bytes(*files), forced_chunk_size);
  sources.files = *files;
  return finished(
      unless_shrunk(encode_file_chunks(main, pool, file_range_chunks(*files, format, size), sources,
                                       format, specials),
                    *files, paths),
      meter);
}

// Makes the same choice of path as encode_files(), but for files already loaded in the window,
// with no progress meter and no forced chunk size.
Result<TokenRows> encode_window(const bpe::Tokenizer& main, BpeWorkerPool& pool,
                                const FileWindow& window, const input::DocumentFormat& format,
                                const bpe::Tokenizer::Specials* specials) {
  ChunkSources sources;
  sources.paths = window.paths;
  // Set before the choice of path, so both paths carry it.
  sources.lines_before = window.lines_before;
  if (format.kind == input::DocumentFormat::Kind::Text && !format.separator) {
    // Must stay alive through the call below, because the sources refer to this list and do not
    // own the text.
    const std::vector<std::string_view> documents = window_documents(window);
    sources.documents_are_files = true;
    return unless_shrunk(encode_documents(main, pool, documents, 0, sources, specials),
                         window.files, window.paths);
  }
  sources.files = window.files;
  const size_t size = chunk_size_for(window_bytes(window), 0);
  // The window makes its own chunks, so only the parts of the files it covers are encoded, and the
  // shrink check again comes after the encoding.
  return unless_shrunk(encode_file_chunks(main, pool, window_chunks(window, format, size), sources,
                                          format, specials),
                       window.files, window.paths);
}

} // namespace tessark::encode
