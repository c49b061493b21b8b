/*
 * Names, sizes and writes the two files of a shard. The writer sends ids to the tokens file as
 * they come and keeps only the document ends in memory, since the second file is built from them
 * at the end. Call create, then append_ids and end_document for each document, then commit once.
 */
#include "encode/shard_files.hpp"

#include "encode/megatron_index.hpp"
#include "encode/npy_file.hpp"

namespace tessark::encode {
namespace {

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

} // namespace

ShardEntry shard_file_names(ShardFormat format, std::string_view stem) {
  const std::string s(stem);
  switch (format) {
  case ShardFormat::Npy: return {s + ".tokens.npy", s + ".offsets.npy"};
  case ShardFormat::Megatron: return {s + ".bin", s + ".idx"};
  case ShardFormat::Flat: break;
  }
  return {s + ".bin", s + ".offsets.npy"};
}

std::pair<uint64_t, uint64_t> shard_file_sizes(ShardFormat format, ElementType dtype,
                                               const ShardEntry& entry) {
  // For 10 uint16 ids in 2 documents the ids take 20 bytes, and the offsets take the header plus 3
  // * 8 = 24 bytes, as there is one more offset than documents.
  const uint64_t ids = entry.tokens * item_size(dtype);
  const uint64_t offsets = kNpyHeaderBytes + (entry.documents + 1) * item_size(ElementType::Int64);
  switch (format) {
  case ShardFormat::Npy: return {kNpyHeaderBytes + ids, offsets};
  case ShardFormat::Megatron: return {ids, megatron_index_bytes(entry.documents)};
  case ShardFormat::Flat: break;
  }
  return {ids, offsets};
}

std::optional<std::string> format_refuses_dtype(ShardFormat format, ElementType dtype) {
  if (format == ShardFormat::Megatron && !megatron_dtype_code(dtype))
    return "the megatron shard format has no " + std::string(element_name(dtype)) +
           " ids (uint16 or int32)";
  return std::nullopt;
}

Result<ShardFileWriter> ShardFileWriter::create(const std::string& directory, std::string_view stem,
                                                ShardFormat format, ElementType dtype) {
  ShardEntry names = shard_file_names(format, stem);
  // The npy header states the array length, which is unknown until commit, so its room is set
  // aside at the front now.
  const size_t header = format == ShardFormat::Npy ? kNpyHeaderBytes : 0;
  auto tokens = ArrayFileWriter::create(join(directory, names.tokens_file), dtype, header);
  if (!tokens) return fail(std::move(tokens.error()));
  ShardFileWriter writer(std::move(*tokens));
  writer.directory_ = directory;
  writer.format_ = format;
  writer.dtype_ = dtype;
  writer.names_ = std::move(names);
  return writer;
}

Result<void> ShardFileWriter::end_document() {
  // The running id count is the document's end. Documents of 3, 0 and 2 tokens turn {0} into {0,
  // 3, 3, 5}; an empty one repeats the previous bound.
  const int64_t end = int64_t(tokens_.count());
  // Tested before the push, so a refused document adds no bound.
  if (format_ == ShardFormat::Megatron && uint64_t(end - offsets_.back()) > kMegatronMaxSequence)
    return fail("a document of " + std::to_string(end - offsets_.back()) +
                    " tokens: the megatron shard format holds at most " +
                    std::to_string(kMegatronMaxSequence) + " per document",
                ErrorKind::Value);
  offsets_.push_back(end);
  return {};
}

Result<ShardEntry> ShardFileWriter::commit() {
  // End the last document first: the token count covers every id appended, but the offsets only
  // cover ended documents.
  ShardEntry entry = names_;
  entry.documents = documents();
  entry.tokens = tokens();
  // The ids file is completed first, and if that fails the bounds file is not written. Only npy
  // passes a header; the other formats pass an empty string because they reserved no room.
  auto ids =
      tokens_.commit(format_ == ShardFormat::Npy ? npy_header(dtype_, tokens()) : std::string());
  if (!ids) return fail(std::move(ids.error()));
  const std::string bounds = join(directory_, entry.offsets_file);
  auto offsets = format_ == ShardFormat::Megatron
                     ? write_megatron_index(bounds, dtype_, offsets_)
                     : write_npy(bounds, ElementType::Int64, offsets_.data(), offsets_.size());
  if (!offsets) return fail(std::move(offsets.error()));
  entry.tokens_crc32 = *ids;
  entry.offsets_crc32 = *offsets;
  return entry;
}

} // namespace tessark::encode
