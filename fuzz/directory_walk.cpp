// Directory walks (input::expand_paths) over a tree the input builds: folders,
// files, FIFOs and symbolic links to anything (".", "..", siblings, targets
// that do not exist, themselves). The walk must end, list only regular
// files, list each at most once per name it found (each folder is walked
// once), refuse nothing but a FIFO, and give the same answer twice.
#include "fuzz_targets.hpp"
#include "input/path_expansion.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace tessark::fuzz {
namespace {

constexpr size_t kMaxNodes = 40;

// A fresh folder, removed (links not followed) when done.
struct Scratch {
  std::string root;
  Scratch() {
    char name[] = "/tmp/tessark-walk-XXXXXX";
    if (::mkdtemp(name)) root = name;
  }
  ~Scratch() {
    std::error_code ignored;
    if (!root.empty()) std::filesystem::remove_all(root, ignored);
  }
};

} // namespace

int directory_walk(const uint8_t* data, size_t size) {
  Scratch scratch;
  if (scratch.root.empty()) return 0;
  std::vector<std::string> folders = {""}; // relative to the root
  std::vector<std::string> nodes;          // every name made, relative
  size_t entries = 0;
  bool fifo = false;
  for (size_t i = 0; i + 2 < size && nodes.size() < kMaxNodes; i += 3) {
    const std::string& parent = folders[data[i + 1] % folders.size()];
    const std::string name = (parent.empty() ? "" : parent + "/") + char('a' + data[i + 2] % 4) +
                             std::to_string(nodes.size());
    const std::string path = scratch.root + "/" + name;
    bool made = false;
    switch (data[i] % 5) {
    case 0:
      made = ::mkdir(path.c_str(), 0755) == 0;
      if (made) folders.push_back(name);
      break;
    case 1: {
      FILE* f = std::fopen(path.c_str(), "w");
      made = f != nullptr;
      if (f) std::fclose(f);
      break;
    }
    case 2:
      made = ::mkfifo(path.c_str(), 0644) == 0;
      fifo = fifo || made;
      break;
    default: {
      // A link to ".", "..", "../..", a node made so far, a missing name,
      // or itself; relative, as found in real trees.
      // Links up never leave the root (the walk would list the machine).
      const uint8_t pick = data[i + 2] / 4;
      const auto depth = std::count(name.begin(), name.end(), '/');
      std::string target;
      if (pick % 6 == 0)
        target = ".";
      else if (pick % 6 == 1)
        target = depth >= 1 ? ".." : ".";
      else if (pick % 6 == 2)
        target = depth >= 2 ? "../.." : ".";
      else if (pick % 6 == 3)
        target = "missing";
      else if (pick % 6 == 4)
        target = std::filesystem::path(name).filename().string();
      else if (!nodes.empty())
        target = scratch.root + "/" + nodes[pick % nodes.size()];
      else
        target = ".";
      made = ::symlink(target.c_str(), path.c_str()) == 0;
      break;
    }
    }
    if (made) {
      nodes.push_back(name);
      ++entries;
    }
  }
  auto walked = input::expand_paths({scratch.root});
  auto again = input::expand_paths({scratch.root});
  FUZZ_CHECK(walked.has_value() == again.has_value());
  if (!walked) {
    // A FIFO is the one thing refused (besides a tree with no file at all).
    const int code = walked.error().os_code();
    FUZZ_CHECK((code == EINVAL && fifo) || code == ENOENT);
    return 0;
  }
  FUZZ_CHECK(walked->paths == again->paths && walked->skipped == again->skipped);
  // Each folder walked once: no more names than entries were made.
  FUZZ_CHECK(walked->paths.size() <= entries);
  for (const std::string& path : walked->paths) {
    struct stat info;
    FUZZ_CHECK(path.starts_with(scratch.root + "/"));
    FUZZ_CHECK(::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode));
  }
  return 0;
}

} // namespace tessark::fuzz
