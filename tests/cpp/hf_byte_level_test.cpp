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

// The result is on when an NFC step occurs at any depth of nested Sequences, and off when there is
// none. A Sequence with an empty or absent list counts as having no steps.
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
    // The record goes through the real reader inside a complete document. That parse must succeed
    // even for types such as Lowercase, so the refusal is shown to come from normalizer_nfc and
    // not from reading.
    auto json = parse_tokenizer_json(
        doc(R"("vocab":{},"merges":[])", std::string(R"("normalizer":)") + c.normalizer));
    ASSERT_TRUE(json) << json.error().message();
    auto nfc = normalizer_nfc(*json->normalizer);
    // The three possible outcomes are folded into one string, so a case that should be refused but
    // is accepted shows up as "on" or "off" against the expected message.
    const std::string got = nfc ? (*nfc ? "on" : "off") : nfc.error().message();
    EXPECT_EQ(got, c.result) << c.normalizer;
  }
}

// ---------------------------------------------------------------------------
// The pretokenizer kind of a pre_tokenizer record.

PreTokenizerJson split(std::string regex) {
  // behavior and invert stay unset here. The builder takes that the same way as "Isolated" and
  // false, which the case "behavior and invert as given" spells out.
  PreTokenizerJson p;
  p.type = "Split";
  // A pattern has two alternatives, the Regex text first and the literal String second. Here only
  // the first is set.
  p.pattern = Pattern{std::move(regex), std::nullopt};
  return p;
}
PreTokenizerJson leaf(std::string type) {
  // Every member but the type stays unset. For a ByteLevel step an unset use_regex counts as true
  // and an unset add_prefix_space as false, as the case "ByteLevel alone" shows.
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

// The ByteLevel step that follows Split steps (it maps bytes to characters
// and splits nothing more).
PreTokenizerJson mapping_step() {
  // use_regex has to be switched off explicitly: left unset it counts as true, and a ByteLevel
  // step that splits again after Split steps is refused.
  PreTokenizerJson p = leaf("ByteLevel");
  p.use_regex = false;
  p.add_prefix_space = false;
  return p;
}

// Passing {} for a flag leaves it unset, which is not the same input as an explicit false.
PreTokenizerJson with_flags(PreTokenizerJson p, std::optional<bool> use_regex,
                            std::optional<bool> add_prefix_space) {
  p.use_regex = use_regex;
  p.add_prefix_space = add_prefix_space;
  return p;
}

TEST(ByteLevelSplit, TakesSplitStepsThenOneByteLevelStep) {
  using K = pretok::PretokenizerKind;
  using namespace tessark::testing;
  // Spells out the two members that split() leaves unset, with the only values that are accepted.
  PreTokenizerJson isolated = split(kOlmo3Regex);
  isolated.behavior = "Isolated";
  isolated.invert = false;
  struct Case {
    const char* what;
    PreTokenizerJson pre;
    K kind;
    bool prefix;
  };
  // The kind follows from the texts of the Split regexes taken in order, with nested Sequences
  // flattened depth first. Without a Split step, ByteLevel's own regex gives R50k. DeepseekV3
  // takes three regexes in a row, here spread over two levels, followed by the mapping step.
  const Case cases[] = {
      {"ByteLevel alone", leaf("ByteLevel"), K::R50k, false},
      {"ByteLevel with use_regex true", with_flags(leaf("ByteLevel"), true, false), K::R50k, false},
      {"ByteLevel with add_prefix_space", with_flags(leaf("ByteLevel"), true, true), K::R50k, true},
      {"a Sequence of ByteLevel alone", sequence({with_flags(leaf("ByteLevel"), {}, true)}),
       K::R50k, true},
      {"Split then ByteLevel", sequence({split(kCl100kPossessiveRegex), mapping_step()}),
       K::Cl100kDigitRuns, false},
      {"behavior and invert as given", sequence({isolated, mapping_step()}), K::Olmo3, false},
      {"nested sequences", sequence({sequence({split(kOlmo3Regex)}), mapping_step()}), K::Olmo3,
       false},
      {"deepseek-v3 across nesting",
       sequence({split(kDeepseekRegex1), sequence({split(kDeepseekRegex2)}), split(kDeepseekRegex3),
                 mapping_step()}),
       K::DeepseekV3, false},
  };
  for (const Case& c : cases) {
    const Result<ByteLevelSplit> got = byte_level_split(c.pre);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
    EXPECT_EQ(got->kind, c.kind) << c.what;
    EXPECT_EQ(got->add_prefix_space, c.prefix) << c.what;
  }
}

// What tokenizers would read otherwise than these kinds is refused, naming
// the step and the member's value.
TEST(ByteLevelSplit, Refusals) {
  using namespace tessark::testing;
  // The regex given to split() is thrown away on the next line, where the pattern is replaced by
  // one that has only the String alternative.
  PreTokenizerJson by_string = split("");
  by_string.pattern = Pattern{std::nullopt, std::string(" ")};
  PreTokenizerJson removed = split(kOlmo3Regex);
  removed.behavior = "Removed";
  PreTokenizerJson inverted = split(kOlmo3Regex);
  inverted.invert = true;
  struct Case {
    const char* what;
    // Optional, because a document may have no pre_tokenizer at all; the first case passes that
    // state as nullopt.
    std::optional<PreTokenizerJson> pre;
    std::string message;
  };
  // Shared by the messages for a missing ByteLevel step. Without that step the vocabulary strings
  // are not spelled in the byte-level alphabet, so a byte-level engine would give other ids.
  const std::string characters =
      " (tokenizers then looks the vocabulary up by characters, not bytes)";
  const Case cases[] = {
      {"none", std::nullopt,
       "pre_tokenizer null is not supported: a byte-level BPE model needs a ByteLevel step" +
           characters},
      {"a lone Split", split(kR50kRegex),
       "pre_tokenizer has no ByteLevel step: it is not a byte-level BPE model" + characters},
      {"an empty Sequence", sequence({}),
       "pre_tokenizer has no ByteLevel step: it is not a byte-level BPE model" + characters},
      {"Metaspace", leaf("Metaspace"),
       "Unsupported pre_tokenizer type: Metaspace (a byte-level BPE model takes Split steps and "
       "one ByteLevel step)"},
      {"another step beside them", sequence({split(kOlmo3Regex), leaf("Digits"), mapping_step()}),
       "Unsupported pre_tokenizer type: Digits (a byte-level BPE model takes Split steps and one "
       "ByteLevel step)"},
      {"ByteLevel then Split", sequence({mapping_step(), split(kOlmo3Regex)}),
       "pre_tokenizer: a Split step after the ByteLevel step is not supported"},
      {"two ByteLevel steps", sequence({leaf("ByteLevel"), leaf("ByteLevel")}),
       "pre_tokenizer: a ByteLevel step after the ByteLevel step is not supported"},
      {"a String pattern", sequence({by_string, mapping_step()}),
       "pre_tokenizer Split with the String pattern \" \" is not supported (only Regex patterns)"},
      {"behavior Removed", sequence({removed, mapping_step()}),
       "pre_tokenizer Split behavior \"Removed\" is not supported (only \"Isolated\")"},
      {"invert", sequence({inverted, mapping_step()}),
       "pre_tokenizer Split invert true is not supported"},
      {"use_regex left on after Split", sequence({split(kOlmo3Regex), leaf("ByteLevel")}),
       "pre_tokenizer ByteLevel use_regex true after Split steps is not supported (it splits each "
       "piece again)"},
      {"add_prefix_space after Split",
       sequence({split(kOlmo3Regex), with_flags(leaf("ByteLevel"), false, true)}),
       "pre_tokenizer ByteLevel add_prefix_space true after Split steps is not supported"},
      {"no regex at all", with_flags(leaf("ByteLevel"), false, false),
       "pre_tokenizer ByteLevel use_regex false without a Split step is not supported (the whole "
       "text would be one piece)"},
      {"a regex the engine refuses", sequence({split(R"(\p{L}+|\X)"), mapping_step()}),
       R"(the split pattern "\\p{L}+|\\X" does not compile (tokenizers semantics): the escape )"
       R"(\X at offset 7 has no exact rewrite)"},
  };
  for (const Case& c : cases) {
    const Result<ByteLevelSplit> got = byte_level_split(c.pre);
    ASSERT_FALSE(got.has_value()) << c.what;
    // Whole messages are compared, so wording and quoting are fixed too. Patterns are quoted with
    // doubled backslashes, but offsets count in the pattern itself: in \p{L}+|\X the escape \X
    // starts after seven characters, at offset 7.
    EXPECT_EQ(got.error().message(), c.message) << c.what;
  }
  // Regexes no scanner reproduces are the regex kind's steps, found depth first.
  const auto regex = byte_level_split(
      sequence({split(kDeepseekRegex1), sequence({split(R"(\s+)")}), mapping_step()}));
  // An unrecognized list of regexes is no error as long as each one compiles. The first regex here
  // belongs to the DeepseekV3 list, but the one after it does not, so the recognized kind must not
  // be chosen.
  ASSERT_TRUE(regex.has_value()) << regex.error().message();
  EXPECT_EQ(regex->kind, pretok::PretokenizerKind::Regex);
  ASSERT_TRUE(regex->regex);
  // The regex found inside the nested Sequence comes second, after the one that stands before it,
  // because the order in which the steps split the text matters.
  EXPECT_EQ(regex->regex->texts(), (std::vector<std::string_view>{kDeepseekRegex1, R"(\s+)"}));
}

// ---------------------------------------------------------------------------
// Building byte-level tokenizers from small documents.

// The UTF-8 spelling of bytes in the byte-level alphabet.
std::string spell(std::string_view bytes) {
  // The byte-level alphabet gives each byte a printable character. All of them lie below U+0800,
  // so one or two UTF-8 bytes are enough and no longer form is written.
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up are not taken as negative numbers
  // where char is signed.
  for (unsigned char b : bytes) {
    const char32_t c = bpe::byte_level_char(b);
    if (c < 0x80) {
      out += char(c);
    } else {
      // For the space, 0x20, the character is U+0120: 0xC0 | (0x120 >> 6) is 0xC4 and 0x80 |
      // (0x120 & 0x3F) is 0xA0, the "\xc4\xa0" seen in the tests below.
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string json_string(std::string_view utf8) {
  // Escapes only quotes and backslashes, so the input must hold no control characters. Spelled
  // strings meet this, as the alphabet moves the control bytes to characters from U+0100 up. Other
  // UTF-8 passes through as it is.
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
  // Returns bare members without the enclosing braces. Each merge is pasted in as ready JSON,
  // which lets one helper serve both the string and the array form. The ids in `extra` are not
  // checked, so gaps are possible.
  std::string out = R"("vocab":{)";
  for (int b = 0; b < 256; ++b) {
    if (b) out += ',';
    // The string is built with a length of 1 so that byte 0 gives a one-byte string; as a C string
    // it would be empty.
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
  // `more` is pasted after the merges as further members of the same object, such as "type" or
  // "ignore_merges", and must be valid JSON without a leading comma.
  if (!more.empty()) {
    out += ',';
    out += more;
  }
  return out;
}

// A string merge "left right" of two byte strings, spelled.
std::string merge(std::string_view left, std::string_view right) {
  // The plain space between the two parts is unambiguous, because a space byte inside either part
  // is spelled U+0120 and not as a space.
  return json_string(spell(left) + " " + spell(right));
}

// A document of a byte-level model: `extra` top-level members, and a lone
// ByteLevel step unless they give a pre_tokenizer.
std::string byte_doc(std::string_view model, std::string_view extra = "") {
  // Searches the JSON text for the quoted key. To test a document without a pre_tokenizer a case
  // must therefore write it as null; leaving it out adds the default ByteLevel step.
  if (extra.find("\"pre_tokenizer\"") != std::string_view::npos) return doc(model, extra);
  std::string members = R"("pre_tokenizer":{"type":"ByteLevel"})";
  if (!extra.empty()) members += ',' + std::string(extra);
  return doc(model, members);
}

Result<bpe::Tokenizer> build(const std::string& json) {
  auto parsed = parse_tokenizer_json(json);
  // Errors of reading and of building come back through the same Result, so a caller that expects
  // a refusal does not see which stage refused.
  if (!parsed) return std::unexpected(parsed.error());
  return build_byte_level_tokenizer(*parsed);
}

bpe::Tokenizer must_build(const std::string& json) {
  auto t = build(json);
  if (!t) {
    ADD_FAILURE() << t.error().report();
    // There is no tokenizer to return after a failure, and ASSERT_ macros cannot be used in a
    // function that returns a value. The report is recorded first and then the process stops.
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
using Pair = std::pair<std::string_view, std::string_view>;

// The array form names the two parts separately, so nothing has to be split at a space. Both forms
// must lead to the same tokenizer.
std::string array_merge(std::string_view left, std::string_view right) {
  return "[" + json_string(spell(left)) + "," + json_string(spell(right)) + "]";
}

// A merge's priority is its position in the list, whatever the ids of the
// tokens it makes (RoBERTa's vocabulary is ordered by frequency), in both
// forms; a pair listed again takes its last position.
TEST(BuildByteLevel, MergePriorityIsThePositionInTheList) {
  // The ids are deliberately out of step with the merge list below, whose results get the ids 257,
  // 259, 258, 256 and 260 in turn. The merged id therefore cannot serve as the priority.
  const std::vector<std::pair<std::string, uint32_t>> extra = {
      {"bc", 256}, {"ab", 257}, {"abcd", 258}, {"cd", 259}, {"abc", 260}};
  const std::vector<std::string> as_strings = {merge("a", "b"), merge("c", "d"), merge("ab", "cd"),
                                               merge("b", "c"), merge("ab", "c")};
  std::vector<std::string> as_arrays = {array_merge("a", "b"), array_merge("c", "d"),
                                        array_merge("ab", "cd"), array_merge("b", "c"),
                                        array_merge("ab", "c")};
  bpe::Tokenizer a = must_build(byte_doc(byte_model(extra, as_strings)));
  bpe::Tokenizer b = must_build(byte_doc(byte_model(extra, as_arrays)));
  for (bpe::Tokenizer* t : {&a, &b}) {
    // Ranked means that the merges carry a priority of their own instead of using the id of the
    // token they make.
    EXPECT_TRUE(t->merges().ranked());
    EXPECT_EQ(t->merge_list(),
              (std::vector<Pair>{{"a", "b"}, {"c", "d"}, {"ab", "cd"}, {"b", "c"}, {"ab", "c"}}));
    // "a b" (first) before "b c" (fourth), though "bc" has the lower id.
    EXPECT_EQ(encode(*t, "abc"), (Ids{260}));
    // "a b" has position 0 and "c d" position 1, so both are merged before "ab c" at position 4
    // gets a chance. Then "ab cd" at position 2 gives 258.
    EXPECT_EQ(encode(*t, "abcd"), (Ids{258}));
    // "c d" at position 1 goes before "b c" at position 3. No merge joins "b" with "cd", so the
    // byte b stays alone.
    EXPECT_EQ(encode(*t, "bcd"), (Ids{'b', 259}));
    EXPECT_EQ(encode(*t, "cdab"), (Ids{259, 257}));
  }

  // "a b" listed again after "b c": its last position counts.
  bpe::Tokenizer repeated = must_build(byte_doc(
      byte_model(extra, {merge("a", "b"), merge("c", "d"), merge("b", "c"), merge("a", "b")})));
  // The list has four entries but three distinct pairs. The first "a b" is gone, and the pair now
  // stands behind "b c".
  EXPECT_EQ(repeated.merge_list(), (std::vector<Pair>{{"c", "d"}, {"b", "c"}, {"a", "b"}}));
  // "b c" now wins over "a b", and as no merge joins "a" with "bc", the result is the byte a and
  // 256. With the first position counted, "ab" would be made instead.
  EXPECT_EQ(encode(repeated, "abc"), (Ids{'a', 256}));

  // Ids that rise with the list keep the merged id as the priority.
  bpe::Tokenizer rising =
      must_build(byte_doc(byte_model(extra, {merge("b", "c"), merge("a", "b"), merge("c", "d")})));
  // The merges make 256, 257 and 259, which rise in list order, so comparing ids gives the same
  // order as comparing positions and no separate ranks are kept.
  EXPECT_FALSE(rising.merges().ranked());
  EXPECT_EQ(encode(rising, "abc"), (Ids{'a', 256}));
}

TEST(BuildByteLevel, MergesNamingWhatIsNotInTheVocabularyAreRefused) {
  // Besides the 256 single bytes only "ab" and a string with a literal space exist, so each case
  // fails on exactly one missing string: the right part, the left part or the concatenation.
  const std::vector<std::pair<std::string, uint32_t>> extra = {{"ab", 256}, {"a b", 257}};
  struct Case {
    std::vector<std::string> merges;
    std::string message;
  } cases[] = {
      {{merge("a", "b"), merge("x", "yz")},
       "model.merges[1] (\"x\", \"yz\"): \"yz\" is not in the vocabulary"},
      {{merge("xy", "b")}, "model.merges[0] (\"xy\", \"b\"): \"xy\" is not in the vocabulary"},
      {{merge("d", "a")},
       "model.merges[0] (\"d\", \"a\"): their concatenation \"da\" is not in the vocabulary"},
      // The strings are looked up as written: the spelled "a" and " " exist,
      // their concatenation "a " does not ("a b" is not it).
      {{R"(["a", "\u0120"])"},
       "model.merges[0] (\"a\", \"\xc4\xa0\"): their concatenation \"a\xc4\xa0\" is not in the "
       "vocabulary"},
  };
  for (const Case& c : cases) {
    auto t = build(byte_doc(byte_model(extra, c.merges)));
    ASSERT_FALSE(t) << c.message;
    // The index in the message counts from zero and is that of the offending merge: in the first
    // case merge 0 is valid and merge 1 is reported.
    EXPECT_EQ(t.error().message(), c.message);
  }
}

TEST(BuildByteLevel, VocabularyAddedTokensAndDefaults) {
  // Three bytes, 0xe4 0xbd 0xa0. In the vocabulary below they occur twice, once as the literal
  // character and once spelled in the byte-level alphabet, which are different strings for the
  // same bytes.
  const std::string ni = "\xe4\xbd\xa0"; // 你
  bpe::Tokenizer t = must_build(byte_doc(
      // No "type": a BPE model. The literal 你 comes first in the file; the
      // merges name the spelled strings.
      byte_model({{ni, 300}, {spell("\xe4\xbd"), 301}, {spell(ni), 302}, {"ab", 303}},
                 {merge("\xe4", "\xbd"), merge("\xe4\xbd", "\xa0"), merge("a", "b")}),
      // Added tokens have the ids tokenizers gives them: a vocabulary
      // string's own, else the next after the vocabulary's 260 strings.
      R"("added_tokens":[
           {"id":260,"content":"<|end|>","special":true,"single_word":false,"lstrip":false,
            "rstrip":false,"normalized":false},
           {"id":303,"content":"ab","single_word":false,"lstrip":false,"rstrip":false,
            "normalized":false,"special":false},
           {"id":261,"content":"<x>","single_word":false,"lstrip":false,"rstrip":false,
            "normalized":false,"special":false},
           {"id":262,"content":"<zero>","special":true,"normalized":true,"single_word":false,
            "lstrip":false,"rstrip":false}])"));
  EXPECT_EQ(t.pretokenizer_kind(), pretok::PretokenizerKind::R50k);
  EXPECT_FALSE(t.normalize_nfc());
  EXPECT_FALSE(t.add_prefix_space());
  EXPECT_FALSE(t.byte_remapping()); // single bytes at their own ids
  // The size is the highest id plus one, 303 + 1, and not the number of strings. The unused ids
  // between 263 and 299 count as well.
  EXPECT_EQ(t.vocab_size(), 304u);
  // The literal character is not in the byte-level alphabet, so its entry keeps its own UTF-8
  // bytes. The spelled entry at 302 is turned back into bytes, which makes the two views equal.
  EXPECT_EQ(t.vocab()[300].view(), ni);
  EXPECT_EQ(t.vocab()[302].view(), ni);
  EXPECT_EQ(t.token_ids().at(ni), 302u); // the highest id with those bytes
  // The merges lead here as well: 0xe4 and 0xbd make 301, and 301 with 0xa0 makes 302. Id 300 is
  // not the result of any merge.
  EXPECT_EQ(encode(t, ni), (Ids{302}));
  EXPECT_EQ(encode(t, "x" + ni), (Ids{'x', 302}));

  // Added tokens: matched at any place; their ids fill the holes of the
  // vocabulary, which keeps its other holes empty (ids decoding refuses).
  EXPECT_EQ(encode(t, "<|end|>ab<x><x>a<zero>xab"), (Ids{260, 303, 261, 261, 'a', 262, 'x', 303}));
  EXPECT_EQ(t.vocab()[260].view(), "<|end|>");
  EXPECT_EQ(t.vocab()[303].view(), "ab");
  EXPECT_TRUE(t.vocab()[299].empty());
  // An added token decodes to its content like any other id. The next check puts the unused id 299
  // between the same two tokens, and the whole decode fails instead of skipping it.
  EXPECT_EQ(t.decode(Ids{260, 303}).value(), "<|end|>ab");
  EXPECT_EQ(t.decode(Ids{260, 299, 303}).error().message(),
            "token id 299 names no token (a gap in the vocabulary)");
}

// The flags of added tokens, as tokenizers applies them: the raw tokens are
// cut out of the text first, the normalized ones out of what lies between
// (after NFC when the model normalizes); lstrip and rstrip take the
// White_Space next to a match along (not U+200B or U+001C, which are not
// White_Space).
TEST(BuildByteLevel, AddedTokenFlags) {
  // The ids have to be 256 to 261 in list order, because none of the contents is in the 256-string
  // vocabulary and the builder refuses an id other than the next free one.
  const std::string tokens = R"("added_tokens":[
      {"id":256,"content":"ab","single_word":false,"lstrip":false,"rstrip":false,
       "normalized":false,"special":false},
      {"id":257,"content":"xa","normalized":true,"single_word":false,"lstrip":false,"rstrip":false,
       "special":false},
      {"id":258,"content":"<l>","lstrip":true,"single_word":false,"rstrip":false,
       "normalized":false,"special":false},
      {"id":259,"content":"<r>","rstrip":true,"single_word":false,"lstrip":false,
       "normalized":false,"special":false},
      {"id":260,"content":"<n>","lstrip":true,"rstrip":true,"normalized":true,"single_word":false,
       "special":false},
      {"id":261,"content":"e\u0301!","normalized":true,"single_word":false,"lstrip":false,
       "rstrip":false,"special":false}])";
  // Both tokenizers get the same tokens and no merges, so outside added tokens each byte is its
  // own id. Any difference between the two comes from NFC alone.
  bpe::Tokenizer plain = must_build(byte_doc(byte_model({}, {}), tokens));
  bpe::Tokenizer nfc =
      must_build(byte_doc(byte_model({}, {}), tokens + R"(,"normalizer":{"type":"NFC"})"));
  // The same letter in two forms: one precomposed character, and "e" followed by the combining
  // accent U+0301. NFC turns the second into the first.
  const std::string acute = "\xc3\xa9", combining = "e\xcc\x81";
  struct Case {
    std::string text;
    Ids plain, nfc;
  } cases[] = {
      {"xab", {'x', 256}, {'x', 256}}, // the raw "ab" first
      {"xay", {257, 'y'}, {257, 'y'}}, // the normalized one where no raw one is
      {"a <l> b", {'a', 258, ' ', 'b'}, {'a', 258, ' ', 'b'}},
      {"a \t\n<l>", {'a', 258}, {'a', 258}},
      {"a\xe2\x80\x8b<l>", {'a', 0xe2, 0x80, 0x8b, 258}, {'a', 0xe2, 0x80, 0x8b, 258}},
      {"a\x1c<l>", {'a', 0x1c, 258}, {'a', 0x1c, 258}},
      {"a <r>  b", {'a', ' ', 259, 'b'}, {'a', ' ', 259, 'b'}},
      {"a\xc2\xa0<n>\xe3\x80\x80"
       "b",
       {'a', 260, 'b'},
       {'a', 260, 'b'}},
      {"<n>", {260}, {260}},
      {combining + "!", {261}, {261}},
      {acute + "!", {0xc3, 0xa9, '!'}, {261}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(plain, c.text), c.plain) << c.text;
    // With NFC the content of a normalized token is normalized like the text. The token is written
    // with the combining accent, yet the precomposed "é!" matches it here, while the plain
    // tokenizer gives the three bytes of that text.
    EXPECT_EQ(encode(nfc, c.text), c.nfc) << c.text;
    // The copy must carry the added-token matching and the NFC setting along, so it has to give
    // the same ids as the tokenizer it was made from.
    bpe::Tokenizer copy = nfc.worker_copy();
    EXPECT_EQ(encode(copy, c.text), c.nfc) << c.text;
  }
}

TEST(BuildByteLevel, NormalizerAndPreTokenizerChoices) {
  const std::string e_acute = "\xc3\xa9", e_combining = "e\xcc\x81";
  struct Case {
    std::string extra;
    bool nfc, prefix;
  } cases[] = {
      {"", false, false},
      {R"("normalizer":null)", false, false},
      {R"("normalizer":{"type":"NFC"},"pre_tokenizer":{"type":"ByteLevel","add_prefix_space":true})",
       true, true},
      {R"("normalizer":{"type":"Sequence","normalizers":[{"type":"NFC"}]})", true, false},
      {R"("normalizer":{"type":"Sequence","normalizers":[]})", false, false},
      {R"("pre_tokenizer":{"type":"ByteLevel","add_prefix_space":false,"use_regex":true})", false,
       false},
  };
  for (const Case& c : cases) {
    bpe::Tokenizer t = must_build(byte_doc(byte_model({}, {}), c.extra));
    EXPECT_EQ(t.normalize_nfc(), c.nfc) << c.extra;
    EXPECT_EQ(t.add_prefix_space(), c.prefix) << c.extra;
    EXPECT_EQ(t.pretokenizer_kind(), pretok::PretokenizerKind::R50k) << c.extra;
    // Checks the effect and not only the flag: the composed and combining forms give equal ids
    // exactly when NFC is on. A space added in front does not disturb this, since both texts get
    // it.
    EXPECT_EQ(encode(t, e_combining) == encode(t, e_acute), c.nfc) << c.extra;
    // Without merges each byte is its own id, so the added space is visible as one more id in
    // front.
    EXPECT_EQ(encode(t, "hi"), c.prefix ? (Ids{' ', 'h', 'i'}) : (Ids{'h', 'i'})) << c.extra;
  }
}

// add_prefix_space puts a space before every stretch between added tokens
// that does not start with one (U+0020 only), none before an empty one.
TEST(BuildByteLevel, AddPrefixSpaceAsTokenizersApplyIt) {
  // The one merge joins the spelled space with "a" into 256. An "a" that gets a space put before
  // it thus shows as 256, and one without as the byte a.
  bpe::Tokenizer t =
      must_build(byte_doc(byte_model({{"\xc4\xa0"
                                       "a",
                                       256}},
                                     {R"(["\u0120", "a"])"}),
                          R"("pre_tokenizer":{"type":"ByteLevel","add_prefix_space":true},
                  "added_tokens":[{"id":257,"content":"<e>","special":true,"single_word":false,
                                   "lstrip":false,"rstrip":false,"normalized":false},
                                  {"id":258,"content":"<r>","rstrip":true,"single_word":false,
                                   "lstrip":false,"normalized":false,"special":false}])"));
  struct Case {
    std::string text;
    Ids ids;
  } cases[] = {
      {"a", {256}},
      {" a", {256}},
      {"  a", {' ', 256}},
      {"\ta", {' ', '\t', 'a'}},
      {"", {}},
      {"<e>", {257}},
      {"a<e>a", {256, 257, 256}},
      {"<e><e>a", {257, 257, 256}},
      {"<r>  a", {258, 256}},
  };
  // In "  a" no space is added, so the first space stays alone and the second joins "a". A tab is
  // not U+0020, so "\ta" does get a space. For "<r>  a" the token first takes both spaces, and the
  // bare "a" left over then receives a new one.
  for (const Case& c : cases) EXPECT_EQ(encode(t, c.text), c.ids) << c.text;
}

TEST(BuildByteLevel, WholePretokensWithIgnoreMerges) {
  // "abc" is in the vocabulary but no merge builds it.
  const auto model = [](std::string_view more) {
    // The models built from this differ only in ignore_merges, so differing ids come from that
    // flag alone.
    return byte_doc(
        byte_model({{"ab", 256}, {"abc", 257}, {"\xe4\xbd\xa0", 258}}, {merge("a", "b")}, more));
  };
  bpe::Tokenizer merged = must_build(model(R"("ignore_merges":false)"));
  bpe::Tokenizer whole = must_build(model(R"("ignore_merges":true)"));
  // Merging stops at "ab" and "c", as no merge joins them. Being in the vocabulary is not enough
  // to reach 257 while ignore_merges is false.
  EXPECT_EQ(encode(merged, "abc"), (Ids{256, 'c'}));
  // With ignore_merges the whole pretoken is looked up in the vocabulary before merging, which
  // finds 257 directly. Only pretokens that are not found there go through the merges.
  EXPECT_EQ(encode(whole, "abc"), (Ids{257}));
  EXPECT_EQ(encode(whole, "abc abc"), (Ids{257, ' ', 256, 'c'})); // " abc" is not in it
  // The six letters are one pretoken. It is not in the vocabulary as a whole, and the "abc" inside
  // it is not looked up, so the merges decide.
  EXPECT_EQ(encode(whole, "abcabc"), (Ids{256, 'c', 256, 'c'}));
  // The copy used by a worker must keep the lookup of whole pretokens, or it would give 256 and
  // "c" here.
  bpe::Tokenizer copy = whole.worker_copy();
  EXPECT_EQ(encode(copy, "abc"), (Ids{257}));
  // A vocabulary string written literally is not a spelled pretoken.
  EXPECT_EQ(encode(whole, "\xe4\xbd\xa0"), (Ids{0xe4, 0xbd, 0xa0}));
}

TEST(BuildByteLevel, RefusesWhatItCannotReproduce) {
  std::string no_0x80 = byte_model({}, {});
  // Drop byte 0x80 (spelled U+0122...) by renaming its string to a literal token.
  const std::string spelled_0x80 = json_string(spell("\x80"));
  // Replaces the quoted string and the four characters ":128". Id 128 stays in use and the
  // vocabulary still has 256 strings, so only the missing byte can be the reason for the refusal.
  no_0x80.replace(no_0x80.find(spelled_0x80 + ":128"), spelled_0x80.size() + 4, R"("zz":128)");
  // A literal one-byte string is not the byte's string either.
  std::string literal_space = byte_model({}, {});
  const std::string spelled_space = json_string(spell(" "));
  // Here ":32" is three characters long. The new key is a real space, while the alphabet spells
  // byte 0x20 as U+0120, so the byte counts as missing.
  literal_space.replace(literal_space.find(spelled_space + ":32"), spelled_space.size() + 3,
                        R"(" ":32)");
  struct Case {
    std::string json, message;
  } cases[] = {
      {byte_doc(byte_model({}, {}, R"("type":"WordPiece")")),
       "model type \"WordPiece\" is not supported (this module reads BPE models)"},
      {byte_doc(byte_model({}, {}, R"("byte_fallback":true)")),
       "byte_fallback tokenizers should use load_hf_sentencepiece instead"},
      {byte_doc(no_0x80), "Byte remapping failed: no single-byte vocab entry for byte 0x80"},
      {byte_doc(literal_space), "Byte remapping failed: no single-byte vocab entry for byte 0x20"},
      {byte_doc(byte_model({}, {}), R"("normalizer":{"type":"Lowercase"})"),
       "Unsupported normalizer type: Lowercase"},
      {byte_doc(
           byte_model({}, {}),
           R"("normalizer":{"type":"Sequence","normalizers":[{"type":"NFC"},{"type":"NFKD"}]})"),
       "Unsupported normalizer type: NFKD"},
      {byte_doc(byte_model({}, {}, R"("dropout":0.1)")),
       "model.dropout 0.1 is not supported (BPE dropout draws merges at random)"},
      {byte_doc(byte_model({}, {}, R"("continuing_subword_prefix":"##")")),
       "model.continuing_subword_prefix \"##\" is not supported"},
      {byte_doc(byte_model({}, {}, R"("end_of_word_suffix":"</w>")")),
       "model.end_of_word_suffix \"</w>\" is not supported"},
      {byte_doc(byte_model({}, {}),
                R"("added_tokens":[{"id":97,"content":"a","single_word":false,"lstrip":false,
                               "rstrip":false,"normalized":false,"special":false},
                              {"id":256,"content":"<w>","single_word":true,"lstrip":false,
                               "rstrip":false,"normalized":false,"special":false}])"),
       "added_tokens[1] \"<w>\": single_word true is not supported"},
      // tokenizers gives added tokens ids of its own, whatever the file says.
      {byte_doc(byte_model({}, {}), R"("added_tokens":[{"id":1,"content":"a","special":false,
                         "lstrip":false,"rstrip":false,"normalized":false,"single_word":false}])"),
       "added_tokens[0] \"a\": id 1 is not the id tokenizers gives it (97, its id in the "
       "vocabulary)"},
      {byte_doc(byte_model({}, {}),
                R"("added_tokens":[{"id":256,"content":"<a>","single_word":false,"lstrip":false,
                                    "rstrip":false,"normalized":false,"special":false},
                                   {"id":258,"content":"<b>","single_word":false,"lstrip":false,
                                    "rstrip":false,"normalized":false,"special":false}])"),
       "added_tokens[1] \"<b>\": id 258 is not the id tokenizers gives it (257, the next id "
       "after the vocabulary and the added tokens before it)"},
  };
  // The added-token cases turn on the ids: "a" is the vocabulary string 97, so id 1 is refused.
  // With 256 vocabulary strings "<a>" rightly gets 256 and the next token must be 257, so "<b>"
  // with 258 is refused. The index in the message counts from zero.
  for (const Case& c : cases) {
    auto t = build(c.json);
    ASSERT_FALSE(t) << c.message;
    EXPECT_EQ(t.error().message(), c.message);
  }
  // Unset or neutral values of those members change nothing.
  for (
      const char* members :
      {R"("dropout":null,"unk_token":null,"continuing_subword_prefix":null,"end_of_word_suffix":null)",
       R"("dropout":0.0,"unk_token":"zzz","continuing_subword_prefix":"","end_of_word_suffix":"","fuse_unk":true)"}) {
    // null, a dropout of 0.0 and empty affixes are all taken as unset. An unk_token that is not in
    // the vocabulary is accepted too, since every byte has a token of its own.
    bpe::Tokenizer t = must_build(byte_doc(byte_model({{"ab", 256}}, {merge("a", "b")}, members)));
    // Each "ab" is merged to 256, and no merge joins two of them.
    EXPECT_EQ(encode(t, "abab"), (Ids{256, 256})) << members;
  }
}

TEST(BuildByteLevel, RealFiles) {
  auto dir = testing::data_dir();
  // These files are not needed to run the suite: without the data folder the test is skipped, not
  // failed.
  if (!dir) GTEST_SKIP() << "reference data folder not found (TESSARK_DATA_DIR)";
  using pretok::PretokenizerKind;
  struct Expect {
    const char* file;
    PretokenizerKind kind;
    bool nfc, whole_pretokens, ranked;
    // The first file has more merges (280147) than ids (128256), so some tokens are made by more
    // than one pair. The id of the result cannot order such merges, and its merges are ranked.
    size_t vocab_size, merges;
  } files[] = {
      {"llama3.tokenizer.json", PretokenizerKind::Olmo3, false, true, true, 128256, 280147},
      {"qwen3.tokenizer.json", PretokenizerKind::Qwen2, true, false, false, 151669, 151387},
      {"deepseek_v3.tokenizer.json", PretokenizerKind::DeepseekV3, false, false, false, 128815,
       127741},
  };
  for (const Expect& e : files) {
    auto json = read_tokenizer_json((*dir / "tokenizers" / e.file).string());
    ASSERT_TRUE(json) << json.error().report();
    auto t = build_byte_level_tokenizer(*json);
    ASSERT_TRUE(t) << t.error().report();
    EXPECT_EQ(t->pretokenizer_kind(), e.kind) << e.file;
    EXPECT_EQ(t->normalize_nfc(), e.nfc) << e.file;
    // whole_pretoken_ids() is tested for presence only. It is set when whole pretokens are looked
    // up before merging, as with ignore_merges true.
    EXPECT_EQ(bool(t->whole_pretoken_ids()), e.whole_pretokens) << e.file;
    EXPECT_EQ(t->merges().ranked(), e.ranked) << e.file;
    EXPECT_EQ(t->vocab_size(), e.vocab_size) << e.file;
    EXPECT_EQ(t->merges_count(), e.merges) << e.file;
    // No added token of the file may be dropped, including those whose content is already a
    // vocabulary string.
    EXPECT_EQ(t->added_tokens().size(), json->added_tokens.size()) << e.file;
  }
  // The byte_fallback file is refused by this builder.
  auto llama2 = read_tokenizer_json((*dir / "tokenizers" / "llama2.tokenizer.json").string());
  // Reading this file must succeed, so the refusal that follows comes from the builder.
  ASSERT_TRUE(llama2);
  EXPECT_EQ(build_byte_level_tokenizer(*llama2).error().message(),
            "byte_fallback tokenizers should use load_hf_sentencepiece instead");
}

TEST(BuildByteLevel, PreTokenizerRefusalsAbortTheBuild) {
  struct Case {
    // The JSON value of the member, pasted in as it is. The null case has to be written out,
    // because byte_doc adds a ByteLevel step when the key is absent.
    const char* pre_tokenizer;
    const char* message;
  } cases[] = {
      {R"({"type":"Metaspace","replacement":"x"})",
       "Unsupported pre_tokenizer type: Metaspace (a byte-level BPE model takes Split steps and "
       "one ByteLevel step)"},
      {"null", "pre_tokenizer null is not supported: a byte-level BPE model needs a ByteLevel step "
               "(tokenizers then looks the vocabulary up by characters, not bytes)"},
      {R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"(\\s+"}},
                                              {"type":"ByteLevel","use_regex":false}]})",
       "the split pattern \"(\\\\s+\" does not compile (tokenizers semantics): an unclosed "
       "group at offset 4 has no exact rewrite"},
  };
  for (const Case& c : cases) {
    auto t =
        build(byte_doc(byte_model({}, {}), std::string(R"("pre_tokenizer":)") + c.pre_tokenizer));
    ASSERT_FALSE(t) << c.pre_tokenizer;
    // The messages of byte_level_split reach the caller of the builder unchanged. In the last case
    // the JSON string stands for the four characters (\s+ and the group is still open at their
    // end, hence offset 4; the message doubles the backslash again.
    EXPECT_EQ(t.error().message(), c.message);
  }
}

} // namespace
} // namespace tessark::hf
