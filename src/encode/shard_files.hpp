// The two files of one shard in each shard format, written as the ids come:
//
//   npy       STEM.tokens.npy   the ids (.npy, 1-D)
//             STEM.offsets.npy  int64, documents + 1 offsets from 0
//   megatron  STEM.bin          the ids, no header
//             STEM.idx          a Megatron-style index (megatron_index.hpp)
//   flat      STEM.bin          the ids, no header; eos ends every document,
//                               so it separates them in the stream
//             STEM.offsets.npy  int64, documents + 1 offsets from 0
//
// Document i is ids [offsets[i], offsets[i + 1]) in every format (with eos,
// that id last). A shard's files are each written under a temporary name and
// renamed when complete, the ids first.
#pragma once

#include "encode/array_file.hpp"
#include "encode/shard_manifest.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tessark::encode {

// The file names of the shard STEM (no counts).
ShardEntry shard_file_names(ShardFormat format, std::string_view stem);

// The sizes in bytes of both files of a complete shard, as `entry` counts it.
std::pair<uint64_t, uint64_t> shard_file_sizes(ShardFormat format, ElementType dtype,
                                               const ShardEntry& entry);

// Why `format` cannot hold ids of `dtype` (megatron has no uint32), or
// nullopt when it can.
std::optional<std::string> format_refuses_dtype(ShardFormat format, ElementType dtype);

class ShardFileWriter {
public:
  // Starts the shard STEM in `directory`.
  static Result<ShardFileWriter> create(const std::string& directory, std::string_view stem,
                                        ShardFormat format, ElementType dtype);

  // Appends ids to the current document.
  Result<void> append_ids(std::span<const uint32_t> ids) { return tokens_.append_ids(ids); }
  // Ends the current document. Fails for a document longer than the format
  // holds (megatron: 2^31 - 1 tokens).
  Result<void> end_document();
  uint64_t tokens() const { return tokens_.count(); }
  uint64_t documents() const { return offsets_.size() - 1; }

  // Writes both files under their names and returns the shard's entry.
  Result<ShardEntry> commit();

private:
  ShardFileWriter(ArrayFileWriter tokens) : tokens_(std::move(tokens)) {}

  std::string directory_;
  ShardFormat format_ = ShardFormat::Npy;
  ElementType dtype_ = ElementType::UInt32;
  ShardEntry names_;
  ArrayFileWriter tokens_;
  std::vector<int64_t> offsets_{0};
};

} // namespace tessark::encode
