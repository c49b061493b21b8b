// The instruction-set forms of the vector kernels, what this processor can
// run, and the form every kernel uses, decided once per process.
//
// One CPUID and xgetbv survey per process (the operating system must save the
// vector registers too); TESSARK_RS_ISA=scalar|avx2|avx512 forces a form, which
// is how the tests run every form on one machine. A forced form the processor
// lacks falls back to the best it has. Each kernel family (the pretokenizer
// block steps, the UTF-32 converter) takes its own form from `active_isa()`:
// the best one it has at or below it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessark {

// The forms, in increasing order of what they need. `Scalar` needs nothing
// past baseline x86-64; `Avx2` is AVX2 with BMI1/2, LZCNT and POPCNT;
// `Avx512` adds AVX-512 F, BW and VL.
enum class Isa : uint8_t { Scalar = 0, Avx2 = 1, Avx512 = 2 };

// What the survey found.
struct CpuFeatures {
  bool avx2 = false;
  bool avx512 = false;
  // AVX-512 VBMI2 (byte compress), on top of `avx512`.
  bool avx512_vbmi2 = false;
};

// This processor's features (surveyed on first use).
const CpuFeatures& cpu_features();

// Whether this processor (and operating system) can run a form.
bool isa_supported(Isa isa);

// The form in use, decided on first use: the one TESSARK_RS_ISA names when the
// processor has it, otherwise the best it has.
Isa active_isa();

// The decision itself: `forced` is TESSARK_RS_ISA's value (null when unset).
Isa choose_isa(const char* forced, const CpuFeatures& features);

// "scalar", "avx2", "avx512"; and back.
const char* isa_name(Isa isa);
std::optional<Isa> isa_for_name(std::string_view name);

} // namespace tessark
