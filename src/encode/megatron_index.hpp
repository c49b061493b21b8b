// The index file (.idx) of a Megatron-style indexed dataset, whose .bin holds
// the token ids of every sequence back to back with no header. Little-endian
// throughout:
//
//   magic             9 bytes  "MMIDIDX\0\0"
//   version           uint64   1
//   dtype code        uint8    of the .bin's values (uint16: 8, int32: 4)
//   sequence count    uint64   N
//   document count    uint64   D = documents + 1
//   sizes             int32    [N]  tokens of each sequence
//   pointers          int64    [N]  byte offset of each sequence in the .bin
//   document indices  int64    [D]  the first sequence of each document,
//                                   then N
//
// Each document here is one sequence (document indices 0, 1, ..., N), so a
// trainer that samples across sequences or documents sees the same bounds.
#pragma once

#include "encode/array_file.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tessark::encode {

inline constexpr std::string_view kMegatronMagic{"MMIDIDX\0\0", 9};
inline constexpr uint64_t kMegatronVersion = 1;
inline constexpr size_t kMegatronHeaderBytes = 9 + 8 + 1 + 8 + 8;
// A sequence's size is an int32.
inline constexpr uint64_t kMegatronMaxSequence = uint64_t(INT32_MAX);

// The dtype code of the id types written in this format (uint16, int32),
// else nullopt (the format has no uint32).
std::optional<uint8_t> megatron_dtype_code(ElementType type);

// Bytes of the index of `documents` one-sequence documents.
uint64_t megatron_index_bytes(uint64_t documents);

// Writes the index of documents whose ids start at `offsets` (documents + 1
// token offsets from 0, each document at most kMegatronMaxSequence tokens)
// in a .bin of `type` values, as an ArrayFileWriter writes (temporary name,
// sync, rename). Returns the file's CRC-32.
Result<uint32_t> write_megatron_index(const std::string& path, ElementType type,
                                      std::span<const int64_t> offsets);

} // namespace tessark::encode
