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
  std::optional<std::string> replacement;
  std::optional<std::string> prepend_scheme;
  std::optional<bool> add_prefix_space;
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

  bool operator==(const AddedToken&) const = default;
};

struct Model {
  std::string type = "BPE";
  // "vocab" members in document order: (token string, id).
  std::vector<std::pair<std::string, uint32_t>> vocab;
  // "merges" in document order: (left, right), from either accepted form.
  std::vector<std::pair<std::string, std::string>> merges;
  bool byte_fallback = false;
  // A pretoken that is itself a vocabulary string becomes that token without
  // merging (optional, default false).
  bool ignore_merges = false;

  bool operator==(const Model&) const = default;
};

struct TokenizerJson {
  Model model;
  std::vector<AddedToken> added_tokens;
  std::optional<PreTokenizerJson> pre_tokenizer;
  std::optional<NormalizerJson> normalizer;

  bool operator==(const TokenizerJson&) const = default;
};

} // namespace tessark::hf
