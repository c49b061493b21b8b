// File sources as other binding files see them: copying (paths, format) out
// of a FileSource instance and resolving the `source` argument of file
// encoding. Both need the interpreter lock; the results are plain C++ values
// that outlive it.
#pragma once

#include "input/file_source.hpp"
#include "lib/py.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tessark::py {

struct SourceSpec {
  std::vector<std::string> paths; // file-system bytes, in the given order
  input::DocumentFormat format;
};

// Whether `obj` is an instance of FileSource (TextFileSource, JsonlFileSource
// or a Python subclass).
bool is_file_source(PyObject* obj);

// The paths and format of a FileSource instance; nullopt with TypeError set
// when `obj` is not one (or holds no native state).
std::optional<SourceSpec> file_source_contents(PyObject* obj);

// The `source` of file encoding: a FileSource, a single path, or a sequence
// of paths, where the first path's name decides the format (.jsonl → JSON
// Lines with field "text", anything else → text without separator). The
// paths are expanded (input/path_expansion.hpp: directories and glob
// patterns, each in sorted order); a pattern matching nothing raises
// MissingFileError.
// Otherwise nullopt with TypeError "expected a TextFileSource/
// JsonlFileSource, a path, or a list of paths, got <class '...'>".
std::optional<SourceSpec> resolve_source(PyObject* source);

} // namespace tessark::py
