#include "load_tokenizer/hf_reader.hpp"

#include "util/file.hpp"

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
// the records. A record object is read through a table of its members, each
// entry naming a member, whether the record needs it and how its value fills
// the record: members are looked up in the table by name, unknown ones are
// skipped, a known member seen twice is an error, and required members are
// checked after the walk.

std::string describe(element value) {
  // The conversions below go without an error check because each case label has already
  // established the type.
  switch (value.type()) {
  case element_type::ARRAY: return "an array";
  case element_type::OBJECT: return "an object";
  case element_type::INT64: return "integer " + std::to_string(int64_t(value.get_int64()));
  case element_type::UINT64: return "integer " + std::to_string(uint64_t(value.get_uint64()));
  case element_type::DOUBLE: {
    // %g prints at most six significant digits, so 40 characters are ample; 1.5 reads "floating
    // point 1.5" and 3.0 reads "floating point 3".
    char text[40];
    std::snprintf(text, sizeof text, "%g", double(value.get_double()));
    return std::string("floating point ") + text;
  }
  case element_type::STRING: {
    std::string_view s = value.get_string();
    // The limit counts bytes: a string of 60 is still quoted, a longer one is only named by its
    // type so that it cannot swamp the message.
    if (s.size() > 60) return "a string";
    return "string " + quoted(s);
  }
  case element_type::BOOL: return value.get_bool().value() ? "boolean true" : "boolean false";
  case element_type::NULL_VALUE: return "null";
  }
  return "a value";
}

// A value as JSON, cut short past 60 bytes.
std::string json_text(element value) {
  std::string text = simdjson::minify(value);
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

// The root has the empty path, so its members get no leading dot: "" and "model" give "model",
// then "model" and "vocab" give "model.vocab".
std::string member_path(std::string_view parent, std::string_view name) {
  std::string path(parent);
  if (!path.empty()) path += '.';
  path += name;
  return path;
}

// Indexes count from zero. Together with member_path this yields locations such as
// "added_tokens[3].id" for the fourth added token.
std::string index_path(std::string_view parent, size_t index) {
  std::string path(parent);
  path += '[';
  path += std::to_string(index);
  path += ']';
  return path;
}

// Declared ahead because Member's function pointer takes a Reader, while Reader's own methods take
// tables of Member.
class Reader;

// One member of a record object: its name, whether the record needs it, and
// how its value (at `path`) is read into the record.
template <class T> struct Member {
  std::string_view name;
  bool required;
  // Returns false after leaving a message in `reader`. A plain function pointer keeps the tables
  // constexpr; static member functions and captureless lambdas both convert to it.
  bool (*read)(Reader& reader, element value, const std::string& path, T& out);
};
constexpr bool kRequired = true, kOptional = false;

// The record type a pointer to a data member belongs to.
template <class> struct MemberPointer;
// Matching `V C::*` recovers the class C, so into<&AddedToken::id, ...> knows that it fills an
// AddedToken without being told.
template <class C, class V> struct MemberPointer<V C::*> {
  using Record = C;
};
template <auto Field> using RecordOf = typename MemberPointer<decltype(Field)>::Record;

using Vocab = std::vector<std::pair<std::string, uint32_t>>;
using Merges = std::vector<std::pair<std::string, std::string>>;

class Reader {
public:
  bool tokenizer(element root, TokenizerJson& out);
  std::string take_error() { return std::move(error_); }
  // The type of a model that is not BPE, when that stopped the walk.
  const std::optional<std::string>& other_model_type() const { return other_model_type_; }

private:
  // The result is false in every case, so callers can write `return fail(...)`. An empty `where`
  // stands for the root or for an error reported without a location, and then no " at " is added.
  // Inside the class this name hides the free fail() that builds a Result.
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

  // Walks the members of a record object at `where` into `out`, by the table.
  template <class T, size_t N>
  bool record(element value, std::string_view where, const Member<T> (&members)[N], T& out);

  // An array of records, each parsed by `(this->*parse)(element, path, T&)`.
  template <class T>
  bool records(element value, std::string_view where, std::vector<T>& out,
               bool (Reader::*parse)(element, std::string_view, T&)) {
    dom::array items;
    if (value.get_array().get(items)) return wrong_type(value, "an array", where);
    // Sized up front so that each item is parsed directly into its slot; the defaults already in
    // the slot stand for optional members that the item leaves out.
    out.resize(items.size());
    size_t i = 0;
    for (element item : items) {
      if (!(this->*parse)(item, index_path(where, i), out[i])) return false;
      ++i;
    }
    return true;
  }

  // Member readers for the tables: the value parsed by `Parse` into `Field`
  // of the record; the same for a field that null leaves absent; an array of
  // records, each parsed by `Parse`.
  template <auto Field, auto Parse>
  static bool into(Reader& r, element value, const std::string& path, RecordOf<Field>& out) {
    return (r.*Parse)(value, path, out.*Field);
  }
  template <auto Field, auto Parse>
  static bool nullable_into(Reader& r, element value, const std::string& path,
                            RecordOf<Field>& out) {
    if (value.is_null()) return true;
    return (r.*Parse)(value, path, (out.*Field).emplace());
  }
  // The value itself, checked later.
  template <auto Field>
  static bool keep(Reader&, element value, const std::string&, RecordOf<Field>& out) {
    out.*Field = value;
    return true;
  }
  template <auto Field, auto Parse>
  static bool list_into(Reader& r, element value, const std::string& path, RecordOf<Field>& out) {
    return r.records(value, path, out.*Field, Parse);
  }

  bool string_of(element value, std::string_view where, std::string& out) {
    std::string_view s;
    if (value.get_string().get(s)) return wrong_type(value, "a string", where);
    out.assign(s);
    return true;
  }
  bool bool_of(element value, std::string_view where, bool& out) {
    if (value.get_bool().get(out)) return wrong_type(value, "a boolean", where);
    return true;
  }
  bool number_of(element value, std::string_view where, double& out) {
    if (value.get_double().get(out)) return wrong_type(value, "a number", where);
    return true;
  }
  // An unsigned 32-bit token id, at most kMaxTokenId.
  bool token_id(element value, std::string_view where, uint32_t& out);

  bool version_of(element value, std::string_view where, std::optional<std::string>& out);
  static bool not_applied(Reader& reader, element value, const std::string& where,
                          TokenizerJson& out);
  bool model(element value, std::string_view where, Model& out);
  // The model's "type", or the type its members imply when it has none.
  std::optional<std::string> model_type(dom::object model);
  bool vocab(element value, std::string_view where, Vocab& out);
  bool merges(element value, std::string_view where, Merges& out);
  bool added_token(element value, std::string_view where, AddedToken& out);
  bool pre_tokenizer(element value, std::string_view where, PreTokenizerJson& out);
  bool normalizer(element value, std::string_view where, NormalizerJson& out);
  bool decoder(element value, std::string_view where, DecoderJson& out);
  bool post_processor(element value, std::string_view where, PostProcessorJson& out);
  bool template_piece(element value, std::string_view where, TemplatePieceJson& out);
  bool template_of(element value, std::string_view where,
                   std::optional<std::vector<TemplatePieceJson>>& out) {
    return records(value, where, out.emplace(), &Reader::template_piece);
  }
  bool template_ids(element value, std::string_view where,
                    std::vector<std::pair<std::string, std::vector<uint32_t>>>& out);
  bool token_id_pair(element value, std::string_view where, TokenIdPairJson& out);
  bool pattern(element value, std::string_view where, Pattern& out);

  std::string error_;
  std::optional<std::string> other_model_type_;
};

template <class T, size_t N>
bool Reader::record(element value, std::string_view where, const Member<T> (&members)[N], T& out) {
  dom::object object;
  if (value.get_object().get(object)) return wrong_type(value, "an object", where);
  // Indexed like `members`; it serves both the duplicate check and the final check for required
  // members.
  std::array<bool, N> seen{};
  for (dom::key_value_pair entry : object) {
    // A linear scan is enough for tables of at most eight entries. Ending at N means that no entry
    // has this name.
    size_t k = 0;
    while (k < N && members[k].name != entry.key) ++k;
    if (k == N) continue; // not ours: ignored
    const Member<T>& member = members[k];
    // Checked before the value is read, so a repeat is reported as a duplicate even when its value
    // also has the wrong type.
    if (seen[k]) return fail("duplicate field `" + std::string(member.name) + "`", where);
    seen[k] = true;
    if (!member.read(*this, entry.value, member_path(where, member.name), out)) return false;
  }
  // Goes in table order, so a model lacking both "vocab" and "merges" is reported as missing
  // "vocab".
  for (size_t k = 0; k < N; ++k) {
    if (members[k].required && !seen[k])
      return fail("missing field `" + std::string(members[k].name) + "`", where);
  }
  return true;
}

// simdjson types an integer as INT64 whenever it fits a signed 64-bit value and as UINT64 only
// above that, so ordinary ids arrive through the first case. A number written as 5.0 is a DOUBLE
// and is refused as a wrong type.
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
  case element_type::UINT64: id = value.get_uint64(); break;
  default: return wrong_type(value, "an unsigned 32-bit integer", where);
  }
  // Two limits give two messages: 4294967296 is no 32-bit integer at all, while a smaller id above
  // kMaxTokenId is well formed but unsupported. Passing both makes the narrowing cast below
  // lossless.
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
  using T = TokenizerJson;
  static constexpr Member<T> members[] = {
      {"model", kRequired, into<&T::model, &Reader::model>},
      {"added_tokens", kOptional, list_into<&T::added_tokens, &Reader::added_token>},
      {"pre_tokenizer", kOptional, nullable_into<&T::pre_tokenizer, &Reader::pre_tokenizer>},
      {"normalizer", kOptional, nullable_into<&T::normalizer, &Reader::normalizer>},
      {"decoder", kOptional, nullable_into<&T::decoder, &Reader::decoder>},
      {"post_processor", kOptional, nullable_into<&T::post_processor, &Reader::post_processor>},
      {"version", kOptional, into<&T::version, &Reader::version_of>},
      {"truncation", kOptional, &Reader::not_applied},
      {"padding", kOptional, &Reader::not_applied},
  };
  // tokenizers refuses a member it does not know at the top (an unknown one
  // inside a step it ignores); truncation, padding and post_processor it
  // knows and encode does not read here.
  static constexpr std::string_view kKnown[] = {"version",      "truncation",     "padding",
                                                "added_tokens", "normalizer",     "pre_tokenizer",
                                                "model",        "post_processor", "decoder"};
  if (dom::object object; !root.get_object().get(object)) {
    for (dom::key_value_pair entry : object) {
      if (std::find(std::begin(kKnown), std::end(kKnown), entry.key) == std::end(kKnown)) {
        std::string expected;
        for (std::string_view name : kKnown)
          expected += (expected.empty() ? "`" : ", `") + std::string(name) + "`";
        return fail("unknown field `" + std::string(entry.key) + "`, expected one of " + expected,
                    "");
      }
    }
  }
  return record(root, "", members, out);
}

// truncation and padding: tokenizers' encode cuts every document to the
// one and fills every row of a batch to the other; this module returns each
// document's whole ids, so a file that sets either is refused, not read as
// if it did not.
bool Reader::not_applied(Reader& reader, element value, const std::string& where, TokenizerJson&) {
  if (value.is_null()) return true;
  return reader.fail("`" + where +
                         "` is set: tokenizers' encode applies it to every document and this "
                         "module does not (it returns whole documents' ids); set it to null to "
                         "load the file",
                     "");
}

// Files of another format version (tokenizers 1.x writes "2.0") hold
// members this reader does not know and spell others differently.
bool Reader::version_of(element value, std::string_view where, std::optional<std::string>& out) {
  if (!string_of(value, where, out.emplace())) return false;
  if (*out != "1.0")
    return fail("format version " + tessark::quoted(*out) +
                    " is not supported (this module reads tokenizer.json files of version "
                    "\"1.0\")",
                where);
  return true;
}

// Without a "type", tokenizers tells the models apart by their members: a
// list of merges is BPE, a vocabulary that is an array Unigram, a
// continuing_subword_prefix WordPiece, anything else WordLevel.
std::optional<std::string> Reader::model_type(dom::object model) {
  element member;
  if (model["type"].get(member) == simdjson::SUCCESS) {
    std::string_view type;
    if (member.get_string().get(type)) return std::nullopt; // the walk says what is wrong
    return std::string(type);
  }
  if (model["merges"].get(member) == simdjson::SUCCESS) return "BPE";
  if (model["vocab"].get(member) == simdjson::SUCCESS && member.is_array()) return "Unigram";
  if (model["continuing_subword_prefix"].get(member) == simdjson::SUCCESS) return "WordPiece";
  if (model["vocab"].get(member) == simdjson::SUCCESS) return "WordLevel";
  return std::nullopt;
}

bool Reader::model(element value, std::string_view where, Model& out) {
  using T = Model;
  static constexpr Member<T> members[] = {
      {"type", kOptional,
       [](Reader& r, element v, const std::string& at, T&) {
         std::string type;
         return r.string_of(v, at, type);
       }},
      {"vocab", kRequired, into<&T::vocab, &Reader::vocab>},
      {"merges", kRequired, into<&T::merges, &Reader::merges>},
      {"byte_fallback", kOptional, into<&T::byte_fallback, &Reader::bool_of>},
      {"ignore_merges", kOptional, into<&T::ignore_merges, &Reader::bool_of>},
      {"dropout", kOptional, nullable_into<&T::dropout, &Reader::number_of>},
      {"unk_token", kOptional, nullable_into<&T::unk_token, &Reader::string_of>},
      {"continuing_subword_prefix", kOptional,
       nullable_into<&T::continuing_subword_prefix, &Reader::string_of>},
      {"end_of_word_suffix", kOptional, nullable_into<&T::end_of_word_suffix, &Reader::string_of>},
      {"fuse_unk", kOptional, into<&T::fuse_unk, &Reader::bool_of>},
  };
  dom::object object;
  if (value.get_object().get(object)) return wrong_type(value, "an object", where);
  if (const std::optional<std::string> type = model_type(object); type && *type != "BPE") {
    other_model_type_ = *type;
    return false;
  }
  return record(value, where, members, out);
}

bool Reader::vocab(element value, std::string_view where, Vocab& out) {
  dom::object object;
  if (value.get_object().get(object)) return wrong_type(value, "an object", where);
  const size_t count = object.size();
  out.clear();
  out.reserve(count);
  // The keys point into the parser's string buffer, alive for the whole walk.
  boost::unordered_flat_set<std::string_view> seen;
  seen.reserve(count);
  for (dom::key_value_pair member : object) {
    // The DOM keeps repeated keys, so they have to be caught here. Only the strings are checked
    // for repeats; two strings sharing one id pass.
    if (!seen.insert(member.key).second)
      return fail("duplicate token " + quoted(member.key), where);
    uint32_t id = 0;
    if (member.value.type() == element_type::INT64) {
      // The common case, checked inline; anything unusual takes the general path.
      const int64_t v = member.value.get_int64();
      // Out of range for certain at this point, so token_id is called for its error message and
      // returns false. Building the path string only here and in the branch below spares the
      // common case an allocation per token.
      if (v < 0 || v > int64_t(kMaxTokenId))
        return token_id(member.value, std::string(where) + "[" + quoted(member.key) + "]", id);
      id = uint32_t(v);
    } else if (!token_id(member.value, std::string(where) + "[" + quoted(member.key) + "]", id)) {
      return false;
    }
    out.emplace_back(std::string(member.key), id);
  }
  return true;
}

bool Reader::merges(element value, std::string_view where, Merges& out) {
  dom::array entries;
  if (value.get_array().get(entries)) return wrong_type(value, "an array", where);
  out.clear();
  out.reserve(entries.size());
  size_t index = 0;
  for (element entry : entries) {
    std::string_view text;
    if (!entry.get_string().get(text)) {
      // "left right": exactly one space (tokens holding a space need the
      // array form).
      const size_t space = text.find(' ');
      if (space == std::string_view::npos || space == 0 || space + 1 == text.size() ||
          text.find(' ', space + 1) != std::string_view::npos)
        return fail("merge " + quoted(text) +
                        " does not split into exactly two tokens on one space",
                    index_path(where, index));
      out.emplace_back(std::string(text.substr(0, space)), std::string(text.substr(space + 1)));
    } else {
      dom::array pair;
      std::string_view left, right;
      if (entry.get_array().get(pair) || pair.size() != 2 || pair.at(0).get_string().get(left) ||
          pair.at(1).get_string().get(right))
        return fail("merge " + json_text(entry) +
                        " is neither a [\"left\", \"right\"] pair nor a \"left right\" string",
                    index_path(where, index));
      out.emplace_back(std::string(left), std::string(right));
    }
    ++index;
  }
  return true;
}

// tokenizers needs all seven members (null is refused as absent).
bool Reader::added_token(element value, std::string_view where, AddedToken& out) {
  using T = AddedToken;
  static constexpr Member<T> members[] = {
      {"id", kRequired, into<&T::id, &Reader::token_id>},
      {"content", kRequired, into<&T::content, &Reader::string_of>},
      {"special", kRequired, into<&T::special, &Reader::bool_of>},
      {"lstrip", kRequired, into<&T::lstrip, &Reader::bool_of>},
      {"rstrip", kRequired, into<&T::rstrip, &Reader::bool_of>},
      {"normalized", kRequired, into<&T::normalized, &Reader::bool_of>},
      {"single_word", kRequired, into<&T::single_word, &Reader::bool_of>},
  };
  return record(value, where, members, out);
}

bool Reader::pre_tokenizer(element value, std::string_view where, PreTokenizerJson& out) {
  using T = PreTokenizerJson;
  static constexpr Member<T> members[] = {
      {"type", kRequired, into<&T::type, &Reader::string_of>},
      {"pretokenizers", kOptional, list_into<&T::pretokenizers, &Reader::pre_tokenizer>},
      {"pattern", kOptional, nullable_into<&T::pattern, &Reader::pattern>},
      {"behavior", kOptional, nullable_into<&T::behavior, &Reader::string_of>},
      {"invert", kOptional, nullable_into<&T::invert, &Reader::bool_of>},
      {"replacement", kOptional, nullable_into<&T::replacement, &Reader::string_of>},
      {"prepend_scheme", kOptional, nullable_into<&T::prepend_scheme, &Reader::string_of>},
      {"add_prefix_space", kOptional, nullable_into<&T::add_prefix_space, &Reader::bool_of>},
      {"use_regex", kOptional, nullable_into<&T::use_regex, &Reader::bool_of>},
      {"split", kOptional, nullable_into<&T::split, &Reader::bool_of>},
  };
  return record(value, where, members, out);
}

// tokenizers refuses a decoder of a type it does not know and a known step
// without one of the members it needs (or holding one of another type); any
// other member of a step it ignores, whatever its value. The decoder changes
// no ids: only the members the SentencePiece engine checks are kept.
bool Reader::decoder(element value, std::string_view where, DecoderJson& out) {
  // Each member as it is in the document, checked by the type below.
  struct Raw {
    std::optional<element> type, decoders, pattern, content, start, stop, replacement,
        prepend_scheme, add_prefix_space, prefix, cleanup, suffix, pad_token, word_delimiter_token;
  };
  using R = Raw;
  static constexpr Member<R> members[] = {
      {"type", kOptional, keep<&R::type>},
      {"decoders", kOptional, keep<&R::decoders>},
      {"pattern", kOptional, keep<&R::pattern>},
      {"content", kOptional, keep<&R::content>},
      {"start", kOptional, keep<&R::start>},
      {"stop", kOptional, keep<&R::stop>},
      {"replacement", kOptional, keep<&R::replacement>},
      {"prepend_scheme", kOptional, keep<&R::prepend_scheme>},
      {"add_prefix_space", kOptional, keep<&R::add_prefix_space>},
      {"prefix", kOptional, keep<&R::prefix>},
      {"cleanup", kOptional, keep<&R::cleanup>},
      {"suffix", kOptional, keep<&R::suffix>},
      {"pad_token", kOptional, keep<&R::pad_token>},
      {"word_delimiter_token", kOptional, keep<&R::word_delimiter_token>},
  };
  Raw raw;
  if (!record(value, where, members, raw)) return false;
  std::string_view type;
  if (!raw.type || raw.type->get_string().get(type))
    return fail("decoder without a `type` string", where);
  out.type = type;
  const std::string named = "decoder " + quoted(type);
  // A member the type needs: a string, a boolean or an integer from 0 to 2^63 - 1.
  const auto needs = [&](const std::optional<element>& member, const char* name, const char* kind) {
    if (!member) return fail(named + " needs `" + name + "`, " + kind, where);
    return fail(named + " needs `" + name + "`, " + kind + ", not " + describe(*member),
                member_path(where, name));
  };
  const auto string_member = [&](const std::optional<element>& member, const char* name,
                                 std::string* into) {
    std::string_view s;
    if (!member || member->get_string().get(s)) return needs(member, name, "a string");
    if (into) into->assign(s);
    return true;
  };
  const auto bool_member = [&](const std::optional<element>& member, const char* name) {
    if (!member || !member->is_bool()) return needs(member, name, "a boolean");
    return true;
  };
  const auto index_member = [&](const std::optional<element>& member, const char* name,
                                std::optional<int64_t>& into) {
    int64_t n = 0;
    if (!member || member->type() != element_type::INT64 || (n = member->get_int64()) < 0)
      return needs(member, name, "a non-negative integer");
    into = n;
    return true;
  };
  // One character (a code point).
  const auto one_character = [&](const std::string& s, const char* name) {
    const size_t n = size_t(std::ranges::count_if(s, [](char c) { return (c & 0xC0) != 0x80; }));
    if (n == 1) return true;
    return fail(named + " needs `" + name + "` of one character, not " + tessark::quoted(s),
                member_path(where, name));
  };

  if (type == "ByteLevel" || type == "Fuse" || type == "ByteFallback") return true;
  if (type == "Sequence") {
    // Steps that are not an array are ignored, as tokenizers ignores them.
    if (!raw.decoders || !raw.decoders->is_array()) return true;
    return records(*raw.decoders, member_path(where, "decoders"), out.decoders, &Reader::decoder);
  }
  if (type == "Replace") {
    if (!raw.pattern || raw.pattern->is_null())
      return needs(raw.pattern, "pattern", "a {\"String\": ...} or {\"Regex\": ...} object");
    return pattern(*raw.pattern, member_path(where, "pattern"), out.pattern.emplace()) &&
           string_member(raw.content, "content", &out.content.emplace());
  }
  if (type == "Strip")
    return string_member(raw.content, "content", &out.content.emplace()) &&
           one_character(*out.content, "content") && index_member(raw.start, "start", out.start) &&
           index_member(raw.stop, "stop", out.stop);
  if (type == "Metaspace") {
    std::string replacement, scheme = "always";
    if (!string_member(raw.replacement, "replacement", &replacement) ||
        !one_character(replacement, "replacement"))
      return false;
    if (raw.prepend_scheme && !raw.prepend_scheme->is_null()) {
      std::string_view s;
      if (raw.prepend_scheme->get_string().get(s) ||
          (s != "always" && s != "never" && s != "first"))
        return fail(named + " has `prepend_scheme` " + describe(*raw.prepend_scheme) +
                        ", not one of \"always\", \"never\", \"first\"",
                    member_path(where, "prepend_scheme"));
      scheme = s;
    }
    // A boolean add_prefix_space of false goes only with the scheme "never"
    // (any other value is ignored).
    if (raw.add_prefix_space && raw.add_prefix_space->is_bool() &&
        !bool(raw.add_prefix_space->get_bool()) && scheme != "never")
      return fail(named + " has `add_prefix_space` false with `prepend_scheme` " +
                      tessark::quoted(scheme),
                  where);
    return true;
  }
  if (type == "WordPiece")
    return string_member(raw.prefix, "prefix", nullptr) && bool_member(raw.cleanup, "cleanup");
  if (type == "BPEDecoder") return string_member(raw.suffix, "suffix", nullptr);
  if (type == "CTC")
    return string_member(raw.pad_token, "pad_token", nullptr) &&
           string_member(raw.word_delimiter_token, "word_delimiter_token", nullptr) &&
           bool_member(raw.cleanup, "cleanup");
  return fail("unknown decoder type " + quoted(type), where);
}

bool Reader::post_processor(element value, std::string_view where, PostProcessorJson& out) {
  using T = PostProcessorJson;
  static constexpr Member<T> members[] = {
      {"type", kRequired, into<&T::type, &Reader::string_of>},
      {"processors", kOptional, list_into<&T::processors, &Reader::post_processor>},
      {"single", kOptional, into<&T::single, &Reader::template_of>},
      {"pair", kOptional, into<&T::pair, &Reader::template_of>},
      {"special_tokens", kOptional,
       [](Reader& r, element v, const std::string& at, T& p) {
         return r.template_ids(v, at, p.special_tokens.emplace());
       }},
      {"sep", kOptional, nullable_into<&T::sep, &Reader::token_id_pair>},
      {"cls", kOptional, nullable_into<&T::cls, &Reader::token_id_pair>},
  };
  if (!record(value, where, members, out)) return false;
  out.json = simdjson::minify(value);
  return true;
}

// {"SpecialToken": {"id": ..., "type_id": ...}} or {"Sequence": {...}}; the
// type id changes no id and is not read.
bool Reader::template_piece(element value, std::string_view where, TemplatePieceJson& out) {
  using T = TemplatePieceJson;
  static constexpr auto piece = [](Reader& r, element v, const std::string& at,
                                   std::optional<std::string>& id) {
    struct Piece {
      std::string id;
    } read;
    static constexpr Member<Piece> members[] = {
        {"id", kRequired, into<&Piece::id, &Reader::string_of>},
    };
    if (!r.record(v, at, members, read)) return false;
    id = std::move(read.id);
    return true;
  };
  static constexpr Member<T> members[] = {
      {"SpecialToken", kOptional,
       [](Reader& r, element v, const std::string& at, T& p) {
         return piece(r, v, at, p.special_token);
       }},
      {"Sequence", kOptional,
       [](Reader& r, element v, const std::string& at, T& p) {
         return piece(r, v, at, p.sequence);
       }},
  };
  if (!record(value, where, members, out)) return false;
  if (out.special_token.has_value() == out.sequence.has_value())
    return fail("expected one `SpecialToken` or `Sequence` member", where);
  return true;
}

// {"<key>": {"ids": [...], ...}, ...}: the ids of each key, in document order.
bool Reader::template_ids(element value, std::string_view where,
                          std::vector<std::pair<std::string, std::vector<uint32_t>>>& out) {
  dom::object object;
  if (value.get_object().get(object)) return wrong_type(value, "an object", where);
  struct Entry {
    std::vector<uint32_t> ids;
  };
  static constexpr Member<Entry> members[] = {
      {"ids", kRequired,
       [](Reader& r, element v, const std::string& at, Entry& e) {
         return r.records(v, at, e.ids, &Reader::token_id);
       }},
  };
  for (dom::key_value_pair member : object) {
    for (const auto& [key, ids] : out)
      if (key == member.key) return fail("duplicate special token " + tessark::quoted(key), where);
    Entry entry;
    if (!record(member.value, member_path(where, member.key), members, entry)) return false;
    out.emplace_back(std::string(member.key), std::move(entry.ids));
  }
  return true;
}

// ["token", id]
bool Reader::token_id_pair(element value, std::string_view where, TokenIdPairJson& out) {
  dom::array pair;
  std::string_view token;
  if (value.get_array().get(pair) || pair.size() != 2 || pair.at(0).get_string().get(token))
    return fail("expected a [token, id] pair, got " + json_text(value), where);
  out.token = token;
  return token_id(pair.at(1).value(), index_path(where, 1), out.id);
}

bool Reader::normalizer(element value, std::string_view where, NormalizerJson& out) {
  using T = NormalizerJson;
  static constexpr Member<T> members[] = {
      {"type", kRequired, into<&T::type, &Reader::string_of>},
      {"normalizers", kOptional, list_into<&T::normalizers, &Reader::normalizer>},
      {"pattern", kOptional, nullable_into<&T::pattern, &Reader::pattern>},
      {"content", kOptional, nullable_into<&T::content, &Reader::string_of>},
      {"prepend", kOptional, nullable_into<&T::prepend, &Reader::string_of>},
      {"strip_left", kOptional, nullable_into<&T::strip_left, &Reader::bool_of>},
      {"strip_right", kOptional, nullable_into<&T::strip_right, &Reader::bool_of>},
      {"precompiled_charsmap", kOptional,
       nullable_into<&T::precompiled_charsmap, &Reader::string_of>},
  };
  return record(value, where, members, out);
}

bool Reader::pattern(element value, std::string_view where, Pattern& out) {
  using T = Pattern;
  // Either member may be absent, but one that is present holds a string
  // (null is not accepted here).
  static constexpr Member<T> members[] = {
      {"Regex", kOptional,
       [](Reader& r, element v, const std::string& at, T& p) {
         // The optional is filled first because string_of needs a std::string to write to; `into`
         // would hand it the optional itself, and `nullable_into` would let null through.
         return r.string_of(v, at, p.regex.emplace());
       }},
      {"String", kOptional,
       [](Reader& r, element v, const std::string& at, T& p) {
         return r.string_of(v, at, p.string.emplace());
       }},
  };
  if (!record(value, where, members, out)) return false;
  // An empty object, or one with only unknown members, gets past the table and is caught here.
  // Having both members is accepted, and the code using the record decides which one counts.
  if (!out.regex && !out.string) return fail("expected a `Regex` or `String` member", where);
  return true;
}

// What refuses a document: a parse error, or a model of another type.
struct Refusal {
  Error error;
  bool other_model_type = false;
};

// Parses a buffer that has SIMDJSON_PADDING readable bytes past `length`
// when `padded` is set (otherwise the parser copies it first).
std::expected<TokenizerJson, Refusal> parse_buffer(const char* data, size_t length, bool padded,
                                                   std::string_view name) {
  static constexpr std::string_view kPrefix = "Failed to parse tokenizer JSON: ";
  dom::parser parser;
  element root;
  if (auto code = parser.parse(data, length, !padded).get(root))
    return std::unexpected(Refusal{Error(std::string(kPrefix) + simdjson::error_message(code))});
  TokenizerJson json;
  Reader reader;
  if (reader.tokenizer(root, json)) return json;
  if (const auto& type = reader.other_model_type()) {
    std::string message = name.empty() ? "" : std::string(name) + ": ";
    message +=
        "model type " + tessark::quoted(*type) + " is not supported (this module reads BPE models)";
    return std::unexpected(Refusal{Error(std::move(message)), true});
  }
  return std::unexpected(Refusal{Error(std::string(kPrefix) + reader.take_error())});
}

} // namespace

Result<TokenizerJson> parse_tokenizer_json(std::string_view contents) {
  auto parsed = parse_buffer(contents.data(), contents.size(), false, "");
  if (!parsed) return fail(std::move(parsed.error().error));
  return std::move(*parsed);
}

Result<TokenizerJson> read_tokenizer_json(const std::string& path) {
  // The parser's padding follows the contents, so it parses in place.
  auto contents = file::read_file(path, simdjson::SIMDJSON_PADDING);
  if (!contents)
    return fail(Error("Failed to read " + path).caused_by(std::move(contents.error())));
  auto parsed = parse_buffer(contents->data(), contents->size(), true, path);
  if (parsed) return std::move(*parsed);
  if (parsed.error().other_model_type) return fail(std::move(parsed.error().error));
  return fail(Error("Failed to parse " + path).caused_by(std::move(parsed.error().error)));
}

} // namespace tessark::hf
