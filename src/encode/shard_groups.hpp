// How the input files of a shard run are grouped. The files (in the order
// given, after expansion) are packed into groups in order: a group takes
// files until its bytes on disk reach `group_bytes`, so it closes at the
// first file end at or past that size and never splits a file; the last
// group takes what is left. Every group is encoded on its own into its own
// shards, so the groups depend on the file list and sizes alone, and a
// cluster can give each machine whole groups and produce the same files.
#pragma once

#include "util/error.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tessark::encode {

inline constexpr uint64_t kDefaultGroupBytes = uint64_t(1) << 30;

// An input file as a run records it: a rerun redoes a group when any of
// these changed.
struct InputFile {
  std::string path;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const InputFile&) const = default;
};

// The sizes and modification times of `paths`; OSError naming a file that
// cannot be examined or is not a regular file.
Result<std::vector<InputFile>> describe_inputs(const std::vector<std::string>& paths);

// The groups of files of these sizes: each group as the indices of its files,
// consecutive and in order. No files, no groups. A group_bytes of 0 puts
// every file in a group of its own.
std::vector<std::vector<size_t>> plan_groups(std::span<const uint64_t> sizes, uint64_t group_bytes);

} // namespace tessark::encode
