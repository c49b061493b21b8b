// The pieces of a text under any kind: the scanner of the kind run over the
// text, as a callback loop dispatched once per text or as an iterator object.
#pragma once

#include "pretokenize/fast/block_driver.hpp"
#include "pretokenize/fast/cl100k_family.hpp"
#include "pretokenize/fast/deepseek_v3.hpp"
#include "pretokenize/fast/o200k.hpp"
#include "pretokenize/fast/r50k.hpp"
#include "pretokenize/kind.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>

namespace tessark::pretok {

// Whether this processor can run a form (Scalar, Portable and Active always).
bool scan_form_available(ScanForm form);

// The block step a kind uses in a form: null for the scalar form, for
// DeepseekV3 (scalar only) and for a vector form the processor lacks.
BlockStep block_step_for(PretokenizerKind kind, ScanForm form);

// Calls f(ByteSpan) for every piece of text[0, length) in order. The kind is
// dispatched once per text, so the per-piece loop is a direct one.
template <class F>
void for_each_piece(PretokenizerKind kind, ScanForm form, const uint8_t* text, size_t length,
                    F&& f) {
  const BlockStep step = block_step_for(kind, form);
  auto run = [&](auto pieces) {
    if constexpr (requires { pieces.for_each(f); }) {
      pieces.for_each(f);
    } else {
      ByteSpan piece;
      while (pieces.next(piece)) f(piece);
    }
  };
  switch (kind) {
  case PretokenizerKind::R50k: return run(R50kPieces(text, length, 0, step));
  case PretokenizerKind::Cl100k: return run(Cl100kPieces(text, length, 0, step));
  case PretokenizerKind::Qwen2: return run(Qwen2Pieces(text, length, 0, step));
  case PretokenizerKind::Qwen3_5: return run(Qwen3_5Pieces(text, length, 0, step));
  case PretokenizerKind::Olmo3: return run(Olmo3Pieces(text, length, 0, step));
  case PretokenizerKind::DeepseekV3: return run(DeepseekV3Pieces(text, length));
  case PretokenizerKind::O200k: return run(O200kPieces(text, length, 0, step));
  case PretokenizerKind::Cl100kDigitRuns: return run(Cl100kDigitRunsPieces(text, length, 0, step));
  }
}

template <class F>
void for_each_piece(PretokenizerKind kind, const uint8_t* text, size_t length, F&& f) {
  for_each_piece(kind, ScanForm::Active, text, length, std::forward<F>(f));
}

// The pieces of one text under any kind, one at a time: a tagged union of
// the scanners' iterators, for callers that cannot take a callback. The
// processor's block step (if any) is decided at creation.
class PieceIterator {
public:
  PieceIterator(PretokenizerKind kind, const uint8_t* text, size_t length,
                ScanForm form = ScanForm::Active);

  // The next piece, or false at the end of the text.
  bool next(ByteSpan& piece) {
    return std::visit([&](auto& pieces) { return pieces.next(piece); }, state_);
  }

  PretokenizerKind kind() const { return PretokenizerKind(state_.index()); }

private:
  // Alternatives in the order of the kinds' values.
  std::variant<R50kPieces, Cl100kPieces, Qwen2Pieces, Qwen3_5Pieces, Olmo3Pieces, DeepseekV3Pieces,
               O200kPieces, Cl100kDigitRunsPieces>
      state_;
};

} // namespace tessark::pretok
