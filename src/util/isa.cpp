/*
 * Decides which instruction-set level to use. survey combines the CPUID feature bits with the
 * register state the operating system has enabled, cpu_features keeps that result for the whole
 * process, and choose_isa picks a level from it. active_isa chooses once, so changing the
 * environment variable after its first call has no effect.
 */
#include "util/isa.hpp"

#include <cpuid.h>

#include <cstdlib>

namespace tessark {
namespace {

uint64_t xgetbv0() {
  uint32_t eax, edx;
  __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
  return uint64_t(edx) << 32 | eax;
}

CpuFeatures survey() {
  CpuFeatures f;
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return f;
  const bool popcnt = ecx >> 23 & 1;
  const bool osxsave = ecx >> 27 & 1;
  // xgetbv is an invalid instruction unless the system has set OSXSAVE, so this return has to come
  // before it.
  if (!osxsave || !popcnt) return f;
  const uint64_t xcr0 = xgetbv0();
  // An XCR0 of 0x07 passes only the first test; 0xE7 passes both.
  const bool os_avx = (xcr0 & 0x6) == 0x6;                // XMM and YMM state
  const bool os_avx512 = os_avx && (xcr0 & 0xE0) == 0xE0; // opmask, ZMM halves
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return f;
  const bool bmi1 = ebx >> 3 & 1, avx2 = ebx >> 5 & 1, bmi2 = ebx >> 8 & 1;
  const bool avx512f = ebx >> 16 & 1, avx512bw = ebx >> 30 & 1, avx512vl = ebx >> 31 & 1;
  const bool vbmi2 = ecx >> 6 & 1;
  // Stays false when the extended leaf is absent, which rules out both vector levels.
  bool lzcnt = false;
  if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx)) lzcnt = ecx >> 5 & 1;
  const bool scalar_extras = bmi1 && bmi2 && lzcnt && popcnt;
  f.avx2 = os_avx && avx2 && scalar_extras;
  f.avx512 = os_avx512 && avx512f && avx512bw && avx512vl && scalar_extras;
  f.avx512_vbmi2 = f.avx512 && vbmi2;
  return f;
}

bool supported_by(Isa isa, const CpuFeatures& features) {
  switch (isa) {
  case Isa::Scalar: return true;
  case Isa::Avx2: return features.avx2;
  case Isa::Avx512: return features.avx512;
  }
  return false;
}

} // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures features = survey();
  return features;
}

bool isa_supported(Isa isa) { return supported_by(isa, cpu_features()); }

Isa choose_isa(const char* forced, const CpuFeatures& features) {
  if (forced) {
    // An unknown or unsupported name is not an error: it falls through to the best detected level.
    const std::optional<Isa> named = isa_for_name(forced);
    if (named && supported_by(*named, features)) return *named;
  }
  if (features.avx512) return Isa::Avx512;
  if (features.avx2) return Isa::Avx2;
  return Isa::Scalar;
}

Isa active_isa() {
  static const Isa isa = choose_isa(std::getenv("TESSARK_RS_ISA"), cpu_features());
  return isa;
}

const char* isa_name(Isa isa) {
  switch (isa) {
  case Isa::Scalar: return "scalar";
  case Isa::Avx2: return "avx2";
  case Isa::Avx512: return "avx512";
  }
  return "?";
}

std::optional<Isa> isa_for_name(std::string_view name) {
  for (const Isa isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512})
    if (name == isa_name(isa)) return isa;
  return std::nullopt;
}

} // namespace tessark
