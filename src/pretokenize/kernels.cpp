#include "pretokenize/kernels.hpp"

#include "pretokenize/fast/cl100k_family.hpp"
#include "pretokenize/fast/deepseek_v3.hpp"
#include "pretokenize/fast/o200k.hpp"
#include "pretokenize/fast/r50k.hpp"
#include "util/isa.hpp"

#include <array>
#include <cstddef>

namespace tessark::pretok {
namespace {

using K = PretokenizerKind;

struct KernelRow {
  PretokenizerKind kind;
  ScalarMatcher scalar;
  // The block step in each form; null for a kind that has none (DeepseekV3,
  // and any kind whose pieces only a matcher can find), which then scans with
  // its scalar matcher in every form.
  const BlockSteps* steps;
};

// One row per kind, in the order of the kinds' values. A new kind is one row
// here (and its name in kind.hpp).
constexpr KernelRow kKernelTable[] = {
    {K::R50k, r50k_next_piece_end, &kR50kBlockSteps},
    {K::Cl100k, cl100k_next_piece_end, &kCl100kBlockSteps},
    {K::Qwen2, qwen2_next_piece_end, &kQwen2BlockSteps},
    {K::Qwen3_5, qwen3_5_next_piece_end, &kQwen3_5BlockSteps},
    {K::Olmo3, olmo3_next_piece_end, &kCl100kBlockSteps}, // digit groups, as Cl100k
    {K::DeepseekV3, deepseek_v3_next_piece_end, nullptr},
    {K::O200k, o200k_next_piece_end, &kO200kBlockSteps},
    {K::Cl100kDigitRuns, cl100k_digit_runs_next_piece_end, &kCl100kDigitRunsBlockSteps},
};

constexpr size_t kKindCount = std::size(kAllKinds);

constexpr bool rows_follow_the_kinds() {
  if (std::size(kKernelTable) != kKindCount) return false;
  for (size_t k = 0; k < kKindCount; ++k)
    if (size_t(kKernelTable[k].kind) != k || kKernelTable[k].scalar == nullptr) return false;
  return true;
}
static_assert(rows_follow_the_kinds(), "one row per kind, in the order of the kinds' values");

BlockStep step_in(const KernelRow& row, Isa isa) {
  if (!row.steps) return nullptr;
  switch (isa) {
  case Isa::Scalar: return nullptr;
  case Isa::Avx2: return row.steps->avx2;
  case Isa::Avx512: return row.steps->avx512;
  }
  return nullptr;
}

// Every kind's kernels in the form in use, looked up on first use.
const std::array<ScanKernels, kKindCount>& active_kernels() {
  static const std::array<ScanKernels, kKindCount> kernels = [] {
    std::array<ScanKernels, kKindCount> out{};
    const Isa isa = active_isa();
    for (size_t k = 0; k < kKindCount; ++k)
      out[k] = {kKernelTable[k].scalar, step_in(kKernelTable[k], isa)};
    return out;
  }();
  return kernels;
}

} // namespace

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

ScanKernels kernels_for(PretokenizerKind kind, ScanForm form) {
  const KernelRow& row = kKernelTable[size_t(kind)];
  switch (form) {
  case ScanForm::Active: return active_kernels()[size_t(kind)];
  case ScanForm::Scalar: return {row.scalar, nullptr};
  case ScanForm::Portable: return {row.scalar, row.steps ? row.steps->portable : nullptr};
  case ScanForm::Avx2:
    return {row.scalar, isa_supported(Isa::Avx2) ? step_in(row, Isa::Avx2) : nullptr};
  case ScanForm::Avx512:
    return {row.scalar, isa_supported(Isa::Avx512) ? step_in(row, Isa::Avx512) : nullptr};
  }
  return {row.scalar, nullptr};
}

} // namespace tessark::pretok
