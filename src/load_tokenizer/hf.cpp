/*
 * Turns a tokenizer.json document into plain records, and a BPE record without byte fallback into
 * a byte-level tokenizer. Both parse entry points end in parse_buffer, which parses the text into
 * a DOM and lets a Reader walk it recursively, copying values into the records; a failed step
 * returns false up the whole chain and leaves its message in the Reader. The build step works only
 * on the finished records: it decodes the vocabulary into bytes, fills gaps from the added tokens,
 * resolves merge strings to ids, and then derives the lookup tables. That order matters, because
 * merges need the decoded vocabulary maps and the derived tables need the completed vocabulary.
 */
#include "load_tokenizer/hf.hpp"

#include "util/file.hpp"
#include "util/thread_pool.hpp"

#include <simdjson.h>

#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace tessark::hf {
namespace {

namespace dom = simdjson::dom;
using dom::element;
using dom::element_type;

// ---------------------------------------------------------------------------
// JSON reader
//
// The document is parsed into simdjson's DOM (which validates UTF-8 and keeps
// every member of an object, repeated ones included), then walked once into
// the records. Record objects are checked member by member against a fixed
// list of names: unknown members are skipped, a known member seen twice is an
// error, and required members are checked after the walk.

std::string describe(element value) {
  switch (value.type()) {
  case element_type::ARRAY: return "an array";
  case element_type::OBJECT: return "an object";
  case element_type::INT64: return "integer " + std::to_string(int64_t(value.get_int64()));
  case element_type::UINT64: return "integer " + std::to_string(uint64_t(value.get_uint64()));
  case element_type::DOUBLE: {
    char text[40];
    std::snprintf(text, sizeof text, "%g", double(value.get_double()));
    return std::string("floating point ") + text;
  }
  case element_type::STRING: {
    std::string_view s = value.get_string();
    // The limit is in bytes and keeps error messages short: a longer string is reported by type
    // only.
    if (s.size() > 60) return "a string";
    return "string " + quoted(s);
  }
  case element_type::BOOL: return value.get_bool().value() ? "boolean true" : "boolean false";
  case element_type::NULL_VALUE: return "null";
  }
  return "a value";
}

// Builds the dotted location used in error messages. An empty parent, as at the document root,
// adds no leading dot, so the root's member is "model" and its child "model.vocab".
std::string member_path(std::string_view parent, std::string_view name) {
  std::string path(parent);
  if (!path.empty()) path += '.';
  path += name;
  return path;
}

// Combined with member_path this gives locations such as "added_tokens[3].id"; the index counts
// from zero.
std::string index_path(std::string_view parent, size_t index) {
  std::string path(parent);
  path += '[';
  path += std::to_string(index);
  path += ']';
  return path;
}

// Walks the DOM and fills the records. Methods return false on failure after storing the message,
// and their callers return at once, so the first error is the one reported. The output records may
// be half filled by then and must be dropped.
class Reader {
public:
  bool tokenizer(element root, TokenizerJson& out);
  // Moves the message out, so it is meant to be called once, after tokenizer() has returned false.
  std::string take_error() { return std::move(error_); }

private:
  // Returns false so that a caller can write `return fail(...)`. An empty `where` leaves out the "
  // at " part, which is how errors at the document root read.
  bool fail(std::string what, std::string_view where) {
    error_ = std::move(what);
    if (!where.empty()) {
      error_ += " at ";
      error_ += where;
    }
    return false;
  }
  bool wrong_type(element value, const char* expected, std::string_view where) {
    return fail("invalid type: " + describe(value) + ", expected " + expected, where);
  }

  // Walks the members of a record object. `on_member(k, value, path)` is
  // called for each member whose name is names[k]; `required` is a bit mask
  // over `names`.
  template <size_t N, class F>
  bool record(element value, std::string_view where, const std::array<std::string_view, N>& names,
              uint32_t required, F&& on_member);

  // An array of records, each parsed by `(this->*parse)(element, path, T&)`.
  template <class T>
  bool records(element value, const std::string& where, std::vector<T>& out,
               bool (Reader::*parse)(element, std::string_view, T&)) {
    dom::array items;
    // simdjson's get() returns an error code, and zero means success, so a true condition here is
    // the failure branch. The same reading applies to the other get() tests in this class.
    if (value.get_array().get(items)) return wrong_type(value, "an array", where);
    out.resize(items.size());
    size_t i = 0;
    for (element item : items) {
      if (!(this->*parse)(item, index_path(where, i), out[i])) return false;
      ++i;
    }
    return true;
  }

  bool string_of(element value, std::string_view where, std::string& out) {
    std::string_view s;
    if (value.get_string().get(s)) return wrong_type(value, "a string", where);
    out.assign(s);
    return true;
  }
  bool optional_string(element value, std::string_view where, std::optional<std::string>& out) {
    // An explicit null counts as absent: the optional stays unset and no error is raised. The
    // plain string_of and bool_of refuse null as a wrong type.
    if (value.is_null()) return true;
    return string_of(value, where, out.emplace());
  }
  bool bool_of(element value, std::string_view where, bool& out) {
    if (value.get_bool().get(out)) return wrong_type(value, "a boolean", where);
    return true;
  }
  bool optional_bool(element value, std::string_view where, std::optional<bool>& out) {
    if (value.is_null()) return true;
    return bool_of(value, where, out.emplace());
  }
  // An unsigned 32-bit token id, at most kMaxTokenId.
  bool token_id(element value, std::string_view where, uint32_t& out);

  bool model(element value, std::string_view where, Model& out);
  bool vocab(element value, std::string_view where, Model& out);
  bool merges(element value, std::string_view where, Model& out);
  bool added_token(element value, std::string_view where, AddedToken& out);
  bool pre_tokenizer(element value, std::string_view where, PreTokenizerJson& out);
  bool normalizer(element value, std::string_view where, NormalizerJson& out);
  bool pattern(element value, std::string_view where, Pattern& out);

  std::string error_;
};

template <size_t N, class F>
bool Reader::record(element value, std::string_view where,
                    const std::array<std::string_view, N>& names, uint32_t required,
                    F&& on_member) {
  // `seen` and `required` hold one bit per name in 32 bits, so a longer list would shift out of
  // range.
  static_assert(N <= 32);
  dom::object object;
  if (value.get_object().get(object)) return wrong_type(value, "an object", where);
  uint32_t seen = 0;
  for (dom::key_value_pair member : object) {
    size_t k = 0;
    while (k < N && names[k] != member.key) ++k;
    // Leaves the member unexamined, so an unknown name may hold a value of any type and may be
    // repeated.
    if (k == N) continue; // not ours: ignored
    // Tested before the value is looked at, so a repeated member is refused even when both values
    // are null or equal.
    if (seen & (1u << k)) return fail("duplicate field `" + std::string(names[k]) + "`", where);
    seen |= 1u << k;
    if (!on_member(k, member.value, member_path(where, names[k]))) return false;
  }
  // Reports the first absent name in the order of `names`, not of the document. For a model the
  // mask is 0b00110; if only type and merges were seen, `seen` is 0b00101, bit 1 is missing and
  // the message names `vocab`.
  for (size_t k = 0; k < N; ++k) {
    if ((required & (1u << k)) && !(seen & (1u << k)))
      return fail("missing field `" + std::string(names[k]) + "`", where);
  }
  return true;
}

bool Reader::token_id(element value, std::string_view where, uint32_t& out) {
  uint64_t id = 0;
  switch (value.type()) {
  case element_type::INT64: {
    const int64_t signed_id = value.get_int64();
    if (signed_id < 0)
      return fail("invalid value: " + describe(value) + ", expected an unsigned 32-bit integer",
                  where);
    id = uint64_t(signed_id);
    break;
  }
  // simdjson uses this type only for integers too large for int64, so such a value goes on to fail
  // the 32-bit check below.
  case element_type::UINT64: id = value.get_uint64(); break;
  default: return wrong_type(value, "an unsigned 32-bit integer", where);
  }
  if (id > 0xFFFFFFFFu)
    return fail("invalid value: " + describe(value) + ", expected an unsigned 32-bit integer",
                where);
  if (id > kMaxTokenId)
    return fail("token id " + std::to_string(id) + " is above the supported maximum " +
                    std::to_string(kMaxTokenId),
                where);
  out = uint32_t(id);
  return true;
}

bool Reader::tokenizer(element root, TokenizerJson& out) {
  static constexpr std::array<std::string_view, 4> names = {"model", "added_tokens",
                                                            "pre_tokenizer", "normalizer"};
  // Only `model` is required. The optional records are created by emplace just when their member
  // is present and not null, so an unset optional later means that the document asked for none. A
  // null `added_tokens`, by contrast, is an error.
  return record(root, "", names, 1u << 0, [&](size_t k, element value, const std::string& path) {
    switch (k) {
    case 0: return model(value, path, out.model);
    case 1: return records(value, path, out.added_tokens, &Reader::added_token);
    case 2:
      if (value.is_null()) return true;
      return pre_tokenizer(value, path, out.pre_tokenizer.emplace());
    default:
      if (value.is_null()) return true;
      return normalizer(value, path, out.normalizer.emplace());
    }
  });
}

bool Reader::model(element value, std::string_view where, Model& out) {
  static constexpr std::array<std::string_view, 5> names = {"type", "vocab", "merges",
                                                            "byte_fallback", "ignore_merges"};
  // The mask requires vocab and merges. The type is only stored here; its value is judged when the
  // tokenizer is built.
  return record(value, where, names, 1u << 1 | 1u << 2,
                [&](size_t k, element member, const std::string& path) {
                  switch (k) {
                  case 0: return string_of(member, path, out.type);
                  case 1: return vocab(member, path, out);
                  case 2: return merges(member, path, out);
                  case 3: return bool_of(member, path, out.byte_fallback);
                  default: return bool_of(member, path, out.ignore_merges);
                  }
                });
}

// Keeps the entries in document order and refuses repeated strings. The builder relies on both:
// order decides which literal string wins, and distinct strings are what make decoded alphabet
// strings distinct.
bool Reader::vocab(element value, std::string_view where, Model& out) {
  dom::object object;
  if (value.get_object().get(object)) return wrong_type(value, "an object", where);
  const size_t count = object.size();
  out.vocab.clear();
  out.vocab.reserve(count);
  // The keys point into the parser's string buffer, alive for the whole walk.
  boost::unordered_flat_set<std::string_view> seen;
  seen.reserve(count);
  for (dom::key_value_pair member : object) {
    if (!seen.insert(member.key).second)
      return fail("duplicate token " + quoted(member.key), where);
    uint32_t id = 0;
    if (member.value.type() == element_type::INT64) {
      // The common case, checked inline; anything unusual takes the general path.
      const int64_t v = member.value.get_int64();
      // An id outside the range is certain to be refused by token_id, which is called here only to
      // word the error. The path string is therefore built on failure alone, and an ordinary entry
      // skips that allocation.
      if (v < 0 || v > int64_t(kMaxTokenId))
        return token_id(member.value, std::string(where) + "[" + quoted(member.key) + "]", id);
      id = uint32_t(v);
    } else if (!token_id(member.value, std::string(where) + "[" + quoted(member.key) + "]", id)) {
      return false;
    }
    out.vocab.emplace_back(std::string(member.key), id);
  }
  return true;
}

// Accepts both spellings of a merge, "a b" and ["a", "b"], and an array may mix them. Order is
// kept because the builder lets the first occurrence of a pair win.
bool Reader::merges(element value, std::string_view where, Model& out) {
  dom::array entries;
  if (value.get_array().get(entries)) return wrong_type(value, "an array", where);
  out.merges.clear();
  out.merges.reserve(entries.size());
  for (element entry : entries) {
    std::string_view text;
    if (!entry.get_string().get(text)) {
      // Splits at the first space only, so "a b c" becomes "a" and "b c". A token that itself
      // contains a space on the left side can be expressed only in the array form.
      const size_t space = text.find(' ');
      if (space == std::string_view::npos) return fail("invalid merge entry: " + quoted(text), "");
      out.merges.emplace_back(std::string(text.substr(0, space)),
                              std::string(text.substr(space + 1)));
    } else {
      dom::array pair;
      std::string_view left, right;
      // The order of the tests matters: the two elements are read only once the entry is known to
      // be an array of length two.
      if (entry.get_array().get(pair) || pair.size() != 2 || pair.at(0).get_string().get(left) ||
          pair.at(1).get_string().get(right))
        return fail("data did not match any variant of untagged enum Merge", "");
      out.merges.emplace_back(std::string(left), std::string(right));
    }
  }
  return true;
}

bool Reader::added_token(element value, std::string_view where, AddedToken& out) {
  static constexpr std::array<std::string_view, 6> names = {"id",     "content", "special",
                                                            "lstrip", "rstrip",  "normalized"};
  return record(value, where, names, 1u << 0 | 1u << 1,
                [&](size_t k, element member, const std::string& path) {
                  switch (k) {
                  case 0: return token_id(member, path, out.id);
                  case 1: return string_of(member, path, out.content);
                  case 2: return bool_of(member, path, out.special);
                  case 3: return bool_of(member, path, out.lstrip);
                  case 4: return bool_of(member, path, out.rstrip);
                  default: return bool_of(member, path, out.normalized);
                  }
                });
}

// Only `type` is required, since the other members depend on it, and no combination is checked
// here. Nested steps recurse through records(), giving paths such as
// "pre_tokenizer.pretokenizers[0].type"; the parser's own depth limit bounds the recursion.
bool Reader::pre_tokenizer(element value, std::string_view where, PreTokenizerJson& out) {
  static constexpr std::array<std::string_view, 7> names = {
      "type",           "pretokenizers",    "pattern", "replacement",
      "prepend_scheme", "add_prefix_space", "split"};
  return record(value, where, names, 1u << 0,
                [&](size_t k, element member, const std::string& path) {
                  switch (k) {
                  case 0: return string_of(member, path, out.type);
                  case 1: return records(member, path, out.pretokenizers, &Reader::pre_tokenizer);
                  case 2:
                    if (member.is_null()) return true;
                    return pattern(member, path, out.pattern.emplace());
                  case 3: return optional_string(member, path, out.replacement);
                  case 4: return optional_string(member, path, out.prepend_scheme);
                  case 5: return optional_bool(member, path, out.add_prefix_space);
                  default: return optional_bool(member, path, out.split);
                  }
                });
}

// Works like pre_tokenizer, including the recursion for nested steps. Types are stored unchecked;
// normalizer_nfc decides later which ones are supported.
bool Reader::normalizer(element value, std::string_view where, NormalizerJson& out) {
  static constexpr std::array<std::string_view, 8> names = {
      "type",    "normalizers", "pattern",     "content",
      "prepend", "strip_left",  "strip_right", "precompiled_charsmap"};
  return record(value, where, names, 1u << 0,
                [&](size_t k, element member, const std::string& path) {
                  switch (k) {
                  case 0: return string_of(member, path, out.type);
                  case 1: return records(member, path, out.normalizers, &Reader::normalizer);
                  case 2:
                    if (member.is_null()) return true;
                    return pattern(member, path, out.pattern.emplace());
                  case 3: return optional_string(member, path, out.content);
                  case 4: return optional_string(member, path, out.prepend);
                  case 5: return optional_bool(member, path, out.strip_left);
                  case 6: return optional_bool(member, path, out.strip_right);
                  default: return optional_string(member, path, out.precompiled_charsmap);
                  }
                });
}

// Neither name is marked as required because either one is enough, which a bit mask cannot
// express; the check after the walk covers it. An object with both members is accepted and fills
// both fields.
bool Reader::pattern(element value, std::string_view where, Pattern& out) {
  static constexpr std::array<std::string_view, 2> names = {"Regex", "String"};
  if (!record(value, where, names, 0, [&](size_t k, element member, const std::string& path) {
        return string_of(member, path, k == 0 ? out.regex.emplace() : out.string.emplace());
      }))
    return false;
  if (!out.regex && !out.string) return fail("expected a `Regex` or `String` member", where);
  return true;
}

// Parses a buffer that has SIMDJSON_PADDING readable bytes past `length`
// when `padded` is set (otherwise the parser copies it first).
Result<TokenizerJson> parse_buffer(const char* data, size_t length, bool padded) {
  static constexpr std::string_view kPrefix = "Failed to parse tokenizer JSON: ";
  // The parser owns the memory behind `root` and the string views taken from it, so it must
  // outlive the walk. The records copy their strings, which is why `json` can be returned after
  // the parser is gone.
  dom::parser parser;
  element root;
  // The third argument asks simdjson to copy the input into a padded buffer of its own. Passing
  // `padded` as true without the trailing bytes would let the parser read past the end.
  if (auto code = parser.parse(data, length, !padded).get(root))
    return fail(std::string(kPrefix) + simdjson::error_message(code));
  TokenizerJson json;
  Reader reader;
  if (!reader.tokenizer(root, json)) return fail(std::string(kPrefix) + reader.take_error());
  return json;
}

// ---------------------------------------------------------------------------
// Byte-level alphabet

struct ByteLevelTables {
  std::array<char32_t, 256> byte_to_char{};
  // 0x144 entries reach exactly to U+0143, the highest character in use. The signed 16-bit type
  // holds 0 to 255 as well as -1.
  std::array<int16_t, 0x144> char_to_byte{}; // -1: not in the alphabet
};

// Printable bytes keep their own code point; the other 68 take U+0100 onwards in ascending byte
// order. Bytes 0x00 to 0x20 become U+0100 to U+0120, 0x7F to 0xA0 become U+0121 to U+0142, and
// 0xAD becomes U+0143. The loop must run upwards, or the numbering would change.
constexpr ByteLevelTables make_byte_level_tables() {
  ByteLevelTables t;
  for (auto& b : t.char_to_byte) b = -1;
  char32_t next = 0x100;
  for (int b = 0; b < 256; ++b) {
    const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
    const char32_t c = printable ? char32_t(b) : next++;
    t.byte_to_char[b] = c;
    t.char_to_byte[c] = int16_t(b);
  }
  return t;
}

constexpr ByteLevelTables kByteLevel = make_byte_level_tables();
static_assert(kByteLevel.byte_to_char[0x00] == 0x100);
static_assert(kByteLevel.byte_to_char[0x20] == 0x120);
static_assert(kByteLevel.byte_to_char[0xAD] == 0x143);

} // namespace

Result<TokenizerJson> parse_tokenizer_json(std::string_view contents) {
  return parse_buffer(contents.data(), contents.size(), false);
}

Result<TokenizerJson> read_tokenizer_json(const std::string& path) {
  // The parser's padding follows the contents, so it parses in place.
  auto contents = file::read_file(path, simdjson::SIMDJSON_PADDING);
  if (!contents)
    return fail(Error("Failed to read " + path).caused_by(std::move(contents.error())));
  // The `true` here depends on the padding requested from read_file above; the two must change
  // together.
  auto parsed = parse_buffer(contents->data(), contents->size(), true);
  if (!parsed) return fail(Error("Failed to parse " + path).caused_by(std::move(parsed.error())));
  return parsed;
}

Result<bool> normalizer_nfc(const NormalizerJson& normalizer) {
  if (normalizer.type == "NFC") return true;
  if (normalizer.type != "Sequence") return fail("Unsupported normalizer type: " + normalizer.type);
  bool nfc = false;
  // Visits all steps even after NFC was found, so an unsupported step later in the sequence is
  // still refused. An empty sequence gives false, and sequences may nest.
  for (const NormalizerJson& step : normalizer.normalizers) {
    auto member = normalizer_nfc(step);
    if (!member) return member;
    nfc = nfc || *member;
  }
  return nfc;
}

Result<bpe::Tokenizer> build_byte_level_tokenizer(const TokenizerJson& json) {
  const Model& model = json.model;
  if (model.type != "BPE") return fail("Unsupported model type: " + model.type + " (expected BPE)");
  if (model.byte_fallback)
    return fail("byte_fallback tokenizers should use load_hf_sentencepiece instead");

  // Vocabulary: entry i holds the bytes of the string with id i. Merges are
  // resolved against the strings written in the byte-level alphabet first
  // (that is how merges are written), then against literal ones with the
  // same bytes.
  uint32_t largest = 0;
  // The vocabulary is dense and indexed by id, so its size follows from the largest id, not from
  // the number of strings: ids 0, 1 and 5 give six entries, with 2 to 4 left empty. An empty
  // vocabulary still gets one entry.
  for (const auto& entry : model.vocab) largest = std::max(largest, entry.second);
  bpe::TokenizerParts parts;
  parts.vocab.resize(model.vocab.empty() ? 1 : size_t(largest) + 1);
  bpe::TokenIds alphabet_ids; // a string's bytes are unique among these
  alphabet_ids.reserve(model.vocab.size());
  bpe::TokenIds literal_ids; // first string wins
  std::string bytes;
  for (const auto& [text, id] : model.vocab) {
    bytes.clear();
    // "Ġthe" decodes to the bytes of " the" and goes to the alphabet map. A literal " the"
    // contains a raw space, which is outside the alphabet, so it keeps its bytes as written and
    // goes to the literal map under the same key.
    const bool in_alphabet = append_byte_level_decoded(text, bytes);
    parts.vocab[id] = bpe::SharedBytes(bytes);
    if (in_alphabet)
      alphabet_ids.emplace(bytes, id);
    else
      literal_ids.try_emplace(bytes, id);
  }
  // Only reads the two maps, which lets the pool's tasks call it at the same time. Neither map may
  // be changed or moved from until the merges are resolved.
  auto lookup = [&](const std::string& key) -> uint32_t {
    if (auto it = alphabet_ids.find(key); it != alphabet_ids.end()) return it->second;
    if (auto it = literal_ids.find(key); it != literal_ids.end()) return it->second;
    return bpe::kNoToken;
  };

  // Added tokens fill their id's entry only when it has no bytes yet.
  for (const AddedToken& token : json.added_tokens) {
    // An added token may lie beyond the model's vocabulary, so the table grows as needed. Added
    // tokens do not enter the two lookup maps, so a merge cannot resolve to one through its
    // content alone.
    if (token.id >= parts.vocab.size()) parts.vocab.resize(size_t(token.id) + 1);
    if (parts.vocab[token.id].empty()) parts.vocab[token.id] = bpe::SharedBytes(token.content);
  }

  // Merges in file order; a pair keeps the merged id of its first occurrence,
  // and merges naming strings outside the vocabulary are skipped. Resolving
  // the strings (three lookups in a large map per merge) is most of the load
  // time, so it runs on the pool; the table is then filled in file order.
  struct Resolved {
    // `merged` equal to kNoToken marks a merge to skip; the other two fields are then not to be
    // used.
    uint32_t left, right, merged;
  };
  const size_t merge_count = model.merges.size();
  std::vector<Resolved> resolved(merge_count);
  constexpr size_t kMergesPerTask = 16384;
  // Rounds up to whole tasks: 40000 merges give three, the last covering 32768 to 39999, and no
  // merges give none. A task writes only its own range of `resolved`, so no lock is needed.
  parallel_for_each_index((merge_count + kMergesPerTask - 1) / kMergesPerTask, [&](size_t task) {
    std::string left, right;
    const size_t end = std::min(merge_count, (task + 1) * kMergesPerTask);
    for (size_t i = task * kMergesPerTask; i < end; ++i) {
      Resolved& out = resolved[i];
      // Set before the early exits below. The vector starts out zeroed, and zero is a valid id, so
      // a skipped merge would otherwise look resolved.
      out.merged = bpe::kNoToken;
      left.clear();
      right.clear();
      // The result is ignored on purpose of the lookup: text outside the alphabet is appended
      // unchanged, and lookup searches both maps by bytes.
      append_byte_level_decoded(model.merges[i].first, left);
      append_byte_level_decoded(model.merges[i].second, right);
      if ((out.left = lookup(left)) == bpe::kNoToken) continue;
      if ((out.right = lookup(right)) == bpe::kNoToken) continue;
      // The merged token is found by its bytes, the left part followed by the right. For "Ġt" and
      // "he" these are " t" and "he", so the key is " the".
      left += right;
      out.merged = lookup(left);
    }
  });
  parts.merges.reserve(merge_count);
  for (const Resolved& m : resolved) {
    // Run serially in file order, since the first pair inserted is the one that stays.
    if (m.merged != bpe::kNoToken && parts.merges.find(m.left, m.right) == bpe::kNoToken)
      parts.merges.insert(m.left, m.right, m.merged);
  }

  // The remapping and the token ids are both computed from parts.vocab, so they come after the
  // added tokens have filled its gaps.
  auto remapping = bpe::build_byte_remapping(parts.vocab);
  if (!remapping) return fail(std::move(remapping.error()));
  parts.byte_remapping = *remapping;
  parts.token_ids = bpe::build_token_ids(parts.vocab);

  auto kind = pretok::select_pretokenizer_kind(json.pre_tokenizer);
  if (!kind) return fail(std::move(kind.error()));
  parts.pretokenizer_kind = *kind;

  if (json.normalizer) {
    auto nfc = normalizer_nfc(*json.normalizer);
    if (!nfc) return fail(std::move(nfc.error()));
    parts.normalize_nfc = *nfc;
  }

  // A pretoken spells its vocabulary string in the byte-level alphabet, so
  // only strings written in the alphabet can match it whole.
  if (model.ignore_merges)
    parts.whole_pretoken_ids = std::make_shared<const bpe::TokenIds>(std::move(alphabet_ids));

  parts.added_tokens.reserve(json.added_tokens.size());
  // Registers every added token, including those whose id already had bytes from the vocabulary.
  for (const AddedToken& token : json.added_tokens)
    parts.added_tokens.emplace_back(token.content, token.id);
  return bpe::Tokenizer::from_parts(std::move(parts));
}

char32_t byte_level_char(uint8_t byte) { return kByteLevel.byte_to_char[byte]; }

// Appends the bytes a token stands for, or, if one character is outside the alphabet, the token's
// own text unchanged, and reports which it was. It never mixes the two: "Ġa" appends a space and
// "a" and returns true, while "Ġ a" appends its raw UTF-8 and returns false. An empty token
// appends nothing and returns true. Whatever `out` held before is kept.
bool append_byte_level_decoded(std::string_view token, std::string& out) {
  const size_t start = out.size();
  const auto* s = reinterpret_cast<const uint8_t*>(token.data());
  const size_t n = token.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = s[i];
    // Stays -1 for a character outside the alphabet, and also for a truncated or otherwise
    // unsuitable UTF-8 sequence.
    int byte = -1;
    if (c < 0x80) {
      byte = kByteLevel.char_to_byte[c];
      i += 1;
    } else if (c >= 0xC2 && c <= 0xC5 && i + 1 < n && (s[i + 1] & 0xC0) == 0x80) {
      // Every non-ASCII character of the alphabet (U+00A1..U+0143) takes two bytes.
      const char32_t cp = char32_t(c & 0x1F) << 6 | char32_t(s[i + 1] & 0x3F);
      // These lead bytes reach up to U+017F, past the end of the table, so the bound is needed. C5
      // 83 gives 0x140 + 3 = 0x143, which is byte 0xAD; C5 84 gives 0x144 and is rejected.
      if (cp < kByteLevel.char_to_byte.size()) byte = kByteLevel.char_to_byte[cp];
      i += 2;
    }
    // Undoes the bytes decoded so far before falling back to the whole text. Returning here also
    // ends the loop when neither branch above has advanced `i`.
    if (byte < 0) {
      out.resize(start);
      out.append(token);
      return false;
    }
    out.push_back(char(byte));
  }
  return true;
}

} // namespace tessark::hf
