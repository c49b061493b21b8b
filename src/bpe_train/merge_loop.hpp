// The merge loop: grows a byte-level vocabulary by repeatedly merging the most
// frequent adjacent pair of tokens, with pair counts kept in an indexed
// priority queue and corrected by deltas from only the words that contain the
// merged pair.
#pragma once

#include "bpe_train/word_count.hpp"
#include "util/error.hpp"
#include "util/progress_bar.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessark::bpe_train {

// How a winner is chosen among pairs of equal count: the smallest pair under
// the rule wins.
enum class TieBreaking : uint8_t {
  HuggingFace = 0,    // (rank(left), rank(right)); bytes ranked by their byte-level character
  RawTokenIds = 1,    // (left, right)
  AssembledBytes = 2, // (bytes of left, bytes of right)
};

Result<TieBreaking> parse_tie_breaking(std::string_view text);

// Checks done before any input is read: the vocabulary bound (an assertion
// failure) and the tie rule (ValueError).
Result<TieBreaking> check_train_arguments(uint64_t vocab_size, std::string_view tie_breaking);

struct TrainingResult {
  std::vector<std::string> vocab;                          // index = token id
  std::vector<std::pair<std::string, std::string>> merges; // creation order
};

struct TrainOptions {
  uint64_t vocab_size = 0;
  std::vector<std::string> special_tokens;
  TieBreaking tie_breaking = TieBreaking::HuggingFace;
  ProgressBar::Options progress; // `length` is set to vocab_size
};

// The effect of one merge on the pair statistics: summed count changes per
// pair, and for every pair that gained occurrences the words where it did.
struct MergeEffects {
  std::vector<std::pair<PairKey, int64_t>> deltas;
  std::vector<std::pair<PairKey, uint32_t>> new_positions; // may repeat a (pair, word)
};

// Where apply_merge gathers a merge's effects (per-thread partial sums, then
// sharded maps), kept across the merges of one training so that a merge
// allocates nothing once they have grown.
class MergeEffectsScratch {
public:
  MergeEffectsScratch();
  ~MergeEffectsScratch();
  // Lists of at most this many words are merged on the calling thread;
  // longer ones on the pool, one chunk per thread. Dispatching a merge to
  // the pool and publishing through the shared maps costs more than merging
  // a few hundred words outright, so short lists stay serial even when they
  // exceed two words per thread.
  static size_t parallel_threshold(size_t threads) {
    return std::max<size_t>(2 * threads, kMinParallelWords);
  }
  static constexpr size_t kMinParallelWords = 1024;

  struct State;
  std::unique_ptr<State> state_;
};

// Merges every leftmost non-overlapping occurrence of (left, right) into
// `new_id` in the words listed in `word_indices` (ascending, unique), and
// sets `effects` to what changed. Lists longer than the scratch's
// threshold are processed on the pool.
void apply_merge(Words& words, const std::vector<uint32_t>& word_indices, uint32_t left,
                 uint32_t right, uint32_t new_id, MergeEffectsScratch& scratch,
                 MergeEffects& effects);
MergeEffects apply_merge(Words& words, const std::vector<uint32_t>& word_indices, uint32_t left,
                         uint32_t right, uint32_t new_id);

// Runs the merge loop over prepared words: reports "Starting merges" as an
// output line, then the states of its progress bar.
TrainingResult run_merge_loop(TrainingWords&& words, const TrainOptions& options,
                              Reporter& reporter);

// Counting, word building and the merge loop, reporting to `reporter`.
Result<TrainingResult> train_bpe(const TrainInput& input, const TrainOptions& options,
                                 std::optional<std::string_view> separator, Reporter& reporter);

} // namespace tessark::bpe_train
