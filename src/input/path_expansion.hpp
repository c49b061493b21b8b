// Input paths as people give them: a file, a directory, or a glob pattern.
// A directory stands for every regular file below it (recursively, names
// starting with "." left out), a pattern (a path holding *, ? or [ that names
// no existing file) for every path glob(3) matches, directories among them
// expanded in turn; each expansion in sorted (byte) order, the arguments in
// the order given. Anything else is kept as given, to fail when opened.
#pragma once

#include "util/error.hpp"

#include <string>
#include <vector>

namespace tessark::input {

// The files `given` stands for. A pattern that matches nothing is an OSError
// (ENOENT) "pattern: no file matches", a directory without a file "dir: no
// file in the directory" (ENOENT); an unreadable directory is an OSError
// naming it.
Result<std::vector<std::string>> expand_paths(const std::vector<std::string>& given);

} // namespace tessark::input
