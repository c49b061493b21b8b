// write_shards' options and result, and plan_shard_groups.
#include "lib/shards.hpp"

#include "encode/shard_files.hpp"
#include "encode/shard_groups.hpp"
#include "encode/shard_lock.hpp"
#include "input/path_expansion.hpp"
#include "lib/file_source.hpp"
#include "lib/registry.hpp"

namespace tessark::py {
namespace {

// A positive int, or the default when absent or None.
bool positive_argument(PyObject* obj, const char* name, uint64_t& out) {
  // Leaves `out` untouched when nothing is given, so callers must store the default in it first.
  if (!obj || obj == Py_None) return true;
  // Accepts an int or anything with __index__, such as a numpy integer; a float is refused even
  // when whole, like 3.0.
  Ref index(PyNumber_Index(obj));
  if (!index) {
    annotate_argument(name);
    return false;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // A negative int or one of 2^64 and above sets OverflowError. The pending error is tested rather
  // than the return value, because the error value 2^64-1 is also a valid input. Both cases and
  // zero end in the same ValueError, so -5 and 0 read alike to the user.
  if (PyErr_Occurred() || value == 0) {
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "argument '%s': expected a positive integer", name);
    return false;
  }
  out = value;
  return true;
}

bool convert_eos(PyObject* obj, const ShardVocabulary& vocabulary, encode::ShardRun& run) {
  // Without a value the run keeps the eos setting it came with.
  if (!obj || obj == Py_None) return true;
  if (PyUnicode_Check(obj)) {
    std::string_view text;
    if (!utf8_of(obj, text)) return false;
    // The text has to be one entry of the vocabulary; it is not encoded, so a string that would
    // take several tokens is refused.
    const std::optional<uint32_t> id = vocabulary.token_id(text);
    if (!id) {
      PyErr_Format(PyExc_ValueError, "argument 'eos': %R is no single token", obj);
      return false;
    }
    run.settings.eos = *id;
    return true;
  }
  // Stricter than positive_argument: __index__ is not enough, so a numpy.int64 is a TypeError
  // here.
  if (!PyLong_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument 'eos': expected str or int, got %s",
                 type_text(obj).c_str());
    return false;
  }
  const long long id = PyLong_AsLongLong(obj);
  // -1 is both the error value and a possible input, so the pending exception decides. A plain -1
  // goes on to the range check, while an int too large for long long leaves with its
  // OverflowError.
  if (id == -1 && PyErr_Occurred()) return false;
  // With a vocab_size of 50000, id 49999 passes and 50000 is refused. The narrowing to uint32_t
  // below loses nothing as long as vocab_size is at most 2^32.
  if (id < 0 || uint64_t(id) >= vocabulary.vocab_size) {
    PyErr_Format(PyExc_ValueError, "argument 'eos': id %lld is not below vocab_size %llu", id,
                 static_cast<unsigned long long>(vocabulary.vocab_size));
    return false;
  }
  run.settings.eos = uint32_t(id);
  return true;
}

// shard_format: None ("npy"), "npy", "megatron" or "flat".
bool convert_shard_format(PyObject* obj, encode::ShardRun& run) {
  if (!obj || obj == Py_None) return true;
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError,
                 "argument 'shard_format': expected 'npy', 'megatron' or 'flat', got %s",
                 type_text(obj).c_str());
    return false;
  }
  std::string_view text;
  if (!utf8_of(obj, text)) return false;
  const std::optional<encode::ShardFormat> format = encode::shard_format_of(text);
  if (!format) {
    PyErr_Format(PyExc_ValueError,
                 "argument 'shard_format': expected 'npy', 'megatron' or 'flat', got %R", obj);
    return false;
  }
  run.settings.format = *format;
  return true;
}

// verify: None ("checksum"), "checksum" or "size".
bool convert_verify(PyObject* obj, encode::ShardRun& run) {
  if (!obj || obj == Py_None) return true;
  // Stays empty for anything but a str, so such a value matches neither name and falls through to
  // the error at the end, which picks TypeError or ValueError by the type.
  std::string_view text;
  if (PyUnicode_Check(obj) && !utf8_of(obj, text)) return false;
  if (text == "checksum" || text == "size") {
    run.verify = text == "size" ? encode::ShardVerify::Size : encode::ShardVerify::Checksum;
    return true;
  }
  PyErr_Format(PyUnicode_Check(obj) ? PyExc_ValueError : PyExc_TypeError,
               "argument 'verify': expected 'checksum' or 'size', got %R", obj);
  return false;
}

// dtype: None (uint16 when the vocabulary fits, else uint32, or int32 for
// the megatron format, which has no uint32), "uint16", "uint32", "int32", or
// anything numpy.dtype() reads as one of them.
bool convert_dtype(PyObject* obj, uint64_t vocab_size, encode::ShardRun& run) {
  using encode::ElementType;
  // Ids run from 0 to vocab_size - 1, so a vocabulary of exactly 65536 still fits: its highest id
  // is 65535.
  const bool fits = vocab_size <= 65536;
  // Read from the run, so convert_shard_format must have stored its result before this is called.
  const encode::ShardFormat format = run.settings.format;
  if (!obj || obj == Py_None) {
    ElementType wide = ElementType::UInt32;
    // Asks the format itself instead of testing for megatron by name. A vocabulary of 100000 gets
    // uint32, or int32 where the format refuses that; one of 50000 gets uint16 and `wide` goes
    // unused.
    if (encode::format_refuses_dtype(format, wide)) wide = ElementType::Int32;
    run.settings.dtype = fits ? ElementType::UInt16 : wide;
    return true;
  }
  constexpr const char* kExpected = "expected 'uint16', 'uint32' or 'int32'";
  Ref name;
  if (PyUnicode_Check(obj)) {
    // Takes a reference of its own, so that `name` owns one in both branches and can release it
    // the same way.
    name = Ref::borrowed(obj);
  } else {
    // numpy brings the accepted spellings to one name: the class numpy.uint16 becomes "uint16".
    // Each step runs only if the one before succeeded, so the single test of `name` covers them
    // all, and whatever went wrong, a failed import included, is replaced by the TypeError.
    Ref numpy(PyImport_ImportModule("numpy"));
    Ref dtype(numpy ? PyObject_CallMethod(numpy.get(), "dtype", "O", obj) : nullptr);
    name = Ref(dtype ? PyObject_GetAttrString(dtype.get(), "name") : nullptr);
    if (!name) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "argument 'dtype': %s, got %s", kExpected,
                   type_text(obj).c_str());
      return false;
    }
  }
  std::string_view text;
  if (!utf8_of(name.get(), text)) return false;
  const std::optional<ElementType> type = encode::id_type_of(text);
  if (!type) {
    PyErr_Format(PyExc_ValueError, "argument 'dtype': %s, got %R", kExpected, obj);
    return false;
  }
  run.settings.dtype = *type;
  // An explicit uint16 is held to the same limit as the default: with 70000 tokens the higher ids
  // would not fit in two bytes.
  if (*type == ElementType::UInt16 && !fits) {
    PyErr_Format(PyExc_ValueError,
                 "argument 'dtype': uint16 cannot hold the ids of a vocabulary of %llu tokens",
                 static_cast<unsigned long long>(vocab_size));
    return false;
  }
  if (const std::optional<std::string> refused = encode::format_refuses_dtype(format, *type)) {
    PyErr_Format(PyExc_ValueError, "argument 'dtype': %s", refused->c_str());
    return false;
  }
  return true;
}

// groups: None, or a sequence of group numbers (the run's share of the plan).
bool convert_groups(PyObject* obj, encode::ShardRun& run) {
  // None assigns nothing, whereas an empty sequence does assign an empty share.
  if (!obj || obj == Py_None) return true;
  // str and bytes pass PySequence_Check too, so they are refused by name; the items of bytes are
  // ints, and b"\x01" would otherwise be taken for group 1.
  if (PyUnicode_Check(obj) || PyBytes_Check(obj) || !PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument 'groups': expected a sequence of int, got %s",
                 type_text(obj).c_str());
    return false;
  }
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return false;
  std::vector<uint64_t> share;
  for (Py_ssize_t k = 0; k < n; ++k) {
    Ref item(PySequence_GetItem(obj, k));
    // If fetching the item failed, the index step is skipped and its exception is the one
    // annotated below.
    Ref index(item ? PyNumber_Index(item.get()) : nullptr);
    if (!index) {
      annotate_argument("groups");
      return false;
    }
    const unsigned long long group = PyLong_AsUnsignedLongLong(index.get());
    // Zero is allowed here, unlike in positive_argument, because groups are numbered from 0. Order
    // and duplicates are kept as given, and no upper bound is checked at this point.
    if (PyErr_Occurred()) {
      PyErr_Clear();
      PyErr_SetString(PyExc_ValueError, "argument 'groups': expected group numbers >= 0");
      return false;
    }
    share.push_back(group);
  }
  // Moved in only after the last item has converted, so a failure part way leaves the run's share
  // as it was.
  run.share = std::move(share);
  return true;
}

// The order fixes the indexes into `bound` below: 0 paths, 1 group_bytes, 2 format.
const char* const kPlanParams[] = {"paths", "group_bytes", "format"};

PyObject* plan_shard_groups(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[3];
  // One parameter is required and two may be positional, which makes `format` keyword-only.
  // `bound` must have as many places as kPlanParams has names, or bind raises SystemError.
  if (!bind({"plan_shard_groups", kPlanParams, 1, 2}, args, nargs, kwnames, bound)) return nullptr;
  return guarded([&]() -> PyObject* {
    uint64_t group_bytes = encode::kDefaultGroupBytes;
    if (!positive_argument(bound[1], "group_bytes", group_bytes)) return nullptr;
    input::FormatChoice choice;
    // Comes before resolve_source, which needs the choice to resolve the paths.
    if (!convert_format_choice(bound[2], choice)) return nullptr;
    std::optional<SourceSpec> source = resolve_source(bound[0], choice);
    if (!source) return nullptr;
    auto inputs = encode::describe_inputs(source->paths);
    if (!inputs) return raise(inputs.error());
    std::vector<uint64_t> sizes;
    for (const encode::InputFile& input : *inputs) sizes.push_back(input.size);
    Ref groups(PyList_New(0));
    if (!groups) return nullptr;
    // The planner sees sizes only and returns indexes, which are used on source->paths, so `sizes`
    // must keep the order of the paths. Following the packing rule in the docstring, sizes 600,
    // 600 and 300 with group_bytes 1000 give [0, 1] and [2].
    for (const std::vector<size_t>& group : encode::plan_groups(sizes, group_bytes)) {
      Ref paths(PyList_New(0));
      // The inner list is appended while still empty; `groups` takes its own reference to the same
      // object, so the paths added below show up in it. On an early return the Refs free both
      // lists.
      if (!paths || PyList_Append(groups.get(), paths.get()) < 0) return nullptr;
      for (const size_t i : group) {
        const std::string& path = source->paths[i];
        // Decodes with the file-system codec, so a name that is not valid text keeps its bytes as
        // surrogate escapes and can be passed back to write_shards.
        Ref text(PyUnicode_DecodeFSDefaultAndSize(path.data(), Py_ssize_t(path.size())));
        if (!text || PyList_Append(paths.get(), text.get()) < 0) return nullptr;
      }
    }
    return groups.release();
  });
}

// The group_bytes default in the signature is plain text; the one in effect is
// encode::kDefaultGroupBytes, so the two must be changed together.
PyMethodDef plan_shard_groups_def = {
    "plan_shard_groups", fastcall(plan_shard_groups), kFastCall,
    "plan_shard_groups(paths, group_bytes=1073741824, *, format=None)\n--\n\n"
    "The groups write_shards makes of these input files: a list of lists\n"
    "of paths. `paths` and `format` are what write_shards takes (a file\n"
    "source, a path or a list of paths; directories and glob patterns\n"
    "expanded in sorted order). The files are packed in order: a group\n"
    "takes files until its bytes on disk reach group_bytes (it closes at\n"
    "the first file end at or past that size, never splitting a file); the\n"
    "last group takes the rest. Group i of this list writes the shards shard-<i>-*, so machines\n"
    "given whole groups produce the files one machine would.\n"
    "\n"
    "Raises OSError naming a file that cannot be examined, ValueError for a\n"
    "file this build does not read (as file_source says), TypeError for a\n"
    "wrong argument."};

const char* const kManifestParams[] = {"out_dir", "manifest"};

PyObject* write_shard_manifest(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  PyObject* bound[2];
  if (!bind({"write_shard_manifest", kManifestParams, 2}, args, nargs, kwnames, bound))
    return nullptr;
  return guarded([&]() -> PyObject* {
    std::string out_dir;
    if (!path_argument(bound[0], "out_dir", out_dir)) return nullptr;
    Ref json(PyImport_ImportModule("json"));
    // Turns the dict into JSON text so that the manifest parser does the checking, instead of
    // walking Python objects here. A value that json cannot serialize fails at this step, with the
    // argument's name added to its error.
    Ref text(json ? PyObject_CallMethod(json.get(), "dumps", "O", bound[1]) : nullptr);
    std::string_view view;
    if (!text || !utf8_of(text.get(), view)) {
      annotate_argument("manifest");
      return nullptr;
    }
    const std::optional<encode::ShardManifest> manifest = encode::parse_manifest(view);
    // Reached with valid JSON of the wrong form, such as an empty list.
    if (!manifest) {
      PyErr_SetString(PyExc_ValueError,
                      "argument 'manifest': not a shard manifest (write_shards' result)");
      return nullptr;
    }
    // Not while a run of the whole plan writes the folder.
    auto lock = encode::ShardFolderLock::manifest(out_dir);
    // `lock` is not used again but has to stay in scope: it is held until the lambda returns,
    // after the manifest has been written.
    if (!lock) return raise(lock.error());
    const Result<void> written = encode::write_manifest(out_dir, *manifest);
    if (!written) return raise(written.error());
    Py_RETURN_NONE;
  });
}

PyMethodDef write_shard_manifest_def = {
    "write_shard_manifest", fastcall(write_shard_manifest), kFastCall,
    "write_shard_manifest(out_dir, manifest)\n--\n\n"
    "Write `manifest` (a dict of the form write_shards returns) as\n"
    "out_dir/manifest.json, exactly as write_shards writes its own: for a\n"
    "cluster driver that ran the groups of a plan on several machines\n"
    "(write_shards(..., groups=...)) and records the groups done. Written\n"
    "under a temporary name, synced and renamed.\n"
    "\n"
    "Raises ValueError when `manifest` is not a shard manifest, OSError\n"
    "when the file cannot be written."};

} // namespace

// `values` is read by position and needs ten places: out_dir, eos, dtype, shard_tokens, threads,
// group_bytes, window_bytes, groups, shard_format, verify. The caller's parameter list must keep
// that order. On false an exception is set and `run` may be partly filled, so it should not be
// used.
bool convert_shard_options(PyObject* const* values, const ShardVocabulary& vocabulary,
                           encode::ShardRun& run) {
  if (!path_argument(values[0], "out_dir", run.out_dir)) return false;
  run.settings.vocab_size = vocabulary.vocab_size;
  // Defaults go in before the conversions, which leave a setting alone when its argument is
  // absent.
  run.settings.shard_tokens = encode::kDefaultShardTokens;
  run.settings.group_bytes = encode::kDefaultGroupBytes;
  // Zero threads can only mean "not given", since positive_argument refuses a 0 from the user. The
  // window starts from the run's own value for the same reason.
  uint64_t threads = 0, window = run.window_bytes;
  // shard_format is converted first, out of parameter order, because convert_dtype chooses and
  // checks the type against run.settings.format. The chain stops at the first failure, leaving
  // that exception pending.
  if (!convert_shard_format(values[8], run) || !convert_eos(values[1], vocabulary, run) ||
      !convert_dtype(values[2], vocabulary.vocab_size, run) ||
      !positive_argument(values[3], "shard_tokens", run.settings.shard_tokens) ||
      !positive_argument(values[4], "threads", threads) ||
      !positive_argument(values[5], "group_bytes", run.settings.group_bytes) ||
      !positive_argument(values[6], "window_bytes", window) || !convert_groups(values[7], run) ||
      !convert_verify(values[9], run))
    return false;
  run.threads = size_t(threads);
  run.window_bytes = size_t(window);
  return true;
}

// The reverse of write_shard_manifest's json.dumps step: the dict is parsed from the manifest's
// JSON text, so it has the form that function accepts.
PyObject* manifest_dict(const encode::ShardManifest& manifest) {
  const std::string text = encode::manifest_json(manifest);
  Ref json(PyImport_ImportModule("json"));
  if (!json) return nullptr;
  // "s#" takes the length as Py_ssize_t because py.hpp defines PY_SSIZE_T_CLEAN before Python.h; a
  // length of another width would be misread from the variable arguments.
  return PyObject_CallMethod(json.get(), "loads", "s#", text.data(), Py_ssize_t(text.size()));
}

// Passes the address of a static definition, which has to outlive the function object because
// CPython stores the pointer and not a copy.
PyObject* make_plan_shard_groups_function(PyObject* module) {
  return make_module_function(&plan_shard_groups_def, module);
}

PyObject* make_write_shard_manifest_function(PyObject* module) {
  return make_module_function(&write_shard_manifest_def, module);
}

} // namespace tessark::py
