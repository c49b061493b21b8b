// The instruction-set form every kernel runs: the decision from
// TESSARK_RS_ISA and the processor's features, and its reach (the pretokenizer
// block steps and the UTF-32 converter take their form from the one decision).
#include "pretokenize/kernels.hpp"
#include "util/isa.hpp"
#include "util/utf32_to_utf8.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tessark {
namespace {

TEST(Isa, ForcedFormIsTakenWhenThereAndTheBestOtherwise) {
  const CpuFeatures none{}, avx2{.avx2 = true}, avx512{.avx2 = true, .avx512 = true};
  struct Case {
    const char* forced;
    CpuFeatures features;
    Isa want;
  };
  const Case cases[] = {
      {nullptr, none, Isa::Scalar},      {nullptr, avx2, Isa::Avx2},
      {nullptr, avx512, Isa::Avx512},    {"scalar", avx512, Isa::Scalar},
      {"avx2", avx512, Isa::Avx2},       {"avx512", avx512, Isa::Avx512},
      {"avx512", avx2, Isa::Avx2},       {"avx2", none, Isa::Scalar},
      {"AVX2", avx512, Isa::Avx512},     {"", avx2, Isa::Avx2},
      {"portable", avx512, Isa::Avx512}, {"sse2", none, Isa::Scalar},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_isa(c.forced, c.features), c.want)
        << "TESSARK_RS_ISA=" << (c.forced ? c.forced : "(unset)") << " avx2=" << c.features.avx2
        << " avx512=" << c.features.avx512;
  }
}

TEST(Isa, NamesRoundTrip) {
  for (const Isa isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512})
    EXPECT_EQ(isa_for_name(isa_name(isa)), isa);
  EXPECT_EQ(isa_for_name("avx"), std::nullopt);
}

pretok::ScanForm scan_form_of(Isa isa) {
  switch (isa) {
  case Isa::Scalar: return pretok::ScanForm::Scalar;
  case Isa::Avx2: return pretok::ScanForm::Avx2;
  case Isa::Avx512: return pretok::ScanForm::Avx512;
  }
  return pretok::ScanForm::Scalar;
}

// In a fresh process with TESSARK_RS_ISA set: every kernel family runs the
// form the one decision gives. Exits 0 when they all do.
[[noreturn]] void check_every_kernel_follows(const char* forced) {
  int wrong = 0;
  const Isa want = choose_isa(forced, cpu_features());
  if (active_isa() != want) {
    std::fprintf(stderr, "active form %s, want %s\n", isa_name(active_isa()), isa_name(want));
    ++wrong;
  }
  for (const pretok::PretokenizerKind kind : pretok::kAllKinds) {
    if (pretok::kernels_for(kind, pretok::ScanForm::Active).step !=
        pretok::kernels_for(kind, scan_form_of(want)).step) {
      std::fprintf(stderr, "%s: the block step in use is not the %s one\n", pretok::kind_name(kind),
                   isa_name(want));
      ++wrong;
    }
  }
  const Isa converter =
      want == Isa::Avx512 && utf8::utf32_to_utf8_vector_supported() ? Isa::Avx512 : Isa::Scalar;
  if (utf8::utf32_to_utf8_isa() != converter) {
    std::fprintf(stderr, "UTF-32 converter runs %s, want %s\n", isa_name(utf8::utf32_to_utf8_isa()),
                 isa_name(converter));
    ++wrong;
  }
  std::exit(wrong == 0 ? 0 : 1);
}

// The decision is made once per process, so each setting runs in a child
// (the "threadsafe" style starts it afresh, with the environment set here).
TEST(Isa, ForcedFormReachesEveryKernel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* saved = std::getenv("TESSARK_RS_ISA");
  const std::string restore = saved ? saved : "";
  for (const char* forced : {"scalar", "avx2", "avx512"}) {
    setenv("TESSARK_RS_ISA", forced, 1);
    EXPECT_EXIT(check_every_kernel_follows(forced), ::testing::ExitedWithCode(0), "")
        << "TESSARK_RS_ISA=" << forced;
  }
  if (saved) {
    setenv("TESSARK_RS_ISA", restore.c_str(), 1);
  } else {
    unsetenv("TESSARK_RS_ISA");
  }
}

} // namespace
} // namespace tessark
