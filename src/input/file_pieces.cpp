/*
 * Cuts one input file into pieces that end at document boundaries, so each can be parsed
 * separately. Opening chooses between two sources: bytes held whole in a shared LoadedFile, where
 * pieces are ranges of the same memory, or a decoding stream, where each piece takes over the
 * buffer it was read into. Calls to next then walk forward through that source, keeping the
 * position in the object, until a finished flag makes every later call return nullopt.
 */
#include "input/file_pieces.hpp"

#include "input/documents.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <cstring>

namespace tessark::input {
namespace {

constexpr size_t kReadBlock = size_t(1) << 20;

bool whole_file_documents(const DocumentFormat& format) {
  return !format.is_jsonl() && format.separator_bytes().empty();
}

} // namespace

Result<FilePieces> FilePieces::open(const std::string& path, const DocumentFormat& format) {
  FilePieces pieces;
  pieces.format_ = format;
  pieces.path_ = path;
  const Compression compression = detect_path_kind(path).compression;
  // A whole-file document has no place to cut, so even a compressed one is loaded at once. The
  // streaming path therefore never meets an empty separator.
  if (compression == Compression::None || whole_file_documents(format)) {
    auto file = compression == Compression::None ? LoadedFile::map(path) : LoadedFile::load(path);
    if (!file) return fail(std::move(file.error()));
    file->advise_sequential();
    pieces.mapped_ = std::make_shared<const LoadedFile>(std::move(*file));
    return pieces;
  }
  auto stream = open_stream(path, compression);
  if (!stream) return fail(std::move(stream.error()));
  pieces.stream_ = std::move(*stream);
  return pieces;
}

Result<std::optional<FilePiece>> FilePieces::next(size_t budget) {
  if (finished_) return std::nullopt;
  // A zero budget would leave next_decoded doubling zero forever without reading a byte.
  budget = std::max<size_t>(budget, 1);
  return mapped_ ? next_mapped(budget) : next_decoded(budget);
}

Result<std::optional<FilePiece>> FilePieces::next_mapped(size_t budget) {
  const std::string_view bytes = mapped_->bytes();
  const size_t size = bytes.size();
  FilePiece piece;
  piece.file = mapped_;
  piece.begin = position_;
  piece.end = size;
  size_t next = size;
  // A whole-file document is one piece even when the file is empty.
  if (!whole_file_documents(format_) && size - position_ > budget) {
    // The subtraction in the test above cannot wrap, and this sum stays below size. The cut is the
    // first boundary at or after the budget: with position_ 0, budget 10 and a line feed at offset
    // 12, the piece is [0, 13) and the next starts at 13.
    const size_t from = position_ + budget;
    if (format_.is_jsonl()) {
      if (const void* lf = std::memchr(bytes.data() + from, '\n', size - from)) {
        piece.end = next = size_t(static_cast<const char*>(lf) - bytes.data()) + 1;
      }
    } else {
      const SeparatorSearch search(format_.separator_bytes());
      // position_ is 0 or just past a taken separator, as find_taken requires of its scan start.
      const size_t found = search.find_taken(bytes, position_, from, size);
      if (found != SeparatorSearch::npos) {
        piece.end = found;
        next = found + search.separator().size();
      }
    }
  } else if (!whole_file_documents(format_) && position_ >= size) {
    finished_ = true;
    return std::nullopt;
  }
  position_ = next;
  piece.input_end = next;
  if (next >= size) finished_ = true;
  return piece;
}

Error FilePieces::oversized_error() const {
  std::string what = utf8::lossy(path_) + ": a document";
  if (format_.is_jsonl()) {
    // lines_before_ counts line feeds before the buffer's first byte, not before begin_, so those
    // in the kept prefix are added here.
    const uint64_t line =
        lines_before_ + 1 + uint64_t(std::count(buffer_.get(), buffer_.get() + begin_, '\n'));
    what = utf8::lossy(path_) + ": line " + std::to_string(line) + ": a line";
  }
  return Error(what + " longer than the limit of " + std::to_string(kMaxDocumentBytes) + " bytes",
               ErrorKind::Value);
}

std::optional<std::pair<size_t, size_t>> FilePieces::last_boundary(std::string_view buffer,
                                                                   size_t begin) const {
  const size_t filled = buffer.size();
  if (format_.is_jsonl()) {
    const void* lf =
        filled > begin ? memrchr(buffer.data() + begin, '\n', filled - begin) : nullptr;
    if (!lf) return std::nullopt;
    const size_t after = size_t(static_cast<const char*>(lf) - buffer.data()) + 1;
    return std::pair{after, after};
  }
  // The last occurrence the scan from `begin` takes; looked for near the end
  // first, where it nearly always is.
  const SeparatorSearch search(format_.separator_bytes());
  const size_t k = search.separator().size();
  size_t found = search.find_taken(buffer, begin, begin + (filled - begin) / 8 * 7, filled);
  if (found == SeparatorSearch::npos) found = search.find_taken(buffer, begin, begin, filled);
  if (found == SeparatorSearch::npos) return std::nullopt;
  // Each search resumes right after a taken occurrence, so self-overlapping separators are still
  // chosen as a full scan would.
  for (;;) {
    const size_t later = search.find_taken(buffer, found + k, found + k, filled);
    if (later == SeparatorSearch::npos) break;
    found = later;
  }
  return std::pair{found, found + k};
}

Result<std::optional<FilePiece>> FilePieces::next_decoded(size_t budget) {
  std::optional<std::pair<size_t, size_t>> boundary;
  size_t wanted = budget;
  for (;;) {
    // The spare block keeps room above zero in the read loop, so a read of 0 bytes can only mean
    // the end of the stream. The prefix before begin_ is copied too, which keeps begin_ valid.
    if (capacity_ < begin_ + wanted + kReadBlock) {
      const size_t capacity = begin_ + wanted + kReadBlock;
      std::unique_ptr<char[]> grown(new char[capacity]);
      if (filled_ > 0) std::memcpy(grown.get(), buffer_.get(), filled_);
      buffer_ = std::move(grown);
      capacity_ = capacity;
    }
    while (!end_of_stream_ && filled_ - begin_ < wanted) {
      const size_t room = std::min(kReadBlock, capacity_ - filled_);
      auto n = stream_->read(std::span<char>(buffer_.get() + filled_, room));
      if (!n) return fail(std::move(n.error()));
      if (*n == 0) end_of_stream_ = true;
      lines_read_ +=
          uint64_t(std::count(buffer_.get() + filled_, buffer_.get() + filled_ + *n, '\n'));
      filled_ += *n;
    }
    if (end_of_stream_) break;
    boundary = last_boundary(std::string_view(buffer_.get(), filled_), begin_);
    if (boundary) break;
    // One document longer than the budget: read on, but not past the limit
    // (the doubling would otherwise ask for twice the limit at once).
    if (filled_ - begin_ > kMaxDocumentBytes) return fail(oversized_error());
    // The cap is one byte past the limit, just enough for the check above to fire.
    wanted = size_t(std::min<uint64_t>(uint64_t(wanted) * 2, kMaxDocumentBytes + 1));
  }
  if (end_of_stream_ && begin_ >= filled_) {
    finished_ = true;
    return std::nullopt;
  }
  FilePiece piece;
  piece.begin = begin_;
  piece.end = boundary ? boundary->first : filled_;
  piece.lines_before = lines_before_;
  piece.input_end = stream_->input_offset();
  if (!boundary) {
    // The buffer is given away here, so no later call may reach it.
    finished_ = true;
    piece.owned = std::move(buffer_);
    piece.owned_size = filled_;
    return piece;
  }
  // The rest goes into a fresh buffer behind the bytes that end this piece
  // (the line feed or the separator): the next piece starts where a scan of
  // the whole file would, and never at the buffer's first byte, where a JSON
  // Lines reader would take a byte order mark for the file's.
  const size_t keep_from = format_.is_jsonl() ? boundary->first - 1 : boundary->first;
  const size_t rest = filled_ - keep_from;
  const size_t capacity = rest + budget + kReadBlock;
  std::unique_ptr<char[]> next(new char[capacity]);
  std::memcpy(next.get(), buffer_.get() + keep_from, rest);
  const uint64_t lines_kept = uint64_t(std::count(next.get(), next.get() + rest, '\n'));
  piece.owned = std::exchange(buffer_, std::move(next));
  piece.owned_size = filled_;
  capacity_ = capacity;
  // Becomes 1 for JSON Lines and the separator's length for text.
  begin_ = boundary->second - keep_from;
  filled_ = rest;
  lines_before_ = lines_read_ - lines_kept;
  return piece;
}

} // namespace tessark::input
