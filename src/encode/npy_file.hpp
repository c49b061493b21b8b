// Writing one-dimensional arrays as NumPy .npy files (format version 1.0: a
// magic string, a header dictionary, then the raw little-endian values) that
// any NumPy reads or memory-maps. The header takes a fixed 128 bytes, so the
// values can be written as they come and the length filled in at the end.
//
// A file is written under a temporary name ("<name>.tmp") and renamed to its
// name only when complete, after its bytes reached the disk (fsync): a reader
// never sees half a file, and an interrupted writer leaves only a temporary
// file behind, which the writer removes itself when it fails or is dropped.
#pragma once

#include "util/error.hpp"
#include "util/file.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tessark::encode {

// Element types of the arrays written here.
enum class NpyType : unsigned char { UInt16, UInt32, Int64 };

size_t item_size(NpyType type);
// "<u2", "<u4", "<i8"
std::string_view npy_descr(NpyType type);

inline constexpr size_t kNpyHeaderBytes = 128;

// The 128-byte header of a 1-D array of `count` values.
std::string npy_header(NpyType type, uint64_t count);

class NpyWriter {
public:
  // Starts "<path>.tmp" (replacing any such file).
  static Result<NpyWriter> create(std::string path, NpyType type);
  NpyWriter(NpyWriter&&) noexcept;
  NpyWriter& operator=(NpyWriter&&) noexcept;
  NpyWriter(const NpyWriter&) = delete;
  NpyWriter& operator=(const NpyWriter&) = delete;
  // Removes the temporary file unless committed.
  ~NpyWriter();

  // Appends values of the file's type, or token ids narrowed to it (a
  // uint16 file takes ids below 65536 only; the caller checked).
  Result<void> append(const void* values, size_t count);
  Result<void> append_ids(std::span<const uint32_t> ids);
  uint64_t count() const { return count_; }

  // Writes the header, syncs, closes and renames the file to its name.
  Result<void> commit();

private:
  NpyWriter() = default;
  Result<void> flush();
  void start_writeback();
  Result<void> write_all(const char* data, size_t size, uint64_t offset);
  void abandon();

  std::string path_;
  file::Fd fd_;
  NpyType type_ = NpyType::UInt32;
  std::unique_ptr<char[]> buffer_;
  size_t buffered_ = 0;
  uint64_t written_ = 0; // bytes after the header already in the file
  uint64_t count_ = 0;
  uint64_t writeback_ = 0; // bytes the kernel was asked to write back
  bool open_ = false;
};

// Writes a whole array as an .npy file the same way.
Result<void> write_npy(const std::string& path, NpyType type, const void* values, size_t count);

// Syncs a directory (after renames in it).
void sync_directory(const std::string& path);

} // namespace tessark::encode
