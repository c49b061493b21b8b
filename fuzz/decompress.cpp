// gzip and zstd decoding: a stream decoded whole (LoadedFile::decode) and
// decoded as it is read in small steps (open_stream) give the same bytes,
// or both fail; neither reads out of bounds on corrupt or truncated data.
#include "fuzz_targets.hpp"
#include "input/file_source.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace tessark::fuzz {

namespace {

// The input as a file the stream reader can open (a memory file reused
// across inputs).
std::string as_file(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("fuzz-input", 0);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  FUZZ_CHECK(::pwrite(fd, data, size, 0) == ssize_t(size));
  return "/proc/self/fd/" + std::to_string(fd);
}

// Everything the stream yields in reads of 1 to 64 KiB bytes, or nothing
// when it fails. Past `cap` bytes it stops (a small input can say "a lot").
std::optional<std::string> read_stream(const std::string& path, input::Compression compression,
                                       size_t step, size_t cap) {
  auto stream = input::open_stream(path, compression);
  FUZZ_CHECK(stream.has_value());
  std::string out, block(step, '\0');
  while (out.size() < cap) {
    auto n = (*stream)->read(block);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    out.append(block, 0, *n);
  }
  return out;
}

} // namespace

int decompress(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const input::Compression compression =
      data[0] & 1 ? input::Compression::Zstd : input::Compression::Gzip;
  const size_t step = 1 + (size_t(data[0] >> 1) << 9);
  const std::string_view compressed = as_text(data + 1, size - 1);
  constexpr size_t kCap = size_t(64) << 20;
  auto decoded = input::LoadedFile::decode(compressed, compression);
  if (decoded && decoded->size() > kCap) return 0;
  const auto read = read_stream(as_file(data + 1, size - 1), compression, step, kCap);
  FUZZ_CHECK(decoded.has_value() == read.has_value());
  if (decoded) FUZZ_CHECK(decoded->bytes() == *read);
  return 0;
}

} // namespace tessark::fuzz
