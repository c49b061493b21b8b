// One-dimensional arrays as NumPy .npy files (format version 1.0: a magic
// string, a header dictionary, then the raw little-endian values) that any
// NumPy reads or memory-maps. The header takes a fixed 128 bytes, so the
// values can be written as they come (array_file.hpp) and the length filled
// in at the end.
#pragma once

#include "encode/array_file.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessark::encode {

// "<u2", "<u4", "<i4", "<i8"
std::string_view npy_descr(ElementType type);

inline constexpr size_t kNpyHeaderBytes = 128;

// The 128-byte header of a 1-D array of `count` values.
std::string npy_header(ElementType type, uint64_t count);

// Writes a whole array as an .npy file (temporary name, sync, rename). A file
// written as the values come is an ArrayFileWriter keeping kNpyHeaderBytes,
// committed with npy_header(type, writer.count()). Returns the file's CRC-32.
Result<uint32_t> write_npy(const std::string& path, ElementType type, const void* values,
                           size_t count);

} // namespace tessark::encode
