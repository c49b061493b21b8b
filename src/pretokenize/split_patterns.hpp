// The split patterns the scanners reproduce, as pattern texts, and the kind a
// list of such texts names. Nothing here knows a file format: a reader
// collects the texts and passes them in.
//
// A text means what the regex engine that runs it makes of it, and the two
// peers differ: tiktoken (a rank file's pattern) reads "\p{N}{1,3}+" as a
// possessive group of at most three numbers, `tokenizers` (a tokenizer.json
// Split step) as a repeated group, any run of numbers. So the possessive
// cl100k texts are Cl100k for tiktoken and Cl100kDigitRuns for `tokenizers`.
// The plain 114-byte cl100k text cuts a whitespace run that holds a line
// break and ends the text after its last line break (it has no "\s++$"),
// which is what the olmo3 text does; it is Olmo3 for both.
#pragma once

#include "pretokenize/kind.hpp"
#include "pretokenize/regex_split.hpp"
#include "util/error.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::pretok {

// Whose regex engine a pattern text is written for.
enum class PatternReader : uint8_t { Tiktoken, Tokenizers };

// The kind whose scanner reproduces the Split steps with these patterns (the
// regex texts of the steps, in order, byte for byte as a tokenizer.json holds
// them after JSON unescaping), as `tokenizers` reads them: one of the single
// pattern texts, or the three steps of DeepseekV3 in order. Anything else is
// "Unknown pre_tokenizer Split regexes, no fast pretokenizer for: [...]" with
// the list in debug notation.
Result<PretokenizerKind> kind_for_split_patterns(std::span<const std::string_view> patterns);

// The kind of one pattern as tiktoken reads it: a kind's key ("r50k",
// "cl100k", "o200k", ..., kind_key) or one of the single pattern texts.
// Anything else is ValueError "unknown pattern ...".
Result<PretokenizerKind> kind_for_pattern(std::string_view key_or_text);

// The pattern texts `reader` reads as `kind`, what saving a tokenizer
// writes: for `tokenizers` the regexes of its Split steps in order (one, or
// DeepseekV3's three), for tiktoken its one pattern. Empty when that reader
// has no text for the kind (tiktoken: DeepseekV3 and Cl100kDigitRuns).
// Each text maps back to `kind` under the functions above.
std::vector<std::string_view> pattern_texts(PretokenizerKind kind, PatternReader reader);

// A split as a tokenizer holds it: a kind, and for the Regex kind its
// compiled steps.
struct Split {
  PretokenizerKind kind = PretokenizerKind::R50k;
  std::shared_ptr<const RegexSplit> regex;
};

// The split of a tokenizer.json's Split steps: the kind of
// kind_for_split_patterns when there is one, else the Regex kind with the
// tokenizers dialect (the error of RegexSplit::compile when a step does not
// compile).
Result<Split> split_for_split_patterns(std::span<const std::string_view> patterns);

// The split of tiktoken's pat_str (or a kind's key): the kind of
// kind_for_pattern when there is one, else the Regex kind with the tiktoken
// dialect; a bare word that names no kind is kind_for_pattern's error.
Result<Split> split_for_pattern(std::string_view key_or_text);

// What saving writes for a split: pattern_texts for a scanner's kind; the
// Regex kind's texts for its own reader, and for the other one when they
// read them alike (same_in_both_dialects). Empty when `reader` has none.
std::vector<std::string_view> split_texts(const Split& split, PatternReader reader);

// A split's name in messages: its kind's key, or "regex" and its texts.
std::string split_name(const Split& split);

} // namespace tessark::pretok
