// File sources: loading whole files for encoding (`LoadedFile`, `load_files`:
// plain files mapped, compressed ones decoded into one owned buffer) and
// sequential byte streams for training (`open_stream`: compressed files
// decoded block by block, never held whole). What a file's name says it holds
// is file_format.hpp's.
#pragma once

#include "input/file_format.hpp"
#include "util/error.hpp"
#include "util/file.hpp"
#include "util/mapping_watch.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::input {

// The whole contents of one file as one contiguous read-only byte range: a
// private read-only mapping of a plain file (its handle closed right after
// mapping, unmapped on destruction), or an owned buffer holding the whole
// decoded stream of a .gz / .zst file. Move-only.
class LoadedFile {
public:
  LoadedFile() = default;
  LoadedFile(LoadedFile&& other) noexcept;
  LoadedFile& operator=(LoadedFile&& other) noexcept;
  LoadedFile(const LoadedFile&) = delete;
  LoadedFile& operator=(const LoadedFile&) = delete;
  ~LoadedFile();

  std::string_view bytes() const { return {data_, size_}; }
  size_t size() const { return size_; }
  bool is_mapped() const { return mapping_ != nullptr; }
  // The mapped file shrank while it was read (another process truncated it):
  // the lost bytes read as zeros, so nothing read from it may be used.
  bool lost_pages() const { return watch_.lost_pages(); }
  // Tells the kernel the range will be read front to back (more read-ahead).
  void advise_sequential() const;
  // Gives back the resident pages of a mapped file lying wholly inside
  // bytes [begin, end) (read once and done with); they are read again from
  // the page cache if touched later. No effect on a file that is not mapped.
  void drop_pages(size_t begin, size_t end) const;

  // A view of bytes the caller keeps alive, owning nothing.
  static LoadedFile view_of(std::string_view bytes);

  // Maps a plain file (an empty file gives an empty range without mapping;
  // a pipe or other non-regular file is read into an owned buffer). The
  // mapping is watched (util/mapping_watch.hpp): a file truncated while it
  // is read never kills the process; ask lost_pages() after reading.
  static Result<LoadedFile> map(const std::string& path);
  // Loads `path` as its name says: mapped, or decoded whole (gzip: every
  // member; zstd: every frame). Errors are OSError "path: reason".
  static Result<LoadedFile> load(const std::string& path);
  // Decodes compressed bytes held in memory (multi-member gzip, multi-frame
  // zstd). The error is the decoder's reason alone, without a path.
  static Result<LoadedFile> decode(std::string_view compressed, Compression compression);

private:
  void release();
  // Reads an open file whole into an owned buffer.
  static Result<LoadedFile> read_whole(file::OpenFile& opened, const std::string& path);

  const char* data_ = "";
  size_t size_ = 0;
  void* mapping_ = nullptr; // mmap base, or nullptr
  size_t mapping_size_ = 0;
  file::MappingWatch watch_;          // of the mapping, ended before unmapping
  char* owned_ = nullptr;             // malloc'd decoded buffer, or nullptr
  std::unique_ptr<std::string> read_; // contents read from a pipe or device
};

// OSError "<path>: the file shrank while it was read" for a mapped file
// that lost pages (LoadedFile::lost_pages).
Error shrunk_file_error(const std::string& path);

// The error for the first of `files` that lost pages while it was read
// (`paths` names them in the same order), if any.
std::optional<Error> shrunk_file(std::span<const LoadedFile> files,
                                 std::span<const std::string> paths);

// Loads every path in parallel on the shared pool, in the order of `paths`.
// The first failure (OSError "path: reason") wins, stops the remaining
// work and releases everything already loaded.
Result<std::vector<LoadedFile>> load_files(const std::vector<std::string>& paths);

// A sequential byte stream of decoded file contents, for reading a file once
// without holding it whole.
class ByteStream {
public:
  explicit ByteStream(std::string path) : path_(std::move(path)) {}
  virtual ~ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Reads up to out.size() decoded bytes into out (out must not be empty);
  // returns 0 only at the end of the stream. A read or decode error (a
  // corrupt or truncated stream) is OSError "path: reason"; after an error
  // the stream must not be read again.
  virtual Result<size_t> read(std::span<char> out) = 0;

  const std::string& path() const { return path_; }
  // Bytes of the file itself consumed so far (compressed bytes for a
  // compressed file), for progress; 0 from a stream that cannot tell.
  virtual uint64_t input_offset() const { return 0; }

private:
  std::string path_;
};

// Opens `path` as a stream of decoded bytes: gzip (32 KiB input buffer) and
// zstd are decoded incrementally, every member / frame; plain files are
// mapped and the stream serves the mapping. Opening errors are OSError
// "path: reason"; errors in compressed data show while reading.
Result<std::unique_ptr<ByteStream>> open_stream(const std::string& path, Compression compression);

// A stream over bytes held in memory (the caller keeps them alive).
std::unique_ptr<ByteStream> memory_stream(std::string_view bytes, std::string name = "<memory>");

} // namespace tessark::input
