// The SentencePieceTokenizer class: its engine, and what is its own:
// encode_no_normalize for text already in normalized form.
#include "lib/sentencepiece_tokenizer.hpp"

#include "encode/sentencepiece_batch.hpp"
#include "lib/registry.hpp"
#include "load_tokenizer/hf_sentencepiece.hpp"

namespace tessark::py {

template struct TokenizerClass<SpEngine>;

namespace {

void encode_no_normalize(SpTokenizerState& state, std::string_view text,
                         std::vector<uint32_t>& ids) {
  state.model->encode_no_normalize(state.main, text, ids);
}

constexpr char kEncodeNoNormalize[] = "encode_no_normalize";

constexpr const char* kEncodeDoc =
    "Encode a single document, with a pretoken cache that persists across\n"
    "calls.";

constexpr const char* kEncodeBatchDoc =
    "Encode a batch of documents in parallel, releasing the GIL. Accepts\n"
    "the same inputs and returns the same awkward.Array shape as\n"
    "BPETokenizer.encode_batch. Documents must be valid UTF-8.";

constexpr const char* kEncodeFilesDoc =
    "Encode all documents from files in parallel. Accepts the same\n"
    "sources and applies the same chunking policy as\n"
    "BPETokenizer.encode_files, and likewise returns an awkward.Array\n"
    "with one row of token ids per document.";

} // namespace

// In the class's order: from_hf, encode_batch, encode, encode_ordinary,
// encode_files, encode_no_normalize, then decode (the properties follow).
PyMethodDef* SpEngine::methods() {
  using Class = SpTokenizerClass;
  static PyMethodDef table[] = {
      Class::from_hf_method(),
      Class::encode_batch_method(kEncodeBatchDoc),
      Class::encode_method(kEncodeDoc),
      Class::encode_ordinary_method(),
      Class::encode_files_method(kEncodeFilesDoc),
      Class::encode_variant_method<kEncodeNoNormalize, encode_no_normalize>(""),
      Class::decode_method(),
      {nullptr, nullptr, 0, nullptr},
  };
  return table;
}

Result<bpe::SentencePieceBPE> SpEngine::from_json(const hf::TokenizerJson& json) {
  return hf::build_sentencepiece(json);
}

Result<encode::TokenRows> SpEngine::encode_batch(State& state,
                                                 std::span<const std::string_view> documents,
                                                 const Specials* specials) {
  return encode::encode_batch(*state.model, documents, 0, specials);
}

Result<encode::TokenRows> SpEngine::encode_files(State& state, const SourceSpec& source,
                                                 const Specials* specials) {
  return encode::encode_files(*state.model, source.paths, source.format, 0, specials);
}

PyObject* sentencepiece_tokenizer_type() { return Py_XNewRef(SpTokenizerClass::type()); }

} // namespace tessark::py
