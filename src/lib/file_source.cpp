// FileSource and its two concrete classes: immutable records of a path list
// and a document format, with fixed reprs, pickled as the constructor call
// that makes them. Consumers copy their contents out (file_source_contents /
// resolve_source) before releasing the lock.
#include "lib/file_source.hpp"

#include "input/file_format.hpp"
#include "lib/registry.hpp"
#include "util/utf8.hpp"

#include <new>
#include <vector>

namespace tessark::py {
namespace {

// Instance layout shared by the base type and both concrete types: the subclasses add no fields,
// so one cast to this struct serves objects of all three.
struct FileSourceObject {
  PyObject_HEAD
  SourceSpec* source_spec; // owned; null only for instances not made by our constructors
};

// Frees the spec, then the object itself. Deleting a null pointer does nothing, so an instance
// whose spec could not be allocated goes through here too.
void file_source_dealloc(PyObject* self) {
  delete reinterpret_cast<FileSourceObject*>(self)->source_spec;
  free_instance(self);
}

// The name for reprs and error messages. A failed lookup is cleared and replaced by a fixed name,
// because the callers are about to build a repr or raise an exception of their own and need no
// other one pending.
std::string class_name(PyObject* self) {
  Ref name(PyType_GetName(Py_TYPE(self)));
  std::string_view text;
  if (!name || !utf8_of(name.get(), text)) {
    PyErr_Clear();
    return "FileSource";
  }
  return std::string(text);
}

// Gives the number of paths rather than the paths, and picks the printed class name from the
// format, not from the Python type. Three plain files without a separator print as
// TextFileSource(paths=[3 files]).
PyObject* repr_text(PyObject* self) {
  const SourceSpec* source_spec = reinterpret_cast<FileSourceObject*>(self)->source_spec;
  if (!source_spec)
    return PyUnicode_FromFormat("<%s object at %p>", class_name(self).c_str(), self);
  std::string text = source_spec->format.is_jsonl() ? "JsonlFileSource" : "TextFileSource";
  text += "(paths=[" + std::to_string(source_spec->paths.size()) + " files]";
  if (source_spec->format.is_jsonl()) {
    text += ", field=" + tessark::quoted(source_spec->format.field);
  } else if (source_spec->format.separator) {
    // A separator may be any bytes, but the finished text is decoded below as strict UTF-8, so
    // invalid sequences have to be replaced first or the repr would raise.
    text += ", separator=" + tessark::quoted(utf8::lossy(*source_spec->format.separator));
  }
  text += ")";
  return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
}

// A sequence (not a str) of paths.
bool convert_paths(PyObject* obj, std::vector<std::string>& out) {
  // str and bytes pass PySequence_Check as well; without the explicit tests a single path would be
  // taken apart into characters or integers.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected a sequence of paths, got %s", type_text(obj).c_str());
    return false;
  }
  return collect_items(obj, out, [](PyObject* item, Py_ssize_t i, std::string& path) {
    if (path_bytes(item, path)) return true;
    // Only a TypeError gets the position, counted from 0: a bad third path reads "item 2: ...".
    // Other exceptions pass through as they were raised.
    if (PyErr_ExceptionMatches(PyExc_TypeError))
      prefix_exception("item " + std::to_string(i) + ": ");
    return false;
  });
}

// The `paths` parameter of the constructors.
bool paths_argument(PyObject* obj, std::vector<std::string>& out) {
  // Naming the argument is kept apart from convert_paths because given_paths uses that conversion
  // too, for a value that is not called `paths`.
  if (convert_paths(obj, out)) return true;
  annotate_argument("paths");
  return false;
}

// bytes, bytearray, or a sequence of integers 0..255 (not a str).
bool convert_separator(PyObject* obj, std::string& out) {
  // Copied by size, not up to a terminator, so a separator may contain zero bytes.
  if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
    out.assign(data, size_t(size));
    return true;
  }
  if (PyByteArray_Check(obj)) {
    out.assign(PyByteArray_AsString(obj), size_t(PyByteArray_Size(obj)));
    return true;
  }
  // A str is a sequence too, so it is refused here, before its characters could be tried as
  // integers.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected bytes or a sequence of integers 0..255, got %s",
                 type_text(obj).c_str());
    return false;
  }
  return collect_items(obj, out, [](PyObject* item, Py_ssize_t, char& byte) {
    // bool is a subclass of int in Python, so True passes this test and becomes the byte 1.
    if (!PyLong_Check(item)) {
      PyErr_Format(PyExc_TypeError,
                   "expected bytes or a sequence of integers 0..255, got %s in a sequence",
                   type_text(item).c_str());
      return false;
    }
    // An integer too large for a long gives -1 with `overflow` set and no exception, while a plain
    // -1 gives -1 with neither. The PyErr_Occurred test therefore catches only real failures, and
    // both of these cases fall to the range check: 255 is accepted; 256, -1 and 10**30 raise
    // OverflowError.
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(item, &overflow);
    if (value == -1 && PyErr_Occurred()) return false;
    if (overflow || value < 0 || value > 255) {
      PyErr_SetString(PyExc_OverflowError, "byte value out of range 0..255");
      return false;
    }
    byte = char(value);
    return true;
  });
}

// Binds the (args, kwargs) of a constructor like a fast call.
bool bind_new(const Signature& sig, PyObject* args, PyObject* kwargs, std::span<PyObject*> out) {
  // Lays the arguments out as a fast call does: positional values first, then keyword values, with
  // the keyword names in a tuple. TextFileSource(p, separator=s) gives values {p, s}, nargs 1 and
  // kwnames ("separator",). The values are borrowed from args and kwargs, which must outlive their
  // use.
  const Py_ssize_t nargs = PyTuple_Size(args);
  const Py_ssize_t nkw = kwargs ? PyDict_Size(kwargs) : 0;
  if (nargs < 0 || nkw < 0) return false;
  std::vector<PyObject*> values(size_t(nargs + nkw));
  for (Py_ssize_t i = 0; i < nargs; ++i) values[size_t(i)] = PyTuple_GetItem(args, i);
  // Stays null when there are no keywords, so bind then gets a null kwnames rather than an empty
  // tuple.
  Ref kwnames;
  if (nkw > 0) {
    kwnames = Ref(PyTuple_New(nkw));
    if (!kwnames) return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0, k = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // PyTuple_SetItem takes over a reference and PyDict_Next only lends the key, hence the new
      // reference. The same k places the name and its value, so name k belongs to values[nargs +
      // k].
      if (PyTuple_SetItem(kwnames.get(), k, Py_NewRef(key)) < 0) return false;
      values[size_t(nargs + k)] = value;
      ++k;
    }
  }
  return bind(sig, values.data(), nargs, kwnames.get(), out);
}

// Takes the spec by value and moves it into a heap copy that the instance owns. Both constructors
// and file_source end here, with a spec already checked and complete.
PyObject* new_instance(PyTypeObject* type, SourceSpec source_spec) {
  PyObject* self = alloc_instance(type);
  if (!self) return nullptr;
  auto* object = reinterpret_cast<FileSourceObject*>(self);
  // The nothrow form turns a failed allocation into a null pointer, which is reported as
  // MemoryError after the half-made object is released; its dealloc then finds null.
  object->source_spec = new (std::nothrow) SourceSpec(std::move(source_spec));
  if (!object->source_spec) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

// The order fixes the indices in `bound`: 0 is the paths, 1 the option that goes with the format.
const char* const kTextParams[] = {"paths", "separator"};
const char* const kJsonlParams[] = {"paths", "field"};

// The `separator` argument: plain text cut at it; absent or None: each file
// one document.
bool separator_argument(PyObject* obj, input::DocumentFormat& out) {
  // Set before any test, so the early return for an absent argument or None leaves a format
  // without a separator.
  out = input::DocumentFormat::text();
  if (!obj || obj == Py_None) return true;
  std::string separator;
  if (!convert_separator(obj, separator)) {
    annotate_argument("separator");
    return false;
  }
  out = input::DocumentFormat::text(std::move(separator));
  return true;
}

// The `field` argument: JSON Lines with the text under that key ("text"
// when absent).
bool field_argument(PyObject* obj, input::DocumentFormat& out) {
  // Only an absent argument means "text". None is not a default here, unlike for `separator`: it
  // goes to text_argument like any other value.
  std::string_view field = "text";
  if (obj && !text_argument(obj, "field", field)) return false;
  out = input::DocumentFormat::jsonl(std::string(field));
  return true;
}

// Everything is converted before an object exists, so bad arguments leave nothing to undo. The
// paths come first, so their error is the one raised when both arguments are wrong.
PyObject* new_text_file_source(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* bound[2];
  if (!bind_new({"TextFileSource", kTextParams, 1}, args, kwargs, bound)) return nullptr;
  SourceSpec source_spec;
  if (!paths_argument(bound[0], source_spec.paths) ||
      !separator_argument(bound[1], source_spec.format))
    return nullptr;
  return new_instance(type, std::move(source_spec));
}

// The same steps as for TextFileSource, with a field name in place of the separator; the format it
// stores is what later marks the instance as JSON Lines.
PyObject* new_jsonl_file_source(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* bound[2];
  if (!bind_new({"JsonlFileSource", kJsonlParams, 1}, args, kwargs, bound)) return nullptr;
  SourceSpec source_spec;
  if (!paths_argument(bound[0], source_spec.paths) || !field_argument(bound[1], source_spec.format))
    return nullptr;
  return new_instance(type, std::move(source_spec));
}

// The slot functions run their bodies through guarded because those build strings and vectors,
// which can throw, and a C++ exception must not unwind through the interpreter's C frames.
PyObject* file_source_repr(PyObject* self) {
  return guarded([&] { return repr_text(self); });
}
PyObject* text_file_source_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return new_text_file_source(type, args, kwargs); });
}
PyObject* jsonl_file_source_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return new_jsonl_file_source(type, args, kwargs); });
}

// __reduce__: (TextFileSource, (paths, separator)) or (JsonlFileSource,
// (paths, field)), the paths as str (undecodable bytes through the
// surrogateescape handler, as os.fsdecode gives them).
PyObject* file_source_reduce(PyObject* self, PyObject*) {
  // Without a spec there are no arguments to rebuild the object from, so pickling is refused with
  // a TypeError instead of giving a call that could not reproduce it.
  const SourceSpec* source_spec = reinterpret_cast<FileSourceObject*>(self)->source_spec;
  if (!source_spec) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object: it holds no paths",
                 class_name(self).c_str());
    return nullptr;
  }
  Ref paths(PyList_New(0));
  if (!paths) return nullptr;
  for (const std::string& path : source_spec->paths) {
    Ref text(PyUnicode_DecodeFSDefaultAndSize(path.data(), Py_ssize_t(path.size())));
    if (!text || PyList_Append(paths.get(), text.get()) < 0) return nullptr;
  }
  const input::DocumentFormat& format = source_spec->format;
  // The class follows the stored format, which also decides what the second argument means: a
  // field name as str, a separator as bytes, or None. A source of "a.txt" alone reduces to
  // (TextFileSource, (["a.txt"], None)).
  Ref cls(format.is_jsonl() ? jsonl_file_source_type() : text_file_source_type());
  if (!cls) return nullptr;
  Ref option;
  if (format.is_jsonl()) {
    option = Ref(PyUnicode_FromStringAndSize(format.field.data(), Py_ssize_t(format.field.size())));
  } else if (format.separator) {
    option = Ref(
        PyBytes_FromStringAndSize(format.separator->data(), Py_ssize_t(format.separator->size())));
  } else {
    // None is what separator_argument reads as no separator, so the rebuilt source again makes
    // each file one document.
    option = Ref::borrowed(Py_None);
  }
  if (!option) return nullptr;
  // The O codes take references of their own, so the Refs can drop theirs on return.
  return Py_BuildValue("(O(OO))", cls.get(), paths.get(), option.get());
}

// Defined once on the base and inherited by both concrete types; the reduce function tells them
// apart by format.
PyMethodDef base_methods[] = {
    {"__reduce__", file_source_reduce, METH_NOARGS,
     "__reduce__($self)\n--\n\n"
     "Pickling: the constructor call that makes an equal source (its paths\n"
     "and format; the files themselves are not read)."},
    {nullptr, nullptr, 0, nullptr},
};

const char kFileSourceDoc[] =
    "Base class for file sources. Not directly constructible from Python \xE2\x80\x94\n"
    "use `TextFileSource` or `JsonlFileSource`, which pin down the document\n"
    "format and its parameters. Compression (.gz/.zst) is always detected\n"
    "from the file extension, independent of the source type.";

// CPython reads the first line, up to the "--" and the blank line, as the signature shown by
// help() and inspect. Keep that shape, and keep the defaults in step with separator_argument.
const char kTextFileSourceDoc[] =
    "TextFileSource(paths, separator=None)\n--\n\n"
    "Plain-text files. With `separator`, documents are the pieces between\n"
    "separator occurrences (the separator itself belongs to no document);\n"
    "without one, each file is a single document.";

const char kJsonlFileSourceDoc[] =
    "JsonlFileSource(paths, field=\"text\")\n--\n\n"
    "JSON Lines files: one document per line, text taken from `field`.";

PyType_Slot base_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(file_source_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(file_source_repr)},
    {Py_tp_doc, const_cast<char*>(kFileSourceDoc)},
    {Py_tp_methods, base_methods},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is required for the two concrete types to be derived from this one;
// DISALLOW_INSTANTIATION keeps Python from calling the base, which has no constructor to fill in a
// spec.
PyType_Spec base_spec = {
    "tessark_rs.FileSource",
    sizeof(FileSourceObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    base_slots,
};

// Only the constructor and the doc are given here; the repr and __reduce__ come from the base
// type.
PyType_Slot text_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(text_file_source_new)},
    {Py_tp_doc, const_cast<char*>(kTextFileSourceDoc)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass this type. The size equals the base's
// because no field is added.
PyType_Spec text_spec = {
    "tessark_rs.TextFileSource",
    sizeof(FileSourceObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    text_slots,
};

PyType_Slot jsonl_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(jsonl_file_source_new)},
    {Py_tp_doc, const_cast<char*>(kJsonlFileSourceDoc)},
    {0, nullptr},
};

PyType_Spec jsonl_spec = {
    "tessark_rs.JsonlFileSource",
    sizeof(FileSourceObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    jsonl_slots,
};

// Created on first use and kept by the static for the life of the process. The pointer returned is
// borrowed; the public functions below add a reference for their callers.
PyObject* base_type() {
  static PyObject* type = PyType_FromSpec(&base_spec);
  return type;
}

// Makes a new type on each call, so callers keep the result in a static. The base has to exist
// first, which base_type() sees to.
PyObject* derived_type(PyType_Spec* type_spec) {
  PyObject* base = base_type();
  if (!base) return nullptr;
  return PyType_FromSpecWithBases(type_spec, base);
}

} // namespace

PyObject* file_source_type() { return Py_XNewRef(base_type()); }

PyObject* text_file_source_type() {
  static PyObject* type = derived_type(&text_spec);
  return Py_XNewRef(type);
}

PyObject* jsonl_file_source_type() {
  static PyObject* type = derived_type(&jsonl_spec);
  return Py_XNewRef(type);
}

// Accepts instances of subclasses too. If the type could not be created, the answer is false and
// the exception is cleared, so callers never have to check for one.
bool is_file_source(PyObject* obj) {
  PyObject* type = base_type();
  if (!type) {
    PyErr_Clear();
    return false;
  }
  return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type));
}

// The type test must precede the cast. The result is a copy, so it stays valid whatever becomes of
// the Python object.
std::optional<SourceSpec> file_source_contents(PyObject* obj) {
  if (!is_file_source(obj)) {
    PyErr_Format(PyExc_TypeError, "expected a FileSource, got %s", type_text(obj).c_str());
    return std::nullopt;
  }
  const SourceSpec* source_spec = reinterpret_cast<FileSourceObject*>(obj)->source_spec;
  if (!source_spec) {
    PyErr_SetString(PyExc_TypeError,
                    "the FileSource was not created by TextFileSource or JsonlFileSource");
    return std::nullopt;
  }
  return *source_spec;
}

// `out` is set before the tests, so absent and None both mean ByName. A non-str raises TypeError,
// an unknown word ValueError; the comparison is exact, so "JSONL" is refused.
bool convert_format_choice(PyObject* obj, input::FormatChoice& out) {
  out = input::FormatChoice::ByName;
  if (!obj || obj == Py_None) return true;
  std::string_view text;
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument 'format': expected 'jsonl', 'text' or None, got %s",
                 type_text(obj).c_str());
    return false;
  }
  if (!utf8_of(obj, text)) return false;
  if (text == "jsonl") {
    out = input::FormatChoice::Jsonl;
  } else if (text == "text") {
    out = input::FormatChoice::Text;
  } else {
    PyErr_Format(PyExc_ValueError, "argument 'format': expected 'jsonl', 'text' or None, got %R",
                 obj);
    return false;
  }
  return true;
}

namespace {

// Returns nullopt so that it can end a function with an optional result; given_paths drops that
// value with the comma operator and returns false.
std::nullopt_t source_type_error(PyObject* source) {
  PyErr_Format(PyExc_TypeError,
               "expected a TextFileSource/JsonlFileSource, a path, or a list of paths, got %s",
               type_text(source).c_str());
  return std::nullopt;
}

// The paths of a `source` that is no file source: a single path (a str, or
// an os.PathLike whose path is a str) or a sequence of them; false with the
// exception set.
bool given_paths(PyObject* source, std::vector<std::string>& out) {
  // A str is a sequence, yet here it means one path, so it takes this branch with the objects that
  // are no sequence. bytes goes on to convert_paths, which refuses it.
  if (!PySequence_Check(source) || PyUnicode_Check(source)) {
    Ref path = path_text(source);
    if (!path) {
      // Only a TypeError is replaced by the message listing what a source may be; other
      // exceptions, such as one raised by an object's own __fspath__, stay as they are.
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
      PyErr_Clear();
      return source_type_error(source), false;
    }
    std::string bytes;
    if (!encode_path(path.get(), bytes)) return false;
    out.push_back(std::move(bytes));
    return true;
  }
  if (convert_paths(source, out)) return true;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
  PyErr_Clear();
  return source_type_error(source), false;
}

} // namespace

std::optional<SourceSpec> resolve_source(PyObject* source, input::FormatChoice choice,
                                         const input::PathFormats& formats) {
  std::vector<std::string> given;
  // Filled only from a file source, whose format is already settled; left empty for plain paths,
  // where `choice` and `formats` are there to decide.
  std::optional<input::DocumentFormat> fixed;
  if (is_file_source(source)) {
    // A file source already carries a format, so an explicit one is refused instead of silently
    // overriding it or being ignored.
    if (choice != input::FormatChoice::ByName) {
      PyErr_SetString(PyExc_ValueError,
                      "argument 'format': a file source has its own format (give paths instead)");
      return std::nullopt;
    }
    std::optional<SourceSpec> contents = file_source_contents(source);
    if (!contents) return std::nullopt;
    given = std::move(contents->paths);
    fixed = std::move(contents->format);
  } else if (!given_paths(source, given)) {
    return std::nullopt;
  }
  // Reads the first bytes of every file: without the lock.
  auto resolved = [&] {
    // Everything used while the lock is released is plain C++ data copied out beforehand; no
    // Python object may be touched in this block.
    ReleaseGil unlocked;
    return input::resolve_inputs(given, fixed, choice, formats);
  }();
  // The error is carried out of the unlocked block as a value and raised here, because setting a
  // Python exception needs the lock.
  if (!resolved) {
    raise(resolved.error());
    return std::nullopt;
  }
  // A warnings filter can turn a warning into an exception. PyErr_WarnEx then returns -1 and the
  // whole call fails, though the inputs were resolved.
  for (const std::string& skipped : resolved->skipped)
    if (PyErr_WarnEx(PyExc_RuntimeWarning, skipped.c_str(), 1) < 0) return std::nullopt;
  return SourceSpec{std::move(resolved->paths), std::move(resolved->format)};
}

namespace {

// Indices into `bound`: 0 inputs, 1 format, 2 field, 3 separator.
const char* const kFileSourceParams[] = {"inputs", "format", "field", "separator"};

// file_source(inputs, *, format=None, field="text", separator=None)
PyObject* file_source_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  PyObject* bound[4];
  if (!bind({"file_source", kFileSourceParams, 1, 1}, args, nargs, kwnames, bound)) return nullptr;
  return guarded([&]() -> PyObject* {
    input::FormatChoice choice;
    if (!convert_format_choice(bound[1], choice)) return nullptr;
    input::PathFormats formats;
    // Both formats are prepared before it is known which one the files need, so a bad separator
    // raises even when the inputs turn out to be JSON Lines.
    if (!field_argument(bound[2], formats.jsonl) || !separator_argument(bound[3], formats.text))
      return nullptr;
    std::optional<SourceSpec> source = resolve_source(bound[0], choice, formats);
    if (!source) return nullptr;
    // The class follows the resolved format, not the kind of argument given, so the repr, pickling
    // and type of the result agree. The instance is made directly, without going through the
    // Python constructor again.
    Ref cls(source->format.is_jsonl() ? jsonl_file_source_type() : text_file_source_type());
    if (!cls) return nullptr;
    return new_instance(reinterpret_cast<PyTypeObject*>(cls.get()), std::move(*source));
  });
}

// Must have static lifetime: a CPython function object keeps a pointer to its PyMethodDef instead
// of copying it.
PyMethodDef file_source_def = {
    "file_source", fastcall(file_source_function), kFastCall,
    "file_source(inputs, *, format=None, field='text', separator=None)\n--\n\n"
    "The file source that `inputs` stand for, as every reader of the module\n"
    "reads them: a JsonlFileSource or a TextFileSource over the files, with\n"
    "directories and glob patterns expanded in sorted order. `inputs` is a\n"
    "path, a list of paths, or a file source (kept in its own format).\n"
    "\n"
    "format: None reads files by their names: JSON Lines when every name\n"
    "ends in .jsonl, .json or .ndjson (each optionally .gz, .zst, .zstd),\n"
    "plain text otherwise; 'jsonl' or 'text' reads them all so. field is\n"
    "the JSON Lines key of the text; separator cuts plain text into\n"
    "documents (None: each file is one document).\n"
    "\n"
    "Raises ValueError for a file this build does not read (a name such as\n"
    ".parquet, .arrow, .npy, .bin, .zip or .tar unless a format is given,\n"
    "or first bytes that are such a file's, or compressed data under a name\n"
    "without its suffix) and for names that mix JSON Lines and plain text,\n"
    "MissingFileError for a pattern or directory that names no file."};

} // namespace

PyObject* make_file_source_function(PyObject* module) {
  return make_module_function(&file_source_def, module);
}

} // namespace tessark::py
