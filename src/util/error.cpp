/*
 * Builds the text of error messages: the full report of an error with its causes and source
 * position, and the escaped forms of strings and bytes that messages embed. The quoting walks
 * UTF-8 with ICU and copies only printable characters unchanged.
 */
#include "util/error.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdio>

namespace tessark {
namespace {

// Recurses before moving to the next sibling, so a cause's own causes follow it directly, all at
// the same indentation.
void append_causes(const Error& error, std::string& out) {
  for (const Error& cause : error.causes()) {
    out += "\n    ";
    out += cause.message();
    append_causes(cause, out);
  }
}

bool is_printable(UChar32 cp) {
  // Must come before the switch, because the plain space is itself a U_SPACE_SEPARATOR; others
  // such as U+00A0 get escaped.
  if (cp == ' ') return true;
  switch (u_charType(cp)) {
  case U_CONTROL_CHAR:
  case U_FORMAT_CHAR:
  case U_UNASSIGNED:
  case U_LINE_SEPARATOR:
  case U_PARAGRAPH_SEPARATOR:
  case U_SPACE_SEPARATOR:
  case U_PRIVATE_USE_CHAR:
  case U_SURROGATE: return false;
  default: return true;
  }
}

} // namespace

std::string Error::report() const {
  std::string out = message_;
  if (!causes_.empty()) {
    out += "\n\nCaused by:";
    append_causes(*this, out);
  }
  char position[64];
  std::snprintf(position, sizeof position, ":%u:%u", static_cast<unsigned>(where_.line()),
                static_cast<unsigned>(where_.column()));
  out += "\n\nLocation:\n    ";
  out += where_.file_name();
  out += position;
  return out;
}

std::string hex_byte(unsigned char byte) {
  char text[5];
  std::snprintf(text, sizeof text, "0x%02x", byte);
  return text;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    UChar32 cp;
    const size_t start = i;
    U8_NEXT(s, i, n, cp);
    char escape[16];
    if (cp < 0) {
      for (size_t k = start; k < i; ++k) {
        std::snprintf(escape, sizeof escape, "\\x%02x", s[k]);
        out += escape;
      }
      continue;
    }
    switch (cp) {
    case '"': out += "\\\""; continue;
    case '\\': out += "\\\\"; continue;
    case '\t': out += "\\t"; continue;
    case '\r': out += "\\r"; continue;
    case '\n': out += "\\n"; continue;
    case '\0': out += "\\0"; continue;
    default: break;
    }
    if (is_printable(cp)) {
      out.append(text.substr(start, i - start));
    } else {
      std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(cp));
      out += escape;
    }
  }
  out += '"';
  return out;
}

} // namespace tessark
