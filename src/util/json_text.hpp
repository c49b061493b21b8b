// Writing JSON text: string literals with the escapes JSON requires. The
// tokenizer.json writers build their documents with it, members in a fixed
// order, so equal models give equal bytes.
#pragma once

#include <string>
#include <string_view>

namespace tessark::json {

// Appends `text` (valid UTF-8) as a JSON string literal: quotes, backslash
// and control characters escaped, everything else as is.
void append_string(std::string& out, std::string_view text);

inline std::string string_literal(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

} // namespace tessark::json
