// Saved models: the model of a byte-level `Tokenizer` or of a
// `SentencePieceBPE` as one byte string, and back. This is what pickling a
// tokenizer stores, so the string holds the model itself (no path, nothing
// read from elsewhere when loading) and stays small: vocabulary bytes, merges
// as id pairs, the reverse maps as one bit per vocabulary entry, zlib over
// all of it. Caches are not saved; a loaded model starts with empty ones.
//
// Layout: the magic "TSKM", the format version (little-endian uint32), the
// engine (1 byte-level, 2 SentencePiece), the compression (0 none, 1 zlib),
// the payload size (little-endian uint64), then the payload. A version newer
// than kModelFormatVersion is refused with a message naming both versions.
#pragma once

#include "bpe/byte_level.hpp"
#include "bpe/sentencepiece.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tessark::bpe {

// The newest format this build reads. Byte-level models that need nothing
// version 2 added (ranked merges, added-token strip and normalized flags,
// add_prefix_space) are saved as version 1; SentencePiece ones as version 1.
// Version 3 adds the post-processor (bpe/post_processor.hpp) at the end, and
// only models that have one are saved so.
inline constexpr uint32_t kModelFormatVersion = 3;

enum class SavedEngine : uint8_t { ByteLevel = 1, SentencePiece = 2 };

std::string save_model(const Tokenizer& tokenizer);
std::string save_model(const SentencePieceBPE& model);

// The checksum a pickled state carries beside the saved model (CRC-32, as
// zlib computes it, of all of its bytes), and its check: ValueError "corrupt
// saved model: its checksum does not match" for bytes that changed. zlib's
// own check covers only a compressed payload, and no check at all would see
// a stored one's damage, which loads as another model. The saved bytes
// themselves stay as they were (a shard manifest names the tokenizer by
// their hash).
uint32_t saved_model_checksum(std::string_view saved);
Result<void> check_saved_model(std::string_view saved, uint64_t checksum);

// The model a saved string holds. ValueError for anything that is not a
// complete saved model of that engine ("not a saved tokenizer model", "the
// saved model is for the SentencePiece engine, not the byte-level one",
// "corrupt saved model: ...") or whose version this build cannot read.
Result<Tokenizer> load_byte_level_model(std::string_view saved);
Result<SentencePieceBPE> load_sentencepiece_model(std::string_view saved);

} // namespace tessark::bpe
