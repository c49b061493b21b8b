// `train_bpe`, `pretokenized_counts`, `save_counts` and `load_counts`: argument conversion, the
// call into the training core with the interpreter lock released (it reads only immutable bytes
// objects and copies of the other arguments), and the conversion of the results.
#include "bpe/byte_alphabet.hpp"
#include "bpe_train/merge_loop.hpp"
#include "bpe_train/pretoken_counts.hpp"
#include "lib/arrays.hpp"
#include "lib/console.hpp"
#include "lib/file_source.hpp"
#include "lib/registry.hpp"
#include "pretokenize/split_patterns.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tessark::py {
namespace {

// The contents of a bytes object (which cannot change while referenced).
std::string_view bytes_view(PyObject* bytes) {
  // A null result from the size form is not possible for embedded zero bytes: asking for the size
  // as well makes Python accept them, so b"a\0b" comes back as three bytes rather than an error.
  char* data = nullptr;
  Py_ssize_t size = 0;
  // The callers here test PyBytes_Check first, so this branch is a fallback. It clears the
  // TypeError so that no exception stays pending behind a normal return, and yields an empty view.
  if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) {
    PyErr_Clear();
    return {};
  }
  // The view owns nothing. It stays valid while the bytes object is referenced, which is why code
  // that drops its reference soon copies the contents first.
  return {data, size_t(size)};
}

// One (bytes, int) pair of counts; TypeError / ValueError naming entry `k`.
bool convert_count_entry(PyObject* item, Py_ssize_t k, std::pair<std::string, uint64_t>& out) {
  const std::string what = "entry " + std::to_string(k);
  Ref piece, count;
  if (!pair_items(item, what, "(bytes, int)", piece, count)) return false;
  // PyLong_Check also accepts bool, a subclass of int, so (b"a", True) passes as a count of 1.
  // convert_count below is stricter and refuses bools.
  if (!PyBytes_Check(piece.get()) || !PyLong_Check(count.get())) {
    PyErr_Format(PyExc_TypeError, "%s: expected a (bytes, int) pair, got (%s, %s)", what.c_str(),
                 type_text(piece.get()).c_str(), type_text(count.get()).c_str());
    return false;
  }
  // The error value of this call, all 64 bits set, is also a legal count. Only a pending exception
  // tells them apart: 2**64-1 returns the same bits with no error and is kept, while -1 and 2**64
  // raise OverflowError, which is replaced by a ValueError showing the number.
  const unsigned long long n = PyLong_AsUnsignedLongLong(count.get());
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    Ref text(PyObject_Repr(count.get()));
    PyErr_Format(PyExc_ValueError, "%s: the count %U is not in 0..2**64-1", what.c_str(),
                 text.get());
    return false;
  }
  // The piece is copied into a string of its own, so the entry no longer depends on the Python
  // object and can be used once the interpreter lock is released.
  out = {std::string(bytes_view(piece.get())), uint64_t(n)};
  return true;
}

// Word counts: a mapping of bytes to int, or an iterable of (bytes, int).
bool convert_counts(PyObject* obj, bpe_train::CountEntries& out) {
  Ref items;
  // PyMapping_Check alone would also be true for a list, since lists support subscripting.
  // Requiring an `items` attribute sends a list of pairs to the other branch.
  if (PyDict_Check(obj) || (PyMapping_Check(obj) && PyObject_HasAttrString(obj, "items"))) {
    items = Ref(PyMapping_Items(obj));
  } else {
    // This accepts one-shot iterables such as generators: they are drained into a list, which then
    // gives the entries stable positions for the "entry k" messages.
    items = Ref(PySequence_List(obj));
  }
  // The failed Python call has already set the exception, for instance one raised inside the
  // caller's generator, so it is passed on unchanged.
  if (!items) return false;
  return collect_items(items.get(), out, convert_count_entry);
}

// A str or an object with __fspath__, such as pathlib.Path. Bytes are left out because
// convert_in_data reads them as the corpus itself, not as a path.
bool is_path_like(PyObject* obj) {
  return PyUnicode_Check(obj) || PyObject_HasAttrString(obj, "__fspath__");
}

// in_data: a FileSource (its files, directories and patterns expanded and
// every file checked readable, as file encoding takes them), bytes (counted
// in place), a path as every path argument of the module takes it, or word
// counts (a mapping, or an iterable of (bytes, int)).
bool convert_in_data(PyObject* in_data, const char* name, bpe_train::TrainInput& out) {
  // The order of the tests decides how an object is read. File sources and bytes are settled
  // first, then iterables that are neither path-like nor buffers become counts, and what is left
  // must be a path. A str is iterable too, so without the path test "corpus.txt" would be read as
  // counts.
  if (is_file_source(in_data)) {
    std::optional<SourceSpec> source_spec = resolve_source(in_data);
    if (!source_spec) return false;
    out = bpe_train::FilesInput{std::move(source_spec->paths), std::move(source_spec->format)};
    return true;
  }
  if (PyBytes_Check(in_data)) {
    // No copy is made: the input points into the caller's bytes object. The caller keeps its
    // arguments referenced for the length of the call, so the view also holds while the lock is
    // released.
    out = bpe_train::BytesInput{bytes_view(in_data)};
    return true;
  }
  // bytes-like objects other than bytes are refused below, not read as counts.
  if (!is_path_like(in_data) && !PyObject_CheckBuffer(in_data)) {
    // The iterator is a probe for iterability, and nothing is taken from it. convert_counts
    // iterates over the object itself, and a generator, which is its own iterator, still starts at
    // its first entry.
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
    // An object that cannot be iterated, such as 42, lands here. Its TypeError is cleared so that
    // path_argument starts with no exception pending and can report its own.
    PyErr_Clear();
  }
  std::string path;
  if (!path_argument(in_data, name, path)) {
    // A TypeError means the object is no path either, so the message is replaced by one listing
    // the accepted forms. Other exceptions concern a value of an accepted type and are passed on
    // as they are.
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

// Copies the tokens in sequence order, duplicates included. The messages leave out the argument's
// name, which convert_train_options adds. A str is refused first because it is itself a sequence
// of str: "<pad>" would otherwise become five tokens of one character.
bool convert_special_tokens(PyObject* value, std::vector<std::string>& out) {
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "expected a sequence of str, got a str");
    return false;
  }
  // Sets and generators fail this test, as they cannot be indexed. The tokens therefore come from
  // a container with a definite order.
  if (!PySequence_Check(value)) {
    PyErr_Format(PyExc_TypeError, "expected a sequence of str, got %s", type_text(value).c_str());
    return false;
  }
  // The size can come from a user-defined __len__, so it may fail with an exception set. The check
  // also has to come before the cast, which would turn -1 into an enormous reservation.
  const Py_ssize_t n = PySequence_Size(value);
  if (n < 0) return false;
  out.reserve(size_t(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    // PySequence_GetItem returns a new reference and checks the index, so a list that shrinks
    // during the loop gives an IndexError instead of a read past its end.
    Ref item(PySequence_GetItem(value, k));
    if (!item) return false;
    if (!PyUnicode_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "expected str, got %s", type_text(item.get()).c_str());
      return false;
    }
    std::string_view text;
    if (!utf8_of(item.get(), text)) return false;
    // The text is copied here because `item` gives up its reference at the end of this turn, and
    // the view may not outlive it.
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
  // An empty bytes object sets `out` to an empty view, which stays distinct from None, where `out`
  // remains unset. The view borrows from the argument, as with in-place bytes input.
  out = bytes_view(value);
  return true;
}

// Builds the (vocab, merges) tuple. It creates Python objects, so it must run with the interpreter
// lock held.
PyObject* training_result(const bpe_train::TrainingResult& result) {
  std::vector<std::pair<size_t, std::string_view>> entries;
  entries.reserve(result.vocab.size());
  // A token's id is its index in the vocabulary. The entries are views into `result`, which must
  // therefore stay alive until id_bytes_dict has made the dict.
  for (size_t id = 0; id < result.vocab.size(); ++id) entries.emplace_back(id, result.vocab[id]);
  Ref vocab(id_bytes_dict(entries));
  if (!vocab) return nullptr;
  Ref merges(byte_pair_list(result.merges));
  if (!merges) return nullptr;
  // PyTuple_Pack takes references of its own, so the two Refs can drop theirs on return without
  // freeing the dict or the list.
  return PyTuple_Pack(2, vocab.get(), merges.get());
}

// progress: absent means true, else its truth value; -1 with the error set.
int convert_progress(PyObject* value) {
  // Unlike most settings here, None does not mean the default: it is false in Python, so
  // progress=None turns reporting off while leaving the argument out keeps it on. A __bool__ that
  // raises gives -1.
  const int progress = value ? PyObject_IsTrue(value) : 1;
  if (progress < 0) annotate_argument("progress");
  return progress;
}

// pattern: absent or None means r50k; else a kind's name or a pattern text
// (pretok::kind_for_pattern).
bool convert_split(PyObject* value, pretok::PretokenizerKind& out) {
  // The default is not written here: `out` keeps what the caller put in it. A caller must
  // therefore start it at the kind that None should mean, as save_counts does with R50k.
  if (!value || value == Py_None) return true;
  std::string_view text;
  if (!text_argument(value, "pattern", text)) return false;
  auto kind = pretok::kind_for_pattern(text);
  if (!kind) {
    // The exception has to be set before annotate_argument runs, since that call adds the
    // argument's name to the pending exception.
    raise(kind.error());
    annotate_argument("pattern");
    return false;
  }
  out = *kind;
  return true;
}

// An int in 0..2**64-1; absent or None leaves `out` as it is (and unset
// when it is optional). TypeError / OverflowError annotated with `name`.
bool convert_count(PyObject* value, const char* name, uint64_t& out) {
  if (!value || value == Py_None) return true;
  // A bool would pass PyNumber_Index as 0 or 1, so min_frequency=True would silently mean 1. It is
  // refused by type before that.
  if (PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "expected int, got %s", type_text(value).c_str());
    annotate_argument(name);
    return false;
  }
  // PyNumber_Index accepts ints and objects with __index__, such as NumPy integers, and refuses
  // floats, so 2.0 is a TypeError rather than being truncated.
  Ref index(PyNumber_Index(value));
  const unsigned long long n = index ? PyLong_AsUnsignedLongLong(index.get()) : 0;
  // When the index step failed, `n` is a mere 0 and the exception is already set. Otherwise the
  // all-ones value counts as a failure only with an exception pending, so 2**64-1 passes and -1
  // does not.
  if (!index || (n == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
    annotate_argument(name);
    return false;
  }
  out = n;
  return true;
}

// Converts through a local, so `out` becomes set only after success. The inner call picks the
// overload above because `n` is a plain uint64_t. A given 0 yields a set optional holding 0, which
// differs from leaving the argument out.
bool convert_count(PyObject* value, const char* name, std::optional<uint64_t>& out) {
  if (!value || value == Py_None) return true;
  uint64_t n = 0;
  if (!convert_count(value, name, n)) return false;
  out = n;
  return true;
}

// A truth value; absent leaves `out` as it is.
bool convert_flag(PyObject* value, const char* name, bool& out) {
  // Only an absent argument is skipped. None goes on to the truth test and comes out false.
  if (!value) return true;
  const int truth = PyObject_IsTrue(value);
  if (truth < 0) {
    annotate_argument(name);
    return false;
  }
  out = truth == 1;
  return true;
}

// None or absent: no mark; else a str's UTF-8 text.
bool convert_mark(PyObject* value, const char* name, std::string& out) {
  if (!value || value == Py_None) return true;
  std::string_view text;
  if (!text_argument(value, name, text)) return false;
  // The view is copied into a string, so the options own the mark and training does not reach back
  // into the Python str.
  out = text;
  return true;
}

// initial_alphabet: None or absent (every byte), bytes (its bytes), or an
// iterable of str as BpeTrainer takes it: each str's first character, a
// character of the byte-level alphabet, stands for its byte.
bool convert_initial_alphabet(PyObject* value, std::bitset<256>& out) {
  if (!value || value == Py_None) return true;
  // `out` arrives holding the default set, which None keeps. Without the reset, the given bytes
  // would be added to that default instead of replacing it.
  out.reset();
  if (PyBytes_Check(value)) {
    // The cast matters where char is signed: byte 0xE9 would be -23, turn into a huge index, and
    // make bitset::set throw. As uint8_t it is 233. Repeated bytes set the same bit again.
    for (const char c : bytes_view(value)) out.set(uint8_t(c));
    return true;
  }
  // A str is an iterable of one-character strs and would pass the loop below, so it needs a
  // refusal of its own.
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError,
                    "argument 'initial_alphabet': expected bytes or an iterable of str, got a str");
    return false;
  }
  Ref iterator(PyObject_GetIter(value));
  if (!iterator) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "argument 'initial_alphabet': expected bytes or an iterable of str, got %s",
                 type_text(value).c_str());
    return false;
  }
  // PyIter_Next returns null both at the end and on an error, so the loop stops the same way for
  // either. The return statement after it tells the two apart.
  while (Ref item{PyIter_Next(iterator.get())}) {
    if (!PyUnicode_Check(item.get()) || PyUnicode_GetLength(item.get()) < 1) {
      PyErr_Format(PyExc_TypeError,
                   "argument 'initial_alphabet': expected non-empty str items, got %R", item.get());
      return false;
    }
    const Py_UCS4 c = PyUnicode_ReadChar(item.get(), 0);
    bool found = false;
    // byte_level_char maps a byte to its character, so the reverse is found by trying the 256
    // bytes in turn. In the byte-level alphabet the space byte is written "Ġ" (U+0120): that item
    // sets bit 32, whereas a plain " " matches nothing and gives the ValueError.
    for (uint32_t b = 0; b < 256 && !found; ++b) {
      if (bpe::byte_level_char(uint8_t(b)) == char32_t(c)) {
        out.set(b);
        found = true;
      }
    }
    if (!found) {
      PyErr_Format(PyExc_ValueError,
                   "argument 'initial_alphabet': %R is not a character of the byte-level "
                   "alphabet (pre_tokenizers.ByteLevel.alphabet())",
                   item.get());
      return false;
    }
  }
  // An exception raised by the caller's iterator ended the loop early. Returning true then would
  // accept a partial alphabet with an exception still pending.
  return !PyErr_Occurred();
}

// The parameters of train_bpe: five positional, the rest keyword-only.
const char* const kTrainParams[] = {"in_data",
                                    "vocab_size",
                                    "special_tokens",
                                    "tie_breaking",
                                    "separator",
                                    "progress",
                                    "pattern",
                                    "min_frequency",
                                    "limit_alphabet",
                                    "initial_alphabet",
                                    "max_token_length",
                                    "special_tokens_first",
                                    "continuing_subword_prefix",
                                    "end_of_word_suffix",
                                    "max_words",
                                    "memory_limit",
                                    "spill_dir"};
// Indexes into the bound arguments. The order must match kTrainParams name by name, because the
// names decide which slot an argument goes to and these constants decide which slot is read.
// kTrainParamCount must stay last: it gives the size of the array.
enum TrainParam : size_t {
  kInData,
  kVocabSize,
  kSpecialTokens,
  kTieBreaking,
  kSeparator,
  kProgress,
  kPattern,
  kMinFrequency,
  kLimitAlphabet,
  kInitialAlphabet,
  kMaxTokenLength,
  kSpecialTokensFirst,
  kContinuingSubwordPrefix,
  kEndOfWordSuffix,
  kMaxWords,
  kMemoryLimit,
  kSpillDir,
  kTrainParamCount
};

// max_words, memory_limit and spill_dir: how counting keeps its tables.
bool convert_count_limits(PyObject* max_words, PyObject* memory_limit, PyObject* spill_dir,
                          bpe_train::CountSettings& out) {
  if (!convert_count(max_words, "max_words", out.max_words) ||
      !convert_count(memory_limit, "memory_limit", out.spill.memory_limit))
    return false;
  // Reached with max_words unset or converted. Unset means no cut, so zero is refused rather than
  // taken as another way to say that.
  if (out.max_words && *out.max_words == 0) {
    PyErr_SetString(PyExc_ValueError, "argument 'max_words': must be at least 1");
    return false;
  }
  // Without a spill_dir the directory keeps its preset value and the conversion succeeds.
  // Otherwise the outcome is that of path_argument, which is given the name for its message.
  return !spill_dir || spill_dir == Py_None ||
         path_argument(spill_dir, "spill_dir", out.spill.directory);
}

// The training settings of `bound`, with the error set when one is wrong.
bool convert_train_options(PyObject* const* bound, bpe_train::TrainOptions& options,
                           std::string_view& tie_breaking) {
  {
    // vocab_size is required, so there is no None case: None fails PyNumber_Index with a
    // TypeError. The number is only converted here, and check_train_arguments receives it later.
    Ref index(PyNumber_Index(bound[kVocabSize]));
    const unsigned long long value = index ? PyLong_AsUnsignedLongLong(index.get()) : 0;
    if (!index || (value == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      annotate_argument("vocab_size");
      return false;
    }
    options.vocab_size = value;
  }
  if (!convert_special_tokens(bound[kSpecialTokens], options.special_tokens)) {
    annotate_argument("special_tokens");
    return false;
  }
  // When absent, `tie_breaking` keeps the default the caller gave it. None is not taken as absent
  // and fails the str test. Whether the name is a known rule is decided later by
  // check_train_arguments.
  if (PyObject* rule = bound[kTieBreaking]) {
    if (!PyUnicode_Check(rule)) {
      PyErr_Format(PyExc_TypeError, "expected str, got %s", type_text(rule).c_str());
      annotate_argument("tie_breaking");
      return false;
    }
    if (!utf8_of(rule, tie_breaking)) {
      annotate_argument("tie_breaking");
      return false;
    }
  }
  bpe_train::SymbolOptions& symbols = options.symbols;
  // The chain stops at the first failure, so one exception is pending at most. These converters
  // put the argument's name into their errors themselves, so nothing is annotated here, unlike the
  // special tokens above.
  return convert_count(bound[kMinFrequency], "min_frequency", options.min_frequency) &&
         convert_count(bound[kLimitAlphabet], "limit_alphabet", symbols.limit_alphabet) &&
         convert_initial_alphabet(bound[kInitialAlphabet], symbols.initial_alphabet) &&
         convert_count(bound[kMaxTokenLength], "max_token_length", options.max_token_length) &&
         convert_flag(bound[kSpecialTokensFirst], "special_tokens_first",
                      options.special_tokens_first) &&
         convert_mark(bound[kContinuingSubwordPrefix], "continuing_subword_prefix",
                      symbols.continuing_subword_prefix) &&
         convert_mark(bound[kEndOfWordSuffix], "end_of_word_suffix", symbols.end_of_word_suffix);
}

// Converts the arguments, runs the training and builds the result. `input`, `counting` and
// `tie_breaking` may hold views into the caller's objects, so `bound` must stay valid until this
// returns.
PyObject* train_with(PyObject* const* bound) {
  const int progress = convert_progress(bound[kProgress]);
  if (progress < 0) return nullptr;
  bpe_train::TrainOptions options;
  std::string_view tie_breaking = "huggingface";
  if (!convert_train_options(bound, options, tie_breaking)) return nullptr;
  bpe_train::CountSettings counting;
  if (!convert_separator(bound[kSeparator], counting.separator)) {
    annotate_argument("separator");
    return nullptr;
  }
  if (!convert_split(bound[kPattern], counting.split)) return nullptr;
  if (!convert_count_limits(bound[kMaxWords], bound[kMemoryLimit], bound[kSpillDir], counting))
    return nullptr;

  Result<bpe_train::TieBreaking> rule =
      bpe_train::check_train_arguments(options.vocab_size, tie_breaking);
  if (!rule) return raise(rule.error());
  options.tie_breaking = *rule;

  bpe_train::TrainInput input;
  // The input is converted last, so a wrong setting is reported before files are expanded and
  // checked or a generator is consumed.
  if (!convert_in_data(bound[kInData], "in_data", input)) return nullptr;

  auto result = run_reporting(progress, [&](Reporter& reporter) {
    return bpe_train::train_bpe(input, counting, options, reporter);
  });
  // There are two layers of failure. An empty outer result means a Python exception is already
  // pending, so null is returned as is. An inner error comes from the training core and still has
  // to be turned into an exception by raise.
  if (!result) return nullptr;
  if (!*result) return raise(result->error());
  return training_result(**result);
}

PyObject* train_bpe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The array starts uninitialised, so bind must succeed before it is read. The converters take a
  // null slot to mean an absent argument. The numbers given to bind are three required and five
  // positional parameters.
  PyObject* bound[kTrainParamCount];
  if (!bind({"train_bpe", kTrainParams, 3, 5}, args, nargs, kwnames, bound)) return nullptr;
  return guarded([&] { return train_with(bound); });
}

// count_pieces reads these by plain number, so moving a name here means changing the indexes
// there, and adding one means enlarging the array in pretokenized_counts.
const char* const kCountsParams[] = {"text",      "separator",    "progress", "pattern",
                                     "max_words", "memory_limit", "spill_dir"};

// [(bytes, count), ...] of the counts.
template <class Counts> PyObject* count_list(const Counts& counts) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [piece, count] : counts) {
    // The parentheses in the format make a tuple. "y#" takes a pointer and a length, so zero bytes
    // inside a pretoken survive, and "K" carries the full unsigned 64-bit range.
    Ref item(Py_BuildValue("(y#K)", piece.data(), Py_ssize_t(piece.size()),
                           static_cast<unsigned long long>(count)));
    // PyList_Append takes its own reference, so `item` can release its own each turn. On failure
    // the partly filled list is released with `list`.
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

// Follows train_with up to the core call, with the same converters, but stops at counting. The
// input argument is called "text" in its errors.
PyObject* count_pieces(PyObject* const* bound) {
  const int progress = convert_progress(bound[2]);
  if (progress < 0) return nullptr;
  bpe_train::CountSettings counting;
  if (!convert_separator(bound[1], counting.separator)) {
    annotate_argument("separator");
    return nullptr;
  }
  if (!convert_split(bound[3], counting.split)) return nullptr;
  if (!convert_count_limits(bound[4], bound[5], bound[6], counting)) return nullptr;
  bpe_train::TrainInput input;
  if (!convert_in_data(bound[0], "text", input)) return nullptr;
  auto counts = run_reporting(progress, [&](Reporter& reporter) {
    return bpe_train::count_words(input, counting, reporter);
  });
  if (!counts) return nullptr;
  if (!*counts) return raise(counts->error());
  Ref list(count_list((*counts)->counts));
  if (!list) return nullptr;
  // The list is finished before this question is asked, so the answer also covers the time spent
  // copying the pieces. If it fails, the list is dropped and the caller gets the error instead of
  // counts.
  if (auto unchanged = (*counts)->unchanged(); !unchanged) return raise(unchanged.error());
  return list.release();
}

PyObject* pretokenized_counts(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  PyObject* bound[7];
  if (!bind({"pretokenized_counts", kCountsParams, 1, 2}, args, nargs, kwnames, bound))
    return nullptr;
  return guarded([&] { return count_pieces(bound); });
}

const char* const kSaveCountsParams[] = {"counts", "path", "pattern"};

PyObject* save_counts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[3];
  if (!bind({"save_counts", kSaveCountsParams, 2, 2}, args, nargs, kwnames, bound)) return nullptr;
  return guarded([&]() -> PyObject* {
    bpe_train::CountEntries entries;
    // Bytes and str are iterable, so convert_counts would fail on their first item with a message
    // about an entry. Stopping them here leaves no exception pending, and the next test then
    // writes one about the whole argument. An error from convert_counts itself is kept.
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
    pretok::PretokenizerKind split = pretok::PretokenizerKind::R50k;
    if (!convert_split(bound[2], split)) return nullptr;
    // The lambda is called on the spot to bound the life of `unlocked`: the lock is held again
    // before raise or the return touches Python. Inside it only C++ values are used.
    Result<void> saved = [&] {
      ReleaseGil unlocked;
      return bpe_train::save_counts(std::move(entries), pretok::kind_key(split), path);
    }();
    if (!saved) return raise(saved.error());
    Py_RETURN_NONE;
  });
}

const char* const kLoadCountsParams[] = {"path", "pattern"};

PyObject* load_counts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[2];
  if (!bind({"load_counts", kLoadCountsParams, 1, 1}, args, nargs, kwnames, bound)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string path;
    if (!path_argument(bound[0], "path", path)) return nullptr;
    std::optional<pretok::PretokenizerKind> expected;
    // None is tested here because it means "accept whichever split the file has", while
    // convert_split would leave its output alone and report success. The initial value of `split`
    // is thus overwritten before use.
    if (bound[1] && bound[1] != Py_None) {
      pretok::PretokenizerKind split{};
      if (!convert_split(bound[1], split)) return nullptr;
      expected = split;
    }
    Result<bpe_train::CountsFile> file = [&] {
      ReleaseGil unlocked;
      return bpe_train::load_counts(path);
    }();
    if (!file) return raise(file.error());
    // The request is reduced to a kind before its key is compared, so a kind's name and the
    // pattern text of the same kind accept the same file.
    if (expected && file->split != pretok::kind_key(*expected)) {
      return raise(Error(path + ": counted with the " + file->split + " split, not " +
                             pretok::kind_key(*expected) +
                             " (counts of one split never train another's)",
                         ErrorKind::Value));
    }
    return count_list(file->entries);
  });
}

// Function objects keep a pointer to their PyMethodDef, so these tables have static storage. The
// signature line ending in "--" and a blank line is what Python splits off as __text_signature__
// for help() and inspect.
PyMethodDef save_counts_def = {
    "save_counts", fastcall(save_counts), kFastCall,
    "save_counts(counts, path, *, pattern='r50k')\n--\n\n"
    "Writes word counts (a mapping of bytes to int, or an iterable of\n"
    "(bytes, int) such as pretokenized_counts returns) to a counts file at\n"
    "`path`, recording `pattern` (a kind name or pattern text, as\n"
    "pretokenized_counts takes it) as the split that cut them: equal\n"
    "pretokens summed, zero counts dropped, entries in byte order, so equal\n"
    "counts give equal files. The layout: \"TSKC\", the format version\n"
    "(uint32, little-endian, 2), the split's name (unsigned LEB128 length,\n"
    "bytes), the entry count (uint64), then per entry the pretoken's length\n"
    "(varint), its bytes and its count (varint), and last a CRC-32 of\n"
    "everything before (uint32). The file is written under a temporary name\n"
    "and renamed when complete.\n"
    "\n"
    "Raises TypeError for counts of another shape, ValueError for a negative\n"
    "count, a sum past 2**64-1 or an unknown pattern, a FileReadError (an\n"
    "OSError) when the file cannot be written."};

PyMethodDef load_counts_def = {
    "load_counts", fastcall(load_counts), kFastCall,
    "load_counts(path, *, pattern=None)\n--\n\n"
    "The word counts of a file save_counts wrote: a list of (bytes, int) in\n"
    "byte order, which train_bpe and pretokenized_counts take as input. With\n"
    "`pattern`, a file counted with another split is refused (files of\n"
    "format version 1 were all counted with r50k).\n"
    "\n"
    "Raises ValueError naming the file for anything but a complete counts\n"
    "file (wrong magic, a newer version, a checksum mismatch, a cut-off or\n"
    "out-of-order entry) and for a file of another split than `pattern`, a\n"
    "FileReadError (an OSError) when it cannot be read."};

// The defaults in this signature are text for readers and do not set anything. The "huggingface"
// rule is set in train_with and progress in convert_progress, so a change there needs the same
// change here.
PyMethodDef train_bpe_def = {
    "train_bpe", fastcall(train_bpe), kFastCall,
    "train_bpe(in_data, vocab_size, special_tokens, tie_breaking=\"huggingface\", "
    "separator=None, *, progress=True, pattern='r50k', min_frequency=0, limit_alphabet=None, "
    "initial_alphabet=None, max_token_length=None, special_tokens_first=False, "
    "continuing_subword_prefix=None, end_of_word_suffix=None, max_words=None, "
    "memory_limit=None, spill_dir=None)\n--\n\n"
    "Train a byte-level BPE vocabulary of at most `vocab_size` tokens and\n"
    "return (vocab, merges): vocab a dict {id: bytes} (the alphabet's bytes\n"
    "in ascending order, the special tokens after them or, with\n"
    "special_tokens_first, before them, then one token per merge), merges a\n"
    "list of (left bytes, right bytes) in merge order.\n"
    "\n"
    "`in_data` is bytes (documents joined by `separator`, default\n"
    "b\"<|endoftext|>\"), a path (plain text split at `separator`, JSON\n"
    "Lines with the text in \"text\" when its name ends in .jsonl, .json or\n"
    ".ndjson; .gz, .zst and .zstd are decompressed first), a TextFileSource\n"
    "/ JsonlFileSource (directories and glob patterns expanded), or word\n"
    "counts: a mapping of pretoken bytes to int or an iterable of (bytes,\n"
    "int), such as pretokenized_counts and load_counts return (equal\n"
    "pretokens summed; already split, so `pattern` does not apply).\n"
    "Pretokens are cut with `pattern`: a kind's name (\"r50k\", \"cl100k\",\n"
    "\"o200k\", \"qwen2\", \"qwen3_5\", \"olmo3\", \"deepseek_v3\",\n"
    "\"cl100k_digit_runs\") or a pattern text from_tiktoken takes; no\n"
    "pretoken crosses a document, so the counts of the parts of a corpus cut\n"
    "between documents sum to the counts of the whole, and train to the same\n"
    "merges. `special_tokens` is a sequence of str, taking no part in\n"
    "counting. `tie_breaking` orders pairs of equal count: \"huggingface\"\n"
    "(the merges of HuggingFace tokenizers' BpeTrainer), \"raw_token_ids\" or\n"
    "\"assembled_bytes\".\n"
    "\n"
    "The other settings mean what BpeTrainer's do: merging stops when no\n"
    "pair occurs `min_frequency` times or more (or at all); the alphabet is\n"
    "`initial_alphabet` (every byte when None; else bytes, or str items of\n"
    "the byte-level alphabet as BpeTrainer takes them) and the bytes the\n"
    "words hold, cut to `limit_alphabet` bytes (the initial ones first, then\n"
    "the most frequent; a byte left out is dropped from the words); a merged\n"
    "token covers fewer than `max_token_length` bytes, pairs of two single\n"
    "symbols excepted; `continuing_subword_prefix` marks every byte of a\n"
    "word but the first and `end_of_word_suffix` the last.\n"
    "\n"
    "Counting keeps, with `max_words`, only the that many most frequent\n"
    "words (among equal counts at the cut the first in byte order), the\n"
    "merge loop's memory being proportional to the distinct words; with\n"
    "`memory_limit` (bytes), count tables that pass their share of it are\n"
    "written as sorted runs (counts files) to a new folder in `spill_dir`\n"
    "($TMPDIR or /tmp by default) and merged exactly at the end, the folder\n"
    "then removed: the same counts as in memory. Progress goes to\n"
    "sys.stderr unless `progress` is false.\n"
    "\n"
    "Raises TypeError for arguments of the wrong type, ValueError for an\n"
    "unknown tie_breaking or pattern, a file this build does not read (a\n"
    ".parquet path, Parquet or other binary data; file_source says which)\n"
    "and the line of a bad JSON Lines record, and OSError naming a file that\n"
    "cannot be read."};

PyMethodDef pretokenized_counts_def = {
    "pretokenized_counts", fastcall(pretokenized_counts), kFastCall,
    "pretokenized_counts(text, separator=None, *, progress=True, pattern='r50k', "
    "max_words=None, memory_limit=None, spill_dir=None)\n--\n\n"
    "The pretokens of `text` under `pattern` (a kind's name or a pattern\n"
    "text, as train_bpe takes it) with how often each occurs: a list of\n"
    "(pretoken bytes, count) in no particular order, what train_bpe counts\n"
    "before it merges. `text` is anything train_bpe takes: bytes (documents\n"
    "joined by `separator`, default b\"<|endoftext|>\", which no pretoken\n"
    "crosses), a path (.gz, .zst, .zstd decompressed), a file source, or\n"
    "word counts (summed). `max_words`, `memory_limit` and `spill_dir` mean\n"
    "what they mean to train_bpe. Counting runs on all cores and reports its\n"
    "progress on sys.stderr unless `progress` is false. Raises as train_bpe\n"
    "does for its input."};

} // namespace

// The four makers sit outside the unnamed namespace so that other source files can link to them,
// while the functions and tables they wrap stay local.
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
