// Input paths as people give them: a file, a directory, or a glob pattern.
// A directory stands for every regular file below it (recursively, names
// starting with "." left out), a pattern (a path holding *, ? or [ that names
// no existing file) for every path glob(3) matches, directories among them
// expanded in turn; each expansion in sorted (byte) order, the arguments in
// the order given. Anything else is kept as given, to fail when opened.
//
// A walk below a directory follows symbolic links, but reaches each
// directory (device and inode) once: a link back to a directory being walked
// (a loop) or to one already listed is skipped and said so, as is a dangling
// link. A file is listed under every name the walk finds (links to one file
// are how some corpora weight a source). A FIFO, socket or device below a directory is an error:
// reading one could wait forever (a FIFO without a writer) or never end (/dev/zero).
#pragma once

#include "util/error.hpp"

#include <string>
#include <vector>

namespace tessark::input {

struct ExpandedPaths {
  std::vector<std::string> paths;
  // What the walks left out, one line each: "d/l: skipped: ...".
  std::vector<std::string> skipped;
};

// The files `given` stands for. A pattern that matches nothing is an OSError
// (ENOENT) "pattern: no file matches", a directory without a file "dir: no
// file in the directory" (ENOENT); an unreadable directory is an OSError
// naming it, a FIFO, socket or device below a directory an OSError
// "path: not a regular file (a FIFO)" (EINVAL).
Result<ExpandedPaths> expand_paths(const std::vector<std::string>& given);

} // namespace tessark::input
