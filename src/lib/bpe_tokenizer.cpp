// The BPETokenizer class: its engine, and what is its own: the default
// constructor and from_tiktoken, both reading rank files.
#include "lib/bpe_tokenizer.hpp"

#include "bpe/serialize.hpp"
#include "lib/registry.hpp"
#include "load_tokenizer/hf_byte_level.hpp"
#include "load_tokenizer/rank_file.hpp"

#include <cctype>
#include <filesystem>

namespace tessark::py {

template struct TokenizerClass<BpeEngine>;

namespace {

PyObject* load_from(const Result<std::filesystem::path>& path) {
  if (!path) return raise(path.error());
  auto tokenizer = load::load_rank_file(*path);
  if (!tokenizer) return raise(tokenizer.error());
  return BpeTokenizerClass::new_instance(std::move(*tokenizer));
}

PyObject* bpe_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  if (PyTuple_Size(args) != 0 || (kwargs && PyDict_Size(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "BPETokenizer() takes no arguments");
    return nullptr;
  }
  return guarded([&] { return load_from(load::default_tokenizer_path()); });
}

const char* const kPathParams[] = {"path"};

PyObject* from_tiktoken(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* bound[1];
  if (!bind({"from_tiktoken", kPathParams, 1}, args, nargs, kwnames, bound)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::string path;
    if (!path_argument(bound[0], "path", path)) return nullptr;
    return load_from(std::filesystem::path(path));
  });
}

constexpr const char* kFromTiktokenDoc =
    "The tokenizer of a tiktoken rank file (a str or os.PathLike path): one\n"
    "\"<base64 token> <rank>\" per line, merges derived from the ranks, the\n"
    "r50k split pattern, and <|endoftext|> as the id after the last rank.\n"
    "\n"
    "Raises a FileReadError (an OSError and a RuntimeError) when the file\n"
    "cannot be read, and RuntimeError naming the line of a malformed file.";

constexpr const char* kEncodeDoc =
    "The token ids of one document (str, read as UTF-8, or bytes /\n"
    "bytearray): a 1-D numpy.uint32 array. Added tokens are matched\n"
    "anywhere in the text. The interpreter lock is released while encoding;\n"
    "any number of threads may call this on one tokenizer at once, each\n"
    "getting an encode context with its own pretoken cache, kept across\n"
    "calls.\n"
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
    "encoded by pooled workers whose pretoken caches persist across calls.\n"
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
    "Chunks are encoded by pooled workers whose pretoken caches persist\n"
    "across calls.\n"
    "\n"
    "Raises OSError (a FileReadError when the system refused the file)\n"
    "naming a file that cannot be read or holds corrupt compressed data, and\n"
    "ValueError naming the file and line of a JSON Lines record that is not\n"
    "usable. Nothing partial is returned.";

const PyType_Slot kOwnSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(bpe_new)},
};

} // namespace

const char* const BpeEngine::kTypeDoc =
    "BPETokenizer()\n--\n\n"
    "A byte-level BPE tokenizer: a vocabulary of byte strings, merges, a\n"
    "split pattern (one of the six the scanners reproduce), an optional NFC\n"
    "normalizer and added tokens.\n"
    "\n"
    "BPETokenizer() reads ~/data/tokenizers/r50k_base.tiktoken; the class\n"
    "methods from_tiktoken and from_hf, and load_hf_json, read other files.\n"
    "Every method may be called from any number of threads at once, and a\n"
    "tokenizer pickles (its whole model, no path), so it can go to a process\n"
    "pool or another machine.";

std::span<const PyType_Slot> BpeEngine::own_slots() { return kOwnSlots; }

// In the class's order: from_tiktoken, from_hf, encode, encode_batch,
// encode_files, then the shared methods (the properties follow). Later
// methods of its own are added at their place here.
PyMethodDef* BpeEngine::methods() {
  using Class = BpeTokenizerClass;
  return Class::method_table({
      {"from_tiktoken", fastcall(from_tiktoken), kFastCall | METH_STATIC,
       docstring("from_tiktoken(path)", kFromTiktokenDoc)},
      Class::from_hf_method(),
      Class::encode_method(kEncodeDoc),
      Class::encode_batch_method(kEncodeBatchDoc),
      Class::encode_files_method(kEncodeFilesDoc),
  });
}

Result<bpe::Tokenizer> BpeEngine::from_json(const hf::TokenizerJson& json) {
  return hf::build_byte_level_tokenizer(json);
}

// pattern='cl100k' (the kind's name in snake case: 'deepseek_v3'), and
// normalizer='nfc' when the model normalizes.
std::string BpeEngine::repr_settings(const Model& model) {
  std::string text = "pattern='";
  const std::string_view name = pretok::kind_name(model.pretokenizer_kind());
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (std::isupper(c) && i > 0 && std::islower(static_cast<unsigned char>(name[i - 1])))
      text += '_';
    text += char(std::tolower(c));
  }
  text += "'";
  if (model.normalize_nfc()) text += ", normalizer='nfc'";
  return text;
}

std::string BpeEngine::save(const Model& model) { return bpe::save_model(model); }

Result<bpe::Tokenizer> BpeEngine::load(std::string_view saved) {
  return bpe::load_byte_level_model(saved);
}

Result<encode::TokenRows> BpeEngine::encode_batch(State& state,
                                                  std::span<const std::string_view> documents) {
  return encode::encode_batch(state.main, state.pool, documents);
}

Result<encode::TokenRows> BpeEngine::encode_files(State& state, const SourceSpec& source) {
  return encode::encode_files(state.main, state.pool, source.paths, source.format);
}

PyObject* bpe_tokenizer_type() { return Py_XNewRef(BpeTokenizerClass::type()); }

} // namespace tessark::py
