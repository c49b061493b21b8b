// manifest.json of a shard directory: the settings of the run (tokenizer
// identity, shard format, dtype, end-of-document token, shard size,
// grouping, document format, the special tokens matched and refused in
// documents), and per group its input files (path, size, mtime) and its
// shards (file names, documents, tokens, each file's CRC-32). Written as JSON
// by hand, read back
// with simdjson to decide which groups a rerun may keep.
#pragma once

#include "bpe/special_tokens.hpp"
#include "encode/array_file.hpp"
#include "encode/shard_groups.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessark::encode {

// How a shard's ids and document bounds are stored (shard_files.hpp).
enum class ShardFormat : unsigned char { Npy, Megatron, Flat };

// "npy", "megatron", "flat"
std::string_view shard_format_name(ShardFormat format);
// The format of such a name, or nullopt.
std::optional<ShardFormat> shard_format_of(std::string_view name);
// The id type a shard may hold of such a name ("uint16", "uint32",
// "int32"), or nullopt.
std::optional<ElementType> id_type_of(std::string_view name);

struct ShardSettings {
  std::string tokenizer_sha256; // of the model's serialized form
  uint64_t vocab_size = 0;
  ShardFormat format = ShardFormat::Npy;
  ElementType dtype = ElementType::UInt32;
  std::optional<uint32_t> eos;
  uint64_t shard_tokens = 0;
  uint64_t group_bytes = 0;
  std::string documents; // the document format, as input::to_string gives it
  // The special tokens matched in documents (allowed) and refused
  // (disallowed), normalized; by default none of either: document text is
  // ordinary text.
  bpe::SpecialTokenRequest special_tokens = ordinary_text();
  // The post-processor's ids put before and after every document's own
  // (add_special_tokens), in front of eos; empty by default.
  std::vector<uint32_t> document_prefix;
  std::vector<uint32_t> document_suffix;
  bool operator==(const ShardSettings&) const = default;

  static bpe::SpecialTokenRequest ordinary_text() {
    return {bpe::SpecialTokenNames::none(), bpe::SpecialTokenNames::none()};
  }
};

struct ShardEntry {
  std::string tokens_file;  // names inside the directory: the ids,
  std::string offsets_file; // and the document bounds (offsets, or an index)
  uint64_t documents = 0;
  uint64_t tokens = 0;
  // CRC-32 (zlib's, util/crc32.hpp) of each whole file; none in a manifest
  // an earlier writer wrote before it recorded them.
  std::optional<uint32_t> tokens_crc32;
  std::optional<uint32_t> offsets_crc32;
  bool operator==(const ShardEntry&) const = default;
};

struct GroupEntry {
  uint64_t group = 0;
  std::vector<InputFile> inputs;
  std::vector<ShardEntry> shards;
};

struct ShardManifest {
  ShardSettings settings;
  std::vector<GroupEntry> groups; // the groups done, in group order
  bool complete = false;          // every group of the run is done
};

inline constexpr const char* kManifestName = "manifest.json";

std::string manifest_json(const ShardManifest& manifest);
// The manifest in `directory`, or nullopt when there is none or it cannot be
// read as one (a rerun then redoes everything).
std::optional<ShardManifest> read_manifest(const std::string& directory);
// A manifest from JSON text of manifest_json's form (other spacing allowed),
// or nullopt when the text is not one.
std::optional<ShardManifest> parse_manifest(std::string_view text);
// Writes manifest.json through a temporary file, synced and renamed.
Result<void> write_manifest(const std::string& directory, const ShardManifest& manifest);

} // namespace tessark::encode
