// Pretoken counts on disk: what counting a corpus gives, kept so that the
// counts of several parts of a corpus (counted on several machines) can be
// summed and trained on later, with the name of the split that cut them, so
// that counts of one split are never trained as another's.
//
// Layout (integers little-endian, "varint" unsigned LEB128):
//   magic "TSKC" | version (uint32, 2) | split name (varint length, bytes)
//   | entry count (uint64)
//   entries, each: varint byte length | the pretoken's bytes | varint count
//   CRC-32 (zlib's) of everything before it (uint32)
// Entries are in ascending byte order with distinct pretokens, so equal
// counts give equal files. Version 1 files have no split name: every one was
// cut with r50k.
#pragma once

#include "util/byte_codec.hpp"
#include "util/error.hpp"
#include "util/file.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessark::bpe_train {

inline constexpr uint32_t kCountsFormatVersion = 2;
// The split of version 1 files.
inline constexpr std::string_view kVersion1Split = "r50k";

using CountEntries = std::vector<std::pair<std::string, uint64_t>>;

struct CountsFile {
  std::string split; // the kind key of the split that cut the pretokens
  CountEntries entries;
};

// Sorts the entries by their bytes and sums the counts of equal ones,
// dropping zero counts. ValueError when a sum passes 2**64 - 1.
Result<void> normalize_counts(CountEntries& entries);

// Writes a counts file as its entries come (added in ascending byte order,
// distinct, nonzero), holding only a buffer: the entry count is written in
// its place and the checksum appended when it is finished. No temporary
// name: for files nobody else reads before they are finished.
class CountsFileWriter {
public:
  static Result<CountsFileWriter> create(const std::string& path, std::string_view split);
  Result<void> add(std::string_view piece, uint64_t count);
  // Bytes written so far.
  uint64_t size() { return written_ + buffer_.text().size(); }
  Result<void> finish();

private:
  CountsFileWriter() = default;
  Result<void> flush();

  file::Fd fd_;
  std::string path_;
  codec::Writer buffer_;
  uint64_t entries_ = 0;
  uint64_t written_ = 0;
  uint64_t count_offset_ = 0; // where the entry count goes
  uint32_t head_crc_ = 0;     // of the bytes before the entry count
  uint32_t body_crc_ = 0;     // of the entries written so far
  uint64_t body_bytes_ = 0;
};

// The file contents of normalized entries cut by `split`.
std::string counts_file_contents(const CountEntries& entries, std::string_view split);

// The entries of complete file contents, one at a time, pointing into the
// contents: the header and checksum are checked when it is opened, each
// entry when it is read (errors as parse_counts_file's).
class CountsCursor {
public:
  static Result<CountsCursor> open(std::string_view contents);

  const std::string& split() const { return split_; }
  uint64_t size() const { return count_; }
  // The next entry; nullopt after the last.
  Result<std::optional<std::pair<std::string_view, uint64_t>>> next();

private:
  CountsCursor(std::string split, uint64_t count, std::string_view payload)
      : split_(std::move(split)), count_(count), reader_(payload) {}

  std::string split_;
  uint64_t count_ = 0;
  uint64_t read_ = 0;
  std::string_view last_;
  codec::Reader reader_;
};

// The split and entries of file contents. ValueError naming what is wrong
// for anything but a complete file of a version this build reads: "not a
// counts file", "counts file version N is newer than this build reads (2)",
// "truncated counts file", "counts file checksum mismatch", "corrupt counts
// file: ...".
Result<CountsFile> parse_counts_file(std::string_view contents);

// normalize_counts, then the file written whole (util/file.hpp write_file).
Result<void> save_counts(CountEntries entries, std::string_view split, const std::string& path);
// The file read whole, then parsed; errors name the path.
Result<CountsFile> load_counts(const std::string& path);

} // namespace tessark::bpe_train
