// Writing files of fixed-size values (token ids, offsets) as they come: a
// header of a size known up front and filled in at the end, then the raw
// little-endian values. The token files of every shard format (.npy, .bin)
// and their offsets and index files are written this way.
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

// Element types of the values written here (ids: uint16, uint32 or int32;
// offsets: int64).
enum class ElementType : unsigned char { UInt16, UInt32, Int32, Int64 };

size_t item_size(ElementType type);
// "uint16", "uint32", "int32", "int64" (NumPy's names)
std::string_view element_name(ElementType type);

class ArrayFileWriter {
public:
  // Starts "<path>.tmp-<pid>" (replacing any such file), its first
  // `header_bytes` left for commit().
  static Result<ArrayFileWriter> create(std::string path, ElementType type,
                                        size_t header_bytes = 0);
  ArrayFileWriter(ArrayFileWriter&&) noexcept;
  ArrayFileWriter& operator=(ArrayFileWriter&&) noexcept;
  ArrayFileWriter(const ArrayFileWriter&) = delete;
  ArrayFileWriter& operator=(const ArrayFileWriter&) = delete;
  // Removes the temporary file unless committed.
  ~ArrayFileWriter();

  // Appends values of the file's type, or token ids narrowed to it (a
  // uint16 file takes ids below 65536 only, an int32 file ids below 2^31;
  // the caller checked).
  Result<void> append(const void* values, size_t count);
  Result<void> append_ids(std::span<const uint32_t> ids);
  // Appends bytes as they are (a file of mixed records, such as an index);
  // they count as no values.
  Result<void> append_bytes(const void* bytes, size_t size);
  uint64_t count() const { return count_; }

  // Writes `header` (header_bytes long) at the start, syncs, closes and
  // renames the file to its name. Returns the CRC-32 of the whole file
  // (util/crc32.hpp), computed as the bytes went out.
  Result<uint32_t> commit(std::string_view header = {});

private:
  ArrayFileWriter() = default;
  Result<void> flush();
  void start_writeback();
  Result<void> write_all(const char* data, size_t size, uint64_t offset);
  void abandon();

  std::string path_;
  file::Fd fd_;
  ElementType type_ = ElementType::UInt32;
  size_t header_bytes_ = 0;
  std::unique_ptr<char[]> buffer_;
  size_t buffered_ = 0;
  uint64_t written_ = 0; // bytes after the header already in the file
  uint64_t count_ = 0;
  uint64_t writeback_ = 0; // bytes the kernel was asked to write back
  uint32_t crc_ = 0;       // of the bytes after the header written so far
  bool open_ = false;
};

// Syncs a directory (after renames in it).
void sync_directory(const std::string& path);

} // namespace tessark::encode
