/*
 * Wraps POSIX descriptor calls so that a failure comes back as an Error value carrying its errno.
 * Reading goes through open_file and then repeated read_some calls until one returns 0, the bytes
 * either gathered in one string or fed to a running CRC. read_some and write_all know no path, so
 * their callers here rebuild the error with the path in front. write_file fills a temporary
 * sibling and gives it the real name as its last step.
 */
#include "util/file.hpp"

#include "util/crc32.hpp"
#include "util/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace tessark::file {
namespace {

constexpr size_t kCrcBlock = size_t(1) << 20;

} // namespace

std::string system_reason(int code) { return std::system_category().message(code); }

Error file_error(std::string_view path, std::string_view reason, int code,
                 std::source_location where) {
  Error error(utf8::lossy(path) + ": " + std::string(reason), ErrorKind::OS, where);
  if (code != 0) error.set_os_code(code);
  return error;
}

Error os_error(std::string_view path, int code, std::source_location where) {
  return file_error(path, system_reason(code), code, where);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // On a self-move the close below would hit the very descriptor being kept.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<OpenFile> open_file(const std::string& path) {
  OpenFile file;
  file.fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd.get() < 0) return fail(os_error(path, errno));
  struct stat info;
  if (::fstat(file.fd.get(), &info) != 0) return fail(os_error(path, errno));
  if (S_ISDIR(info.st_mode)) return fail(os_error(path, EISDIR));
  file.regular = S_ISREG(info.st_mode);
  // Pipes and devices count as size 0, so read_rest starts with its minimum room and finds the end
  // by reading.
  file.size = file.regular && info.st_size > 0 ? uint64_t(info.st_size) : 0;
  return file;
}

Result<size_t> read_some(int fd, std::span<char> out) {
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return size_t(n);
    if (errno == EINTR) continue;
    // Copied at once, because building the message may itself change errno.
    const int code = errno;
    Error error(system_reason(code), ErrorKind::OS);
    error.set_os_code(code);
    return fail(std::move(error));
  }
}

Result<std::string> read_rest(OpenFile& file, const std::string& path, size_t padding) {
  // Sized for the whole file up front; pipes and files that grew double it.
  constexpr size_t kMinRead = size_t(1) << 16;
  std::string buffer(size_t(file.size) + padding + kMinRead, '\0');
  size_t length = 0;
  for (;;) {
    // Keeps at least kMinRead bytes free besides the padding: an empty span would make read return
    // 0 and pass for the end of the file. With no padding, a 100,000-byte file gets a 165,536-byte
    // buffer; 65,536 are left after its contents, so the final read needs no regrowth.
    if (buffer.size() - length < padding + kMinRead) buffer.resize(buffer.size() * 2, '\0');
    const std::span<char> room(buffer.data() + length, buffer.size() - length - padding);
    auto n = read_some(file.fd.get(), room);
    if (!n) return fail(file_error(path, n.error().message(), n.error().os_code()));
    if (*n == 0) break;
    length += *n;
  }
  buffer.resize(length); // keeps the capacity, so the padding stays
  return buffer;
}

Result<std::string> read_file(const std::string& path, size_t padding) {
  auto file = open_file(path);
  if (!file) return fail(std::move(file.error()));
  return read_rest(*file, path, padding);
}

Error write_error(std::string_view path, int code, std::source_location where) {
  Error error = os_error(path, code, where);
  error.set_write_failure();
  return error;
}

Result<uint32_t> crc32_of_file(const std::string& path) {
  auto file = open_file(path);
  if (!file) return fail(std::move(file.error()));
  std::unique_ptr<char[]> block(new char[kCrcBlock]);
  uint32_t crc = 0;
  for (;;) {
    auto n = read_some(file->fd.get(), std::span<char>(block.get(), kCrcBlock));
    if (!n) return fail(os_error(path, n.error().os_code()));
    if (*n == 0) return crc;
    crc = crc::crc32(std::string_view(block.get(), *n), crc);
  }
}

Result<void> write_all(int fd, std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      Error error(system_reason(code), ErrorKind::OS);
      error.set_os_code(code);
      return fail(std::move(error));
    }
    done += size_t(n);
  }
  return {};
}

Result<void> write_file(const std::string& path, std::string_view contents) {
  // The same directory keeps both names on one filesystem, which rename requires.
  const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return fail(write_error(path, errno));
  // The code is passed by value, so the errno reported is the one from before unlink runs.
  auto give_up = [&](int code) {
    ::unlink(temporary.c_str());
    return fail(write_error(path, code));
  };
  if (auto written = write_all(fd.get(), contents); !written)
    return give_up(written.error().os_code());
  // Must precede the rename, or after a crash the new name could point at data that never reached
  // the disk.
  if (::fsync(fd.get()) != 0) return give_up(errno);
  // Released before closing, so that the destructor does not close the same number again, even
  // when close reports an error.
  if (::close(fd.release()) != 0) return give_up(errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return give_up(errno);
  return {};
}

} // namespace tessark::file
