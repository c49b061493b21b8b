// The character-class masks of a 64-byte block (and the case masks): the AVX2
// and AVX-512 forms give the portable form's masks, bit for bit, on arbitrary
// bytes.
#include "pretokenize/fast/mask.hpp"
#include "random_text.hpp"
#include "util/isa.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tessark::pretok {
namespace {

TEST(BlockMasks, VectorFormsMatchPortable) {
  testing::RandomText random(11);
  for (int k = 0; k < 2000; ++k) {
    const std::string bytes = random.bytes(64) + std::string(64, '\0');
    const auto* block = reinterpret_cast<const uint8_t*>(bytes.data());
    const CasedBlockMasks want = cased_block_masks_portable(block);
    auto same = [&](const BlockMasks& got) {
      return std::memcmp(&got, &want.block, sizeof want.block) == 0;
    };
    auto same_cased = [&](const CasedBlockMasks& got) {
      return same(got.block) && std::memcmp(&got.cases, &want.cases, sizeof want.cases) == 0;
    };
    if (isa_supported(Isa::Avx2)) {
      ASSERT_TRUE(same(block_masks_avx2(block)));
      ASSERT_TRUE(same_cased(cased_block_masks_avx2(block)));
    }
    if (isa_supported(Isa::Avx512)) {
      ASSERT_TRUE(same(block_masks_avx512(block)));
      ASSERT_TRUE(same_cased(cased_block_masks_avx512(block)));
    }
  }
}

} // namespace
} // namespace tessark::pretok
