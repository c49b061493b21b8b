#include "pretokenize/split_patterns.hpp"

#include <string>

namespace tessark::pretok {
namespace {

// The split patterns, byte for byte as a tokenizer.json holds them after JSON
// unescaping.
constexpr std::string_view kR50kPattern =
    R"re('(?:[sdmt]|ll|ve|re)| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)re";
constexpr std::string_view kCl100kPossessivePattern =
    R"re('(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s+)re";
constexpr std::string_view kCl100kPattern =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]|\s+(?!\S)|\s+)re";
constexpr std::string_view kQwen2Pattern =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
constexpr std::string_view kQwen3_5Pattern =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
constexpr std::string_view kOlmo3Pattern =
    R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";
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
static_assert(kCl100kPossessivePattern.size() == 118);
static_assert(kCl100kPattern.size() == 114);
static_assert(kQwen2Pattern.size() == 110);
static_assert(kQwen3_5Pattern.size() == 122);
static_assert(kOlmo3Pattern.size() == 115);
static_assert(kDeepseekStep1.size() == 10);
static_assert(kDeepseekStep2.size() == 24);
static_assert(kDeepseekStep3.size() == 126);

struct SinglePattern {
  std::string_view text;
  PretokenizerKind kind;
};
constexpr SinglePattern kSinglePatterns[] = {
    {kR50kPattern, PretokenizerKind::R50k},
    {kCl100kPossessivePattern, PretokenizerKind::Cl100k},
    {kCl100kPattern, PretokenizerKind::Cl100k},
    {kQwen2Pattern, PretokenizerKind::Qwen2},
    {kQwen3_5Pattern, PretokenizerKind::Qwen3_5},
    {kOlmo3Pattern, PretokenizerKind::Olmo3},
};

std::string debug_list(std::span<const std::string_view> patterns) {
  std::string out = "[";
  for (size_t k = 0; k < patterns.size(); ++k) {
    if (k) out += ", ";
    out += quoted(patterns[k]);
  }
  out += ']';
  return out;
}

} // namespace

Result<PretokenizerKind> kind_for_split_patterns(std::span<const std::string_view> patterns) {
  if (patterns.size() == 1) {
    for (const SinglePattern& known : kSinglePatterns) {
      if (patterns[0] == known.text) return known.kind;
    }
  } else if (patterns.size() == 3 && patterns[0] == kDeepseekStep1 &&
             patterns[1] == kDeepseekStep2 && patterns[2] == kDeepseekStep3) {
    return PretokenizerKind::DeepseekV3;
  }
  return fail("Unknown pre_tokenizer Split regexes, no fast pretokenizer for: " +
              debug_list(patterns));
}

} // namespace tessark::pretok
