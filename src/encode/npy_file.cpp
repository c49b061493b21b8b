/*
 * Writes an array as .npy in one pass. write_npy keeps room for the header, appends the values,
 * then commits with the text npy_header builds from the type and count. The header's size is the
 * same for every count, so the values' position never depends on it.
 */
#include "encode/npy_file.hpp"

namespace tessark::encode {

std::string_view npy_descr(ElementType type) {
  switch (type) {
  case ElementType::UInt16: return "<u2";
  case ElementType::UInt32: return "<u4";
  case ElementType::Int32: return "<i4";
  case ElementType::Int64: break;
  }
  return "<i8";
}

std::string npy_header(ElementType type, uint64_t count) {
  std::string dict = "{'descr': '" + std::string(npy_descr(type)) +
                     "', 'fortran_order': False, 'shape': (" + std::to_string(count) + ",), }";
  constexpr size_t kPrefix = 10; // magic, version, header length
  // Padding to 117 characters plus the newline makes 118, and 10 + 118 = 128.
  dict.resize(kNpyHeaderBytes - kPrefix - 1, ' ');
  dict += '\n';
  std::string header = "\x93NUMPY";
  header += char(1);
  header += char(0);
  const uint16_t length = uint16_t(dict.size());
  // Low byte first, as the format stores the length.
  header += char(length & 0xFF);
  header += char(length >> 8);
  return header + dict;
}

Result<uint32_t> write_npy(const std::string& path, ElementType type, const void* values,
                           size_t count) {
  auto writer = ArrayFileWriter::create(path, type, kNpyHeaderBytes);
  if (!writer) return fail(std::move(writer.error()));
  auto appended = writer->append(values, count);
  if (!appended) return fail(std::move(appended.error()));
  return writer->commit(npy_header(type, count));
}

} // namespace tessark::encode
