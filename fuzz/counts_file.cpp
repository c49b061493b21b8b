// Counts file contents: parsed as they are, and with the checksum they lack
// appended (so mutations reach the entries past the checksum test); a parsed
// file of the current version is canonical (entries sorted, distinct,
// non-zero), so writing its split and entries back gives the same bytes.
#include "bpe_train/counts_file.hpp"
#include "fuzz_targets.hpp"

#include <zlib.h>

#include <string>

namespace tessark::fuzz {

namespace {

void parse_canonical(std::string_view contents) {
  auto file = bpe_train::parse_counts_file(contents);
  if (!file || contents[4] != char(bpe_train::kCountsFormatVersion)) return;
  FUZZ_CHECK(bpe_train::counts_file_contents(file->entries, file->split) == contents);
}

} // namespace

int counts_file(const uint8_t* data, size_t size) {
  parse_canonical(as_text(data, size));
  std::string sealed(as_text(data, size));
  const auto crc = uint32_t(crc32(0L, data, uInt(size)));
  for (int shift = 0; shift < 32; shift += 8) sealed += char(crc >> shift & 0xff);
  parse_canonical(sealed);
  return 0;
}

} // namespace tessark::fuzz
