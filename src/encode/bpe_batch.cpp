#include "encode/bpe_batch.hpp"

#include "encode/driver.hpp"

namespace tessark::encode {
namespace {

// Runs f(encode) with a pooled worker copy of `main` for one chunk.
auto pooled_encoder(const bpe::Tokenizer& main, BpeWorkerPool& pool) {
  return [&main, &pool](auto&& f) {
    return pool.with_worker([&] { return main.worker_copy(); },
                            [&](bpe::Tokenizer& worker) {
                              return f([&](std::string_view document, std::vector<TokenId>& ids) {
                                worker.encode_document(document, ids);
                              });
                            });
  };
}

Result<TokenRows> encode_documents(const bpe::Tokenizer& main, BpeWorkerPool& pool,
                                   std::span<const std::string_view> documents,
                                   size_t forced_chunk_size) {
  const pretok::SpacedTokens spaced = spaced_tokens(main);
  const size_t size = chunk_size_for(total_bytes(documents), forced_chunk_size);
  const std::vector<WorkChunk> chunks = make_work_chunks(documents, size, &spaced);
  ChunkSources sources;
  sources.documents = documents;
  return encode_work(chunks, sources, pooled_encoder(main, pool));
}

} // namespace

pretok::SpacedTokens spaced_tokens(const bpe::Tokenizer& tokenizer) {
  pretok::SpacedTokens spaced;
  for (const bpe::AddedToken& token : tokenizer.added_tokens()) spaced.add(token.content.view());
  return spaced;
}

Result<TokenRows> encode_batch(const bpe::Tokenizer& main, BpeWorkerPool& pool,
                               std::span<const std::string_view> documents,
                               size_t forced_chunk_size) {
  return encode_documents(main, pool, documents, forced_chunk_size);
}

Result<TokenRows> encode_files(const bpe::Tokenizer& main, BpeWorkerPool& pool,
                               const std::vector<std::string>& paths,
                               const input::DocumentFormat& format, size_t forced_chunk_size) {
  auto files = input::load_files(paths);
  if (!files) return fail(std::move(files.error()));
  if (format.kind == input::DocumentFormat::Kind::Text && !format.separator) {
    // Every file is one document: the batch path, with fragments for huge files.
    std::vector<std::string_view> documents;
    documents.reserve(files->size());
    for (const input::LoadedFile& file : *files) documents.push_back(file.bytes());
    return encode_documents(main, pool, documents, forced_chunk_size);
  }
  const size_t size = chunk_size_for(total_bytes(*files), forced_chunk_size);
  const std::vector<WorkChunk> chunks = file_range_chunks(*files, format, size);
  ChunkSources sources;
  sources.files = *files;
  sources.paths = paths;
  sources.format = &format;
  return encode_work(chunks, sources, pooled_encoder(main, pool));
}

} // namespace tessark::encode
