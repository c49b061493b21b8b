#include "pretokenize/split_patterns.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <string>

namespace tessark::pretok {
namespace {

// The split patterns, byte for byte as a tokenizer.json holds them after JSON
// unescaping.
constexpr std::string_view kR50kPattern =
    R"re('(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)re";
// GPT-2's published text: the contractions as seven alternatives, which
// match what r50k's group does, in the same order of preference.
constexpr std::string_view kGpt2Pattern =
    R"re('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)re";
// tiktoken's own texts: possessive, "\s" for the last alternative.
constexpr std::string_view kR50kPossessivePattern =
    R"re('(?:[sdmt]|ll|ve|re)| ?\p{L}++| ?\p{N}++| ?[^\s\p{L}\p{N}]++|\s++$|\s+(?!\S)|\s)re";
constexpr std::string_view kCl100kTiktokenPattern =
    R"re('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s)re";
constexpr std::string_view kCl100kPossessivePattern =
    R"re('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s+)re";
// tiktoken's cl100k text with the digit group not possessive: "\p{N}{1,3}"
// then the end of the alternative, which both engines read as at most three
// numbers, so `tokenizers` splits with it exactly as tiktoken's cl100k does
// (what saving a Cl100k tokenizer as a tokenizer.json writes).
constexpr std::string_view kCl100kBoundedDigitsPattern =
    R"re('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s)re";
constexpr std::string_view kCl100kPattern =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]|\s+(?!\S)|\s+)re";
constexpr std::string_view kQwen2Pattern =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
constexpr std::string_view kQwen3_5Pattern =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
constexpr std::string_view kOlmo3Pattern =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
// olmo3's text with "\p{N}{1,2}" or "\p{N}+" for its digit groups: what
// they say is pairs of digits or whole runs, but `tokenizers` 1.x splits
// with both as with olmo3's text, in groups of three (found by running it;
// these two digit forms only, and only in this text: the same forms in the
// cl100k, o200k, qwen3.5 and r50k texts split as they say). Read as Olmo3
// from a tokenizer.json; tiktoken reads them as written (the regex kind).
constexpr std::string_view kOlmo3DigitPairsPattern =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,2}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
constexpr std::string_view kOlmo3DigitRunsPattern =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}+| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
constexpr std::string_view kO200kPattern =
    R"re([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
// The three Split steps of DeepseekV3. The third holds CR and LF themselves,
// not backslash escapes.
constexpr std::string_view kDeepseekStep1 = R"re(\p{N}{1,3})re";
constexpr std::string_view kDeepseekStep2 = "[\u4E00-\u9FA5\u3040-\u309F\u30A0-\u30FF]+";
constexpr std::string_view kDeepseekStep3 =
    R"re([!"#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^)re"
    "\r\n"
    R"re(\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[)re"
    "\r\n"
    R"re(]*|\s*[)re"
    "\r\n"
    R"re(]+|\s+(?!\S)|\s+)re";

static_assert(kR50kPattern.size() == 71);
static_assert(kR50kPossessivePattern.size() == 79);
static_assert(kCl100kTiktokenPattern.size() == 117);
static_assert(kCl100kPossessivePattern.size() == 118);
static_assert(kCl100kBoundedDigitsPattern.size() == 116);
static_assert(kCl100kPattern.size() == 114);
static_assert(kQwen2Pattern.size() == 110);
static_assert(kQwen3_5Pattern.size() == 122);
static_assert(kOlmo3Pattern.size() == 115);
static_assert(kO200kPattern.size() == 274);
static_assert(kDeepseekStep1.size() == 10);
static_assert(kDeepseekStep2.size() == 24);
static_assert(kDeepseekStep3.size() == 126);

// Each text with the kind of each reader (split_patterns.hpp).
struct SinglePattern {
  std::string_view text;
  PretokenizerKind tiktoken;
  PretokenizerKind tokenizers;

  PretokenizerKind kind(PatternReader reader) const {
    return reader == PatternReader::Tiktoken ? tiktoken : tokenizers;
  }
};
using K = PretokenizerKind;
constexpr SinglePattern kSinglePatterns[] = {
    {kR50kPattern, K::R50k, K::R50k},
    {kR50kPossessivePattern, K::R50k, K::R50k},
    {kGpt2Pattern, K::R50k, K::R50k},
    {kCl100kPossessivePattern, K::Cl100k, K::Cl100kDigitRuns},
    {kCl100kTiktokenPattern, K::Cl100k, K::Cl100kDigitRuns},
    {kCl100kBoundedDigitsPattern, K::Cl100k, K::Cl100k},
    {kCl100kPattern, K::Olmo3, K::Olmo3},
    {kQwen2Pattern, K::Qwen2, K::Qwen2},
    {kQwen3_5Pattern, K::Qwen3_5, K::Qwen3_5},
    {kOlmo3Pattern, K::Olmo3, K::Olmo3},
    {kO200kPattern, K::O200k, K::O200k},
};

std::optional<PretokenizerKind> single_pattern_kind(std::string_view text, PatternReader reader) {
  for (const SinglePattern& known : kSinglePatterns) {
    if (text == known.text) return known.kind(reader);
  }
  return std::nullopt;
}

std::string debug_list(std::span<const std::string_view> patterns) {
  std::string out = "[";
  for (size_t k = 0; k < patterns.size(); ++k) {
    if (k) out += ", ";
    out += quoted(patterns[k]);
  }
  out += ']';
  return out;
}

constexpr std::string_view kDeepseekSteps[] = {kDeepseekStep1, kDeepseekStep2, kDeepseekStep3};

// The text each reader reads as a kind; empty where it has none (tiktoken
// takes one pattern, so no three-step split, and no text of its reads a
// whole run of numbers as one piece in the cl100k split).
struct KindTexts {
  std::string_view tiktoken;
  std::string_view tokenizers;
};
constexpr KindTexts kind_texts(PretokenizerKind kind) {
  switch (kind) {
  case K::R50k: return {kR50kPossessivePattern, kR50kPattern};
  case K::Cl100k: return {kCl100kTiktokenPattern, kCl100kBoundedDigitsPattern};
  case K::Qwen2: return {kQwen2Pattern, kQwen2Pattern};
  case K::Qwen3_5: return {kQwen3_5Pattern, kQwen3_5Pattern};
  case K::Olmo3: return {kOlmo3Pattern, kOlmo3Pattern};
  case K::DeepseekV3: return {{}, {}};
  case K::O200k: return {kO200kPattern, kO200kPattern};
  case K::Cl100kDigitRuns: return {{}, kCl100kPossessivePattern};
  case K::Regex: return {}; // its texts are its own (split_texts)
  }
  return {};
}

} // namespace

std::vector<std::string_view> pattern_texts(PretokenizerKind kind, PatternReader reader) {
  if (kind == K::DeepseekV3 && reader == PatternReader::Tokenizers)
    return {std::begin(kDeepseekSteps), std::end(kDeepseekSteps)};
  const KindTexts texts = kind_texts(kind);
  const std::string_view text =
      reader == PatternReader::Tiktoken ? texts.tiktoken : texts.tokenizers;
  if (text.empty()) return {};
  return {text};
}

Result<PretokenizerKind> kind_for_split_patterns(std::span<const std::string_view> patterns) {
  if (patterns.size() == 1) {
    if (auto kind = single_pattern_kind(patterns[0], PatternReader::Tokenizers)) return *kind;
    if (patterns[0] == kOlmo3DigitPairsPattern || patterns[0] == kOlmo3DigitRunsPattern)
      return PretokenizerKind::Olmo3;
  } else if (patterns.size() == 3 && patterns[0] == kDeepseekStep1 &&
             patterns[1] == kDeepseekStep2 && patterns[2] == kDeepseekStep3) {
    return PretokenizerKind::DeepseekV3;
  }
  return fail("Unknown pre_tokenizer Split regexes, no fast pretokenizer for: " +
              debug_list(patterns));
}

Result<PretokenizerKind> kind_for_pattern(std::string_view key_or_text) {
  if (auto kind = kind_for_key(key_or_text)) return *kind;
  if (auto kind = single_pattern_kind(key_or_text, PatternReader::Tiktoken)) return *kind;
  std::string keys;
  for (const PretokenizerKind kind : kAllKinds) keys += (keys.empty() ? "" : ", ") + kind_key(kind);
  return fail("unknown pattern " + quoted(key_or_text) + ": expected a kind name (" + keys +
                  ") or a split pattern (a pattern of one bare word goes in a group: \"(?:word)\")",
              ErrorKind::Value);
}

Result<Split> split_for_split_patterns(std::span<const std::string_view> patterns) {
  if (auto kind = kind_for_split_patterns(patterns)) return Split{*kind, nullptr};
  auto regex = RegexSplit::compile(patterns, RegexDialect::Tokenizers);
  if (!regex) return fail(std::move(regex.error()));
  return Split{PretokenizerKind::Regex, std::move(*regex)};
}

Result<Split> split_for_pattern(std::string_view key_or_text) {
  if (auto kind = kind_for_key(key_or_text)) return Split{*kind, nullptr};
  if (auto kind = single_pattern_kind(key_or_text, PatternReader::Tiktoken))
    return Split{*kind, nullptr};
  // A bare word is taken for a kind's name that was misspelt (a pattern of
  // one literal word goes in a group: "(?:word)").
  const bool word = !key_or_text.empty() && std::ranges::all_of(key_or_text, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
  if (word) return fail(std::move(kind_for_pattern(key_or_text).error()));
  const std::string_view texts[] = {key_or_text};
  auto regex = RegexSplit::compile(texts, RegexDialect::Tiktoken);
  // A keyword's value: ValueError, as for an unknown kind's name.
  if (!regex) return fail(regex.error().message(), ErrorKind::Value);
  return Split{PretokenizerKind::Regex, std::move(*regex)};
}

std::string split_name(const Split& split) {
  if (!split.regex) return kind_key(split.kind);
  return "regex " + debug_list(split.regex->texts());
}

std::vector<std::string_view> split_texts(const Split& split, PatternReader reader) {
  if (!split.regex) return pattern_texts(split.kind, reader);
  const RegexDialect own = split.regex->dialect();
  const bool same_reader = (reader == PatternReader::Tiktoken) == (own == RegexDialect::Tiktoken);
  std::vector<std::string_view> texts = split.regex->texts();
  if (reader == PatternReader::Tiktoken && texts.size() != 1) return {};
  if (!same_reader)
    for (const std::string_view text : texts)
      if (!same_in_both_dialects(text)) return {};
  return texts;
}

} // namespace tessark::pretok
