// `train_bpe`, `pretokenized_counts`, `save_counts` and `load_counts`: argument conversion, the
// call into the training core with the interpreter lock released (it reads only immutable bytes
// objects and copies of the other arguments), and the conversion of the results.
#include "bpe_train/merge_loop.hpp"
#include "bpe_train/pretoken_counts.hpp"
#include "lib/arrays.hpp"
#include "lib/console.hpp"
#include "lib/file_source.hpp"
#include "lib/registry.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tessark::py {
namespace {

// The contents of a bytes object (which cannot change while referenced).
std::string_view bytes_view(PyObject* bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) {
    PyErr_Clear();
    return {};
  }
  return {data, size_t(size)};
}

// One (bytes, int) pair of counts; TypeError / ValueError naming entry `k`.
bool convert_count_entry(PyObject* item, Py_ssize_t k, std::pair<std::string, uint64_t>& out) {
  const std::string what = "entry " + std::to_string(k);
  Ref piece, count;
  if (!pair_items(item, what, "(bytes, int)", piece, count)) return false;
  if (!PyBytes_Check(piece.get()) || !PyLong_Check(count.get())) {
    PyErr_Format(PyExc_TypeError, "%s: expected a (bytes, int) pair, got (%s, %s)", what.c_str(),
                 type_text(piece.get()).c_str(), type_text(count.get()).c_str());
    return false;
  }
  const unsigned long long n = PyLong_AsUnsignedLongLong(count.get());
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    Ref text(PyObject_Repr(count.get()));
    PyErr_Format(PyExc_ValueError, "%s: the count %U is not in 0..2**64-1", what.c_str(),
                 text.get());
    return false;
  }
  out = {std::string(bytes_view(piece.get())), uint64_t(n)};
  return true;
}

// Word counts: a mapping of bytes to int, or an iterable of (bytes, int).
bool convert_counts(PyObject* obj, bpe_train::CountEntries& out) {
  Ref items;
  if (PyDict_Check(obj) || (PyMapping_Check(obj) && PyObject_HasAttrString(obj, "items"))) {
    items = Ref(PyMapping_Items(obj));
  } else {
    items = Ref(PySequence_List(obj));
  }
  if (!items) return false;
  return collect_items(items.get(), out, convert_count_entry);
}

bool is_path_like(PyObject* obj) {
  return PyUnicode_Check(obj) || PyObject_HasAttrString(obj, "__fspath__");
}

// in_data: a FileSource (its files, directories and patterns expanded and
// every file checked readable, as file encoding takes them), bytes (counted
// in place), a path as every path argument of the module takes it, or word
// counts (a mapping, or an iterable of (bytes, int)).
bool convert_in_data(PyObject* in_data, const char* name, bpe_train::TrainInput& out) {
  if (is_file_source(in_data)) {
    std::optional<SourceSpec> source_spec = resolve_source(in_data);
    if (!source_spec) return false;
    out = bpe_train::FilesInput{std::move(source_spec->paths), std::move(source_spec->format)};
    return true;
  }
  if (PyBytes_Check(in_data)) {
    out = bpe_train::BytesInput{bytes_view(in_data)};
    return true;
  }
  // bytes-like objects other than bytes are refused below, not read as counts.
  if (!is_path_like(in_data) && !PyObject_CheckBuffer(in_data)) {
    Ref iterator(PyObject_GetIter(in_data));
    if (iterator) {
      bpe_train::CountsInput counts;
      if (!convert_counts(in_data, counts.entries)) {
        annotate_argument(name);
        return false;
      }
      out = std::move(counts);
      return true;
    }
    PyErr_Clear();
  }
  std::string path;
  if (!path_argument(in_data, name, path)) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError,
                   "%s must be bytes, a path, a FileSource, or word counts (a mapping or an "
                   "iterable of (bytes, int))",
                   name);
    }
    return false;
  }
  out = bpe_train::PathInput{std::move(path)};
  return true;
}

bool convert_special_tokens(PyObject* value, std::vector<std::string>& out) {
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "expected a sequence of str, got a str");
    return false;
  }
  if (!PySequence_Check(value)) {
    PyErr_Format(PyExc_TypeError, "expected a sequence of str, got %s", type_text(value).c_str());
    return false;
  }
  const Py_ssize_t n = PySequence_Size(value);
  if (n < 0) return false;
  out.reserve(size_t(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    Ref item(PySequence_GetItem(value, k));
    if (!item) return false;
    if (!PyUnicode_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "expected str, got %s", type_text(item.get()).c_str());
      return false;
    }
    std::string_view text;
    if (!utf8_of(item.get(), text)) return false;
    out.emplace_back(text);
  }
  return true;
}

// None or absent -> nullopt; bytes -> its contents; anything else TypeError.
bool convert_separator(PyObject* value, std::optional<std::string_view>& out) {
  if (!value || value == Py_None) return true;
  if (!PyBytes_Check(value)) {
    PyErr_Format(PyExc_TypeError, "expected bytes or None, got %s", type_text(value).c_str());
    return false;
  }
  out = bytes_view(value);
  return true;
}

PyObject* training_result(const bpe_train::TrainingResult& result) {
  std::vector<std::pair<size_t, std::string_view>> entries;
  entries.reserve(result.vocab.size());
  for (size_t id = 0; id < result.vocab.size(); ++id) entries.emplace_back(id, result.vocab[id]);
  Ref vocab(id_bytes_dict(entries));
  if (!vocab) return nullptr;
  Ref merges(byte_pair_list(result.merges));
  if (!merges) return nullptr;
  return PyTuple_Pack(2, vocab.get(), merges.get());
}

// progress: absent means true, else its truth value; -1 with the error set.
int convert_progress(PyObject* value) {
  const int progress = value ? PyObject_IsTrue(value) : 1;
  if (progress < 0) annotate_argument("progress");
  return progress;
}

const char* const kTrainParams[] = {"in_data",      "vocab_size", "special_tokens",
                                    "tie_breaking", "separator",  "progress"};

PyObject* train_with(PyObject* const* bound) {
  const int progress = convert_progress(bound[5]);
  if (progress < 0) return nullptr;
  bpe_train::TrainOptions options;
  {
    Ref index(PyNumber_Index(bound[1]));
    const unsigned long long value = index ? PyLong_AsUnsignedLongLong(index.get()) : 0;
    if (!index || (value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      annotate_argument("vocab_size");
      return nullptr;
    }
    options.vocab_size = value;
  }
  if (!convert_special_tokens(bound[2], options.special_tokens)) {
    annotate_argument("special_tokens");
    return nullptr;
  }
  std::string_view tie_breaking = "huggingface";
  if (bound[3]) {
    if (!PyUnicode_Check(bound[3])) {
      PyErr_Format(PyExc_TypeError, "expected str, got %s", type_text(bound[3]).c_str());
      annotate_argument("tie_breaking");
      return nullptr;
    }
    if (!utf8_of(bound[3], tie_breaking)) {
      annotate_argument("tie_breaking");
      return nullptr;
    }
  }
  std::optional<std::string_view> separator;
  if (!convert_separator(bound[4], separator)) {
    annotate_argument("separator");
    return nullptr;
  }

  Result<bpe_train::TieBreaking> rule =
      bpe_train::check_train_arguments(options.vocab_size, tie_breaking);
  if (!rule) return raise(rule.error());
  options.tie_breaking = *rule;

  bpe_train::TrainInput input;
  if (!convert_in_data(bound[0], "in_data", input)) return nullptr;

  auto result = run_reporting(progress, [&](Reporter& reporter) {
    return bpe_train::train_bpe(input, options, separator, reporter);
  });
  if (!result) return nullptr;
  if (!*result) return raise(result->error());
  return training_result(**result);
}

PyObject* train_bpe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[6];
  if (!bind({"train_bpe", kTrainParams, 3, 5}, args, nargs, kwnames, bound)) return nullptr;
  return guarded([&] { return train_with(bound); });
}

const char* const kCountsParams[] = {"text", "separator", "progress"};

// [(bytes, count), ...] of the counts.
template <class Counts> PyObject* count_list(const Counts& counts) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [piece, count] : counts) {
    Ref item(Py_BuildValue("(y#K)", piece.data(), Py_ssize_t(piece.size()),
                           static_cast<unsigned long long>(count)));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* count_pieces(PyObject* const* bound) {
  const int progress = convert_progress(bound[2]);
  if (progress < 0) return nullptr;
  std::optional<std::string_view> separator;
  if (!convert_separator(bound[1], separator)) {
    annotate_argument("separator");
    return nullptr;
  }
  bpe_train::TrainInput input;
  if (!convert_in_data(bound[0], "text", input)) return nullptr;
  auto counts = run_reporting(progress, [&](Reporter& reporter) {
    return bpe_train::count_words(input, separator, reporter);
  });
  if (!counts) return nullptr;
  if (!*counts) return raise(counts->error());
  Ref list(count_list((*counts)->counts));
  if (!list) return nullptr;
  if (auto unchanged = (*counts)->unchanged(); !unchanged) return raise(unchanged.error());
  return list.release();
}

PyObject* pretokenized_counts(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  PyObject* bound[3];
  if (!bind({"pretokenized_counts", kCountsParams, 1, 2}, args, nargs, kwnames, bound))
    return nullptr;
  return guarded([&] { return count_pieces(bound); });
}

const char* const kSaveCountsParams[] = {"counts", "path"};

PyObject* save_counts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[2];
  if (!bind({"save_counts", kSaveCountsParams, 2}, args, nargs, kwnames, bound)) return nullptr;
  return guarded([&]() -> PyObject* {
    bpe_train::CountEntries entries;
    if (PyBytes_Check(bound[0]) || PyUnicode_Check(bound[0]) ||
        !convert_counts(bound[0], entries)) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "expected a mapping or an iterable of (bytes, int), got %s",
                     type_text(bound[0]).c_str());
      annotate_argument("counts");
      return nullptr;
    }
    std::string path;
    if (!path_argument(bound[1], "path", path)) return nullptr;
    Result<void> saved = [&] {
      ReleaseGil unlocked;
      return bpe_train::save_counts(std::move(entries), path);
    }();
    if (!saved) return raise(saved.error());
    Py_RETURN_NONE;
  });
}

const char* const kLoadCountsParams[] = {"path"};

PyObject* load_counts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind({"load_counts", kLoadCountsParams, 1}, args, nargs, kwnames, bound)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string path;
    if (!path_argument(bound[0], "path", path)) return nullptr;
    Result<bpe_train::CountEntries> entries = [&] {
      ReleaseGil unlocked;
      return bpe_train::load_counts(path);
    }();
    if (!entries) return raise(entries.error());
    return count_list(*entries);
  });
}

PyMethodDef save_counts_def = {
    "save_counts", fastcall(save_counts), kFastCall,
    "save_counts(counts, path)\n--\n\n"
    "Writes word counts (a mapping of bytes to int, or an iterable of\n"
    "(bytes, int) such as pretokenized_counts returns) to a counts file at\n"
    "`path`: equal pretokens summed, zero counts dropped, entries in byte\n"
    "order, so equal counts give equal files. The layout: \"TSKC\", the\n"
    "format version (uint32, little-endian), the entry count (uint64), then\n"
    "per entry the pretoken's length (unsigned LEB128 varint), its bytes and\n"
    "its count (varint), and last a CRC-32 of everything before (uint32).\n"
    "The file is written under a temporary name and renamed when complete.\n"
    "\n"
    "Raises TypeError for counts of another shape, ValueError for a negative\n"
    "count or a sum past 2**64-1, a FileReadError (an OSError) when the file\n"
    "cannot be written."};

PyMethodDef load_counts_def = {
    "load_counts", fastcall(load_counts), kFastCall,
    "load_counts(path)\n--\n\n"
    "The word counts of a file save_counts wrote: a list of (bytes, int) in\n"
    "byte order, which train_bpe and pretokenized_counts take as input.\n"
    "\n"
    "Raises ValueError naming the file for anything but a complete counts\n"
    "file (wrong magic, a newer version, a checksum mismatch, a cut-off or\n"
    "out-of-order entry), a FileReadError (an OSError) when it cannot be read."};

PyMethodDef train_bpe_def = {
    "train_bpe", fastcall(train_bpe), kFastCall,
    "train_bpe(in_data, vocab_size, special_tokens, tie_breaking=\"huggingface\", "
    "separator=None, *, progress=True)\n--\n\n"
    "Train a byte-level BPE vocabulary of `vocab_size` tokens and return\n"
    "(vocab, merges): vocab a dict {id: bytes} (the special tokens first,\n"
    "then the 256 bytes, then one token per merge), merges a list of\n"
    "(left bytes, right bytes) in merge order.\n"
    "\n"
    "`in_data` is bytes (documents joined by `separator`, default\n"
    "b\"<|endoftext|>\"), a path (plain text split at `separator`, JSON\n"
    "Lines with the text in \"text\" when its name ends in .jsonl, .json or\n"
    ".ndjson; .gz, .zst and .zstd are decompressed first), a TextFileSource\n"
    "/ JsonlFileSource (directories and glob patterns expanded), or word\n"
    "counts: a mapping of pretoken bytes to int or\n"
    "an iterable of (bytes, int), such as pretokenized_counts and\n"
    "load_counts return (equal pretokens summed). Pretokens are cut with the\n"
    "r50k pattern, so the counts of the parts of a corpus cut between\n"
    "documents sum to the counts of the whole, and train to the same merges. `special_tokens`\n"
    "is a sequence of str. `tie_breaking` orders pairs of equal count:\n"
    "\"huggingface\" (the merges of HuggingFace tokenizers' BpeTrainer),\n"
    "\"raw_token_ids\" or \"assembled_bytes\". Progress goes to sys.stderr\n"
    "(the word count to sys.stdout) unless `progress` is false.\n"
    "\n"
    "Raises TypeError for arguments of the wrong type, ValueError for an\n"
    "unknown tie_breaking, a file this build does not read (a .parquet\n"
    "path, Parquet or other binary data; file_source says which) and the\n"
    "line of a bad JSON Lines record, and OSError naming a file that cannot\n"
    "be read."};

PyMethodDef pretokenized_counts_def = {
    "pretokenized_counts", fastcall(pretokenized_counts), kFastCall,
    "pretokenized_counts(text, separator=None, *, progress=True)\n--\n\n"
    "The r50k pretokens of `text` with how often each occurs: a list of\n"
    "(pretoken bytes, count) in no particular order, what train_bpe counts\n"
    "before it merges. `text` is anything train_bpe takes: bytes (documents\n"
    "joined by `separator`, default b\"<|endoftext|>\", which no pretoken\n"
    "crosses), a path (.gz, .zst, .zstd decompressed), a file source, or\n"
    "word counts (summed). Counting runs on all cores and reports its\n"
    "progress on sys.stderr unless `progress` is false. Raises as train_bpe\n"
    "does for its input."};

} // namespace

PyObject* make_train_bpe_function(PyObject* module) {
  return make_module_function(&train_bpe_def, module);
}

PyObject* make_save_counts_function(PyObject* module) {
  return make_module_function(&save_counts_def, module);
}

PyObject* make_load_counts_function(PyObject* module) {
  return make_module_function(&load_counts_def, module);
}

PyObject* make_pretokenized_counts_function(PyObject* module) {
  return make_module_function(&pretokenized_counts_def, module);
}

} // namespace tessark::py
