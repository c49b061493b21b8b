/*
 * Turns files, windows and batches into chunks, runs the chunks of a batch that is still arriving,
 * and words errors by document or by file and line. In DocumentStream, add records a document,
 * cuts the chunks it completes and starts them, as pool tasks or as pending work for run_pending.
 * The tasks share the stream's documents, chunk list, runner and row assembler, so the stream must
 * wait for them before it goes. finish flushes the last group, waits, and reports a size error
 * first, then the lowest failing chunk's, then one from assembling.
 */
#include "encode/driver.hpp"

#include "bpe/model.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <new>

namespace tessark::encode {

std::vector<WorkChunk> file_range_chunks(std::span<const input::LoadedFile> files,
                                         const input::DocumentFormat& format, size_t chunk_size) {
  std::vector<WorkChunk> chunks;
  for (size_t f = 0; f < files.size(); ++f) {
    for (const auto& [start, end] : input::file_ranges(files[f].bytes(), format, chunk_size))
      chunks.emplace_back(FileRangeChunk{f, start, end});
  }
  return chunks;
}

std::vector<WorkChunk> window_chunks(const FileWindow& window, const input::DocumentFormat& format,
                                     size_t chunk_size) {
  std::vector<WorkChunk> chunks;
  for (size_t f = 0; f < window.files.size(); ++f) {
    // ranges is parallel to files. The offsets put in a chunk count from the start of the piece's
    // bytes, not from begin, because encode_chunk applies them to bytes().
    const auto [begin, end] = window.ranges[f];
    for (const auto& [start, stop] :
         input::file_ranges(window.files[f].bytes(), format, chunk_size, begin, end))
      chunks.emplace_back(FileRangeChunk{f, start, stop});
  }
  return chunks;
}

size_t window_bytes(const FileWindow& window) {
  size_t total = 0;
  for (const auto& [begin, end] : window.ranges) total += end - begin;
  return total;
}

std::vector<std::string_view> window_documents(const FileWindow& window) {
  std::vector<std::string_view> documents;
  documents.reserve(window.files.size());
  for (size_t f = 0; f < window.files.size(); ++f) {
    const auto [begin, end] = window.ranges[f];
    // A view into the window's bytes, which must outlive it. Document f is piece f, so paths[f]
    // names it.
    documents.push_back(window.files[f].bytes().substr(begin, end - begin));
  }
  return documents;
}

size_t chunk_bytes(const WorkChunk& chunk, const ChunkSources& sources) {
  if (const auto* group = std::get_if<DocumentsChunk>(&chunk))
    return total_bytes(sources.documents.subspan(group->first, group->count));
  if (const auto* fragment = std::get_if<FragmentChunk>(&chunk))
    return fragment->end - fragment->start;
  const auto& range = std::get<FileRangeChunk>(chunk);
  return range.end - range.start;
}

size_t total_bytes(std::span<const std::string_view> documents) {
  size_t total = 0;
  for (const std::string_view document : documents) total += document.size();
  return total;
}

std::optional<Error> oversized_document(const std::string& name, std::string_view document) {
  auto size = bpe::check_document_size(document.size());
  if (size) return std::nullopt;
  return Error(name + ": " + size.error().message(), ErrorKind::Value);
}

Result<void> check_document_sizes(std::span<const std::string_view> documents,
                                  std::span<const std::string> paths) {
  for (size_t i = 0; i < documents.size(); ++i) {
    // (The name is made only for a document past the limit: a batch of
    // short documents spent a tenth of its time making names.)
    if (bpe::check_document_size(documents[i].size())) continue;
    const std::string name = i < paths.size() ? paths[i] : "document " + std::to_string(i);
    if (auto error = oversized_document(name, documents[i])) return fail(std::move(*error));
  }
  return {};
}

// cutter_ keeps a pointer into spaced_, so spaced_ has to be declared, and thus built, before it.
// For 1 MiB in 64 KiB chunks, rows_ is told to expect 524289 ids and 17 chunks; an estimate below
// one chunk size gives 1 expected chunk, and nothing is reserved.
DocumentStream::DocumentStream(size_t count, size_t estimated_bytes, size_t chunk_size,
                               std::optional<pretok::SpacedTokens> spaced, ChunkSources sources,
                               RunChunk run)
    : documents_(count), spaced_(std::move(spaced)),
      cutter_(chunk_size, spaced_ ? &*spaced_ : nullptr), sources_(sources), run_(std::move(run)),
      rows_(0, estimated_bytes / 2 + 1, estimated_bytes / std::max<size_t>(chunk_size, 1) + 1),
      here_(pool_threads() <= 1) {
  // The span covers all `count` entries from the start. The vector is not resized later, so
  // running chunks can read their entries while add fills later ones.
  sources_.documents = documents_;
}

DocumentStream::~DocumentStream() noexcept {
  if (waited_) return;
  // Chunks not begun yet now return at once, and the wait keeps the members alive until the
  // running ones are done.
  runner_.stop();
  // Only a chunk's std::bad_alloc comes out of the wait (util/error.hpp), and
  // a stream dropped unfinished belongs to a call already failing with an
  // error of its own, which is the one reported.
  try {
    tasks_.wait();
  } catch (const std::bad_alloc&) {
  }
}

void DocumentStream::add(std::string_view document) {
  const size_t i = added_++;
  documents_[i] = document;
  if (size_error_) return;
  if (!bpe::check_document_size(document.size())) {
    size_error_ = oversized_document("document " + std::to_string(i), document);
    runner_.stop();
    return;
  }
  formed_.clear();
  cutter_.add(i, document, formed_);
  start(formed_);
}

void DocumentStream::start(std::vector<WorkChunk>& formed) {
  // A chunk and its slot exist before its run is spawned or counted as pending. run_next claims
  // the next index rather than a given chunk, and there are never more runs than chunks, so every
  // claimed index is in range.
  for (WorkChunk& chunk : formed) {
    {
      std::lock_guard lock(chunks_mutex_);
      chunks_.push_back(chunk);
    }
    rows_.add_chunk();
    if (here_) {
      ++pending_;
    } else {
      ++tasks_started_;
      tasks_.run([this] { run_next(); });
    }
  }
}

void DocumentStream::run_pending() {
  for (; pending_ > 0; --pending_) run_next();
}

void DocumentStream::run_next() {
  runner_.run_next([this](size_t k) {
    WorkChunk chunk;
    {
      std::lock_guard lock(chunks_mutex_);
      // Copied out under the lock, since a push_back in start may move the elements while this
      // chunk encodes.
      chunk = chunks_[k];
    }
    return run_(k, chunk, sources_, rows_);
  });
}

void DocumentStream::wait() {
  if (waited_) return;
  // Set first, so that the destructor does not wait again if this wait throws.
  waited_ = true;
  tasks_.wait();
}

Result<TokenRows> DocumentStream::finish() {
  if (!size_error_) {
    formed_.clear();
    cutter_.finish(formed_);
    // One chunk in all (a small batch) runs on the calling thread too, as
    // encode_work runs it, without a pool task.
    if (tasks_started_ == 0 && formed_.size() == 1) here_ = true;
    start(formed_);
    run_pending();
  }
  wait();
  if (size_error_) return fail(std::move(*size_error_));
  if (auto done = runner_.result(); !done) return fail(std::move(done.error()));
  return rows_.finish();
}

void DocumentStream::abandon() {
  runner_.stop();
  wait();
}

Result<TokenRows> unless_shrunk(Result<TokenRows> rows, std::span<const input::LoadedFile> files,
                                std::span<const std::string> paths) {
  // The rows are already made when this runs, so the files are checked after the encoding has read
  // them.
  if (auto shrunk = input::shrunk_file(files, paths)) return fail(std::move(*shrunk));
  return rows;
}

size_t total_bytes(std::span<const input::LoadedFile> files) {
  size_t total = 0;
  for (const input::LoadedFile& file : files) total += file.size();
  return total;
}

} // namespace tessark::encode

namespace tessark::encode {
namespace {

// "path: line N: " for byte `offset` of loaded file `file`.
std::string file_line_prefix(const ChunkSources& sources, size_t file, size_t offset) {
  const std::string_view bytes =
      sources.files.empty() ? sources.documents[file] : sources.files[file].bytes();
  offset = std::min(offset, bytes.size());
  const uint64_t line = 1 + sources.lines_before_file(file) +
                        uint64_t(std::count(bytes.begin(), bytes.begin() + long(offset), '\n'));
  return utf8::lossy(sources.paths[file]) + ": line " + std::to_string(line) + ": ";
}

} // namespace

std::optional<Error> disallowed_in_document(const ChunkSources& sources, size_t index,
                                            std::string_view text, size_t base) {
  const auto found = sources.disallowed->find(text);
  if (!found) return std::nullopt;
  // For a fragment starting at 1000 with the token at 20 this is 1020, the place in the whole
  // document. Callers test `disallowed` for null first.
  const size_t offset = base + found->offset;
  const std::string where = sources.documents_are_files
                                ? file_line_prefix(sources, index, offset)
                                : "document " + std::to_string(index) + ": ";
  return bpe::disallowed_token_error(where, found->content, offset);
}

std::optional<Error> disallowed_in_file_document(const ChunkSources& sources, size_t file,
                                                 std::string_view document, size_t where) {
  const auto found = sources.disallowed->find(document);
  if (!found) return std::nullopt;
  // A JSON Lines document is named by its record's line, a text document by
  // the line the token is on.
  const size_t line_at = sources.format->is_jsonl() ? where : where + found->offset;
  return bpe::disallowed_token_error(file_line_prefix(sources, file, line_at), found->content,
                                     found->offset);
}

} // namespace tessark::encode
