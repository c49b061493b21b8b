// SHA-256 digests (OpenSSL's libcrypto), used to recognise well-known files
// by their contents.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessark {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// The digest as 64 lowercase hexadecimal digits, as `sha256sum` prints it.
std::string sha256_hex(std::string_view bytes);

} // namespace tessark
