/*
 * Builds tokenizer.json text by joining JSON fragments directly, with one path for byte-level
 * models and one for SentencePiece models. Each path first prepares the parts that can fail,
 * returning the error at once, and only then hands finished fragments to a Document, so a caller
 * gets a whole document or an error. Both paths share the builders for added tokens, vocabulary,
 * merges and the model object, and the fragments carry the indentation of the depth they end up
 * at. Names are escaped where they are appended, while nested fragments are spliced in as they
 * are.
 */
#include "save_tokenizer/hf_json_writer.hpp"

#include "bpe/byte_alphabet.hpp"
#include "pretokenize/split_patterns.hpp"
#include "save_tokenizer/model_vocab.hpp"
#include "util/base64.hpp"
#include "util/json_text.hpp"
#include "util/utf8.hpp"

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <vector>

namespace tessark::save {
namespace {

using bpe::TokenId;
using json::append_string;

// The bytes of a token in the byte-level alphabet.
std::string alphabet_string(std::string_view bytes) {
  std::string out;
  // Each byte becomes one character of at most two UTF-8 bytes, so this bound spares the appends a
  // reallocation.
  out.reserve(bytes.size() * 2);
  for (const char b : bytes) {
    const char32_t c = bpe::byte_level_char(uint8_t(b));
    if (c < 0x80) {
      out += char(c);
    } else { // U+0080..U+017F: two bytes
      // For example, U+0120 gives 0xC0 | 4 = 0xC4 and then 0x80 | 0x20 = 0xA0.
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The post_processor member as it was read, or null.
std::string post_processor_member(const bpe::PostProcessor& post) {
  // The stored text is spliced in without escaping, so it has to be valid JSON already.
  return post.json.empty() ? "null" : post.json;
}

// Needed for token bytes that are written as their own text; output of alphabet_string encodes
// whole code points and needs no check.
bool valid_utf8(std::string_view text) {
  return utf8::is_valid(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The members of a document, one per line, in the order written.
class Document {
public:
  // The name is escaped here but the value is not: it must be finished JSON, with string values
  // already quoted. An empty buffer marks the first member, which also opens the object.
  void member(std::string_view name, std::string_view value) {
    out_ += out_.empty() ? "{\n  " : ",\n  ";
    append_string(out_, name);
    out_ += ": ";
    out_ += value;
  }
  // Hands the buffer over and leaves the document spent, hence the rvalue qualifier. At least one
  // member must have been added, because the first one writes the opening brace.
  std::string finish() && {
    out_ += "\n}\n";
    return std::move(out_);
  }

private:
  std::string out_;
};

// The content is borrowed, so the storage it views must outlive the entry.
struct AddedEntry {
  TokenId id;
  std::string_view content;
  bool special, lstrip, rstrip, normalized;
};

std::string added_tokens_array(std::vector<AddedEntry> tokens) {
  // A stable sort keeps entries with equal ids in the order the caller pushed them, so the output
  // stays deterministic.
  std::stable_sort(tokens.begin(), tokens.end(),
                   [](const AddedEntry& a, const AddedEntry& b) { return a.id < b.id; });
  std::string out = "[";
  for (const AddedEntry& t : tokens) {
    // Before the first entry the string holds only the bracket, so a length of 1 means that no
    // comma is due. The vocabulary and merge builders use the same test.
    out += out.size() == 1 ? "\n    " : ",\n    ";
    out += "{\"id\": " + std::to_string(t.id) + ", \"content\": ";
    append_string(out, t.content);
    auto flag = [&](const char* name, bool value) {
      out += std::string(", \"") + name + "\": " + (value ? "true" : "false");
    };
    // AddedEntry carries no such flag, so the value is constant.
    flag("single_word", false);
    flag("lstrip", t.lstrip);
    flag("rstrip", t.rstrip);
    flag("normalized", t.normalized);
    flag("special", t.special);
    out += '}';
  }
  out += tokens.empty() ? "]" : "\n  ]";
  return out;
}

// {"name": id, ...} with one entry per line.
std::string vocab_object(const std::vector<std::pair<std::string, TokenId>>& entries) {
  std::string out = "{";
  for (const auto& [name, id] : entries) {
    out += out.size() == 1 ? "\n      " : ",\n      ";
    append_string(out, name);
    out += ": " + std::to_string(id);
  }
  out += entries.empty() ? "}" : "\n    }";
  return out;
}

// [["left", "right"], ...] with one merge per line.
std::string merges_array(const std::vector<std::pair<std::string, std::string>>& merges) {
  // A two-element array keeps the halves distinct even if one contains a space. The list is
  // written in the order given, which is the merge priority, so callers must order it first.
  std::string out = "[";
  for (const auto& [left, right] : merges) {
    out += out.size() == 1 ? "\n      [" : ",\n      [";
    append_string(out, left);
    out += ", ";
    append_string(out, right);
    out += ']';
  }
  out += merges.empty() ? "]" : "\n    ]";
  return out;
}

// Takes vocab and merges as finished JSON. The byte_fallback argument also sets fuse_unk, so the
// two cannot differ.
std::string bpe_model(const std::string& vocab, const std::string& merges, bool byte_fallback,
                      bool ignore_merges) {
  return std::string("{\n    \"type\": \"BPE\",\n    \"dropout\": null,\n    \"unk_token\": null,\n"
                     "    \"continuing_subword_prefix\": null,\n    \"end_of_word_suffix\": null,\n"
                     "    \"fuse_unk\": ") +
         (byte_fallback ? "true" : "false") +
         ",\n    \"byte_fallback\": " + (byte_fallback ? "true" : "false") +
         ",\n    \"ignore_merges\": " + (ignore_merges ? "true" : "false") +
         ",\n    \"vocab\": " + vocab + ",\n    \"merges\": " + merges + "\n  }";
}

// Escaping doubles the backslashes of the regex: \p{L} is written as \\p{L}. "Isolated" keeps each
// match as a piece of its own instead of dropping it.
std::string split_step(std::string_view regex) {
  std::string out = "{\"type\": \"Split\", \"pattern\": {\"Regex\": ";
  append_string(out, regex);
  out += "}, \"behavior\": \"Isolated\", \"invert\": false}";
  return out;
}

// The split as Split steps and a ByteLevel step that splits nothing more, or
// with add_prefix_space (which tokenizers takes only on a lone ByteLevel
// step, r50k's split) that step alone.
Result<std::string> byte_level_pre_tokenizer(const bpe::Tokenizer& tokenizer) {
  const pretok::PretokenizerKind kind = tokenizer.pretokenizer_kind();
  if (tokenizer.add_prefix_space()) {
    if (kind != pretok::PretokenizerKind::R50k)
      return fail("add_prefix_space with the " + pretok::split_name(tokenizer.split()) +
                      " split has no tokenizer.json form (tokenizers takes it on r50k's split "
                      "only)",
                  ErrorKind::Value);
    // Here use_regex is true because no Split step precedes this one, so the ByteLevel step has to
    // do the splitting itself.
    return std::string("{\"type\": \"ByteLevel\", \"add_prefix_space\": true, "
                       "\"trim_offsets\": false, \"use_regex\": true}");
  }
  const std::vector<std::string_view> steps =
      pretok::split_texts(tokenizer.split(), pretok::PatternReader::Tokenizers);
  if (steps.empty())
    return fail("no tokenizer.json split reproduces the " + pretok::split_name(tokenizer.split()) +
                    " pattern",
                ErrorKind::Value);
  std::string out = "{\"type\": \"Sequence\", \"pretokenizers\": [";
  // Each step can end in a comma because the ByteLevel step always follows. That step must come
  // last: it rewrites bytes into the alphabet, and a regex run after it would see the rewritten
  // characters.
  for (const std::string_view step : steps) out += "\n    " + split_step(step) + ",";
  out += "\n    {\"type\": \"ByteLevel\", \"add_prefix_space\": false, \"trim_offsets\": false, "
         "\"use_regex\": false}\n  ]}";
  return out;
}

} // namespace

// The split is checked first, then the added tokens' text, then clashes between written names, so
// the earliest failing check decides which error is returned.
Result<std::string> byte_level_tokenizer_json(const bpe::Tokenizer& tokenizer) {
  auto pre_tokenizer = byte_level_pre_tokenizer(tokenizer);
  if (!pre_tokenizer) return fail(std::move(pre_tokenizer.error()));

  std::vector<AddedEntry> added;
  for (const bpe::AddedToken& t : tokenizer.added_tokens())
    added.push_back({t.id, t.content.view(), t.special, t.lstrip, t.rstrip, t.normalized});
  for (const AddedEntry& t : added) {
    if (!valid_utf8(t.content))
      return fail("added token " + quoted(t.content) + " is not UTF-8 text", ErrorKind::Value);
  }

  // Vocabulary strings in the alphabet, an added token's own entry as its
  // text. Bytes that several ids have (training can make a token twice) are
  // written once, with the highest of those ids: the one the reverse map
  // gives, which merges resolve to.
  const AddedEntries own(tokenizer.special_tokens());
  const auto entries = tokenizer.vocab_entries();
  boost::unordered_flat_map<std::string_view, TokenId> last_id;
  // Later entries overwrite earlier ones, so with entries in id order the highest id stays: if ids
  // 5 and 9 share the same bytes, the map holds 9 and the loop below skips 5. An added token's own
  // entry is left out so that it cannot displace an ordinary token.
  for (const auto& [id, bytes] : entries)
    if (!own.holds(id, bytes)) last_id.insert_or_assign(bytes, id);
  std::vector<std::pair<std::string, TokenId>> vocab;
  for (const auto& [id, bytes] : entries) {
    const bool added = own.holds(id, bytes);
    // Testing `added` first matters, as operator[] would insert an id of 0 for bytes the first
    // loop left out.
    if (!added && last_id[bytes] != id) continue;
    vocab.emplace_back(added ? std::string(bytes) : alphabet_string(bytes), id);
  }
  // The keys view strings inside `vocab`, which must not change from here on while the map is in
  // use. A clash arises, for example, when an added token "ab" has id 9 and an ordinary token with
  // the same bytes has id 3.
  boost::unordered_flat_map<std::string_view, TokenId> written;
  for (const auto& [name, id] : vocab) {
    if (auto [at, fresh] = written.emplace(name, id); !fresh)
      return fail("tokens " + std::to_string(at->second) + " and " + std::to_string(id) +
                      " are both written " + quoted(name) +
                      " (an added token spelled as another token's string): a tokenizer.json "
                      "cannot hold both",
                  ErrorKind::Value);
  }
  std::vector<std::pair<std::string, std::string>> merges;
  for (const auto& [left, right] : tokenizer.merge_list())
    merges.emplace_back(alphabet_string(left), alphabet_string(right));

  Document doc;
  doc.member("version", "\"1.0\"");
  doc.member("truncation", "null");
  doc.member("padding", "null");
  doc.member("added_tokens", added_tokens_array(std::move(added)));
  doc.member("normalizer", tokenizer.normalize_nfc() ? "{\"type\": \"NFC\"}" : "null");
  doc.member("pre_tokenizer", *pre_tokenizer);
  doc.member("post_processor", post_processor_member(tokenizer.post_processor()));
  doc.member("decoder", "{\"type\": \"ByteLevel\", \"add_prefix_space\": false, "
                        "\"trim_offsets\": false, \"use_regex\": false}");
  // Byte fallback is off because the alphabet already has a character for every byte.
  doc.member("model", bpe_model(vocab_object(vocab), merges_array(merges), false,
                                tokenizer.whole_pretoken_ids() != nullptr));
  return std::move(doc).finish();
}

namespace {

// Each branch leaves its object open and the shared line at the end closes it. The helper starts
// with a comma, so "type" has to be written before it is used.
std::string normalizer_step(const bpe::NormalizerStep& step) {
  std::string out;
  auto text = [&](std::string_view name, std::string_view value) {
    out += ", ";
    append_string(out, name);
    out += ": ";
    append_string(out, value);
  };
  if (const auto* s = std::get_if<bpe::step::Prepend>(&step)) {
    out = "{\"type\": \"Prepend\"";
    text("prepend", s->text);
  } else if (const auto* s = std::get_if<bpe::step::ReplaceLiteral>(&step)) {
    out = "{\"type\": \"Replace\", \"pattern\": {\"String\": ";
    append_string(out, s->pattern);
    out += '}';
    text("content", s->content);
  } else if (const auto* s = std::get_if<bpe::step::CollapseSpaces>(&step)) {
    // The regex matches runs of two or more spaces, so a single space is left as it is.
    out = "{\"type\": \"Replace\", \"pattern\": {\"Regex\": \" {2,}\"}";
    text("content", s->content);
  } else if (const auto* s = std::get_if<bpe::step::Strip>(&step)) {
    out = std::string("{\"type\": \"Strip\", \"strip_left\": ") + (s->left ? "true" : "false") +
          ", \"strip_right\": " + (s->right ? "true" : "false");
  } else {
    // The last branch assumes the one remaining alternative; std::get throws for any other, so a
    // new step type needs its own branch above. The blob is binary, which a JSON string cannot
    // hold directly, hence the base64.
    std::string blob;
    append_base64(std::get<bpe::step::Precompiled>(step).charsmap->blob(), blob);
    out = "{\"type\": \"Precompiled\"";
    text("precompiled_charsmap", blob);
  }
  out += '}';
  return out;
}

std::string sentencepiece_normalizer(std::span<const bpe::NormalizerStep> steps) {
  if (steps.empty()) return "null";
  std::string out = "{\"type\": \"Sequence\", \"normalizers\": [";
  // Array order is the order of application, so the steps must not be rearranged.
  for (size_t k = 0; k < steps.size(); ++k)
    out += (k ? ",\n    " : "\n    ") + normalizer_step(steps[k]);
  out += "\n  ]}";
  return out;
}

std::string metaspace_pre_tokenizer(const bpe::MetaspaceConfig& metaspace) {
  if (!metaspace.present) return "null";
  const char* scheme = metaspace.prepend_scheme == bpe::PrependScheme::Never   ? "never"
                       : metaspace.prepend_scheme == bpe::PrependScheme::First ? "first"
                                                                               : "always";
  return std::string(
             "{\"type\": \"Metaspace\", \"replacement\": \"\u2581\", \"prepend_scheme\": \"") +
         scheme + "\", \"split\": " + (metaspace.split ? "true" : "false") + "}";
}

// Whether encoding puts a "▁" before the text, which decoding drops again.
bool prepends_marker(const bpe::SentencePieceParts& parts) {
  // The marker can come from a Prepend step or from the Metaspace step, so both are examined. A
  // Prepend step with different text does not count.
  for (const bpe::NormalizerStep& step : parts.normalizer_steps) {
    const auto* prepend = std::get_if<bpe::step::Prepend>(&step);
    if (prepend && prepend->text == bpe::kMetaspace) return true;
  }
  return parts.metaspace.present && parts.metaspace.prepend_scheme != bpe::PrependScheme::Never;
}

// The order matters: marks become spaces, byte tokens become characters, and Fuse joins the pieces
// before Strip removes one leading space. "▁Hello" and "▁world" thus give "Hello world"; stripping
// before Fuse would also lose the space between the words.
std::string sentencepiece_decoder(const bpe::SentencePieceParts& parts) {
  std::string out = "{\"type\": \"Sequence\", \"decoders\": [{\"type\": \"Replace\", \"pattern\": "
                    "{\"String\": \"\u2581\"}, \"content\": \" \"}, {\"type\": \"ByteFallback\"}, "
                    "{\"type\": \"Fuse\"}";
  if (prepends_marker(parts))
    out += ", {\"type\": \"Strip\", \"content\": \" \", \"start\": 1, \"stop\": 0}";
  out += "]}";
  return out;
}

} // namespace

Result<std::string> sentencepiece_tokenizer_json(const bpe::SentencePieceBPE& model) {
  const bpe::SentencePieceParts& parts = model.parts();
  // A token's name: "<0xHH>" for a byte token, else its text.
  boost::unordered_flat_map<TokenId, std::string> names;
  for (unsigned b = 0; b < 256; ++b) {
    if (parts.byte_fallback_ids[b] == bpe::kNoToken) continue;
    char name[8];
    // Six characters and the terminator fit the buffer; byte 10 gives "<0x0A>".
    std::snprintf(name, sizeof name, "<0x%02X>", b);
    names.emplace(parts.byte_fallback_ids[b], name);
  }
  // The byte-token name takes precedence over the stored text, which need not be valid UTF-8 for
  // such a token. Vocabulary and merges both go through here, so a token is spelled the same in
  // each.
  auto name_of = [&](TokenId id) -> Result<std::string> {
    if (auto it = names.find(id); it != names.end()) return it->second;
    const std::string_view bytes = id < parts.vocab.size() ? parts.vocab[id].view() : "";
    if (!valid_utf8(bytes))
      return fail("token " + std::to_string(id) + " is not UTF-8 text", ErrorKind::Value);
    return std::string(bytes);
  };

  // The normalized flag comes from the list a token is in. added_tokens_array later interleaves
  // the two lists by id.
  std::vector<AddedEntry> added;
  added.reserve(parts.raw_added_tokens.size() + parts.normalized_added_tokens.size());
  for (const bpe::SpAddedToken& t : parts.raw_added_tokens)
    added.push_back({t.id, t.content, t.special, t.lstrip, t.rstrip, false});
  for (const bpe::SpAddedToken& t : parts.normalized_added_tokens)
    added.push_back({t.id, t.name(), t.special, t.lstrip, t.rstrip, true});

  std::vector<std::pair<std::string, TokenId>> vocab;
  for (const auto& [id, bytes] : model.vocab_entries()) {
    auto name = name_of(id);
    if (!name) return fail(std::move(name.error()));
    vocab.emplace_back(std::move(*name), id);
  }
  std::vector<std::tuple<uint32_t, TokenId, TokenId>> ranked;
  parts.merges.for_each([&](TokenId left, TokenId right, const bpe::RankedMerge& m) {
    ranked.emplace_back(m.rank, left, right);
  });
  // Sorting by rank, then by ids, makes the result independent of the order for_each visits merges
  // in. Only the order is written: ranks 0, 5 and 9 become positions 0, 1 and 2.
  std::sort(ranked.begin(), ranked.end());
  std::vector<std::pair<std::string, std::string>> merges;
  merges.reserve(ranked.size());
  for (const auto& [rank, left, right] : ranked) {
    auto l = name_of(left);
    if (!l) return fail(std::move(l.error()));
    auto r = name_of(right);
    if (!r) return fail(std::move(r.error()));
    merges.emplace_back(std::move(*l), std::move(*r));
  }

  Document doc;
  doc.member("version", "\"1.0\"");
  doc.member("truncation", "null");
  doc.member("padding", "null");
  doc.member("added_tokens", added_tokens_array(std::move(added)));
  doc.member("normalizer", sentencepiece_normalizer(parts.normalizer_steps));
  doc.member("pre_tokenizer", metaspace_pre_tokenizer(parts.metaspace));
  doc.member("post_processor", post_processor_member(parts.post_processor));
  doc.member("decoder", sentencepiece_decoder(parts));
  doc.member("model", bpe_model(vocab_object(vocab), merges_array(merges), true, false));
  return std::move(doc).finish();
}

} // namespace tessark::save
