#include "encode/driver.hpp"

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

size_t total_bytes(std::span<const input::LoadedFile> files) {
  size_t total = 0;
  for (const input::LoadedFile& file : files) total += file.size();
  return total;
}

} // namespace tessark::encode
