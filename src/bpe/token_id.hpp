// A token's id: what the engines produce and every result array holds.
#pragma once

#include <cstdint>

namespace tessark::bpe {

using TokenId = uint32_t;

} // namespace tessark::bpe
