// The 512-bit block masks as functions, for the callers that take them by
// pointer (the tests, the o200k block step).
#include "pretokenize/fast/mask_avx512.hpp"

namespace tessark::pretok {

[[gnu::target(TESSARK_TARGET_AVX512)]] BlockMasks block_masks_avx512(const uint8_t* block) {
  return avx512::block_masks(block);
}

[[gnu::target(TESSARK_TARGET_AVX512)]] CasedBlockMasks
cased_block_masks_avx512(const uint8_t* block) {
  return avx512::cased_block_masks(block);
}

} // namespace tessark::pretok
