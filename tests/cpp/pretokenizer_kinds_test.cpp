// Pretokenizer kinds: selection from a tokenizer.json's pre_tokenizer record
// (synthetic records and the real files), and safe split points. The scanners
// themselves are tested in scanners_test.cpp.
#include "piece_spans.hpp"
#include "pretokenize/pieces.hpp"
#include "random_text.hpp"
#include "test_data.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessark::pretok {
namespace {

using K = PretokenizerKind;
using hf::PreTokenizerJson;

// ---------------------------------------------------------------------------
// Selection.

// The patterns as a tokenizer.json holds them (after JSON unescaping).
const std::string kR50k =
    R"('(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
// Besides the possessive quantifiers, this form has an extra \s++$ alternative. It must select the
// same kind as kCl100k below.
const std::string kCl100kPossessive =
    R"('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s+)";
// Differs from kOlmo3 in one character: \s*[\r\n] takes a single line break here, while kOlmo3 has
// [\r\n]+ and takes a run of them.
const std::string kCl100k =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]|\s+(?!\S)|\s+)";
// Differs from kOlmo3 in the digit rule alone: \p{N} makes a piece of one digit, \p{N}{1,3} groups
// up to three.
const std::string kQwen2 =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
// Compared with kQwen2, marks (\p{M}) join the letter run and are excluded from the punctuation
// run.
const std::string kQwen3_5 =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
const std::string kOlmo3 =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
const std::string kDeepseek1 = R"(\p{N}{1,3})";
const std::string kDeepseek2 = "[\u4E00-\u9FA5\u3040-\u309F\u30A0-\u30FF]+";
// This is an ordinary literal, not a raw one, so \r and \n are real CR and LF characters, while
// the raw patterns above hold a backslash and a letter. The difference shows in the error
// messages: a real CR is printed as \r, a backslash followed by r as \\r.
const std::string kDeepseek3 =
    "[!\"#$%&'()*+,\\-./"
    ":;<=>?@\\[\\\\\\]^_`{|}~][A-Za-z]+|[^\r\n\\p{L}\\p{P}\\p{S}]?[\\p{L}\\p{M}]+"
    "| ?[\\p{P}\\p{S}]+[\r\n]*|\\s*[\r\n]+|\\s+(?!\\S)|\\s+";

// The two members of Pattern are the Regex and the String form; the empty second one marks this as
// a regex split.
PreTokenizerJson split(std::string regex) {
  PreTokenizerJson p;
  p.type = "Split";
  p.pattern = hf::Pattern{std::move(regex), std::nullopt};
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

TEST(SelectPretokenizerKind, KnownConfigurations) {
  struct Case {
    const char* what;
    std::optional<PreTokenizerJson> pre;
    K kind;
  };
  // split("") serves just to set the type; the next line replaces its pattern with one that has a
  // String and no Regex.
  PreTokenizerJson by_string = split("");
  by_string.pattern = hf::Pattern{std::nullopt, std::string(" ")};
  // Steps other than a regex Split do not affect the choice, wherever they stand, and nested
  // sequences are read in order as if they were flat. The three deepseek patterns select their
  // kind together.
  const Case cases[] = {
      {"no pre_tokenizer", std::nullopt, K::R50k},
      {"ByteLevel alone", leaf("ByteLevel"), K::R50k},
      {"r50k Split", split(kR50k), K::R50k},
      {"cl100k, second form", sequence({split(kCl100k), leaf("ByteLevel")}), K::Cl100k},
      {"cl100k, possessive form", sequence({split(kCl100kPossessive), leaf("ByteLevel")}),
       K::Cl100k},
      {"qwen2", sequence({split(kQwen2), leaf("ByteLevel")}), K::Qwen2},
      {"qwen3.5", split(kQwen3_5), K::Qwen3_5},
      {"olmo3", sequence({leaf("ByteLevel"), split(kOlmo3)}), K::Olmo3},
      {"nested sequences", sequence({sequence({split(kOlmo3)}), leaf("Digits")}), K::Olmo3},
      {"a String pattern contributes nothing", sequence({by_string, split(kQwen2)}), K::Qwen2},
      {"deepseek-v3", sequence({split(kDeepseek1), split(kDeepseek2), split(kDeepseek3)}),
       K::DeepseekV3},
      {"deepseek-v3 across nesting",
       sequence({split(kDeepseek1), sequence({split(kDeepseek2)}), split(kDeepseek3),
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
  std::string off_by_one = kOlmo3;
  // Changes the digit bound, the sole "{1,3}" in the pattern, so a near miss must be refused
  // rather than matched to the closest kind.
  off_by_one.replace(off_by_one.find("{1,3}"), 5, "{1,2}");
  std::string deepseek_other_breaks = kDeepseek3;
  // rfind picks the last CR LF pair, the one in \s*[\r\n]+, and leaves the earlier ones as they
  // are.
  deepseek_other_breaks.replace(deepseek_other_breaks.rfind("\r\n"), 2, "\n");
  PreTokenizerJson by_string = split("");
  by_string.pattern = hf::Pattern{std::nullopt, std::string(" ")};
  struct Case {
    const char* what;
    PreTokenizerJson pre;
    // An empty message means that just the common prefix is checked, not the full list of
    // patterns.
    std::string message;
  };
  const std::string unknown = "Unknown pre_tokenizer Split regexes, no fast pretokenizer for: ";
  const Case cases[] = {
      {"Metaspace", leaf("Metaspace"),
       "Unsupported pre_tokenizer type: Metaspace (no Split regex found)"},
      {"a Sequence without Split", sequence({leaf("ByteLevel")}),
       "Unsupported pre_tokenizer type: Sequence (no Split regex found)"},
      {"a Split by String only", by_string,
       "Unsupported pre_tokenizer type: Split (no Split regex found)"},
      {"digit-group bound 2", sequence({split(off_by_one), leaf("ByteLevel")}),
       unknown +
           R"(["(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,2}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"])"},
      {"two Split steps", sequence({split(kDeepseek1), split(R"(\s+)")}),
       unknown + R"(["\\p{N}{1,3}", "\\s+"])"},
      {"a single deepseek step", split(kDeepseek1), unknown + R"(["\\p{N}{1,3}"])"},
      {"a known pattern twice", sequence({split(kQwen2), split(kQwen2)}), ""},
      {"deepseek steps out of order",
       sequence({split(kDeepseek2), split(kDeepseek1), split(kDeepseek3)}), ""},
      {"deepseek with a fourth step",
       sequence({split(kDeepseek1), split(kDeepseek2), split(kDeepseek3), split(kDeepseek1)}), ""},
      {"deepseek step 3 with one line break changed",
       sequence({split(kDeepseek1), split(kDeepseek2), split(deepseek_other_breaks)}), ""},
  };
  for (const Case& c : cases) {
    const Result<K> got = select_pretokenizer_kind(c.pre);
    ASSERT_FALSE(got.has_value()) << c.what;
    const std::string& message = got.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.what;
    } else {
      // rfind with position 0 can match at the start alone, so this tests that the message begins
      // with the prefix.
      EXPECT_EQ(message.rfind(unknown, 0), 0u) << c.what << ": " << message;
    }
    // Control characters of the patterns never reach the message raw.
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << c.what;
  }
}

TEST(SelectPretokenizerKind, DeepseekListInDebugNotation) {
  std::string step3 = kDeepseek3;
  // The extra alternative makes the third pattern unknown, so selection fails and the message
  // lists the three patterns, including the two that are unchanged.
  step3 += "|x";
  const Result<K> got =
      select_pretokenizer_kind(sequence({split(kDeepseek1), split(kDeepseek2), split(step3)}));
  ASSERT_FALSE(got.has_value());
  const std::string& message = got.error().message();
  // Backslashes and double quotes escaped, CR and LF as \r and \n, the
  // unassigned U+3040 of the kana range as an escape.
  EXPECT_NE(message.find(R"(["\\p{N}{1,3}", "[一-龥\u{3040}-ゟ゠-ヿ]+", "[!\"#$%&')"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find(R"(|[^\r\n\\p{L}\\p{P}\\p{S}]?)"), std::string::npos) << message;
  EXPECT_NE(message.find(R"(\\s+(?!\\S)|\\s+|x"])"), std::string::npos) << message;
}

// The pre_tokenizer record of a tokenizer.json, read with simdjson.
PreTokenizerJson read_record(simdjson::dom::object object) {
  // The conversion of "type" throws if the field is missing or not a string. The optional fields
  // below use get with an error code instead, so their absence leaves the member empty.
  PreTokenizerJson p;
  p.type = std::string(std::string_view(object["type"]));
  simdjson::dom::array steps;
  if (object["pretokenizers"].get(steps) == simdjson::SUCCESS) {
    // Steps may themselves be sequences, so the recursion keeps the nesting and order of the JSON.
    for (simdjson::dom::element step : steps) p.pretokenizers.push_back(read_record(step));
  }
  simdjson::dom::object pattern;
  if (object["pattern"].get(pattern) == simdjson::SUCCESS) {
    hf::Pattern out;
    std::string_view text;
    if (pattern["Regex"].get(text) == simdjson::SUCCESS) out.regex = std::string(text);
    if (pattern["String"].get(text) == simdjson::SUCCESS) out.string = std::string(text);
    p.pattern = out;
  }
  return p;
}

std::optional<PreTokenizerJson> read_pre_tokenizer(const std::filesystem::path& path) {
  // The parser owns the parsed document, and elements are views into it. read_record copies the
  // strings it keeps, so the returned record outlives the parser.
  simdjson::dom::parser parser;
  simdjson::dom::element root = parser.load(path.string());
  simdjson::dom::element pre = root["pre_tokenizer"];
  // A null pre_tokenizer becomes nullopt, the "no pre_tokenizer" case; a missing key throws on the
  // line above.
  if (pre.is_null()) return std::nullopt;
  return read_record(pre);
}

TEST(SelectPretokenizerKind, RealTokenizerFiles) {
  const auto dir = testing::data_dir();
  if (!dir) GTEST_SKIP() << "shared data folder not found (set TESSARK_DATA_DIR)";
  const std::pair<const char*, K> files[] = {
      {"llama3.tokenizer.json", K::Olmo3},
      {"qwen3.tokenizer.json", K::Qwen2},
      {"deepseek_v3.tokenizer.json", K::DeepseekV3},
  };
  for (const auto& [name, kind] : files) {
    const Result<K> got = select_pretokenizer_kind(read_pre_tokenizer(*dir / "tokenizers" / name));
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().message();
    EXPECT_EQ(*got, kind) << name;
  }
}

// ---------------------------------------------------------------------------
// Safe split points.

using testing::same_spans;
using testing::spans;

// Plain ASCII ranges, so the bytes of a multi-byte character count as neither letter nor digit,
// whatever the locale.
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Every safe point, straight from the definition.
std::vector<size_t> safe_points_by_definition(std::string_view text,
                                              const std::vector<std::string>& tokens) {
  // straddled[w] means that a cut before byte w would fall strictly inside an occurrence of an
  // added token. For "o W" found at 10 that marks 11 and 12, but not 10 or 13, since cutting at
  // either edge leaves the token whole.
  std::vector<bool> straddled(text.size() + 1, false);
  for (const std::string& token : tokens) {
    // The search resumes one byte after the last hit, not after its end, so overlapping
    // occurrences count too: "a  a" is found at 0 and at 3 in "a  a  a".
    for (size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1))
      for (size_t w = at + 1; w < at + token.size(); ++w) straddled[w] = true;
  }
  std::vector<size_t> out;
  // Starting at 1 and stopping before the last byte keeps text[w - 1] and text[w + 1] in range.
  // Writing w + 1 < size avoids the unsigned wrap of size - 1 on empty text.
  for (size_t w = 1; w + 1 < text.size(); ++w) {
    // A digit may stand before the space but not after it: "a1 b" can be cut at 2, "ab 1" cannot.
    if (text[w] == ' ' && (letter(text[w - 1]) || digit(text[w - 1])) && letter(text[w + 1]) &&
        !straddled[w])
      out.push_back(w);
  }
  return out;
}

TEST(SafeSplit, CuttingAtEverySafePointKeepsThePieces) {
  const std::vector<std::string> added = {"o W", "the x",   " I",     "a  a",
                                          "e w", "<|x y|>", "nospace"};
  SpacedTokens spaced;
  for (const std::string& token : added) spaced.add(token);
  // "nospace" is not kept. A safe point is itself a space, so a token without one cannot straddle
  // it. The longest kept token is "<|x y|>" with 7 bytes.
  ASSERT_EQ(spaced.tokens.size(), 6u);
  ASSERT_EQ(spaced.longest, 7u);

  testing::RandomText random(0x5AFE);
  for (int k = 0; k < 40; ++k) {
    // Random text between plain words gives many candidates, with every
    // kind of neighbour on both sides.
    std::string doc;
    while (doc.size() < 6000) {
      doc += random.document(random.pick(200));
      // The spaces before "ipsum", "dolor", "sit" and "amet" are candidates. Those before "42" and
      // "the" are not, because of the digit after one and the comma before the other, and the one
      // in "the x" lies inside an added token.
      doc += " Lorem ipsum dolor 42 sit amet, the x";
    }
    // Added tokens across candidate points.
    for (int j = 0; j < 60; ++j) {
      const size_t at = random.pick(doc.size());
      // Bytes of the form 10xxxxxx continue a UTF-8 character, so skipping them keeps an insertion
      // from splitting a character.
      if (at < doc.size() && (doc[at] & 0xC0) != 0x80)
        doc.insert(at, added[random.pick(added.size())]);
    }
    const auto* s = reinterpret_cast<const uint8_t*>(doc.data());
    std::vector<size_t> points;
    for (size_t from = 0;;) {
      // The search returns the first safe point at or after from. Restarting at *w + 1 moves past
      // the one just found, so the loop ends and collects them in rising order.
      const std::optional<size_t> w = find_safe_split(s, doc.size(), from, spaced);
      if (!w) break;
      ASSERT_GE(*w, from);
      points.push_back(*w);
      from = *w + 1;
    }
    ASSERT_EQ(points, safe_points_by_definition(doc, spaced.tokens));
    // Guards against a vacuous pass: with few or no cuts, the comparison below would prove little.
    ASSERT_GT(points.size(), 100u);

    for (const K kind : kAllKinds) {
      const std::vector<ByteSpan> whole = spans(kind, doc);
      std::vector<ByteSpan> joined;
      size_t begin = 0;
      // n points give n + 1 parts, hence <=; the last part runs to the end of the document.
      for (size_t k2 = 0; k2 <= points.size(); ++k2) {
        const size_t end = k2 < points.size() ? points[k2] : doc.size();
        // Each part is scanned as a text of its own, so its spans start from 0 and need begin
        // added before they can be compared with those of the whole document.
        for (const ByteSpan& p : spans(kind, std::string_view(doc).substr(begin, end - begin)))
          joined.push_back({p.start + begin, p.end + begin});
        begin = end;
      }
      ASSERT_TRUE(same_spans(joined, whole)) << kind_name(kind);
    }
  }
}

TEST(SafeSplit, Edges) {
  const SpacedTokens none;
  auto find = [&](std::string_view text, size_t from, const SpacedTokens& tokens) {
    return find_safe_split(reinterpret_cast<const uint8_t*>(text.data()), text.size(), from,
                           tokens);
  };
  EXPECT_EQ(find("ab cd", 0, none), std::optional<size_t>(2));
  EXPECT_EQ(find("a1 b", 0, none), std::optional<size_t>(2));
  EXPECT_EQ(find(" ab", 0, none), std::nullopt); // nothing before the space
  EXPECT_EQ(find("ab ", 0, none), std::nullopt); // the space is the last byte
  // Each space fails on one side: a digit or punctuation follows the first, second and fourth, and
  // "!" precedes the third.
  EXPECT_EQ(find("ab 1 ! y ,z", 0, none), std::nullopt);
  // The space at 2 lies before from, so the next one, at 5, is found.
  EXPECT_EQ(find("ab cd ef", 3, none), std::optional<size_t>(5));
  EXPECT_EQ(find("", 0, none), std::nullopt);
  EXPECT_EQ(find("é a", 0, none), std::nullopt); // only ASCII letters and digits
  SpacedTokens tokens;
  tokens.add("b c");
  // "b c" covers bytes 1 to 3, so the cut at 2 would split it and the search goes on to 5.
  EXPECT_EQ(find("ab cd ef", 0, tokens), std::optional<size_t>(5));
  SpacedTokens ending_in_space; // an occurrence whose last byte is the space itself
  ending_in_space.add("ab ");
  EXPECT_EQ(find("ab cd ef", 0, ending_in_space), std::optional<size_t>(5));
  SpacedTokens starting_at_space; // begins at the cut: it does not straddle it
  starting_at_space.add(" cd");
  EXPECT_EQ(find("ab cd ef", 0, starting_at_space), std::optional<size_t>(2));
}

} // namespace
} // namespace tessark::pretok
