// Advisory locks that keep two runs from writing one shard folder at once.
// Without them, two writers on one folder removed each other's files as
// stale and one of them reported a complete manifest listing shards that no
// longer existed.
//
// The lock file is FOLDER/.tessark-shards.lock (a dot name: directory walks
// and the shard reader skip it). Its bytes stand for what a writer changes:
// byte 0 for manifest.json, byte 1 + g for group g. A run of the whole plan
// locks every byte; a share of a cluster run (ShardRun::share) locks its
// groups' bytes alone, so the shares of one plan run side by side; a cluster
// driver rewriting manifest.json locks byte 0. The locks are open file
// description locks (F_OFD_SETLK): two threads of one process exclude each
// other too, and the kernel drops a lock when its holder dies, so a killed
// run never leaves the folder locked. A writer that finds a byte taken fails
// at once, naming the folder and the process holding it, rather than waiting:
// a second run started by mistake should learn of the first, not queue up
// behind it (and silently redo or keep what the first wrote). The last
// holder removes the file.
#pragma once

#include "util/error.hpp"
#include "util/file.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tessark::encode {

class ShardFolderLock {
public:
  ShardFolderLock() = default;
  ShardFolderLock(ShardFolderLock&&) noexcept = default;
  ShardFolderLock& operator=(ShardFolderLock&& other) noexcept;
  ShardFolderLock(const ShardFolderLock&) = delete;
  ShardFolderLock& operator=(const ShardFolderLock&) = delete;
  ~ShardFolderLock();

  // The manifest and every group.
  static Result<ShardFolderLock> whole(const std::string& directory);
  // The groups of a share (none: nothing is locked and no file made).
  static Result<ShardFolderLock> groups(const std::string& directory,
                                        std::span<const uint64_t> groups);
  // manifest.json alone.
  static Result<ShardFolderLock> manifest(const std::string& directory);

  // Errors: OSError "FOLDER: another run is writing shards in this folder
  // (process N)" (EBUSY); the lock file's own errors (EROFS on a read-only
  // folder, EACCES) as OSError naming it.

private:
  struct Range {
    uint64_t start, length; // length 0: to the end
  };
  static Result<ShardFolderLock> take(const std::string& directory,
                                      const std::vector<Range>& ranges);
  void release();

  std::string path_;
  file::Fd fd_;
};

// Whether `error` is a lock file that could not be made because the folder
// cannot be written (read-only storage or no permission).
bool folder_not_writable(const Error& error);

} // namespace tessark::encode
