// Extended grapheme clusters (the default boundaries of Unicode text
// segmentation), found one cluster at a time from a known cluster start. The
// charsmap normalization works on clusters, so this sits next to it.
//
// The break properties come from ICU (Grapheme_Cluster_Break and
// Extended_Pictographic). Invalid UTF-8 bytes are clusters of their own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessark::bpe {

// The end of the cluster that starts at `pos` (pos < n).
size_t grapheme_end(const uint8_t* s, size_t n, size_t pos);

} // namespace tessark::bpe
