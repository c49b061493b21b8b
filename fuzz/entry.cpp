// libFuzzer's entry for one target, chosen at build time (TESSARK_FUZZ_TARGET).
#include "fuzz_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return tessark::fuzz::TESSARK_FUZZ_TARGET(data, size);
}
