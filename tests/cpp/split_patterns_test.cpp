// The kind named by the regex texts of a tokenizer's Split steps: every
// accepted list, the refusals and their message, and the texts of the real
// tokenizer files.
#include "pretokenize/split_patterns.hpp"
#include "split_pattern_texts.hpp"
#include "test_data.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessark::pretok {
namespace {

using K = PretokenizerKind;
using namespace tessark::testing;

Result<K> kind_for(const std::vector<std::string>& texts) {
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  return kind_for_split_patterns(views);
}

// Every accepted text with its kind as `tokenizers` (a tokenizer.json) and
// as tiktoken (a rank file's pattern) read it: they differ on the
// possessive "\p{N}{1,3}+", and the plain cl100k text is olmo3's split.
TEST(KindForSplitPatterns, EveryAcceptedList) {
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    K tokenizers;
    K tiktoken;
  };
  const Case cases[] = {
      {"r50k", {kR50kRegex}, K::R50k, K::R50k},
      {"r50k, tiktoken's text", {kR50kTiktokenRegex}, K::R50k, K::R50k},
      {"cl100k, plain form", {kCl100kRegex}, K::Olmo3, K::Olmo3},
      {"cl100k, possessive form", {kCl100kPossessiveRegex}, K::Cl100kDigitRuns, K::Cl100k},
      {"cl100k, tiktoken's text", {kCl100kTiktokenRegex}, K::Cl100kDigitRuns, K::Cl100k},
      {"qwen2", {kQwen2Regex}, K::Qwen2, K::Qwen2},
      {"qwen3.5", {kQwen3_5Regex}, K::Qwen3_5, K::Qwen3_5},
      {"olmo3", {kOlmo3Regex}, K::Olmo3, K::Olmo3},
      {"o200k", {kO200kRegex}, K::O200k, K::O200k},
      {"deepseek-v3", {kDeepseekRegex1, kDeepseekRegex2, kDeepseekRegex3}, K::DeepseekV3, K::R50k},
  };
  for (const Case& c : cases) {
    const Result<K> got = kind_for(c.texts);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.tokenizers) << c.what;
    if (c.texts.size() != 1) continue;
    const Result<K> read = kind_for_pattern(c.texts[0]);
    ASSERT_TRUE(read.has_value()) << c.what << ": " << read.error().message();
    EXPECT_EQ(*read, c.tiktoken) << c.what;
  }
}

// The pattern keyword also takes every kind's key; anything else is a
// ValueError listing the keys.
TEST(KindForPattern, KeysAndRefusals) {
  for (const K kind : kAllKinds) {
    const Result<K> got = kind_for_pattern(kind_key(kind));
    ASSERT_TRUE(got.has_value()) << kind_key(kind);
    EXPECT_EQ(*got, kind);
  }
  EXPECT_EQ(kind_key(K::DeepseekV3), "deepseek_v3");
  EXPECT_EQ(kind_key(K::Qwen3_5), "qwen3_5");
  EXPECT_EQ(kind_key(K::Cl100kDigitRuns), "cl100k_digit_runs");
  const std::string texts[] = {"R50k", "cl100k ", "", "cl100k_base", kR50kRegex + " "};
  for (const std::string& text : texts) {
    const Result<K> got = kind_for_pattern(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().kind(), ErrorKind::Value);
    EXPECT_EQ(got.error().message().rfind("unknown pattern " + tessark::quoted(text) +
                                              ": expected a kind name (r50k, cl100k, ",
                                          0),
              0u)
        << got.error().message();
  }
}

// tokenizers 1.x splits olmo3's text with "\p{N}{1,2}" or "\p{N}+" for its
// digits in groups of three, as olmo3's own; tiktoken as the texts say.
TEST(KindForSplitPatterns, Olmo3DigitFormsTokenizersReadAsOlmo3) {
  const size_t digits = kOlmo3Regex.find("{1,3}");
  for (const std::string_view form : {"{1,2}", "+"}) {
    const std::string text =
        kOlmo3Regex.substr(0, digits) + std::string(form) + kOlmo3Regex.substr(digits + 5);
    const Result<K> got = kind_for(std::vector<std::string>{text});
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*got, K::Olmo3) << text;
    const Result<Split> tiktoken = split_for_pattern(text);
    ASSERT_TRUE(tiktoken.has_value()) << text;
    EXPECT_EQ(tiktoken->kind, K::Regex) << text;
  }
}

TEST(KindForSplitPatterns, Refusals) {
  // One byte changed: a digit-group bound of 4, the '/' dropped from o200k's
  // tail, one CR dropped from the last line-break class.
  const size_t bound = kOlmo3Regex.find("{1,3}") + 3;
  const std::string off_by_one = kOlmo3Regex.substr(0, bound) + "4" + kOlmo3Regex.substr(bound + 1);
  const size_t slash = kO200kRegex.find("[\\r\\n/]");
  const std::string o200k_tail_without_slash =
      kO200kRegex.substr(0, slash + 5) + kO200kRegex.substr(slash + 6);
  const size_t cr = kDeepseekRegex3.rfind("\r\n");
  const std::string deepseek_other_breaks =
      kDeepseekRegex3.substr(0, cr) + kDeepseekRegex3.substr(cr + 1);
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    std::string message; // empty: only the prefix is checked
  };
  const std::string unknown = "Unknown pre_tokenizer Split regexes, no fast pretokenizer for: ";
  const Case cases[] = {
      {"no texts", {}, unknown + "[]"},
      {"digit-group bound 4",
       {off_by_one},
       unknown +
           R"(["(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,4}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"])"},
      {"two Split steps", {kDeepseekRegex1, R"(\s+)"}, unknown + R"(["\\p{N}{1,3}", "\\s+"])"},
      {"a single deepseek step", {kDeepseekRegex1}, unknown + R"(["\\p{N}{1,3}"])"},
      {"a known pattern twice", {kQwen2Regex, kQwen2Regex}, ""},
      {"a known pattern with a trailing byte", {kR50kRegex + " "}, ""},
      {"o200k with a tail of CR and LF only", {o200k_tail_without_slash}, ""},
      {"deepseek steps out of order", {kDeepseekRegex2, kDeepseekRegex1, kDeepseekRegex3}, ""},
      {"deepseek with a fourth step",
       {kDeepseekRegex1, kDeepseekRegex2, kDeepseekRegex3, kDeepseekRegex1},
       ""},
      {"deepseek step 3 with one line break changed",
       {kDeepseekRegex1, kDeepseekRegex2, deepseek_other_breaks},
       ""},
  };
  for (const Case& c : cases) {
    const Result<K> got = kind_for(c.texts);
    ASSERT_FALSE(got.has_value()) << c.what;
    const std::string& message = got.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message) << c.what;
    } else {
      EXPECT_EQ(message.rfind(unknown, 0), 0u) << c.what << ": " << message;
    }
    // Control characters of the patterns never reach the message raw.
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << c.what;
  }
}

TEST(KindForSplitPatterns, DeepseekListInDebugNotation) {
  const Result<K> got = kind_for({kDeepseekRegex1, kDeepseekRegex2, kDeepseekRegex3 + "|x"});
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

// The Regex texts of the Split steps of a pre_tokenizer record, depth first,
// read here with simdjson alone.
void collect_regexes(simdjson::dom::element record, std::vector<std::string>& out) {
  std::string_view type, regex;
  if (record["type"].get(type) == simdjson::SUCCESS && type == "Split" &&
      record["pattern"]["Regex"].get(regex) == simdjson::SUCCESS)
    out.emplace_back(regex);
  simdjson::dom::array steps;
  if (record["pretokenizers"].get(steps) == simdjson::SUCCESS) {
    for (simdjson::dom::element step : steps) collect_regexes(step, out);
  }
}

TEST(KindForSplitPatterns, RealTokenizerFiles) {
  const auto dir = data_dir();
  if (!dir) GTEST_SKIP() << "shared data folder not found (set TESSARK_DATA_DIR)";
  const std::pair<const char*, K> files[] = {
      {"llama3.tokenizer.json", K::Olmo3},
      {"qwen3.tokenizer.json", K::Qwen2},
      {"deepseek_v3.tokenizer.json", K::DeepseekV3},
  };
  for (const auto& [name, kind] : files) {
    simdjson::dom::parser parser;
    const simdjson::dom::element root = parser.load((*dir / "tokenizers" / name).string());
    std::vector<std::string> texts;
    collect_regexes(root["pre_tokenizer"], texts);
    const Result<K> got = kind_for(texts);
    ASSERT_TRUE(got.has_value()) << name << ": " << got.error().message();
    EXPECT_EQ(*got, kind) << name;
  }
}

} // namespace
} // namespace tessark::pretok
