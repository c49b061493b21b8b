#include "bpe_train/word_count.hpp"

#include "input/documents.hpp"
#include "input/jsonl.hpp"
#include "pretokenize/pieces.hpp"
#include "util/file.hpp"
#include "util/thread_pool.hpp"
#include "util/transfer_meter.hpp"

#include <oneapi/tbb/enumerable_thread_specific.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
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
  return {out, bytes.size()};
}

void WordCounts::absorb(WordCounts&& other) {
  merge_counts(counts, std::move(other.counts));
  for (auto& owner : other.keep_alive) keep_alive.push_back(std::move(owner));
  for (auto& input : other.mapped) mapped.push_back(std::move(input));
  for (auto& arena : other.arenas) arenas.push_back(std::move(arena));
}

Result<void> WordCounts::unchanged() const {
  for (const MappedInput& input : mapped)
    if (input.file->lost_pages()) return fail(input::shrunk_file_error(input.path));
  return {};
}

namespace {

Result<WordCounts> count_bytes(std::string_view data, std::string_view separator,
                               Reporter& reporter) {
  WordCounts words;
  words.counts = count_pretokens(data, separator, reporter);
  return words;
}

// Counts the pieces of documents that do not outlive the call (decoded
// stream blocks, unescaped JSON strings): a new key is copied into the arena.
class OwnedCounter {
public:
  OwnedCounter() : arena_(std::make_unique<KeyArena>()) {}

  void count(std::string_view document) {
    const auto* text = reinterpret_cast<const uint8_t*>(document.data());
    pretok::PieceIterator pieces(pretok::PretokenizerKind::R50k, text, document.size());
    pretok::ByteSpan piece;
    while (pieces.next(piece)) {
      const std::string_view bytes = document.substr(piece.start, piece.end - piece.start);
      auto found = counts_.counts.find(bytes);
      if (found != counts_.counts.end()) {
        ++found->second;
      } else {
        counts_.counts.emplace(arena_->copy(bytes), 1);
      }
    }
  }

  WordCounts finish() && {
    counts_.arenas.push_back(std::move(arena_));
    return std::move(counts_);
  }

private:
  WordCounts counts_;
  std::unique_ptr<KeyArena> arena_;
};

// Counts every document an iterator yields (`next()` giving
// Result<optional<string_view>>).
template <class Documents> Result<WordCounts> count_stream(Documents& documents) {
  OwnedCounter counter;
  for (;;) {
    auto document = documents.next();
    if (!document) return fail(std::move(document.error()));
    if (!*document) break;
    counter.count(**document);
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
                        std::string_view separator, Reporter& reporter) {
  WordCounts words;
  words.counts = count_pretokens(file->bytes(), separator, reporter);
  words.mapped.push_back({path, std::move(file)});
  return words;
}

// JSON Lines of a mapped file: one task per line window.
Result<WordCounts> count_jsonl_windows(const std::string& path,
                                       const std::shared_ptr<const input::LoadedFile>& file,
                                       const std::string& field) {
  const std::string_view buffer = file->bytes();
  const std::vector<size_t> bounds = input::line_windows(buffer, pool_threads());
  const size_t windows = bounds.empty() ? 0 : bounds.size() - 1;
  std::vector<Result<WordCounts>> parts;
  parts.reserve(windows);
  for (size_t k = 0; k < windows; ++k) parts.emplace_back(WordCounts{});
  parallel_for_each_index(windows, [&](size_t k) {
    input::JsonlDocuments documents(buffer, field, bounds[k], bounds[k + 1]);
    OwnedCounter counter;
    for (;;) {
      auto document = documents.next();
      if (!document) {
        parts[k] = fail(input::jsonl_record_error(path, buffer, document.error()));
        return;
      }
      if (!*document) break;
      counter.count(**document);
    }
    parts[k] = std::move(counter).finish();
  });
  WordCounts total;
  for (auto& part : parts) {
    if (!part) return fail(std::move(part.error()));
    total.absorb(std::move(*part));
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

Result<WordCounts> count_files(const FilesInput& files, Reporter& reporter);

Result<WordCounts> count_path(const std::string& path, std::string_view separator,
                              Reporter& reporter) {
  if (auto readable = input::check_readable(path, true); !readable)
    return fail(std::move(readable.error()));
  const input::PathKind kind = input::detect_path_kind(path);
  // A JSON Lines file by its name is read as JSON Lines, as everywhere else.
  if (kind.is_jsonl)
    return count_files(FilesInput{{path}, input::DocumentFormat::jsonl()}, reporter);
  const input::Compression compression = kind.compression;
  if (compression != input::Compression::None) {
    // Compressed text is decoded as it is read, never held whole.
    auto stream = input::open_stream(path, compression);
    if (!stream) return fail(open_failure(path, std::move(stream.error())));
    input::StreamSeparatorDocuments documents(**stream, separator);
    return count_stream(documents);
  }
  auto file = input::LoadedFile::map(path);
  if (!file) return fail(open_failure(path, std::move(file.error())));
  auto shared = share(std::move(*file));
  return unless_shrunk(count_mapped(path, shared, separator, reporter), path, *shared);
}

Result<WordCounts> count_files(const FilesInput& files, Reporter& reporter) {
  reporter.progress_line("FileSource: processing " + std::to_string(files.paths.size()) +
                         " files across " + std::to_string(pool_threads()) + " threads");
  std::atomic<bool> stop{false};
  std::mutex error_lock;
  std::optional<Error> first_error;
  // Bytes on disk counted so far, for a long run's transfer meter.
  std::vector<uint64_t> sizes;
  for (const std::string& path : files.paths) {
    struct stat info;
    sizes.push_back(::stat(path.c_str(), &info) == 0 ? uint64_t(info.st_size) : 0);
  }
  TransferMeter meter(std::accumulate(sizes.begin(), sizes.end(), uint64_t(0)), reporter);
  // Each file's counts are folded into the map of the worker that read it.
  // The fold does no pool work, so a worker never re-enters its own map.
  oneapi::tbb::enumerable_thread_specific<WordCounts> per_worker;
  parallel_for_each_index(files.paths.size(), [&](size_t k) {
    if (stop.load(std::memory_order_relaxed)) return;
    auto counted = count_file(files.paths[k], files.format, reporter);
    meter.add(sizes[k], 0, 0);
    if (!counted) {
      std::lock_guard lock(error_lock);
      if (!first_error) first_error = std::move(counted.error());
      stop.store(true, std::memory_order_relaxed);
      return;
    }
    per_worker.local().absorb(std::move(*counted));
  });
  if (first_error) {
    Error error("FileSource processing failed: " + first_error->message(), first_error->kind());
    error.set_os_code(first_error->os_code());
    return fail(std::move(error).caused_by(std::move(*first_error)));
  }
  meter.finish();
  WordCounts total;
  for (WordCounts& counts : per_worker) total.absorb(std::move(counts));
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

} // namespace

Result<WordCounts> count_file(const std::string& path, const input::DocumentFormat& format,
                              Reporter& reporter) {
  const input::Compression compression = input::detect_path_kind(path).compression;
  reporter.progress_line("Processing " + quoted(path) + " (" + input::to_string(format) + ", " +
                         std::string(input::to_string(compression)) + ")");

  if (compression != input::Compression::None) {
    auto stream = input::open_stream(path, compression);
    if (!stream) return fail(std::move(stream.error()));
    if (format.is_jsonl()) {
      input::StreamJsonlDocuments documents(**stream, format.field);
      return count_stream(documents);
    }
    input::StreamSeparatorDocuments documents(**stream, format.separator_bytes());
    return count_stream(documents);
  }
  auto file = input::LoadedFile::map(path);
  if (!file) return fail(std::move(file.error()));
  auto shared = share(std::move(*file));
  if (format.is_jsonl())
    return unless_shrunk(count_jsonl_windows(path, shared, format.field), path, *shared);
  return unless_shrunk(count_mapped(path, shared, format.separator_bytes(), reporter), path,
                       *shared);
}

Result<WordCounts> count_words(const TrainInput& input, std::optional<std::string_view> separator,
                               Reporter& reporter) {
  const std::string_view sep = separator.value_or(kDefaultSeparator);
  if (const auto* bytes = std::get_if<BytesInput>(&input))
    return count_bytes(bytes->data, sep, reporter);
  if (const auto* path = std::get_if<PathInput>(&input))
    return count_path(path->path, sep, reporter);
  if (const auto* given = std::get_if<CountsInput>(&input)) return given_counts(given->entries);
  return count_files(std::get<FilesInput>(input), reporter);
}

Result<TrainingWords> build_words(const WordCounts& counts, Reporter& reporter) {
  if (counts.counts.size() > size_t(UINT32_MAX)) {
    return fail("too many distinct words for 32-bit word indices: " +
                std::to_string(counts.counts.size()));
  }
  TrainingWords out;
  Words& words = out.words;
  size_t total = 0;
  for (const auto& entry : counts.counts) {
    if (entry.first.size() > size_t(UINT32_MAX)) {
      return fail("a pretoken of " + std::to_string(entry.first.size()) +
                  " bytes is too long for training");
    }
    total += entry.first.size();
  }
  words.symbols.reserve(total);
  words.list.reserve(counts.counts.size());

  // One growable array of word indices per byte pair: a direct cell instead
  // of a hash lookup per adjacent pair while the index is built.
  std::vector<std::vector<uint32_t>> cells(256 * 256);
  // Words in byte order rather than hash order: words that share a prefix,
  // and so many of their pairs, sit next to each other, which makes the merge
  // loop's visits cache-friendlier (about 15% less merge time on the shared
  // corpus), and word indices no longer depend on hashing.
  std::vector<std::pair<std::string_view, uint64_t>> sorted(counts.counts.begin(),
                                                            counts.counts.end());
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [piece, count] : sorted) {
    const uint32_t index = uint32_t(words.list.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(piece.data());
    words.list.push_back({words.symbols.size(), uint32_t(piece.size()), int64_t(count)});
    for (size_t i = 0; i < piece.size(); ++i) words.symbols.push_back(bytes[i]);
    for (size_t i = 0; i + 1 < piece.size(); ++i) {
      std::vector<uint32_t>& cell = cells[size_t(bytes[i]) << 8 | bytes[i + 1]];
      if (cell.empty() || cell.back() != index) cell.push_back(index);
    }
  }
  for (size_t c = 0; c < cells.size(); ++c) {
    if (cells[c].empty()) continue;
    // Word indices were appended in ascending order, so the cell is already a set.
    out.pair_index.emplace(pair_key(uint32_t(c >> 8), uint32_t(c & 255)), std::move(cells[c]));
  }
  cells = {};

  reporter.output_line(std::to_string(words.list.size()) + " unique words");

  for (size_t w = 0; w < words.list.size(); ++w) {
    const std::span<const uint32_t> s = words.symbols_of(w);
    const int64_t count = words.list[w].count;
    for (size_t i = 0; i + 1 < s.size(); ++i) out.pair_counts[pair_key(s[i], s[i + 1])] += count;
  }
  return out;
}

} // namespace tessark::bpe_train
