// Counting within a memory budget. A count table that grows past its share of
// the budget is written to disk as a sorted run (a counts file of the same
// split) and emptied; when counting is done, the runs and what is left in
// memory are merged into exactly the counts that counting in memory gives.
//
// The budget bounds the counting tables (entries and the pretoken bytes they
// own), not the result: the merged counts hold every distinct pretoken, which
// the merge loop needs anyway (cap them with max_words).
#pragma once

#include "bpe_train/pretoken_counts.hpp"
#include "util/error.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessark::bpe_train {

struct WordCounts;

struct SpillSettings {
  // Bytes the counting tables may take together; 0: no budget, nothing is
  // written to disk.
  uint64_t memory_limit = 0;
  // The folder the runs are written in (a new folder inside it, removed when
  // counting is done); empty: $TMPDIR, else /tmp.
  std::string directory;
};

class CountSpill {
public:
  // What one table entry is taken to cost: the flat map's slot (a key view
  // and a count), its share of the free slots and the metadata.
  static constexpr uint64_t kEntryBytes = 48;
  // Runs merged at once (each mapped while merged): more are first merged
  // in groups of this many into larger runs.
  static constexpr size_t kMaxOpenRuns = 64;

  // `tables`: how many count tables may be live at once (each gets an equal
  // share, half the budget in all, leaving the other half to tables being
  // summed); `split`: the kind key recorded in the runs.
  CountSpill(const SpillSettings& settings, std::string split, size_t tables);
  ~CountSpill();
  CountSpill(const CountSpill&) = delete;
  CountSpill& operator=(const CountSpill&) = delete;

  // Whether a table of `entries` entries owning `key_bytes` bytes of keys
  // has reached its share.
  bool full(size_t entries, size_t key_bytes = 0) const {
    return entries * kEntryBytes + key_bytes >= share_;
  }
  // The most entries a table holds before it is written out (for reserves).
  size_t entries_share() const { return size_t(share_ / kEntryBytes) + 1; }

  // Writes `counts` as a sorted run and empties it. Thread-safe; the first
  // error is kept and returned by merge (counting goes on, its tables
  // emptied, so memory stays bounded).
  void spill(PretokenCounts& counts);
  // spill(counts.counts), then the key storage of `counts` let go (the
  // inputs they point into are kept, for WordCounts::unchanged).
  void spill(WordCounts& counts);
  // spill(counts) when the table is full.
  void check(WordCounts& counts);

  bool spilled() const { return runs_written_.load(std::memory_order_relaxed) > 0; }

  // The counts of every run and of `rest` summed, keys owned by the result;
  // the runs are removed. `rest` as it is when nothing was spilled. With
  // `max_words`, only the words keep_most_frequent would keep are held: a
  // first pass over the runs finds the cut from the counts alone.
  // ValueError when a sum passes 2**64 - 1; the first write error of spill
  // (an OSError naming the run) otherwise.
  Result<WordCounts> merge(WordCounts&& rest, std::optional<uint64_t> max_words = std::nullopt);
  // The distinct words the last merge of runs found (before any cut).
  uint64_t distinct() const { return distinct_; }

  // For the summary line: runs written, their bytes.
  size_t runs() const { return runs_written_.load(std::memory_order_relaxed); }
  uint64_t run_bytes() const { return run_bytes_.load(std::memory_order_relaxed); }
  // The folder holding the runs (empty before the first).
  std::string folder() const;

private:
  // The folder, made on first use; empty with the error kept when it
  // cannot be made.
  std::string ensure_folder();
  void keep_error(Error error);
  void remove_runs();
  // A new run's path in the folder; empty with the error kept when the
  // folder cannot be made.
  std::string next_run_path();
  // Writes a run at `path` with the entries `fill(add)` adds through
  // add(piece, count); its size in bytes.
  template <class Fill> Result<uint64_t> write_run(const std::string& path, Fill&& fill);
  // Merges runs in groups until at most kMaxOpenRuns are left.
  Result<void> compact();

  std::string parent_;
  std::string split_;
  uint64_t share_ = 0;
  mutable std::mutex lock_;
  std::string folder_;
  std::vector<std::string> paths_;
  std::optional<Error> error_;
  std::atomic<size_t> runs_written_{0};
  std::atomic<size_t> next_run_{0};
  uint64_t distinct_ = 0;
  std::atomic<uint64_t> run_bytes_{0};
};

} // namespace tessark::bpe_train
