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
#include <span>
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

// The settings of one training, with the meanings of `tokenizers`'
// BpeTrainer where it has them.
struct TrainOptions {
  // At most this many tokens: special tokens, the alphabet, marked symbols
  // and merged tokens.
  uint64_t vocab_size = 0;
  std::vector<std::string> special_tokens;
  // The special tokens take the first ids (BpeTrainer's place), else the ids
  // right after the alphabet.
  bool special_tokens_first = false;
  TieBreaking tie_breaking = TieBreaking::HuggingFace;
  // The loop stops when no pair occurs at least this often (and at least
  // once).
  uint64_t min_frequency = 0;
  // A pair whose joined token would cover this many bytes of text or more
  // is never merged, pairs of two first symbols excepted: BpeTrainer's
  // max_token_length, which keeps tokens shorter than the bound (bytes
  // stand for one character each; marks do not count). No bound when absent.
  std::optional<uint64_t> max_token_length;
  SymbolOptions symbols;
  ProgressBar::Options progress; // `length` and `unit` are set by the loop
};

// Which new pairs a merge counts. With a length bound, a pair whose joined
// token would cover `max_length` bytes or more is left out (it could never
// be merged); pairs of two first symbols are counted before any merge and
// are never new.
struct PairFilter {
  const uint32_t* lengths = nullptr; // bytes of text each token id covers; null: no bound
  uint32_t first_merged_id = 0;
  uint64_t max_length = 0;

  bool counts(uint32_t x, uint32_t y) const {
    return !lengths || (x < first_merged_id && y < first_merged_id) ||
           uint64_t(lengths[x]) + lengths[y] < max_length;
  }
};

// The effect of one merge on the pair statistics: summed count changes per
// pair, and for every pair that gained occurrences the words where it did.
struct MergeEffects {
  std::vector<std::pair<PairKey, int64_t>> deltas;
  std::vector<std::pair<PairKey, uint32_t>> new_positions; // may repeat a (pair, word)
};

// What one merge of (left, right) into `new_id` changed, summed by the other
// symbol of each changed pair. Occurrences leave pairs (s, left) and
// (right, s) and come to (s, new) and (new, s), so four arrays indexed by
// symbol id hold every change, each with the symbols it touched, and the
// words where (s, new) or (new, s) gained an occurrence are listed by s.
// Rewriting words hashes nothing: only the distinct pairs a merge changed
// are looked up afterwards, once each.
struct MergeTally {
  enum Side : uint8_t { BeforeLeft, RightAfter, BeforeNew, NewAfter };
  struct Sums {
    std::vector<int64_t> sum;
    std::vector<uint32_t> seen; // the tally's epoch when sum[s] is live
    std::vector<uint32_t> touched;
  };
  std::array<Sums, 4> sides;
  std::vector<std::pair<uint32_t, uint32_t>> gained_before, gained_after; // (s, word)
  uint32_t left = 0, right = 0, new_id = 0;
  uint32_t epoch = 0;

  // Clears the tally for a merge over symbols below `symbols`.
  void start(size_t symbols, uint32_t left, uint32_t right, uint32_t new_id);
  [[gnu::always_inline]] void add(Side side, uint32_t s, int64_t amount) {
    Sums& sums = sides[side];
    if (sums.seen[s] != epoch) {
      sums.seen[s] = epoch;
      sums.sum[s] = 0;
      sums.touched.push_back(s);
    }
    sums.sum[s] += amount;
  }
  // The pair of side `side` whose other symbol is `s`.
  PairKey key(Side side, uint32_t s) const {
    switch (side) {
    case BeforeLeft: return pair_key(s, left);
    case RightAfter: return pair_key(right, s);
    case BeforeNew: return pair_key(s, new_id);
    case NewAfter: return pair_key(new_id, s);
    }
    return 0;
  }
  // Adds another tally of the same merge (a chunk's) into this one.
  void absorb(const MergeTally& other);
  // The changes as pairs (for tests and diagnostics).
  MergeEffects effects() const;
};

// Where apply_merge gathers a merge's changes (one tally per chunk of a
// long word list, then their sum), kept across the merges of one training
// so that a merge allocates nothing once they have grown.
struct MergeEffectsScratch {
  // Lists of at most this many words are merged on the calling thread;
  // longer ones on the pool, one chunk per thread. Dispatching a merge to
  // the pool and summing the chunks' tallies costs more than merging a few
  // hundred words outright, so short lists stay serial even when they
  // exceed two words per thread.
  static size_t parallel_threshold(size_t threads) {
    return std::max<size_t>(2 * threads, kMinParallelWords);
  }
  static constexpr size_t kMinParallelWords = 1024;

  MergeTally total; // the last merge's changes
  std::vector<MergeTally> chunks;
};

// Merges every leftmost non-overlapping occurrence of (left, right) into
// `new_id` in the words listed in `word_indices` (ascending, unique), and
// leaves in `scratch.total` what changed among the pairs `filter` counts.
// Every symbol of the words is below `symbols`. Lists longer than the
// scratch's threshold are processed on the pool.
void apply_merge(Words& words, std::span<const uint32_t> word_indices, uint32_t left,
                 uint32_t right, uint32_t new_id, size_t symbols, MergeEffectsScratch& scratch,
                 const PairFilter& filter = {});
MergeEffects apply_merge(Words& words, std::span<const uint32_t> word_indices, uint32_t left,
                         uint32_t right, uint32_t new_id);

// Runs the merge loop over prepared words (built with options.symbols):
// reports a line when it starts, the states of its progress bar and a line
// when it is done. A merge whose joined bytes are already a token (the
// same bytes reached by another pair) gives that token's id, as in
// BpeTrainer, and adds no entry to the vocabulary.
TrainingResult run_merge_loop(TrainingWords&& words, const TrainOptions& options,
                              Reporter& reporter);

// Counting, word building and the merge loop, reporting to `reporter`.
Result<TrainingResult> train_bpe(const TrainInput& input, const CountSettings& counting,
                                 const TrainOptions& options, Reporter& reporter);

} // namespace tessark::bpe_train
