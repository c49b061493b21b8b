#include "util/crc32.hpp"

#include <isa-l/crc.h>
#include <zlib.h>

#include <algorithm>

namespace tessark::crc {

uint32_t crc32(std::string_view bytes, uint32_t crc) {
  // ISA-L takes lengths as uint64_t but its callers' buffers as unsigned
  // char*; pieces keep any length in range.
  constexpr size_t kPiece = size_t(1) << 30;
  for (size_t at = 0; at < bytes.size(); at += kPiece)
    crc = crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(bytes.data() + at),
                          std::min(kPiece, bytes.size() - at));
  return crc;
}

uint32_t crc32_combine(uint32_t a, uint32_t b, uint64_t b_length) {
  return uint32_t(crc32_combine64(uLong(a), uLong(b), z_off64_t(b_length)));
}

} // namespace tessark::crc
