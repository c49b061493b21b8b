#include "encode/sentencepiece_batch.hpp"

#include "encode/driver.hpp"

namespace tessark::encode {
namespace {

// Runs f(encode) with a new encode context for one chunk.
auto fresh_context_encoder(const bpe::SentencePieceBPE& model) {
  return [&model](auto&& f) {
    bpe::SpEncodeContext context;
    return f([&](std::string_view document, std::vector<TokenId>& ids) {
      model.encode_document(context, document, ids);
    });
  };
}

} // namespace

Result<TokenRows> encode_batch(const bpe::SentencePieceBPE& model,
                               std::span<const std::string_view> documents,
                               size_t forced_chunk_size) {
  for (const std::string_view document : documents) {
    if (auto invalid = invalid_utf8_document(document)) return fail(std::move(*invalid));
  }
  const size_t size = chunk_size_for(total_bytes(documents), forced_chunk_size);
  const std::vector<WorkChunk> chunks = make_work_chunks(documents, size, nullptr);
  ChunkSources sources;
  sources.documents = documents;
  return encode_work(chunks, sources, fresh_context_encoder(model));
}

Result<TokenRows> encode_files(const bpe::SentencePieceBPE& model,
                               const std::vector<std::string>& paths,
                               const input::DocumentFormat& format, size_t forced_chunk_size) {
  auto files = input::load_files(paths);
  if (!files) return fail(std::move(files.error()));
  const size_t size = chunk_size_for(total_bytes(*files), forced_chunk_size);
  const std::vector<WorkChunk> chunks = file_range_chunks(*files, format, size);
  ChunkSources sources;
  sources.files = *files;
  sources.paths = paths;
  sources.format = &format;
  sources.check_utf8 = true;
  return encode_work(chunks, sources, fresh_context_encoder(model));
}

} // namespace tessark::encode
