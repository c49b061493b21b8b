/*
 * Turns the given arguments into one flat list of paths, in argument order. expand_paths stats
 * each argument: an existing directory is walked, a missing path with pattern characters goes to
 * glob(3), and the rest is kept as given. Walk::list and Walk::visit call each other down a tree,
 * adding files and skip notes to the one ExpandedPaths all arguments share. The first error ends
 * the whole expansion, and no partial list is returned.
 */
#include "input/path_expansion.hpp"

#include "util/file.hpp"
#include "util/utf8.hpp"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

namespace tessark::input {
namespace {

bool is_pattern(const std::string& path) { return path.find_first_of("*?[") != std::string::npos; }

std::string_view kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "neither a file nor a directory";
}

using FileId = std::pair<dev_t, ino_t>;

// One walk below a directory: the directories it reached, by device and
// inode, and the directories it is inside of.
struct Walk {
  std::vector<std::string>& out;
  std::vector<std::string>& skipped;
  // Lasts for one walk only, so a directory given as two arguments is listed twice.
  std::set<FileId> listed_directories;
  std::vector<std::pair<FileId, std::string>> open_directories; // from the walk's root down

  void skip(const std::string& path, std::string_view why) {
    skipped.push_back(utf8::lossy(path) + ": skipped: " + std::string(why));
  }

  // Walks `directory` (whose stat is `info`) unless the walk reached it
  // before; its entries in sorted order.
  Result<void> list(const std::string& directory, const struct stat& info) {
    const FileId id{info.st_dev, info.st_ino};
    // Comes before the set below, which holds the open directories too and would give the wrong
    // reason. With d/a/up linking to d, up has d's device and inode, so the note names d as the
    // holder.
    for (const auto& [open, name] : open_directories)
      if (open == id) {
        skip(directory, "a link back to " + utf8::lossy(name) + ", which holds it (a loop)");
        return {};
      }
    if (!listed_directories.insert(id).second) {
      skip(directory, "a directory already listed under another name");
      return {};
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) return fail(file::os_error(directory, errno));
    std::vector<std::string> entries;
    while (const dirent* entry = ::readdir(dir.get())) {
      const std::string_view name = entry->d_name;
      // Also drops "." and "..", the latter of which would lead the walk up and out of its root.
      if (name.empty() || name.front() == '.') continue;
      std::string path = directory;
      if (!path.ends_with('/')) path += '/';
      path += name;
      entries.push_back(std::move(path));
    }
    // Closed before descending, so a deep tree does not hold one open descriptor per level.
    dir.reset();
    std::sort(entries.begin(), entries.end());
    open_directories.emplace_back(id, directory);
    for (const std::string& path : entries) {
      auto entry = visit(path);
      if (!entry) return entry;
    }
    open_directories.pop_back();
    return {};
  }

  Result<void> visit(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) {
      // Saved because the lstat below may overwrite errno.
      const int code = errno;
      struct stat link;
      if (code == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
        skip(path, "a symbolic link to nothing");
        return {};
      }
      if (code == ENOENT) return {}; // removed since the directory was read
      if (code == ELOOP) {
        skip(path, "a symbolic link that leads to itself");
        return {};
      }
      return fail(file::os_error(path, code));
    }
    if (S_ISDIR(info.st_mode)) return list(path, info);
    if (!S_ISREG(info.st_mode))
      return fail(file::file_error(
          path, "not a regular file (" + std::string(kind_of(info.st_mode)) + ")", EINVAL));
    // A file may come back under other names: links to one file are how
    // some corpora weight a source, and each name is read.
    out.push_back(path);
    return {};
  }
};

Result<void> walk_directory(const std::string& directory, const struct stat& info,
                            ExpandedPaths& out) {
  Walk walk{out.paths, out.skipped, {}, {}};
  return walk.list(directory, info);
}

Result<void> expand_pattern(const std::string& pattern, ExpandedPaths& out) {
  glob_t found{};
  const int status = ::glob(pattern.c_str(), 0, nullptr, &found);
  std::vector<std::string> matches(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  ::globfree(&found);
  if (status == GLOB_NOMATCH || matches.empty())
    return fail(file::file_error(pattern, "no file matches", ENOENT));
  if (status != 0) return fail(file::file_error(pattern, "cannot expand the pattern", EIO));
  // glob sorts by the locale's collation; this gives byte order, where "B" comes before "a".
  std::sort(matches.begin(), matches.end());
  for (const std::string& path : matches) {
    struct stat info;
    // Anything but a directory is kept unchecked: a FIFO matched here is passed on, while one met
    // inside a walk is an error.
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      out.paths.push_back(path);
      continue;
    }
    auto listed = walk_directory(path, info, out);
    if (!listed) return listed;
  }
  return {};
}

} // namespace

Result<ExpandedPaths> expand_paths(const std::vector<std::string>& given) {
  ExpandedPaths out;
  out.paths.reserve(given.size());
  for (const std::string& path : given) {
    struct stat info;
    const bool exists = ::stat(path.c_str(), &info) == 0;
    Result<void> expanded;
    if (exists && S_ISDIR(info.st_mode)) {
      // Earlier arguments have already filled the list, so an empty directory shows as an
      // unchanged count. One whose entries were all skipped counts as empty too; a directory
      // matched by a pattern gets no such check.
      const size_t before = out.paths.size();
      expanded = walk_directory(path, info, out);
      if (expanded && out.paths.size() == before)
        expanded = fail(file::file_error(path, "no file in the directory", ENOENT));
    } else if (!exists && is_pattern(path)) {
      expanded = expand_pattern(path, out);
    } else {
      // Also reached by an existing file whose name holds pattern characters, such as "a[1].txt",
      // since stat is tried first.
      out.paths.push_back(path);
    }
    if (!expanded) return fail(std::move(expanded.error()));
  }
  return out;
}

} // namespace tessark::input
