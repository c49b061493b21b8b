// One file read as consecutive pieces of whole documents, so that a corpus
// far larger than memory can be encoded a window at a time. A plain file is
// mapped and its pieces are ranges of the mapping (their pages given back once
// encoded); a compressed file is decoded as a stream into one buffer per
// piece. Text without a separator is one document per file: its only piece is
// the whole file.
//
// Pieces start at document boundaries exactly where the whole file's
// documents start (right after a line feed, or after a separator occurrence a
// left-to-right scan of the file takes), so the documents of the pieces, in
// order, are the documents of the file.
#pragma once

#include "input/documents.hpp"
#include "input/file_source.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessark::input {

// Bytes [begin, end) of `bytes()` hold the piece's documents. The bytes
// before `begin` are file bytes too (the whole mapping before the piece, or
// the boundary bytes that end the previous piece), so offsets and line
// numbers of errors come out right: `lines_before` line feeds of the file
// precede bytes()[0].
struct FilePiece {
  std::shared_ptr<const LoadedFile> file; // a whole mapped or decoded file, or null
  std::unique_ptr<char[]> owned;          // a decoded piece's own buffer
  size_t owned_size = 0;
  size_t begin = 0;
  size_t end = 0;
  uint64_t lines_before = 0;
  uint64_t input_end = 0; // bytes of the file on disk read through this piece

  std::string_view bytes() const {
    return file ? file->bytes() : std::string_view(owned.get(), owned_size);
  }
  // Gives back the memory of the piece's bytes that is no longer needed.
  void release_pages() const {
    if (file) file->drop_pages(begin, end);
  }
};

class FilePieces {
public:
  // Opens `path` (compression from its name). Errors: OSError "path: reason".
  static Result<FilePieces> open(const std::string& path, const DocumentFormat& format);

  // The next piece: the documents of about `budget` bytes (more when one
  // document is longer), nullopt after the last. A decode error is an OSError
  // naming the file; a document of a compressed file longer than
  // kMaxDocumentBytes a ValueError naming the file (and line), raised
  // once that many bytes are read without its end.
  Result<std::optional<FilePiece>> next(size_t budget);

private:
  FilePieces() = default;
  Result<std::optional<FilePiece>> next_mapped(size_t budget);
  Result<std::optional<FilePiece>> next_decoded(size_t budget);
  // Where the complete documents of buffer[begin, size) end, and where the
  // next piece's documents start; nullopt when no document is complete.
  std::optional<std::pair<size_t, size_t>> last_boundary(std::string_view buffer,
                                                         size_t begin) const;
  // ValueError "path: a document longer than the limit ..." ("path: line N:
  // a line ...") for the document starting at begin_.
  Error oversized_error() const;

  DocumentFormat format_;
  std::string path_;
  std::shared_ptr<const LoadedFile> mapped_; // plain files and whole-file documents
  std::unique_ptr<ByteStream> stream_;       // compressed files
  std::unique_ptr<char[]> buffer_;           // decoded bytes not yet handed out
  size_t capacity_ = 0;
  size_t begin_ = 0;          // first byte of the next piece's documents in buffer_
  size_t filled_ = 0;         // decoded bytes in buffer_
  uint64_t lines_read_ = 0;   // line feeds in everything decoded so far
  uint64_t lines_before_ = 0; // line feeds before buffer_[0]
  size_t position_ = 0;       // next byte of a mapped file
  bool end_of_stream_ = false;
  bool finished_ = false;
};

} // namespace tessark::input
