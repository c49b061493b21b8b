// The kernel table: for every kind, its scalar matcher and its block step in
// each instruction-set form (kernels.cpp), and the one selector every scan
// takes its kernels from.
//
// The form in use is decided once per process (util/isa.hpp's active_isa:
// the processor's best, or the one TESSARK_RS_ISA forces), and the kernels of
// every kind in that form are looked up once with it.
#pragma once

#include "pretokenize/fast/block_driver.hpp"
#include "pretokenize/kind.hpp"

#include <cstdint>

namespace tessark::pretok {

// Which layer scans a text. `Active` is the form in use; the others name one
// layer, for tests and benchmarks: `Scalar` is the scalar matcher alone,
// `Portable` the block step over the portable (non-vector) masks, `Avx2` and
// `Avx512` the vector block steps.
enum class ScanForm : uint8_t { Active, Scalar, Portable, Avx2, Avx512 };

// Whether this processor can run a form (Scalar, Portable and Active always).
bool scan_form_available(ScanForm form);

// The kernels of a kind in a form. The block step is null for the scalar
// form, for a kind without block steps, and for a vector form the processor
// lacks: the pieces then come from the scalar matcher alone.
ScanKernels kernels_for(PretokenizerKind kind, ScanForm form);

} // namespace tessark::pretok
