#include "bpe_train/word_count.hpp"

#include "bpe/byte_alphabet.hpp"
#include "bpe_train/count_spill.hpp"
#include "bpe_train/training_lines.hpp"
#include "input/documents.hpp"
#include "input/jsonl.hpp"
#include "pretokenize/pieces.hpp"
#include "util/file.hpp"
#include "util/thread_pool.hpp"

#include <oneapi/tbb/enumerable_thread_specific.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <numeric>

namespace tessark::bpe_train {

std::string_view KeyArena::copy(std::string_view bytes) {
  if (used_ + bytes.size() > capacity_) {
    // Blocks grow from 64 KiB to 1 MiB, so the many small maps of a file
    // source with many small files stay small.
    const size_t next =
        blocks_.empty() ? size_t(64) << 10 : std::min(capacity_ * 2, size_t(1) << 20);
    capacity_ = std::max(next, bytes.size());
    blocks_.push_back(std::make_unique<char[]>(capacity_));
    used_ = 0;
  }
  char* out = blocks_.back().get() + used_;
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  used_ += bytes.size();
  copied_ += bytes.size();
  return {out, bytes.size()};
}

void WordCounts::absorb(WordCounts&& other) {
  merge_counts(counts, std::move(other.counts));
  for (auto& owner : other.keep_alive) keep_alive.push_back(std::move(owner));
  for (auto& input : other.mapped) mapped.push_back(std::move(input));
  for (auto& arena : other.arenas) arenas.push_back(std::move(arena));
}

size_t WordCounts::key_bytes() const {
  size_t total = 0;
  for (const auto& arena : arenas) total += arena->bytes();
  return total;
}

Result<void> WordCounts::unchanged() const {
  for (const MappedInput& input : mapped)
    if (input.file->lost_pages()) return fail(input::shrunk_file_error(input.path));
  return {};
}

namespace {

// Counts the pieces of documents that do not outlive the call (decoded
// stream blocks, unescaped JSON strings): a new key is copied into the arena.
class OwnedCounter {
public:
  OwnedCounter(pretok::PretokenizerKind split, CountSpill* spill)
      : split_(split), spill_(spill), arena_(std::make_unique<KeyArena>()) {}

  // Returns the number of pieces of `document`.
  uint64_t count(std::string_view document) {
    const auto* text = reinterpret_cast<const uint8_t*>(document.data());
    uint64_t pieces = 0;
    pretok::for_each_piece(split_, text, document.size(), [&](pretok::ByteSpan piece) {
      const std::string_view bytes = document.substr(piece.start, piece.end - piece.start);
      auto found = counts_.counts.find(bytes);
      if (found != counts_.counts.end()) {
        ++found->second;
      } else {
        counts_.counts.emplace(arena_->copy(bytes), 1);
        if (spill_ && spill_->full(counts_.counts.size(), arena_->bytes())) {
          spill_->spill(counts_.counts);
          arena_ = std::make_unique<KeyArena>();
        }
      }
      ++pieces;
    });
    return pieces;
  }

  WordCounts finish() && {
    counts_.arenas.push_back(std::move(arena_));
    return std::move(counts_);
  }

private:
  pretok::PretokenizerKind split_;
  CountSpill* spill_;
  WordCounts counts_;
  std::unique_ptr<KeyArena> arena_;
};

// Counts every document of a decoded stream (`next()` giving
// Result<optional<string_view>>); progress is the stream's bytes of the file
// read so far.
template <class Documents>
Result<WordCounts> count_stream(Documents& documents, const input::ByteStream& stream,
                                pretok::PretokenizerKind split, CountProgress* progress,
                                CountSpill* spill) {
  OwnedCounter counter(split, spill);
  CountTally tally(progress);
  uint64_t offset = 0;
  for (;;) {
    auto document = documents.next();
    if (!document) return fail(std::move(document.error()));
    if (!*document) break;
    const uint64_t words = counter.count(**document);
    const uint64_t now = stream.input_offset();
    tally.document(now > offset ? now - offset : 0, words);
    offset = std::max(offset, now);
  }
  return std::move(counter).finish();
}

// A mapped file kept alive by the counts whose keys point into it.
std::shared_ptr<const input::LoadedFile> share(input::LoadedFile&& file) {
  return std::make_shared<const input::LoadedFile>(std::move(file));
}

// `counts` of a mapped file, unless the file shrank while it was counted
// (another process truncated it): then that is the error, whatever was made
// of the zeros that stood for the lost bytes.
Result<WordCounts> unless_shrunk(Result<WordCounts> counts, const std::string& path,
                                 const input::LoadedFile& file) {
  if (file.lost_pages()) return fail(input::shrunk_file_error(path));
  return counts;
}

// The pretokens of a mapped file's documents, the file kept alive by them.
WordCounts count_mapped(const std::string& path, std::shared_ptr<const input::LoadedFile> file,
                        std::string_view separator, pretok::PretokenizerKind split,
                        CountProgress* progress, CountSpill* spill) {
  WordCounts words;
  words.counts = count_pretokens(file->bytes(), separator, split, progress, spill);
  words.mapped.push_back({path, std::move(file)});
  return words;
}

// JSON Lines of a mapped file: one task per line window.
Result<WordCounts> count_jsonl_windows(const std::string& path,
                                       const std::shared_ptr<const input::LoadedFile>& file,
                                       const std::string& field, pretok::PretokenizerKind split,
                                       CountProgress* progress, CountSpill* spill) {
  const std::string_view buffer = file->bytes();
  const std::vector<size_t> bounds = input::line_windows(buffer, pool_threads());
  const size_t windows = bounds.empty() ? 0 : bounds.size() - 1;
  std::vector<Result<WordCounts>> parts;
  parts.reserve(windows);
  for (size_t k = 0; k < windows; ++k) parts.emplace_back(WordCounts{});
  parallel_for_each_index(windows, [&](size_t k) {
    input::JsonlDocuments documents(buffer, field, bounds[k], bounds[k + 1]);
    OwnedCounter counter(split, spill);
    CountTally tally(progress);
    size_t at = bounds[k];
    for (;;) {
      auto document = documents.next();
      if (!document) {
        parts[k] = fail(input::jsonl_record_error(path, buffer, document.error()));
        return;
      }
      if (!*document) break;
      const uint64_t words = counter.count(**document);
      // Bytes up to this record's start: the records before it, whole.
      const size_t start = documents.record_start();
      tally.document(start > at ? start - at : 0, words);
      at = std::max(at, start);
    }
    tally.bytes(bounds[k + 1] > at ? bounds[k + 1] - at : 0);
    parts[k] = std::move(counter).finish();
  });
  WordCounts total;
  for (auto& part : parts) {
    if (!part) return fail(std::move(part.error()));
    total.absorb(std::move(*part));
    if (spill) spill->check(total);
  }
  return total;
}

// OSError "Failed to open file "<path>": <reason>" over the loader's error
// ("<path>: <reason>"), which stays beneath it as the cause.
Error open_failure(const std::string& path, Error cause) {
  const int code = cause.os_code();
  const std::string reason = code ? file::system_reason(code) : cause.message();
  Error error("Failed to open file " + quoted(path) + ": " + reason, ErrorKind::OS);
  error.set_os_code(code);
  return std::move(error).caused_by(std::move(cause));
}

// The size of a file on disk; 0 when it cannot be told (opening says why).
uint64_t size_on_disk(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0;
}

Result<WordCounts> count_files(const FilesInput& files, pretok::PretokenizerKind split,
                               CountProgress* progress, CountSpill* spill);

Result<WordCounts> count_path(const std::string& path, std::string_view separator,
                              pretok::PretokenizerKind split, CountProgress* progress,
                              CountSpill* spill) {
  if (auto readable = input::check_readable(path, true); !readable)
    return fail(std::move(readable.error()));
  const input::PathKind kind = input::detect_path_kind(path);
  // A JSON Lines file by its name is read as JSON Lines, as everywhere else.
  if (kind.is_jsonl)
    return count_files(FilesInput{{path}, input::DocumentFormat::jsonl()}, split, progress, spill);
  const input::Compression compression = kind.compression;
  if (compression != input::Compression::None) {
    // Compressed text is decoded as it is read, never held whole.
    auto stream = input::open_stream(path, compression);
    if (!stream) return fail(open_failure(path, std::move(stream.error())));
    input::StreamSeparatorDocuments documents(**stream, separator);
    return count_stream(documents, **stream, split, progress, spill);
  }
  auto file = input::LoadedFile::map(path);
  if (!file) return fail(open_failure(path, std::move(file.error())));
  auto shared = share(std::move(*file));
  return unless_shrunk(count_mapped(path, shared, separator, split, progress, spill), path,
                       *shared);
}

Result<WordCounts> count_files(const FilesInput& files, pretok::PretokenizerKind split,
                               CountProgress* progress, CountSpill* spill) {
  std::atomic<bool> stop{false};
  std::mutex error_lock;
  std::optional<Error> first_error;
  // Each file's counts are folded into the map of the worker that read it.
  // The fold does no pool work, so a worker never re-enters its own map.
  oneapi::tbb::enumerable_thread_specific<WordCounts> per_worker;
  parallel_for_each_index(files.paths.size(), [&](size_t k) {
    if (stop.load(std::memory_order_relaxed)) return;
    auto counted = count_file(files.paths[k], files.format, split, progress, spill);
    if (!counted) {
      std::lock_guard lock(error_lock);
      if (!first_error) first_error = std::move(counted.error());
      stop.store(true, std::memory_order_relaxed);
      return;
    }
    WordCounts& mine = per_worker.local();
    mine.absorb(std::move(*counted));
    if (spill) spill->check(mine);
  });
  if (first_error) {
    Error error("FileSource processing failed: " + first_error->message(), first_error->kind());
    error.set_os_code(first_error->os_code());
    return fail(std::move(error).caused_by(std::move(*first_error)));
  }
  WordCounts total;
  for (WordCounts& counts : per_worker) {
    total.absorb(std::move(counts));
    if (spill) spill->check(total);
  }
  return total;
}

Result<WordCounts> given_counts(const CountEntries& entries) {
  WordCounts words;
  words.counts.reserve(entries.size());
  for (const auto& [piece, count] : entries) {
    if (count == 0) continue;
    uint64_t& sum = words.counts[std::string_view(piece)];
    if (sum > UINT64_MAX - count)
      return fail("the count of " + quoted(piece) + " passes 2**64 - 1", ErrorKind::Value);
    sum += count;
  }
  return words;
}

// What counting reads, for its first line, and its size in bytes.
std::pair<std::string, uint64_t> input_described(const TrainInput& input) {
  if (const auto* bytes = std::get_if<BytesInput>(&input))
    return {"", uint64_t(bytes->data.size())};
  if (const auto* path = std::get_if<PathInput>(&input))
    return {quoted(path->path), size_on_disk(path->path)};
  const auto& files = std::get<FilesInput>(input);
  uint64_t total = 0;
  for (const std::string& path : files.paths) total += size_on_disk(path);
  return {std::to_string(files.paths.size()) + (files.paths.size() == 1 ? " file" : " files"),
          total};
}

} // namespace

Result<WordCounts> count_file(const std::string& path, const input::DocumentFormat& format,
                              pretok::PretokenizerKind split, CountProgress* progress,
                              CountSpill* spill) {
  const input::Compression compression = input::detect_path_kind(path).compression;
  if (compression != input::Compression::None) {
    auto stream = input::open_stream(path, compression);
    if (!stream) return fail(std::move(stream.error()));
    if (format.is_jsonl()) {
      input::StreamJsonlDocuments documents(**stream, format.field);
      return count_stream(documents, **stream, split, progress, spill);
    }
    input::StreamSeparatorDocuments documents(**stream, format.separator_bytes());
    return count_stream(documents, **stream, split, progress, spill);
  }
  auto file = input::LoadedFile::map(path);
  if (!file) return fail(std::move(file.error()));
  auto shared = share(std::move(*file));
  if (format.is_jsonl())
    return unless_shrunk(count_jsonl_windows(path, shared, format.field, split, progress, spill),
                         path, *shared);
  return unless_shrunk(count_mapped(path, shared, format.separator_bytes(), split, progress, spill),
                       path, *shared);
}

void keep_most_frequent(WordCounts& counts, uint64_t max_words) {
  if (counts.counts.size() <= max_words) return;
  std::vector<std::pair<std::string_view, uint64_t>> entries(counts.counts.begin(),
                                                             counts.counts.end());
  auto before = [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  std::nth_element(entries.begin(), entries.begin() + ptrdiff_t(max_words), entries.end(), before);
  entries.resize(size_t(max_words));
  PretokenCounts kept;
  kept.reserve(entries.size());
  for (const auto& [piece, count] : entries) kept.emplace(piece, count);
  counts.counts = std::move(kept);
}

namespace {

// Counting of every input but given counts, reporting as it goes; sets
// `distinct` to the number of distinct words (which runs merged with
// max_words were cut to that many already).
Result<WordCounts> count_input(const TrainInput& input, const CountSettings& settings,
                               Reporter& reporter, uint64_t& distinct) {
  const auto started = std::chrono::steady_clock::now();
  const auto [what, total] = input_described(input);
  reporter.progress_line(counting_started_line(what, total, settings.split, pool_threads()));
  CountProgress progress(total, reporter);
  const std::string_view separator = settings.separator.value_or(kDefaultSeparator);
  // Tables live at once: one per chunk or file being counted and one per
  // worker summing them.
  std::optional<CountSpill> spill;
  if (settings.spill.memory_limit > 0)
    spill.emplace(settings.spill, std::string(pretok::kind_key(settings.split)),
                  2 * pool_threads() + 1);
  CountSpill* const spilling = spill ? &*spill : nullptr;
  Result<WordCounts> counts = [&]() -> Result<WordCounts> {
    if (const auto* bytes = std::get_if<BytesInput>(&input)) {
      WordCounts words;
      words.counts = count_pretokens(bytes->data, separator, settings.split, &progress, spilling);
      return words;
    }
    if (const auto* path = std::get_if<PathInput>(&input))
      return count_path(path->path, separator, settings.split, &progress, spilling);
    return count_files(std::get<FilesInput>(input), settings.split, &progress, spilling);
  }();
  if (!counts) return counts;
  // What no reader told apart (separators between chunks, a stream that
  // cannot tell its offset) shows as read once everything is.
  if (progress.bytes() < total) progress.add(total - progress.bytes(), 0, 0);
  progress.finish();
  if (spill) {
    // Also when nothing was spilled: a folder that could not be made is an
    // error still.
    const auto merging = std::chrono::steady_clock::now();
    const size_t runs = spill->runs();
    const uint64_t run_bytes = spill->run_bytes();
    const uint64_t in_memory = counts->counts.size();
    counts = spill->merge(std::move(*counts), settings.max_words);
    if (!counts) return counts;
    distinct = runs > 0 ? spill->distinct() : in_memory;
    if (runs > 0)
      reporter.progress_line(runs_merged_line(
          runs, run_bytes,
          std::chrono::duration<double>(std::chrono::steady_clock::now() - merging).count()));
  }
  if (!spill) distinct = counts->counts.size();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  reporter.progress_line(counting_done_line(
      {progress.bytes(), progress.documents(), progress.words(), distinct}, seconds));
  return counts;
}

} // namespace

Result<WordCounts> count_words(const TrainInput& input, const CountSettings& settings,
                               Reporter& reporter) {
  uint64_t distinct = 0;
  Result<WordCounts> counts = [&] {
    if (const auto* given = std::get_if<CountsInput>(&input)) {
      auto summed = given_counts(given->entries);
      if (summed) distinct = summed->counts.size();
      return summed;
    }
    return count_input(input, settings, reporter, distinct);
  }();
  if (counts && settings.max_words && distinct > *settings.max_words) {
    keep_most_frequent(*counts, *settings.max_words); // already done for merged runs
    reporter.progress_line(words_kept_line(*settings.max_words, distinct));
  }
  return counts;
}

std::bitset<256> choose_alphabet(const std::array<uint64_t, 256>& frequency,
                                 const SymbolOptions& options) {
  std::bitset<256> alphabet = options.initial_alphabet;
  for (size_t b = 0; b < 256; ++b)
    if (frequency[b] > 0) alphabet.set(b);
  if (!options.limit_alphabet || alphabet.count() <= *options.limit_alphabet) return alphabet;
  // Kept first: the initial bytes, then by falling frequency; among equals
  // the first in byte-level order (tokenizers keeps an arbitrary one).
  const std::array<uint32_t, 256>& rank = bpe::byte_level_rank();
  std::vector<uint32_t> order;
  for (uint32_t b = 0; b < 256; ++b)
    if (alphabet.test(b)) order.push_back(b);
  auto weight = [&](uint32_t b) {
    return options.initial_alphabet.test(b) ? UINT64_MAX : frequency[b];
  };
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (weight(a) != weight(b)) return weight(a) > weight(b);
    return rank[a] < rank[b];
  });
  std::bitset<256> kept;
  for (size_t k = 0; k < *options.limit_alphabet; ++k) kept.set(order[k]);
  return kept;
}

namespace {

// How a byte's symbol is marked, by its place in the pretoken: bit 0 the
// continuing prefix (not the first byte), bit 1 the end suffix (the last).
constexpr unsigned kContinuing = 1, kLast = 2;

// The ids of every (mark, byte) symbol the words use: a byte's own id when
// its symbol is the bare byte, else ids from kFirstMarkedId in ascending
// order of the marked symbols' bytes (equal bytes, one id).
struct SymbolTable {
  std::array<std::array<uint32_t, 256>, 4> id{};
  std::vector<std::string> marked;

  static std::string text(const SymbolOptions& options, unsigned mark, uint8_t byte) {
    std::string out;
    if (mark & kContinuing) out += options.continuing_subword_prefix;
    out += char(byte);
    if (mark & kLast) out += options.end_of_word_suffix;
    return out;
  }

  SymbolTable(const std::array<std::bitset<256>, 4>& used, const SymbolOptions& options) {
    std::vector<std::string> texts;
    for (unsigned mark = 0; mark < 4; ++mark)
      for (size_t b = 0; b < 256; ++b)
        if (used[mark].test(b) && text(options, mark, uint8_t(b)).size() > 1)
          texts.push_back(text(options, mark, uint8_t(b)));
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    for (unsigned mark = 0; mark < 4; ++mark) {
      for (size_t b = 0; b < 256; ++b) {
        const std::string t = text(options, mark, uint8_t(b));
        id[mark][b] =
            t.size() == 1
                ? uint32_t(uint8_t(t[0]))
                : kFirstMarkedId +
                      uint32_t(std::lower_bound(texts.begin(), texts.end(), t) - texts.begin());
      }
    }
    marked = std::move(texts);
  }
};

unsigned mark_of(size_t i, size_t n, const SymbolOptions& options) {
  unsigned mark = 0;
  if (i > 0 && !options.continuing_subword_prefix.empty()) mark |= kContinuing;
  if (i + 1 == n && !options.end_of_word_suffix.empty()) mark |= kLast;
  return mark;
}

} // namespace

Result<TrainingWords> build_words(const WordCounts& counts, const SymbolOptions& options) {
  if (counts.counts.size() > size_t(UINT32_MAX)) {
    return fail("too many distinct words for 32-bit word indices: " +
                std::to_string(counts.counts.size()));
  }
  TrainingWords out;
  Words& words = out.words;
  size_t total = 0;
  std::array<uint64_t, 256> frequency{};
  const bool marks =
      !options.continuing_subword_prefix.empty() || !options.end_of_word_suffix.empty();
  std::array<std::bitset<256>, 4> used;
  // The bytes' frequencies matter only to an alphabet that is not simply
  // every byte.
  const bool every_byte_kept = options.initial_alphabet.all() && !options.limit_alphabet;
  for (const auto& [piece, count] : counts.counts) {
    if (piece.size() > size_t(UINT32_MAX)) {
      return fail("a pretoken of " + std::to_string(piece.size()) +
                  " bytes is too long for training");
    }
    total += piece.size();
    out.total_words += count;
    if (every_byte_kept) continue;
    if (options.limit_alphabet) {
      for (const char c : piece) frequency[uint8_t(c)] += count;
    } else {
      for (const char c : piece) frequency[uint8_t(c)] |= 1;
    }
  }
  out.alphabet = choose_alphabet(frequency, options);
  if (marks) {
    for (const auto& entry : counts.counts) {
      const std::string_view piece = entry.first;
      for (size_t i = 0; i < piece.size(); ++i)
        if (out.alphabet.test(uint8_t(piece[i])))
          used[mark_of(i, piece.size(), options)].set(uint8_t(piece[i]));
    }
  }
  const SymbolTable table(used, options);
  out.marked = table.marked;
  words.symbols.reserve(total);
  words.list.reserve(counts.counts.size());

  // Words in byte order rather than hash order: words that share a prefix,
  // and so many of their pairs, sit next to each other, which makes the merge
  // loop's visits cache-friendlier (about 15% less merge time on the shared
  // corpus), and word indices no longer depend on hashing.
  const std::vector<std::pair<std::string_view, uint64_t>> sorted = sorted_entries(counts.counts);
  const bool every_byte = out.alphabet.all();
  for (const auto& [piece, count] : sorted) {
    const uint64_t offset = words.symbols.size();
    for (size_t i = 0; i < piece.size(); ++i) {
      const uint8_t byte = uint8_t(piece[i]);
      if (!every_byte && !out.alphabet.test(byte)) continue;
      words.symbols.push_back(marks ? table.id[mark_of(i, piece.size(), options)][byte] : byte);
    }
    words.list.push_back({offset, uint32_t(words.symbols.size() - offset), int64_t(count)});
  }

  // The pair counts and index: which words hold each pair, word indices
  // ascending. Without marks every symbol is a byte, and a direct cell per
  // byte pair stands in for a hash lookup per adjacent pair.
  if (!marks) {
    std::vector<std::vector<uint32_t>> cells(256 * 256);
    std::vector<int64_t> cell_counts(256 * 256);
    for (uint32_t w = 0; w < words.list.size(); ++w) {
      const std::span<const uint32_t> s = words.symbols_of(w);
      const int64_t count = words.list[w].count;
      for (size_t i = 0; i + 1 < s.size(); ++i) {
        const size_t c = size_t(s[i]) << 8 | s[i + 1];
        cell_counts[c] += count;
        std::vector<uint32_t>& cell = cells[c];
        if (cell.empty() || cell.back() != w) cell.push_back(w);
      }
    }
    for (size_t c = 0; c < cells.size(); ++c) {
      if (cells[c].empty()) continue;
      const PairKey key = pair_key(uint32_t(c >> 8), uint32_t(c & 255));
      out.pair_index.emplace(key, std::move(cells[c]));
      out.pair_counts.emplace(key, cell_counts[c]);
    }
  } else {
    for (uint32_t w = 0; w < words.list.size(); ++w) {
      const std::span<const uint32_t> s = words.symbols_of(w);
      const int64_t count = words.list[w].count;
      for (size_t i = 0; i + 1 < s.size(); ++i) {
        const PairKey key = pair_key(s[i], s[i + 1]);
        out.pair_counts[key] += count;
        std::vector<uint32_t>& cell = out.pair_index[key];
        if (cell.empty() || cell.back() != w) cell.push_back(w);
      }
    }
  }
  return out;
}

} // namespace tessark::bpe_train
