/*
 * Derives a kind's key from its name and finds a kind by rebuilding each key, so names are the
 * single source.
 */
#include "pretokenize/kind.hpp"

namespace tessark::pretok {

std::string kind_key(PretokenizerKind kind) {
  const std::string_view name = kind_name(kind);
  std::string key;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool upper = c >= 'A' && c <= 'Z';
    // Splits only between lower and upper case: "DeepseekV3" gives "deepseek_v3", while the
    // leading "R" of "R50k" gets none.
    if (upper && i > 0 && name[i - 1] >= 'a' && name[i - 1] <= 'z') key += '_';
    key += upper ? char(c - 'A' + 'a') : c;
  }
  return key;
}

std::optional<PretokenizerKind> kind_for_key(std::string_view key) {
  for (const PretokenizerKind kind : kAllKinds) {
    if (kind_key(kind) == key) return kind;
  }
  return std::nullopt;
}

} // namespace tessark::pretok
