// Parallel encoding with the SentencePiece engine: batches of documents and
// whole files. The model is shared read-only by the chunk tasks; each chunk
// gets a fresh encode context, dropped when the chunk is done, so a call
// leaves no state behind. Documents are never cut into fragments.
#pragma once

#include "bpe/sentencepiece.hpp"
#include "encode/chunks.hpp"
#include "encode/driver.hpp"
#include "input/file_source.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::encode {

// One row of ids per document. Every document must be valid UTF-8: they are
// checked in order before anything is encoded, and the first invalid one is
// ValueError "invalid UTF-8 in document: <reason>" (chunks.hpp).
// `forced_chunk_size` (tests) replaces the chunk size rule when non-zero.
// `specials` (SentencePieceBPE::specials_for) works as for the byte-level
// engine (bpe_batch.hpp).
Result<TokenRows> encode_batch(const bpe::SentencePieceBPE& model,
                               std::span<const std::string_view> documents,
                               size_t forced_chunk_size = 0,
                               const bpe::SentencePieceBPE::Specials* specials = nullptr);

// encode_batch for documents that arrive one at a time (DocumentStream), as
// the byte-level engine's stream_batch; the documents must be valid UTF-8
// (the UTF-8 of str documents: they are not checked again).
std::unique_ptr<DocumentStream> stream_batch(const bpe::SentencePieceBPE& model, size_t count,
                                             size_t estimated_bytes,
                                             const bpe::SentencePieceBPE::Specials* specials,
                                             size_t forced_chunk_size = 0);

// One row per document of the files, every file cut into ranges at document
// boundaries (text without a separator: the whole file is one document).
// Errors as for the byte-level engine, plus the UTF-8 ValueError above for a
// file document that is not valid UTF-8.
// `progress` as for the byte-level engine.
Result<TokenRows> encode_files(const bpe::SentencePieceBPE& model,
                               const std::vector<std::string>& paths,
                               const input::DocumentFormat& format, size_t forced_chunk_size = 0,
                               const bpe::SentencePieceBPE::Specials* specials = nullptr,
                               Reporter* progress = nullptr);

// One row per document of the window's pieces (bpe_batch.hpp).
Result<TokenRows> encode_window(const bpe::SentencePieceBPE& model, const FileWindow& window,
                                const input::DocumentFormat& format,
                                const bpe::SentencePieceBPE::Specials* specials = nullptr);

} // namespace tessark::encode
