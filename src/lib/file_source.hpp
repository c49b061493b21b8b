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

// The `format` keyword of the calls that take paths: absent or None (by
// name), "jsonl" or "text". False with TypeError / ValueError set.
bool convert_format_choice(PyObject* obj, input::FormatChoice& out);

// The `source` of file reading: a FileSource (its format), a single path, or
// a sequence of paths read as `choice` says (by name: JSON Lines with
// `formats.jsonl`'s field when the names say so, else `formats.text`),
// through input::resolve_inputs: directories and glob patterns expanded,
// every file this build cannot read refused (ValueError), all without the
// lock. A pattern matching nothing raises MissingFileError; a choice other
// than ByName with a FileSource ValueError; anything else TypeError
// "expected a TextFileSource/JsonlFileSource, a path, or a list of paths,
// got <class '...'>". nullopt with the exception set.
std::optional<SourceSpec> resolve_source(PyObject* source,
                                         input::FormatChoice choice = input::FormatChoice::ByName,
                                         const input::PathFormats& formats = {});

} // namespace tessark::py
