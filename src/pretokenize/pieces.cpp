#include "pretokenize/pieces.hpp"

#include <algorithm>
#include <cstring>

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

// Split regexes of the record tree, depth first, in order.
void collect_split_patterns(const hf::PreTokenizerJson& pre, std::vector<std::string_view>& out) {
  if (pre.type == "Split" && pre.pattern && pre.pattern->regex) out.push_back(*pre.pattern->regex);
  for (const hf::PreTokenizerJson& child : pre.pretokenizers) collect_split_patterns(child, out);
}

std::string debug_list(const std::vector<std::string_view>& patterns) {
  std::string out = "[";
  for (size_t k = 0; k < patterns.size(); ++k) {
    if (k) out += ", ";
    out += quoted(patterns[k]);
  }
  out += ']';
  return out;
}

bool equal_bytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ascii_letter_or_digit(uint8_t b) {
  return uint8_t((b | 0x20) - 0x61) < 26 || uint8_t(b - 0x30) < 10;
}
bool ascii_letter_byte(uint8_t b) { return uint8_t((b | 0x20) - 0x61) < 26; }

// Whether an occurrence of a spaced added token starts before w and ends
// after it, searching the window that any such occurrence lies in.
bool token_straddles(const uint8_t* text, size_t length, size_t w, const SpacedTokens& added) {
  const size_t reach = added.longest - 1;
  const size_t lo = w > reach ? w - reach : 0;
  const size_t hi = std::min(length, w + reach);
  const std::string_view window(reinterpret_cast<const char*>(text) + lo, hi - lo);
  const size_t cut = w - lo;
  for (const std::string& token : added.tokens) {
    for (size_t at = window.find(token); at != std::string_view::npos && at < cut;
         at = window.find(token, at + 1)) {
      if (at + token.size() > cut) return true;
    }
  }
  return false;
}

} // namespace

const char* kind_name(PretokenizerKind kind) {
  switch (kind) {
  case PretokenizerKind::R50k: return "R50k";
  case PretokenizerKind::Cl100k: return "Cl100k";
  case PretokenizerKind::Qwen2: return "Qwen2";
  case PretokenizerKind::Qwen3_5: return "Qwen3_5";
  case PretokenizerKind::Olmo3: return "Olmo3";
  case PretokenizerKind::DeepseekV3: return "DeepseekV3";
  }
  return "?";
}

bool scan_form_available(ScanForm form) {
  switch (form) {
  case ScanForm::Avx2: return isa_supported(Isa::Avx2);
  case ScanForm::Avx512: return isa_supported(Isa::Avx512);
  case ScanForm::Active:
  case ScanForm::Scalar:
  case ScanForm::Portable: return true;
  }
  return false;
}

BlockStep block_step_for(PretokenizerKind kind, ScanForm form) {
  if (kind != PretokenizerKind::R50k) return cl100k_family_block_step(kind, form);
  switch (form) {
  case ScanForm::Active: return r50k_block_step(active_isa());
  case ScanForm::Scalar: return nullptr;
  case ScanForm::Portable: return r50k_block_step_portable;
  case ScanForm::Avx2: return isa_supported(Isa::Avx2) ? r50k_block_step_avx2 : nullptr;
  case ScanForm::Avx512: return isa_supported(Isa::Avx512) ? r50k_block_step_avx512 : nullptr;
  }
  return nullptr;
}

namespace {
using PieceState = std::variant<R50kPieces, Cl100kPieces, Qwen2Pieces, Qwen3_5Pieces, Olmo3Pieces,
                                DeepseekV3Pieces>;

PieceState make_state(PretokenizerKind kind, const uint8_t* text, size_t length, ScanForm form) {
  const BlockStep step = block_step_for(kind, form);
  switch (kind) {
  case PretokenizerKind::R50k: break;
  case PretokenizerKind::Cl100k: return Cl100kPieces(text, length, 0, step);
  case PretokenizerKind::Qwen2: return Qwen2Pieces(text, length, 0, step);
  case PretokenizerKind::Qwen3_5: return Qwen3_5Pieces(text, length, 0, step);
  case PretokenizerKind::Olmo3: return Olmo3Pieces(text, length, 0, step);
  case PretokenizerKind::DeepseekV3: return DeepseekV3Pieces(text, length);
  }
  return R50kPieces(text, length, 0, step);
}
} // namespace

PieceIterator::PieceIterator(PretokenizerKind kind, const uint8_t* text, size_t length,
                             ScanForm form)
    : state_(make_state(kind, text, length, form)) {}

Result<PretokenizerKind> select_pretokenizer_kind(const std::optional<hf::PreTokenizerJson>& pre) {
  if (!pre) return PretokenizerKind::R50k;
  std::vector<std::string_view> patterns;
  collect_split_patterns(*pre, patterns);
  if (patterns.empty()) {
    if (pre->type == "ByteLevel") return PretokenizerKind::R50k;
    return fail("Unsupported pre_tokenizer type: " + pre->type + " (no Split regex found)");
  }
  if (patterns.size() == 1) {
    for (const SinglePattern& known : kSinglePatterns) {
      if (equal_bytes(patterns[0], known.text)) return known.kind;
    }
  } else if (patterns.size() == 3 && equal_bytes(patterns[0], kDeepseekStep1) &&
             equal_bytes(patterns[1], kDeepseekStep2) && equal_bytes(patterns[2], kDeepseekStep3)) {
    return PretokenizerKind::DeepseekV3;
  }
  return fail("Unknown pre_tokenizer Split regexes, no fast pretokenizer for: " +
              debug_list(patterns));
}

void SpacedTokens::add(std::string_view token) {
  if (token.find(' ') == std::string_view::npos) return;
  tokens.emplace_back(token);
  longest = std::max(longest, token.size());
}

std::optional<size_t> find_safe_split(const uint8_t* text, size_t length, size_t search_start,
                                      const SpacedTokens& added) {
  size_t w = std::max<size_t>(search_start, 1);
  while (w + 1 < length) {
    const void* space = std::memchr(text + w, ' ', length - 1 - w);
    if (!space) return std::nullopt;
    w = size_t(static_cast<const uint8_t*>(space) - text);
    if (ascii_letter_or_digit(text[w - 1]) && ascii_letter_byte(text[w + 1]) &&
        (added.tokens.empty() || !token_straddles(text, length, w, added)))
      return w;
    ++w;
  }
  return std::nullopt;
}

} // namespace tessark::pretok
