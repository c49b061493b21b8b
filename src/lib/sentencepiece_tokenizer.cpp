// The SentencePieceTokenizer class: its engine, and what is its own:
// encode_no_normalize for text already in normalized form.
#include "lib/sentencepiece_tokenizer.hpp"

#include "bpe/serialize.hpp"
#include "encode/sentencepiece_batch.hpp"
#include "lib/registry.hpp"
#include "load_tokenizer/hf_sentencepiece.hpp"
#include "save_tokenizer/hf_json_writer.hpp"

namespace tessark::py {

// Plugs the SentencePiece model into the shared tokenizer binding: the class template supplies the
// Python side, and the engine functions here forward to the load, encode and save layers.
// from_json and load produce a model, which a state then holds as const. Single-document calls
// take that model together with an encode context, while batch, stream, file and window calls pass
// on the model alone with the optional specials. Failures come back as Result values. The
// instantiation here provides the code that the header's extern template declaration tells other
// sources not to generate for themselves.
template struct TokenizerClass<SpEngine>;

namespace {

// Takes the state as const: what changes during a call is in `context` and `ids`, so concurrent
// calls need a context each. It is a free function so that methods() can pass it as a template
// argument.
void encode_no_normalize(const SpTokenizerState& state, bpe::SpEncodeContext& context,
                         std::string_view text, std::vector<uint32_t>& ids) {
  state.model->encode_no_normalize(context, text, ids);
}

// A named array, because a string literal cannot itself be a template argument and
// encode_variant_method takes the name as one.
constexpr char kEncodeNoNormalize[] = "encode_no_normalize";

constexpr const char* kEncodeDoc =
    "The token ids of one document (a str): a 1-D numpy.uint32 array, as\n"
    "HuggingFace tokenizers' encode(..., add_special_tokens=False) gives\n"
    "them. The interpreter lock is released while encoding; any number of\n"
    "threads may call this on one tokenizer at once, each getting an encode\n"
    "context with its own pretoken cache, kept across calls.\n"
    "\n"
    "Raises TypeError for anything but a str, UnicodeEncodeError for a str\n"
    "with lone surrogates.";

constexpr const char* kEncodeNoNormalizeDoc =
    "encode() for text already in normalized form (spaces already \"▁\"):\n"
    "no added tokens, no normalizer steps, no Metaspace step; the text is\n"
    "split at \"▁\" and merged as encode would. Raises as encode does.";

constexpr const char* kEncodeBatchDoc =
    "Encode a batch of documents in parallel, releasing the GIL. Accepts\n"
    "the same inputs and returns the same awkward.Array shape as\n"
    "BPETokenizer.encode_batch. Documents must be valid UTF-8.\n"
    "\n"
    "Raises ValueError naming the first document that is not valid UTF-8,\n"
    "and TypeError / UnicodeEncodeError as BPETokenizer.encode_batch.";

constexpr const char* kEncodeFilesDoc =
    "Encode all documents from files in parallel. Accepts the same\n"
    "sources and applies the same chunking policy as\n"
    "BPETokenizer.encode_files, and likewise returns an awkward.Array\n"
    "with one row of token ids per document.\n"
    "\n"
    "Raises as BPETokenizer.encode_files, and ValueError for a document\n"
    "that is not valid UTF-8.";

constexpr const char* kSaveDoc =
    "Writes the tokenizer as a tokenizer.json file at `path` (str or\n"
    "os.PathLike): vocabulary with \"<0xHH>\" byte tokens, merges in rank\n"
    "order, normalizer steps, Metaspace step, added tokens with their\n"
    "special, normalized and strip flags, byte fallback. HuggingFace\n"
    "tokenizers loads it and gives the same ids, and from_hf loads it back\n"
    "to an equal tokenizer. The file is written under a temporary name and\n"
    "renamed when complete. Raises a FileReadError (an OSError) when the\n"
    "file cannot be written.";

} // namespace

// The sentence about not calling the class holds through Py_TPFLAGS_DISALLOW_INSTANTIATION in
// kTypeFlags; change the two together.
const char* const SpEngine::kTypeDoc =
    "A SentencePiece-style BPE tokenizer (a tokenizer.json whose BPE model\n"
    "sets byte_fallback): a character vocabulary with \"▁\" word starts,\n"
    "<0xHH> byte tokens for characters it lacks, ranked merges, normalizer\n"
    "steps, a Metaspace step and added tokens.\n"
    "\n"
    "Made by SentencePieceTokenizer.from_hf and load_hf_json, not by calling\n"
    "the class. Every method may be called from any number of threads at\n"
    "once, and a tokenizer pickles (its whole model, no path).";

// In the class's order: from_hf, encode_batch, encode, encode_ordinary,
// encode_files, encode_no_normalize, write_shards, save, then the shared
// methods (the properties follow).
PyMethodDef* SpEngine::methods() {
  using Class = SpTokenizerClass;
  // The table must outlive the type, since CPython's method descriptors keep pointers to its
  // entries. encode_no_normalize gets its name and function at compile time, as a table entry is a
  // plain C function pointer with no room for captured data.
  return Class::method_table({
      Class::from_hf_method(),
      Class::from_pretrained_method(),
      Class::encode_batch_method(kEncodeBatchDoc),
      Class::encode_method(kEncodeDoc),
      Class::encode_ordinary_method(),
      Class::encode_files_method(kEncodeFilesDoc),
      Class::encode_variant_method<kEncodeNoNormalize, encode_no_normalize>(kEncodeNoNormalizeDoc),
      Class::write_shards_method(),
      Class::save_method(kSaveDoc),
      Class::save_pretrained_method(),
  });
}

// A document that build_sentencepiece refuses comes back as an error in the Result, not as an
// exception.
Result<bpe::SentencePieceBPE> SpEngine::from_json(const hf::TokenizerJson& json) {
  return hf::build_sentencepiece(json);
}

// Empty because this engine has no settings of its own to show in the repr.
std::string SpEngine::repr_settings(const Model&) { return {}; }

// Writes the form that load reads back, which is separate from the tokenizer.json text below; a
// change to one side of the pair needs the same change on the other.
std::string SpEngine::save(const Model& model) { return bpe::save_model(model); }

// Unlike save, this can fail, since `saved` may be any bytes.
Result<bpe::SentencePieceBPE> SpEngine::load(std::string_view saved) {
  return bpe::load_sentencepiece_model(saved);
}

// Produces the text only; putting it into a file is left to the caller.
Result<std::string> SpEngine::tokenizer_json(const Model& model) {
  return save::sentencepiece_tokenizer_json(model);
}

// Hands over the model but neither state.main nor state.contexts, so a batch does not occupy the
// contexts that single-document calls use.
Result<encode::TokenRows> SpEngine::encode_batch(State& state,
                                                 std::span<const std::string_view> documents,
                                                 const Specials* specials) {
  return encode::encode_batch(*state.model, documents, 0, specials);
}

// The caller owns the returned stream.
std::unique_ptr<encode::DocumentStream>
SpEngine::stream_batch(State& state, size_t count, size_t bytes, const Specials* specials) {
  return encode::stream_batch(*state.model, count, bytes, specials);
}

// Paths and format come from an already resolved source, so no Python object is needed here.
Result<encode::TokenRows> SpEngine::encode_files(State& state, const SourceSpec& source,
                                                 const Specials* specials, Reporter* progress) {
  return encode::encode_files(*state.model, source.paths, source.format, 0, specials, progress);
}

Result<encode::TokenRows> SpEngine::encode_window(State& state, const encode::FileWindow& window,
                                                  const input::DocumentFormat& format,
                                                  const Specials* specials) {
  return encode::encode_window(*state.model, window, format, specials);
}

// Adds a reference for the caller on top of the class's own. The X form lets a null from type()
// through, where Py_NewRef would crash.
PyObject* sentencepiece_tokenizer_type() { return Py_XNewRef(SpTokenizerClass::type()); }

} // namespace tessark::py
