// Token shards as Python sees them: the options of write_shards (eos,
// dtype, sizes, threads) read into a native run, the manifest handed back as
// a dict, and the module functions plan_shard_groups and
// write_shard_manifest.
#pragma once

#include "encode/shard_writer.hpp"
#include "lib/py.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessark::py {

// What a tokenizer offers the options: its vocabulary size and the id of a
// token's text (nullopt when the text is no single token).
struct ShardVocabulary {
  uint64_t vocab_size = 0;
  std::function<std::optional<uint32_t>(std::string_view)> token_id;
};

// Reads out_dir, eos, dtype, shard_tokens, threads, group_bytes,
// window_bytes, groups, shard_format and verify (any may be null: its default) into
// `run`. False with the exception set: TypeError for a wrong type,
// ValueError for an eos that is no token, a shard format other than npy /
// megatron / flat, a dtype other than uint16 / uint32 / int32 or one the
// format lacks (megatron: uint32), uint16 with a vocabulary larger than
// 65536, or a size that is not positive.
bool convert_shard_options(PyObject* const* values, const ShardVocabulary& vocabulary,
                           encode::ShardRun& run);

// The manifest as a dict (json.loads of manifest.json's text).
PyObject* manifest_dict(const encode::ShardManifest& manifest);

// The keyword names convert_shard_options reads, in the order of `values`:
// out_dir, eos, dtype, shard_tokens, threads, group_bytes, window_bytes,
// groups, shard_format, verify.
inline constexpr int kShardOptionCount = 10;

} // namespace tessark::py
