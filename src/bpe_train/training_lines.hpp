// The lines training shows people: what counting reads and what it found,
// what the merge loop starts from and how training ended. Plain figures
// (bytes, documents, words, merges, seconds), nothing of the types inside.
#pragma once

#include "pretokenize/kind.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tessark::bpe_train {

// "1,066,812"
std::string grouped(uint64_t n);

// "Counting words (o200k split) in 3 files, 42.3 MB, on 8 threads"; `what`
// names the input ("3 files", a quoted path) or is empty for bytes given
// directly ("... in 42.3 MB on 8 threads").
std::string counting_started_line(std::string_view what, uint64_t bytes,
                                  pretok::PretokenizerKind split, size_t threads);

struct CountFigures {
  uint64_t bytes = 0, documents = 0, words = 0, distinct = 0;
};
// "Counted 42.3 MB in 1.20s (35.2 MB/s): 12,345 documents, 9,412,345 words,
// 1,066,812 distinct"
std::string counting_done_line(const CountFigures& figures, double seconds);

// "Merged 12 sorted runs spilled to disk (345.6 MB) in 2.10s"
std::string runs_merged_line(uint64_t runs, uint64_t bytes, double seconds);

// "Kept the 500,000 most frequent of 1,066,812 distinct words (max_words)"
std::string words_kept_line(uint64_t kept, uint64_t distinct);

// "Merging: 1,066,812 distinct words (9,412,345 in all), 256 bytes in the
// alphabet, up to 31,743 merges"
std::string merging_started_line(uint64_t distinct, uint64_t total, uint64_t alphabet,
                                 uint64_t merges);

// Why the merge loop stopped.
enum class MergeStop : uint8_t { VocabularyFull, NoPairs, BelowMinFrequency };

// "Trained 32,000 tokens (31,743 merges) in 3.10s", and when the loop ended
// before the vocabulary was full, why: "; no pair is left to merge" or "; no
// pair occurs 5 times or more (min_frequency)".
std::string training_done_line(uint64_t tokens, uint64_t merges, MergeStop stop,
                               uint64_t min_frequency, double seconds);

} // namespace tessark::bpe_train
