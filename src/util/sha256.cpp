/*
 * Hashes a byte string in one OpenSSL call and spells digests in hexadecimal.
 */
#include "util/sha256.hpp"

#include <openssl/sha.h>

namespace tessark {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest;
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const Sha256Digest digest = sha256(bytes);
  std::string out;
  out.reserve(2 * digest.size());
  for (const uint8_t b : digest) {
    // The high four bits come first: 0xAF gives 'a', then 'f'.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

} // namespace tessark
