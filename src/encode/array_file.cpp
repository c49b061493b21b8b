/*
 * Streams values into a file through a 1 MiB buffer and puts the file in place in one step at the
 * end. create() opens the temporary file, the append methods fill the buffer, and flush() writes
 * it out past the space kept for the header, carrying the checksum along. commit() then fills in
 * the header, syncs and renames. All writes name their offset, so the header can go in last
 * without moving the data. Until commit() succeeds the writer owns the temporary file, and
 * abandon() removes it.
 */
#include "encode/array_file.hpp"

#include "util/crc32.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tessark::encode {
namespace {

// Also the size from which append_bytes() skips the buffer. It is even, so uint16 ids fill it to
// the last byte when the buffer starts empty.
constexpr size_t kBufferBytes = size_t(1) << 20;

// The writing process in the name: two processes never write one temporary
// file, and a clean-up can tell a dead writer's leftovers by their group.
std::string temporary_name(const std::string& path) {
  // The name is rebuilt at each use instead of being stored, so create(), commit() and the
  // clean-up agree on it only within one process.
  return path + ".tmp-" + std::to_string(::getpid());
}

} // namespace

size_t item_size(ElementType type) {
  switch (type) {
  case ElementType::UInt16: return 2;
  case ElementType::UInt32:
  case ElementType::Int32: return 4;
  case ElementType::Int64: break;
  }
  return 8;
}

std::string_view element_name(ElementType type) {
  switch (type) {
  case ElementType::UInt16: return "uint16";
  case ElementType::UInt32: return "uint32";
  case ElementType::Int32: return "int32";
  case ElementType::Int64: break;
  }
  return "int64";
}

Result<ArrayFileWriter> ArrayFileWriter::create(std::string path, ElementType type,
                                                size_t header_bytes) {
  // open_ is still false here, so if the open fails the destructor has nothing to remove.
  ArrayFileWriter writer;
  const std::string temporary = temporary_name(path);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(file::write_error(temporary, errno));
  writer.fd_ = file::Fd(fd);
  writer.path_ = std::move(path);
  writer.type_ = type;
  writer.header_bytes_ = header_bytes;
  // Measured from the start of the file, unlike written_, which starts after the header.
  writer.writeback_ = header_bytes;
  writer.buffer_.reset(new char[kBufferBytes]);
  writer.open_ = true;
  return writer;
}

// Clearing open_ in the source leaves one owner: its destructor then does not remove the file that
// the new writer goes on filling.
ArrayFileWriter::ArrayFileWriter(ArrayFileWriter&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), type_(other.type_),
      header_bytes_(other.header_bytes_), buffer_(std::move(other.buffer_)),
      buffered_(other.buffered_), written_(other.written_), count_(other.count_),
      writeback_(other.writeback_), crc_(other.crc_), open_(std::exchange(other.open_, false)) {}

ArrayFileWriter& ArrayFileWriter::operator=(ArrayFileWriter&& other) noexcept {
  if (this != &other) {
    // A file still in progress here is removed before path_ is replaced, as its temporary name is
    // derived from path_.
    abandon();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    type_ = other.type_;
    header_bytes_ = other.header_bytes_;
    buffer_ = std::move(other.buffer_);
    buffered_ = other.buffered_;
    written_ = other.written_;
    count_ = other.count_;
    writeback_ = other.writeback_;
    crc_ = other.crc_;
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

ArrayFileWriter::~ArrayFileWriter() { abandon(); }

void ArrayFileWriter::abandon() {
  if (!open_) return;
  open_ = false;
  fd_ = file::Fd();
  ::unlink(temporary_name(path_).c_str());
}

Result<void> ArrayFileWriter::write_all(const char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_.get(), data, size, off_t(offset));
    if (n < 0) {
      // A signal before any byte went out is no error. A short write is handled below by going on
      // with the rest.
      if (errno == EINTR) continue;
      return fail(file::write_error(temporary_name(path_), errno));
    }
    data += n;
    size -= size_t(n);
    offset += uint64_t(n);
  }
  return {};
}

Result<void> ArrayFileWriter::flush() {
  if (buffered_ == 0) return {};
  auto written = write_all(buffer_.get(), buffered_, header_bytes_ + written_);
  if (!written) return written;
  // The checksum takes in blocks in file order, which holds because the buffer is emptied before
  // anything is written past it.
  crc_ = crc::crc32(std::string_view(buffer_.get(), buffered_), crc_);
  written_ += buffered_;
  buffered_ = 0;
  start_writeback();
  return {};
}

// The kernel is asked to start writing what came since the last request, so
// the sync when the file is committed finds little left to write instead of
// stalling the writer for the whole shard.
void ArrayFileWriter::start_writeback() {
  constexpr uint64_t kStep = uint64_t(32) << 20;
  const uint64_t end = header_bytes_ + written_;
  // With full 1 MiB flushes, the first 31 return here and the 32nd asks for all 32 MiB at once.
  if (end - writeback_ < kStep) return;
  ::sync_file_range(fd_.get(), off_t(writeback_), off_t(end - writeback_), SYNC_FILE_RANGE_WRITE);
  writeback_ = end;
}

Result<void> ArrayFileWriter::append(const void* values, size_t count) {
  count_ += count;
  return append_bytes(values, count * item_size(type_));
}

Result<void> ArrayFileWriter::append_bytes(const void* values, size_t bytes) {
  if (buffered_ + bytes > kBufferBytes) {
    auto flushed = flush();
    if (!flushed) return flushed;
    // The buffer is empty by now, so a block this large goes straight to the file without a copy,
    // with the same bookkeeping as flush().
    if (bytes >= kBufferBytes) {
      auto written = write_all(static_cast<const char*>(values), bytes, header_bytes_ + written_);
      if (!written) return written;
      crc_ = crc::crc32(std::string_view(static_cast<const char*>(values), bytes), crc_);
      written_ += bytes;
      start_writeback();
      return {};
    }
  }
  std::memcpy(buffer_.get() + buffered_, values, bytes);
  buffered_ += bytes;
  return {};
}

// int32 ids below 2^31 have the bytes of their uint32 form.
Result<void> ArrayFileWriter::append_ids(std::span<const uint32_t> ids) {
  if (type_ != ElementType::UInt16) return append(ids.data(), ids.size());
  count_ += ids.size();
  while (!ids.empty()) {
    if (buffered_ + 2 > kBufferBytes) {
      auto flushed = flush();
      if (!flushed) return flushed;
    }
    // At least one id fits after the check above, so the loop always advances. From an empty
    // buffer, 600000 ids go as 524288, then a flush, then 75712.
    const size_t n = std::min(ids.size(), (kBufferBytes - buffered_) / 2);
    auto* out = reinterpret_cast<uint16_t*>(buffer_.get() + buffered_);
    for (size_t i = 0; i < n; ++i) out[i] = uint16_t(ids[i]);
    buffered_ += n * 2;
    ids = ids.subspan(n);
  }
  return {};
}

Result<uint32_t> ArrayFileWriter::commit(std::string_view header) {
  // A shorter header would leave a gap before the values and a longer one would overwrite the
  // first of them.
  if (header.size() != header_bytes_)
    return fail("a header of " + std::to_string(header.size()) + " bytes for a file that keeps " +
                    std::to_string(header_bytes_),
                ErrorKind::Assertion);
  auto flushed = flush();
  if (!flushed) return fail(std::move(flushed.error()));
  auto written = write_all(header.data(), header.size(), 0);
  if (!written) return fail(std::move(written.error()));
  const std::string temporary = temporary_name(path_);
  // The sync comes before the rename, so the final name never refers to contents that have not
  // reached the disk.
  if (::fsync(fd_.get()) != 0) return fail(file::write_error(temporary, errno));
  fd_ = file::Fd();
  if (::rename(temporary.c_str(), path_.c_str()) != 0) return fail(file::write_error(path_, errno));
  // Cleared only after the rename: any earlier return leaves it set, and the destructor removes
  // the temporary file.
  open_ = false;
  // The header was written last but comes first in the file, so its checksum is joined in front of
  // that of the written_ bytes after it.
  return crc::crc32_combine(crc::crc32(header), crc_, written_);
}

// commit() syncs the file but not the directory entry the rename changed. This is best effort:
// failures are not reported.
void sync_directory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

} // namespace tessark::encode
