// Strict base64 (RFC 4648, standard alphabet): the length must be a multiple
// of 4, "=" padding is required and only at the end, and the unused bits of
// the last symbol must be zero. Anything else is refused.
#pragma once

#include "util/error.hpp"

#include <string>
#include <string_view>

namespace tessark {

Result<std::string> base64_decode(std::string_view text);

// Appends the padded base64 of `bytes` to `out` (what base64_decode reads).
void append_base64(std::string_view bytes, std::string& out);

} // namespace tessark
