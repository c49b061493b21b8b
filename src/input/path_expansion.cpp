#include "input/path_expansion.hpp"

#include "util/file.hpp"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

namespace tessark::input {
namespace {

bool is_pattern(const std::string& path) { return path.find_first_of("*?[") != std::string::npos; }

bool is_directory(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Appends the regular files below `directory`, sorted.
Result<void> list_directory(const std::string& directory, std::vector<std::string>& out) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
  if (!dir) return fail(file::os_error(directory, errno));
  std::vector<std::string> entries;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.front() == '.') continue;
    std::string path = directory;
    if (!path.ends_with('/')) path += '/';
    path += name;
    entries.push_back(std::move(path));
  }
  std::sort(entries.begin(), entries.end());
  for (const std::string& path : entries) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) continue; // vanished, or a dangling link
    if (S_ISDIR(info.st_mode)) {
      auto listed = list_directory(path, out);
      if (!listed) return listed;
    } else if (S_ISREG(info.st_mode)) {
      out.push_back(path);
    }
  }
  return {};
}

Result<void> expand_pattern(const std::string& pattern, std::vector<std::string>& out) {
  glob_t found{};
  const int status = ::glob(pattern.c_str(), 0, nullptr, &found);
  std::vector<std::string> matches(found.gl_pathv, found.gl_pathv + found.gl_pathc);
  ::globfree(&found);
  if (status == GLOB_NOMATCH || matches.empty())
    return fail(file::file_error(pattern, "no file matches", ENOENT));
  if (status != 0) return fail(file::file_error(pattern, "cannot expand the pattern", EIO));
  std::sort(matches.begin(), matches.end());
  for (const std::string& path : matches) {
    if (!is_directory(path)) {
      out.push_back(path);
      continue;
    }
    auto listed = list_directory(path, out);
    if (!listed) return listed;
  }
  return {};
}

} // namespace

Result<std::vector<std::string>> expand_paths(const std::vector<std::string>& given) {
  std::vector<std::string> out;
  out.reserve(given.size());
  for (const std::string& path : given) {
    struct stat info;
    const bool exists = ::stat(path.c_str(), &info) == 0;
    Result<void> expanded;
    if (exists && S_ISDIR(info.st_mode)) {
      const size_t before = out.size();
      expanded = list_directory(path, out);
      if (expanded && out.size() == before)
        expanded = fail(file::file_error(path, "no file in the directory", ENOENT));
    } else if (!exists && is_pattern(path)) {
      expanded = expand_pattern(path, out);
    } else {
      out.push_back(path);
    }
    if (!expanded) return fail(std::move(expanded.error()));
  }
  return out;
}

} // namespace tessark::input
