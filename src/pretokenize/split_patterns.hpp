// The split patterns the scanners reproduce, as the texts of a tokenizer's
// Split steps, and the kind a list of such texts names. Nothing here knows a
// file format: a reader collects the texts and passes them in.
#pragma once

#include "pretokenize/kind.hpp"
#include "util/error.hpp"

#include <span>
#include <string_view>

namespace tessark::pretok {

// The kind whose scanner reproduces the Split steps with these patterns (the
// regex texts of the steps, in order, byte for byte as a tokenizer.json holds
// them after JSON unescaping): one of the five single patterns (cl100k in
// either form), or the three steps of DeepseekV3 in order. Anything else is
// "Unknown pre_tokenizer Split regexes, no fast pretokenizer for: [...]" with
// the list in debug notation.
Result<PretokenizerKind> kind_for_split_patterns(std::span<const std::string_view> patterns);

} // namespace tessark::pretok
