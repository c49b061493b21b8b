// Text documents of a buffer: the pieces between separator occurrences
// (empty pieces skipped, the separator belonging to no document), and the cut
// points that spread one large buffer over the pool without cutting a document.
#pragma once

#include "input/file_source.hpp"
#include "input/stream_buffer.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tessark::input {

// The longest document (and JSON Lines line) a reader takes: the encoder's
// limit (bpe::kMaxDocumentBytes), checked before a longer one is parsed or
// buffered whole, so it is a ValueError rather than an allocation failure.
inline constexpr uint64_t kMaxDocumentBytes = 0xFFFFFFFFu;

// Finds separator occurrences exactly where a left-to-right scan that takes
// non-overlapping occurrences would. For a separator that cannot overlap
// itself (such as "<|endoftext|>") that is simply the next occurrence; for one
// that can ("\n\n", "aba") the scan's choice inside a run of overlapping
// occurrences depends on where the run starts, which this class works out, so
// documents never depend on where a buffer was cut.
class SeparatorSearch {
public:
  explicit SeparatorSearch(std::string_view separator);

  // First occurrence lying wholly inside [from, end) of `buffer`, or npos.
  size_t find(std::string_view buffer, size_t from, size_t end) const;

  // First occurrence starting at or after `from` (and ending by `end`) that a
  // scan of `buffer` beginning at `scan_start` takes. `scan_start` must be 0 or
  // a position right after an occurrence the scan took.
  size_t find_taken(std::string_view buffer, size_t scan_start, size_t from, size_t end) const;

  std::string_view separator() const { return separator_; }
  static constexpr size_t npos = ~size_t(0);

private:
  std::string_view separator_;
  bool self_overlapping_;
};

// Iterates the documents of buffer[start, end): byte ranges between
// occurrences of the separator, empty ones skipped; with an empty separator
// the whole non-empty range is one document.
class SeparatorDocuments {
public:
  SeparatorDocuments(std::string_view buffer, std::string_view separator, size_t start, size_t end);
  std::optional<std::pair<size_t, size_t>> next();

private:
  std::string_view buffer_;
  SeparatorSearch search_;
  size_t position_;
  size_t end_;
  bool finished_ = false;
};

// The same documents as SeparatorDocuments over the whole decoded stream,
// read block by block (an occurrence split across two blocks is still
// found). With an empty separator the whole stream is one document.
class StreamSeparatorDocuments {
public:
  static constexpr size_t kDefaultBlock = size_t(64) << 10;

  StreamSeparatorDocuments(ByteStream& stream, std::string_view separator,
                           size_t block = kDefaultBlock);

  // The next document, valid until the next call; nullopt at the end. A read
  // or decode error of the stream (OSError naming the file) ends the
  // documents: the bytes of the document being assembled are not returned.
  Result<std::optional<std::string_view>> next();

private:
  ByteStream& stream_;
  SeparatorSearch search_;
  StreamBuffer pending_;
  size_t search_start_ = 0;
  size_t handed_out_ = 0; // bytes to consume at the next call
  bool end_of_stream_ = false;
  bool finished_ = false;
};

// Cuts a buffer into at most n ranges for parallel work, each but the first
// starting right after a separator occurrence that a sequential scan takes.
std::vector<std::pair<size_t, size_t>> split_at_separators(std::string_view buffer,
                                                           std::string_view separator, size_t n);

} // namespace tessark::input
