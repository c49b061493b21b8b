/*
 * Assembles a byte-level tokenizer from the parsed records, or returns the reason it cannot be
 * done. build_byte_level_tokenizer first checks the model members and the split, then fills one
 * `parts` object that is finally moved into the engine. The vocabulary is decoded from the
 * byte-level alphabet to raw bytes, and added tokens are placed in it before anything that depends
 * on its size or contents is derived. byte_level_split flattens the pre_tokenizer record and
 * accepts only step combinations the engine can carry out, and normalizer_nfc reduces a normalizer
 * record to one flag.
 */
#include "load_tokenizer/hf_byte_level.hpp"

#include "bpe/byte_alphabet.hpp"
#include "load_tokenizer/hf_bpe_model.hpp"
#include "load_tokenizer/hf_post_processor.hpp"
#include "pretokenize/split_patterns.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace tessark::hf {

namespace {

// The steps of a pre_tokenizer record, Sequences flattened, in order.
void flatten_steps(const PreTokenizerJson& pre, std::vector<const PreTokenizerJson*>& out) {
  if (pre.type != "Sequence") {
    out.push_back(&pre);
    return;
  }
  // Recursion keeps document order at every depth. An empty Sequence adds no step, and the
  // collected pointers refer into the record, which has to outlive them.
  for (const PreTokenizerJson& child : pre.pretokenizers) flatten_steps(child, out);
}

std::string flag_text(std::string_view step, std::string_view member, bool value) {
  return "pre_tokenizer " + std::string(step) + " " + std::string(member) +
         (value ? " true" : " false");
}

// An unset behavior or invert passes. Success guarantees that `pattern` and its `regex` are set,
// which byte_level_split relies on when it dereferences both.
Result<void> check_split_step(const PreTokenizerJson& split) {
  if (!split.pattern || !split.pattern->regex)
    return fail("pre_tokenizer Split with the String pattern " +
                tessark::quoted(split.pattern ? split.pattern->string.value_or("") : "") +
                " is not supported (only Regex patterns)");
  if (split.behavior && *split.behavior != "Isolated")
    return fail("pre_tokenizer Split behavior " + tessark::quoted(*split.behavior) +
                " is not supported (only \"Isolated\")");
  if (split.invert.value_or(false))
    return fail(flag_text("Split", "invert", true) + " is not supported");
  return {};
}

} // namespace

Result<ByteLevelSplit> byte_level_split(const std::optional<PreTokenizerJson>& pre) {
  static constexpr std::string_view kCharacters =
      " (tokenizers then looks the vocabulary up by characters, not bytes)";
  if (!pre)
    return fail("pre_tokenizer null is not supported: a byte-level BPE model needs a ByteLevel "
                "step" +
                std::string(kCharacters));
  std::vector<const PreTokenizerJson*> steps;
  flatten_steps(*pre, steps);
  std::vector<std::string_view> patterns;
  // Also serves as the marker that the ByteLevel step has been seen, after which no step may
  // follow, not even a second ByteLevel.
  const PreTokenizerJson* byte_level = nullptr;
  for (const PreTokenizerJson* step : steps) {
    if (step->type != "Split" && step->type != "ByteLevel")
      return fail("Unsupported pre_tokenizer type: " + step->type +
                  " (a byte-level BPE model takes Split steps and one ByteLevel step)");
    if (byte_level)
      return fail("pre_tokenizer: a " + step->type +
                  " step after the ByteLevel step is not supported");
    if (step->type == "ByteLevel") {
      byte_level = step;
      continue;
    }
    if (auto checked = check_split_step(*step); !checked) return fail(std::move(checked.error()));
    patterns.push_back(*step->pattern->regex);
  }
  if (!byte_level)
    return fail("pre_tokenizer has no ByteLevel step: it is not a byte-level BPE model" +
                std::string(kCharacters));
  // Unset members take their defaults here: use_regex counts as true and add_prefix_space as
  // false.
  const bool use_regex = byte_level->use_regex.value_or(true);
  const bool prefix = byte_level->add_prefix_space.value_or(false);
  // Without Split steps the ByteLevel step's own regex has to do the cutting, so use_regex must be
  // on. With Split steps the rule is reversed, because the pieces are already cut.
  if (patterns.empty()) {
    if (!use_regex)
      return fail(flag_text("ByteLevel", "use_regex", false) +
                  " without a Split step is not supported (the whole text would be one piece)");
    return ByteLevelSplit{pretok::PretokenizerKind::R50k, nullptr, prefix};
  }
  auto split = pretok::split_for_split_patterns(patterns);
  if (!split) return fail(std::move(split.error()));
  if (use_regex)
    return fail(flag_text("ByteLevel", "use_regex", true) +
                " after Split steps is not supported (it splits each piece again)");
  if (prefix)
    return fail(flag_text("ByteLevel", "add_prefix_space", true) +
                " after Split steps is not supported");
  // A set prefix was refused just above, so the flag can only be false here.
  return ByteLevelSplit{split->kind, std::move(split->regex), false};
}

Result<bool> normalizer_nfc(const NormalizerJson& normalizer) {
  if (normalizer.type == "NFC") return true;
  if (normalizer.type != "Sequence") return fail("Unsupported normalizer type: " + normalizer.type);
  bool nfc = false;
  // The loop does not stop at the first NFC, so an unsupported member after it is still refused.
  // An empty Sequence gives false.
  for (const NormalizerJson& step : normalizer.normalizers) {
    auto member = normalizer_nfc(step);
    if (!member) return member;
    nfc = nfc || *member;
  }
  return nfc;
}

Result<bpe::Tokenizer> build_byte_level_tokenizer(const TokenizerJson& json) {
  const Model& model = json.model;
  if (model.byte_fallback)
    return fail("byte_fallback tokenizers should use load_hf_sentencepiece instead");
  // Its keys point into `json`, and it is used again below to resolve the merges.
  const VocabIds ids = vocab_ids(model);
  // Runs before the vocabulary is filled because it guarantees that no two strings share an id;
  // otherwise one would overwrite the other's entry.
  if (auto checked = check_model_members(json, ids); !checked)
    return fail(std::move(checked.error()));
  auto split = byte_level_split(json.pre_tokenizer);
  if (!split) return fail(std::move(split.error()));

  // Vocabulary: entry i holds the bytes of the string with id i.
  uint32_t largest = 0;
  for (const auto& entry : model.vocab) largest = std::max(largest, entry.second);
  bpe::TokenizerParts parts;
  // Ids index the vector directly, so ids 0, 1 and 5 give six entries, with 2 to 4 left empty.
  // Widening to size_t comes before the + 1 so that the sum cannot wrap.
  parts.vocab.resize(model.vocab.empty() ? 1 : size_t(largest) + 1);
  bpe::TokenIds alphabet_ids; // a string's bytes are unique among these
  alphabet_ids.reserve(model.vocab.size());
  std::string bytes;
  for (const auto& [text, id] : model.vocab) {
    bytes.clear();
    // The decoder appends, hence the clear() above. The bytes are stored for every string, but
    // only strings written in the alphabet enter alphabet_ids.
    const bool in_alphabet = bpe::append_byte_level_decoded(text, bytes);
    parts.vocab[id] = bpe::SharedBytes(bytes);
    if (in_alphabet) alphabet_ids.emplace(bytes, id);
  }

  // A byte of the text is the character standing for it, looked up as a
  // vocabulary string: the token of its one-character string in the alphabet.
  bpe::ByteRemapping byte_tokens;
  for (unsigned b = 0; b < 256; ++b) {
    const auto it = alphabet_ids.find(std::string(1, char(b)));
    // A byte without a token is recorded as kNoToken, and byte_remapping_of then decides whether
    // the whole table is acceptable.
    byte_tokens[b] = it == alphabet_ids.end() ? bpe::kNoToken : it->second;
  }
  auto remapping = bpe::byte_remapping_of(byte_tokens);
  if (!remapping) return fail(std::move(remapping.error()));
  parts.byte_remapping = *remapping;

  // Added tokens fill their id's entry only when it has no bytes yet.
  for (const AddedToken& token : json.added_tokens) {
    // Added ids can lie past the model's largest id: with 10 entries, id 12 grows the vector to
    // 13.
    if (token.id >= parts.vocab.size()) parts.vocab.resize(size_t(token.id) + 1);
    if (parts.vocab[token.id].empty()) parts.vocab[token.id] = bpe::SharedBytes(token.content);
  }

  // Comes after the added tokens because the ids a post-processor inserts are checked against this
  // size, and they may belong to added tokens.
  auto post = post_processor_of(json.post_processor, parts.vocab.size());
  if (!post) return fail(std::move(post.error()));
  parts.post_processor = std::move(*post);

  auto rules = merges_in_priority_order(model, ids);
  if (!rules) return fail(std::move(rules.error()));
  parts.merges = bpe::MergeMap::in_priority_order(*rules);
  // Built from the finished vocabulary, so it has to follow the loop that fills in the added
  // tokens.
  parts.token_ids = bpe::build_token_ids(parts.vocab);
  parts.pretokenizer_kind = split->kind;
  parts.regex_split = split->regex;
  parts.add_prefix_space = split->add_prefix_space;

  if (json.normalizer) {
    auto nfc = normalizer_nfc(*json.normalizer);
    if (!nfc) return fail(std::move(nfc.error()));
    parts.normalize_nfc = *nfc;
  }

  // A pretoken spells its vocabulary string in the byte-level alphabet, so
  // only strings written in the alphabet can match it whole.
  if (model.ignore_merges)
    parts.whole_pretoken_ids = std::make_shared<const bpe::TokenIds>(std::move(alphabet_ids));

  // Every added token is listed here, including those whose vocabulary entry was already filled.
  // single_word is not passed on because check_model_members refused it when true.
  parts.added_tokens.reserve(json.added_tokens.size());
  for (const AddedToken& token : json.added_tokens)
    parts.added_tokens.push_back({bpe::SharedBytes(token.content), token.id, token.special,
                                  token.lstrip, token.rstrip, token.normalized});
  return bpe::Tokenizer::from_parts(std::move(parts));
}

} // namespace tessark::hf
