// Small tokenizer.json documents for the reader and builder tests.
#pragma once

#include <string>
#include <string_view>

namespace tessark::testing {

// A model with the given members, inside a document with `extra` top-level members.
inline std::string doc(std::string_view model, std::string_view extra = "") {
  std::string out = R"({"model":{)";
  out += model;
  out += '}';
  if (!extra.empty()) {
    out += ',';
    out += extra;
  }
  out += '}';
  return out;
}

} // namespace tessark::testing
