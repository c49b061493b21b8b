// The closed set of split patterns the scanners reproduce.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessark::pretok {

enum class PretokenizerKind : uint8_t {
  R50k = 0,
  Cl100k = 1,
  Qwen2 = 2,
  Qwen3_5 = 3,
  Olmo3 = 4,
  DeepseekV3 = 5,
  O200k = 6,
  // Cl100k as `tokenizers` reads its possessive pattern: "\p{N}{1,3}+" is a
  // repeated group there, so a run of numbers is one piece.
  Cl100kDigitRuns = 7,
  // Any other split pattern, run by a regex engine (regex_split.hpp): the
  // one kind with state (its compiled pattern), so not among kAllKinds, the
  // kinds the scanners reproduce.
  Regex = 8,
};

inline constexpr PretokenizerKind kAllKinds[] = {
    PretokenizerKind::R50k,    PretokenizerKind::Cl100k,          PretokenizerKind::Qwen2,
    PretokenizerKind::Qwen3_5, PretokenizerKind::Olmo3,           PretokenizerKind::DeepseekV3,
    PretokenizerKind::O200k,   PretokenizerKind::Cl100kDigitRuns,
};

// The kind's name as the enumerator spells it ("R50k", "Qwen3_5", ...).
constexpr const char* kind_name(PretokenizerKind kind) {
  switch (kind) {
  case PretokenizerKind::R50k: return "R50k";
  case PretokenizerKind::Cl100k: return "Cl100k";
  case PretokenizerKind::Qwen2: return "Qwen2";
  case PretokenizerKind::Qwen3_5: return "Qwen3_5";
  case PretokenizerKind::Olmo3: return "Olmo3";
  case PretokenizerKind::DeepseekV3: return "DeepseekV3";
  case PretokenizerKind::O200k: return "O200k";
  case PretokenizerKind::Cl100kDigitRuns: return "Cl100kDigitRuns";
  case PretokenizerKind::Regex: return "Regex";
  }
  return "?";
}

// The kind's key: kind_name in snake case ("r50k", "qwen3_5", "deepseek_v3",
// "cl100k_digit_runs"), the name the pattern keyword and the tools take.
std::string kind_key(PretokenizerKind kind);
// The kind whose key is `key`, if any.
std::optional<PretokenizerKind> kind_for_key(std::string_view key);

} // namespace tessark::pretok
