// Writing a corpus as token shards: flat token ids and document bounds in
// the shard format asked for (.npy files any NumPy memory-maps, a
// Megatron-style indexed dataset, or a flat .bin with offsets beside it;
// shard_files.hpp), plus manifest.json, with memory bounded by a window size
// rather than by the corpus.
//
// The input files (expanded, in order) are planned into groups
// (shard_groups.hpp). Each group is read a window at a time (about
// `window_bytes` of documents, never cutting one; plain files mapped, pages
// given back after use; compressed files decoded as streams), every window is
// encoded on all threads, and its rows are written while the next window is
// read and encoded. A group's documents go into shards in order; a shard
// closes at the first document end at or past `shard_tokens` tokens, so a
// shard holds whole documents, and the last shard of a group takes what is
// left. Shard boundaries therefore depend on the inputs and settings alone,
// never on windows, threads or timing. Shard g, part p is the pair of files
// shard-GGGGG-PPPPP.* of the shard format (ids of dtype uint16, uint32 or
// int32; document i is ids [offsets[i], offsets[i + 1])). With `eos`, that
// id ends every document (counted in its tokens); the flat format needs it.
//
// Files are written under temporary names and renamed once synced. After
// each group the manifest is rewritten (temporary file, sync, rename) to list
// the groups done; the last write marks it complete. A rerun with the same
// settings keeps every group the manifest lists whose input files have the
// same paths, sizes and mtimes and whose shard files are all present with
// their sizes and (ShardVerify::Checksum, the default) their CRC-32s; any
// other group's files (and stray temporary files) are removed and the group
// redone. A group an earlier writer listed without checksums is checked by
// size and, in checksum mode, its files' checksums are recorded then. The manifest records the
// settings, so a rerun with other settings (another tokenizer, shard format, dtype, eos, document
// format or special-token setting) keeps nothing of the old run. A failure (a bad
// record, a disallowed token, an unreadable file) or a stop (ShardRun::stop)
// removes every file of the group being written, leaves the groups done
// before it with their manifest, and is returned.
#pragma once

#include "encode/chunks.hpp"
#include "encode/driver.hpp"
#include "encode/shard_manifest.hpp"
#include "input/file_source.hpp"
#include "util/report.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessark::encode {

inline constexpr uint64_t kDefaultShardTokens = uint64_t(1) << 27;
inline constexpr size_t kDefaultWindowBytes = size_t(32) << 20;

// How a rerun checks the shards of a group an earlier run finished before
// keeping it: every file there with its size, or also with the CRC-32 the
// manifest records (each file read whole).
enum class ShardVerify : unsigned char { Size, Checksum };

struct ShardRun {
  std::string out_dir; // created when missing
  input::DocumentFormat format;
  ShardSettings settings; // `documents` is filled from `format`
  size_t window_bytes = kDefaultWindowBytes;
  size_t threads = 0; // 0: the whole pool
  ShardVerify verify = ShardVerify::Checksum;
  // A share of the plan (group numbers) for one machine of a cluster whose
  // driver gave each machine whole groups; null: every group. A share is
  // written under the plan's names and resumed from manifest.json like a
  // whole run, but only its own groups' files are removed (and those of
  // groups past the plan), manifest.json is left to the driver (never
  // written), and the manifest returned, not complete, lists the groups an
  // earlier run finished that stay valid and the share's groups. An empty
  // share writes nothing: it tells a driver which groups are done.
  std::optional<std::vector<uint64_t>> share;
  // Set by another thread to end the run early: it stops before its next
  // window as a failure stops it, and returns stopped_error(). Null: never.
  const std::atomic<bool>* stop = nullptr;
};

// The error of a run ended by its stop flag.
Error stopped_error();

// Encodes one window into rows (an engine's encode_window).
using WindowEncoder = std::function<Result<TokenRows>(const FileWindow&)>;

// Writes the shards of `paths` (already expanded) and returns the final
// manifest. Errors: OSError for files that cannot be read or written,
// ValueError naming the file and line of a bad record, ValueError when the
// dtype cannot hold the vocabulary's ids or the shard format has no such
// dtype, the flat format without eos, a document longer than the format
// holds, or a share naming a group past the plan.
Result<ShardManifest> write_shards(const std::vector<std::string>& paths, ShardRun run,
                                   const WindowEncoder& encode, Reporter& reporter);

// "shard-00003-00001" (the stem of both files of a shard).
std::string shard_stem(uint64_t group, uint64_t part);

} // namespace tessark::encode
