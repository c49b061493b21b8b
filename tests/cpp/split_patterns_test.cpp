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

TEST(KindForSplitPatterns, EveryAcceptedList) {
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    K kind;
  };
  const Case cases[] = {
      {"r50k", {kR50kRegex}, K::R50k},
      {"cl100k, plain form", {kCl100kRegex}, K::Cl100k},
      {"cl100k, possessive form", {kCl100kPossessiveRegex}, K::Cl100k},
      {"qwen2", {kQwen2Regex}, K::Qwen2},
      {"qwen3.5", {kQwen3_5Regex}, K::Qwen3_5},
      {"olmo3", {kOlmo3Regex}, K::Olmo3},
      {"deepseek-v3", {kDeepseekRegex1, kDeepseekRegex2, kDeepseekRegex3}, K::DeepseekV3},
  };
  for (const Case& c : cases) {
    const Result<K> got = kind_for(c.texts);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error().message();
    EXPECT_EQ(*got, c.kind) << c.what;
  }
}

TEST(KindForSplitPatterns, Refusals) {
  // One byte changed: a digit-group bound of 2, one CR dropped from the last
  // line-break class.
  const size_t bound = kOlmo3Regex.find("{1,3}") + 3;
  const std::string off_by_one = kOlmo3Regex.substr(0, bound) + "2" + kOlmo3Regex.substr(bound + 1);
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
      {"digit-group bound 2",
       {off_by_one},
       unknown +
           R"(["(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,2}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"])"},
      {"two Split steps", {kDeepseekRegex1, R"(\s+)"}, unknown + R"(["\\p{N}{1,3}", "\\s+"])"},
      {"a single deepseek step", {kDeepseekRegex1}, unknown + R"(["\\p{N}{1,3}"])"},
      {"a known pattern twice", {kQwen2Regex, kQwen2Regex}, ""},
      {"a known pattern with a trailing byte", {kR50kRegex + " "}, ""},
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
