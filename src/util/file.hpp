// Files opened for reading and read whole, written once for every reader
// (rank files, tokenizer.json, file sources). A failed operation on a file is
// an OSError-kind error "<path>: <reason>" that keeps the errno behind it.
#pragma once

#include "util/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace tessark::file {

// The system's text for errno `code` ("No such file or directory").
std::string system_reason(int code);

// OSError "<path>: <reason>" (the path shown lossily when it is not UTF-8)
// with `code` as its errno, 0 when there is none (corrupt compressed data).
Error file_error(std::string_view path, std::string_view reason, int code = 0,
                 std::source_location where = std::source_location::current());
// file_error with the system's reason for errno `code`.
Error os_error(std::string_view path, int code,
               std::source_location where = std::source_location::current());

// os_error for a failure to write, create, sync or rename `path` (FileWriteError
// in Python, where a failure to read is FileReadError).
Error write_error(std::string_view path, int code,
                  std::source_location where = std::source_location::current());

// An open descriptor, closed on destruction. Move-only.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  // Gives up ownership: the descriptor is the caller's to close.
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

struct OpenFile {
  Fd fd;
  bool regular = false; // a regular file (else a pipe, socket or device)
  uint64_t size = 0;    // of a regular file when opened
};

// Opens `path` for reading, locking nothing. A directory is refused with
// EISDIR.
Result<OpenFile> open_file(const std::string& path);

// read(2) into `out`, retried on interruption; 0 at the end. The error is
// the system's reason alone (OSError kind, errno kept): the caller names the
// file.
Result<size_t> read_some(int fd, std::span<char> out);

// Everything left in an open file, read to its end even if its size changed
// since it was opened. The string has room for `padding` more bytes after its
// contents (a parser that reads ahead can run on it in place).
Result<std::string> read_rest(OpenFile& file, const std::string& path, size_t padding = 0);

// open_file, then read_rest.
Result<std::string> read_file(const std::string& path, size_t padding = 0);

// The CRC-32 (util/crc32.hpp) of a whole file, read in blocks.
Result<uint32_t> crc32_of_file(const std::string& path);

// Writes `contents` to a temporary file next to `path` and renames it to
// `path` once complete and synced to disk, so a reader never sees a
// half-written file, even after a crash. Errors
// are write errors naming `path` (the temporary file is removed).
Result<void> write_file(const std::string& path, std::string_view contents);

// write(2) of all of `bytes`, retried on interruption and short writes; the
// error is the system's reason alone (the caller names the file).
Result<void> write_all(int fd, std::string_view bytes);

} // namespace tessark::file
