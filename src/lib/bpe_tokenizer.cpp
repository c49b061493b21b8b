// The BPETokenizer class: its engine, and what is its own: the default
// constructor and from_tiktoken, both reading rank files.
#include "lib/bpe_tokenizer.hpp"

#include "bpe/serialize.hpp"
#include "lib/registry.hpp"
#include "lib/special_tokens.hpp"
#include "load_tokenizer/hf_byte_level.hpp"
#include "load_tokenizer/rank_file.hpp"
#include "load_tokenizer/vocab_merges.hpp"
#include "pretokenize/split_patterns.hpp"
#include "save_tokenizer/hf_json_writer.hpp"
#include "save_tokenizer/rank_file_writer.hpp"
#include "util/file.hpp"

#include <cctype>
#include <filesystem>

namespace tessark::py {

// The explicit instantiation emits the shared class template's code for this engine in this
// translation unit. The BpeEngine functions it relies on are defined further down, which works
// because the header has already declared them.
template struct TokenizerClass<BpeEngine>;

namespace {

// The new instance, after a UserWarning of what the loader guessed (nullptr
// when the warning is turned into an error).
PyObject* instance_with_warning(bpe::Tokenizer tokenizer, const std::string& guessed) {
  // The model is moved into the Python object. A null instance skips the warning below, so the
  // exception already set reaches the caller unchanged.
  PyObject* instance = BpeTokenizerClass::new_instance(std::move(tokenizer));
  // PyErr_WarnEx returns -1 when a warnings filter turns the warning into an error. Stack level 1
  // attributes the warning to the Python line that made the call. An empty `guessed` means nothing
  // was assumed, so there is no warning.
  if (instance && !guessed.empty() && PyErr_WarnEx(PyExc_UserWarning, guessed.c_str(), 1) < 0) {
    // This function holds the only reference, so the finished instance must be dropped before the
    // warning's exception is passed on, or the whole model would leak.
    Py_DECREF(instance);
    return nullptr;
  }
  return instance;
}

// Shared end of from_tiktoken: the loader either fails with an error that becomes a Python
// exception, or yields a model plus a text in `guessed` that instance_with_warning turns into a
// UserWarning.
PyObject* load_from(const std::filesystem::path& path, const load::RankFileSettings& settings) {
  std::string guessed;
  auto tokenizer = load::load_rank_file(path, settings, &guessed);
  if (!tokenizer) return raise(tokenizer.error());
  return instance_with_warning(std::move(*tokenizer), guessed);
}

// The tp_new slot, which takes no path: the file is chosen by load_default_rank_file. Apart from
// the argument check it follows the same steps as load_from, including the warning.
PyObject* bpe_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  // CPython passes a null `kwargs` when no keyword is given, so the pointer is tested before its
  // size. An empty dict, as from BPETokenizer(**{}), is accepted.
  if (PyTuple_Size(args) != 0 || (kwargs && PyDict_Size(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "BPETokenizer() takes no arguments");
    return nullptr;
  }
  return guarded([&]() -> PyObject* {
    std::string guessed;
    auto tokenizer = load::load_default_rank_file(&guessed);
    if (!tokenizer) return raise(tokenizer.error());
    return instance_with_warning(std::move(*tokenizer), guessed);
  });
}

// The order fixes the slots of `bound` in from_tiktoken: 0 is path, 1 is pattern, 2 is
// special_tokens. Reordering the names means renumbering those reads too.
const char* const kFromTiktokenParams[] = {"path", "pattern", "special_tokens"};

// The pattern keyword: a kind's key or any pattern text, as tiktoken reads
// it (a scanner's kind for the texts they reproduce, else the Regex kind).
bool convert_pattern(PyObject* obj, load::RankFileSettings& settings) {
  // Only `settings.split` is written, and only on success. On false a Python exception is set,
  // either by text_argument or by raise, so callers just return nullptr.
  std::string_view text;
  if (!text_argument(obj, "pattern", text)) return false;
  auto split = pretok::split_for_pattern(text);
  if (!split) {
    raise(split.error());
    return false;
  }
  // `split` is an optional, so a pattern that was given can be told apart from one left out.
  // from_vocab also relies on it being set whenever this function returns true.
  settings.split = std::move(*split);
  return true;
}

// Called with the fastcall convention: `args` holds the positional values first, then the keyword
// values, whose names are in `kwnames`, and `nargs` counts the positional ones only. As a static
// method it has no use for the first parameter.
PyObject* from_tiktoken(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[3];
  // The two ones match the signature path, *, pattern, special_tokens: one argument is required
  // and one may be given by position.
  if (!bind({"from_tiktoken", kFromTiktokenParams, 1, 1}, args, nargs, kwnames, bound))
    return nullptr;
  return guarded([&]() -> PyObject* {
    std::string path;
    if (!path_argument(bound[0], "path", path)) return nullptr;
    load::RankFileSettings settings;
    // A null slot is a keyword left out, and None is treated the same way, so pattern=None leaves
    // `split` unset for the loader.
    if (bound[1] && bound[1] != Py_None && !convert_pattern(bound[1], settings)) return nullptr;
    if (bound[2] && bound[2] != Py_None) {
      // The table is created before it is filled, so special_tokens={} reaches the loader as a
      // table that is present but empty, which differs from the keyword being left out.
      settings.special_tokens.emplace();
      if (!convert_special_token_dict(bound[2], "special_tokens", *settings.special_tokens))
        return nullptr;
    }
    return load_from(std::filesystem::path(path), settings);
  });
}

// The bytes of a bytes object; TypeError naming `what` for anything else.
bool bytes_item(PyObject* obj, const std::string& what, std::string& out) {
  // PyBytes_Check also accepts subclasses of bytes but refuses bytearray and str.
  if (!PyBytes_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s: expected bytes, got %s", what.c_str(),
                 type_text(obj).c_str());
    return false;
  }
  // The explicit size keeps zero bytes inside a token. Copying also detaches the text from the
  // Python object, which from_vocab needs because it builds the tokenizer without the interpreter
  // lock.
  out.assign(PyBytes_AsString(obj), size_t(PyBytes_Size(obj)));
  return true;
}

// vocab: a mapping of int ids to bytes.
bool convert_vocab(PyObject* obj, load::VocabMerges& out) {
  // PyMapping_Check alone is too loose: list, tuple and str support subscripts and pass it, so the
  // sequence test is what turns them away. A dict is not a sequence to CPython and goes through.
  if (!PyMapping_Check(obj) || PySequence_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument 'vocab': expected a mapping of int to bytes, got %s",
                 type_text(obj).c_str());
    return false;
  }
  // A new list of (key, value) pairs, held by `items` for the whole conversion. The keys and
  // values read below are borrowed from its tuples.
  Ref items(PyMapping_Items(obj));
  if (!items) return false;
  return collect_items(items.get(), out.vocab, [](PyObject* item, Py_ssize_t, auto& entry) {
    PyObject* key = PyTuple_GetItem(item, 0);
    PyObject* value = PyTuple_GetItem(item, 1);
    // PyTuple_GetItem sets an exception when the item is not a tuple or is too short, which a
    // mapping with its own items() method can produce.
    if (!key || !value) return false;
    // A key that is not an int gets 0 as a placeholder. It is never used as an id, because the
    // next condition repeats the type test and rejects the key.
    const unsigned long id = PyLong_Check(key) ? PyLong_AsUnsignedLong(key) : 0;
    // PyLong_AsUnsignedLong reports failure as the largest unsigned long, which can also be a real
    // value, so PyErr_Occurred decides. Key -1 fails here with OverflowError, while a key that
    // converts but is too large for an id is caught by the kNoToken bound.
    if (!PyLong_Check(key) || (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) ||
        id > bpe::kNoToken) {
      // A wrong type or an oversized value leaves no exception, and a negative or huge int leaves
      // OverflowError; these cases all become one TypeError that shows the key. Any other pending
      // exception is kept as it is.
      if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        Ref text(PyObject_Repr(key));
        PyErr_Format(PyExc_TypeError, "argument 'vocab': key %U is not a token id (0..2**32-1)",
                     text.get());
      }
      return false;
    }
    // The narrowing loses nothing, since larger values were rejected above.
    entry.first = bpe::TokenId(id);
    return bytes_item(value, "argument 'vocab': token " + std::to_string(id), entry.second);
  });
}

// merges: a sequence of (bytes, bytes) pairs.
bool convert_merges(PyObject* obj, load::VocabMerges& out) {
  // bytes and str are sequences too and would otherwise be walked element by element, giving a
  // confusing error about their first item. A dict fails PySequence_Check.
  if (!PySequence_Check(obj) || PyBytes_Check(obj) || PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError,
                 "argument 'merges': expected a sequence of (bytes, bytes), got %s",
                 type_text(obj).c_str());
    return false;
  }
  // The order of the input is kept, because a merge's position is its priority. `k` counts from 0,
  // so a fault in the first pair is reported as "merge 0".
  return collect_items(obj, out.merges, [](PyObject* item, Py_ssize_t k, auto& pair) {
    const std::string what = "argument 'merges': merge " + std::to_string(k);
    // Both items are owned here, so they stay alive until bytes_item has copied their contents.
    Ref left, right;
    // The chain stops at the first failure, so the exception set is the one for the pair's shape,
    // then its left half, then its right.
    return pair_items(item, what, "(bytes, bytes)", left, right) &&
           bytes_item(left.get(), what, pair.first) && bytes_item(right.get(), what, pair.second);
  });
}

// The positions match `bound` in from_vocab: 0 and 1 are the required vocab and merges, 2 and 3
// the optional keywords.
const char* const kFromVocabParams[] = {"vocab", "merges", "pattern", "special_tokens"};

// Works in two phases: with the interpreter lock held, all arguments are copied into a plain C++
// `VocabMerges`; then the tokenizer is built from it without the lock. No Python object may be
// touched in the second phase.
PyObject* from_vocab(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[4];
  if (!bind({"from_vocab", kFromVocabParams, 2, 2}, args, nargs, kwnames, bound)) return nullptr;
  return guarded([&]() -> PyObject* {
    load::VocabMerges input;
    // The vocabulary is converted first, so when both arguments are malformed the error names
    // `vocab`.
    if (!convert_vocab(bound[0], input) || !convert_merges(bound[1], input)) return nullptr;
    if (bound[2] && bound[2] != Py_None) {
      // A temporary that exists only to reuse convert_pattern. The two parts of its split are then
      // copied into `input`, which otherwise keeps its own default kind.
      load::RankFileSettings settings;
      if (!convert_pattern(bound[2], settings)) return nullptr;
      input.kind = settings.split->kind;
      input.regex_split = settings.split->regex;
    }
    // Unlike in from_tiktoken, the table is a plain member, so {} and a missing keyword come to
    // the same thing: no special tokens.
    if (bound[3] && bound[3] != Py_None &&
        !convert_special_token_dict(bound[3], "special_tokens", input.special_tokens))
      return nullptr;
    // The lambda limits how long the lock is released. It is held again when the lambda returns,
    // before raise or new_instance touch Python objects.
    Result<bpe::Tokenizer> tokenizer = [&] {
      ReleaseGil unlocked;
      return load::tokenizer_from_vocab(std::move(input));
    }();
    if (!tokenizer) return raise(tokenizer.error());
    return BpeTokenizerClass::new_instance(std::move(*tokenizer));
  });
}

const char* const kSaveTiktokenParams[] = {"path"};

// save_tiktoken(path) -> {"pat_str": str, "special_tokens": {str: int}}.
PyObject* save_tiktoken(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind({"save_tiktoken", kSaveTiktokenParams, 1}, args, nargs, kwnames, bound)) return nullptr;
  // The file is written first and the dictionary built afterwards, so an exception while building
  // the result leaves the new file in place.
  return BpeTokenizerClass::with_native(self, [&](BpeTokenizerClass::Native& native) -> PyObject* {
    std::string path;
    if (!path_argument(bound[0], "path", path)) return nullptr;
    const bpe::Tokenizer& model = native.state.main;
    // Asked for before any writing, so a tokenizer whose split has no tiktoken pattern raises
    // without touching the file at `path`.
    Result<std::string> pattern = save::rank_file_pattern(model);
    if (!pattern) return raise(pattern.error());
    // Both producing the rank text and writing it happen without the lock. They use only the
    // native model and the copied path, not Python objects.
    Result<void> written = [&] {
      ReleaseGil unlocked;
      return file::write_file(path, save::rank_file_text(model));
    }();
    if (!written) return raise(written.error());
    Ref specials(PyDict_New());
    if (!specials) return nullptr;
    for (const auto& [content, id] : model.special_tokens()) {
      // Token contents are bytes and need not be valid UTF-8. With "replace", bad bytes show up as
      // U+FFFD in the key instead of raising after the file has been written.
      Ref key(PyUnicode_DecodeUTF8(content.data(), Py_ssize_t(content.size()), "replace"));
      Ref value(PyLong_FromUnsignedLong(id));
      // PyDict_SetItem takes its own references, so `key` and `value` still release theirs at the
      // end of each round.
      if (!key || !value || PyDict_SetItem(specials.get(), key.get(), value.get()) < 0)
        return nullptr;
    }
    // "s#" reads a pointer and a Py_ssize_t length, hence the cast. "O" adds a reference to the
    // dictionary, so `specials` can release its own on return.
    return Py_BuildValue("{s:s#,s:O}", "pat_str", pattern->data(), Py_ssize_t(pattern->size()),
                         "special_tokens", specials.get());
  });
}

// Each of these texts is paired with a signature line in methods(). Renaming a keyword or changing
// a default means updating the text, the signature and the parameter name array together.
constexpr const char* kFromVocabDoc =
    "The byte-level tokenizer of a vocabulary and merges as train_bpe\n"
    "returns them: `vocab` a mapping {id: bytes}, `merges` a sequence of\n"
    "(left bytes, right bytes) in priority order (the first merges first,\n"
    "as train_bpe lists them); a pair given twice keeps its first entry.\n"
    "Every byte needs a\n"
    "single-byte token. `pattern` is the split: a kind name ('r50k', the\n"
    "split train_bpe counts with, 'cl100k', ...) or an accepted pattern\n"
    "text. `special_tokens` ({str: id}) are added tokens, each at an id the\n"
    "vocabulary does not use or gives to the same bytes (train_bpe puts its\n"
    "special tokens first).\n"
    "\n"
    "Raises TypeError for arguments of the wrong shape, ValueError for an\n"
    "empty token, an id given twice, a merge naming bytes that are no token\n"
    "(by its index), a missing single-byte token, an unknown pattern, and\n"
    "special tokens that are empty, share an id or take another token's id.";

constexpr const char* kSaveDoc =
    "Writes the tokenizer as a tokenizer.json file at `path` (str or\n"
    "os.PathLike): vocabulary and merges in the byte-level alphabet, the\n"
    "split as Split steps with the pattern texts HuggingFace tokenizers\n"
    "reads as this split, the NFC normalizer when set, ignore_merges when\n"
    "whole pretokens are looked up first, added tokens with their special\n"
    "flags, a ByteLevel decoder. tokenizers loads it and gives the same\n"
    "ids; from_hf loads it back to an equal tokenizer. The output is\n"
    "deterministic, written under a temporary name and renamed when\n"
    "complete.\n"
    "\n"
    "Raises ValueError when two ids have the same bytes (a tokenizer.json\n"
    "cannot hold both), a FileReadError (an OSError) when the file cannot\n"
    "be written.";

constexpr const char* kSaveTiktokenDoc =
    "Writes the tokenizer's ranks as a tiktoken rank file at `path` (one\n"
    "\"<base64 token> <id>\" line per vocabulary token, added tokens left\n"
    "out) and returns what tiktoken takes besides the ranks: {'pat_str':\n"
    "the split pattern as tiktoken reads it, 'special_tokens': {str: id}}.\n"
    "tiktoken.Encoding(name, mergeable_ranks=load_tiktoken_bpe(path),\n"
    "**result) gives the same ids; from_tiktoken(path, pattern=...,\n"
    "special_tokens=...) loads it back.\n"
    "\n"
    "Raises ValueError for a split no tiktoken pattern reproduces\n"
    "(deepseek_v3, cl100k_digit_runs) and for an NFC normalizer, a\n"
    "FileReadError (an OSError) when the file cannot be written.";

constexpr const char* kFromTiktokenDoc =
    "The tokenizer of a tiktoken rank file (a str or os.PathLike path):\n"
    "\"<base64 token> <rank>\" lines, merges derived from the ranks.\n"
    "\n"
    "A public encoding's file (r50k_base, p50k_base, cl100k_base,\n"
    "o200k_base, recognised by its SHA-256) gets that encoding's split\n"
    "pattern and special tokens, as tiktoken's encoding of that name; any\n"
    "other file the r50k pattern and <|endoftext|> as the id after the\n"
    "last rank, with a UserWarning saying so (a public file with a byte\n"
    "changed is no longer recognised) unless both keywords are given.\n"
    "`pattern` replaces the split: a kind name ('r50k',\n"
    "'cl100k', 'o200k', ...) or any regex, read as tiktoken reads it (a\n"
    "text the scanners reproduce runs on them, any other on the regex\n"
    "engine). `special_tokens` ({str: id}) replaces the special\n"
    "tokens. Ranks may leave gaps (a missing rank is no token); the\n"
    "vocabulary size is one past the largest rank or special id.\n"
    "\n"
    "Raises ValueError for a pattern the regex engine refuses, a bare word\n"
    "naming no kind, and for special tokens that\n"
    "are empty, share an id, or take the id of a rank of the file; a\n"
    "FileReadError (an OSError and a RuntimeError) when the file cannot be\n"
    "read, and RuntimeError naming the line of a malformed file.";

constexpr const char* kEncodeDoc =
    "The token ids of one document (str, read as UTF-8, or bytes /\n"
    "bytearray): a 1-D numpy.uint32 array. Added tokens are matched\n"
    "anywhere in the text. The interpreter lock is released while encoding;\n"
    "any number of threads may call this on one tokenizer at once, each\n"
    "getting an encode context. The contexts of one tokenizer share the\n"
    "pretokens they have merged (those over 16 KiB stay with the context\n"
    "that merged them), kept across calls.\n"
    "\n"
    "Raises TypeError for anything else (use encode_files for paths),\n"
    "UnicodeEncodeError for a str with lone surrogates.";

constexpr const char* kEncodeBatchDoc =
    "Encode a batch of documents in parallel on the worker thread pool, releasing the GIL.\n"
    "Takes a list of str or a list of bytes (all elements of the same\n"
    "type), or an awkward Array of strings/bytestrings — whose flat\n"
    "buffers are used directly, with no per-document Python objects. For\n"
    "files, use encode_files. Returns an awkward.Array with one row of\n"
    "token ids per document (a single flat buffer plus offsets, not one\n"
    "numpy array per document).\n"
    "\n"
    "Documents are grouped into chunks of at least 1 MiB (small\n"
    "batches are encoded serially), and a document larger than a chunk is\n"
    "split at pretoken-safe boundaries and reassembled with identical\n"
    "tokens — a single huge document still uses all cores. Chunks are\n"
    "encoded by pooled workers that share the pretokens they have merged,\n"
    "kept across calls.\n"
    "\n"
    "Raises TypeError for other inputs or mixed str and bytes,\n"
    "UnicodeEncodeError for a str with lone surrogates.";

constexpr const char* kEncodeFilesDoc =
    "Encode all documents from files in parallel, releasing the GIL.\n"
    "Returns an awkward.Array with one row of token ids per document.\n"
    "\n"
    "`source` is a TextFileSource / JsonlFileSource, a single path, or a\n"
    "list of paths (defaults per extension: .jsonl → JSONL with field\n"
    "\"text\", anything else → plain text with each file as one document).\n"
    "All of the work happens natively: files are mmapped (or decompressed into\n"
    "memory for .gz/.zst) and cut into chunks at document boundaries; a\n"
    "file that is one huge document is split at pretoken-safe boundaries\n"
    "and reassembled with identical tokens, so it still uses all cores.\n"
    "Chunks are encoded by pooled workers that share the pretokens they\n"
    "have merged, kept across calls.\n"
    "\n"
    "Raises OSError (a FileReadError when the system refused the file)\n"
    "naming a file that cannot be read or holds corrupt compressed data, and\n"
    "ValueError naming the file and line of a JSON Lines record that is not\n"
    "usable. Nothing partial is returned.";

// There is no closing {0, nullptr} entry, because own_slots returns the array as a span that
// carries its length. The casts are needed since PyType_Slot stores functions as void*.
const PyType_Slot kOwnSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(bpe_new)},
};

} // namespace

// CPython splits a type's doc at the "--" line: the part before it becomes __text_signature__ and
// the rest __doc__. The first line must therefore keep the type's name and this exact form.
const char* const BpeEngine::kTypeDoc =
    "BPETokenizer()\n--\n\n"
    "A byte-level BPE tokenizer: a vocabulary of byte strings, merges, a\n"
    "split pattern (one of the six the scanners reproduce), an optional NFC\n"
    "normalizer and added tokens.\n"
    "\n"
    "BPETokenizer() reads ~/data/tokenizers/r50k_base.tiktoken (tiktoken's\n"
    "published r50k_base rank file, put there by you: nothing is\n"
    "downloaded); the class methods from_tiktoken and from_hf, and\n"
    "load_hf_json, read other files.\n"
    "Every method may be called from any number of threads at once, and a\n"
    "tokenizer pickles (its whole model, no path), so it can go to a process\n"
    "pool or another machine.";

std::span<const PyType_Slot> BpeEngine::own_slots() { return kOwnSlots; }

// In the class's order: from_tiktoken, from_hf, from_vocab, encode,
// encode_ordinary, encode_batch, encode_files, write_shards, save,
// save_tiktoken, then the shared methods (the properties
// follow). Later methods of its own are added at their place here.
PyMethodDef* BpeEngine::methods() {
  using Class = BpeTokenizerClass;
  // METH_STATIC marks the two constructors defined here, which get no instance, while
  // save_tiktoken lacks the flag and receives `self`. The "$self" in its signature tells inspect
  // to hide that parameter on bound methods.
  return Class::method_table({
      {"from_tiktoken", fastcall(from_tiktoken), kFastCall | METH_STATIC,
       docstring("from_tiktoken(path, *, pattern=None, special_tokens=None)", kFromTiktokenDoc)},
      Class::from_hf_method(),
      Class::from_pretrained_method(),
      {"from_vocab", fastcall(from_vocab), kFastCall | METH_STATIC,
       docstring("from_vocab(vocab, merges, *, pattern='r50k', special_tokens=None)",
                 kFromVocabDoc)},
      Class::encode_method(kEncodeDoc),
      Class::encode_ordinary_method(),
      Class::encode_batch_method(kEncodeBatchDoc),
      Class::encode_files_method(kEncodeFilesDoc),
      Class::write_shards_method(),
      Class::save_method(kSaveDoc),
      Class::save_pretrained_method(),
      {"save_tiktoken", fastcall(save_tiktoken), kFastCall,
       docstring("save_tiktoken($self, path)", kSaveTiktokenDoc)},
  });
}

Result<bpe::Tokenizer> BpeEngine::from_json(const hf::TokenizerJson& json) {
  return hf::build_byte_level_tokenizer(json);
}

// pattern='cl100k' (the kind's name in snake case: 'deepseek_v3'; for the
// regex kind, regex(<dialect>, <the steps' texts>)), and normalizer='nfc'
// when the model normalizes.
std::string BpeEngine::repr_settings(const Model& model) {
  // This first text stands only for the scanner kinds. When the model has a regex split it is
  // replaced as a whole, so a repr shows either pattern='cl100k' or pattern=regex(...), not both.
  std::string text = "pattern='" + pretok::kind_key(model.pretokenizer_kind()) + "'";
  if (const auto& regex = model.regex_split()) {
    text = "pattern=regex(" + std::string(pretok::dialect_name(regex->dialect()));
    // The steps follow the dialect in order, each quoted, so two steps a and b give
    // regex(<dialect>, 'a', 'b').
    for (const std::string_view step : regex->texts()) text += ", " + quoted(step);
    text += ")";
  }
  if (model.normalize_nfc()) text += ", normalizer='nfc'";
  return text;
}

// The text written here is in the format that load below has to accept, so the two functions must
// change together.
std::string BpeEngine::save(const Model& model) { return bpe::save_model(model); }

Result<bpe::Tokenizer> BpeEngine::load(std::string_view saved) {
  return bpe::load_byte_level_model(saved);
}

Result<std::string> BpeEngine::tokenizer_json(const Model& model) {
  return save::byte_level_tokenizer_json(model);
}

// A scan failure is recorded on the model and not in the encoder's result, so it has to be asked
// for separately once encoding has run.
std::optional<Error> BpeEngine::scan_error(const State& state) {
  return state.main.take_scan_error();
}

// `rows` is a by-value argument, so the encoder call written at the call site has finished before
// this body runs. Only then can the scan error be complete.
Result<encode::TokenRows> BpeEngine::unless_scan_failed(const State& state,
                                                        Result<encode::TokenRows> rows) {
  // The scan error comes first: it replaces rows that look complete as well as any other error
  // held in `rows`, so no partial result gets out.
  if (std::optional<Error> failed = scan_error(state)) return fail(std::move(*failed));
  return rows;
}

Result<encode::TokenRows> BpeEngine::encode_batch(State& state,
                                                  std::span<const std::string_view> documents,
                                                  const Specials* specials) {
  return unless_scan_failed(state,
                            encode::encode_batch(state.main, state.pool, documents, 0, specials));
}

// No rows exist yet when the stream is returned, so unless_scan_failed cannot be applied here as
// it is in the other encode functions. A scan error can only show once documents have gone through
// the stream.
std::unique_ptr<encode::DocumentStream>
BpeEngine::stream_batch(State& state, size_t count, size_t bytes, const Specials* specials) {
  return encode::stream_batch(state.main, state.pool, count, bytes, specials);
}

Result<encode::TokenRows> BpeEngine::encode_files(State& state, const SourceSpec& source,
                                                  const Specials* specials, Reporter* progress) {
  return unless_scan_failed(state, encode::encode_files(state.main, state.pool, source.paths,
                                                        source.format, 0, specials, progress));
}

// Encodes one window of the input instead of whole files, with the same check for a scan error
// afterwards as encode_files.
Result<encode::TokenRows> BpeEngine::encode_window(State& state, const encode::FileWindow& window,
                                                   const input::DocumentFormat& format,
                                                   const Specials* specials) {
  return unless_scan_failed(
      state, encode::encode_window(state.main, state.pool, window, format, specials));
}

// Returns a new reference that the caller must release. Py_XNewRef passes a null type through
// instead of crashing on it.
PyObject* bpe_tokenizer_type() { return Py_XNewRef(BpeTokenizerClass::type()); }

} // namespace tessark::py
