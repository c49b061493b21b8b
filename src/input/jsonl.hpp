// JSON Lines documents: one record per line, the document being the string
// value of one top-level key. Lines made only of carriage returns and line
// feeds are skipped; any other line that is not a usable record (malformed
// JSON, invalid UTF-8, not an object, key absent, value not a string) is an
// error naming where it is, never silently dropped. Also the cutting of
// loaded files into ranges for parallel work that never cuts a document.
#pragma once

#include "input/documents.hpp"
#include "input/file_source.hpp"
#include "input/stream_buffer.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessark::input {

// Looks up one top-level key of a record with the On-Demand parser, as
// Python's json reads it: keys compared unescaped, the last of duplicated
// keys taken, and nothing but whitespace after the object (UTF-8 is checked
// on the whole line). Reused across lines.
class JsonlRecordParser {
public:
  explicit JsonlRecordParser(std::string_view field);
  ~JsonlRecordParser();
  JsonlRecordParser(JsonlRecordParser&&) noexcept;
  JsonlRecordParser& operator=(JsonlRecordParser&&) noexcept;

  // The unescaped string value of the key in `line` (valid until the next
  // call), or why the line is not a usable record. At least kPadding bytes
  // after the line must be readable (their contents do not matter).
  std::expected<std::string_view, std::string> field_of(std::string_view line);

  static constexpr size_t kPadding = StreamBuffer::kPadding;
  const std::string& field() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// A line that is not a usable record: where the line starts in the buffer
// given to JsonlDocuments, and why.
struct JsonlRecordError {
  size_t offset;
  std::string reason;
};

// The error for a bad record of `buffer` (the whole loaded file): ValueError
// "path: line N: reason", N counted from 1 by the line feeds before it.
// `lines_before` line feeds precede the buffer in the file (a window of a
// file read as a stream).
Error jsonl_record_error(std::string_view path, std::string_view buffer,
                         const JsonlRecordError& error, uint64_t lines_before = 0);

// Iterates the records of the lines of buffer[start, end); `buffer` is the
// whole loaded file, so offsets in errors are file offsets. A UTF-8 byte
// order mark at offset 0 of the buffer is skipped.
class JsonlDocuments {
public:
  JsonlDocuments(std::string_view buffer, std::string_view field, size_t start = 0,
                 size_t end = std::string_view::npos);

  // The next document (valid until the next call), nullopt at the end, or
  // the first bad record, after which the iterator is finished.
  std::expected<std::optional<std::string_view>, JsonlRecordError> next();

  // Where the line of the document last returned starts in the buffer.
  size_t record_start() const { return record_start_; }

private:
  std::string_view buffer_;
  JsonlRecordParser parser_;
  size_t position_;
  size_t record_start_ = 0;
  size_t end_;
  std::string scratch_; // the line being parsed, padded
  bool finished_ = false;
};

// The same documents as JsonlDocuments over the whole decoded stream, read
// block by block.
class StreamJsonlDocuments {
public:
  static constexpr size_t kDefaultBlock = size_t(64) << 10;

  StreamJsonlDocuments(ByteStream& stream, std::string_view field, size_t block = kDefaultBlock);

  // The next document (valid until the next call), or nullopt at the end.
  // Errors end the iterator: a read or decode error of the stream (OSError
  // naming the file), or a bad record (ValueError "path: line N: reason").
  Result<std::optional<std::string_view>> next();

private:
  ByteStream& stream_;
  JsonlRecordParser parser_;
  StreamBuffer pending_;
  size_t search_start_ = 0;
  uint64_t line_number_ = 0;
  bool end_of_stream_ = false;
  bool finished_ = false;
};

// Offsets b0 = 0 < ... < bk = buffer length (consecutive equal offsets
// allowed) cutting the buffer into about n windows, each but the last ending
// right after a line feed; no offsets for an empty buffer.
std::vector<size_t> line_windows(std::string_view buffer, size_t n);

// Cuts one loaded file into ranges of about chunk_size bytes at document
// boundaries, in order: JSON Lines right after a line feed; text with a
// separator at an occurrence a left-to-right scan takes (the occurrence
// belongs to no range); text without one (or with an empty one) is one
// range. An empty file gets the single range [0, 0).
std::vector<std::pair<size_t, size_t>> file_ranges(std::string_view file,
                                                   const DocumentFormat& format, size_t chunk_size);
// The same for bytes [begin, end) of the file alone, `begin` being 0 or a
// document boundary (right after a line feed, or after a separator
// occurrence a scan from the file's start takes); `end` the file's end or
// another such boundary's document end.
std::vector<std::pair<size_t, size_t>> file_ranges(std::string_view file,
                                                   const DocumentFormat& format, size_t chunk_size,
                                                   size_t begin, size_t end);

// Calls f(std::string_view document, size_t where) for every document of
// file[start, end) (one range of file_ranges) in order: JSON Lines records,
// separator pieces (empty ones skipped), or for text without a separator (or
// with an empty one) the whole range as one document, even when it is empty.
// `where` is the offset in the file of the document's bytes, or of its line
// for a JSON Lines record. Stops at the first bad record and returns it
// (jsonl_record_error names its line).
template <class F>
std::expected<void, JsonlRecordError> for_each_range_document(std::string_view file,
                                                              const DocumentFormat& format,
                                                              size_t start, size_t end, F&& f) {
  if (format.is_jsonl()) {
    JsonlDocuments docs(file, format.field, start, end);
    for (;;) {
      auto doc = docs.next();
      if (!doc) return std::unexpected(std::move(doc.error()));
      if (!*doc) return {};
      f(**doc, docs.record_start());
    }
  }
  const std::string_view separator = format.separator_bytes();
  if (separator.empty()) {
    f(file.substr(start, end - start), start);
    return {};
  }
  SeparatorDocuments docs(file, separator, start, end);
  while (auto range = docs.next())
    f(file.substr(range->first, range->second - range->first), range->first);
  return {};
}

} // namespace tessark::input
