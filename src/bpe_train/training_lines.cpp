/*
 * Turns plain figures into the sentences reported while words are counted and pairs merged. Each
 * builder returns one string without a newline and keeps no state, so the caller decides when and
 * where it appears. Counts other than the thread count go through the comma grouping, byte sizes
 * through TransferMeter and times through format_duration, so a figure reads the same in every
 * line.
 */
#include "bpe_train/training_lines.hpp"

#include "bpe_train/pretoken_counts.hpp"
#include "util/transfer_meter.hpp"

#include <cstdio>

namespace tessark::bpe_train {

std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t k = 0; k < digits.size(); ++k) {
    // A comma goes before a digit when the digits left, this one included, are a multiple of
    // three: 1066812 gets one at k = 1 (six left) and k = 4 (three left), giving 1,066,812.
    // Without k > 0, 123456 would start with a comma.
    if (k > 0 && (digits.size() - k) % 3 == 0) out += ',';
    out += digits[k];
  }
  return out;
}

namespace {

// The cast drops any fraction of a nanosecond; 0.0457 seconds shows as "45.70ms".
std::string seconds_text(double seconds) {
  return format_duration(std::chrono::nanoseconds(int64_t(seconds * 1e9)));
}

} // namespace

std::string counting_started_line(std::string_view what, uint64_t bytes,
                                  pretok::PretokenizerKind split, size_t threads) {
  std::string line = "Counting words (" + pretok::kind_key(split) + " split) in ";
  const std::string size = TransferMeter::bytes_text(double(bytes));
  if (what.empty()) {
    line += size + " on ";
  } else {
    line += std::string(what) + ", " + size + ", on ";
  }
  line += std::to_string(threads) + (threads == 1 ? " thread" : " threads");
  return line;
}

std::string counting_done_line(const CountFigures& figures, double seconds) {
  std::string line = "Counted " + TransferMeter::bytes_text(double(figures.bytes)) + " in " +
                     seconds_text(seconds);
  // With no measured time the rate is left out, since the division would have no finite result.
  if (seconds > 0)
    line += " (" + TransferMeter::bytes_text(double(figures.bytes) / seconds) + "/s)";
  line += ": " + grouped(figures.documents) + " documents, " + grouped(figures.words) + " words, " +
          grouped(figures.distinct) + " distinct";
  return line;
}

std::string runs_merged_line(uint64_t runs, uint64_t bytes, double seconds) {
  return "Merged " + grouped(runs) + (runs == 1 ? " sorted run" : " sorted runs") +
         " spilled to disk (" + TransferMeter::bytes_text(double(bytes)) + ") in " +
         seconds_text(seconds);
}

std::string words_kept_line(uint64_t kept, uint64_t distinct) {
  return "Kept the " + grouped(kept) + " most frequent of " + grouped(distinct) +
         " distinct words (max_words)";
}

std::string merging_started_line(uint64_t distinct, uint64_t total, uint64_t alphabet,
                                 uint64_t merges) {
  return "Merging: " + grouped(distinct) + " distinct words (" + grouped(total) + " in all), " +
         grouped(alphabet) + " bytes in the alphabet, up to " + grouped(merges) + " merges";
}

std::string training_done_line(uint64_t tokens, uint64_t merges, MergeStop stop,
                               uint64_t min_frequency, double seconds) {
  std::string line = "Trained " + grouped(tokens) + " tokens (" + grouped(merges) + " merges) in " +
                     seconds_text(seconds);
  // A full vocabulary is the expected end, so it adds no reason; min_frequency is read only when
  // it stopped the loop.
  switch (stop) {
  case MergeStop::VocabularyFull: break;
  case MergeStop::NoPairs: line += "; no pair is left to merge"; break;
  case MergeStop::BelowMinFrequency:
    line += "; no pair occurs " + grouped(min_frequency) + " times or more (min_frequency)";
    break;
  }
  return line;
}

} // namespace tessark::bpe_train
