/*
 * Chooses the block step for a kind and form, and builds the scanner that runs with it. A
 * PieceIterator settles both once, at construction: make_state asks block_step_for for the step,
 * then hands it with the text to the kind's scanner, held in a variant.
 */
#include "pretokenize/pieces.hpp"

namespace tessark::pretok {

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
  if (kind == PretokenizerKind::O200k) return o200k_block_step(form);
  // DeepseekV3 also goes this way, though make_state gives its scanner no step.
  if (kind != PretokenizerKind::R50k) return cl100k_family_block_step(kind, form);
  switch (form) {
  case ScanForm::Active: return r50k_block_step(active_isa());
  case ScanForm::Scalar: return nullptr;
  case ScanForm::Portable: return r50k_block_step_portable;
  // Support is checked before the pointer is handed out, because running AVX2 code on a processor
  // without it faults; null is the same answer as for Scalar.
  case ScanForm::Avx2: return isa_supported(Isa::Avx2) ? r50k_block_step_avx2 : nullptr;
  case ScanForm::Avx512: return isa_supported(Isa::Avx512) ? r50k_block_step_avx512 : nullptr;
  }
  return nullptr;
}

namespace {
using PieceState = std::variant<R50kPieces, Cl100kPieces, Qwen2Pieces, Qwen3_5Pieces, Olmo3Pieces,
                                DeepseekV3Pieces, O200kPieces, Cl100kDigitRunsPieces>;

// Each kind must yield the alternative at its own value, since kind() casts the variant's index
// back: O200k is 6, so O200kPieces sits at index 6.
PieceState make_state(PretokenizerKind kind, const uint8_t* text, size_t length, ScanForm form) {
  const BlockStep step = block_step_for(kind, form);
  switch (kind) {
  // Leaves the switch for the R50kPieces return at the end, index 0.
  case PretokenizerKind::R50k: break;
  case PretokenizerKind::Cl100k: return Cl100kPieces(text, length, 0, step);
  case PretokenizerKind::Qwen2: return Qwen2Pieces(text, length, 0, step);
  case PretokenizerKind::Qwen3_5: return Qwen3_5Pieces(text, length, 0, step);
  case PretokenizerKind::Olmo3: return Olmo3Pieces(text, length, 0, step);
  case PretokenizerKind::DeepseekV3: return DeepseekV3Pieces(text, length);
  case PretokenizerKind::O200k: return O200kPieces(text, length, 0, step);
  case PretokenizerKind::Cl100kDigitRuns: return Cl100kDigitRunsPieces(text, length, 0, step);
  }
  return R50kPieces(text, length, 0, step);
}
} // namespace

PieceIterator::PieceIterator(PretokenizerKind kind, const uint8_t* text, size_t length,
                             ScanForm form)
    : state_(make_state(kind, text, length, form)) {}

} // namespace tessark::pretok
