// Pattern texts as each peer reads them, rewritten for PCRE2.
//
// Both peers parse the same syntax (the same escapes and class forms, the
// same error messages for what they refuse), but they give some constructs
// different meanings, found by running patterns through each (docs/loading.md,
// "Regex kind"):
//
// | construct            | tiktoken                     | tokenizers                        |
// |----------------------|------------------------------|-----------------------------------|
// | `X*+ X++ X?+ X{n,m}+`| possessive                   | the quantified atom repeated:
// `(?:X{n,m})+` | | `^` `$`              | start / end of the text      | start / end of a line too
// | | `\w` (and `\b`)      | Alphabetic, M, Nd, Pc, Join_Control | outside a class: L, M, N, Pc;
// inside one: as tiktoken |
//
// and each differs from PCRE2 in places: `\s` is White_Space (PCRE2 adds
// U+180E), `\d` is Nd, `\h` a hex digit, `\v` U+000B, `[[:alpha:]]` and the
// other POSIX classes ASCII, `\p{Greek}` a script (PCRE2 reads a script
// name as its extensions), long category names (`\p{Letter}`, `gc=L`),
// `\pL`, `{,n}` for `{0,n}`. The rewrite spells each construct the way PCRE2
// gives it that peer's meaning, and refuses by name what it cannot (class
// set operations, nested classes, `\W` inside a class, `(?x)`, `(?U)`).
#pragma once

#include "util/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tessark::pretok {

// Whose semantics a pattern text has: the peer that wrote the file.
enum class RegexDialect : uint8_t { Tiktoken = 0, Tokenizers = 1 };

constexpr const char* dialect_name(RegexDialect dialect) {
  return dialect == RegexDialect::Tiktoken ? "tiktoken" : "tokenizers";
}

// The PCRE2 pattern (compiled with UTF, UCP and a LF newline; MULTILINE for
// the tokenizers dialect, DOLLAR_ENDONLY for tiktoken's) that matches what
// `text` matches under `dialect`. ValueError naming the construct and its
// offset for what has no exact rewrite.
Result<std::string> pcre2_pattern(std::string_view text, RegexDialect dialect);

// Whether both peers read `text` alike: the same rewrite under both dialects
// and no ^ or $ (line anchors for tokenizers, text anchors for tiktoken).
bool same_in_both_dialects(std::string_view text);

} // namespace tessark::pretok
