// The tokenizer.json reader: schema (required members, defaults, both merge
// forms, repeated members, wrong types, member order), file errors with their
// causes.
#include "load_tokenizer/hf_reader.hpp"

#include "hf_documents.hpp"
#include "load_tokenizer/hf_byte_level.hpp"
#include "test_data.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tessark::hf {
namespace {

// Schema and syntax failures from the parser begin with this text. A refused model type does not
// carry it, and when the document comes from a file it moves into the cause, below a message that
// names the file.
const std::string kPrefix = "Failed to parse tokenizer JSON: ";

// Returns the message of a failed parse. A document that parses gives "(parsed)", which cannot
// match a string starting with kPrefix, so the caller's comparison fails and its output shows what
// happened.
std::string parse_error(std::string_view json) {
  auto parsed = parse_tokenizer_json(json);
  if (parsed) return "(parsed)";
  // Text parsed from memory has no underlying error to report, so the list of causes must be
  // empty. This is an EXPECT because the ASSERT macros return without a value and so cannot be
  // used in a function that returns a string.
  EXPECT_TRUE(parsed.error().causes().empty());
  return parsed.error().message();
}

using testing::doc;

TEST(ParseTokenizerJson, RefusesWhatDoesNotFitTheSchema) {
  // A model that parses by itself, so that in the cases built on it the extra member or the
  // trailing text is the only thing that can be refused.
  const std::string ok_model = R"("vocab":{"a":0,"b":1},"merges":["a b"])";
  // The numeric cases sit on both sides of two limits. 4294967296 is one past the largest 32-bit
  // value and fails as an integer, while 4294967295 fits in 32 bits and gets as far as the check
  // against 16777215. 16777216 is the first id above that maximum. The document with the byte 0xff
  // is an ordinary literal because a raw string would hold the four characters of the escape
  // instead of the byte.
  struct Case {
    std::string json;
    std::string message; // found after the prefix
  } cases[] = {
      // Not JSON, or not an object.
      {"", "no JSON found"},
      {"{", "improper structure"},
      {doc(ok_model) + " 1", "improper structure"},
      {"{\"model\": \"\xff\"}", "not valid UTF-8"},
      {"[]", "invalid type: an array, expected an object"},
      // Required members, named.
      {"{}", "missing field `model`"},
      {R"({"added_tokens":[]})", "missing field `model`"},
      {doc(R"("merges":[])"), "missing field `vocab` at model"},
      {doc(R"("type":"BPE","vocab":{})"), "missing field `merges` at model"},
      {doc(ok_model, R"("added_tokens":[{"content":"x"}])"),
       "missing field `id` at added_tokens[0]"},
      {doc(ok_model, R"("added_tokens":[{"id":5}])"), "missing field `content` at added_tokens[0]"},
      {doc(ok_model, R"("pre_tokenizer":{"pattern":{"Regex":"x"}})"),
       "missing field `type` at pre_tokenizer"},
      {doc(ok_model, R"("normalizer":{"type":"Sequence","normalizers":[{}]})"),
       "missing field `type` at normalizer.normalizers[0]"},
      // Settings tokenizers' encode applies and this module does not.
      {doc(ok_model, R"("truncation":{"max_length":3,"strategy":"LongestFirst"})"),
       "`truncation` is set: tokenizers' encode applies it to every document and this module "
       "does not (it returns whole documents' ids); set it to null to load the file"},
      {doc(ok_model, R"("padding":{"strategy":"BatchLongest"})"),
       "`padding` is set: tokenizers' encode applies it to every document and this module "
       "does not (it returns whole documents' ids); set it to null to load the file"},
      // Members given twice.
      {R"({"model":{"vocab":{},"merges":[]},"model":{"vocab":{},"merges":[]}})",
       "duplicate field `model`"},
      {doc(ok_model + R"(,"type":"BPE","type":"BPE")"), "duplicate field `type` at model"},
      {doc(R"("vocab":{"a":0,"a":1},"merges":[])"), "duplicate token \"a\" at model.vocab"},
      {doc(ok_model, R"("pre_tokenizer":{"type":"Split","pattern":{"Regex":"a","Regex":"b"}})"),
       "duplicate field `Regex` at pre_tokenizer.pattern"},
      // Merges: the entry's index and text. A string holds exactly one space
      // between two non-empty tokens (tokenizers refuses the others too).
      {doc(R"("vocab":{},"merges":["ab"])"),
       "merge \"ab\" does not split into exactly two tokens on one space at model.merges[0]"},
      {doc(R"("vocab":{},"merges":["a b","a\tb\n"])"),
       "merge \"a\\tb\\n\" does not split into exactly two tokens on one space at "
       "model.merges[1]"},
      {doc(R"("vocab":{},"merges":["a b c"])"),
       "merge \"a b c\" does not split into exactly two tokens on one space at model.merges[0]"},
      {doc(R"("vocab":{},"merges":["a  b"])"),
       "merge \"a  b\" does not split into exactly two tokens on one space at model.merges[0]"},
      {doc(R"("vocab":{},"merges":[" a"])"),
       "merge \" a\" does not split into exactly two tokens on one space at model.merges[0]"},
      {doc(R"("vocab":{},"merges":["a "])"),
       "merge \"a \" does not split into exactly two tokens on one space at model.merges[0]"},
      {doc(R"("vocab":{},"merges":[["a"]])"),
       "merge [\"a\"] is neither a [\"left\", \"right\"] pair nor a \"left right\" string at "
       "model.merges[0]"},
      {doc(R"("vocab":{},"merges":[["a","b"],["a","b","c"]])"),
       "merge [\"a\",\"b\",\"c\"] is neither a [\"left\", \"right\"] pair nor a \"left right\" "
       "string at model.merges[1]"},
      {doc(R"("vocab":{},"merges":[["a",1]])"), "merge [\"a\",1] is neither"},
      {doc(R"("vocab":{},"merges":[7])"), "merge 7 is neither"},
      {doc(R"("vocab":{},"merges":[null])"), "merge null is neither"},
      {doc(R"("vocab":{},"merges":{})"),
       "invalid type: an object, expected an array at model.merges"},
      // Wrong types and values.
      {doc(R"("vocab":[],"merges":[])"),
       "invalid type: an array, expected an object at model.vocab"},
      {doc(R"("vocab":{"a":-1},"merges":[])"),
       "invalid value: integer -1, expected an unsigned 32-bit integer at model.vocab[\"a\"]"},
      {doc(R"("vocab":{"a":4294967296},"merges":[])"),
       "invalid value: integer 4294967296, expected an unsigned 32-bit integer at "
       "model.vocab[\"a\"]"},
      {doc(R"("vocab":{"a":18446744073709551615},"merges":[])"),
       "expected an unsigned 32-bit integer at model.vocab[\"a\"]"},
      {doc(R"("vocab":{"a":1.0},"merges":[])"),
       "invalid type: floating point 1, expected an unsigned 32-bit integer"},
      {doc(R"("vocab":{"a":"1"},"merges":[])"),
       "invalid type: string \"1\", expected an unsigned 32-bit integer"},
      {doc(R"("vocab":{"a":4294967295},"merges":[])"),
       "token id 4294967295 is above the supported maximum 16777215 at model.vocab[\"a\"]"},
      {doc(ok_model, R"("added_tokens":[{"id":16777216,"content":"x","special":false,
                       "lstrip":false,"rstrip":false,"normalized":false,"single_word":false}])"),
       "token id 16777216 is above the supported maximum 16777215 at added_tokens[0].id"},
      {doc(ok_model + R"(,"type":null)"), "invalid type: null, expected a string at model.type"},
      {doc(ok_model + R"(,"byte_fallback":"yes")"),
       "invalid type: string \"yes\", expected a boolean at model.byte_fallback"},
      {doc(ok_model, R"("added_tokens":null)"),
       "invalid type: null, expected an array at added_tokens"},
      {doc(ok_model, R"("added_tokens":[{"id":1,"content":"x","special":1}])"),
       "expected a boolean at added_tokens[0].special"},
      {doc(ok_model, R"("pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":5}]})"),
       "expected a string at pre_tokenizer.pretokenizers[0].type"},
      {doc(ok_model, R"("pre_tokenizer":{"type":"Split","pattern":{}})"),
       "expected a `Regex` or `String` member at pre_tokenizer.pattern"},
      {doc(ok_model, R"("pre_tokenizer":{"type":"Split","pattern":"x"})"),
       "invalid type: string \"x\", expected an object at pre_tokenizer.pattern"},
      {doc(ok_model, R"("normalizer":{"type":"Strip","strip_left":"no"})"),
       "expected a boolean at normalizer.strip_left"},
      {doc(ok_model, R"("normalizer":[])"),
       "invalid type: an array, expected an object at normalizer"},
      {doc(ok_model + R"(,"dropout":"0.1")"),
       "invalid type: string \"0.1\", expected a number at model.dropout"},
      {doc(ok_model, R"("decoder":{"type":"Strip","content":" ","start":1.5,"stop":0})"),
       "decoder \"Strip\" needs `start`, a non-negative integer, not floating point 1.5 at "
       "decoder.start"},
      // Another format version (tokenizers 1.x writes "2.0").
      {doc(ok_model, R"("version":"2.0")"),
       "format version \"2.0\" is not supported (this module reads tokenizer.json files of "
       "version \"1.0\") at version"},
  };
  for (const Case& c : cases) {
    const std::string message = parse_error(c.json);
    // The text is searched for and not compared whole, since several cases give only part of it:
    // "merge 7 is neither" leaves out the rest of the sentence and the path. The prefix must still
    // stand at the very start. Exact messages are compared in the RecordMembers tests.
    EXPECT_TRUE(message.starts_with(kPrefix) && message.find(c.message) != std::string::npos)
        << c.json << "\n  gave: " << message;
  }
}

TEST(ParseTokenizerJson, DefaultsNullsAndIgnoredMembers) {
  // Unknown members are skipped wherever they appear, repeated or not; null
  // stands for an absent optional record (an added token's flags are all
  // required).
  auto json = parse_tokenizer_json(R"({
    "truncation": null, "padding": null, "post_processor": null,
    "normalizer": null, "pre_tokenizer": null, "decoder": null,
    "added_tokens": [{"id": 7, "content": "<s>", "control": true, "special": false,
                      "lstrip": false, "rstrip": false, "normalized": false,
                      "single_word": false}],
    "model": {"dropout": null, "unk_token": null, "vocab": {"a": 0}, "merges": []}})");
  // ASSERT ends the test here on failure, because the lines below dereference the result. The
  // streamed error() is evaluated only when the check fails, so it is not called on a successful
  // result.
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_FALSE(json->model.byte_fallback);
  // Two ways of leaving a setting out meet here: dropout and unk_token are given as null, fuse_unk
  // is not given at all. Both must read as not set.
  EXPECT_FALSE(json->model.dropout || json->model.unk_token || json->model.fuse_unk);
  EXPECT_FALSE(json->model.continuing_subword_prefix || json->model.end_of_word_suffix);
  EXPECT_FALSE(json->pre_tokenizer);
  EXPECT_FALSE(json->normalizer);
  EXPECT_FALSE(json->decoder);
  EXPECT_FALSE(json->post_processor);
  EXPECT_FALSE(json->version);
  // The size is asserted before the element is indexed. The token also carries "control", which
  // the reader does not know, and that must neither refuse the record nor disturb its neighbours.
  ASSERT_EQ(json->added_tokens.size(), 1u);
  const AddedToken& t = json->added_tokens[0];
  EXPECT_EQ(t.id, 7u);
  EXPECT_EQ(t.content, "<s>");
  EXPECT_FALSE(t.special || t.lstrip || t.rstrip || t.normalized || t.single_word);
}

TEST(ParseTokenizerJson, FillsEveryRecord) {
  auto json = parse_tokenizer_json(R"({
    "model": {"type": "BPE", "byte_fallback": true, "dropout": 0.25, "unk_token": "<unk>",
              "continuing_subword_prefix": "##", "end_of_word_suffix": "</w>", "fuse_unk": true,
              "vocab": {"\u00e9": 3, "x y": 0, "": 9},
              "merges": ["a b", ["c d", "e"], ["f", " g"], ["h", ""]]},
    "added_tokens": [{"id": 4, "content": "<|x|>", "special": true, "lstrip": true,
                      "rstrip": true, "normalized": true, "single_word": true}],
    "decoder": {"type": "Sequence", "decoders": [
        {"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
        {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
    "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
        {"type": "Split", "pattern": {"Regex": "\\p{N}"}, "behavior": "Isolated", "invert": true},
        {"type": "ByteLevel", "use_regex": false},
        {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first",
         "add_prefix_space": false, "split": true, "pattern": null}]},
    "normalizer": {"type": "Sequence", "normalizers": [
        {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"},
        {"type": "Prepend", "prepend": "\u2581"},
        {"type": "Strip", "strip_left": false, "strip_right": true},
        {"type": "Precompiled", "precompiled_charsmap": "AAAA"}]}})");
  ASSERT_TRUE(json) << json.error().message();
  const Model& m = json->model;
  EXPECT_TRUE(m.byte_fallback);
  // 0.25 is exactly representable in binary floating point, so comparing for equality is sound; a
  // value such as 0.1 would depend on how it was rounded.
  EXPECT_EQ(m.dropout, 0.25);
  EXPECT_EQ(m.unk_token, "<unk>");
  EXPECT_EQ(m.continuing_subword_prefix, "##");
  EXPECT_EQ(m.end_of_word_suffix, "</w>");
  EXPECT_TRUE(m.fuse_unk);
  using Entry = std::pair<std::string, uint32_t>;
  EXPECT_EQ(m.vocab, (std::vector<Entry>{{"\xc3\xa9", 3}, {"x y", 0}, {"", 9}}));
  using Pair = std::pair<std::string, std::string>;
  // Both merge forms end up as the same kind of pair. The string "a b" is split at its one space,
  // while the array form is taken as it stands, which is why its tokens may hold a space ("c d", "
  // g") or be empty, neither of which the string form can express.
  EXPECT_EQ(m.merges, (std::vector<Pair>{{"a", "b"}, {"c d", "e"}, {"f", " g"}, {"h", ""}}));
  const AddedToken& t = json->added_tokens.at(0);
  EXPECT_TRUE(t.special && t.lstrip && t.rstrip && t.normalized && t.single_word);

  ASSERT_TRUE(json->decoder);
  const DecoderJson& decoder = *json->decoder;
  EXPECT_EQ(decoder.type, "Sequence");
  ASSERT_EQ(decoder.decoders.size(), 2u);
  // Pattern holds the regex first and the literal string second. Only "String" was given, so the
  // first part has to be empty and not an empty string.
  EXPECT_EQ(decoder.decoders[0].pattern, (Pattern{std::nullopt, "\xe2\x96\x81"}));
  EXPECT_EQ(decoder.decoders[0].content, " ");
  EXPECT_EQ(decoder.decoders[1].start, 1);
  EXPECT_EQ(decoder.decoders[1].stop, 0);

  ASSERT_TRUE(json->pre_tokenizer);
  const PreTokenizerJson& pre = *json->pre_tokenizer;
  EXPECT_EQ(pre.type, "Sequence");
  ASSERT_EQ(pre.pretokenizers.size(), 3u);
  // The JSON text has two backslashes, which the parser reduces to one; the C++ literal here does
  // the same, so both sides are the pattern \p{N}.
  EXPECT_EQ(pre.pretokenizers[0].pattern->regex, "\\p{N}");
  EXPECT_FALSE(pre.pretokenizers[0].pattern->string);
  EXPECT_EQ(pre.pretokenizers[0].behavior, "Isolated");
  // Compared with a value and not merely tested for truth: for an optional flag, truth would only
  // say that the member was present, and a stored false would pass as true.
  EXPECT_EQ(pre.pretokenizers[0].invert, true);
  EXPECT_EQ(pre.pretokenizers[1].use_regex, false);
  const PreTokenizerJson& meta = pre.pretokenizers[2];
  EXPECT_EQ(meta.replacement, "\xe2\x96\x81");
  EXPECT_EQ(meta.prepend_scheme, "first");
  EXPECT_EQ(meta.add_prefix_space, false);
  EXPECT_EQ(meta.split, true);
  // The Metaspace step gives its pattern as null, which must read the same as a step without one.
  EXPECT_FALSE(meta.pattern);

  ASSERT_TRUE(json->normalizer);
  const auto& steps = json->normalizer->normalizers;
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].pattern->string, " ");
  EXPECT_EQ(steps[0].content, "\xe2\x96\x81");
  EXPECT_EQ(steps[1].prepend, "\xe2\x96\x81");
  EXPECT_EQ(steps[2].strip_left, false);
  EXPECT_EQ(steps[2].strip_right, true);
  EXPECT_EQ(steps[3].precompiled_charsmap, "AAAA");
}

// Every member of every record, with values that tell the fields apart
// (flags of one record differ from each other).
const std::string kEveryMember = R"({
  "normalizer": {"type": "Sequence", "normalizers": [
      {"type": "Replace", "pattern": {"String": " ", "Regex": "r"}, "content": "c"},
      {"type": "Prepend", "prepend": "p"},
      {"type": "Strip", "strip_left": false, "strip_right": true},
      {"type": "Precompiled", "precompiled_charsmap": "AAAA"}]},
  "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
      {"type": "Split", "pattern": {"Regex": "\\p{N}", "String": "s"}, "behavior": "Isolated",
       "invert": false},
      {"type": "ByteLevel", "add_prefix_space": true, "use_regex": false},
      {"type": "Metaspace", "replacement": "m", "prepend_scheme": "first",
       "add_prefix_space": false, "split": true}]},
  "added_tokens": [
      {"id": 4, "content": "<|x|>", "special": true, "lstrip": false, "rstrip": true,
       "normalized": false, "single_word": true},
      {"id": 5, "content": "<y>", "special": false, "lstrip": true, "rstrip": false,
       "normalized": true, "single_word": false}],
  "decoder": {"type": "Sequence", "decoders": [
      {"type": "Strip", "content": "c", "start": 1, "stop": 2},
      {"type": "Replace", "pattern": {"String": "s"}, "content": "r"}]},
  "version": "1.0",
  "model": {"type": "BPE", "byte_fallback": true, "ignore_merges": false, "dropout": 0.5,
            "unk_token": "u", "continuing_subword_prefix": "c", "end_of_word_suffix": "e",
            "fuse_unk": true, "vocab": {"b": 1, "a": 0, "ab": 2}, "merges": ["a b", ["b", "a"]]}})";

// `value` written back as JSON with the members of every object in an order
// drawn from `rng`, except the vocabulary's (whose order is its meaning).
std::string with_members_shuffled(simdjson::dom::element value, std::mt19937_64& rng) {
  // Arrays keep their order, because the order of steps and merges is part of what the document
  // says, but their elements are still visited so that objects inside them get shuffled.
  if (value.is_array()) {
    std::string out = "[";
    for (simdjson::dom::element item : simdjson::dom::array(value)) {
      // The output starts as the single opening bracket, so a size above 1 means that an element
      // was already written and a comma is due. The object branch below uses the same test.
      if (out.size() > 1) out += ',';
      out += with_members_shuffled(item, rng);
    }
    return out + "]";
  }
  // Strings, numbers, booleans and null have no members to reorder and are written back by
  // simdjson, which also restores the escapes in strings.
  if (!value.is_object()) return simdjson::to_string(value);
  // The keys and elements are views into the parser's document and own nothing, so that document
  // has to outlive this call.
  std::vector<std::pair<std::string_view, simdjson::dom::element>> members;
  for (auto member : simdjson::dom::object(value)) members.emplace_back(member.key, member.value);
  std::shuffle(members.begin(), members.end(), rng);
  std::string out = "{";
  for (const auto& [key, member] : members) {
    if (out.size() > 1) out += ',';
    out += '"';
    // The key is written without escaping. That suits kEveryMember, whose keys outside the
    // vocabulary are plain names; a key with a quote or backslash would need escaping here.
    out += key;
    out += "\":";
    // The vocabulary is copied whole and not descended into. The reader keeps its entries in
    // document order, so shuffling them would give a different record and the comparison in the
    // test below would fail.
    out += key == "vocab" ? simdjson::to_string(member) : with_members_shuffled(member, rng);
  }
  return out + "}";
}

TEST(ParseTokenizerJson, MemberOrderDoesNotMatter) {
  // This parse is checked field by field first and then serves as the reference for the shuffled
  // documents. Without the field checks, a reader that put a value in the wrong place every time
  // would still agree with itself.
  auto json = parse_tokenizer_json(kEveryMember);
  ASSERT_TRUE(json) << json.error().message();
  // Each member lands in its own field.
  const Model& m = json->model;
  EXPECT_TRUE(m.byte_fallback);
  EXPECT_FALSE(m.ignore_merges);
  using Entry = std::pair<std::string, uint32_t>;
  EXPECT_EQ(m.vocab, (std::vector<Entry>{{"b", 1}, {"a", 0}, {"ab", 2}}));
  const auto& tokens = json->added_tokens;
  ASSERT_EQ(tokens.size(), 2u);
  // The second token has each of the first one's flags inverted, so a flag that stays at one value
  // whatever the document says is caught by one of the two tokens.
  EXPECT_EQ((std::vector<bool>{tokens[0].special, tokens[0].lstrip, tokens[0].rstrip,
                               tokens[0].normalized}),
            (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ((std::vector<bool>{tokens[1].special, tokens[1].lstrip, tokens[1].rstrip,
                               tokens[1].normalized}),
            (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(m.dropout, 0.5);
  EXPECT_EQ(m.unk_token, "u");
  EXPECT_EQ(m.continuing_subword_prefix, "c");
  EXPECT_EQ(m.end_of_word_suffix, "e");
  EXPECT_TRUE(m.fuse_unk);
  EXPECT_TRUE(tokens[0].single_word);
  EXPECT_FALSE(tokens[1].single_word);
  const PreTokenizerJson& split = json->pre_tokenizer->pretokenizers.at(0);
  // Both kinds of pattern are given and both are kept; the reader does not choose between them.
  // The normalizer's pattern below lists "String" before "Regex" and must still come out with the
  // regex first.
  EXPECT_EQ(split.pattern, (Pattern{"\\p{N}", "s"}));
  EXPECT_EQ(split.behavior, "Isolated");
  EXPECT_EQ(split.invert, false);
  const PreTokenizerJson& byte_level = json->pre_tokenizer->pretokenizers.at(1);
  EXPECT_EQ(byte_level.add_prefix_space, true);
  EXPECT_EQ(byte_level.use_regex, false);
  const auto& decoders = json->decoder->decoders;
  ASSERT_EQ(decoders.size(), 2u);
  EXPECT_EQ(decoders[0].content, "c");
  EXPECT_EQ(decoders[0].start, 1);
  EXPECT_EQ(decoders[0].stop, 2);
  EXPECT_EQ(decoders[1].pattern, (Pattern{std::nullopt, "s"}));
  const PreTokenizerJson& meta = json->pre_tokenizer->pretokenizers.at(2);
  EXPECT_EQ(meta.replacement, "m");
  EXPECT_EQ(meta.prepend_scheme, "first");
  EXPECT_EQ(meta.add_prefix_space, false);
  EXPECT_EQ(meta.split, true);
  const auto& steps = json->normalizer->normalizers;
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].pattern, (Pattern{"r", " "}));
  EXPECT_EQ(steps[0].content, "c");
  EXPECT_EQ(steps[1].prepend, "p");
  EXPECT_EQ(steps[2].strip_left, false);
  EXPECT_EQ(steps[2].strip_right, true);
  EXPECT_EQ(steps[3].precompiled_charsmap, "AAAA");

  // Any order of the members of every record gives the same records.
  simdjson::dom::parser parser;
  // The root refers to memory held by the parser, so the parser must stay alive and must not parse
  // anything else while the rounds below read from it.
  const simdjson::dom::element root = parser.parse(kEveryMember);
  // The seed is fixed so that a failure can be repeated. std::shuffle may still give other orders
  // with another standard library, which is one reason to count the distinct orders loosely below.
  std::mt19937_64 rng(77);
  std::set<std::string> orders;
  for (int round = 0; round < 40; ++round) {
    const std::string shuffled = with_members_shuffled(root, rng);
    orders.insert(shuffled);
    auto again = parse_tokenizer_json(shuffled);
    ASSERT_TRUE(again) << again.error().message() << "\n" << shuffled;
    // Whole records are compared, so a member lost or misplaced in just one order shows up even
    // where no check above names it, as long as the records' equality covers it.
    EXPECT_TRUE(*again == *json) << shuffled;
  }
  // Guards the test itself: if the shuffle stopped changing the text, the loop would parse one
  // document 40 times and prove nothing. More than 30 different texts out of 40 leaves room for
  // chance repeats.
  EXPECT_GT(orders.size(), 30u);
}

// One record of a document: where it sits, how a document holds it, and its
// members, each with a value it accepts, one of the wrong type and the
// message that one gives.
struct RecordMembers {
  // Written the way the reader writes paths in its messages, such as "pre_tokenizer.pattern". It
  // is empty for the top-level object, which has no path.
  std::string path;
  // Places the record's object text in a complete document. This is a plain function pointer, so
  // the lambdas given for it must not capture anything.
  std::string (*document)(const std::string& object);
  struct Member {
    std::string name;
    bool required;
    // The first two are raw JSON text, so a string value needs its own quotes. The message stands
    // without the prefix and the path, which the tests add around it.
    std::string good, bad, message;
  };
  std::vector<Member> members;

  // The record object with every member but `left_out`, then `extra` members.
  std::string object(const std::string& left_out, const std::string& extra = "") const {
    std::string out = "{";
    for (const Member& m : members) {
      // No member has an empty name, so passing "" keeps the whole record. Naming a member and
      // giving it again in `extra` replaces its value: for the pattern record, leaving out Regex
      // and adding a null one gives {"String":" ","Regex":null}.
      if (m.name == left_out) continue;
      if (out.size() > 1) out += ',';
      out += '"' + m.name + "\":" + m.good;
    }
    // The extra text goes last and needs a comma only if a member was written before it. It must
    // not bring a leading comma of its own.
    if (!extra.empty()) out += (out.size() > 1 ? "," : "") + extra;
    return out + "}";
  }
  // The ending of messages about the record as a whole, such as a missing or repeated member. At
  // the top level there is no " at " part, so "missing field `model`" ends there.
  std::string at() const { return path.empty() ? "" : " at " + path; }
  // The ending of messages about one member's value: " at model" for the top-level member and " at
  // model.type" one level down.
  std::string member_at(const std::string& name) const {
    return " at " + (path.empty() ? name : path + "." + name);
  }
};

// The good values of a record must also parse when taken together, since the tests build objects
// from the full set. These members are checked whatever the step's type is: a Split step's
// use_regex must still be a boolean. Decoder steps follow another rule, checked by type, and have
// their own test further down. A member added to the reader's records needs a row here to be
// covered by the four RecordMembers tests.
std::vector<RecordMembers> every_record() {
  // The endings shared by many of the messages below. A row joins one of them to the part that
  // names the value found, as in "invalid type: integer 1, expected a string".
  const std::string string = "expected a string", boolean = "expected a boolean";
  return {
      {"",
       [](const std::string& object) { return object; },
       {{"model", true, R"({"vocab":{},"merges":[]})", "[]",
         "invalid type: an array, expected an object"},
        {"added_tokens", false, "[]", "{}", "invalid type: an object, expected an array"},
        {"pre_tokenizer", false, "null", "7", "invalid type: integer 7, expected an object"},
        {"normalizer", false, "null", R"("x")", R"(invalid type: string "x", expected an object)"},
        {"decoder", false, "null", "[]", "invalid type: an array, expected an object"},
        {"version", false, R"("1.0")", "1", "invalid type: integer 1, " + string}}},
      {"model",
       [](const std::string& object) { return R"({"model":)" + object + "}"; },
       {{"type", false, R"("BPE")", "1", "invalid type: integer 1, " + string},
        {"vocab", true, "{}", "[]", "invalid type: an array, expected an object"},
        {"merges", true, "[]", "{}", "invalid type: an object, expected an array"},
        {"byte_fallback", false, "false", "null", "invalid type: null, " + boolean},
        {"ignore_merges", false, "true", "0", "invalid type: integer 0, " + boolean},
        {"dropout", false, "0.5", "true", "invalid type: boolean true, expected a number"},
        {"unk_token", false, "null", "0", "invalid type: integer 0, " + string},
        {"continuing_subword_prefix", false, R"("")", "[]", "invalid type: an array, " + string},
        {"end_of_word_suffix", false, "null", "{}", "invalid type: an object, " + string},
        {"fuse_unk", false, "true", "null", "invalid type: null, " + boolean}}},
      {"added_tokens[0]",
       [](const std::string& object) {
         // The model around the record is the smallest one that parses, so an error can only come
         // from the record. The object is the sole element of the array, which is what makes its
         // path end in [0].
         return R"({"model":{"vocab":{},"merges":[]},"added_tokens":[)" + object + "]}";
       },
       {{"id", true, "1", R"("1")",
         R"(invalid type: string "1", expected an unsigned 32-bit integer)"},
        {"content", true, R"("x")", "null", "invalid type: null, " + string},
        {"special", true, "true", R"("no")", R"(invalid type: string "no", )" + boolean},
        {"lstrip", true, "false", "1", "invalid type: integer 1, " + boolean},
        {"rstrip", true, "true", "[]", "invalid type: an array, " + boolean},
        {"normalized", true, "false", "{}", "invalid type: an object, " + boolean},
        {"single_word", true, "false", R"("")", R"(invalid type: string "", )" + boolean}}},
      {"pre_tokenizer",
       [](const std::string& object) {
         return R"({"model":{"vocab":{},"merges":[]},"pre_tokenizer":)" + object + "}";
       },
       {{"type", true, R"("Split")", "null", "invalid type: null, " + string},
        {"pretokenizers", false, "[]", R"("x")", R"(invalid type: string "x", expected an array)"},
        {"pattern", false, "null", R"("x")", R"(invalid type: string "x", expected an object)"},
        {"behavior", false, R"("Isolated")", "2", "invalid type: integer 2, " + string},
        {"invert", false, "false", R"("x")", R"(invalid type: string "x", )" + boolean},
        {"replacement", false, "null", "1", "invalid type: integer 1, " + string},
        {"prepend_scheme", false, R"("first")", "true", "invalid type: boolean true, " + string},
        {"add_prefix_space", false, "null", R"("x")", R"(invalid type: string "x", )" + boolean},
        {"use_regex", false, "true", "[]", "invalid type: an array, " + boolean},
        {"split", false, "true", "1.5", "invalid type: floating point 1.5, " + boolean}}},
      {"normalizer",
       [](const std::string& object) {
         return R"({"model":{"vocab":{},"merges":[]},"normalizer":)" + object + "}";
       },
       {{"type", true, R"("NFC")", "[]", "invalid type: an array, " + string},
        {"normalizers", false, "[]", "{}", "invalid type: an object, expected an array"},
        {"pattern", false, "null", "[]", "invalid type: an array, expected an object"},
        {"content", false, "null", "1", "invalid type: integer 1, " + string},
        {"prepend", false, R"("p")", "{}", "invalid type: an object, " + string},
        {"strip_left", false, "null", R"("no")", R"(invalid type: string "no", )" + boolean},
        {"strip_right", false, "false", "0", "invalid type: integer 0, " + boolean},
        {"precompiled_charsmap", false, "null", "false",
         "invalid type: boolean false, " + string}}},
      {"pre_tokenizer.pattern",
       [](const std::string& object) {
         // The pattern has to sit inside a step with a valid type; otherwise the step's own
         // missing `type` would be an error too.
         return R"({"model":{"vocab":{},"merges":[]},"pre_tokenizer":{"type":"Split","pattern":)" +
                object + "}}";
       },
       {{"Regex", false, R"("a")", "null", "invalid type: null, " + string},
        {"String", false, R"(" ")", "1", "invalid type: integer 1, " + string}}},
  };
}

TEST(RecordMembers, AWrongTypeNamesTheMemberAndWhatItTakes) {
  for (const RecordMembers& record : every_record()) {
    for (const auto& m : record.members) {
      // The good value is left out so that the bad one stands alone; with both present the
      // document would also have a repeated member. For model.type the object ends in "type":1 and
      // the message must end in "expected a string at model.type".
      const std::string object = record.object(m.name, '"' + m.name + "\":" + m.bad);
      EXPECT_EQ(parse_error(record.document(object)),
                kPrefix + m.message + record.member_at(m.name))
          << object;
    }
  }
}

TEST(RecordMembers, ARepeatedMemberIsRefused) {
  for (const RecordMembers& record : every_record()) {
    for (const auto& m : record.members) {
      // The member is given twice with a value that is fine by itself, so only the repetition can
      // be refused. Some of these values are null, as for `decoder`, so a repeat must be noticed
      // by the member having been seen and not by its field having been filled. The message gives
      // the record's path, not the member's.
      const std::string object = record.object("", '"' + m.name + "\":" + m.good);
      EXPECT_EQ(parse_error(record.document(object)),
                kPrefix + "duplicate field `" + m.name + "`" + record.at())
          << object;
    }
  }
}

TEST(RecordMembers, AMissingRequiredMemberIsRefused) {
  for (const RecordMembers& record : every_record()) {
    for (const auto& m : record.members) {
      if (!m.required) continue;
      // The other members stay in place, so the one left out is the only required member that can
      // be reported.
      const std::string object = record.object(m.name);
      EXPECT_EQ(parse_error(record.document(object)),
                kPrefix + "missing field `" + m.name + "`" + record.at())
          << object;
    }
  }
}

// Inside the steps and the model, as tokenizers does; at the top tokenizers
// refuses a member it does not know, and so does the reader, naming it
// (those tokenizers knows but encode does not read are taken).
TEST(RecordMembers, UnknownMembersAreSkipped) {
  for (const RecordMembers& record : every_record()) {
    // The full record without additions is the baseline. It also confirms that the good values
    // form an accepted document, on which the other RecordMembers tests rely.
    auto plain = parse_tokenizer_json(record.document(record.object("")));
    ASSERT_TRUE(plain) << record.path << ": " << plain.error().message();
    // Names that differ from known ones only in case or by a prefix, and one
    // repeated: none of them is a known member.
    const std::string extra = R"("Type":1,"unknown":[1,{}],"unknown":null,"x":{"type":5})";
    // The last member holds an object with a `type` of the wrong kind: a skipped value must not be
    // examined, or that inner name would raise an error.
    if (record.path.empty()) {
      // With several unknown members present, the message names the first in document order,
      // `Type`.
      EXPECT_EQ(parse_error(record.document(record.object("", extra))),
                kPrefix + "unknown field `Type`, expected one of `version`, `truncation`, "
                          "`padding`, `added_tokens`, `normalizer`, `pre_tokenizer`, `model`, "
                          "`post_processor`, `decoder`");
      // These two are known to the reader but kept in no record, so a document with them equals
      // the plain one. Only null is taken; a set value is refused, as the schema test shows.
      const std::string known = R"("truncation":null,"padding":null)";
      auto with_known = parse_tokenizer_json(record.document(record.object("", known)));
      ASSERT_TRUE(with_known) << with_known.error().message();
      EXPECT_TRUE(*with_known == *plain);
      continue;
    }
    auto with_extra = parse_tokenizer_json(record.document(record.object("", extra)));
    ASSERT_TRUE(with_extra) << record.path << ": " << with_extra.error().message();
    // Equality with the baseline shows more than a successful parse: "Type" must not have been
    // taken for `type`, and the skipped values must have left no trace.
    EXPECT_TRUE(*with_extra == *plain) << record.path;
  }
}

// The decoder steps tokenizers 1.0.1 takes, each with the members it needs
// (others are ignored whatever their value), and what it refuses: an
// unknown type, a missing member or one of another type, named by path.
TEST(ParseTokenizerJson, DecoderStepsAsTokenizersTakesThem) {
  // Puts decoder text into a minimal document. The text is inserted as it is, so it can be
  // incomplete or of the wrong type.
  const auto with = [](const std::string& decoder) {
    return R"({"model":{"vocab":{},"merges":[]},"decoder":)" + decoder + "}";
  };
  // Wrong values pass here when the step's type does not use them: Fuse takes any `content`, and a
  // Sequence takes `decoders` that is null or an object. The Strip case uses 1099511627776, which
  // is 2 to the power 40, so `stop` must not be read into 32 bits, and a `content` of two bytes
  // that is still one character.
  const char* const accepted[] = {
      R"({"type":"ByteLevel","add_prefix_space":"x","trim_offsets":null})",
      R"({"type":"Fuse","pattern":"x","content":1,"start":-1,"decoders":3})",
      R"({"type":"ByteFallback"})",
      R"({"type":"Sequence"})",
      R"({"type":"Sequence","decoders":null})",
      R"({"type":"Sequence","decoders":{}})",
      R"({"type":"Sequence","decoders":[{"type":"Sequence","decoders":[{"type":"Fuse"}]}]})",
      R"({"type":"Replace","pattern":{"Regex":"x"},"content":""})",
      R"({"type":"Replace","pattern":{"String":"a","Regex":"b"},"content":" "})",
      R"({"type":"Strip","content":"\u00e9","start":0,"stop":1099511627776})",
      R"({"type":"Metaspace","replacement":"\u2581","split":"x"})",
      R"({"type":"Metaspace","replacement":"x","prepend_scheme":null,"add_prefix_space":true})",
      R"({"type":"Metaspace","replacement":"x","prepend_scheme":"never","add_prefix_space":false})",
      R"({"type":"Metaspace","replacement":"x","prepend_scheme":"first","add_prefix_space":"x"})",
      R"({"type":"WordPiece","prefix":"","cleanup":false})",
      R"({"type":"BPEDecoder","suffix":""})",
      R"({"type":"CTC","pad_token":"","word_delimiter_token":"|","cleanup":true})",
  };
  for (const char* decoder : accepted) {
    auto json = parse_tokenizer_json(with(decoder));
    EXPECT_TRUE(json) << decoder << ": " << json.error().message();
  }
  struct Case {
    std::string decoder, message;
  };
  // A missing member is reported at the step's path, a wrong value at the member's own. An absent
  // `prepend_scheme` counts as "always", which is why `add_prefix_space` false is refused even
  // when no scheme is given, while "never" with false is accepted above. 18446744073709551615 fits
  // an unsigned 64-bit integer but not a signed one, and is refused in the same words as -1.
  const Case refused[] = {
      {R"({"type":"Nope"})", R"(unknown decoder type "Nope" at decoder)"},
      {R"({"type":"bytelevel"})", R"(unknown decoder type "bytelevel" at decoder)"},
      {R"({"type":"Sequence","decoders":[{"type":"Fuse"},{"type":"Nope"}]})",
       R"(unknown decoder type "Nope" at decoder.decoders[1])"},
      {R"({})", "decoder without a `type` string at decoder"},
      {R"({"type":null})", "decoder without a `type` string at decoder"},
      {R"({"type":"Sequence","decoders":[1]})",
       "invalid type: integer 1, expected an object at decoder.decoders[0]"},
      {R"({"type":"Replace","content":" "})",
       R"(decoder "Replace" needs `pattern`, a {"String": ...} or {"Regex": ...} object at )"
       "decoder"},
      {R"({"type":"Replace","pattern":{"String":1},"content":" "})",
       "invalid type: integer 1, expected a string at decoder.pattern.String"},
      {R"({"type":"Replace","pattern":{"String":"x"},"content":null})",
       R"(decoder "Replace" needs `content`, a string, not null at decoder.content)"},
      {R"({"type":"Strip","start":1,"stop":0})",
       R"(decoder "Strip" needs `content`, a string at decoder)"},
      {R"({"type":"Strip","content":"  ","start":1,"stop":0})",
       R"(decoder "Strip" needs `content` of one character, not "  " at decoder.content)"},
      {R"({"type":"Strip","content":" ","stop":0})",
       R"(decoder "Strip" needs `start`, a non-negative integer at decoder)"},
      {R"({"type":"Strip","content":" ","start":-1,"stop":0})",
       R"(decoder "Strip" needs `start`, a non-negative integer, not integer -1 at decoder.start)"},
      {R"({"type":"Strip","content":" ","start":1,"stop":true})",
       R"(decoder "Strip" needs `stop`, a non-negative integer, not boolean true at decoder.stop)"},
      {R"({"type":"Strip","content":" ","start":18446744073709551615,"stop":0})",
       R"(decoder "Strip" needs `start`, a non-negative integer, not integer )"
       "18446744073709551615 at decoder.start"},
      {R"({"type":"Metaspace"})",
       R"(decoder "Metaspace" needs `replacement`, a string at decoder)"},
      {R"({"type":"Metaspace","replacement":""})",
       R"(decoder "Metaspace" needs `replacement` of one character, not "" at )"
       "decoder.replacement"},
      {R"({"type":"Metaspace","replacement":"x","prepend_scheme":"Always"})",
       R"(decoder "Metaspace" has `prepend_scheme` string "Always", not one of "always", )"
       R"("never", "first" at decoder.prepend_scheme)"},
      {R"({"type":"Metaspace","replacement":"x","prepend_scheme":1})",
       R"(decoder "Metaspace" has `prepend_scheme` integer 1, not one of)"},
      {R"({"type":"Metaspace","replacement":"x","add_prefix_space":false})",
       R"(decoder "Metaspace" has `add_prefix_space` false with `prepend_scheme` "always" at )"
       "decoder"},
      {R"({"type":"Metaspace","replacement":"x","add_prefix_space":false,
           "prepend_scheme":"first"})",
       R"(decoder "Metaspace" has `add_prefix_space` false with `prepend_scheme` "first")"},
      {R"({"type":"WordPiece","cleanup":true})",
       R"(decoder "WordPiece" needs `prefix`, a string at decoder)"},
      {R"({"type":"WordPiece","prefix":"##","cleanup":1})",
       R"(decoder "WordPiece" needs `cleanup`, a boolean, not integer 1 at decoder.cleanup)"},
      {R"({"type":"BPEDecoder","suffix":null})",
       R"(decoder "BPEDecoder" needs `suffix`, a string, not null at decoder.suffix)"},
      {R"({"type":"CTC","pad_token":"<pad>","cleanup":true})",
       R"(decoder "CTC" needs `word_delimiter_token`, a string at decoder)"},
      {R"({"type":"CTC","pad_token":"<pad>","word_delimiter_token":"|"})",
       R"(decoder "CTC" needs `cleanup`, a boolean at decoder)"},
      {R"({"type":"Fuse","type":"Fuse"})", "duplicate field `type` at decoder"},
  };
  for (const Case& c : refused) {
    const std::string message = parse_error(with(c.decoder));
    // The message must follow the prefix directly, which is stricter than a search. Its end stays
    // open because some of the expected texts stop before the list of choices or the path.
    EXPECT_TRUE(message.starts_with(kPrefix + c.message)) << c.decoder << "\n  gave: " << message;
  }
  // What the SentencePiece engine checks is kept.
  auto json = parse_tokenizer_json(with(R"({"type":"Sequence","decoders":[
      {"type":"Replace","pattern":{"String":"\u2581"},"content":" "},
      {"type":"Strip","content":" ","start":1,"stop":0}]})"));
  ASSERT_TRUE(json) << json.error().message();
  ASSERT_EQ(json->decoder->decoders.size(), 2u);
  const DecoderJson& replace = json->decoder->decoders[0];
  const DecoderJson& strip = json->decoder->decoders[1];
  // The escape in the raw string is decoded by the JSON parser, the one on this line by the C++
  // compiler. They agree when the compiler encodes ordinary strings as UTF-8.
  EXPECT_EQ(replace.pattern, (Pattern{std::nullopt, "\u2581"}));
  EXPECT_EQ(replace.content, " ");
  EXPECT_EQ(strip.content, " ");
  EXPECT_EQ(strip.start, 1);
  EXPECT_EQ(strip.stop, 0);
}

TEST(ParseTokenizerJson, RandomMutationsFailCleanly) {
  // Truncated, spliced and byte-flipped documents either parse or fail with
  // the parse prefix, and whatever parses builds or fails with a message.
  const std::string base = R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2,"\u0120":3},
    "merges":["a b",["a","b"]],"ignore_merges":true},
    "added_tokens":[{"id":4,"content":"<s>","special":true,"single_word":false,"lstrip":false,
                     "rstrip":false,"normalized":false}],
    "normalizer":{"type":"Sequence","normalizers":[{"type":"NFC"}]},
    "pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"ByteLevel"}]}})";
  // Without a base that parses, the rounds below would mostly meet one and the same error and
  // hardly reach the builder.
  ASSERT_TRUE(parse_tokenizer_json(base));
  // The generator's output is fixed by the C++ standard and is reduced with % here, not with a
  // library distribution, so a failing round comes out the same on another platform.
  std::mt19937_64 rng(4242);
  // Characters that matter to JSON, and the letters of its literals. The pair at "\\n" is a
  // backslash followed by the letter n, not a line break. The uses below take sizeof minus 1 to
  // keep the terminating zero out.
  const char alphabet[] = "{}[]\",:0123456789-.e ab\\ntrufalsnul";
  for (int round = 0; round < 5000; ++round) {
    std::string text = base;
    const int edits = 1 + int(rng() % 4);
    // An earlier edit can empty the text, and the remainder by a size of zero would be undefined,
    // so the loop stops there. The empty text is still parsed, which is a case of its own.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      switch (rng() % 4) {
      // `at` is below the size, so the position is valid, and erase stops at the end of the text
      // if fewer than the 1 to 8 characters asked for remain.
      case 0: text.erase(at, 1 + rng() % 8); break;
      case 1: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
      case 2: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
      // Cuts the text off at `at`, which gives the truncated documents; with `at` equal to 0
      // nothing is left.
      default: text.resize(at); break;
      }
    }
    auto json = parse_tokenizer_json(text);
    if (!json) {
      const std::string& message = json.error().message();
      // The second form is for edits that hit the model's type or its members: turning "BPE" into
      // "B E" leaves valid JSON with a type the reader refuses by name, and that message has no
      // parse prefix.
      EXPECT_TRUE(message.starts_with(kPrefix) || message.starts_with("model type \""))
          << text << "\n  gave: " << message;
      continue;
    }
    // A document that fits the schema may still be one the builder refuses, so both outcomes are
    // allowed; a refusal only has to say something.
    auto t = build_byte_level_tokenizer(*json);
    if (t) {
      std::vector<uint32_t> ids;
      // The ids are not checked, since the right ones depend on the edits; the call has to return.
      // The text holds the added token <s>, and the bytes CC 81 are U+0301, a combining accent
      // that gives the NFC step something to consider.
      t->encode_document("ab <s> b\xcc\x81", ids);
    } else {
      EXPECT_FALSE(t.error().message().empty());
    }
  }
}

// A file with given contents that exists as long as the object does. The name joins the process id
// and a counter, so test processes running side by side do not share a file, and neither do two
// objects alive in one test. The path must not be used after the object is gone.
class TempFile {
public:
  explicit TempFile(std::string_view contents)
      : path_(std::filesystem::temp_directory_path() /
              ("hf_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++))) {
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file. Its contents can therefore be read as soon as the constructor returns. Binary mode
    // keeps line ends as given.
    std::ofstream(path_, std::ios::binary) << contents;
  }
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

private:
  // Shared by the objects of this process and raised once per object; `inline` lets it be defined
  // inside the class.
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(ReadTokenizerJson, FileErrorsCarryTheirCause) {
  const std::string missing = "/nonexistent/dir/tokenizer.json";
  auto r = read_tokenizer_json(missing);
  ASSERT_FALSE(r);
  // The error has two layers: the outer message says which file could not be read, and its single
  // cause carries the system's text along with the numeric code, so that a caller can test for
  // ENOENT without comparing strings.
  EXPECT_EQ(r.error().message(), "Failed to read " + missing);
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_EQ(r.error().causes()[0].message(), missing + ": " + std::strerror(ENOENT));
  EXPECT_EQ(r.error().causes()[0].os_code(), ENOENT);

  // A path that exists and can be found but is not a file, so the failure differs from the missing
  // file above and must still keep the system's reason.
  auto dir = read_tokenizer_json(std::filesystem::temp_directory_path().string());
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message().starts_with("Failed to read "));
  // Only the end is compared, because the cause begins with the path. at(0) throws if there is no
  // cause, where [0] would be undefined.
  EXPECT_TRUE(dir.error().causes().at(0).message().ends_with(std::strerror(EISDIR)));

  // The type has to be stated for the absent merges to be a schema error. Without it, the kind of
  // model is told from its members, and one without merges can be refused as another type instead.
  TempFile bad(R"({"model": {"type": "BPE", "vocab": {}}})");
  auto parsed = read_tokenizer_json(bad.path());
  ASSERT_FALSE(parsed);
  // The outer message names the file, and the cause is word for word what parsing the same text
  // from memory gives.
  EXPECT_EQ(parsed.error().message(), "Failed to parse " + bad.path());
  ASSERT_EQ(parsed.error().causes().size(), 1u);
  EXPECT_EQ(parsed.error().causes()[0].message(), kPrefix + "missing field `merges` at model");
  const std::string report = parsed.error().report();
  // The report prints the cause below its own heading and indented by four spaces, so this search
  // pins the layout as well as the text.
  EXPECT_NE(report.find("Caused by:\n    " + kPrefix), std::string::npos) << report;

  TempFile good(doc(R"("vocab":{"a":0},"merges":[])"));
  auto ok = read_tokenizer_json(good.path());
  ASSERT_TRUE(ok) << ok.error().report();
  EXPECT_EQ(ok->model.vocab.size(), 1u);
}

// Models of another type are refused by name, the type stated or, as
// tokenizers tells them apart without one, implied by their members.
TEST(ParseTokenizerJson, OtherModelTypesAreRefusedByName) {
  // `type` is the name the message must give, whether the model states it or it follows from the
  // members. Here `unk_id` with a list as vocabulary means Unigram, `max_input_chars_per_word`
  // means WordPiece, and a vocabulary with just `unk_token` means WordLevel. The type is decided
  // before the vocabulary is checked, or the Unigram lists would be refused for not being objects.
  // Names are matched by case: "bpe" is refused even with merges present.
  struct Case {
    std::string model;
    const char* type;
  } cases[] = {
      {R"("type":"Unigram","unk_id":0,"vocab":[["a",0.0]])", "Unigram"},
      {R"("unk_id":0,"vocab":[["a",-1.5],["b",-2.0]])", "Unigram"},
      {R"("type":"WordPiece","vocab":{"a":0},"unk_token":"a")", "WordPiece"},
      {R"("unk_token":"[UNK]","continuing_subword_prefix":"##","max_input_chars_per_word":100,
          "vocab":{"[UNK]":0})",
       "WordPiece"},
      {R"("vocab":{"a":0},"unk_token":"a")", "WordLevel"},
      {R"("type":"WordLevel","vocab":{"a":0},"unk_token":"a")", "WordLevel"},
      {R"("type":"bpe","vocab":{},"merges":[])", "bpe"},
  };
  for (const Case& c : cases) {
    const std::string expected = "model type \"" + std::string(c.type) +
                                 "\" is not supported (this module reads BPE models)";
    auto parsed = parse_tokenizer_json(doc(c.model));
    ASSERT_FALSE(parsed) << c.model;
    // Compared whole, which also shows that kPrefix is absent: the document is well formed and is
    // refused for what it describes.
    EXPECT_EQ(parsed.error().message(), expected);
    EXPECT_TRUE(parsed.error().causes().empty());
    TempFile file(doc(c.model));
    auto read = read_tokenizer_json(file.path());
    ASSERT_FALSE(read) << c.model;
    // From a file, the path is put in front of the same message, and not in a layer above it as
    // for schema errors, so the reason is visible without looking at causes.
    EXPECT_EQ(read.error().message(), file.path() + ": " + expected);
  }
  // A model without "type" but with merges is BPE.
  EXPECT_TRUE(parse_tokenizer_json(doc(R"("vocab":{"a":0},"merges":[])")));
}

TEST(ReadTokenizerJson, RealFiles) {
  auto dir = testing::data_dir();
  // The real files are not part of the test sources, so a machine without the folder skips this
  // test and does not fail it.
  if (!dir) GTEST_SKIP() << "reference data folder not found (TESSARK_DATA_DIR)";
  // The counts are lengths of the lists in each file. Merges can outnumber the vocabulary, as with
  // 58980 against 32000, so neither count can be worked out from the other, and a reader that
  // dropped or joined entries would be noticed here.
  struct Expect {
    const char* file;
    size_t vocab, merges, added;
    bool byte_fallback;
  } files[] = {
      {"llama3.tokenizer.json", 128000, 280147, 256, false},
      {"qwen3.tokenizer.json", 151643, 151387, 26, false},
      {"deepseek_v3.tokenizer.json", 128000, 127741, 818, false},
      {"llama2.tokenizer.json", 32000, 58980, 3, true},
  };
  for (const Expect& e : files) {
    auto json = read_tokenizer_json((*dir / "tokenizers" / e.file).string());
    // A file that cannot be read ends the test, and those after it in the list are not tried. The
    // counts below use EXPECT, so one wrong number does not hide the others.
    ASSERT_TRUE(json) << json.error().report();
    EXPECT_EQ(json->model.vocab.size(), e.vocab) << e.file;
    EXPECT_EQ(json->model.merges.size(), e.merges) << e.file;
    EXPECT_EQ(json->added_tokens.size(), e.added) << e.file;
    EXPECT_EQ(json->model.byte_fallback, e.byte_fallback) << e.file;
  }
}

} // namespace
} // namespace tessark::hf
