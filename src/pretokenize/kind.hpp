// The closed set of split patterns the scanners reproduce, and the layer a
// scan runs on.
#pragma once

#include <cstdint>

namespace tessark::pretok {

enum class PretokenizerKind : uint8_t {
  R50k = 0,
  Cl100k = 1,
  Qwen2 = 2,
  Qwen3_5 = 3,
  Olmo3 = 4,
  DeepseekV3 = 5,
};

inline constexpr PretokenizerKind kAllKinds[] = {
    PretokenizerKind::R50k,    PretokenizerKind::Cl100k, PretokenizerKind::Qwen2,
    PretokenizerKind::Qwen3_5, PretokenizerKind::Olmo3,  PretokenizerKind::DeepseekV3,
};

// Which layer scans a text. `Active` is the processor's best block step (or
// the one forced through TESSARK_RS_ISA); the others name one layer, for
// tests and benchmarks: `Scalar` is the scalar matcher alone, `Portable` the
// block step over the portable (non-vector) masks.
enum class ScanForm : uint8_t { Active, Scalar, Portable, Avx2, Avx512 };

// The kind's name as the enumerator spells it ("R50k", "Qwen3_5", ...).
constexpr const char* kind_name(PretokenizerKind kind) {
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

} // namespace tessark::pretok
