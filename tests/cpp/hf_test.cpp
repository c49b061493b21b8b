// The tokenizer.json reader: schema (required members, defaults, both merge
// forms, repeated members, wrong types), file errors with their causes, and
// the byte-level alphabet.
#include "load_tokenizer/hf.hpp"

#include "test_data.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace tessark::hf {
namespace {

// Parse failures of an in-memory document start with this text. The tables below match it as a
// prefix, and the file test expects it at the start of the cause, because there the outer message
// names the path instead.
const std::string kPrefix = "Failed to parse tokenizer JSON: ";

// Turns the result into one string for the table tests. An unexpected success becomes "(parsed)",
// which does not start with kPrefix, so the caller's check fails and prints the document. An
// in-memory parse must carry no causes; read_tokenizer_json is the layer that adds one.
std::string parse_error(std::string_view json) {
  auto parsed = parse_tokenizer_json(json);
  if (parsed) return "(parsed)";
  EXPECT_TRUE(parsed.error().causes().empty());
  return parsed.error().message();
}

// A model with the given members, inside a document with `extra` top-level members.
std::string doc(std::string_view model, std::string_view extra = "") {
  // The arguments are pasted in as raw member lists without their outer braces and are not
  // checked, so a case can pass malformed or repeated members. Given "a":1 and "b":2 the result is
  // {"model":{"a":1},"b":2}.
  std::string out = R"({"model":{)";
  out += model;
  out += '}';
  // The comma is written only when something follows it, since a trailing comma is not valid JSON
  // and would make each document without extra members fail for the wrong reason.
  if (!extra.empty()) {
    out += ',';
    out += extra;
  }
  out += '}';
  return out;
}

// Each row breaks one rule and names the text it must produce, with the path of the offending
// member where one is reported. The id rows probe two separate limits: 4294967296 is one past 32
// bits and is an invalid integer, while 4294967295 fits in 32 bits but exceeds the supported
// maximum 16777215, as does 16777216 by one.
TEST(ParseTokenizerJson, RefusesWhatDoesNotFitTheSchema) {
  // Valid on its own, so a row that adds to it fails for the addition alone. The merge result "ab"
  // is not in the vocabulary, which is fine here: parsing does not check merges against the
  // vocabulary, building does.
  const std::string ok_model = R"("vocab":{"a":0,"b":1},"merges":["a b"])";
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
      {doc(R"("vocab":{})"), "missing field `merges` at model"},
      {doc(ok_model, R"("added_tokens":[{"content":"x"}])"),
       "missing field `id` at added_tokens[0]"},
      {doc(ok_model, R"("added_tokens":[{"id":5}])"), "missing field `content` at added_tokens[0]"},
      {doc(ok_model, R"("pre_tokenizer":{"pattern":{"Regex":"x"}})"),
       "missing field `type` at pre_tokenizer"},
      {doc(ok_model, R"("normalizer":{"type":"Sequence","normalizers":[{}]})"),
       "missing field `type` at normalizer.normalizers[0]"},
      // Members given twice.
      {R"({"model":{"vocab":{},"merges":[]},"model":{"vocab":{},"merges":[]}})",
       "duplicate field `model`"},
      {doc(ok_model + R"(,"type":"BPE","type":"BPE")"), "duplicate field `type` at model"},
      {doc(R"("vocab":{"a":0,"a":1},"merges":[])"), "duplicate token \"a\" at model.vocab"},
      {doc(ok_model, R"("pre_tokenizer":{"type":"Split","pattern":{"Regex":"a","Regex":"b"}})"),
       "duplicate field `Regex` at pre_tokenizer.pattern"},
      // Merges: exact texts for the two failures of the entry itself.
      {doc(R"("vocab":{},"merges":["ab"])"), "invalid merge entry: \"ab\""},
      {doc(R"("vocab":{},"merges":["a\tb\n"])"), "invalid merge entry: \"a\\tb\\n\""},
      {doc(R"("vocab":{},"merges":[["a"]])"),
       "data did not match any variant of untagged enum Merge"},
      {doc(R"("vocab":{},"merges":[["a","b","c"]])"),
       "data did not match any variant of untagged enum Merge"},
      {doc(R"("vocab":{},"merges":[["a",1]])"),
       "data did not match any variant of untagged enum Merge"},
      {doc(R"("vocab":{},"merges":[7])"), "data did not match any variant of untagged enum Merge"},
      {doc(R"("vocab":{},"merges":[null])"),
       "data did not match any variant of untagged enum Merge"},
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
      {doc(ok_model, R"("added_tokens":[{"id":16777216,"content":"x"}])"),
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
  };
  for (const Case& c : cases) {
    const std::string message = parse_error(c.json);
    // The message is searched for rather than compared whole, so a row may give only the telling
    // part, such as "expected a boolean at normalizer.strip_left" without the type that was found.
    EXPECT_TRUE(message.starts_with(kPrefix) && message.find(c.message) != std::string::npos)
        << c.json << "\n  gave: " << message;
  }
}

TEST(ParseTokenizerJson, DefaultsNullsAndIgnoredMembers) {
  // Unknown members are skipped wherever they appear, repeated or not; null
  // stands for an absent optional record.
  auto json = parse_tokenizer_json(R"({
    "version": "1.0", "version": 2, "truncation": null, "decoder": {"x": 1},
    "normalizer": null, "pre_tokenizer": null,
    "added_tokens": [{"id": 7, "content": "<s>", "single_word": true}],
    "model": {"dropout": null, "vocab": {"a": 0}, "merges": [], "fuse_unk": false}})");
  // Stops the test here on failure, because the lines below dereference the result.
  ASSERT_TRUE(json) << json.error().message();
  // The document gives no model type, and the parser fills in BPE. An explicit null is different:
  // the schema table above expects it to be refused as a non-string.
  EXPECT_EQ(json->model.type, "BPE");
  EXPECT_FALSE(json->model.byte_fallback);
  EXPECT_FALSE(json->pre_tokenizer);
  EXPECT_FALSE(json->normalizer);
  ASSERT_EQ(json->added_tokens.size(), 1u);
  const AddedToken& t = json->added_tokens[0];
  EXPECT_EQ(t.id, 7u);
  EXPECT_EQ(t.content, "<s>");
  // None of the four flags is given, so each must default to false. The "single_word" member in
  // the document is unknown and must not disturb its neighbours.
  EXPECT_FALSE(t.special || t.lstrip || t.rstrip || t.normalized);
}

// Sets the optional members to values other than their defaults where it can, so that a member the
// parser forgot to store shows up as a mismatch.
TEST(ParseTokenizerJson, FillsEveryRecord) {
  auto json = parse_tokenizer_json(R"({
    "model": {"type": "Unigram", "byte_fallback": true,
              "vocab": {"\u00e9": 3, "x y": 0, "": 9},
              "merges": ["a b", ["c d", "e"], "f  g", "h "]},
    "added_tokens": [{"id": 4, "content": "<|x|>", "special": true, "lstrip": true,
                      "rstrip": true, "normalized": true}],
    "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
        {"type": "Split", "pattern": {"Regex": "\\p{N}"}, "behavior": "Isolated"},
        {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first",
         "add_prefix_space": false, "split": true, "pattern": null}]},
    "normalizer": {"type": "Sequence", "normalizers": [
        {"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"},
        {"type": "Prepend", "prepend": "\u2581"},
        {"type": "Strip", "strip_left": false, "strip_right": true},
        {"type": "Precompiled", "precompiled_charsmap": "AAAA"}]}})");
  ASSERT_TRUE(json) << json.error().message();
  const Model& m = json->model;
  EXPECT_EQ(m.type, "Unigram");
  EXPECT_TRUE(m.byte_fallback);
  using Entry = std::pair<std::string, uint32_t>;
  // Entries keep their order in the file (3, 0, 9), not id or text order, and ids may have gaps.
  // The JSON escape for U+00E9 arrives as its two UTF-8 bytes, and the empty string is accepted as
  // a token.
  EXPECT_EQ(m.vocab, (std::vector<Entry>{{"\xc3\xa9", 3}, {"x y", 0}, {"", 9}}));
  using Pair = std::pair<std::string, std::string>;
  // A string merge is split at its first space and the rest is kept as it is: "f  g" gives "f" and
  // " g", and "h " gives "h" and an empty right side. The array form needs no split, so its left
  // part "c d" can hold a space.
  EXPECT_EQ(m.merges, (std::vector<Pair>{{"a", "b"}, {"c d", "e"}, {"f", " g"}, {"h", ""}}));
  const AddedToken& t = json->added_tokens.at(0);
  EXPECT_TRUE(t.special && t.lstrip && t.rstrip && t.normalized);

  ASSERT_TRUE(json->pre_tokenizer);
  const PreTokenizerJson& pre = *json->pre_tokenizer;
  EXPECT_EQ(pre.type, "Sequence");
  ASSERT_EQ(pre.pretokenizers.size(), 2u);
  // The JSON text holds two backslashes, which unescape to one, so the stored regex is \p{N}. The
  // line after checks that the String alternative of the same pattern stays unset.
  EXPECT_EQ(pre.pretokenizers[0].pattern->regex, "\\p{N}");
  EXPECT_FALSE(pre.pretokenizers[0].pattern->string);
  const PreTokenizerJson& meta = pre.pretokenizers[1];
  EXPECT_EQ(meta.replacement, "\xe2\x96\x81");
  EXPECT_EQ(meta.prepend_scheme, "first");
  EXPECT_EQ(meta.add_prefix_space, false);
  EXPECT_EQ(meta.split, true);
  // The document says "pattern": null, which must read the same as a pattern that is absent.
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

// normalizer_nfc reduces a normalizer tree to one yes or no. A Sequence is on when an NFC occurs
// at some depth within it, off when it holds none, and an error as soon as it contains a type that
// is not supported.
TEST(NormalizerNfc, OnlyNfcAndSequencesOfIt) {
  struct Case {
    const char* normalizer;
    const char* result; // "on", "off" or the error message
  } cases[] = {
      {R"({"type":"NFC"})", "on"},
      {R"({"type":"Sequence","normalizers":[]})", "off"},
      {R"({"type":"Sequence"})", "off"},
      {R"({"type":"Sequence","normalizers":[{"type":"Sequence","normalizers":[]},{"type":"NFC"}]})",
       "on"},
      {R"({"type":"Sequence","normalizers":[{"type":"Sequence","normalizers":[{"type":"NFC"}]}]})",
       "on"},
      {R"({"type":"NFKC"})", "Unsupported normalizer type: NFKC"},
      {R"({"type":"Lowercase"})", "Unsupported normalizer type: Lowercase"},
      // A refused member anywhere fails the whole Sequence, NFC or not.
      {R"({"type":"Sequence","normalizers":[{"type":"NFC"},{"type":"Lowercase"}]})",
       "Unsupported normalizer type: Lowercase"},
      {R"({"type":"Sequence","normalizers":[{"type":"Sequence","normalizers":[{"type":"Strip"}]}]})",
       "Unsupported normalizer type: Strip"},
  };
  for (const Case& c : cases) {
    auto json = parse_tokenizer_json(
        doc(R"("vocab":{},"merges":[])", std::string(R"("normalizer":)") + c.normalizer));
    // Parsing has to succeed even for types such as Lowercase: the parser records the type name,
    // and refusing it is the job of normalizer_nfc. Each row supplies a normalizer, so the
    // dereference on the next line is valid.
    ASSERT_TRUE(json) << json.error().message();
    auto nfc = normalizer_nfc(*json->normalizer);
    // Folds the three outcomes into one string, so a single comparison covers both the value and
    // the error text.
    const std::string got = nfc ? (*nfc ? "on" : "off") : nfc.error().message();
    EXPECT_EQ(got, c.result) << c.normalizer;
  }
}

TEST(ParseTokenizerJson, RandomMutationsFailCleanly) {
  // Truncated, spliced and byte-flipped documents either parse or fail with
  // the parse prefix, and whatever parses builds or fails with a message.
  const std::string base = R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2,"\u0120":3},
    "merges":["a b",["a","b"]],"ignore_merges":true},
    "added_tokens":[{"id":4,"content":"<s>","special":true}],
    "normalizer":{"type":"Sequence","normalizers":[{"type":"NFC"}]},
    "pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"ByteLevel"}]}})";
  // If the unmodified document did not parse, the mutations below would only exercise one early
  // error, so this is checked first.
  ASSERT_TRUE(parse_tokenizer_json(base));
  // The fixed seed makes each run produce the same mutated texts, so a failure can be repeated.
  std::mt19937_64 rng(4242);
  // Mostly JSON punctuation, digits and letters from true, false and null, so that edits often
  // land near valid syntax and reach deeper into the parser than random bytes would.
  const char alphabet[] = "{}[]\",:0123456789-.e ab\\ntrufalsnul";
  for (int round = 0; round < 5000; ++round) {
    std::string text = base;
    const int edits = 1 + int(rng() % 4);
    // One to four edits are applied in turn. An erase or a cut at position 0 can leave nothing,
    // and the loop must then stop, because the next position is taken modulo the text size.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      switch (rng() % 4) {
      // Removes one to eight characters; erase itself limits the count to what is left after the
      // position.
      case 0: text.erase(at, 1 + rng() % 8); break;
      // The size of the array includes the terminating NUL, so one is subtracted to draw only from
      // the visible characters.
      case 1: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
      case 2: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
      default: text.resize(at); break;
      }
    }
    auto json = parse_tokenizer_json(text);
    if (!json) {
      // Only the prefix is checked, since the detail depends on which mutation was hit. A rejected
      // text has no document to build, so the round ends here.
      EXPECT_TRUE(json.error().message().starts_with(kPrefix)) << text;
      continue;
    }
    auto t = build_byte_level_tokenizer(*json);
    if (t) {
      std::vector<uint32_t> ids;
      t->encode_document("ab <s> b\xcc\x81", ids);
    } else {
      // Which refusal applies depends on the mutation, so the test asks only that some message is
      // given.
      EXPECT_FALSE(t.error().message().empty());
    }
  }
}

// Owns one file on disk for the length of a scope. Keep it as a local and do not copy it: the
// destructor removes the path, so a copy going out of scope would delete the file under the
// original.
class TempFile {
public:
  // The process id keeps test programs running at the same time apart, and the counter keeps
  // several files of one process apart.
  explicit TempFile(std::string_view contents)
      : path_(std::filesystem::temp_directory_path() /
              ("hf_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++))) {
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file, so the contents are on disk before a test reads them. Binary mode keeps the
    // bytes as given.
    std::ofstream(path_, std::ios::binary) << contents;
  }
  // Also runs when an ASSERT macro returns early from a test, so a failing test leaves no file
  // behind.
  ~TempFile() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

private:
  // Shared by all instances in the process; each constructor takes the current value and advances
  // it.
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

// File errors have two levels: the outer message says which path could not be read or parsed, and
// a single cause says why. Three failures are tried in turn, a missing file, a directory and a
// file with bad contents, followed by one that loads.
TEST(ReadTokenizerJson, FileErrorsCarryTheirCause) {
  const std::string missing = "/nonexistent/dir/tokenizer.json";
  auto r = read_tokenizer_json(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to read " + missing);
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_EQ(r.error().causes()[0].message(), missing + ": " + std::strerror(ENOENT));
  // The error number is kept beside the text, so a caller can tell a missing file from other
  // failures without comparing messages.
  EXPECT_EQ(r.error().causes()[0].os_code(), ENOENT);

  // The temporary directory serves as a path that exists but is not a regular file. Reading it
  // must give EISDIR as the cause.
  auto dir = read_tokenizer_json(std::filesystem::temp_directory_path().string());
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message().starts_with("Failed to read "));
  EXPECT_TRUE(dir.error().causes().at(0).message().ends_with(std::strerror(EISDIR)));

  TempFile bad(R"({"model": {"vocab": {}}})");
  auto parsed = read_tokenizer_json(bad.path());
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "Failed to parse " + bad.path());
  ASSERT_EQ(parsed.error().causes().size(), 1u);
  // The cause is the full message the in-memory parser gives, prefix included; only the outer
  // message is specific to files.
  EXPECT_EQ(parsed.error().causes()[0].message(), kPrefix + "missing field `merges` at model");
  const std::string report = parsed.error().report();
  // The printed report lists causes under a heading, indented by four spaces. The whole report is
  // shown if the layout differs.
  EXPECT_NE(report.find("Caused by:\n    " + kPrefix), std::string::npos) << report;

  TempFile good(doc(R"("vocab":{"a":0},"merges":[])"));
  auto ok = read_tokenizer_json(good.path());
  ASSERT_TRUE(ok) << ok.error().report();
  EXPECT_EQ(ok->model.vocab.size(), 1u);
}

TEST(ReadTokenizerJson, RealFiles) {
  auto dir = testing::data_dir();
  // The reference files are not needed for the other tests, so their absence skips this one
  // instead of failing it.
  if (!dir) GTEST_SKIP() << "reference data folder not found (TESSARK_DATA_DIR)";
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
    // Reading must work for each file, including llama2 with its byte_fallback flag set. That flag
    // is only recorded here; the byte-level builder is what refuses it later.
    ASSERT_TRUE(json) << json.error().report();
    EXPECT_EQ(json->model.vocab.size(), e.vocab) << e.file;
    EXPECT_EQ(json->model.merges.size(), e.merges) << e.file;
    EXPECT_EQ(json->added_tokens.size(), e.added) << e.file;
    EXPECT_EQ(json->model.byte_fallback, e.byte_fallback) << e.file;
  }
}

TEST(ByteLevelAlphabet, MapsEveryByteAndOnlyThoseCharacters) {
  // The 188 printable bytes stand for themselves, the 68 others for U+0100..U+0143.
  char32_t next = 0x100;
  std::string all_chars;
  for (int b = 0; b < 256; ++b) {
    // False for 0x00 to 0x20, 0x7F to 0xA0, and 0xAD. The true ranges hold 94, 12 and 82 bytes,
    // which makes the 188.
    const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE;
    const char32_t c = byte_level_char(uint8_t(b));
    // The counter advances only when the byte is not printable, so those bytes take consecutive
    // characters in byte order. 0x00 maps to U+0100, the space 0x20 to U+0120, 0x7F to U+0121 and
    // 0xAD, the last, to U+0143.
    EXPECT_EQ(c, printable ? char32_t(b) : next++) << b;
    std::string utf8;
    if (c < 0x80) {
      utf8 = std::string(1, char(c));
    } else {
      // Two bytes are enough because the highest character is U+0143, below the two-byte limit of
      // U+0800. For U+0120 this gives 0xC4 and 0xA0.
      utf8 = {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
    }
    EXPECT_EQ(byte_level_decoded(utf8), std::string(1, char(b))) << b;
    all_chars += utf8;
  }
  // All 68 substitutes were used once: 0x100 + 68 = 0x144.
  EXPECT_EQ(next, char32_t(0x144));
  std::string all_bytes;
  for (int b = 0; b < 256; ++b) all_bytes += char(b);
  // The same mapping is checked over one long token, which must give back the 256 bytes in order,
  // the zero byte among them.
  EXPECT_EQ(byte_level_decoded(all_chars), all_bytes);

  struct Case {
    // Decoding is all or nothing. If each character is in the alphabet the token stands for bytes;
    // a single character outside it makes the whole token literal, so the U+0120 in front of a
    // literal Chinese character is not turned into a space.
    std::string token, bytes;
  } cases[] = {
      {"\xc4\xa0the", " the"},                          // Ġthe
      {"\xc3\xa4\xc2\xbd\xc5\x82", "\xe4\xbd\xa0"},     // ä½ł: the bytes of 你
      {"\xe4\xbd\xa0", "\xe4\xbd\xa0"},                 // 你 written literally stays UTF-8
      {"\xc4\xa0\xe4\xbd\xa0", "\xc4\xa0\xe4\xbd\xa0"}, // one outside character: all literal
      {"a b", "a b"},                                   // U+0020 is not in the alphabet
      {"\xc5\x84", "\xc5\x84"},                         // U+0144, just past the alphabet
      {"\xc2\xad", "\xc2\xad"},                         // U+00AD stands for nothing itself
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(byte_level_decoded(c.token), c.bytes) << c.token;
}

// ---------------------------------------------------------------------------
// Building byte-level tokenizers from small documents.

// The UTF-8 spelling of bytes in the byte-level alphabet.
std::string spell(std::string_view bytes) {
  std::string out;
  // Iterating as unsigned char keeps bytes from 0x80 up positive where plain char is signed. The
  // result is what byte_level_decoded undoes: " the" becomes U+0120 followed by "the".
  for (unsigned char b : bytes) {
    const char32_t c = byte_level_char(b);
    if (c < 0x80) {
      out += char(c);
    } else {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string json_string(std::string_view utf8) {
  std::string out = "\"";
  for (char c : utf8) {
    // Only the quote and the backslash are escaped. JSON also forbids raw control characters in
    // strings, so the input must not contain them; spelled text meets this because spell maps 0x00
    // to 0x1F to U+0100 and up.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// "vocab" members: the 256 single bytes at ids 0..255, then `extra` as given
// (already spelled), then a "merges" member.
std::string byte_model(const std::vector<std::pair<std::string, uint32_t>>& extra,
                       const std::vector<std::string>& merges, std::string_view more = "") {
  std::string out = R"("vocab":{)";
  for (int b = 0; b < 256; ++b) {
    if (b) out += ',';
    out += json_string(spell(std::string(1, char(b))));
    out += ':';
    // The id equals the byte value, which is why the expected ids below can be written as 'a' or
    // 0xe4.
    out += std::to_string(b);
  }
  for (const auto& [text, id] : extra) {
    // The 256 byte entries come before this, so a leading comma is right for each extra one.
    // Extras are not spelled here, which lets a test add a literal string on purpose.
    out += ',';
    out += json_string(text);
    out += ':';
    out += std::to_string(id);
  }
  out += R"(},"merges":[)";
  for (size_t i = 0; i < merges.size(); ++i) {
    if (i) out += ',';
    // Each merge is already a piece of JSON, either a quoted string or an array, and is copied in
    // unchanged.
    out += merges[i];
  }
  out += ']';
  if (!more.empty()) {
    out += ',';
    out += more;
  }
  return out;
}

// A string merge "left right" of two byte strings, spelled.
std::string merge(std::string_view left, std::string_view right) {
  // The separator is the only real space in the string, since spell turns a space byte into
  // U+0120. The split at the first space therefore falls between the two parts whatever bytes they
  // hold.
  return json_string(spell(left) + " " + spell(right));
}

Result<bpe::Tokenizer> build(const std::string& json) {
  auto parsed = parse_tokenizer_json(json);
  // Passes a parse error on as the build error, so a caller sees either failure through the same
  // result.
  if (!parsed) return std::unexpected(parsed.error());
  return build_byte_level_tokenizer(*parsed);
}

bpe::Tokenizer must_build(const std::string& json) {
  auto t = build(json);
  if (!t) {
    ADD_FAILURE() << t.error().report();
    // There is no tokenizer to return, so the program stops after the report is recorded. This
    // ends the whole test run, so use build where a refusal is expected.
    std::abort();
  }
  return std::move(*t);
}

std::vector<uint32_t> encode(bpe::Tokenizer& t, std::string_view text) {
  std::vector<uint32_t> ids;
  t.encode_document(text, ids);
  return ids;
}

using Ids = std::vector<uint32_t>;

TEST(BuildByteLevel, MergeFormsOrderRepeatsAndSkips) {
  const std::vector<std::pair<std::string, uint32_t>> extra = {
      {"bc", 256}, {"ab", 257}, {"abcd", 258}, {"cd", 259}, {"abc", 260}};
  // String and array forms, in an order unrelated to the merged ids, with a
  // repeated pair and merges whose parts or result are not in the vocabulary.
  const std::vector<std::string> as_strings = {merge("a", "b"),   merge("c", "d"),
                                               merge("ab", "cd"), merge("b", "c"),
                                               merge("a", "b"),   merge("x", "yz"), // parts missing
                                               merge("d", "a"),   // result missing
                                               merge("ab", "c")}; // kept: a third way into "abc"
  std::vector<std::string> as_arrays;
  // The same five usable pairs as above, in another order and in array form, without the repeat or
  // the merges that do not resolve.
  for (const auto& [l, r] : std::vector<std::pair<std::string, std::string>>{
           {"ab", "c"}, {"b", "c"}, {"ab", "cd"}, {"a", "b"}, {"c", "d"}}) {
    std::string entry = "[";
    entry += json_string(spell(l));
    entry += ',';
    entry += json_string(spell(r));
    entry += ']';
    as_arrays.push_back(entry);
  }

  bpe::Tokenizer a = must_build(doc(byte_model(extra, as_strings)));
  bpe::Tokenizer b = must_build(doc(byte_model(extra, as_arrays)));
  // Of the eight string entries, the second "a b" is a repeat, "x yz" lacks a part and "d a" lacks
  // its result, which leaves five.
  EXPECT_EQ(a.merges_count(), 5u); // one per distinct pair that resolves
  EXPECT_EQ(a.merge_list(), b.merge_list());
  using Pair = std::pair<std::string_view, std::string_view>;
  // The list comes back ordered by merged id: 256, 257, 258, 259, 260. The pairs ("ab", "cd") and
  // ("ab", "c") share their left part but have results of their own.
  EXPECT_EQ(a.merge_list(),
            (std::vector<Pair>{{"b", "c"}, {"a", "b"}, {"ab", "cd"}, {"c", "d"}, {"ab", "c"}}));
  // Priority is the merged id, not the file position: "bc" (256) is merged
  // before "ab" (257), however the list is ordered.
  for (bpe::Tokenizer* t : {&a, &b}) {
    // Once "bc" is merged, only 'a' and 256 remain and no merge joins them, so "abc" is not
    // reached although it has an id. In the next line the same early merge blocks "abcd".
    EXPECT_EQ(encode(*t, "abc"), (Ids{'a', 256}));
    EXPECT_EQ(encode(*t, "abcd"), (Ids{'a', 256, 'd'}));
    // "ab" (257) is merged before "cd" (259), but the output follows the text, so 259 comes first.
    // The two results have no merge with each other.
    EXPECT_EQ(encode(*t, "cdab"), (Ids{259, 257}));
  }
}

TEST(BuildByteLevel, VocabularyAddedTokensAndDefaults) {
  const std::string ni = "\xe4\xbd\xa0"; // 你
  bpe::Tokenizer t = must_build(doc(
      // No "type": a BPE model. The literal 你 comes first in the file, but
      // merges resolve to the spelled form of the same bytes.
      byte_model({{ni, 300}, {spell("\xe4\xbd"), 301}, {spell(ni), 302}, {"ab", 303}},
                 {merge("\xe4", "\xbd"), merge("\xe4\xbd", "\xa0"), merge("a", "b")}),
      R"("added_tokens":[
           {"id":1000,"content":"<|end|>","special":true},
           {"id":303,"content":"<x>"},
           {"id":0,"content":"<zero>","special":true,"normalized":true}])"));
  // With no pre_tokenizer in the document the builder falls back to R50k.
  EXPECT_EQ(t.pretokenizer_kind(), pretok::PretokenizerKind::R50k);
  EXPECT_FALSE(t.normalize_nfc());
  EXPECT_FALSE(t.byte_remapping()); // single bytes at their own ids
  // The size is the highest id plus one, here from the added token 1000, and not the number of
  // entries given.
  EXPECT_EQ(t.vocab_size(), 1001u);
  EXPECT_EQ(t.vocab()[300].view(), ni);
  EXPECT_EQ(t.vocab()[302].view(), ni);
  EXPECT_EQ(t.token_ids().at(ni), 302u); // the highest id with those bytes
  // The three bytes are merged as 0xE4 + 0xBD to 301, then 301 + 0xA0 to 302. The literal entry
  // 300 has the same bytes but no merge leads to it.
  EXPECT_EQ(encode(t, ni), (Ids{302}));
  EXPECT_EQ(encode(t, "x" + ni), (Ids{'x', 302}));

  // Added tokens: matched in raw text at any place, whatever their flags; an
  // id beyond the vocabulary extends it with empty entries in between; an id
  // that already has bytes keeps them.
  EXPECT_EQ(encode(t, "<|end|>ab<x><x>a<zero>"), (Ids{1000, 303, 303, 303, 'a', 0}));
  EXPECT_EQ(t.vocab()[1000].view(), "<|end|>");
  EXPECT_EQ(t.vocab()[303].view(), "ab");
  EXPECT_EQ(t.vocab()[0].view(), std::string(1, '\0'));
  EXPECT_TRUE(t.vocab()[999].empty());
  // Id 500 is one of the empty entries in the gap and adds nothing. Id 303 decodes to its
  // vocabulary bytes "ab", not to the added text "<x>".
  EXPECT_EQ(t.decode(Ids{1000, 500, 303}).value(), "<|end|>ab");
}

TEST(BuildByteLevel, NormalizerAndPreTokenizerChoices) {
  const std::string e_acute = "\xc3\xa9", e_combining = "e\xcc\x81";
  struct Case {
    std::string extra;
    bool nfc;
  } cases[] = {
      {"", false},
      {R"("normalizer":null,"pre_tokenizer":null)", false},
      {R"("normalizer":{"type":"NFC"},"pre_tokenizer":{"type":"ByteLevel","add_prefix_space":true})",
       true},
      {R"("normalizer":{"type":"Sequence","normalizers":[{"type":"NFC"}]})", true},
      {R"("normalizer":{"type":"Sequence","normalizers":[]})", false},
  };
  for (const Case& c : cases) {
    bpe::Tokenizer t = must_build(doc(byte_model({}, {}), c.extra));
    EXPECT_EQ(t.normalize_nfc(), c.nfc) << c.extra;
    EXPECT_EQ(t.pretokenizer_kind(), pretok::PretokenizerKind::R50k) << c.extra;
    // NFC composes "e" and the combining accent into U+00E9, so both spellings give 0xc3, 0xa9.
    // Without it the first stays 'e', 0xcc, 0x81. The two encodings must be equal exactly when the
    // flag is on.
    EXPECT_EQ(encode(t, e_combining) == encode(t, e_acute), c.nfc) << c.extra;
    // add_prefix_space of ByteLevel is not read: no space is prepended.
    EXPECT_EQ(encode(t, "hi"), (Ids{'h', 'i'}));
  }
}

TEST(BuildByteLevel, WholePretokensWithIgnoreMerges) {
  // "abc" is in the vocabulary but no merge builds it.
  const auto model = [](std::string_view more) {
    // The Chinese character is added in literal form, not spelled, for the last check of this
    // test.
    return doc(
        byte_model({{"ab", 256}, {"abc", 257}, {"\xe4\xbd\xa0", 258}}, {merge("a", "b")}, more));
  };
  bpe::Tokenizer merged = must_build(model(R"("ignore_merges":false)"));
  bpe::Tokenizer whole = must_build(model(R"("ignore_merges":true)"));
  EXPECT_EQ(encode(merged, "abc"), (Ids{256, 'c'}));
  // With ignore_merges a pretoken found whole in the vocabulary takes its id directly, without
  // going through the merges.
  EXPECT_EQ(encode(whole, "abc"), (Ids{257}));
  EXPECT_EQ(encode(whole, "abc abc"), (Ids{257, ' ', 256, 'c'})); // " abc" is not in it
  // The text is one pretoken, "abcabc", and it is not in the vocabulary. The lookup does not
  // search for parts, so the ordinary merges apply and "abc" is not used.
  EXPECT_EQ(encode(whole, "abcabc"), (Ids{256, 'c', 256, 'c'}));
  // A worker copy must carry the whole-pretoken lookup along, or it would give 256, 'c' like the
  // merged tokenizer.
  bpe::Tokenizer copy = whole.worker_copy();
  EXPECT_EQ(encode(copy, "abc"), (Ids{257}));
  // A vocabulary string written literally is not a spelled pretoken.
  EXPECT_EQ(encode(whole, "\xe4\xbd\xa0"), (Ids{0xe4, 0xbd, 0xa0}));
}

TEST(BuildByteLevel, RefusesWhatItCannotReproduce) {
  std::string no_0x80 = byte_model({}, {});
  // Drop byte 0x80 (spelled U+0122...) by renaming its string to a literal token.
  const std::string spelled_0x80 = json_string(spell("\x80"));
  // The 4 is the length of ":128". Renaming the entry keeps the JSON valid and id 128 in use, yet
  // leaves no entry whose bytes are the single byte 0x80.
  no_0x80.replace(no_0x80.find(spelled_0x80 + ":128"), spelled_0x80.size() + 4, R"("zz":128)");
  struct Case {
    std::string json, message;
  } cases[] = {
      {doc(byte_model({}, {}, R"("type":"WordPiece")")),
       "Unsupported model type: WordPiece (expected BPE)"},
      {doc(byte_model({}, {}, R"("byte_fallback":true)")),
       "byte_fallback tokenizers should use load_hf_sentencepiece instead"},
      {doc(no_0x80), "Byte remapping failed: no single-byte vocab entry for byte 0x80"},
      {doc(byte_model({}, {}), R"("normalizer":{"type":"Lowercase"})"),
       "Unsupported normalizer type: Lowercase"},
      {doc(byte_model({}, {}),
           R"("normalizer":{"type":"Sequence","normalizers":[{"type":"NFC"},{"type":"NFKD"}]})"),
       "Unsupported normalizer type: NFKD"},
  };
  for (const Case& c : cases) {
    auto t = build(c.json);
    ASSERT_FALSE(t) << c.message;
    // These messages are compared whole and have no parse prefix: the documents parse, and the
    // refusal comes from the builder.
    EXPECT_EQ(t.error().message(), c.message);
  }
}

TEST(BuildByteLevel, RealFiles) {
  auto dir = testing::data_dir();
  if (!dir) GTEST_SKIP() << "reference data folder not found (TESSARK_DATA_DIR)";
  using pretok::PretokenizerKind;
  struct Expect {
    const char* file;
    PretokenizerKind kind;
    bool nfc, whole_pretokens;
    size_t vocab_size, merges;
  } files[] = {
      {"llama3.tokenizer.json", PretokenizerKind::Olmo3, false, true, 128256, 280147},
      {"qwen3.tokenizer.json", PretokenizerKind::Qwen2, true, false, 151669, 151387},
      {"deepseek_v3.tokenizer.json", PretokenizerKind::DeepseekV3, false, false, 128815, 127741},
  };
  for (const Expect& e : files) {
    auto json = read_tokenizer_json((*dir / "tokenizers" / e.file).string());
    ASSERT_TRUE(json) << json.error().report();
    auto t = build_byte_level_tokenizer(*json);
    ASSERT_TRUE(t) << t.error().report();
    EXPECT_EQ(t->pretokenizer_kind(), e.kind) << e.file;
    EXPECT_EQ(t->normalize_nfc(), e.nfc) << e.file;
    // The lookup is present only for a file that asks for whole pretokens, so its presence is
    // tested as a yes or no.
    EXPECT_EQ(bool(t->whole_pretoken_ids()), e.whole_pretokens) << e.file;
    // For llama3 this is 128000 + 256 and for qwen3 151643 + 26. Deepseek_v3 has 818 added tokens
    // but ends only 815 past its 128000 entries, as an added token may reuse an id that the
    // vocabulary already holds.
    EXPECT_EQ(t->vocab_size(), e.vocab_size) << e.file;
    // Equal to the number of merges read from the file, so none was dropped as a repeat or for a
    // part or result that is missing.
    EXPECT_EQ(t->merges_count(), e.merges) << e.file;
    EXPECT_EQ(t->added_tokens().size(), json->added_tokens.size()) << e.file;
  }
  // The byte_fallback file is refused by this builder.
  auto llama2 = read_tokenizer_json((*dir / "tokenizers" / "llama2.tokenizer.json").string());
  // The file must read without error first, so that the message below is known to come from the
  // builder.
  ASSERT_TRUE(llama2);
  EXPECT_EQ(build_byte_level_tokenizer(*llama2).error().message(),
            "byte_fallback tokenizers should use load_hf_sentencepiece instead");
}

// A pre_tokenizer that is given must lead to a known Split regex or be a form such as ByteLevel;
// otherwise the build fails rather than falling back to R50k. A Split with a String pattern does
// not count as a regex.
TEST(BuildByteLevel, PreTokenizerRefusalsAbortTheBuild) {
  struct Case {
    const char* pre_tokenizer;
    const char* message;
  } cases[] = {
      {R"({"type":"Metaspace","replacement":"x"})",
       "Unsupported pre_tokenizer type: Metaspace (no Split regex found)"},
      {R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"String":" "}}]})",
       "Unsupported pre_tokenizer type: Sequence (no Split regex found)"},
      {R"({"type":"Split","pattern":{"Regex":"\\s+"}})",
       "Unknown pre_tokenizer Split regexes, no fast pretokenizer for: [\"\\\\s+\"]"},
  };
  for (const Case& c : cases) {
    auto t = build(doc(byte_model({}, {}), std::string(R"("pre_tokenizer":)") + c.pre_tokenizer));
    ASSERT_FALSE(t) << c.pre_tokenizer;
    // In the last row the JSON unescapes to the regex \s+, and the message prints it as a quoted
    // string with the backslash doubled again, which takes four in the C++ literal.
    EXPECT_EQ(t.error().message(), c.message);
  }
}

} // namespace
} // namespace tessark::hf
