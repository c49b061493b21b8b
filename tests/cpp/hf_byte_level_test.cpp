// Building the byte-level engine from tokenizer.json records: the merge
// forms and their order, vocabulary and added tokens, the NFC flag of the
// normalizer, the pretokenizer kind of the pre_tokenizer record, refusals,
// and the real files.
#include "load_tokenizer/hf_byte_level.hpp"

#include "bpe/byte_alphabet.hpp"
#include "hf_documents.hpp"
#include "load_tokenizer/hf_reader.hpp"
#include "split_pattern_texts.hpp"
#include "test_data.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessark::hf {
namespace {

using testing::doc;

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
    ASSERT_TRUE(json) << json.error().message();
    auto nfc = normalizer_nfc(*json->normalizer);
    const std::string got = nfc ? (*nfc ? "on" : "off") : nfc.error().message();
    EXPECT_EQ(got, c.result) << c.normalizer;
  }
}

// ---------------------------------------------------------------------------
// The pretokenizer kind of a pre_tokenizer record.

PreTokenizerJson split(std::string regex) {
  PreTokenizerJson p;
  p.type = "Split";
  p.pattern = Pattern{std::move(regex), std::nullopt};
  return p;
}
PreTokenizerJson leaf(std::string type) {
  PreTokenizerJson p;
  p.type = std::move(type);
  return p;
}
PreTokenizerJson sequence(std::vector<PreTokenizerJson> steps) {
  PreTokenizerJson p;
  p.type = "Sequence";
  p.pretokenizers = std::move(steps);
  return p;
}

TEST(SelectPretokenizerKind, WalksTheRecordToItsSplitRegexes) {
  using K = pretok::PretokenizerKind;
  using namespace tessark::testing;
  PreTokenizerJson by_string = split("");
  by_string.pattern = Pattern{std::nullopt, std::string(" ")};
  PreTokenizerJson regex_not_split = leaf("Punctuation");
  regex_not_split.pattern = Pattern{std::string(R"(\s+)"), std::nullopt};
  struct Case {
    const char* what;
    std::optional<PreTokenizerJson> pre;
    K kind;
  };
  const Case cases[] = {
      {"no pre_tokenizer", std::nullopt, K::R50k},
      {"ByteLevel alone", leaf("ByteLevel"), K::R50k},
      {"a lone Split", split(kR50kRegex), K::R50k},
      {"Split then ByteLevel", sequence({split(kCl100kRegex), leaf("ByteLevel")}), K::Cl100k},
      {"ByteLevel then Split", sequence({leaf("ByteLevel"), split(kOlmo3Regex)}), K::Olmo3},
      {"nested sequences", sequence({sequence({split(kOlmo3Regex)}), leaf("Digits")}), K::Olmo3},
      {"a String pattern contributes nothing", sequence({by_string, split(kQwen2Regex)}), K::Qwen2},
      {"a Regex outside a Split step contributes nothing",
       sequence({regex_not_split, split(kQwen2Regex)}), K::Qwen2},
      {"deepseek-v3 across nesting",
       sequence({split(kDeepseekRegex1), sequence({split(kDeepseekRegex2)}), split(kDeepseekRegex3),
                 leaf("ByteLevel")}),
       K::DeepseekV3},
  };
  for (const Case& c : cases) {
    const Result<K> got = select_pretokenizer_kind(c.pre);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.kind) << c.what;
  }
}

TEST(SelectPretokenizerKind, Refusals) {
  using namespace tessark::testing;
  PreTokenizerJson by_string = split("");
  by_string.pattern = Pattern{std::nullopt, std::string(" ")};
  struct Case {
    const char* what;
    PreTokenizerJson pre;
    std::string message;
  };
  const Case cases[] = {
      {"Metaspace", leaf("Metaspace"),
       "Unsupported pre_tokenizer type: Metaspace (no Split regex found)"},
      {"a Sequence without Split", sequence({leaf("ByteLevel")}),
       "Unsupported pre_tokenizer type: Sequence (no Split regex found)"},
      {"a Split by String only", by_string,
       "Unsupported pre_tokenizer type: Split (no Split regex found)"},
      // The regexes found, depth first, are what the message lists.
      {"an unknown regex between known ones",
       sequence({split(kDeepseekRegex1), sequence({split(R"(\s+)")}), leaf("ByteLevel")}),
       R"(Unknown pre_tokenizer Split regexes, no fast pretokenizer for: ["\\p{N}{1,3}", "\\s+"])"},
  };
  for (const Case& c : cases) {
    const Result<pretok::PretokenizerKind> got = select_pretokenizer_kind(c.pre);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().message(), c.message) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Building byte-level tokenizers from small documents.

// The UTF-8 spelling of bytes in the byte-level alphabet.
std::string spell(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    const char32_t c = bpe::byte_level_char(b);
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
    out += std::to_string(b);
  }
  for (const auto& [text, id] : extra) {
    out += ',';
    out += json_string(text);
    out += ':';
    out += std::to_string(id);
  }
  out += R"(},"merges":[)";
  for (size_t i = 0; i < merges.size(); ++i) {
    if (i) out += ',';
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
  return json_string(spell(left) + " " + spell(right));
}

Result<bpe::Tokenizer> build(const std::string& json) {
  auto parsed = parse_tokenizer_json(json);
  if (!parsed) return std::unexpected(parsed.error());
  return build_byte_level_tokenizer(*parsed);
}

bpe::Tokenizer must_build(const std::string& json) {
  auto t = build(json);
  if (!t) {
    ADD_FAILURE() << t.error().report();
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
  EXPECT_EQ(a.merges_count(), 5u); // one per distinct pair that resolves
  EXPECT_EQ(a.merge_list(), b.merge_list());
  using Pair = std::pair<std::string_view, std::string_view>;
  EXPECT_EQ(a.merge_list(),
            (std::vector<Pair>{{"b", "c"}, {"a", "b"}, {"ab", "cd"}, {"c", "d"}, {"ab", "c"}}));
  // Priority is the merged id, not the file position: "bc" (256) is merged
  // before "ab" (257), however the list is ordered.
  for (bpe::Tokenizer* t : {&a, &b}) {
    EXPECT_EQ(encode(*t, "abc"), (Ids{'a', 256}));
    EXPECT_EQ(encode(*t, "abcd"), (Ids{'a', 256, 'd'}));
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
  EXPECT_EQ(t.pretokenizer_kind(), pretok::PretokenizerKind::R50k);
  EXPECT_FALSE(t.normalize_nfc());
  EXPECT_FALSE(t.byte_remapping()); // single bytes at their own ids
  EXPECT_EQ(t.vocab_size(), 1001u);
  EXPECT_EQ(t.vocab()[300].view(), ni);
  EXPECT_EQ(t.vocab()[302].view(), ni);
  EXPECT_EQ(t.token_ids().at(ni), 302u); // the highest id with those bytes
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
    EXPECT_EQ(encode(t, e_combining) == encode(t, e_acute), c.nfc) << c.extra;
    // add_prefix_space of ByteLevel is not read: no space is prepended.
    EXPECT_EQ(encode(t, "hi"), (Ids{'h', 'i'}));
  }
}

TEST(BuildByteLevel, WholePretokensWithIgnoreMerges) {
  // "abc" is in the vocabulary but no merge builds it.
  const auto model = [](std::string_view more) {
    return doc(
        byte_model({{"ab", 256}, {"abc", 257}, {"\xe4\xbd\xa0", 258}}, {merge("a", "b")}, more));
  };
  bpe::Tokenizer merged = must_build(model(R"("ignore_merges":false)"));
  bpe::Tokenizer whole = must_build(model(R"("ignore_merges":true)"));
  EXPECT_EQ(encode(merged, "abc"), (Ids{256, 'c'}));
  EXPECT_EQ(encode(whole, "abc"), (Ids{257}));
  EXPECT_EQ(encode(whole, "abc abc"), (Ids{257, ' ', 256, 'c'})); // " abc" is not in it
  EXPECT_EQ(encode(whole, "abcabc"), (Ids{256, 'c', 256, 'c'}));
  bpe::Tokenizer copy = whole.worker_copy();
  EXPECT_EQ(encode(copy, "abc"), (Ids{257}));
  // A vocabulary string written literally is not a spelled pretoken.
  EXPECT_EQ(encode(whole, "\xe4\xbd\xa0"), (Ids{0xe4, 0xbd, 0xa0}));
}

TEST(BuildByteLevel, RefusesWhatItCannotReproduce) {
  std::string no_0x80 = byte_model({}, {});
  // Drop byte 0x80 (spelled U+0122...) by renaming its string to a literal token.
  const std::string spelled_0x80 = json_string(spell("\x80"));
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
    EXPECT_EQ(bool(t->whole_pretoken_ids()), e.whole_pretokens) << e.file;
    EXPECT_EQ(t->vocab_size(), e.vocab_size) << e.file;
    EXPECT_EQ(t->merges_count(), e.merges) << e.file;
    EXPECT_EQ(t->added_tokens().size(), json->added_tokens.size()) << e.file;
  }
  // The byte_fallback file is refused by this builder.
  auto llama2 = read_tokenizer_json((*dir / "tokenizers" / "llama2.tokenizer.json").string());
  ASSERT_TRUE(llama2);
  EXPECT_EQ(build_byte_level_tokenizer(*llama2).error().message(),
            "byte_fallback tokenizers should use load_hf_sentencepiece instead");
}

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
    EXPECT_EQ(t.error().message(), c.message);
  }
}

} // namespace
} // namespace tessark::hf
