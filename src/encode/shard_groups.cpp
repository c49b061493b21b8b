/*
 * Records the size and modification time of input files, and packs file indices into consecutive
 * groups by size alone.
 */
#include "encode/shard_groups.hpp"

#include "util/file.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace tessark::encode {

Result<std::vector<InputFile>> describe_inputs(const std::vector<std::string>& paths) {
  std::vector<InputFile> inputs;
  inputs.reserve(paths.size());
  for (const std::string& path : paths) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return fail(file::os_error(path, errno));
    // stat succeeds on a directory, so it has to be refused explicitly.
    if (S_ISDIR(info.st_mode)) return fail(file::os_error(path, EISDIR));
    inputs.push_back({path, uint64_t(info.st_size),
                      int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec});
  }
  return inputs;
}

std::vector<std::vector<size_t>> plan_groups(std::span<const uint64_t> sizes,
                                             uint64_t group_bytes) {
  std::vector<std::vector<size_t>> groups;
  uint64_t bytes = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // The size is tested before a file is added, so no group is empty. With group_bytes 10, sizes
    // 5, 6, 4 give {0, 1} and {2}: 5 is below 10, 11 is not.
    if (groups.empty() || bytes >= group_bytes) {
      groups.emplace_back();
      bytes = 0;
    }
    groups.back().push_back(i);
    bytes += sizes[i];
  }
  return groups;
}

} // namespace tessark::encode
