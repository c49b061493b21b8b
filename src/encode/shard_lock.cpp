#include "encode/shard_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace tessark::encode {
namespace {

constexpr const char* kLockName = ".tessark-shards.lock";
constexpr size_t kPidField = 24; // "pid\n" of a holder, at the file's start

bool same_file(int fd, const std::string& path) {
  struct stat opened, named;
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Write-locks [start, start + length) (length 0: to the end) on the open
// file description; false when another description holds part of it.
bool lock_range(int fd, uint64_t start, uint64_t length, int& code) {
  struct flock range = {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = off_t(start);
  range.l_len = off_t(length);
  if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return true;
  code = errno;
  return false;
}

// The process a holder wrote into the lock file, if any.
std::string holder_of(int fd) {
  char text[kPidField + 1] = {};
  const ssize_t n = ::pread(fd, text, kPidField, 0);
  if (n <= 0) return "";
  const long pid = std::strtol(text, nullptr, 10);
  return pid > 0 ? " (process " + std::to_string(pid) + ")" : "";
}

} // namespace

ShardFolderLock& ShardFolderLock::operator=(ShardFolderLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

ShardFolderLock::~ShardFolderLock() { release(); }

Result<ShardFolderLock> ShardFolderLock::whole(const std::string& directory) {
  return take(directory, {{0, 0}});
}

Result<ShardFolderLock> ShardFolderLock::groups(const std::string& directory,
                                                std::span<const uint64_t> groups) {
  if (groups.empty()) return ShardFolderLock();
  std::vector<Range> ranges;
  for (const uint64_t g : groups) ranges.push_back({g + 1, 1});
  return take(directory, ranges);
}

Result<ShardFolderLock> ShardFolderLock::manifest(const std::string& directory) {
  return take(directory, {{0, 1}});
}

Result<ShardFolderLock> ShardFolderLock::take(const std::string& directory,
                                              const std::vector<Range>& ranges) {
  const std::string path = directory + "/" + kLockName;
  for (;;) {
    file::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail(file::write_error(path, errno));
    for (const Range& range : ranges) {
      int code = 0;
      if (lock_range(fd.get(), range.start, range.length, code)) continue;
      if (code != EAGAIN && code != EACCES) return fail(file::write_error(path, code));
      Error busy = file::file_error(
          directory, "another run is writing shards in this folder" + holder_of(fd.get()), EBUSY);
      busy.set_write_failure();
      return fail(std::move(busy));
    }
    // The last holder of a file removes it; a lock taken on a file removed
    // meanwhile guards nothing, so it is taken again on the file now there.
    if (!same_file(fd.get(), path)) continue;
    char pid[kPidField + 1];
    std::snprintf(pid, sizeof pid, "%-*ld\n", int(kPidField - 1), long(::getpid()));
    (void)!::pwrite(fd.get(), pid, kPidField, 0);
    ShardFolderLock lock;
    lock.path_ = path;
    lock.fd_ = std::move(fd);
    return lock;
  }
}

void ShardFolderLock::release() {
  if (fd_.get() < 0) return;
  // Holding every byte means no other writer holds any: the file can go.
  int code = 0;
  if (lock_range(fd_.get(), 0, 0, code) && same_file(fd_.get(), path_)) ::unlink(path_.c_str());
  fd_ = file::Fd(); // closing drops the locks
}

bool folder_not_writable(const Error& error) {
  return error.kind() == ErrorKind::OS &&
         (error.os_code() == EROFS || error.os_code() == EACCES || error.os_code() == EPERM);
}

} // namespace tessark::encode
