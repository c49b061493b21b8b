// The 256-bit block masks as functions, for the callers that take them by
// pointer (the tests, the o200k block step).
#include "pretokenize/fast/mask_avx2.hpp"

namespace tessark::pretok {

[[gnu::target(TESSARK_TARGET_AVX2)]] BlockMasks block_masks_avx2(const uint8_t* block) {
  return avx2::block_masks(block);
}

[[gnu::target(TESSARK_TARGET_AVX2)]] CasedBlockMasks cased_block_masks_avx2(const uint8_t* block) {
  return avx2::cased_block_masks(block);
}

} // namespace tessark::pretok
