/*
 * Builds the index that locates each sequence of a .bin from token offsets alone.
 * write_megatron_index gets the type's code from megatron_dtype_code, packs the header in memory,
 * then streams sizes, pointers and document indices behind the space kept for it. The header is
 * handed over at commit, once all three arrays were appended.
 */
#include "encode/megatron_index.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tessark::encode {
namespace {

template <class T> void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

// Appends f(i) for i in [0, n) as T, a block at a time.
template <class T, class F> Result<void> append_each(ArrayFileWriter& writer, size_t n, F&& f) {
  // The last block may be short: n = 5000 goes out as 4096 values, then 904.
  std::array<T, 4096> block;
  for (size_t begin = 0; begin < n; begin += block.size()) {
    const size_t count = std::min(block.size(), n - begin);
    for (size_t k = 0; k < count; ++k) block[k] = T(f(begin + k));
    auto appended = writer.append_bytes(block.data(), count * sizeof(T));
    if (!appended) return appended;
  }
  return {};
}

} // namespace

std::optional<uint8_t> megatron_dtype_code(ElementType type) {
  switch (type) {
  case ElementType::UInt16: return 8;
  case ElementType::Int32: return 4;
  case ElementType::UInt32:
  case ElementType::Int64: break;
  }
  return std::nullopt;
}

uint64_t megatron_index_bytes(uint64_t documents) {
  // Two documents take 34 + 24 + 24 = 82 bytes.
  return kMegatronHeaderBytes + documents * (4 + 8) + (documents + 1) * 8;
}

Result<uint32_t> write_megatron_index(const std::string& path, ElementType type,
                                      std::span<const int64_t> offsets) {
  const std::optional<uint8_t> code = megatron_dtype_code(type);
  if (!code || offsets.empty())
    return fail("no Megatron index of " + std::string(element_name(type)) + " ids",
                ErrorKind::Assertion);
  // The empty check above keeps this from wrapping; a single offset gives n = 0.
  const size_t n = offsets.size() - 1;
  std::string header(kMegatronMagic);
  put<uint64_t>(header, kMegatronVersion);
  put<uint8_t>(header, *code);
  put<uint64_t>(header, n);
  put<uint64_t>(header, n + 1);
  auto writer = ArrayFileWriter::create(path, ElementType::Int64, kMegatronHeaderBytes);
  if (!writer) return fail(std::move(writer.error()));
  const int64_t item = int64_t(item_size(type));
  // Offsets 0, 3, 5 of uint16 ids give sizes 3, 2, pointers 0, 6 and document indices 0, 1, 2.
  auto written =
      append_each<int32_t>(*writer, n, [&](size_t i) { return offsets[i + 1] - offsets[i]; });
  // A failed array skips the later ones, so the first error is returned.
  if (written)
    written = append_each<int64_t>(*writer, n, [&](size_t i) { return offsets[i] * item; });
  if (written) written = append_each<int64_t>(*writer, n + 1, [](size_t i) { return i; });
  if (!written) return fail(std::move(written.error()));
  return writer->commit(header);
}

} // namespace tessark::encode
