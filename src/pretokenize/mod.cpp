/*
 * Gives a kind's enumerator name as a string literal, which callers must not free.
 */
#include "pretokenize/mod.hpp"

namespace tessark::pretok {

const char* kind_name(PretokenizerKind kind) {
  switch (kind) {
  case PretokenizerKind::R50k: return "R50k";
  case PretokenizerKind::Cl100k: return "Cl100k";
  case PretokenizerKind::Qwen2: return "Qwen2";
  case PretokenizerKind::Qwen3_5: return "Qwen3_5";
  case PretokenizerKind::Olmo3: return "Olmo3";
  case PretokenizerKind::DeepseekV3: return "DeepseekV3";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

} // namespace tessark::pretok
