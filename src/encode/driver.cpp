/*
 * Cuts loaded files and file windows into chunks for the parallel encoder, measures them, and
 * turns oversized documents, shrunk files and disallowed tokens into errors that name the place. A
 * chunk holds indexes and byte offsets, not text, so the ChunkSources used to encode it must list
 * its files in the order they had when the chunk was cut. The two disallowed-token checks
 * dereference sources.disallowed directly, so encode_chunk calls them only when it is set.
 */
#include "encode/driver.hpp"

#include "bpe/model.hpp"
#include "util/utf8.hpp"

#include <algorithm>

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
  // The index f pairs files with ranges, so both vectors need the same length. encode_chunk
  // applies start and stop to the piece's whole bytes, so they are not relative to begin.
  for (size_t f = 0; f < window.files.size(); ++f) {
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
    // The views point into the loaded bytes and must not outlive them.
    documents.push_back(window.files[f].bytes().substr(begin, end - begin));
  }
  return documents;
}

size_t chunk_bytes(const WorkChunk& chunk, const ChunkSources& sources) {
  if (const auto* group = std::get_if<DocumentsChunk>(&chunk))
    return total_bytes(sources.documents.subspan(group->first, group->count));
  if (const auto* fragment = std::get_if<FragmentChunk>(&chunk))
    return fragment->end - fragment->start;
  // Counts the raw bytes of the range, so for JSON Lines the syntax around the text is included.
  // encode_work takes half of this as its first guess for the number of ids.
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
    // Names beyond the end of paths fall back to the zero-based index: without paths, the third
    // document is "document 2".
    const std::string name = i < paths.size() ? paths[i] : "document " + std::to_string(i);
    if (auto error = oversized_document(name, documents[i])) return fail(std::move(*error));
  }
  return {};
}

Result<TokenRows> unless_shrunk(Result<TokenRows> rows, std::span<const input::LoadedFile> files,
                                std::span<const std::string> paths) {
  // The rows are already encoded when this runs, so a file cut short at any point during encoding
  // is noticed; a check made beforehand would miss it.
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
  // Without loaded files the documents are the files themselves, so the same index selects from
  // either list.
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
  // A fragment's match is relative to the fragment, so base moves it into the document: a match at
  // 10 in a fragment starting at 4096 is reported at 4106.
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
  // The line comes from a position in the file, but the reported offset stays relative to the
  // document: a token at 20 in a text document starting at 500 is looked up at 520 and reported at
  // 20.
  return bpe::disallowed_token_error(file_line_prefix(sources, file, line_at), found->content,
                                     found->offset);
}

} // namespace tessark::encode
