// The accepted subset of a HuggingFace tokenizer.json, as plain records. The
// reader fills them (missing required members and duplicates are parse
// errors); pretokenizer selection and both model builders read them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessark::hf {

// A "pattern" object: {"Regex": "..."} or {"String": "..."}.
struct Pattern {
  std::optional<std::string> regex;
  std::optional<std::string> string;

  bool operator==(const Pattern&) const = default;
};

struct PreTokenizerJson {
  std::string type;
  std::vector<PreTokenizerJson> pretokenizers;
  std::optional<Pattern> pattern;
  std::optional<std::string> behavior; // Split
  std::optional<bool> invert;          // Split
  std::optional<std::string> replacement;
  std::optional<std::string> prepend_scheme;
  std::optional<bool> add_prefix_space;
  std::optional<bool> use_regex; // ByteLevel
  std::optional<bool> split;

  bool operator==(const PreTokenizerJson&) const = default;
};

struct NormalizerJson {
  std::string type;
  std::vector<NormalizerJson> normalizers;
  std::optional<Pattern> pattern;
  std::optional<std::string> content;
  std::optional<std::string> prepend;
  std::optional<bool> strip_left;
  std::optional<bool> strip_right;
  std::optional<std::string> precompiled_charsmap; // base64

  bool operator==(const NormalizerJson&) const = default;
};

struct AddedToken {
  uint32_t id = 0;
  std::string content;
  bool special = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool single_word = false;

  bool operator==(const AddedToken&) const = default;
};

// A "decoder" object (what the SentencePiece engine checks its decoding
// against): its type, steps and the members of Replace and Strip. The reader
// checks the other types' members and keeps none of them.
struct DecoderJson {
  std::string type;
  std::vector<DecoderJson> decoders;
  std::optional<Pattern> pattern;
  std::optional<std::string> content;
  std::optional<int64_t> start;
  std::optional<int64_t> stop;

  bool operator==(const DecoderJson&) const = default;
};

// One piece of a TemplateProcessing template: a special token (by its key
// in `special_tokens`) or a sequence ("A" or "B"). Type ids are not kept.
struct TemplatePieceJson {
  std::optional<std::string> special_token;
  std::optional<std::string> sequence;

  bool operator==(const TemplatePieceJson&) const = default;
};

// A [token, id] pair of RobertaProcessing and BertProcessing.
struct TokenIdPairJson {
  std::string token;
  uint32_t id = 0;

  bool operator==(const TokenIdPairJson&) const = default;
};

// A "post_processor" object, with its JSON text (minified) for saving.
struct PostProcessorJson {
  std::string type;
  std::vector<PostProcessorJson> processors; // Sequence
  // TemplateProcessing: the templates, and each special token's ids by key.
  std::optional<std::vector<TemplatePieceJson>> single;
  std::optional<std::vector<TemplatePieceJson>> pair;
  std::optional<std::vector<std::pair<std::string, std::vector<uint32_t>>>> special_tokens;
  // RobertaProcessing and BertProcessing.
  std::optional<TokenIdPairJson> sep;
  std::optional<TokenIdPairJson> cls;
  std::string json;

  bool operator==(const PostProcessorJson&) const = default;
};

// A BPE model (the reader refuses the other types by name).
struct Model {
  // "vocab" members in document order: (token string, id).
  std::vector<std::pair<std::string, uint32_t>> vocab;
  // "merges" in document order: (left, right), from either accepted form.
  std::vector<std::pair<std::string, std::string>> merges;
  bool byte_fallback = false;
  // A pretoken that is itself a vocabulary string becomes that token without
  // merging (optional, default false).
  bool ignore_merges = false;
  // The members that change nothing while unset (null or absent); the
  // builders refuse values they cannot honour.
  std::optional<double> dropout;
  std::optional<std::string> unk_token;
  std::optional<std::string> continuing_subword_prefix;
  std::optional<std::string> end_of_word_suffix;
  bool fuse_unk = false;

  bool operator==(const Model&) const = default;
};

struct TokenizerJson {
  Model model;
  std::vector<AddedToken> added_tokens;
  std::optional<PreTokenizerJson> pre_tokenizer;
  std::optional<NormalizerJson> normalizer;
  std::optional<DecoderJson> decoder;
  std::optional<PostProcessorJson> post_processor;
  std::optional<std::string> version;

  bool operator==(const TokenizerJson&) const = default;
};

} // namespace tessark::hf
