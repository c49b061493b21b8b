#include "bpe_train/count_spill.hpp"

#include "bpe_train/counts_file.hpp"
#include "bpe_train/word_count.hpp"
#include "input/file_source.hpp"
#include "util/file.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <queue>
#include <span>

namespace tessark::bpe_train {

CountSpill::CountSpill(const SpillSettings& settings, std::string split, size_t tables)
    : parent_(settings.directory), split_(std::move(split)),
      share_(settings.memory_limit / (2 * std::max<size_t>(tables, 1))) {
  if (parent_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    parent_ = tmp && *tmp ? tmp : "/tmp";
  }
}

CountSpill::~CountSpill() { remove_runs(); }

std::string CountSpill::folder() const {
  std::lock_guard guard(lock_);
  return folder_;
}

void CountSpill::keep_error(Error error) {
  std::lock_guard guard(lock_);
  if (!error_) error_ = std::move(error);
}

std::string CountSpill::ensure_folder() {
  std::lock_guard guard(lock_);
  if (!folder_.empty() || error_) return folder_;
  std::string name = parent_ + "/tessark-counts-XXXXXX";
  if (!::mkdtemp(name.data())) {
    const int code = errno;
    error_ = file::file_error(
        parent_, "cannot make a folder for counting runs: " + file::system_reason(code), code);
    return {};
  }
  folder_ = std::move(name);
  return folder_;
}

std::string CountSpill::next_run_path() {
  const std::string folder = ensure_folder();
  if (folder.empty()) return {};
  return folder + "/run-" + std::to_string(next_run_.fetch_add(1, std::memory_order_relaxed)) +
         ".tskc";
}

void CountSpill::spill(PretokenCounts& counts) {
  if (counts.empty()) return;
  const std::vector<std::pair<std::string_view, uint64_t>> entries = sorted_entries(counts);
  counts = PretokenCounts();
  std::string path = next_run_path();
  if (path.empty()) return;
  Result<uint64_t> written = write_run(path, [&](auto&& add) -> Result<void> {
    for (const auto& [piece, count] : entries)
      if (auto added = add(piece, count); !added) return added;
    return {};
  });
  if (!written) {
    keep_error(std::move(written.error()));
    return;
  }
  runs_written_.fetch_add(1, std::memory_order_relaxed);
  run_bytes_.fetch_add(*written, std::memory_order_relaxed);
  std::lock_guard guard(lock_);
  paths_.push_back(std::move(path));
}

void CountSpill::spill(WordCounts& counts) {
  spill(counts.counts);
  counts.arenas.clear();
}

void CountSpill::check(WordCounts& counts) {
  if (full(counts.counts.size(), counts.key_bytes())) spill(counts);
}

void CountSpill::remove_runs() {
  std::lock_guard guard(lock_);
  for (const std::string& path : paths_) ::unlink(path.c_str());
  paths_.clear();
  if (!folder_.empty()) ::rmdir(folder_.c_str());
  folder_.clear();
}

namespace {

// One sorted source of a merge: a run on disk, or entries held in memory.
struct MergeSource {
  std::optional<CountsCursor> cursor;
  std::span<const std::pair<std::string_view, uint64_t>> entries;
  size_t at = 0;
  std::pair<std::string_view, uint64_t> current;

  // Moves to the next entry; false at the end.
  Result<bool> advance() {
    if (!cursor) {
      if (at == entries.size()) return false;
      current = entries[at++];
      return true;
    }
    auto entry = cursor->next();
    if (!entry) return fail(std::move(entry.error()));
    if (!*entry) return false;
    current = **entry;
    return true;
  }
};

// Every pretoken of `sources` once, in ascending byte order, with its counts
// summed, to `emit(piece, sum)` (piece valid during the call).
template <class Emit> Result<void> merge_sources(std::vector<MergeSource>& sources, Emit&& emit) {
  auto later = [&](size_t a, size_t b) {
    return sources[a].current.first > sources[b].current.first;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
  for (size_t k = 0; k < sources.size(); ++k) {
    auto more = sources[k].advance();
    if (!more) return fail(std::move(more.error()));
    if (*more) heap.push(k);
  }
  while (!heap.empty()) {
    // Each source holds a pretoken once, so every source holding `piece` is
    // on top now; the views stay valid until their source advances, and
    // `piece`'s own source advances last.
    const size_t first = heap.top();
    heap.pop();
    const std::string_view piece = sources[first].current.first;
    uint64_t sum = sources[first].current.second;
    while (!heap.empty() && sources[heap.top()].current.first == piece) {
      const size_t k = heap.top();
      heap.pop();
      const uint64_t count = sources[k].current.second;
      if (sum > UINT64_MAX - count)
        return fail("the count of " + quoted(piece) + " passes 2**64 - 1", ErrorKind::Value);
      sum += count;
      auto more = sources[k].advance();
      if (!more) return fail(std::move(more.error()));
      if (*more) heap.push(k);
    }
    if (auto emitted = emit(piece, sum); !emitted) return emitted;
    auto more = sources[first].advance();
    if (!more) return fail(std::move(more.error()));
    if (*more) heap.push(first);
  }
  return {};
}

// The runs at `paths` mapped, as merge sources (the files kept in `files`).
Result<std::vector<MergeSource>> open_runs(std::span<const std::string> paths,
                                           std::vector<input::LoadedFile>& files) {
  std::vector<MergeSource> sources;
  files.reserve(files.size() + paths.size());
  for (const std::string& path : paths) {
    auto file = input::LoadedFile::map(path);
    if (!file) return fail(std::move(file.error()));
    file->advise_sequential();
    auto cursor = CountsCursor::open(file->bytes());
    if (!cursor) return fail(Error(path + ": " + cursor.error().message(), ErrorKind::Value));
    files.push_back(std::move(*file));
    sources.push_back({std::move(*cursor), {}, 0, {}});
  }
  return sources;
}

} // namespace

template <class Fill> Result<uint64_t> CountSpill::write_run(const std::string& path, Fill&& fill) {
  auto writer = CountsFileWriter::create(path, split_);
  if (!writer) return fail(std::move(writer.error()));
  auto add = [&](std::string_view piece, uint64_t count) { return writer->add(piece, count); };
  Result<void> done = fill(add);
  const uint64_t size = writer->size() + 4; // and the checksum
  if (done) done = writer->finish();
  if (!done) {
    // Whatever was written of it is no run: it goes now, not with the others.
    ::unlink(path.c_str());
    return fail(std::move(done.error()));
  }
  return size;
}

Result<void> CountSpill::compact() {
  // Runs are merged kMaxOpenRuns at a time into one run until no more than
  // that are left: each merge maps only that many files.
  std::vector<std::string> paths;
  {
    std::lock_guard guard(lock_);
    paths = paths_;
  }
  while (paths.size() > kMaxOpenRuns) {
    const std::span<const std::string> group(paths.data(), kMaxOpenRuns);
    std::string path = next_run_path();
    if (path.empty()) break;
    std::vector<input::LoadedFile> files;
    auto sources = open_runs(group, files);
    if (!sources) return fail(std::move(sources.error()));
    Result<uint64_t> written =
        write_run(path, [&](auto&& add) { return merge_sources(*sources, add); });
    if (!written) return fail(std::move(written.error()));
    files.clear();
    for (const std::string& old : group) ::unlink(old.c_str());
    paths.erase(paths.begin(), paths.begin() + ptrdiff_t(kMaxOpenRuns));
    paths.push_back(std::move(path));
    std::lock_guard guard(lock_);
    paths_ = paths;
  }
  std::lock_guard guard(lock_);
  if (error_) return fail(std::move(*error_));
  return {};
}

namespace {

// Where max_words cuts: every word counted more than `threshold` is kept,
// and of those counted exactly `threshold`, the first `at_cut` in byte order.
struct FrequencyCut {
  uint64_t threshold = 0;
  uint64_t at_cut = UINT64_MAX;
};

// The cut keeping `max_words` of the words whose counts `histogram` holds
// (count -> how many words have it).
FrequencyCut cut_for(const boost::unordered_flat_map<uint64_t, uint64_t>& histogram,
                     uint64_t max_words) {
  std::vector<std::pair<uint64_t, uint64_t>> by_count(histogram.begin(), histogram.end());
  std::sort(by_count.begin(), by_count.end(), std::greater<>());
  uint64_t kept = 0;
  for (const auto& [count, words] : by_count) {
    if (kept + words >= max_words) return {count, max_words - kept};
    kept += words;
  }
  return {}; // every word fits
}

} // namespace

Result<WordCounts> CountSpill::merge(WordCounts&& rest, std::optional<uint64_t> max_words) {
  if (auto compacted = compact(); !compacted) return fail(std::move(compacted.error()));
  if (!spilled()) return std::move(rest);
  std::vector<std::string> paths;
  {
    std::lock_guard guard(lock_);
    paths = paths_;
  }
  const std::vector<std::pair<std::string_view, uint64_t>> left = sorted_entries(rest.counts);
  // The runs and what is left in memory, from their first entries.
  std::vector<input::LoadedFile> files;
  auto sources = [&]() -> Result<std::vector<MergeSource>> {
    files.clear();
    auto opened = open_runs(paths, files);
    if (opened) opened->push_back({std::nullopt, left, 0, {}});
    return opened;
  };
  // With max_words, a first pass finds the cut from the counts alone, so
  // that only the kept words are ever held.
  FrequencyCut cut;
  distinct_ = 0;
  if (max_words) {
    boost::unordered_flat_map<uint64_t, uint64_t> histogram;
    auto first = sources();
    if (!first) return fail(std::move(first.error()));
    auto counted = merge_sources(*first, [&](std::string_view, uint64_t count) -> Result<void> {
      ++histogram[count];
      return {};
    });
    if (!counted) return fail(std::move(counted.error()));
    cut = cut_for(histogram, *max_words);
  }
  auto second = sources();
  if (!second) return fail(std::move(second.error()));
  WordCounts out;
  out.mapped = std::move(rest.mapped);
  auto arena = std::make_unique<KeyArena>();
  auto merged = merge_sources(*second, [&](std::string_view piece, uint64_t count) -> Result<void> {
    ++distinct_;
    if (count < cut.threshold || (count == cut.threshold && cut.at_cut == 0)) return {};
    if (count == cut.threshold) --cut.at_cut;
    out.counts.emplace(arena->copy(piece), count);
    return {};
  });
  if (!merged) return fail(std::move(merged.error()));
  out.arenas.push_back(std::move(arena));
  files.clear();
  remove_runs();
  return out;
}

} // namespace tessark::bpe_train
