// CRC-32 as zlib, gzip and Python's zlib.crc32 compute it, so a checksum
// this module records can be checked with the standard library. ISA-L's
// folding kernel (about 30 GB/s on one core here, against zlib's 7) does the
// bytes; zlib combines the checksums of consecutive pieces.
#pragma once

#include <cstdint>
#include <string_view>

namespace tessark::crc {

// The CRC-32 of `bytes` following bytes whose CRC-32 was `crc` (0 to start).
uint32_t crc32(std::string_view bytes, uint32_t crc = 0);

// The CRC-32 of a || b from crc32(a), crc32(b) and b's length.
uint32_t crc32_combine(uint32_t a, uint32_t b, uint64_t b_length);

} // namespace tessark::crc
