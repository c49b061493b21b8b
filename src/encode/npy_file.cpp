/*
 * Writes a one-dimensional .npy file through a 1 MiB buffer, keeping the first 128 bytes free for
 * a header written last, when the count is known. The order is create, then appends, then commit.
 * Values gather in the buffer and flush places them after the written_ bytes already in the file.
 * While open_ is set the writer owns the temporary file, and destroying it or assigning over it
 * deletes that file.
 */
#include "encode/npy_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tessark::encode {
namespace {

constexpr size_t kBufferBytes = size_t(1) << 20;

// The suffix keeps the temporary file in the target's directory, so the rename in commit stays on
// one file system.
std::string temporary_name(const std::string& path) { return path + ".tmp"; }

} // namespace

size_t item_size(NpyType type) {
  switch (type) {
  case NpyType::UInt16: return 2;
  case NpyType::UInt32: return 4;
  case NpyType::Int64: break;
  }
  return 8;
}

std::string_view npy_descr(NpyType type) {
  switch (type) {
  case NpyType::UInt16: return "<u2";
  case NpyType::UInt32: return "<u4";
  case NpyType::Int64: break;
  }
  return "<i8";
}

std::string npy_header(NpyType type, uint64_t count) {
  std::string dict = "{'descr': '" + std::string(npy_descr(type)) +
                     "', 'fortran_order': False, 'shape': (" + std::to_string(count) + ",), }";
  constexpr size_t kPrefix = 10; // magic, version, header length
  // Pads to 117 characters; with the newline that makes 118, and with the 10-byte prefix 128. Even
  // a 20-digit count needs only 76 characters, so resize never cuts the dictionary.
  dict.resize(kNpyHeaderBytes - kPrefix - 1, ' ');
  dict += '\n';
  std::string header = "\x93NUMPY";
  header += char(1);
  header += char(0);
  const uint16_t length = uint16_t(dict.size());
  // Low byte first: 118 is stored as 0x76, 0x00.
  header += char(length & 0xFF);
  header += char(length >> 8);
  return header + dict;
}

Result<NpyWriter> NpyWriter::create(std::string path, NpyType type) {
  NpyWriter writer;
  const std::string temporary = temporary_name(path);
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(file::os_error(temporary, errno));
  writer.fd_ = file::Fd(fd);
  writer.path_ = std::move(path);
  writer.type_ = type;
  writer.buffer_.reset(new char[kBufferBytes]);
  // Set only once the file is open, so the error return above does not make the destructor unlink
  // a file this writer never opened.
  writer.open_ = true;
  return writer;
}

// Clearing open_ in the source passes on ownership; otherwise its destructor would unlink the file
// the new writer is still filling.
NpyWriter::NpyWriter(NpyWriter&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), type_(other.type_),
      buffer_(std::move(other.buffer_)), buffered_(other.buffered_), written_(other.written_),
      count_(other.count_), writeback_(other.writeback_), open_(std::exchange(other.open_, false)) {
}

NpyWriter& NpyWriter::operator=(NpyWriter&& other) noexcept {
  if (this != &other) {
    // Must come before path_ is replaced, because the name of the file to delete is derived from
    // it.
    abandon();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    type_ = other.type_;
    buffer_ = std::move(other.buffer_);
    buffered_ = other.buffered_;
    written_ = other.written_;
    count_ = other.count_;
    writeback_ = other.writeback_;
    open_ = std::exchange(other.open_, false);
  }
  return *this;
}

NpyWriter::~NpyWriter() { abandon(); }

void NpyWriter::abandon() {
  if (!open_) return;
  open_ = false;
  fd_ = file::Fd();
  ::unlink(temporary_name(path_).c_str());
}

// pwrite may write fewer bytes than asked, so the loop continues from where it stopped. The
// explicit offset lets commit fill in the header at 0 after the values.
Result<void> NpyWriter::write_all(const char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd_.get(), data, size, off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(file::os_error(temporary_name(path_), errno));
    }
    data += n;
    size -= size_t(n);
    offset += uint64_t(n);
  }
  return {};
}

Result<void> NpyWriter::flush() {
  if (buffered_ == 0) return {};
  auto written = write_all(buffer_.get(), buffered_, kNpyHeaderBytes + written_);
  if (!written) return written;
  // Advanced only after a full write, so a failed flush leaves the buffer and its file position
  // unchanged.
  written_ += buffered_;
  buffered_ = 0;
  start_writeback();
  return {};
}

// The kernel is asked to start writing what came since the last request, so
// the sync when the file is committed finds little left to write instead of
// stalling the writer for the whole shard.
void NpyWriter::start_writeback() {
  constexpr uint64_t kStep = uint64_t(32) << 20;
  const uint64_t end = kNpyHeaderBytes + written_;
  // Requests go out in steps of at least 32 MiB. The call's result is ignored because the fsync in
  // commit is what decides success.
  if (end - writeback_ < kStep) return;
  ::sync_file_range(fd_.get(), off_t(writeback_), off_t(end - writeback_), SYNC_FILE_RANGE_WRITE);
  writeback_ = end;
}

Result<void> NpyWriter::append(const void* values, size_t count) {
  const size_t bytes = count * item_size(type_);
  // Raised before any write, so after a failed append the count no longer matches the file and the
  // writer must be dropped, not committed.
  count_ += count;
  // Buffered values go out first, even when the new ones are then written directly, so the file
  // keeps the order of the calls.
  if (buffered_ + bytes > kBufferBytes) {
    auto flushed = flush();
    if (!flushed) return flushed;
    if (bytes >= kBufferBytes) {
      auto written = write_all(static_cast<const char*>(values), bytes, kNpyHeaderBytes + written_);
      if (!written) return written;
      written_ += bytes;
      start_writeback();
      return {};
    }
  }
  std::memcpy(buffer_.get() + buffered_, values, bytes);
  buffered_ += bytes;
  return {};
}

Result<void> NpyWriter::append_ids(std::span<const uint32_t> ids) {
  if (type_ == NpyType::UInt32) return append(ids.data(), ids.size());
  count_ += ids.size();
  while (!ids.empty()) {
    // Guarantees room for at least one id, so each pass makes progress.
    if (buffered_ + 2 > kBufferBytes) {
      auto flushed = flush();
      if (!flushed) return flushed;
    }
    // With 1,048,570 bytes buffered, 6 remain and n is at most 3.
    const size_t n = std::min(ids.size(), (kBufferBytes - buffered_) / 2);
    auto* out = reinterpret_cast<uint16_t*>(buffer_.get() + buffered_);
    for (size_t i = 0; i < n; ++i) out[i] = uint16_t(ids[i]);
    buffered_ += n * 2;
    ids = ids.subspan(n);
  }
  return {};
}

Result<void> NpyWriter::commit() {
  auto flushed = flush();
  if (!flushed) return flushed;
  const std::string header = npy_header(type_, count_);
  auto written = write_all(header.data(), header.size(), 0);
  if (!written) return written;
  const std::string temporary = temporary_name(path_);
  // Syncing before the rename keeps a crash from leaving the final name on a file whose bytes were
  // not yet on disk.
  if (::fsync(fd_.get()) != 0) return fail(file::os_error(temporary, errno));
  fd_ = file::Fd();
  if (::rename(temporary.c_str(), path_.c_str()) != 0) return fail(file::os_error(path_, errno));
  // Any earlier return leaves this set, so the destructor still removes the temporary file.
  open_ = false;
  return {};
}

Result<void> write_npy(const std::string& path, NpyType type, const void* values, size_t count) {
  auto writer = NpyWriter::create(path, type);
  if (!writer) return fail(std::move(writer.error()));
  auto appended = writer->append(values, count);
  if (!appended) return appended;
  return writer->commit();
}

// Makes a finished rename itself durable. This is best effort: failures are not reported.
void sync_directory(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

} // namespace tessark::encode
